// symbols.cpp: decoding the body of a Huffman block (RFC 1951 3.2.5): literals, length and
// distance pairs, end of block. The reference loop: one need_bits per table level and one
// for the extra bits, matches copied a byte at a time in pieces that stop at the window's end.
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

// Walks from a root slot through sub-tables; nullptr for an invalid code.
static inline const DecodeEntry* lookup(DecodeTable table, unsigned root_bits, uint32_t& b,
                                        unsigned& k) {
    need_bits(b, k, root_bits);
    const DecodeEntry* t = &table[b & low_bit_masks[root_bits]];
    unsigned e = t->op;
    while (e > 16) {
        if (e == OP_INVALID) return nullptr;
        drop_bits(b, k, t->bits);
        e -= 16;
        need_bits(b, k, e);
        t = &t->next[b & low_bit_masks[e]];
        e = t->op;
    }
    if (e == OP_INVALID) return nullptr;
    drop_bits(b, k, t->bits);
    return t;
}

int decode_symbols(DecodeTable lit_table, DecodeTable dist_table, int lit_bits, int dist_bits) {
    uint32_t b = bits.bit_buffer;
    unsigned k = bits.bit_count;
    uint32_t pos = win.window_pos;
    for (;;) {
        const DecodeEntry* t = lookup(lit_table, static_cast<unsigned>(lit_bits), b, k);
        if (!t) return DECODE_BAD_DATA;
        unsigned e = t->op;
        if (e == OP_LITERAL) {
            put_window_byte(pos, static_cast<uint8_t>(t->value));
            continue;
        }
        if (e == OP_END_OF_BLOCK) {
            bits.bit_buffer = b;
            bits.bit_count = k;
            win.window_pos = pos;
            return DECODE_OK;
        }
        need_bits(b, k, e);
        unsigned n = t->value + (b & low_bit_masks[e]);
        drop_bits(b, k, e);

        t = lookup(dist_table, static_cast<unsigned>(dist_bits), b, k);
        if (!t) return DECODE_BAD_DATA;
        e = t->op;
        need_bits(b, k, e);
        uint32_t distance = t->value + (b & low_bit_masks[e]);
        drop_bits(b, k, e);
        // RFC 1951 forbids a distance back past the start of the stream.
        if (!win.window_wrapped && distance > pos) return DECODE_BAD_DATA;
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
                drain_window(WINDOW_SIZE);
                pos = 0;
                win.window_wrapped = true;
            }
        }
    }
}
