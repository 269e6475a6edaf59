// The table builder: code-space checks, table shapes, lookups of every code, sub-tables,
// and allocation failure at every block.
#include "common/memory.h"
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/huffman_table.h"
#include "inflate/inflate.h"
#include "support/deflate_builder.h"
#include "support/inflate_context.h"
#include "support/patterns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

struct Built {
    int result;
    DecodeTable table;
    int root_bits;
    std::string output; // what the builder printed
};

// Builds with allocation failure injected after `allocations` blocks (-1: none).
Built build(const std::vector<unsigned>& lengths, unsigned s, const uint16_t* base,
            const uint16_t* extra, int root_bits, long allocations = -1) {
    Built b{};
    b.table = reinterpret_cast<DecodeTable>(&b); // a sentinel: "not set" leaves it there
    b.root_bits = root_bits;
    testing::internal::CaptureStdout();
    ScopedInflateContext context(allocations);
    b.result = build_decode_table(test_inflate_context(), lengths.data(),
                                  static_cast<unsigned>(lengths.size()), s, base, extra, &b.table,
                                  &b.root_bits);
    b.output = testing::internal::GetCapturedStdout();
    return b;
}

bool table_set(const Built& b) {
    return b.table != reinterpret_cast<DecodeTable>(const_cast<Built*>(&b));
}

// Follows the lead links from the root: the number of blocks of the code set.
size_t count_blocks(DecodeTable table) {
    size_t n = 0;
    for (DecodeTable t = table; t; t = (t - 1)->next) ++n;
    return n;
}

// Lengths of the fixed literal/length code (RFC 1951 3.2.6).
std::vector<unsigned> fixed_literal_lengths() {
    return fixed_literal_code().lengths;
}

uint32_t reversed(uint32_t code, unsigned length) {
    uint32_t r = 0;
    for (unsigned i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
    return r;
}

// What a decoder finds for the input bits (next bit in bit 0): the slot reached and the
// number of bits it accounts for, walking sub-tables as the decoder does. A slot that is
// neither a symbol, an invalid code nor a pointer to a block of this set gives op 255.
struct Found {
    uint8_t op;
    uint16_t value;
    unsigned consumed;
};
constexpr uint8_t BROKEN_SLOT = 255;
using BlockSet = std::set<const DecodeEntry*>;
BlockSet blocks_of(DecodeTable table) {
    BlockSet tables;
    for (DecodeTable t = table; t; t = (t - 1)->next) tables.insert(t);
    return tables;
}
Found walk(DecodeTable table, int root_bits, uint32_t input, const BlockSet& tables) {
    const DecodeEntry* t = &table[input & low_bit_masks[root_bits]];
    unsigned consumed = 0;
    while (t->op > 16 && t->op != OP_INVALID) {
        if (t->op > 32 || !tables.count(t->next) || consumed + t->bits > 16)
            return {BROKEN_SLOT, 0, 0};
        consumed += t->bits;
        unsigned width = t->op - 16u;
        t = &t->next[(input >> consumed) & low_bit_masks[width]];
    }
    if (t->op > 16 && t->op != OP_INVALID) return {BROKEN_SLOT, 0, 0};
    return {t->op, t->op == OP_INVALID ? uint16_t{0} : t->value, consumed + t->bits};
}

// Every code of the set decodes to its symbol with its own length, and every input that no
// code begins reaches an invalid slot.
void expect_decodes(const std::string& what, const std::vector<unsigned>& lengths, unsigned s,
                    const uint16_t* base, const uint16_t* extra, const Built& b) {
    HuffmanCode code = make_code(lengths);
    BlockSet tables = blocks_of(b.table);
    unsigned longest = 0;
    for (unsigned l : lengths) longest = std::max(longest, l);
    for (size_t sym = 0; sym < lengths.size(); ++sym) {
        if (!lengths[sym]) continue;
        uint32_t input = reversed(code.codes[sym], lengths[sym]);
        Found f = walk(b.table, b.root_bits, input, tables);
        uint8_t want_op = sym < s ? (sym < 256 ? OP_LITERAL : OP_END_OF_BLOCK)
                                  : static_cast<uint8_t>(extra[sym - s]);
        uint16_t want_value = sym < s ? static_cast<uint16_t>(sym) : base[sym - s];
        if (want_op == OP_INVALID) want_value = 0;
        EXPECT_EQ(f.op, want_op) << what << ": symbol " << sym << " op";
        EXPECT_EQ(f.value, want_value) << what << ": symbol " << sym << " value";
        if (want_op != OP_INVALID) {
            EXPECT_EQ(f.consumed, lengths[sym]) << what << ": symbol " << sym << " bits";
        }
    }
    // Inputs of the longest length that no code is a prefix of.
    if (longest > 16) return;
    std::vector<bool> covered(size_t{1} << longest, false);
    for (size_t sym = 0; sym < lengths.size(); ++sym) {
        if (!lengths[sym]) continue;
        uint32_t low = reversed(code.codes[sym], lengths[sym]);
        for (uint32_t high = 0; high < (1u << (longest - lengths[sym])); ++high)
            covered[low | high << lengths[sym]] = true;
    }
    for (uint32_t input = 0; input < covered.size(); ++input) {
        if (covered[input]) continue;
        Found f = walk(b.table, b.root_bits, input, tables);
        EXPECT_EQ(f.op, OP_INVALID) << what << ": unused input " << input;
    }
}

} // namespace

