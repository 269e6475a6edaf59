// tar_format.cpp: numeric fields, checksum and names of POSIX ustar / GNU tar headers.
#include "tar/tar_format.h"

#include <cstring>

bool parse_number(const uint8_t* field, size_t width, uint64_t* value) {
    *value = 0;
    if (width == 0) return true;
    if (field[0] & 0x80) {
        // Base-256: the remaining bits of the first byte and the following bytes, big-endian;
        // bit 6 of the first byte is the sign.
        if (field[0] & 0x40) return false;
        uint64_t v = field[0] & 0x3F;
        for (size_t i = 1; i < width; ++i) {
            if (v >> 55) return false; // would pass 63 bits
            v = (v << 8) | field[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t v = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v >> 60) return false;
        v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    *value = v;
    return true;
}

bool parse_number_strict(const uint8_t* field, size_t width, uint64_t* value) {
    if (!parse_number(field, width, value)) return false;
    if (width == 0 || (field[0] & 0x80)) return true;
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    while (i < width && field[i] >= '0' && field[i] <= '7') ++i;
    return i == width || field[i] == ' ' || field[i] == '\0';
}

uint64_t parse_octal(const uint8_t* field, size_t width) {
    uint64_t v = 0;
    if (!(width && (field[0] & 0x80))) parse_number(field, width, &v);
    return v;
}

bool header_checksum_ok(const uint8_t* block, uint64_t stored) {
    // One pass without branches (it vectorises: the decoder scans every block of a
    // non-tar stream): the unsigned sum, and how many bytes have the high bit set, since
    // each of those counts 256 less when taken as a signed byte.
    const TarFieldSpan chk = TAR_FIELDS[TAR_CHKSUM];
    uint32_t sum = 0;
    uint32_t high = 0;
    for (uint32_t i = 0; i < TAR_BLOCK_SIZE; ++i) {
        sum += block[i];
        high += block[i] >> 7;
    }
    for (uint32_t i = chk.offset; i < chk.offset + chk.length; ++i) {
        sum -= block[i];
        high -= block[i] >> 7;
    }
    uint64_t unsigned_sum = sum + 8u * ' '; // the chksum field counted as eight spaces
    int64_t signed_sum = static_cast<int64_t>(unsigned_sum) - 256 * static_cast<int64_t>(high);
    return stored == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

bool header_valid(const uint8_t* block) {
    uint64_t stored;
    uint64_t size;
    const TarFieldSpan chk = TAR_FIELDS[TAR_CHKSUM];
    const TarFieldSpan sz = TAR_FIELDS[TAR_SIZE];
    bool ok = parse_number(block + chk.offset, chk.length, &stored) && !(block[chk.offset] & 0x80);
    ok = ok && header_checksum_ok(block, stored);
    ok = ok && parse_number(block + sz.offset, sz.length, &size);
    return ok;
}

static size_t field_length(const uint8_t* field, size_t width) {
    const void* zero = std::memchr(field, 0, width);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : width;
}

void header_name(const uint8_t* block, char* out) {
    static constexpr char POSIX_MAGIC[6] = {'u', 's', 't', 'a', 'r', '\0'};
    size_t fill = 0;
    const uint8_t* prefix = tar_field(block, TAR_PREFIX);
    if (std::memcmp(tar_field(block, TAR_MAGIC), POSIX_MAGIC, sizeof POSIX_MAGIC) == 0) {
        size_t n = field_length(prefix, TAR_FIELDS[TAR_PREFIX].length);
        if (n) {
            std::memcpy(out, prefix, n);
            out[n] = '/';
            fill = n + 1;
        }
    }
    size_t n = field_length(tar_field(block, TAR_NAME), TAR_FIELDS[TAR_NAME].length);
    std::memcpy(out + fill, tar_field(block, TAR_NAME), n);
    out[fill + n] = '\0';
}

void header_link_name(const uint8_t* block, char* out) {
    size_t n = field_length(tar_field(block, TAR_LINKNAME), TAR_FIELDS[TAR_LINKNAME].length);
    std::memcpy(out, tar_field(block, TAR_LINKNAME), n);
    out[n] = '\0';
}

bool parse_decimal(const char* text, size_t length, uint64_t* value) {
    if (length == 0) return false;
    size_t i = 0;
    while (i + 1 < length && text[i] == '0') ++i;
    if (length - i > 19) return false;
    uint64_t v = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v >> 63) return false;
    *value = v;
    return true;
}
