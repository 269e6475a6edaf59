// crc32.h: the running CRC-32 of RFC 1952 (reflected polynomial 0xEDB88320, initial value
// all ones, final complement) over every byte the decoder delivers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;

// The running register of one stream of bytes (the gzip path's is the driver's).
struct Crc32 {
    uint32_t reg = 0xFFFFFFFFu; // 0xFFFFFFFF after a reset; crc_feed returns its complement
};

// With data == nullptr: resets the register. Otherwise runs length bytes through it.
// Returns the CRC-32 of everything fed since the last reset.
uint32_t crc_feed(Crc32& crc, const uint8_t* data, uint32_t length);

// The register after `length` zero bytes: reg times x^(8 * length) modulo the polynomial.
// The register update is linear, so bytes A then B give crc_shift(reg_A, |B|) ^ reg_B,
// where reg_A is the register after A and reg_B that of B fed into a register of zero: the
// registers of two pieces computed apart join into the register of the whole.
uint32_t crc_shift(uint32_t reg, uint64_t length);

// Register update, bit by bit (eight shift-and-test steps per byte): the definition.
uint32_t crc_update_bitwise(uint32_t reg, const uint8_t* data, size_t length);
// The same values sixteen bytes at a time from tables computed at compile time.
uint32_t crc_update_sliced(uint32_t reg, const uint8_t* data, size_t length);
// The same values by carry-less multiplication (x86-64 PCLMULQDQ), 64 bytes per step; short
// inputs and the last few bytes go to the sliced method. Call only where
// crc_clmul_supported() is true (on other targets it is the sliced method).
uint32_t crc_update_clmul(uint32_t reg, const uint8_t* data, size_t length);
// Whether this processor has PCLMULQDQ and SSE4.1 (checked once, then remembered).
bool crc_clmul_supported();