TEST(HuffmanTable, FixedLiteralLengthSet) {
    std::vector<unsigned> lengths = fixed_literal_lengths();
    Built b = build(lengths, 257, length_base, length_extra, 7);
    ASSERT_EQ(b.result, DECODE_OK);
    EXPECT_EQ(b.root_bits, 7);
    EXPECT_EQ(count_blocks(b.table), 105u);
    // Sub-tables hang off the first 128 root slots: 76 of 2 slots (the 8-bit codes) and 28
    // of 4 slots (the 9-bit codes).
    int two = 0, four = 0;
    for (int i = 0; i < 128; ++i) {
        if (b.table[i].op == 17) ++two;
        if (b.table[i].op == 18) ++four;
        if (b.table[i].op > 16) {
            EXPECT_EQ(b.table[i].bits, 7) << "root slot " << i;
        }
    }
    EXPECT_EQ(two, 76);
    EXPECT_EQ(four, 28);
    expect_decodes("fixed literal/length", lengths, 257, length_base, length_extra, b);
    // 286 and 287 have codes but decode as invalid.
    HuffmanCode code = fixed_literal_code();
    for (unsigned sym : {286u, 287u})
        EXPECT_EQ(walk(b.table, 7, reversed(code.codes[sym], 8), blocks_of(b.table)).op, OP_INVALID)
            << sym;
    EXPECT_TRUE(b.output.empty()) << b.output;
    release_decode_table(test_inflate_context(), b.table);
}

TEST(HuffmanTable, FixedDistanceSetIsIncomplete) {
    std::vector<unsigned> lengths(30, 5);
    Built b = build(lengths, 0, distance_base, distance_extra, 5);
    ASSERT_EQ(b.result, DECODE_BAD_DATA);
    EXPECT_EQ(b.root_bits, 5);
    EXPECT_EQ(count_blocks(b.table), 1u);
    int invalid = 0;
    for (int i = 0; i < 32; ++i) invalid += b.table[i].op == OP_INVALID;
    EXPECT_EQ(invalid, 2);
    EXPECT_EQ(b.table[reversed(30, 5)].op, OP_INVALID);
    EXPECT_EQ(b.table[reversed(31, 5)].op, OP_INVALID);
    expect_decodes("fixed distance", lengths, 0, distance_base, distance_extra, b);
    release_decode_table(test_inflate_context(), b.table);
}

