// blocks.cpp: fixed and dynamic Huffman blocks (RFC 1951 3.2.6 and 3.2.7). Tables are
// built for each block and released when it ends, on every path.
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/inflate.h"

const uint16_t length_base[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                  17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                  99, 115, 131, 163, 195, 227, 258, 0,  0};
const uint16_t length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,  2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
const uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint16_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t code_length_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

int decode_fixed_block() {
    unsigned lengths[288];
    for (unsigned i = 0; i < 144; ++i) lengths[i] = 8;
    for (unsigned i = 144; i < 256; ++i) lengths[i] = 9;
    for (unsigned i = 256; i < 280; ++i) lengths[i] = 7;
    for (unsigned i = 280; i < 288; ++i) lengths[i] = 8;
    DecodeTable lit;
    int lit_bits = 7;
    int result = build_decode_table(lengths, 288, 257, length_base, length_extra, &lit, &lit_bits);
    if (result != DECODE_OK) {
        if (result == DECODE_BAD_DATA) release_decode_table(lit);
        return result;
    }
    for (unsigned i = 0; i < 30; ++i) lengths[i] = 5;
    DecodeTable dist;
    int dist_bits = 5;
    result = build_decode_table(lengths, 30, 0, distance_base, distance_extra, &dist, &dist_bits);
    if (result > DECODE_BAD_DATA) {
        release_decode_table(lit);
        return result;
    }
    // The fixed distance set is incomplete (codes 30 and 31 unused); that is accepted.
    result = decode_symbols(lit, dist, lit_bits, dist_bits);
    release_decode_table(lit);
    release_decode_table(dist);
    return result;
}

int decode_dynamic_block() {
    uint32_t b = bits.bit_buffer;
    unsigned k = bits.bit_count;
    unsigned lengths[286 + 30];

    if (!need_bits(b, k, 14)) return DECODE_END_OF_INPUT;
    unsigned nl = 257 + (b & 0x1F); // HLIT
    drop_bits(b, k, 5);
    unsigned nd = 1 + (b & 0x1F); // HDIST
    drop_bits(b, k, 5);
    unsigned nb = 4 + (b & 0xF); // HCLEN
    drop_bits(b, k, 4);
    // A failure from here on leaves the bit state after the last field read.
    bits.bit_buffer = b;
    bits.bit_count = k;
    if (nl > 286 || nd > 30) return DECODE_BAD_DATA;

    for (unsigned j = 0; j < nb; ++j) {
        if (!need_bits(b, k, 3)) return DECODE_END_OF_INPUT;
        lengths[code_length_order[j]] = b & 7;
        drop_bits(b, k, 3);
    }
    for (unsigned j = nb; j < 19; ++j) lengths[code_length_order[j]] = 0;
    bits.bit_buffer = b;
    bits.bit_count = k;

    DecodeTable table;
    int bl = 7;
    int result = build_decode_table(lengths, 19, 19, nullptr, nullptr, &table, &bl);
    if (result != DECODE_OK) {
        if (result == DECODE_BAD_DATA) release_decode_table(table);
        return result;
    }

    // Code lengths of the literal/length and distance codes, with repeat codes 16-18.
    unsigned total = nl + nd;
    unsigned i = 0;
    unsigned previous = 0;
    while (i < total) {
        need_bits(b, k, static_cast<unsigned>(bl)); // bits missing read as zero
        const DecodeEntry* t = &table[b & low_bit_masks[bl]];
        if (t->bits > k) {
            release_decode_table(table);
            return DECODE_END_OF_INPUT;
        }
        drop_bits(b, k, t->bits);
        unsigned j = t->value;
        unsigned repeat;
        unsigned length;
        if (j < 16) {
            lengths[i++] = previous = j;
            continue;
        }
        if (j == 16) {
            if (!need_bits(b, k, 2)) {
                release_decode_table(table);
                return DECODE_END_OF_INPUT;
            }
            repeat = 3 + (b & 3);
            drop_bits(b, k, 2);
            length = previous;
        } else if (j == 17) {
            if (!need_bits(b, k, 3)) {
                release_decode_table(table);
                return DECODE_END_OF_INPUT;
            }
            repeat = 3 + (b & 7);
            drop_bits(b, k, 3);
            length = previous = 0;
        } else {
            if (!need_bits(b, k, 7)) {
                release_decode_table(table);
                return DECODE_END_OF_INPUT;
            }
            repeat = 11 + (b & 0x7F);
            drop_bits(b, k, 7);
            length = previous = 0;
        }
        if (i + repeat > total) {
            release_decode_table(table);
            bits.bit_buffer = b;
            bits.bit_count = k;
            return DECODE_BAD_DATA;
        }
        while (repeat--) lengths[i++] = length;
    }
    release_decode_table(table);
    bits.bit_buffer = b;
    bits.bit_count = k;

    DecodeTable lit;
    int lit_bits = literal_root_bits;
    result = build_decode_table(lengths, nl, 257, length_base, length_extra, &lit, &lit_bits);
    if (result != DECODE_OK) {
        if (result == DECODE_BAD_DATA) release_decode_table(lit);
        return result;
    }
    DecodeTable dist;
    int dist_bits = distance_root_bits;
    result =
        build_decode_table(lengths + nl, nd, 0, distance_base, distance_extra, &dist, &dist_bits);
    if (result != DECODE_OK) {
        if (result == DECODE_BAD_DATA) release_decode_table(dist);
        release_decode_table(lit);
        return result;
    }
    result = decode_symbols(lit, dist, lit_bits, dist_bits);
    release_decode_table(lit);
    release_decode_table(dist);
    return result;
}
