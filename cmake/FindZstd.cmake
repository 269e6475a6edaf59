# FindZstd.cmake: libzstd's header and library (Debian: libzstd-dev).
#   Zstd_FOUND, ZSTD_INCLUDE_DIR, ZSTD_LIBRARY
find_path(ZSTD_INCLUDE_DIR zstd.h)
find_library(ZSTD_LIBRARY NAMES zstd)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Zstd REQUIRED_VARS ZSTD_LIBRARY ZSTD_INCLUDE_DIR)
mark_as_advanced(ZSTD_INCLUDE_DIR ZSTD_LIBRARY)