TEST(HuffmanTable, RejectedSetsAllocateNothing) {
    struct Case {
        const char* what;
        std::vector<unsigned> lengths;
        int root_bits;
        int want_root; // -1: not looked at
    } cases[] = {
        {"all zero, 19", std::vector<unsigned>(19, 0), 7, -1},
        {"all zero, 288", std::vector<unsigned>(288, 0), 9, -1},
        {"three codes of 1", {1, 1, 1}, 7, 1},
        {"five codes of 2", {2, 2, 0, 2, 2, 2}, 7, 2},
        {"1, 2, 2, 3", {1, 2, 2, 3}, 9, 3},
        {"over by one at 15",
         [] {
             std::vector<unsigned> l;
             for (unsigned k = 1; k <= 15; ++k) l.push_back(k);
             l.push_back(15);
             l.push_back(15); // one 15-bit code too many
             return l;
         }(),
         9, 9},
    };
    for (const Case& c : cases) {
        // Any allocation attempt would fail and turn the result into DECODE_NO_MEMORY.
        Built b = build(c.lengths, static_cast<unsigned>(c.lengths.size()), nullptr, nullptr,
                        c.root_bits, 0);
        EXPECT_EQ(b.result, DECODE_BAD_CODES) << c.what << ": got " << b.result << ", want 2";
        EXPECT_FALSE(table_set(b)) << c.what << ": table was set";
        EXPECT_TRUE(b.output.empty()) << c.what << ": printed " << b.output;
        if (c.want_root >= 0) {
            EXPECT_EQ(b.root_bits, c.want_root) << c.what;
        }
    }
}

TEST(HuffmanTable, SingleCode) {
    struct Case {
        const char* what;
        std::vector<unsigned> lengths;
        int want_result;
        int want_root;
        unsigned symbol;
    } cases[] = {
        {"n = 1, length 1", {1}, DECODE_OK, 1, 0},
        {"n = 1, length 3", {3}, DECODE_OK, 3, 0},
        {"one length among zeros", {0, 1, 0, 0}, DECODE_BAD_DATA, 1, 1},
        {"one length 2 among zeros", {0, 0, 2}, DECODE_BAD_DATA, 2, 2},
    };
    for (const Case& c : cases) {
        Built b = build(c.lengths, static_cast<unsigned>(c.lengths.size()), nullptr, nullptr, 7);
        ASSERT_EQ(b.result, c.want_result) << c.what;
        EXPECT_EQ(b.root_bits, c.want_root) << c.what;
        EXPECT_EQ(count_blocks(b.table), 1u) << c.what;
        EXPECT_EQ(b.table[0].op, OP_LITERAL) << c.what;
        EXPECT_EQ(b.table[0].value, c.symbol) << c.what;
        EXPECT_EQ(b.table[0].bits, c.want_root) << c.what;
        for (int i = 1; i < (1 << c.want_root); ++i)
            EXPECT_EQ(b.table[i].op, OP_INVALID) << c.what << ": slot " << i;
        release_decode_table(test_inflate_context(), b.table);
    }
}

TEST(HuffmanTable, RootWidthFollowsTheCodeLengths) {
    struct Case {
        const char* what;
        std::vector<unsigned> lengths;
        int preferred;
        int want_root;
        size_t want_blocks;
    } cases[] = {
        {"preferred 9, longest 7",
         complete_lengths(200,
                          [] {
                              std::vector<unsigned> used;
                              for (unsigned i = 0; i < 200; i += 2)
                                  used.push_back(i); // 100 codes: 6 and 7 bits
                              return used;
                          }()),
         9, 7, 1},
        {"preferred 1, shortest 4",
         complete_lengths(16,
                          [] {
                              std::vector<unsigned> used;
                              for (unsigned i = 0; i < 16; ++i) used.push_back(i);
                              return used;
                          }()),
         1, 4, 1},
        {"preferred 5, lengths 1..3", {1, 2, 3, 3}, 5, 3, 1},
    };
    for (const Case& c : cases) {
        Built b = build(c.lengths, static_cast<unsigned>(c.lengths.size()), nullptr, nullptr,
                        c.preferred);
        ASSERT_EQ(b.result, DECODE_OK) << c.what;
        EXPECT_EQ(b.root_bits, c.want_root) << c.what;
        EXPECT_EQ(count_blocks(b.table), c.want_blocks) << c.what;
        expect_decodes(c.what, c.lengths, static_cast<unsigned>(c.lengths.size()), nullptr, nullptr,
                       b);
        release_decode_table(test_inflate_context(), b.table);
    }
}

