# Compression.cmake: the libraries that decode .tar.zst, .tar.xz and .tar.bz2 (libzstd,
# liblzma, libbz2). Each is used when CMake finds it (Debian: libzstd-dev, liblzma-dev,
# libbz2-dev) and left out otherwise, and a build without it reads the other formats;
# -DCMAKE_DISABLE_FIND_PACKAGE_Zstd=ON (LibLZMA, BZip2) leaves one out although it is there.
#
# Sets VORLIX_WITH_ZSTD, VORLIX_WITH_XZ, VORLIX_WITH_BZIP2, and two interface libraries:
# vorlix_codec_libraries_shared (the shared libraries) and vorlix_codec_libraries_static
# (their static archives, or the shared library of one that has none);
# VORLIX_CODECS_ALL_STATIC tells whether every library found has its static archive, which
# a fully static executable needs.

list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
add_library(vorlix_codec_libraries_shared INTERFACE)
add_library(vorlix_codec_libraries_static INTERFACE)
set(VORLIX_CODECS_ALL_STATIC TRUE)
set(VORLIX_CODECS_FOUND "")

# Adds one library found at shared_library (its headers in include_dir), with its static
# archive named static_name where one lies beside it.
function(vorlix_add_codec_library what include_dir shared_library static_name)
    get_filename_component(directory ${shared_library} DIRECTORY)
    find_library(VORLIX_${what}_STATIC_LIBRARY NAMES ${static_name} HINTS ${directory} NO_DEFAULT_PATH)
    mark_as_advanced(VORLIX_${what}_STATIC_LIBRARY)
    target_include_directories(vorlix_codec_libraries_shared INTERFACE ${include_dir})
    target_include_directories(vorlix_codec_libraries_static INTERFACE ${include_dir})
    target_link_libraries(vorlix_codec_libraries_shared INTERFACE ${shared_library})
    if(VORLIX_${what}_STATIC_LIBRARY)
        target_link_libraries(vorlix_codec_libraries_static INTERFACE ${VORLIX_${what}_STATIC_LIBRARY})
    else()
        target_link_libraries(vorlix_codec_libraries_static INTERFACE ${shared_library})
        set(VORLIX_CODECS_ALL_STATIC FALSE PARENT_SCOPE)
    endif()
endfunction()

find_package(Zstd QUIET)
set(VORLIX_WITH_ZSTD ${Zstd_FOUND})
if(VORLIX_WITH_ZSTD)
    vorlix_add_codec_library(ZSTD ${ZSTD_INCLUDE_DIR} ${ZSTD_LIBRARY} libzstd.a)
    list(APPEND VORLIX_CODECS_FOUND zstd)
endif()

find_package(LibLZMA QUIET)
set(VORLIX_WITH_XZ ${LIBLZMA_FOUND})
if(VORLIX_WITH_XZ)
    vorlix_add_codec_library(XZ ${LIBLZMA_INCLUDE_DIR} ${LIBLZMA_LIBRARY} liblzma.a)
    list(APPEND VORLIX_CODECS_FOUND xz)
endif()

find_package(BZip2 QUIET)
set(VORLIX_WITH_BZIP2 ${BZIP2_FOUND})
if(VORLIX_WITH_BZIP2)
    if(BZIP2_LIBRARY_RELEASE)
        set(VORLIX_BZIP2_SHARED ${BZIP2_LIBRARY_RELEASE})
    else()
        set(VORLIX_BZIP2_SHARED ${BZIP2_LIBRARIES})
    endif()
    vorlix_add_codec_library(BZIP2 ${BZIP2_INCLUDE_DIR} ${VORLIX_BZIP2_SHARED} libbz2.a)
    list(APPEND VORLIX_CODECS_FOUND bzip2)
endif()

if(NOT VORLIX_WITH_ZSTD OR NOT VORLIX_WITH_XZ OR NOT VORLIX_WITH_BZIP2)
    message(STATUS "Formats read besides tar and gzip: ${VORLIX_CODECS_FOUND} "
                   "(Debian: libzstd-dev liblzma-dev libbz2-dev add zstd, xz and bzip2)")
endif()
