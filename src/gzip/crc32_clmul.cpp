// crc32_clmul.cpp: CRC-32 by carry-less multiplication (x86-64 PCLMULQDQ). The data is
// folded 16 bytes at a time: a 128-bit remainder X followed by D more bits is worth
// X * x^D mod P, and one multiplication per 64-bit half moves X forward by D bits. Four
// remainders run side by side over 64-byte steps, are folded into one, and the last 128 bits
// are reduced to the 32-bit register (a fold to 64 bits, then a Barrett reduction).
//
// Bit order. The register is reflected: bit i of a 32-bit value is the coefficient of
// x^(31-i), and bit 0 of the first byte is the highest power of the message. A 128-bit block
// loaded little-endian therefore holds x^127 in bit 0 and x^0 in bit 127. The carry-less
// product of two reflected 64-bit operands comes out one position short of a reflected
// 128-bit value (bit m is x^(126-m)), so each constant below is stored one bit up: as a 33-bit
// value with x^k in bit 32-k.
#include "gzip/crc32.h"

// x^n mod P, reflected. Multiplying by x is a right shift, and a term x^32 that falls out of
// the register is replaced by x^32 mod P, which is what xoring the polynomial does.
static constexpr uint32_t x_power_mod(unsigned n) {
    uint32_t r = 0x80000000u; // x^0
    for (unsigned i = 0; i < n; ++i) r = (r & 1) ? (r >> 1) ^ CRC32_POLYNOMIAL : r >> 1;
    return r;
}

// x^n mod P as a 33-bit reflected operand. A reflected 64-bit half H times this, read as a
// reflected 128-bit value, is H * x^(n+32) mod P: to move a block D bits forward, its low half
// (H * x^64) takes n = D + 32 and its high half (H * x^0) takes n = D - 32.
static constexpr uint64_t fold_constant(unsigned n) {
    return uint64_t{x_power_mod(n)} << 1;
}

static constexpr uint64_t reflect(uint64_t value, int width) {
    uint64_t r = 0;
    for (int i = 0; i < width; ++i)
        if ((value >> i) & 1) r |= uint64_t{1} << (width - 1 - i);
    return r;
}

// P(x) itself, x^32 included, as a 33-bit reflected operand.
static constexpr uint64_t POLY_33 = (uint64_t{CRC32_POLYNOMIAL} << 1) | 1;

// Barrett's constant floor(x^64 / P), by long division of x^64 in the unreflected order (bit k
// is x^k), returned reflected as a 33-bit operand.
static constexpr uint64_t barrett_quotient() {
    const uint64_t p = reflect(CRC32_POLYNOMIAL, 32) | (uint64_t{1} << 32);
    uint64_t rem = 0, quotient = 0;
    for (int power = 64; power >= 0; --power) {
        rem = (rem << 1) | (power == 64 ? 1 : 0);
        quotient <<= 1;
        if ((rem >> 32) & 1) {
            rem ^= p;
            quotient |= 1;
        }
    }
    return reflect(quotient, 33);
}

// Pairs in the order of the two 64-bit halves of a block: the low half (higher powers) first.
struct ClmulConstants {
    uint64_t fold_512[2]; // four blocks ahead: x^(512+32), x^(512-32)
    uint64_t fold_128[2]; // one block ahead: x^(128+32), x^(128-32)
    uint64_t reduce[2];   // 128 -> 96 bits: x^96; 96 -> 64 bits: x^64
    uint64_t barrett[2];  // floor(x^64 / P), P
};

static constexpr ClmulConstants CLMUL = {
    {fold_constant(512 + 32), fold_constant(512 - 32)},
    {fold_constant(128 + 32), fold_constant(128 - 32)},
    {fold_constant(96), fold_constant(64)},
    {barrett_quotient(), POLY_33},
};

// A model of the vector code in plain integers, evaluated by the compiler on a fixed message
// against the bit-at-a-time definition: it proves the constants and the order of the steps.
namespace clmul_model {

struct Block {
    uint64_t lo, hi;
};

constexpr Block clmul(uint64_t a, uint64_t b) {
    Block r{0, 0};
    for (int i = 0; i < 64; ++i)
        if ((b >> i) & 1) {
            r.lo ^= a << i;
            if (i) r.hi ^= a >> (64 - i);
        }
    return r;
}

constexpr Block fold(Block x, const uint64_t (&k)[2], Block next) {
    Block a = clmul(x.lo, k[0]), b = clmul(x.hi, k[1]);
    return {a.lo ^ b.lo ^ next.lo, a.hi ^ b.hi ^ next.hi};
}

constexpr uint32_t reduce(Block x) {
    Block t = clmul(x.lo, CLMUL.reduce[0]);
    Block y = {t.lo ^ x.hi, t.hi}; // 96 bits
    uint64_t z = clmul(y.lo & 0xFFFFFFFFu, CLMUL.reduce[1]).lo ^ (y.lo >> 32 | y.hi << 32);
    uint64_t q = clmul(z & 0xFFFFFFFFu, CLMUL.barrett[0]).lo & 0xFFFFFFFFu;
    return static_cast<uint32_t>((clmul(q, CLMUL.barrett[1]).lo ^ z) >> 32);
}

constexpr uint64_t load64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
constexpr Block load(const uint8_t* p) {
    return {load64(p), load64(p + 8)};
}

constexpr uint32_t bitwise(uint32_t reg, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        reg ^= data[i];
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? (reg >> 1) ^ CRC32_POLYNOMIAL : reg >> 1;
    }
    return reg;
}

