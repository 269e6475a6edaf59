# Packaging.cmake: install rules (the binary and its manual page) and the Debian package.
#
#   cmake --install <build> --prefix /usr/local    installs bin/vorlix, share/man/man1/vorlix.1.gz
#   cpack -G DEB    (in <build>)                    makes vorlix_<version>-<revision>_<arch>.deb
#
# The package version is PROJECT_VERSION, the version the usage banner prints, and the
# package's revision (VORLIX_PACKAGE_REVISION, the number in the newest entry of
# cmake/debian/changelog.in).
#
# The two differ in the executable: `cmake --install` installs the one the build made (static
# by default, VORLIX_STATIC), the package holds <build>/package/vorlix, the same program linked
# dynamically against the C library, as a Debian package must be. The package's files are the
# install component "deb", which a plain `cmake --install` leaves out.

include(GNUInstallDirs)

# Directories made by the install step get these modes whatever the umask, so the
# package's tree does not depend on who built it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS vorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

add_executable(vorlix_package ${PROJECT_SOURCE_DIR}/src/driver/main.cpp)
target_link_libraries(vorlix_package PRIVATE vorlix_core)
set_target_properties(vorlix_package PROPERTIES
    OUTPUT_NAME vorlix RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Relocations resolved at start and then read-only (lintian's hardening checks), and no
# .comment section (the compilers' names), as Debian's packaging tools strip it.
target_link_options(vorlix_package PRIVATE -Wl,-z,relro -Wl,-z,now)
if(CMAKE_OBJCOPY)
    add_custom_command(TARGET vorlix_package POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:vorlix_package>
        VERBATIM)
endif()
install(TARGETS vorlix_package RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT deb EXCLUDE_FROM_ALL)

# Manual pages are installed gzip-compressed, as Debian ships them; -n leaves the name and
# time stamp out of the gzip header so that the same page always gives the same bytes.
set(VORLIX_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/man/vorlix.1)
find_program(VORLIX_GZIP gzip)
if(VORLIX_GZIP)
    set(VORLIX_MANUAL ${PROJECT_BINARY_DIR}/man/vorlix.1.gz)
    add_custom_command(
        OUTPUT ${VORLIX_MANUAL}
        COMMAND ${CMAKE_COMMAND} -E copy ${VORLIX_MANUAL_SOURCE} ${PROJECT_BINARY_DIR}/man/vorlix.1
        COMMAND ${VORLIX_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/vorlix.1
        DEPENDS ${VORLIX_MANUAL_SOURCE}
        COMMENT "Compressing the manual page"
        VERBATIM)
    add_custom_target(vorlix_manual ALL DEPENDS ${VORLIX_MANUAL})
else()
    set(VORLIX_MANUAL ${VORLIX_MANUAL_SOURCE})
endif()
install(FILES ${VORLIX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VORLIX_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)

# /usr/share/doc/vorlix/copyright: LICENSE in Debian's machine-readable copyright format
# (Debian calls the MIT licence "Expat"), written at configure time from LICENSE itself.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VORLIX_LICENSE_LINES)
set(VORLIX_COPYRIGHT_HOLDER "")
set(VORLIX_LICENSE_TEXT "")
foreach(line IN LISTS VORLIX_LICENSE_LINES)
    if(VORLIX_COPYRIGHT_HOLDER STREQUAL "")
        if(line MATCHES "^Copyright \\(c\\) (.+)$")
            set(VORLIX_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
        endif()
    elseif(line STREQUAL "")
        if(NOT VORLIX_LICENSE_TEXT STREQUAL "")
            string(APPEND VORLIX_LICENSE_TEXT "\n .")
        endif()
    else()
        string(APPEND VORLIX_LICENSE_TEXT "\n ${line}")
    endif()
endforeach()
if(VORLIX_COPYRIGHT_HOLDER STREQUAL "")
    message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\"")
endif()
set(VORLIX_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
file(WRITE ${VORLIX_COPYRIGHT}.new
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vorlix

Files: *
Copyright: ${VORLIX_COPYRIGHT_HOLDER}
License: Expat${VORLIX_LICENSE_TEXT}
")
configure_file(${VORLIX_COPYRIGHT}.new ${VORLIX_COPYRIGHT} COPYONLY)
file(REMOVE ${VORLIX_COPYRIGHT}.new)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
install(FILES ${VORLIX_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

# lintian's initial-upload-closes-no-bugs asks the first entry of the changelog to close the
# bug that announced the package in Debian's archive; this package is made outside it.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vorlix
    COMPONENT deb EXCLUDE_FROM_ALL)

# /usr/share/doc/vorlix/changelog.Debian.gz: the package's changes, gzip -9n as Debian wants.
set(VORLIX_PACKAGE_MAINTAINER "vorlix maintainers <maintainers@vorlix.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
set(VORLIX_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${VORLIX_CHANGELOG} @ONLY)
file(STRINGS ${VORLIX_CHANGELOG} VORLIX_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VORLIX_CHANGELOG_TOP MATCHES "^vorlix \\(${PROJECT_VERSION}-([0-9]+)\\) ")
    message(FATAL_ERROR "cmake/debian/changelog.in: the newest entry must be for ${PROJECT_VERSION}-N, "
                        "not: ${VORLIX_CHANGELOG_TOP}")
endif()
set(VORLIX_PACKAGE_REVISION ${CMAKE_MATCH_1})
if(VORLIX_GZIP)
    add_custom_command(
        OUTPUT ${VORLIX_CHANGELOG}.gz
        COMMAND ${VORLIX_GZIP} -9nc ${VORLIX_CHANGELOG} > ${VORLIX_CHANGELOG}.gz
        DEPENDS ${VORLIX_CHANGELOG}
        COMMENT "Compressing the package changelog")
    add_custom_target(vorlix_changelog ALL DEPENDS ${VORLIX_CHANGELOG}.gz)
    install(FILES ${VORLIX_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
else()
    install(FILES ${VORLIX_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
# The package is made of the "deb" component alone, in one package.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vorlix developers")
set(CPACK_PACKAGE_CONTACT ${VORLIX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "extractor for tar and tar.gz archives")
set(CPACK_PACKAGE_DESCRIPTION
    "vorlix extracts tar archives, plain (.tar) or gzip-compressed (.tar.gz, .tgz),
into the current directory. It carries its own DEFLATE decoder, CRC-32 and
tar reader (POSIX ustar, GNU and pax extensions) and uses no compression
library.

Names with a .. path element are refused, leading slashes are removed, and
symbolic links found at an entry's name are replaced, never written through.
Damage is always reported: the exit status is 0 only for a clean run.")
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VORLIX_PACKAGE_REVISION})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})

# The dependencies are computed from the package's binary when dpkg-shlibdeps (dpkg-dev)
# can run; without it, they are the C and C++ runtime libraries it is linked with.
find_program(VORLIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(VORLIX_SHLIBDEPS_WORKS FALSE)
if(VORLIX_DPKG_SHLIBDEPS)
    execute_process(COMMAND ${VORLIX_DPKG_SHLIBDEPS} --version
        RESULT_VARIABLE VORLIX_SHLIBDEPS_RESULT OUTPUT_QUIET ERROR_QUIET)
    if(VORLIX_SHLIBDEPS_RESULT EQUAL 0)
        set(VORLIX_SHLIBDEPS_WORKS TRUE)
    endif()
endif()
if(VORLIX_SHLIBDEPS_WORKS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
