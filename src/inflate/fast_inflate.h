// fast_inflate.h: the fast DEFLATE decoder's state and the parts its files share.
// fast_inflate.cpp runs the stream and its blocks, fast_tables.cpp builds the lookup
// tables, fast_loop.cpp decodes symbols while input and output have room, and
// fast_careful.cpp decodes them one at a time near the end of the input buffer.
#pragma once

#include "common/input.h"
#include "inflate/window.h"

#include <cstdint>
#include <cstring>

// Output buffer: HISTORY bytes of history, ROOM bytes decoded between moves (one window;
// more measured no faster and costs memory), SLACK for the writes of one symbol past the
// fast loop's limit (up to 258 bytes plus a copy overrun).
constexpr uint32_t HISTORY = WINDOW_SIZE;
constexpr uint32_t ROOM = WINDOW_SIZE;
constexpr uint32_t OUTPUT_LIMIT = HISTORY + ROOM;
constexpr uint32_t SLACK = 1024;
constexpr uint32_t OUTPUT_SIZE = OUTPUT_LIMIT + SLACK;
static_assert(ROOM % WINDOW_SIZE == 0, "windows stay aligned in the output buffer");

// The fast loop refills twice per step and needs 8 readable bytes each time.
constexpr size_t INPUT_MARGIN = 16;

// Literal/length table: LIT_ROOT bits at the root, sub-tables after it.
//   bits 0-7: bits to consume (code bits at this level, plus extra bits for a length)
//   bits 8-15: code bits at this level (length), or sub-table width (pointer)
//   bits 16-27: literal byte, length base, or sub-table offset
//   bit 28: invalid, bit 29: end of block, bit 30: sub-table pointer, bit 31: literal
constexpr unsigned LIT_ROOT = 11;
constexpr uint32_t LIT_LITERAL = 1u << 31;
constexpr uint32_t LIT_SUBTABLE = 1u << 30;
constexpr uint32_t LIT_END = 1u << 29;
constexpr uint32_t LIT_INVALID = 1u << 28;
constexpr uint32_t LIT_EXCEPTIONAL = LIT_SUBTABLE | LIT_END | LIT_INVALID;
// 2^11 root slots; sub-tables of a complete code over at most 288 symbols take at most 928.
constexpr uint32_t LIT_TABLE_SIZE = (1u << LIT_ROOT) + 1024;

// Distance table: DIST_ROOT bits at the root.
//   bits 0-7: bits to consume (code plus extra), bits 8-12: code bits (or sub-table width)
//   bit 13: sub-table pointer, bit 14: invalid, bits 16-31: base distance or offset
constexpr unsigned DIST_ROOT = 8;
constexpr uint32_t DIST_SUBTABLE = 1u << 13;
constexpr uint32_t DIST_INVALID = 1u << 14;
constexpr uint32_t DIST_EXCEPTIONAL = DIST_SUBTABLE | DIST_INVALID;
constexpr uint32_t DIST_TABLE_SIZE = (1u << DIST_ROOT) + 768;

struct FastState {
    alignas(64) uint8_t output[OUTPUT_SIZE];
    // The tables of the current dynamic block, built in place for each one.
    alignas(64) uint32_t lit_table[LIT_TABLE_SIZE];
    uint32_t dist_table[DIST_TABLE_SIZE];
    // The fixed code's tables, built at the first fixed block and kept (fixed_ready).
    uint32_t fixed_lit_table[LIT_TABLE_SIZE];
    uint32_t fixed_dist_table[DIST_TABLE_SIZE];
    bool fixed_ready;

    // window_start <= output_pos <= OUTPUT_LIMIT between blocks (plus SLACK inside one);
    // output[window_start - HISTORY .. output_pos) is history (what lies before the first
    // byte of the stream is never used: distances are checked against output_pos).
    uint32_t output_pos;   // next byte of output
    uint32_t window_start; // start of the window being filled, a multiple of WINDOW_SIZE in
                           // stream terms; everything before it has been handed on

    uint64_t bit_buffer; // next bit is bit 0; bits above bit_count are zero or real input
    unsigned bit_count;  // valid bits, at most 63
    // input->pos is the next byte not yet in the bit buffer; input_origin is the stream
    // offset of input->data[0] (offset 0 = the first byte of the stream).
    int64_t input_origin;

