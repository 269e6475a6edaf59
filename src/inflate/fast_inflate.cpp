// fast_inflate.cpp: the fast DEFLATE decoder's stream and blocks (RFC 1951 3.2.3 to 3.2.7).
// It owns the FastState: a flat output buffer whose windows are handed on as the
// reference's ring drains them, a 64-bit bit buffer fed from the input buffer, and the
// block's lookup tables in fixed storage (no allocation per block). It gives the
// reference's results: the same bytes in the same chunks, the same result codes, and the
// same input position after the stream or a failure.
//
// - Output goes into the flat buffer (history, then room for one window). Windows are
//   aligned in it as in the reference's ring, and every completed window is handed on
//   before a block header is read and before a result is returned. Match copies may
//   overrun the match end; the buffer has slack after the room and the bytes past the
//   output position are never history.
// - Bits come from the input buffer in whole 64-bit words while at least 16 bytes are
//   left in it (fast_loop.cpp); near the end of the buffer symbols are decoded one at a
//   time after a byte-by-byte refill, and at the end of the input a code is decoded from
//   the bits there are, as the reference does (fast_careful.cpp).
// - Block headers are read by the readers both decoders share (block_header.h), and code
//   sets judged by the same rules (judge_dynamic_codes).
#include "inflate/fast_inflate.h"

#include "common/input.h"
#include "common/result.h"
#include "inflate/block_header.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

