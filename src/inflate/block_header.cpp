// block_header.cpp: the rules a code set must meet, and the code-length code's table
// (RFC 1951 3.2.2, 3.2.7). Both are pure functions of the lengths.
#include "inflate/block_header.h"

int code_set_verdict(const unsigned* lengths, unsigned n) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    if (count[0] == n) return DECODE_BAD_CODES; // no codes at all
    // Code space left after each length, in units of the longest possible code.
    int32_t left = int32_t{1} << 15;
    for (unsigned length = 1; length < 16; ++length)
        left -= int32_t(count[length]) << (15 - length);
    if (left < 0) return DECODE_BAD_CODES; // over-subscribed
    if (left > 0 && n != 1) return DECODE_BAD_DATA;
    return DECODE_OK;
}

int build_code_length_table(const unsigned* lengths, CodeLengthTable& table) {
    int verdict = code_set_verdict(lengths, CODE_LENGTH_CODES);
    if (verdict != DECODE_OK) return verdict;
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
