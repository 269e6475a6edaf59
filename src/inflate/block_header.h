// block_header.h: reading DEFLATE block headers for both decoders (RFC 1951 3.2.3 to
// 3.2.7): BFINAL and BTYPE, a stored block's LEN and NLEN, a dynamic block's code lengths
// (HLIT, HDIST, HCLEN, the code-length code and the repeat codes 16 to 18), and the rules
// a code set must meet. The readers are templates over the decoder's bit source, so each
// decoder keeps its own bit buffer; they keep no state between calls.
//
// A bit source has:
//   bool need(unsigned n)   at least n bits held (n <= 16); false when the input ended
//                           first, the missing bits then reading as zero
//   uint32_t peek(unsigned n), void drop(unsigned n), unsigned held()
// On a failure the bits of the fields read before the failing one stay consumed: the
// failing field itself is not (NLEN, a code-length symbol), except that HLIT/HDIST and a
// repeat count are consumed before they are checked.
#pragma once

#include "common/result.h"

#include <cstdint>

constexpr unsigned BTYPE_STORED = 0;
constexpr unsigned BTYPE_FIXED = 1;
constexpr unsigned BTYPE_DYNAMIC = 2;

constexpr unsigned MAX_LITERAL_CODES = 286; // HLIT + 257 at most
constexpr unsigned MAX_DISTANCE_CODES = 30; // HDIST + 1 at most
constexpr unsigned CODE_LENGTH_CODES = 19;
constexpr unsigned CODE_LENGTH_MAX_BITS = 7; // code-length code lengths are 3 bits

