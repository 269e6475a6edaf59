// gzip_member.cpp: checking a member header and its trailer (RFC 1952 2.3.1): the fixed
// bytes, the extra field skipped, the strings skipped, the header CRC checked.
#include "gzip/gzip_member.h"

#include "common/input.h"
#include "common/report.h"
#include "gzip/crc32.h"

// The input ended inside the fixed 10 bytes (those missing read as zero): whatever the
// flags announce, that is the end of the file. FHCRC and FEXTRA are not looked at (their
// fields cannot follow) and neither are the reserved bits. A deflate header that announces
// no string and not flag 0x20 is accepted, so that the decoder meets the end of the input
// at its first byte as for any member cut before its data (the fatal stop, status 2); any
// other is reported here (refused, status 255).
static int fixed_header_cut(Reporter& reporter, Crc32& crc, uint8_t method, uint8_t flags) {
    if (method == GZIP_CM_DEFLATE && !(flags & (GZIP_FLAG_20 | GZIP_FNAME | GZIP_FCOMMENT))) {
        crc_feed(crc, nullptr, 0);
        return GZIP_ACCEPTED;
    }
    report(reporter, Message::UNEXPECTED_END);
    return GZIP_REFUSED;
}

// Reads n header bytes into destination (or drops them when it is null), running them
// through the header's CRC register; false when the input ends first.
static bool read_header_bytes(InputStream& input_stream, uint8_t* destination, uint32_t n,
                              uint32_t& header_crc) {
    uint8_t piece[256];
    while (n > 0) {
        uint32_t want = n < sizeof piece ? n : static_cast<uint32_t>(sizeof piece);
        uint8_t* into = destination ? destination : piece;
        if (input_read(input_stream, into, want) < want) return false;
        header_crc = crc_update_sliced(header_crc, into, want);
        if (destination) destination += want;
        n -= want;
    }
    return true;
}

int read_gzip_header(InputStream& input_stream, Reporter& reporter, Crc32& crc) {
    uint8_t header[GZIP_HEADER_SIZE] = {}; // bytes past the end of the file read as zero
    size_t got = input_read(input_stream, header, GZIP_HEADER_SIZE);
    if (header[0] != GZIP_ID1 || header[1] != GZIP_ID2) return GZIP_NOT_GZIP;
    uint8_t method = header[2]; // CM
    uint8_t flags = header[3];  // FLG
    if (got < GZIP_HEADER_SIZE) return fixed_header_cut(reporter, crc, method, flags);
    if ((flags & GZIP_REFUSED_FLAGS) || method != GZIP_CM_DEFLATE) {
        report(reporter, Message::CANT_HANDLE_GZ);
        return GZIP_REFUSED;
    }
    // The CRC-32 register of the header bytes, for FHCRC: its own, not the data's.
    uint32_t header_crc = crc_update_sliced(0xFFFFFFFFu, header, GZIP_HEADER_SIZE);
    if (flags & GZIP_FEXTRA) {
        uint8_t xlen[GZIP_XLEN_SIZE]; // XLEN, little-endian; the subfields are not used
        if (!read_header_bytes(input_stream, xlen, GZIP_XLEN_SIZE, header_crc) ||
            !read_header_bytes(input_stream, nullptr, xlen[0] | xlen[1] << 8, header_crc)) {
            report(reporter, Message::UNEXPECTED_END);
            return GZIP_REFUSED;
        }
    }
    static constexpr uint8_t STRING_FLAGS[] = {GZIP_FNAME, GZIP_FCOMMENT};
    for (uint8_t string_flag : STRING_FLAGS) {
        if ((flags & string_flag) && skip_header_string(input_stream, &header_crc)) {
            report(reporter, Message::UNEXPECTED_END);
            return GZIP_REFUSED;
        }
    }
    if (flags & GZIP_FHCRC) {
        uint8_t stored[GZIP_HCRC_SIZE]; // CRC16, little-endian
        if (input_read(input_stream, stored, GZIP_HCRC_SIZE) < GZIP_HCRC_SIZE) {
            report(reporter, Message::UNEXPECTED_END);
            return GZIP_REFUSED;
        }
        if (static_cast<uint32_t>(stored[0] | stored[1] << 8) != (~header_crc & 0xFFFFu)) {
            report(reporter, Message::CANT_HANDLE_GZ);
            return GZIP_REFUSED;
        }
    }
    crc_feed(crc, nullptr, 0);
    return GZIP_ACCEPTED;
}

bool skip_header_string(InputStream& input_stream, uint32_t* header_crc) {
    for (;;) {
        int c = input_byte(input_stream);
        if (c < 0) return true;
        if (header_crc) {
            uint8_t byte = static_cast<uint8_t>(c);
            *header_crc = crc_update_sliced(*header_crc, &byte, 1);
        }
        if (c == 0) return false;
    }
}

int read_gzip_trailer(InputStream& input_stream, Reporter& reporter, uint32_t* stored) {
    uint8_t trailer[GZIP_TRAILER_SIZE];
    // The decoder has handed back what it read ahead, so the trailer starts right here.
    if (input_read(input_stream, trailer, GZIP_TRAILER_SIZE) < GZIP_TRAILER_SIZE) {
        report(reporter, Message::CANT_READ_CRC);
        return -1;
    }
    *stored = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
              static_cast<uint32_t>(trailer[2]) << 16 | static_cast<uint32_t>(trailer[3]) << 24;
    return 0;
}

int check_gzip_crc(Reporter& reporter, uint32_t stored, const Crc32& crc) {
    if (!gzip_crc_matches(stored, crc)) {
        report(reporter, Message::CRC_ERROR);
        return -1;
    }
    return 0;
}

int verify_gzip_trailer(InputStream& input_stream, Reporter& reporter, const Crc32& crc) {
    uint32_t stored = 0;
    if (read_gzip_trailer(input_stream, reporter, &stored) != 0) return -1;
    return check_gzip_crc(reporter, stored, crc);
}
