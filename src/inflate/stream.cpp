// stream.cpp: block headers, stored blocks and the stream driver (RFC 1951 3.2.3, 3.2.4).
#include "common/input.h"
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

#ifdef VORLIX_REFERENCE_ONLY
static bool reference_chosen = true;
#else
static bool reference_chosen = false;
#endif

void use_reference_decoder(bool reference) {
#ifdef VORLIX_REFERENCE_ONLY
    (void)reference;
#else
    reference_chosen = reference;
#endif
}

void inflate_start_stream() {
    win.window_pos = 0;
    win.window_wrapped = false;
    bits.bit_buffer = 0;
    bits.bit_count = 0;
}

void inflate_return_unused_bytes() {
    // Bytes fetched ahead of the end of the data belong to whatever follows the stream.
    input_unread(bits.bit_count / 8);
    bits.bit_buffer = 0;
    bits.bit_count = 0;
}

int decode_stored_block() {
    uint32_t b = bits.bit_buffer;
    unsigned k = bits.bit_count;
    drop_bits(b, k, k & 7); // to the byte boundary; whole bytes held stay in use
    if (!need_bits(b, k, 16)) return DECODE_END_OF_INPUT;
    uint32_t length = b & 0xFFFF; // LEN
    drop_bits(b, k, 16);
    if (!need_bits(b, k, 16)) return DECODE_END_OF_INPUT;
    if (length != (~b & 0xFFFF)) { // NLEN
        bits.bit_buffer = b;
        bits.bit_count = k;
        return DECODE_BAD_DATA;
    }
    drop_bits(b, k, 16);
    uint32_t pos = win.window_pos;
    while (length--) {
        if (!need_bits(b, k, 8)) return DECODE_END_OF_INPUT;
        bool delivered = put_window_byte(pos, static_cast<uint8_t>(b));
        drop_bits(b, k, 8);
        if (!delivered) return DECODE_OUTPUT_FAILED;
    }
    bits.bit_buffer = b;
    bits.bit_count = k;
    win.window_pos = pos;
    return DECODE_OK;
}

int decode_block(int* last) {
    uint32_t b = bits.bit_buffer;
    unsigned k = bits.bit_count;
    if (!need_bits(b, k, 3)) return DECODE_END_OF_INPUT;
    *last = static_cast<int>(b & 1); // BFINAL
    drop_bits(b, k, 1);
    unsigned type = b & 3; // BTYPE
    drop_bits(b, k, 2);
    bits.bit_buffer = b;
    bits.bit_count = k;
    switch (type) {
    case 0:
        return decode_stored_block();
    case 1:
        return decode_fixed_block();
    case 2:
        return decode_dynamic_block();
    default:
        return DECODE_BAD_CODES;
    }
}

int decode_deflate_stream_reference() {
    inflate_start_stream();
    int last = 0;
    do {
        int result = decode_block(&last);
        if (result == DECODE_END_OF_INPUT || result == DECODE_OUTPUT_FAILED) return result;
        if (result != DECODE_OK) {
            // The trailer is looked for after the bits consumed before the failing step.
            inflate_return_unused_bytes();
            return result;
        }
    } while (!last);
    if (drain_window(win.window_pos) != DECODE_OK) return DECODE_OUTPUT_FAILED;
    inflate_return_unused_bytes();
    return DECODE_OK;
}

int decode_deflate_stream() {
    if (reference_chosen) return decode_deflate_stream_reference();
    return decode_deflate_stream_fast();
}
