// gzip_member.cpp: checking a member header and its trailer (RFC 1952 2.3.1).
#include "gzip/gzip_member.h"

#include "common/input.h"
#include "common/report.h"
#include "gzip/crc32.h"

int read_gzip_header(Reporter& reporter) {
    uint8_t header[GZIP_HEADER_SIZE] = {}; // bytes past the end of the file read as zero
    input_read(header, GZIP_HEADER_SIZE);
    if (header[0] != GZIP_ID1 || header[1] != GZIP_ID2) return GZIP_NOT_GZIP;
    uint8_t method = header[2]; // CM
    uint8_t flags = header[3];  // FLG
    if ((flags & GZIP_REFUSED_FLAGS) || method != GZIP_CM_DEFLATE) {
        report(reporter, "vorlix: error - can't handle this type of .gz file");
        return GZIP_REFUSED;
    }
    static constexpr uint8_t STRING_FLAGS[] = {GZIP_FNAME, GZIP_FCOMMENT};
    for (uint8_t string_flag : STRING_FLAGS) {
        if ((flags & string_flag) && skip_header_string()) {
            report(reporter, "vorlix: error - unexpected end of file");
            return GZIP_REFUSED;
        }
    }
    crc_feed(nullptr, 0);
    return GZIP_ACCEPTED;
}

bool skip_header_string() {
    for (;;) {
        int c = input_byte();
        if (c < 0) return true;
        if (c == 0) return false;
    }
}

int verify_gzip_trailer(Reporter& reporter) {
    uint8_t trailer[GZIP_TRAILER_SIZE];
    uint32_t computed = ~crc_register;
    // The decoder has handed back what it read ahead, so the trailer starts right here.
    if (input_read(trailer, GZIP_TRAILER_SIZE) < GZIP_TRAILER_SIZE) {
        report(reporter, "vorlix: error - can't read stored crc");
        return -1;
    }
    uint32_t stored = static_cast<uint32_t>(trailer[0]) | static_cast<uint32_t>(trailer[1]) << 8 |
                      static_cast<uint32_t>(trailer[2]) << 16 |
                      static_cast<uint32_t>(trailer[3]) << 24;
    if (stored != computed) {
        report(reporter, "vorlix: error - broken file(s), crc32 error!");
        return -1;
    }
    return 0;
}
