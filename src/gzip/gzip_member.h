// gzip_member.h: the gzip member header and trailer (RFC 1952 2.3).
#pragma once

#include "common/input.h"
#include "common/report.h"
#include "gzip/crc32.h"

#include <cstdint>

// Member header: ID1 ID2 CM FLG MTIME(4) XFL OS, then the optional fields in this order:
// FEXTRA (XLEN, 2 bytes little-endian, then XLEN bytes), FNAME and FCOMMENT (zero-terminated
// strings), FHCRC (2 bytes little-endian: the low 16 bits of the CRC-32 of every header byte
// before it).
constexpr uint8_t GZIP_ID1 = 0x1F;
constexpr uint8_t GZIP_ID2 = 0x8B;
constexpr uint8_t GZIP_CM_DEFLATE = 8;
// FLG bits (RFC 1952 2.3.1) and what the reader does with each.
constexpr uint8_t GZIP_FTEXT = 0x01;    // ignored
constexpr uint8_t GZIP_FHCRC = 0x02;    // header CRC16 checked
constexpr uint8_t GZIP_FEXTRA = 0x04;   // extra field skipped
constexpr uint8_t GZIP_FNAME = 0x08;    // skipped
constexpr uint8_t GZIP_FCOMMENT = 0x10; // skipped
constexpr uint8_t GZIP_FLAG_20 = 0x20;  // refused: no such field is known to this reader
constexpr uint8_t GZIP_RESERVED = 0xC0; // refused: RFC 1952 requires an error for these
constexpr uint8_t GZIP_REFUSED_FLAGS = GZIP_FLAG_20 | GZIP_RESERVED;
constexpr unsigned GZIP_HEADER_SIZE = 10;
constexpr unsigned GZIP_XLEN_SIZE = 2;
constexpr unsigned GZIP_HCRC_SIZE = 2;
constexpr unsigned GZIP_TRAILER_SIZE = 8; // CRC32, ISIZE (little-endian)

enum GzipHeaderResult : int {
    GZIP_ACCEPTED = 0,
    GZIP_NOT_GZIP = 1,
    GZIP_REFUSED = -1, // refused, or cut inside its optional fields; already reported
};

// Reads the header at the current position. On GZIP_ACCEPTED the input stands at the
// first byte of the DEFLATE data and the CRC register is reset.
int read_gzip_header(InputStream& input_stream, Reporter& reporter, Crc32& crc);

// Skips a zero-terminated header string; true when the input ended before the zero. The
// bytes skipped, the zero included, go through *header_crc (a CRC-32 register) when given.
bool skip_header_string(InputStream& input_stream, uint32_t* header_crc = nullptr);

// Compares the stored CRC-32 with the register; 0 on a match, -1 (reported) otherwise.
int verify_gzip_trailer(InputStream& input_stream, Reporter& reporter, const Crc32& crc);
// The two halves of verify_gzip_trailer, for a register fed elsewhere: reading the stored
// CRC-32 (-1, reported, when the input ends first), and comparing it with the register.
int read_gzip_trailer(InputStream& input_stream, Reporter& reporter, uint32_t* stored);
int check_gzip_crc(Reporter& reporter, uint32_t stored, const Crc32& crc);
// Whether the stored CRC-32 is the register's (nothing reported).
inline bool gzip_crc_matches(uint32_t stored, const Crc32& crc) {
    return stored == ~crc.reg;
}
