// huffman_table.cpp: the table builder, checking the code space and filling multi-level
// tables level by level while walking the codes in bit-reversed canonical order.
#include "inflate/huffman_table.h"

#include "common/memory.h"
#include "common/report.h"
#include "common/result.h"
#include "inflate/context.h"

void release_decode_table(InflateContext& inflate_context, DecodeTable table) {
    while (table) {
        DecodeEntry* block = table - 1; // the leading slot
        DecodeTable next = block->next;
        release(*inflate_context.memory, block);
        table = next;
    }
}

// How many symbols have each code length (counts[0]: unused symbols).
static void count_code_lengths(const unsigned* lengths, unsigned n,
                               int counts[MAX_CODE_LENGTH + 1]) {
    for (unsigned i = 0; i < n; ++i) ++counts[lengths[i]];
}

// The shortest and longest code lengths used, and the root width: the preferred
// width raised to the shortest code and lowered to the longest.
static int choose_root_width(const int counts[MAX_CODE_LENGTH + 1], int preferred, int* shortest,
                             int* longest) {
    int kmin = 1;
    while (kmin <= static_cast<int>(MAX_CODE_LENGTH) && counts[kmin] == 0) ++kmin;
    int g = MAX_CODE_LENGTH;
    while (g > 0 && counts[g] == 0) --g;
    *shortest = kmin;
    *longest = g;
    int width = preferred;
    if (width < kmin) width = kmin;
    if (width > g) width = g;
    return width;
}

// The code space. Returns false when the lengths over-subscribe it; otherwise
// *unused is the number of codes of the longest length left unused.
static bool check_code_space(const int counts[MAX_CODE_LENGTH + 1], int shortest, int longest,
                             int* unused) {
    int y = 1 << shortest;
    for (int j = shortest; j < longest; ++j) {
        y -= counts[j];
        if (y < 0) return false;
        y <<= 1;
    }
    y -= counts[longest];
    if (y < 0) return false;
    *unused = y;
    return true;
}

// The symbols of nonzero length, ordered by length and within a length by symbol.
// Returns how many there are.
static unsigned sort_symbols_by_length(const unsigned* lengths, unsigned n,
                                       const int counts[MAX_CODE_LENGTH + 1], int longest,
                                       unsigned sorted[MAX_CODE_SYMBOLS],
                                       unsigned offsets[MAX_CODE_LENGTH + 1]) {
    offsets[1] = 0;
    for (int j = 1; j < longest; ++j)
        offsets[j + 1] = offsets[j] + static_cast<unsigned>(counts[j]);
    unsigned symbols = 0;
    for (unsigned i = 0; i < n; ++i)
        if (lengths[i]) {
            sorted[offsets[lengths[i]]++] = i;
            ++symbols;
        }
    return symbols;
}

// The width of a new table for codes of length `length` that start `done`
// bits in, with `left` more codes of that length to come after the current one: widened
// while the codes of the next lengths would not fill it, up to `widest` bits.
static int choose_table_width(int length, int done, int left, int widest,
                              const int counts[MAX_CODE_LENGTH + 1]) {
    int j = length - done;
    unsigned f = 1u << j;
    if (f > static_cast<unsigned>(left + 1)) {
        f -= static_cast<unsigned>(left + 1);
        ++j;
        while (j < widest) {
            f <<= 1;
            if (f <= static_cast<unsigned>(counts[done + j])) break;
            f -= static_cast<unsigned>(counts[done + j]);
            ++j;
        }
    }
    return j;
}

// The slot of the next code: `bits` at its level, decoding the next sorted symbol,
// or invalid once every symbol has a code (the surplus codes of an incomplete set).
static DecodeEntry make_symbol_slot(unsigned bits, const unsigned* sorted, unsigned symbols,
                                    unsigned* next_symbol, unsigned s, const uint16_t* base,
                                    const uint16_t* extra) {
    DecodeEntry r;
    r.bits = static_cast<uint8_t>(bits);
    if (*next_symbol >= symbols) {
        r.op = OP_INVALID;
        r.value = 0;
        return r;
    }
    unsigned t = sorted[(*next_symbol)++];
    if (t < s) {
        r.op = t < 256 ? OP_LITERAL : OP_END_OF_BLOCK;
        r.value = static_cast<uint16_t>(t);
    } else {
        r.op = static_cast<uint8_t>(extra[t - s]);
        r.value = base[t - s];
    }
    return r;
}

