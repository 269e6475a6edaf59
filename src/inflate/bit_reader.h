// bit_reader.h: bits of a DEFLATE stream, least significant bit first (RFC 1951 3.1.1),
// pulled one byte at a time from the input stream. A byte is fetched only while fewer bits are
// held than the step at hand needs; when the input ends first, need_bits says so and the
// decoder returns DECODE_END_OF_INPUT unless the bits it holds already settle the step.
#pragma once

#include "common/input.h"

#include <cstdint>

struct BitState {
    uint32_t bit_buffer; // next unread bit is bit 0; bits above bit_count are zero
    unsigned bit_count;  // valid bits in bit_buffer, at most 32
};

// low_bit_masks[n] = 2^n - 1.
constexpr uint16_t low_bit_masks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                        0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                        0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// Decoding routines keep the bit state in locals while they run (these helpers work on
// any copy) and store it back before returning success or calling another routine.
// need_bits fetches bytes while fewer than n bits are held; false when the input ended (or
// a read failed) first. The bits missing then read as zero, since bits above count are.
inline bool need_bits(InputStream& input_stream, uint32_t& buffer, unsigned& count, unsigned n) {
    while (count < n) {
        int c = input_byte(input_stream);
        if (c < 0) return false;
        buffer |= static_cast<uint32_t>(c) << count;
        count += 8;
    }
    return true;
}
inline void drop_bits(uint32_t& buffer, unsigned& count, unsigned n) {
    buffer >>= n;
    count -= n;
}

// The bit source of the block-header readers (block_header.h) over a copy of the bit state.
struct ReferenceBits {
    InputStream& input_stream;
    uint32_t b;
    unsigned k;
    bool need(unsigned n) { return need_bits(input_stream, b, k, n); }
    uint32_t peek(unsigned n) const { return b & low_bit_masks[n]; }
    void drop(unsigned n) { drop_bits(b, k, n); }
    unsigned held() const { return k; }
};