TEST(HuffmanTable, SubTablesForLongCodes) {
    // Lengths 1, 2, ..., 15, 15: a complete code as deep as DEFLATE allows.
    std::vector<unsigned> deep;
    for (unsigned k = 1; k <= 15; ++k) deep.push_back(k);
    deep.push_back(15);
    // The same with one 15-bit code missing: incomplete.
    std::vector<unsigned> deep_incomplete(deep.begin(), deep.end() - 1);
    struct Case {
        const char* what;
        std::vector<unsigned> lengths;
        int root;
        int want_result;
    } cases[] = {
        {"deep, root 9", deep, 9, DECODE_OK},
        {"deep, root 7", deep, 7, DECODE_OK},
        {"deep, root 6 (two levels below the root)", deep, 6, DECODE_OK},
        {"deep, root 5", deep, 5, DECODE_OK},
        {"deep incomplete, root 6", deep_incomplete, 6, DECODE_BAD_DATA},
        {"1, 2, 3, 10", {1, 2, 3, 10}, 5, DECODE_BAD_DATA},
    };
    for (const Case& c : cases) {
        Built b =
            build(c.lengths, static_cast<unsigned>(c.lengths.size()), nullptr, nullptr, c.root);
        ASSERT_EQ(b.result, c.want_result) << c.what;
        EXPECT_EQ(b.root_bits, c.root) << c.what;
        EXPECT_GT(count_blocks(b.table), 1u) << c.what;
        // Every pointer slot of the root points at a table of 2^(op - 16) slots and
        // accounts for the root width.
        for (int i = 0; i < (1 << c.root); ++i)
            if (b.table[i].op > 16 && b.table[i].op != OP_INVALID) {
                EXPECT_LE(b.table[i].op, 32) << c.what;
                EXPECT_EQ(b.table[i].bits, c.root) << c.what << ": slot " << i;
            }
        expect_decodes(c.what, c.lengths, static_cast<unsigned>(c.lengths.size()), nullptr, nullptr,
                       b);
        release_decode_table(test_inflate_context(), b.table);
    }
}

// Random complete codes (leaves split at random) over random symbols, at the root widths,
// set sizes and longest lengths of the decoder's dynamic code sets (literal/length,
// distance, code-length): each code decodes to its symbol; one leaf fewer makes the set
// incomplete, and the inputs left unused then decode as invalid.
TEST(HuffmanTable, RandomCodeSets) {
    struct Width {
        int root;
        unsigned max_symbols;
        unsigned max_length;
    } widths[] = {{9, 286, 15}, {6, 30, 15}, {7, 19, 7}};
    PatternRandom rng(12345);
    for (int round = 0; round < 150; ++round) {
        const Width& width = widths[round % 3];
        unsigned n = 2 + rng() % (width.max_symbols - 1);
        unsigned leaves = 2 + rng() % (n - 1);
        if (width.max_length == 7) leaves = std::min(leaves, 128u);
        std::vector<unsigned> depth{1, 1};
        while (depth.size() < leaves) {
            size_t pick = rng() % depth.size();
            if (depth[pick] >= width.max_length) continue;
            ++depth[pick];
            depth.push_back(depth[pick]);
        }
        std::vector<unsigned> symbols(n);
        for (unsigned i = 0; i < n; ++i) symbols[i] = i;
        std::shuffle(symbols.begin(), symbols.end(), rng);
        std::vector<unsigned> lengths(n, 0);
        for (size_t i = 0; i < depth.size(); ++i) lengths[symbols[i]] = depth[i];
        int root = width.root;
        std::string what = "round " + std::to_string(round) + " (n " + std::to_string(n) +
                           ", root " + std::to_string(root) + ")";
        unsigned s = n > 257 ? 257 : n;
        Built b = build(lengths, s, length_base, length_extra, root);
        ASSERT_EQ(b.result, DECODE_OK) << what;
        expect_decodes(what, lengths, s, length_base, length_extra, b);
        release_decode_table(test_inflate_context(), b.table);

        lengths[symbols[0]] = 0;
        Built incomplete = build(lengths, s, length_base, length_extra, root);
        ASSERT_EQ(incomplete.result, DECODE_BAD_DATA) << what << " less one";
        expect_decodes(what + " less one", lengths, s, length_base, length_extra, incomplete);
        release_decode_table(test_inflate_context(), incomplete.table);
    }
}

