// block_header.cpp: the rules a code set must meet, and the code-length code's table
// (RFC 1951 3.2.2, 3.2.7). All are pure functions of the lengths.
#include "inflate/block_header.h"

namespace {

enum CodeSpace { CODE_EMPTY, CODE_COMPLETE, CODE_INCOMPLETE, CODE_OVERSUBSCRIBED };

// How lengths[0 .. n) fill the code space (RFC 1951 3.2.2); *longest gets the longest length.
CodeSpace code_space(const unsigned* lengths, unsigned n, unsigned* longest) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    *longest = 0;
    // Code space left, in units of a code of the longest possible length (15 bits).
    int32_t left = int32_t{1} << 15;
    for (unsigned length = 1; length < 16; ++length) {
        left -= static_cast<int32_t>(count[length]) << (15 - length);
        if (count[length]) *longest = length;
    }
    if (*longest == 0) return CODE_EMPTY;
    if (left < 0) return CODE_OVERSUBSCRIBED;
    return left == 0 ? CODE_COMPLETE : CODE_INCOMPLETE;
}

} // namespace

int code_set_verdict(const unsigned* lengths, unsigned n) {
    unsigned longest = 0;
    switch (code_space(lengths, n, &longest)) {
    case CODE_COMPLETE:
    case CODE_EMPTY:
        return DECODE_OK;
    case CODE_INCOMPLETE:
        return longest == 1 ? DECODE_OK : DECODE_BAD_DATA;
    default:
        return DECODE_BAD_CODES;
    }
}

int judge_dynamic_codes(const CodeLengths& code) {
    if (code.lengths[256] == 0) return DECODE_BAD_DATA; // no end-of-block code
    int verdict = code_set_verdict(code.lengths, code.literal_count);
    if (verdict != DECODE_OK) return verdict;
    return code_set_verdict(code.lengths + code.literal_count, code.distance_count);
}

int build_code_length_table(const unsigned* lengths, CodeLengthTable& table) {
    unsigned longest = 0;
    switch (code_space(lengths, CODE_LENGTH_CODES, &longest)) {
    case CODE_COMPLETE:
        break;
    case CODE_INCOMPLETE:
        return DECODE_BAD_DATA;
    default: // empty or over-subscribed
        return DECODE_BAD_CODES;
    }
    unsigned count[CODE_LENGTH_MAX_BITS + 1] = {};
    for (unsigned s = 0; s < CODE_LENGTH_CODES; ++s) ++count[lengths[s]];
    table.bits = CODE_LENGTH_MAX_BITS;
    while (count[table.bits] == 0) --table.bits;
    // Canonical codes (RFC 1951 3.2.2): the first code of each length, then in symbol order.
    count[0] = 0;
    unsigned next_code[CODE_LENGTH_MAX_BITS + 1] = {};
    for (unsigned length = 1, code = 0; length <= CODE_LENGTH_MAX_BITS; ++length) {
        code = (code + count[length - 1]) << 1;
        next_code[length] = code;
    }
    for (unsigned symbol = 0; symbol < CODE_LENGTH_CODES; ++symbol) {
        unsigned length = lengths[symbol];
        if (length == 0) continue;
        unsigned code = next_code[length]++;
        // The table is indexed by the next bits, first bit lowest: the code reversed.
        unsigned reversed = 0;
        for (unsigned b = 0; b < length; ++b) reversed |= ((code >> b) & 1u) << (length - 1 - b);
        for (unsigned index = reversed; index < (1u << table.bits); index += 1u << length)
            table.slot[index] = static_cast<uint8_t>(symbol << 3 | length);
    }
    return DECODE_OK;
}
