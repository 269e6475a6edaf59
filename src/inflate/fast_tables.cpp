// fast_tables.cpp: the fast decoder's lookup tables for canonical Huffman codes.
// It owns no state of its own: tables are filled in place in the FastState's fixed
// storage (a dynamic block's for each block, the fixed code's once), never allocated.
// RFC 1951 3.2.2 (canonical codes), 3.2.5 (length and distance symbols), 3.2.6 (fixed).
#include "common/result.h"
#include "inflate/block_header.h"
#include "inflate/fast_inflate.h"
#include "inflate/huffman_table.h"
#include "inflate/inflate.h"

namespace {

struct ByteReversal {
    uint8_t reversed[256];
};
constexpr ByteReversal make_byte_reversal() {
    ByteReversal table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned reversed = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (byte & (1u << bit)) reversed |= 0x80u >> bit;
        table.reversed[byte] = static_cast<uint8_t>(reversed);
    }
    return table;
}
constexpr ByteReversal BYTE_REVERSAL = make_byte_reversal();

// The low `length` bits of code (length <= 16) in reverse order: codes are sent from their
// first bit, tables are indexed by the next bits with the first lowest.
inline uint32_t reverse_bits(uint32_t code, unsigned length) {
    uint32_t reversed = static_cast<uint32_t>(BYTE_REVERSAL.reversed[code & 0xFF]) << 8 |
                        BYTE_REVERSAL.reversed[(code >> 8) & 0xFF];
    return reversed >> (16 - length);
}

uint32_t lit_entry(unsigned symbol, unsigned bits) {
    if (symbol < 256) return LIT_LITERAL | symbol << 16 | bits;
    if (symbol == 256) return LIT_END | bits;
    if (symbol <= 285) {
        unsigned index = symbol - 257;
        return static_cast<uint32_t>(length_base[index]) << 16 | bits << 8 |
               (bits + length_extra[index]);
    }
    return LIT_INVALID | bits; // 286 and 287 (fixed code only)
}

uint32_t dist_entry(unsigned symbol, unsigned bits) {
    if (symbol < 30)
        return static_cast<uint32_t>(distance_base[symbol]) << 16 | bits << 8 |
               (bits + distance_extra[symbol]);
    return DIST_INVALID | bits; // 30 and 31 (fixed code only)
}

// The code's symbols sorted by length, then by symbol (canonical order, RFC 1951 3.2.2).
struct SortedCode {
    unsigned count[16];                 // codes of each length (count[0] = 0)
    uint16_t symbols[MAX_CODE_SYMBOLS]; // the symbols with a code, shortest first
    unsigned max_length;                // the longest code, 0 for an empty code
    bool incomplete;                    // some codes are unused (slots decode as invalid)
};

void sort_code(const unsigned* lengths, unsigned n, SortedCode& code) {
    for (unsigned length = 0; length < 16; ++length) code.count[length] = 0;
    for (unsigned i = 0; i < n; ++i) ++code.count[lengths[i]];
    code.count[0] = 0;
    unsigned offset[16];
    offset[1] = 0;
    for (unsigned length = 1; length < 15; ++length)
        offset[length + 1] = offset[length] + code.count[length];
    for (unsigned symbol = 0; symbol < n; ++symbol)
        if (lengths[symbol])
            code.symbols[offset[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    code.max_length = 0;
    int64_t space = int64_t{1} << 15;
    for (unsigned length = 1; length < 16; ++length) {
        space -= static_cast<int64_t>(code.count[length]) << (15 - length);
        if (code.count[length]) code.max_length = length;
    }
    code.incomplete = space != 0;
}

// Fills `table` for the code of lengths[0..n) (lengths 0..15, a set code_set_verdict
// accepts): a root of `root` bits and sub-tables after it. Slots no code reaches get
// `invalid`.
template <typename EntryOf>
void build_fast_table(const unsigned* lengths, unsigned n, unsigned root, uint32_t* table,
                      uint32_t invalid, uint32_t subtable_flag, EntryOf entry_of) {
    SortedCode code;
    sort_code(lengths, n, code);
    const uint32_t root_size = 1u << root;

    // Codes up to the root width, shortest first, in a table that doubles (by copying
    // itself) as the length grows, so that each code is written once.
    uint32_t size = 2;
    table[0] = table[1] = invalid;
    uint32_t next_code = 0; // the canonical code of the next symbol
    unsigned next_symbol = 0;
    unsigned length = 1;
    for (; length <= code.max_length && length <= root; ++length, next_code <<= 1) {
        if (length > 1) {
            std::memcpy(table + size, table, size * sizeof *table);
            size <<= 1;
        }
        for (unsigned i = 0; i < code.count[length]; ++i, ++next_code)
            table[reverse_bits(next_code, length)] = entry_of(code.symbols[next_symbol++], length);
    }
    for (; size < root_size; size <<= 1) std::memcpy(table + size, table, size * sizeof *table);

    // Longer codes: a sub-table under each root slot they share, as wide as the codes under
    // that slot need, placed one after another behind the root.
    unsigned remaining[16];
    std::memcpy(remaining, code.count, sizeof remaining);
    uint32_t next_free = root_size;
    uint32_t current_prefix = ~0u;
    uint32_t sub_base = 0;
    unsigned sub_width = 0;
    for (; length <= code.max_length; ++length, next_code <<= 1) {
        for (unsigned i = 0; i < code.count[length]; ++i, ++next_code) {
            unsigned symbol = code.symbols[next_symbol++];
            uint32_t reversed = reverse_bits(next_code, length);
            uint32_t prefix = reversed & (root_size - 1);
            if (prefix != current_prefix) {
                // Width: deep enough for the codes left under this prefix.
                unsigned width = length - root;
                int64_t left = int64_t{1} << width;
                for (;;) {
                    left -= remaining[root + width];
                    if (left <= 0 || root + width >= code.max_length) break;
                    ++width;
                    left <<= 1;
                }
                sub_base = next_free;
                sub_width = width;
                next_free += 1u << width;
                if (code.incomplete)
                    for (uint32_t slot = 0; slot < (1u << width); ++slot)
                        table[sub_base + slot] = invalid;
                table[prefix] = subtable_flag | sub_base << 16 | width << 8 | root;
                current_prefix = prefix;
            }
            uint32_t entry = entry_of(symbol, length - root);
            for (uint32_t slot = reversed >> root; slot < (1u << sub_width);
                 slot += 1u << (length - root))
                table[sub_base + slot] = entry;
            --remaining[length];
        }
    }
}

} // namespace

void build_fast_lit(const unsigned* lengths, unsigned n, uint32_t* table) {
    build_fast_table(lengths, n, LIT_ROOT, table, LIT_INVALID, LIT_SUBTABLE,
                     [](unsigned symbol, unsigned bits) { return lit_entry(symbol, bits); });
}

void build_fast_dist(const unsigned* lengths, unsigned n, uint32_t* table) {
    build_fast_table(lengths, n, DIST_ROOT, table, DIST_INVALID, DIST_SUBTABLE,
                     [](unsigned symbol, unsigned bits) { return dist_entry(symbol, bits); });
}

void build_fixed_tables(FastState& fast) {
    build_fast_lit(FIXED_LENGTHS.literal, 288, fast.fixed_lit_table);
    // 32 distance lengths of 5, so that 30 and 31 decode as invalid rather than unused.
    unsigned distance[32];
    for (unsigned& length : distance) length = 5;
    build_fast_dist(distance, 32, fast.fixed_dist_table);
    fast.fixed_ready = true;
}