// The next code of `length` bits, counting in bit-reversed order.
static unsigned next_reversed_code(unsigned code, int length) {
    unsigned m = 1u << (length - 1);
    while (code & m) {
        code ^= m;
        m >>= 1;
    }
    return code ^ m;
}

int build_decode_table(InflateContext& inflate_context, const unsigned* lengths, unsigned n,
                       unsigned s, const uint16_t* base, const uint16_t* extra, DecodeTable* table,
                       int* root_bits) {
    int counts[MAX_CODE_LENGTH + 1] = {}; // codes per length; later, surplus added to the longest
    unsigned sorted[MAX_CODE_SYMBOLS];    // symbols sorted by length
    unsigned x[MAX_CODE_LENGTH + 1];      // sort offsets, then the code at which each level opened
    DecodeEntry* level_table[MAX_CODE_LENGTH] = {}; // the table of each level

    count_code_lengths(lengths, n, counts);
    if (counts[0] == static_cast<int>(n)) return DECODE_BAD_CODES; // no codes at all

    int shortest;
    int longest;
    const int L = choose_root_width(counts, *root_bits, &shortest, &longest);
    *root_bits = L;

    // Over-subscription is an error; unused codes count as surplus of the longest length,
    // so that every slot a lookup can reach is filled.
    int unused;
    if (!check_code_space(counts, shortest, longest, &unused)) return DECODE_BAD_CODES;
    counts[longest] += unused;

    const unsigned symbols = sort_symbols_by_length(lengths, n, counts, longest, sorted, x);

    // The tables, level by level, walking the codes in bit-reversed canonical order.
    unsigned code = 0; // current code, bit-reversed
    int h = -1;        // current level
    int w = -L;        // bits decoded before the current level
    x[0] = 0;
    DecodeEntry* q = nullptr;   // current (latest) table
    DecodeEntry** link = table; // where the next block's table is linked in
    unsigned z = 0;             // slots in q
    unsigned next_symbol = 0;   // next sorted symbol
    *table = nullptr;

    for (int k = shortest; k <= longest; ++k) {
        int left = counts[k];
        while (left--) {
            // Open levels until the code fits.
            while (k > w + L) {
                ++h;
                w += L;
                int widest = longest - w < L ? longest - w : L;
                int j = choose_table_width(k, w, left, widest, counts);
                z = 1u << j;
                DecodeEntry* block = static_cast<DecodeEntry*>(
                    allocate(*inflate_context.memory, (z + 1) * sizeof(DecodeEntry)));
                if (!block) {
                    if (h > 0) release_decode_table(inflate_context, level_table[0]);
                    *table = nullptr;
                    report(*inflate_context.reporter, Message::INFLATE_NO_MEMORY);
                    return DECODE_NO_MEMORY;
                }
                block->next = nullptr;
                q = block + 1;
                *link = q;
                link = &block->next;
                level_table[h] = q;
                if (h > 0) {
                    x[h] = code;
                    DecodeEntry r;
                    r.bits = static_cast<uint8_t>(L);
                    r.op = static_cast<uint8_t>(16 + j);
                    r.next = q;
                    level_table[h - 1][code >> (w - L)] = r;
                }
            }

            // The code's slot, replicated over the slots it covers.
            DecodeEntry r = make_symbol_slot(static_cast<unsigned>(k - w), sorted, symbols,
                                             &next_symbol, s, base, extra);
            unsigned f = 1u << (k - w);
            for (unsigned j = code >> w; j < z; j += f) q[j] = r;

            code = next_reversed_code(code, k);

            // Close the levels the code has left.
            while ((code & ((1u << w) - 1)) != x[h]) {
                --h;
                w -= L;
            }
        }
    }
    return (unused != 0 && n != 1) ? DECODE_BAD_DATA : DECODE_OK;
}