    InputStream* input; // where the compressed bytes come from, for one stream
    // A stream decoded from memory (fast_begin_memory): the bytes not yet in the input
    // buffer, which fill_input copies there in place of reading the input's file.
    const uint8_t* memory_next;
    size_t memory_left;
    StageState* stage; // where completed windows go
};

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
inline uint64_t load64_raw(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64_raw(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
inline uint64_t low_bits(uint64_t value, unsigned n) {
    return value & ((uint64_t{1} << n) - 1);
}
inline void copy16(uint8_t* to, const uint8_t* from) {
    uint8_t piece[16];
    std::memcpy(piece, from, 16);
    std::memcpy(to, piece, 16);
}

// Copies a match of `length` bytes from `distance` back. May write up to 31 bytes past the
// end of the match; every piece read has been written before (distance at least the piece
// size), so overlapping matches repeat their bytes as the byte-by-byte copy does.
inline uint8_t* copy_match(uint8_t* out, uint32_t distance, uint32_t length) {
    const uint8_t* from = out - distance;
    uint8_t* end = out + length;
    if (distance >= 16) {
        // 32 bytes whatever the length: most matches are shorter, and a branch on the
        // length costs more than the second piece.
        copy16(out, from);
        copy16(out + 16, from + 16);
        if (length > 32) {
            out += 32;
            from += 32;
            do {
                copy16(out, from);
                copy16(out + 16, from + 16);
                out += 32;
                from += 32;
            } while (out < end);
        }
    } else if (distance >= 8) {
        store64_raw(out, load64_raw(from));
        store64_raw(out + 8, load64_raw(from + 8));
        if (length > 16) {
            out += 16;
            from += 16;
            do {
                store64_raw(out, load64_raw(from));
                store64_raw(out + 8, load64_raw(from + 8));
                out += 16;
                from += 16;
            } while (out < end);
        }
    } else if (distance == 1) {
        uint64_t repeated = from[0] * 0x0101010101010101ull;
        do {
            store64_raw(out, repeated);
            store64_raw(out + 8, repeated);
            out += 16;
        } while (out < end);
    } else {
        // A short period: eight bytes one at a time, then that pattern in steps of the
        // largest multiple of the period not above 8.
        for (unsigned i = 0; i < 8; ++i) out[i] = from[i];
        uint64_t pattern = load64_raw(out);
        // 8 - 8 % distance for distances 2 to 7, from a table (a division costs more).
        uint32_t step = (0x76586800u >> (4 * distance)) & 0xF;
        for (out += step; out < end; out += step) store64_raw(out, pattern);
    }
    return end;
}

// fast_inflate.cpp: a stream decoded one block at a time (decode_deflate_stream_fast is
// fast_begin, fast_decode_block until the last, fast_end), which the parallel decoder also
// starts at any block boundary with the history it knows.
// Starts a stream whose first byte is input_stream's next (stream offset 0), completed
// windows going to stage.
void fast_begin(FastState& fast, InputStream& input_stream, StageState& stage);
// The same for a stream in memory: data[0 .. size) read through input_stream's buffer
// (its file unused), data[0] at stream offset `offset`, the next skip_bits bits dropped.
void fast_begin_memory(FastState& fast, InputStream& input_stream, StageState& stage,
                       const uint8_t* data, size_t size, int64_t offset, unsigned skip_bits);
// One block; DECODE_OK with *last = BFINAL, or a failure as the whole stream's.
int fast_decode_block(FastState& fast, int* last);
// After the last block: the rest of the output handed on, unused whole bytes given back.
int fast_end(FastState& fast);
// Bits consumed, in stream terms (offset 0 = the first bit of the stream).
int64_t fast_bits_consumed(const FastState& fast);
// The input's next byte is at stream offset `offset` (the bit buffer is emptied), and the
// next skip_bits bits (< 8) are dropped: decoding goes on from bit 8 * offset + skip_bits.
void fast_seek(FastState& fast, int64_t offset, unsigned skip_bits);
// The output starts after `length` (<= HISTORY) bytes of history: a stream decoded from
// inside, whose windows then count from the history's end.
void fast_set_history(FastState& fast, const uint8_t* history, uint32_t length);
// Bytes decoded elsewhere, taken as if decoded here: whole windows handed on as they
// complete, the last window's bytes kept as history. DECODE_OK or DECODE_OUTPUT_FAILED.
int fast_append_output(FastState& fast, const uint8_t* data, size_t length);

// fast_inflate.cpp: hands on completed windows, then moves the last window of history and
// what follows it to the front of the output buffer. DECODE_OK or DECODE_OUTPUT_FAILED.
int move_output(FastState& fast);

// fast_tables.cpp: the tables for code lengths[0..n) that code_set_verdict accepts.
void build_fast_lit(const unsigned* lengths, unsigned n, uint32_t* table);
void build_fast_dist(const unsigned* lengths, unsigned n, uint32_t* table);
// The fixed code's tables into fast.fixed_*_table, once.
void build_fixed_tables(FastState& fast);

// fast_loop.cpp: the symbols of a Huffman block with the tables lit and dist. DECODE_OK at
// the end of the block, or the result of a failure (the completed windows not yet handed
// on, the bits of the failing symbol not consumed).
int decode_huffman_symbols(FastState& fast, const uint32_t* lit, const uint32_t* dist);

// fast_careful.cpp: refills the bit buffer byte by byte to 56 bits; false when the input
// ended first.
bool refill_bytes(FastState& fast);
// input_fill with input_origin kept right (a read moves the last bytes to the front).
bool fill_input(FastState& fast);
// decode_one_symbol's result at the end of the block (besides the decode results).
constexpr int END_OF_BLOCK = -1;
// One symbol from the bits held, without refilling: DECODE_OK to go on, END_OF_BLOCK, or
// DECODE_BAD_DATA / DECODE_END_OF_INPUT with nothing consumed.
int decode_one_symbol(FastState& fast, const uint32_t* lit, const uint32_t* dist);
