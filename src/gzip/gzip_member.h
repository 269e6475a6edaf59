// gzip_member.h: the gzip member header and trailer (RFC 1952 2.3).
#pragma once

#include "common/report.h"

#include <cstdint>

// Member header: ID1 ID2 CM FLG MTIME(4) XFL OS.
constexpr uint8_t GZIP_ID1 = 0x1F;
constexpr uint8_t GZIP_ID2 = 0x8B;
constexpr uint8_t GZIP_CM_DEFLATE = 8;
constexpr uint8_t GZIP_FTEXT = 0x01;    // ignored
constexpr uint8_t GZIP_FHCRC = 0x02;    // refused
constexpr uint8_t GZIP_FEXTRA = 0x04;   // refused
constexpr uint8_t GZIP_FNAME = 0x08;    // skipped
constexpr uint8_t GZIP_FCOMMENT = 0x10; // skipped
constexpr uint8_t GZIP_REFUSED_FLAGS = GZIP_FHCRC | GZIP_FEXTRA | 0x20;
constexpr unsigned GZIP_HEADER_SIZE = 10;
constexpr unsigned GZIP_TRAILER_SIZE = 8; // CRC32, ISIZE (little-endian)

enum GzipHeaderResult : int {
    GZIP_ACCEPTED = 0,
    GZIP_NOT_GZIP = 1,
    GZIP_REFUSED = -1, // refused or its strings ran into end of file; already reported
};

// Reads the header at the current position. On GZIP_ACCEPTED the input stands at the
// first byte of the DEFLATE data and the CRC register is reset.
int read_gzip_header(Reporter& reporter);

// Skips a zero-terminated header string; true when the input ended before the zero.
bool skip_header_string();

// Compares the stored CRC-32 with the register; 0 on a match, -1 (reported) otherwise.
int verify_gzip_trailer(Reporter& reporter);