constexpr uint32_t update(uint32_t reg, const uint8_t* data, size_t length) {
    Block x[4];
    for (int i = 0; i < 4; ++i) x[i] = load(data + 16 * i);
    x[0].lo ^= reg;
    data += 64;
    length -= 64;
    for (; length >= 64; data += 64, length -= 64)
        for (int i = 0; i < 4; ++i) x[i] = fold(x[i], CLMUL.fold_512, load(data + 16 * i));
    Block one =
        fold(fold(fold(x[0], CLMUL.fold_128, x[1]), CLMUL.fold_128, x[2]), CLMUL.fold_128, x[3]);
    for (; length >= 16; data += 16, length -= 16) one = fold(one, CLMUL.fold_128, load(data));
    return bitwise(reduce(one), data, length);
}

constexpr bool agrees_with_definition() {
    uint8_t message[64 * 3 + 16 * 2 + 7] = {};
    uint32_t seed = 1;
    for (uint8_t& b : message) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    const uint32_t starts[] = {0xFFFFFFFFu, 0x00000000u, 0x01234567u};
    for (uint32_t reg : starts)
        if (update(reg, message, sizeof message) != bitwise(reg, message, sizeof message))
            return false;
    return true;
}
static_assert(agrees_with_definition(), "carry-less folding constants or steps");

} // namespace clmul_model

#if defined(__x86_64__)

#include <immintrin.h>

bool crc_clmul_supported() {
    // Asked once (thread-safe); the answer does not change while the program runs.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return supported;
}

#define CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CLMUL_TARGET static inline __m128i load_block(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CLMUL_TARGET static inline __m128i constant_pair(const uint64_t (&k)[2]) {
    return _mm_set_epi64x(static_cast<long long>(k[1]), static_cast<long long>(k[0]));
}

// x moved forward by the distance k stands for, plus the block that lies there.
CLMUL_TARGET static inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

CLMUL_TARGET uint32_t crc_update_clmul(uint32_t reg, const uint8_t* data, size_t length) {
    if (length < 64) return crc_update_sliced(reg, data, length);

    // The register enters as the first 32 bits of the message.
    __m128i x0 = _mm_xor_si128(load_block(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = load_block(data + 16);
    __m128i x2 = load_block(data + 32);
    __m128i x3 = load_block(data + 48);
    data += 64;
    length -= 64;

    const __m128i k512 = constant_pair(CLMUL.fold_512);
    for (; length >= 64; data += 64, length -= 64) {
        x0 = fold(x0, k512, load_block(data));
        x1 = fold(x1, k512, load_block(data + 16));
        x2 = fold(x2, k512, load_block(data + 32));
        x3 = fold(x3, k512, load_block(data + 48));
    }

    const __m128i k128 = constant_pair(CLMUL.fold_128);
    __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
    for (; length >= 16; data += 16, length -= 16) x = fold(x, k128, load_block(data));

    // 128 -> 96 bits: the low half times x^96 mod P, plus the high half moved down.
    const __m128i k_reduce = constant_pair(CLMUL.reduce);
    __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, k_reduce, 0x00), _mm_srli_si128(x, 8));
    // 96 -> 64 bits: the low 32 bits times x^64 mod P, plus the other 64 moved down.
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(y, low32), k_reduce, 0x10),
                              _mm_srli_si128(y, 4));
    // Barrett: the quotient q = floor(high 32 bits * floor(x^64 / P) / x^32), then z - q * P.
    const __m128i k_barrett = constant_pair(CLMUL.barrett);
    __m128i q =
        _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(z, low32), k_barrett, 0x00), low32);
    __m128i r = _mm_xor_si128(_mm_clmulepi64_si128(q, k_barrett, 0x10), z);
    reg = static_cast<uint32_t>(_mm_extract_epi32(r, 1));

    return crc_update_sliced(reg, data, length);
}

#else

bool crc_clmul_supported() {
    return false;
}

uint32_t crc_update_clmul(uint32_t reg, const uint8_t* data, size_t length) {
    return crc_update_sliced(reg, data, length);
}

#endif
