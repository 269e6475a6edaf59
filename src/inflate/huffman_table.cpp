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

int build_decode_table(InflateContext& inflate_context, const unsigned* lengths, unsigned n,
                       unsigned s, const uint16_t* base, const uint16_t* extra, DecodeTable* table,
                       int* root_bits) {
    int c[MAX_CODE_LENGTH + 1] = {};      // codes per length; later, surplus added to c[g]
    unsigned v[MAX_CODE_SYMBOLS];         // symbols sorted by length
    unsigned x[MAX_CODE_LENGTH + 1];      // sort offsets, then the stack of codes per level
    DecodeEntry* u[MAX_CODE_LENGTH] = {}; // table of each level

    for (unsigned i = 0; i < n; ++i) ++c[lengths[i]];
    if (c[0] == static_cast<int>(n)) return DECODE_BAD_CODES; // no codes at all

    int kmin = 1;
    while (kmin <= static_cast<int>(MAX_CODE_LENGTH) && c[kmin] == 0) ++kmin;
    int g = MAX_CODE_LENGTH;
    while (g > 0 && c[g] == 0) --g;
    int L = *root_bits;
    if (L < kmin) L = kmin;
    if (L > g) L = g;
    *root_bits = L;

    // Code space: over-subscription is an error; unused codes count as surplus of length g.
    int y = 1 << kmin;
    for (int j = kmin; j < g; ++j) {
        y -= c[j];
        if (y < 0) return DECODE_BAD_CODES;
        y <<= 1;
    }
    y -= c[g];
    if (y < 0) return DECODE_BAD_CODES;
    c[g] += y;

    x[1] = 0;
    for (int j = 1; j < g; ++j) x[j + 1] = x[j] + static_cast<unsigned>(c[j]);
    unsigned symbols = 0;
    for (unsigned i = 0; i < n; ++i)
        if (lengths[i]) {
            v[x[lengths[i]]++] = i;
            ++symbols;
        }

    unsigned i = 0; // current code, bit-reversed
    int h = -1;     // current level
    int w = -L;     // bits decoded before the current level
    x[0] = 0;
    DecodeEntry* q = nullptr;   // current (latest) table
    DecodeEntry** link = table; // where the next block's table is linked in
    unsigned z = 0;             // slots in q
    unsigned p = 0;             // next sorted symbol
    *table = nullptr;

    for (int k = kmin; k <= g; ++k) {
        int a = c[k];
        while (a--) {
            while (k > w + L) {
                ++h;
                w += L;
                int zmax = g - w < L ? g - w : L;
                int j = k - w;
                unsigned f = 1u << j;
                if (f > static_cast<unsigned>(a + 1)) {
                    f -= static_cast<unsigned>(a + 1);
                    ++j;
                    while (j < zmax) {
                        f <<= 1;
                        if (f <= static_cast<unsigned>(c[w + j])) break;
                        f -= static_cast<unsigned>(c[w + j]);
                        ++j;
                    }
                }
                z = 1u << j;
                DecodeEntry* block = static_cast<DecodeEntry*>(
                    allocate(*inflate_context.memory, (z + 1) * sizeof(DecodeEntry)));
                if (!block) {
                    if (h > 0) release_decode_table(inflate_context, u[0]);
                    *table = nullptr;
                    report(*inflate_context.reporter, "vorlix: error - inflate out of memory");
                    return DECODE_NO_MEMORY;
                }
                block->next = nullptr;
                q = block + 1;
                *link = q;
                link = &block->next;
                u[h] = q;
                if (h > 0) {
                    x[h] = i;
                    DecodeEntry r;
                    r.bits = static_cast<uint8_t>(L);
                    r.op = static_cast<uint8_t>(16 + j);
                    r.next = q;
                    u[h - 1][i >> (w - L)] = r;
                }
            }

            DecodeEntry r;
            r.bits = static_cast<uint8_t>(k - w);
            if (p >= symbols) {
                r.op = OP_INVALID;
                r.value = 0;
            } else {
                unsigned t = v[p++];
                if (t < s) {
                    r.op = t < 256 ? OP_LITERAL : OP_END_OF_BLOCK;
                    r.value = static_cast<uint16_t>(t);
                } else {
                    r.op = static_cast<uint8_t>(extra[t - s]);
                    r.value = base[t - s];
                }
            }

            unsigned f = 1u << (k - w);
            for (unsigned j = i >> w; j < z; j += f) q[j] = r;

            unsigned m = 1u << (k - 1);
            while (i & m) {
                i ^= m;
                m >>= 1;
            }
            i ^= m;

            while ((i & ((1u << w) - 1)) != x[h]) {
                --h;
                w -= L;
            }
        }
    }
    return (y != 0 && n != 1) ? DECODE_BAD_DATA : DECODE_OK;
}