// Allocation failing at each block in turn: DECODE_NO_MEMORY, the message, the table not
// handed out. (The blocks built before the failure are released; the sanitizer build's
// leak check holds the suite to that.)
TEST(HuffmanTable, AllocationFailureAtEachBlock) {
    struct Case {
        const char* what;
        std::vector<unsigned> lengths;
        int root;
    } cases[] = {
        {"fixed literal/length", fixed_literal_lengths(), 7},
        {"deep, root 6",
         [] {
             std::vector<unsigned> l;
             for (unsigned k = 1; k <= 15; ++k) l.push_back(k);
             l.push_back(15);
             return l;
         }(),
         6},
    };
    for (const Case& c : cases) {
        Built whole = build(c.lengths, 257, length_base, length_extra, c.root);
        ASSERT_EQ(whole.result, DECODE_OK) << c.what;
        size_t blocks = count_blocks(whole.table);
        release_decode_table(test_inflate_context(), whole.table);
        for (size_t k = 0; k < blocks; ++k) {
            Built b =
                build(c.lengths, 257, length_base, length_extra, c.root, static_cast<long>(k));
            EXPECT_EQ(b.result, DECODE_NO_MEMORY)
                << c.what << " failing at block " << k << ": got " << b.result << ", want 3";
            EXPECT_EQ(b.output, "vorlix: error - inflate out of memory\n") << c.what << " at " << k;
            EXPECT_TRUE(!table_set(b) || b.table == nullptr) << c.what << " at " << k;
        }
        // With exactly enough allocations it succeeds.
        Built enough =
            build(c.lengths, 257, length_base, length_extra, c.root, static_cast<long>(blocks));
        EXPECT_EQ(enough.result, DECODE_OK) << c.what;
        release_decode_table(test_inflate_context(), enough.table);
    }
}

// Releasing a table gives every block it took back to the heap seam, once each, and
// releasing no table (what a failed build hands out) gives back nothing.
TEST(HuffmanTable, ReleaseGivesBackEveryBlockOnce) {
    struct Heap {
        std::set<void*> live;
        size_t released = 0;
        size_t unknown = 0; // blocks released that were not live
    } heap;
    ScopedInflateContext context;
    context.memory.context = &heap;
    context.memory.allocate_block = [](void* h, size_t size) -> void* {
        void* block = std::malloc(size);
        static_cast<Heap*>(h)->live.insert(block);
        return block;
    };
    context.memory.release_block = [](void* h, void* block) {
        Heap& heap = *static_cast<Heap*>(h);
        ++heap.released;
        if (heap.live.erase(block) == 0) ++heap.unknown;
        std::free(block);
    };
    const std::vector<unsigned> deep = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
    DecodeTable table = nullptr;
    int root_bits = 6;
    ASSERT_EQ(build_decode_table(test_inflate_context(), deep.data(),
                                 static_cast<unsigned>(deep.size()), 257, length_base, length_extra,
                                 &table, &root_bits),
              DECODE_OK);
    const size_t blocks = count_blocks(table);
    ASSERT_GT(blocks, 1u);
    EXPECT_EQ(heap.live.size(), blocks);

    release_decode_table(test_inflate_context(), table);
    EXPECT_EQ(heap.released, blocks);
    EXPECT_TRUE(heap.live.empty()) << heap.live.size() << " blocks left";
    EXPECT_EQ(heap.unknown, 0u);

    release_decode_table(test_inflate_context(), nullptr);
    EXPECT_EQ(heap.released, blocks) << "releasing no table released something";
}
