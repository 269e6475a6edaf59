// Decoding zlib's raw DEFLATE output (every level and strategy, and streams that switch
// between stored, fixed and dynamic blocks) must give back the input byte for byte, with
// the same CRC, in STAGE_SIZE chunks, leaving the input at the first byte after the data.
// Every case runs through the reference decoder and through the fast one.
#include "common/result.h"
#include "inflate/window.h"
#include "support/deflate_builder.h"
#include "support/patterns.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

std::string binary_input(size_t size) {
    std::string out;
    for (uint32_t i = 0; out.size() < size; ++i) {
        uint32_t v = i * 2654435761u >> (i % 7);
        for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k));
        out += static_cast<char>(i & 0xF0);
        out += static_cast<char>(0);
    }
    out.resize(size);
    return out;
}

std::string runs_input() {
    std::string out;
    const size_t lengths[] = {1, 2, 3, 4, 257, 258, 259, 260, 516, 1000, 3, 40000, 5};
    unsigned byte = 0;
    for (int round = 0; round < 3; ++round)
        for (size_t n : lengths) out += std::string(n, static_cast<char>('A' + byte++ % 26));
    return out;
}

// Several windows of random data repeated (with a small change each time) at distances
// from 32500 up to exactly 32768 bytes.
std::string windows_input() {
    const std::string block = byte_pattern(31500, 7) + text_pattern(700, 3);
    const size_t filler[] = {300, 400, 500, 560, 566, 568};
    std::string out;
    for (int i = 0; i < 6; ++i) {
        std::string copy = block;
        copy[static_cast<size_t>(i) * 4001 % copy.size()] ^= 0x55;
        out += copy + text_pattern(filler[i], 11 + i);
    }
    return out;
}

struct Input {
    const char* name;
    std::string data;
};

const std::vector<Input>& inputs() {
    static const std::vector<Input> all = {
        {"empty", ""},
        {"one byte", "x"},
        {"text", text_pattern(20000, 1)},
        {"binary", binary_input(16384)},
        {"random", byte_pattern(40000, 2)},
        {"long runs", runs_input()},
        {"several windows", windows_input()},
    };
    return all;
}

const std::string MARKER = "\xA5 after the stream";

// Decodes stream + MARKER with both decoders and checks everything a good stream promises.
void expect_round_trip(const std::string& what, const std::string& stream,
                       const std::string& want) {
    for (bool reference : {true, false}) {
        std::string who = what + (reference ? ", reference" : ", fast");
        DecodeRun run = run_decoder(stream + MARKER, reference);
        ASSERT_EQ(run.result, DECODE_OK)
            << "decode(" << who << "): got result " << run.result << ", want 0";
        EXPECT_TRUE(run.output == want)
            << "decode(" << who << "): " << first_difference(run.output, want);
        EXPECT_EQ(run.crc, crc32_of(want)) << "crc(" << who << ")";
        EXPECT_EQ(run.rest, MARKER) << "input after decode(" << who << ")";
        for (size_t i = 0; i + 1 < run.chunks.size(); ++i)
            ASSERT_EQ(run.chunks[i], STAGE_SIZE) << "decode(" << who << "): chunk " << i;
        if (!run.chunks.empty()) {
            EXPECT_GT(run.chunks.back(), 0u) << who;
            EXPECT_LE(run.chunks.back(), STAGE_SIZE) << who;
        }
    }
}

const char* strategy_name(int strategy) {
    switch (strategy) {
    case Z_FILTERED:
        return "filtered";
    case Z_HUFFMAN_ONLY:
        return "huffman-only";
    case Z_RLE:
        return "rle";
    case Z_FIXED:
        return "fixed";
    default:
        return "default";
    }
}

} // namespace

TEST(InflateDifferential, EveryLevel) {
    for (const Input& in : inputs())
        for (int level = 0; level <= 9; ++level)
            expect_round_trip(std::string(in.name) + ", level " + std::to_string(level),
                              zlib_deflate(in.data, level), in.data);
}