// RFC 1951 3.2.7: the order in which the code-length code lengths are sent.
constexpr uint8_t CODE_LENGTH_ORDER[CODE_LENGTH_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// The lengths of a dynamic block's two code sets, literal/length first.
struct CodeLengths {
    unsigned literal_count;  // nl = 257 + HLIT, at most MAX_LITERAL_CODES
    unsigned distance_count; // nd = 1 + HDIST, at most MAX_DISTANCE_CODES
    // lengths[0 .. nl) literal/length codes, lengths[nl .. nl + nd) distance codes; 0..15
    unsigned lengths[MAX_LITERAL_CODES + MAX_DISTANCE_CODES];
};

// RFC 1951 3.2.6: the lengths of the fixed literal/length code (288 symbols, 286 and 287
// never used) and of the fixed distance code (30 symbols of 5 bits; 30 and 31 never used).
struct FixedLengths {
    unsigned literal[288];
    unsigned distance[30];
};
constexpr FixedLengths make_fixed_lengths() {
    FixedLengths f{};
    for (unsigned i = 0; i < 288; ++i) f.literal[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    for (unsigned i = 0; i < 30; ++i) f.distance[i] = 5;
    return f;
}
constexpr FixedLengths FIXED_LENGTHS = make_fixed_lengths();

// Whether a literal/length or distance code set of lengths[0 .. n) is one a block may use
// (RFC 1951 3.2.7 allows one distance code of one bit, and no distance codes at all):
// DECODE_OK for a complete set, a set whose only code has one bit, and an empty set (a
// distance decoded from it is bad data); DECODE_BAD_DATA for every other incomplete set
// (a single code of two bits or more included); DECODE_BAD_CODES for an over-subscribed
// one.
int code_set_verdict(const unsigned* lengths, unsigned n);
// Both code sets of a dynamic block, in the order the decoders check them: an
// end-of-block code (DECODE_BAD_DATA without one), then each set by code_set_verdict.
int judge_dynamic_codes(const CodeLengths& code);
// True when every one of lengths[0 .. n) is zero.
inline bool code_set_is_empty(const unsigned* lengths, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (lengths[i]) return false;
    return true;
}

// BFINAL (1 bit) and BTYPE (2 bits). DECODE_OK or DECODE_END_OF_INPUT.
template <typename Bits> int read_block_type(Bits& in, int* last, unsigned* type) {
    if (!in.need(3)) return DECODE_END_OF_INPUT;
    *last = static_cast<int>(in.peek(1)); // BFINAL
    in.drop(1);
    *type = in.peek(2); // BTYPE
    in.drop(2);
    return DECODE_OK;
}

// A stored block's header: to the byte boundary, LEN (16 bits), NLEN (16 bits, its one's
// complement). DECODE_OK with *length = LEN, DECODE_BAD_DATA, DECODE_END_OF_INPUT.
template <typename Bits> int read_stored_length(Bits& in, uint32_t* length) {
    in.drop(in.held() & 7); // whole bytes already held are part of LEN, NLEN and the data
    if (!in.need(16)) return DECODE_END_OF_INPUT;
    *length = in.peek(16); // LEN
    in.drop(16);
    if (!in.need(16)) return DECODE_END_OF_INPUT;
    if (*length != (~in.peek(16) & 0xFFFF)) return DECODE_BAD_DATA; // NLEN
    in.drop(16);
    return DECODE_OK;
}

// The code-length code as a one-level table: 2^bits slots indexed by the next bits, each
// holding the symbol (0..18) and its code length.
//   slot: [ symbol (5 bits) | length (3 bits) ]
struct CodeLengthTable {
    unsigned bits; // the longest code length, 1..7
    uint8_t slot[1u << CODE_LENGTH_MAX_BITS];
};

// Fills `table` for the 19 code-length code lengths. The code must be complete:
// DECODE_BAD_DATA when it is incomplete, DECODE_BAD_CODES when empty or over-subscribed.
int build_code_length_table(const unsigned* lengths, CodeLengthTable& table);

// A dynamic block's header up to the first symbol of its data: HLIT (5 bits), HDIST (5),
// HCLEN (4), the code-length code, then the code lengths of both sets. Results:
// DECODE_OK; DECODE_BAD_DATA (HLIT or HDIST too large, a repeat past the end, a repeat 16
// with no length before it, or a code-length code that is incomplete); DECODE_BAD_CODES
// (a code-length code that is empty or over-subscribed); DECODE_END_OF_INPUT. The code
// sets are not judged here (judge_dynamic_codes).
template <typename Bits> int read_code_lengths(Bits& in, CodeLengths& out) {
    if (!in.need(14)) return DECODE_END_OF_INPUT;
    unsigned nl = 257 + in.peek(5); // HLIT
    in.drop(5);
    unsigned nd = 1 + in.peek(5); // HDIST
    in.drop(5);
    unsigned nb = 4 + in.peek(4); // HCLEN
    in.drop(4);
    if (nl > MAX_LITERAL_CODES || nd > MAX_DISTANCE_CODES) return DECODE_BAD_DATA;
    out.literal_count = nl;
    out.distance_count = nd;

    unsigned code_lengths[CODE_LENGTH_CODES] = {};
    for (unsigned j = 0; j < nb; ++j) {
        if (!in.need(3)) return DECODE_END_OF_INPUT;
        code_lengths[CODE_LENGTH_ORDER[j]] = in.peek(3);
        in.drop(3);
    }
    CodeLengthTable table;
    int result = build_code_length_table(code_lengths, table);
    if (result != DECODE_OK) return result;

    // The lengths of both sets as one sequence; a repeat may run from one into the other.
    unsigned total = nl + nd;
    unsigned i = 0;
    unsigned previous = 0;
    while (i < total) {
        in.need(table.bits); // at the end of the input the code may be shorter than this
        unsigned slot = table.slot[in.peek(table.bits)];
        unsigned code_bits = slot & 7;
        if (code_bits > in.held()) return DECODE_END_OF_INPUT;
        in.drop(code_bits);
        unsigned symbol = slot >> 3;
        if (symbol < 16) {
            out.lengths[i++] = previous = symbol;
            continue;
        }
        // 16: 3-6 copies of the previous length (2 bits); 17: 3-10 zeros (3 bits);
        // 18: 11-138 zeros (7 bits).
        if (symbol == 16 && i == 0) return DECODE_BAD_DATA; // no previous length
        unsigned repeat_bits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
        unsigned repeat_base = symbol == 18 ? 11 : 3;
        unsigned length = symbol == 16 ? previous : 0;
        if (!in.need(repeat_bits)) return DECODE_END_OF_INPUT;
        unsigned repeat = repeat_base + in.peek(repeat_bits);
        in.drop(repeat_bits);
        if (i + repeat > total) return DECODE_BAD_DATA;
        previous = length;
        while (repeat--) out.lengths[i++] = length;
    }
    return DECODE_OK;
}
