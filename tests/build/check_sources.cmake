# check_sources.cmake: every .cpp file of the tree is named in the CMakeLists.txt that
# builds it. Run as: cmake -DSOURCE_DIR=<source tree> -P check_sources.cmake
#
# Sources are listed by hand rather than globbed; this catches a file that was added
# (on a branch, say) without being added to its list. Each directory below is built by
# its own CMakeLists.txt, where the files appear relative to that directory.
cmake_minimum_required(VERSION 3.25)
set(owners
    "src|${SOURCE_DIR}"                # directory|where the CMakeLists.txt naming its files is
    "tests|${SOURCE_DIR}/tests"
    "fuzz|${SOURCE_DIR}/fuzz"
    "bench|${SOURCE_DIR}/bench")
set(missing "")
foreach(owner IN LISTS owners)
    string(REPLACE "|" ";" parts "${owner}")
    list(GET parts 0 directory)
    list(GET parts 1 lists_dir)
    file(READ "${lists_dir}/CMakeLists.txt" lists)
    # Comments name files too; only the commands count.
    string(REGEX REPLACE "#[^\n]*" "" lists "${lists}")
    string(REGEX REPLACE "[ \t\n()\"]+" ";" words "${lists}")
    file(GLOB_RECURSE files RELATIVE "${lists_dir}" "${SOURCE_DIR}/${directory}/*.cpp")
    foreach(file IN LISTS files)
        if(NOT file IN_LIST words)
            string(APPEND missing "\n  ${directory}: ${file} is not named in ${lists_dir}/CMakeLists.txt")
        endif()
    endforeach()
endforeach()
if(missing)
    message(FATAL_ERROR "source files left out of the build:${missing}")
endif()
