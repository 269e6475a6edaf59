// stream.cpp: block headers, stored blocks and the stream driver (RFC 1951 3.2.3, 3.2.4).
#include "common/input.h"
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/block_header.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

void use_reference_decoder(Decoder& decoder, bool reference) {
#ifdef VORLIX_REFERENCE_ONLY
    (void)decoder;
    (void)reference;
#else
    decoder.reference_chosen = reference;
#endif
}

// Clearing the wrap flag matters as much as the position: while it is false, decode_symbols
// rejects any distance greater than the window position, so at position 10 a distance of 11 is bad
// data.
void inflate_start_stream(Decoder& decoder) {
    WindowState& win = decoder.win;
    BitState& bits = decoder.bits;
    win.window_pos = 0;
    win.window_wrapped = false;
    bits.bit_buffer = 0;
    bits.bit_count = 0;
}

// The count must be read before it is cleared. With 19 bits held, two bytes go back and the 3 odd
// bits are dropped. Only the count matters here, as decode_symbols zeroes the buffer on a bad
// symbol but still counts its bits.
void inflate_return_unused_bytes(Decoder& decoder) {
    BitState& bits = decoder.bits;
    // Bytes fetched ahead of the end of the data belong to whatever follows the stream.
    input_unread(*decoder.input, bits.bit_count / 8);
    bits.bit_buffer = 0;
    bits.bit_count = 0;
}

int decode_stored_block(Decoder& decoder) {
    BitState& bits = decoder.bits;
    WindowState& win = decoder.win;
    InputStream& input_stream = *decoder.input;
    ReferenceBits in{input_stream, bits.bit_buffer, bits.bit_count};
    uint32_t length = 0;
    int result = read_stored_length(in, &length);
    uint32_t b = in.b;
    unsigned k = in.k;
    bits.bit_buffer = b; // a failure leaves the bits after LEN
    bits.bit_count = k;
    if (result != DECODE_OK) return result;
    uint32_t pos = win.window_pos;
    // A length of zero skips the loop and still stores the state. The early returns inside leave
    // window_pos and the bit state as they were before the first data byte.
    while (length--) {
        if (!need_bits(input_stream, b, k, 8)) return DECODE_END_OF_INPUT;
        bool delivered = put_window_byte(win, decoder.stage, pos, static_cast<uint8_t>(b));
        drop_bits(b, k, 8);
        if (!delivered) return DECODE_OUTPUT_FAILED;
    }
    bits.bit_buffer = b;
    bits.bit_count = k;
    win.window_pos = pos;
    return DECODE_OK;
}

int decode_block(Decoder& decoder, int* last) {
    BitState& bits = decoder.bits;
    ReferenceBits in{*decoder.input, bits.bit_buffer, bits.bit_count};
    unsigned type = 0;
    int result = read_block_type(in, last, &type);
    if (result != DECODE_OK) return result;
    // Stored before the dispatch because the block decoders resume from decoder.bits.
    bits.bit_buffer = in.b;
    bits.bit_count = in.k;
    switch (type) {
    case BTYPE_STORED:
        return decode_stored_block(decoder);
    case BTYPE_FIXED:
        return decode_fixed_block(decoder);
    case BTYPE_DYNAMIC:
        return decode_dynamic_block(decoder);
    default:
        return DECODE_BAD_CODES;
    }
}

int decode_deflate_stream_reference(Decoder& decoder) {
    WindowState& win = decoder.win;
    inflate_start_stream(decoder);
    int last = 0;
    do {
        int result = decode_block(decoder, &last);
        // These two results end the stream at once, with nothing handed back to the input.
        if (result == DECODE_END_OF_INPUT || result == DECODE_OUTPUT_FAILED) return result;
        if (result != DECODE_OK) {
            // The trailer is looked for after the bits consumed before the failing step.
            inflate_return_unused_bytes(decoder);
            return result;
        }
    } while (!last);
    // Matches drain the window only when it fills, so the bytes below window_pos are still waiting
    // when the last block ends.
    if (drain_window(win, decoder.stage, win.window_pos) != DECODE_OK) return DECODE_OUTPUT_FAILED;
    inflate_return_unused_bytes(decoder);
    return DECODE_OK;
}

// The choice is read once per call, so changing it affects the next stream decoded.
int decode_deflate_stream(Decoder& decoder) {
    if (decoder.reference_chosen) return decode_deflate_stream_reference(decoder);
    return decode_deflate_stream_fast(decoder);
}
