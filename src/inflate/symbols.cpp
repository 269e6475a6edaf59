// symbols.cpp: decoding the body of a Huffman block (RFC 1951 3.2.5): literals, length and
// distance pairs, end of block. The reference loop: one need_bits per table level and one
// for the extra bits, matches copied a byte at a time in pieces that stop at the window's end.
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

// Walks from a root slot through sub-tables to the entry of the next code and consumes it.
// Near the end of the input the walk goes on with zeros for the bits that are not there:
// those zeros lead to the least code beginning with the bits there are, so the input has
// ended (DECODE_END_OF_INPUT) if that code is longer than them, and the code is invalid
// (DECODE_BAD_DATA) if it is an unused one, since every longer one is unused too.
// `taken` grows by the bits consumed.
static inline int lookup(InputStream& input_stream, DecodeTable table, unsigned root_bits,
                         uint32_t& b, unsigned& k, const DecodeEntry*& found, unsigned& taken) {
    need_bits(input_stream, b, k, root_bits);
    const DecodeEntry* t = &table[b & low_bit_masks[root_bits]];
    unsigned used = 0; // bits of the levels passed
    unsigned e = t->op;
    while (e > 16 && e != OP_INVALID) {
        used += t->bits;
        e -= 16;
        need_bits(input_stream, b, k, used + e);
        t = &t->next[(b >> used) & low_bit_masks[e]];
        e = t->op;
    }
    if (e == OP_INVALID) return DECODE_BAD_DATA;
    used += t->bits;
    if (used > k) return DECODE_END_OF_INPUT;
    drop_bits(b, k, used);
    taken += used;
    found = t;
    return DECODE_OK;
}

int decode_symbols(Decoder& decoder, DecodeTable lit_table, DecodeTable dist_table, int lit_bits,
                   int dist_bits) {
    BitState& bits = decoder.bits;
    WindowState& win = decoder.win;
    StageState& stage = decoder.stage;
    InputStream& input_stream = *decoder.input;
    uint32_t b = bits.bit_buffer;
    unsigned k = bits.bit_count;
    uint32_t pos = win.window_pos;
    unsigned taken = 0; // bits of the current symbol consumed so far
    // A failing symbol consumes none of its bits: they count as held again, so that the
    // whole bytes after the symbol's start go back to the input (inflate_return_unused_bytes).
    auto failed = [&](int result) {
        bits.bit_buffer = 0;
        bits.bit_count = k + taken;
        return result;
    };
    for (;;) {
        taken = 0;
        const DecodeEntry* t = nullptr;
        int found =
            lookup(input_stream, lit_table, static_cast<unsigned>(lit_bits), b, k, t, taken);
        if (found != DECODE_OK) return failed(found);
        unsigned e = t->op;
        if (e == OP_LITERAL) {
            if (!put_window_byte(win, stage, pos, static_cast<uint8_t>(t->value)))
                return DECODE_OUTPUT_FAILED;
            continue;
        }
        if (e == OP_END_OF_BLOCK) {
            bits.bit_buffer = b;
            bits.bit_count = k;
            win.window_pos = pos;
            return DECODE_OK;
        }
        if (!need_bits(input_stream, b, k, e)) return DECODE_END_OF_INPUT;
        unsigned n = t->value + (b & low_bit_masks[e]);
        drop_bits(b, k, e);
        taken += e;

        if (!dist_table) return failed(DECODE_BAD_DATA); // the block has no distance codes
        found = lookup(input_stream, dist_table, static_cast<unsigned>(dist_bits), b, k, t, taken);
        if (found != DECODE_OK) return failed(found);
        e = t->op;
        if (!need_bits(input_stream, b, k, e)) return DECODE_END_OF_INPUT;
        uint32_t distance = t->value + (b & low_bit_masks[e]);
        drop_bits(b, k, e);
        // RFC 1951 forbids a distance back past the start of the stream.
        taken += e;
        if (!win.window_wrapped && distance > pos) return failed(DECODE_BAD_DATA);
        uint32_t d = pos - distance;
        while (n) {
            d &= WINDOW_SIZE - 1;
            uint32_t piece = WINDOW_SIZE - (d > pos ? d : pos);
            if (piece > n) piece = n;
            n -= piece;
            do {
                win.window[pos++] = win.window[d++];
            } while (--piece);
            if (pos == WINDOW_SIZE) {
                pos = 0;
                win.window_wrapped = true;
                if (drain_window(win, stage, WINDOW_SIZE) != DECODE_OK) return DECODE_OUTPUT_FAILED;
            }
        }
    }
}
