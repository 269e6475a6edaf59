// blocks.cpp: fixed and dynamic Huffman blocks (RFC 1951 3.2.6 and 3.2.7). Tables are
// built for each block and released when it ends, on every path.
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/block_header.h"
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
// The block's body with its tables, which are released afterwards whatever the result.
static int decode_and_release(Decoder& decoder, DecodeTable lit, DecodeTable dist, int lit_bits,
                              int dist_bits) {
    int result = decode_symbols(decoder, lit, dist, lit_bits, dist_bits);
    release_decode_table(decoder.inflate_context, lit);
    release_decode_table(decoder.inflate_context, dist);
    return result;
}

int decode_fixed_block(Decoder& decoder) {
    InflateContext& inflate_context = decoder.inflate_context;
    DecodeTable lit;
    int lit_bits = 7;
    int result = build_decode_table(inflate_context, FIXED_LENGTHS.literal, 288, 257, length_base,
                                    length_extra, &lit, &lit_bits);
    if (result != DECODE_OK) {
        if (result == DECODE_BAD_DATA) release_decode_table(inflate_context, lit);
        return result;
    }
    DecodeTable dist;
    int dist_bits = 5;
    result = build_decode_table(inflate_context, FIXED_LENGTHS.distance, 30, 0, distance_base,
                                distance_extra, &dist, &dist_bits);
    if (result > DECODE_BAD_DATA) {
        release_decode_table(inflate_context, lit);
        return result;
    }
    // The fixed distance set is incomplete (codes 30 and 31 unused); that is accepted.
    return decode_and_release(decoder, lit, dist, lit_bits, dist_bits);
}

int decode_dynamic_block(Decoder& decoder) {
    BitState& bits = decoder.bits;
    InflateContext& inflate_context = decoder.inflate_context;
    // A failure leaves the bit state after the last field read (block_header.h).
    ReferenceBits in{*decoder.input, bits.bit_buffer, bits.bit_count};
    CodeLengths code;
    int result = read_code_lengths(in, code);
    bits.bit_buffer = in.b;
    bits.bit_count = in.k;
    if (result != DECODE_OK) return result;
    const unsigned* lengths = code.lengths;
    unsigned nl = code.literal_count;
    unsigned nd = code.distance_count;

    result = judge_dynamic_codes(code);
    if (result != DECODE_OK) return result;

    // The sets are accepted; an incomplete one (a single code of one bit) is built as the
    // builder builds it, its unused code decoding as invalid (DECODE_BAD_DATA).
    DecodeTable lit;
    int lit_bits = literal_root_bits;
    result = build_decode_table(inflate_context, lengths, nl, 257, length_base, length_extra, &lit,
                                &lit_bits);
    if (result == DECODE_NO_MEMORY) return result;
    // No distance codes at all: no table, and a length symbol in the block is bad data.
    DecodeTable dist = nullptr;
    int dist_bits = distance_root_bits;
    if (code_set_is_empty(lengths + nl, nd)) {
        dist_bits = 0;
    } else {
        result = build_decode_table(inflate_context, lengths + nl, nd, 0, distance_base,
                                    distance_extra, &dist, &dist_bits);
        if (result == DECODE_NO_MEMORY) {
            release_decode_table(inflate_context, lit);
            return result;
        }
    }
    return decode_and_release(decoder, lit, dist, lit_bits, dist_bits);
}