namespace {

// Hands on every completed window, as the reference drained each when it filled.
int deliver_windows(FastState& fast) {
    while (fast.output_pos - fast.window_start >= WINDOW_SIZE) {
        if (stage_bytes(*fast.stage, fast.output + fast.window_start, WINDOW_SIZE) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        fast.window_start += WINDOW_SIZE;
    }
    return DECODE_OK;
}

// Moves the input to stream offset `offset` (a byte already fetched, or just after).
void set_input_offset(FastState& fast, int64_t offset) {
    fast.input->pos = static_cast<size_t>(offset - fast.input_origin);
}

int64_t consumed_bits(const FastState& fast) {
    return (fast.input_origin + static_cast<int64_t>(fast.input->pos)) * 8 - fast.bit_count;
}

// Whole bytes fetched ahead of the bits consumed go back to the input.
void return_unused_bytes(FastState& fast) {
    set_input_offset(fast, (consumed_bits(fast) + 7) / 8);
    fast.bit_buffer = 0;
    fast.bit_count = 0;
}

// A decoding failure: the windows completed before it are handed on, as the reference
// drained each one when it filled, and the input stands after the bits consumed before
// the failing step (where the gzip path looks for the trailer).
int fail(FastState& fast, int result) {
    if (deliver_windows(fast) != DECODE_OK) return DECODE_OUTPUT_FAILED;
    return_unused_bytes(fast);
    return result;
}

// The bit source of the block-header readers (block_header.h) over the fast bit buffer.
struct FastBits {
    FastState& fast;
    bool need(unsigned n) {
        if (fast.bit_count < n) refill_bytes(fast);
        return fast.bit_count >= n;
    }
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(low_bits(fast.bit_buffer, n)); }
    void drop(unsigned n) {
        fast.bit_buffer >>= n;
        fast.bit_count -= n;
    }
    unsigned held() const { return fast.bit_count; }
};

int finish_block(FastState& fast, int result) {
    return result == DECODE_OK ? DECODE_OK : fail(fast, result);
}

int fast_fixed_block(FastState& fast) {
    if (!fast.fixed_ready) build_fixed_tables(fast);
    return finish_block(fast,
                        decode_huffman_symbols(fast, fast.fixed_lit_table, fast.fixed_dist_table));
}

int fast_dynamic_block(FastState& fast) {
    FastBits in{fast};
    CodeLengths code;
    int result = read_code_lengths(in, code);
    if (result != DECODE_OK) return fail(fast, result);
    result = judge_dynamic_codes(code);
    if (result != DECODE_OK) return fail(fast, result);
    const unsigned* distance_lengths = code.lengths + code.literal_count;
    build_fast_lit(code.lengths, code.literal_count, fast.lit_table);
    build_fast_dist(distance_lengths, code.distance_count, fast.dist_table);
    return finish_block(fast, decode_huffman_symbols(fast, fast.lit_table, fast.dist_table));
}

// A stored block: bytes copied straight from the input buffer.
int fast_stored_block(FastState& fast) {
    FastBits in{fast};
    uint32_t length = 0;
    int result = read_stored_length(in, &length);
    if (result != DECODE_OK) return fail(fast, result);
    // Whole bytes still in the bit buffer come first (the header left it on a byte
    // boundary), then the rest straight from the input buffer.
    while (length && fast.bit_count >= 8) {
        if (fast.output_pos >= OUTPUT_LIMIT && move_output(fast) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        fast.output[fast.output_pos++] = static_cast<uint8_t>(fast.bit_buffer);
        fast.bit_buffer >>= 8;
        fast.bit_count -= 8;
        --length;
    }
    if (length == 0) return DECODE_OK;
    // The bit buffer is empty now; bits above bit_count may be input the copy passes over.
    fast.bit_buffer = 0;
    InputStream& input_stream = *fast.input;
    while (length) {
        if (fast.output_pos >= OUTPUT_LIMIT && move_output(fast) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        if (input_stream.pos == input_stream.end && !fill_input(fast))
            return fail(fast, DECODE_END_OF_INPUT);
        uint32_t piece = length;
        if (piece > input_stream.end - input_stream.pos)
            piece = static_cast<uint32_t>(input_stream.end - input_stream.pos);
        if (piece > OUTPUT_LIMIT - fast.output_pos) piece = OUTPUT_LIMIT - fast.output_pos;
        std::memcpy(fast.output + fast.output_pos, input_stream.data + input_stream.pos, piece);
        fast.output_pos += piece;
        input_stream.pos += piece;
        length -= piece;
    }
    return DECODE_OK;
}

} // namespace

// One block. Completed windows are handed on first.
int fast_decode_block(FastState& fast, int* last) {
    if (deliver_windows(fast) != DECODE_OK) return DECODE_OUTPUT_FAILED;
    FastBits in{fast};
    unsigned type = 0;
    int result = read_block_type(in, last, &type);
    if (result != DECODE_OK) return fail(fast, result);
    switch (type) {
    case BTYPE_STORED:
        return fast_stored_block(fast);
    case BTYPE_FIXED:
        return fast_fixed_block(fast);
    case BTYPE_DYNAMIC:
        return fast_dynamic_block(fast);
    default:
        return fail(fast, DECODE_BAD_CODES);
    }
}

int move_output(FastState& fast) {
    if (deliver_windows(fast) != DECODE_OK) return DECODE_OUTPUT_FAILED;
    if (fast.output_pos < OUTPUT_LIMIT) return DECODE_OK;
    uint32_t shift = fast.window_start - HISTORY;
    std::memmove(fast.output, fast.output + shift, fast.output_pos - shift);
    fast.output_pos -= shift;
    fast.window_start -= shift;
    return DECODE_OK;
}

void fast_begin(FastState& fast, InputStream& input_stream, StageState& stage) {
    fast.input = &input_stream;
    fast.stage = &stage;
    fast.output_pos = 0;
    fast.window_start = 0;
    fast.bit_buffer = 0;
    fast.bit_count = 0;
    fast.input_origin = -static_cast<int64_t>(input_stream.pos);
    fast.memory_next = nullptr;
    fast.memory_left = 0;
}

void fast_begin_memory(FastState& fast, InputStream& input_stream, StageState& stage,
                       const uint8_t* data, size_t size, int64_t offset, unsigned skip_bits) {
    input_stream.file = nullptr;
    input_stream.start = input_stream.pos = input_stream.end = INPUT_KEEP;
    input_stream.at_end = true;
    input_stream.failed = false;
    fast_begin(fast, input_stream, stage);
    fast.memory_next = data;
    fast.memory_left = size;
    fast_seek(fast, offset, skip_bits);
}

int fast_end(FastState& fast) {
    if (deliver_windows(fast) != DECODE_OK ||
        stage_bytes(*fast.stage, fast.output + fast.window_start,
                    fast.output_pos - fast.window_start) != DECODE_OK)
        return DECODE_OUTPUT_FAILED;
    // Whole bytes fetched ahead of the end of the data belong to what follows the stream.
    return_unused_bytes(fast);
    return DECODE_OK;
}

int64_t fast_bits_consumed(const FastState& fast) {
    return consumed_bits(fast);
}

void fast_seek(FastState& fast, int64_t offset, unsigned skip_bits) {
    fast.input_origin = offset - static_cast<int64_t>(fast.input->pos);
    fast.bit_buffer = 0;
    fast.bit_count = 0;
    if (skip_bits == 0) return;
    refill_bytes(fast);
    if (fast.bit_count < skip_bits) skip_bits = fast.bit_count;
    fast.bit_buffer >>= skip_bits;
    fast.bit_count -= skip_bits;
}

void fast_set_history(FastState& fast, const uint8_t* history, uint32_t length) {
    // Past HISTORY bytes of output, so that no distance check is needed and the windows
    // stay aligned to the history's end.
    std::memcpy(fast.output + HISTORY - length, history, length);
    fast.output_pos = HISTORY;
    fast.window_start = HISTORY;
}

int fast_append_output(FastState& fast, const uint8_t* data, size_t length) {
    // First the window being filled, then whole windows straight from data, then the rest
    // as the new window being filled, the window before it as its history.
    // Windows completed by the last block decoded here go on first.
    if (deliver_windows(fast) != DECODE_OK) return DECODE_OUTPUT_FAILED;
    if (fast.output_pos >= OUTPUT_LIMIT && move_output(fast) != DECODE_OK)
        return DECODE_OUTPUT_FAILED;
    size_t done = 0;
    while (done < length && fast.output_pos - fast.window_start < WINDOW_SIZE &&
           !(fast.output_pos == fast.window_start && length - done >= WINDOW_SIZE)) {
        uint32_t room = WINDOW_SIZE - (fast.output_pos - fast.window_start);
        uint32_t piece = length - done < room ? static_cast<uint32_t>(length - done) : room;
        std::memcpy(fast.output + fast.output_pos, data + done, piece);
        fast.output_pos += piece;
        done += piece;
        if (fast.output_pos - fast.window_start == WINDOW_SIZE) {
            if (deliver_windows(fast) != DECODE_OK) return DECODE_OUTPUT_FAILED;
            if (fast.output_pos >= OUTPUT_LIMIT && move_output(fast) != DECODE_OK)
                return DECODE_OUTPUT_FAILED;
        }
    }
    if (done == length) return DECODE_OK;
    // The window being filled is empty here: whole windows go on from data.
    size_t whole = (length - done) / WINDOW_SIZE * WINDOW_SIZE;
    for (size_t at = done; at < done + whole; at += WINDOW_SIZE)
        if (stage_bytes(*fast.stage, data + at, WINDOW_SIZE) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
    if (whole) {
        // The last whole window handed on becomes the history.
        std::memcpy(fast.output, data + done + whole - WINDOW_SIZE, WINDOW_SIZE);
        fast.output_pos = HISTORY;
        fast.window_start = HISTORY;
        done += whole;
    }
    uint32_t rest = static_cast<uint32_t>(length - done);
    std::memcpy(fast.output + fast.output_pos, data + done, rest);
    fast.output_pos += rest;
    return DECODE_OK;
}

int decode_deflate_stream_fast(Decoder& decoder) {
    FastState& fast = decoder.fast;
    inflate_start_stream(decoder);
    fast_begin(fast, *decoder.input, decoder.stage);
    int last = 0;
    do {
        int result = fast_decode_block(fast, &last);
        if (result != DECODE_OK) return result;
    } while (!last);
    return fast_end(fast);
}
