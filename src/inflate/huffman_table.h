// huffman_table.h: multi-level lookup tables for canonical Huffman codes (RFC 1951 3.2.2).
//
// A code set is a chain of blocks, one per table (root or sub-table):
//
//   block:  [ lead | slot 0 | slot 1 | ... | slot 2^j - 1 ]
//             |       ^-- the table handed out or pointed to starts here
//             +-- lead.next: the table of the block allocated after this one (nullptr last)
//
// A root lookup takes root_bits input bits; a slot either decodes a symbol (op <= 16, bits
// = code length less the bits of the levels above) or points at a sub-table of 2^(op-16)
// slots indexed by the next bits.
#pragma once

#include <cstdint>

struct InflateContext;

constexpr uint8_t OP_END_OF_BLOCK = 15; // symbol 256
constexpr uint8_t OP_LITERAL = 16;      // literal byte or plain symbol in value
constexpr uint8_t OP_INVALID = 99;      // unused code of an incomplete set, or 286/287
// op 0..13: length or distance base in value with op extra bits;
// op 17..32: pointer to a sub-table of 2^(op - 16) slots in next.

struct DecodeEntry {
    uint8_t op;
    uint8_t bits;
    union {
        uint16_t value;
        DecodeEntry* next;
    };
};

using DecodeTable = DecodeEntry*;

constexpr unsigned MAX_CODE_LENGTH = 16;
constexpr unsigned MAX_CODE_SYMBOLS = 288;

// Builds the tables for lengths[0..n). Symbols below s decode to themselves; symbol t >= s
// decodes to base[t - s] with extra[t - s] as op. *root_bits: preferred root width in, width
// used out. Returns DECODE_OK (complete, or n == 1), DECODE_BAD_DATA (incomplete; tables
// built, to be released), DECODE_BAD_CODES (empty or over-subscribed; nothing allocated) or
// DECODE_NO_MEMORY (reported; nothing left allocated).
int build_decode_table(InflateContext& inflate_context, const unsigned* lengths, unsigned n,
                       unsigned s, const uint16_t* base, const uint16_t* extra, DecodeTable* table,
                       int* root_bits);

// Releases every block of the code set whose root is table (nullptr allowed).
void release_decode_table(InflateContext& inflate_context, DecodeTable table);