TEST(InflateDifferential, EveryStrategy) {
    for (const Input& in : inputs())
        for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
            for (int level : {1, 6, 9})
                expect_round_trip(std::string(in.name) + ", " + strategy_name(strategy) +
                                      ", level " + std::to_string(level),
                                  zlib_deflate(in.data, level, strategy), in.data);
}

// One stream whose blocks change type (level 0 gives stored blocks, Z_FIXED fixed ones, the
// default strategy dynamic ones) at flush points of every kind, over more than two windows
// of repetitive data, so that matches reach back across block boundaries and the window's
// end.
TEST(InflateDifferential, MixedBlockTypes) {
    struct Mode {
        int level;
        int strategy;
    } modes[] = {{0, Z_DEFAULT_STRATEGY},
                 {6, Z_FIXED},
                 {9, Z_DEFAULT_STRATEGY},
                 {1, Z_HUFFMAN_ONLY},
                 {6, Z_RLE},
                 {0, Z_DEFAULT_STRATEGY},
                 {4, Z_FILTERED},
                 {6, Z_DEFAULT_STRATEGY}};
    const int flushes[] = {Z_BLOCK, Z_SYNC_FLUSH, Z_NO_FLUSH, Z_FULL_FLUSH, Z_BLOCK};
    const std::string base = text_pattern(9000, 5) + binary_input(3000);
    for (int rotation = 0; rotation < 5; ++rotation) {
        std::vector<DeflateStep> steps;
        std::string want;
        for (int i = 0; i < 12; ++i) {
            const Mode& m = modes[(i + rotation) % 8];
            // Pieces that repeat earlier ones with changes, of sizes that cross 32768.
            std::string piece = base.substr(static_cast<size_t>(i) * 577 % 4000,
                                            5000 + static_cast<size_t>(i * 1300 % 7000));
            piece[static_cast<size_t>(i) * 31 % piece.size()] = static_cast<char>('!' + i);
            steps.push_back({piece, m.level, m.strategy, flushes[(i + rotation) % 5]});
            want += piece;
        }
        expect_round_trip("mixed, rotation " + std::to_string(rotation), zlib_deflate_steps(steps),
                          want);
    }
}

// The same with streams built here: stored, fixed and dynamic blocks in turn, each block's
// matches taken greedily over everything decoded before it, so that they cross block
// boundaries and the window's end (the test checks that both happen).
TEST(InflateDifferential, HandBuiltMixedBlocks) {
    const std::string source = windows_input().substr(0, 90000);
    BitWriter w;
    std::string history;
    bool crossed_block = false, crossed_window_end = false;
    size_t offset = 0;
    for (int block = 0; offset < source.size(); ++block) {
        size_t size = block % 3 == 0 ? 1000 + static_cast<size_t>(block) * 97 % 2000
                                     : 7000 + static_cast<size_t>(block) * 1777 % 5000;
        size = std::min(size, source.size() - offset);
        std::string piece = source.substr(offset, size);
        offset += size;
        bool final = offset == source.size();
        if (block % 3 == 0) {
            put_stored_block(w, final, piece);
        } else {
            Tokens tokens = lz77_tokens(history, piece);
            size_t at = history.size();
            for (const Token& t : tokens) {
                if (t.length && t.distance > at - history.size()) crossed_block = true;
                if (t.length && at % 32768 + t.length > 32768) crossed_window_end = true;
                at += t.length ? t.length : 1;
            }
            ASSERT_EQ(expand_tokens(history, tokens), piece);
            if (block % 3 == 1)
                put_fixed_block(w, final, tokens);
            else
                put_dynamic_block(w, final, tokens);
        }
        history += piece;
    }
    EXPECT_TRUE(crossed_block);
    EXPECT_TRUE(crossed_window_end);
    expect_round_trip("hand-built mixed blocks", w.bytes(), source);
}
