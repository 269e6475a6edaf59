# Packaging.cmake: install rules (the binary and its manual page) and the Debian package.
#
#   cmake --install <build> --prefix /usr/local    installs bin/vorlix, share/man/man1/vorlix.1.gz
#   cpack -G DEB    (in <build>)                    makes vorlix_<version>_<arch>.deb
#
# The package version is PROJECT_VERSION, the version the usage banner prints.

include(GNUInstallDirs)

# Directories made by the install step get these modes whatever the umask, so the
# package's tree does not depend on who built it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS vorlix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vorlix developers")
set(VORLIX_PACKAGE_MAINTAINER "vorlix maintainers <maintainers@vorlix.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")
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
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})

# The dependencies are computed from the binary when dpkg-shlibdeps (dpkg-dev) can run;
# without it, the C library is the one the program needs (the C++ runtime is linked in).
find_program(VORLIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(VORLIX_SHLIBDEPS_WORKS FALSE)
if(VORLIX_DPKG_SHLIBDEPS)
    execute_process(COMMAND ${VORLIX_DPKG_SHLIBDEPS} --version
        RESULT_VARIABLE VORLIX_SHLIBDEPS_RESULT OUTPUT_QUIET ERROR_QUIET)
    if(VORLIX_SHLIBDEPS_RESULT EQUAL 0)
        set(VORLIX_SHLIBDEPS_WORKS TRUE)
    endif()
endif()
if(VORLIX_STATIC AND NOT VORLIX_SANITIZE)
    # A static executable depends on no other package.
elseif(VORLIX_SHLIBDEPS_WORKS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
endif()

include(CPack)
