// crc32.cpp: CRC-32 register (RFC 1952 section 8), with a bit-at-a-time definition and a
// slicing-by-16 method that computes the same values from compile-time tables.
#include "gzip/crc32.h"

#include <array>
#include <cstring>

// Computes CRC-32 over data that arrives in pieces, and moves a register past a run of zero bytes
// without reading any. The update functions take and return the raw register, so a caller can
// chain them; crc_feed keeps that register in a Crc32 between calls and hands back its complement,
// the finished checksum. Tables are built at compile time, and static assertions check the byte
// table against a known value and the shift against feeding zeros one by one.
uint32_t crc_update_bitwise(uint32_t reg, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint32_t c = (reg ^ data[i]) & 0xFF;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32_POLYNOMIAL : c >> 1;
        reg = (reg >> 8) ^ c;
    }
    return reg;
}

// slice[0][b] is the register change for byte b; slice[k][b] that of byte b followed by
// k zero bytes, so sixteen bytes combine with sixteen lookups.
using CrcSlices = std::array<std::array<uint32_t, 256>, 16>;

static constexpr CrcSlices make_slices() {
    CrcSlices t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ CRC32_POLYNOMIAL : c >> 1;
        t[0][b] = c;
    }
    // Each table extends the one before by a zero byte, so slice k - 1 must be complete before
    // slice k is filled.
    for (size_t k = 1; k < 16; ++k)
        for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    return t;
}

static constexpr CrcSlices CRC_SLICES = make_slices();

static constexpr uint32_t crc_of(const char* text) {
    uint32_t reg = 0xFFFFFFFFu;
    for (; *text; ++text)
        reg = (reg >> 8) ^ CRC_SLICES[0][(reg ^ static_cast<uint8_t>(*text)) & 0xFF];
    return ~reg;
}
static_assert(crc_of("123456789") == 0xCBF43926u, "CRC-32 check value");

// Polynomials modulo P in the register's reflected order (bit 31 is x^0, bit 0 is x^31).
static constexpr uint32_t times_x(uint32_t a) {
    // A right shift multiplies by x here; a set bit 0 would become x^32, which the XOR reduces
    // modulo P.
    return (a & 1) ? (a >> 1) ^ CRC32_POLYNOMIAL : a >> 1;
}
static constexpr uint32_t multiply_mod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (int power = 0; power < 32; ++power, b = times_x(b))
        if ((a >> (31 - power)) & 1) product ^= b;
    return product;
}

// x^(8 * 2^k) mod P: a byte, two, four, ... of zeros.
static constexpr std::array<uint32_t, 64> make_zero_byte_powers() {
    std::array<uint32_t, 64> t{};
    uint32_t x8 = 0x80000000u; // x^0
    for (int i = 0; i < 8; ++i) x8 = times_x(x8);
    t[0] = x8;
    // Squaring doubles the exponent: t[0] is x^8 (0x00800000), t[1] is x^16, t[2] is x^32 mod P.
    for (size_t k = 1; k < t.size(); ++k) t[k] = multiply_mod(t[k - 1], t[k - 1]);
    return t;
}
static constexpr std::array<uint32_t, 64> ZERO_BYTE_POWERS = make_zero_byte_powers();

constexpr uint32_t shift_register(uint32_t reg, uint64_t length) {
    // Multiplies in one power per set bit of length: 1000 takes k = 3, 5, 6, 7, 8 and 9 (8 + 32 +
    // 64 + 128 + 256 + 512). Length 0 leaves the register as it is, and 64 table entries cover
    // every uint64_t.
    for (size_t k = 0; length; ++k, length >>= 1)
        if (length & 1) reg = multiply_mod(reg, ZERO_BYTE_POWERS[k]);
    return reg;
}
static constexpr uint32_t zero_bytes_one_by_one(uint32_t reg, unsigned count) {
    for (unsigned i = 0; i < count; ++i) reg = (reg >> 8) ^ CRC_SLICES[0][reg & 0xFF];
    return reg;
}
static_assert(shift_register(0x12345678u, 1) == zero_bytes_one_by_one(0x12345678u, 1) &&
                  shift_register(0xFFFFFFFFu, 3) == zero_bytes_one_by_one(0xFFFFFFFFu, 3) &&
                  shift_register(0x9ABCDEF0u, 1000) == zero_bytes_one_by_one(0x9ABCDEF0u, 1000),
              "a shift is the register after that many zero bytes");

uint32_t crc_shift(uint32_t reg, uint64_t length) {
    return shift_register(reg, length);
}

static inline uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

uint32_t crc_update_sliced(uint32_t reg, const uint8_t* data, size_t length) {
    const auto& t = CRC_SLICES;
    while (length >= 16) {
        // The register spans four bytes, so it is folded into the first word alone.
        uint32_t a = load_le32(data) ^ reg;
        uint32_t b = load_le32(data + 4);
        uint32_t c = load_le32(data + 8);
        uint32_t d = load_le32(data + 12);
        // A byte's slice is the number of bytes after it in the block: data[0] uses t[15],
        // data[15] uses t[0]. With length 40, two rounds run and eight bytes are left for the loop
        // below.
        reg = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        data += 16;
        length -= 16;
    }
    while (length--) reg = (reg >> 8) ^ t[0][(reg ^ *data++) & 0xFF];
    return reg;
}

uint32_t crc_feed(Crc32& crc, const uint8_t* data, uint32_t length) {
    uint32_t& crc_register = crc.reg;
    // Null data starts a new checksum: length is ignored and the result is 0, the complement of
    // all ones.
    if (!data) {
        crc_register = 0xFFFFFFFFu;
    } else {
#ifdef VORLIX_REFERENCE_ONLY
        crc_register = crc_update_bitwise(crc_register, data, length);
#else
        crc_register = crc_clmul_supported() ? crc_update_clmul(crc_register, data, length)
                                             : crc_update_sliced(crc_register, data, length);
#endif
    }
    // The stored register stays uncomplemented, so the next call can continue from it.
    return ~crc_register;
}
