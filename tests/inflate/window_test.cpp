// The window and the staging buffer: output leaves in STAGE_SIZE chunks, the window is
// drained when full and at the end of a good stream (so a failure delivers only whole
// windows), matches are split at the window's end, and a good stream leaves the input at
// the first byte after it.
#include "common/result.h"
#include "inflate/window.h"
#include "support/deflate_builder.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// The data as stored blocks (none final unless `final`).
void put_stored(BitWriter& w, const std::string& data, bool final) {
    size_t offset = 0;
    do {
        size_t size = std::min<size_t>(data.size() - offset, 65535);
        offset += size;
        put_stored_block(w, final && offset == data.size(), data.substr(offset - size, size));
    } while (offset < data.size());
}

std::string stored_stream(const std::string& data) {
    BitWriter w;
    put_stored(w, data, true);
    return w.bytes();
}

const char* decoder_name(bool reference) {
    return reference ? "reference" : "fast";
}

} // namespace

TEST(InflateWindow, ChunksOfTheStagingBuffer) {
    struct Row {
        const char* what;
        std::string stream;
        size_t size;
    };
    std::vector<Row> rows;
    for (size_t size : {0, 1, 2047, 2048, 2049, 32767, 32768, 32769, 65536, 100000})
        rows.push_back({"stored", stored_stream(byte_pattern(size, 1)), size});
    // Exactly 32768 bytes from one literal and matches of 258 at distance 1, and 2047.
    for (size_t size : {2047, 32768}) {
        Tokens tokens = {literal('m')};
        size_t have = 1;
        while (have + 258 <= size) {
            tokens.push_back(match(258, 1));
            have += 258;
        }
        while (have++ < size) tokens.push_back(literal('m'));
        BitWriter w;
        put_fixed_block(w, true, tokens);
        rows.push_back({"fixed run", w.bytes(), size});
    }
    for (const Row& r : rows)
        for (bool reference : {true, false}) {
            std::string who = std::string(r.what) + " " + std::to_string(r.size) + " bytes, " +
                              decoder_name(reference);
            DecodeRun run = run_decoder(r.stream, reference);
            ASSERT_EQ(run.result, DECODE_OK) << who;
            ASSERT_EQ(run.output.size(), r.size) << who;
            std::vector<uint32_t> want(r.size / STAGE_SIZE, STAGE_SIZE);
            if (r.size % STAGE_SIZE) want.push_back(static_cast<uint32_t>(r.size % STAGE_SIZE));
            EXPECT_EQ(run.chunks, want) << who;
            // Whole chunks leave during decoding; the partial one only with the final flush.
            EXPECT_EQ(run.chunks_during_decode, r.size / STAGE_SIZE) << who;
        }
}

// A failure hands on exactly the windows drained before it: multiples of 32768 bytes.
TEST(InflateWindow, FailureDeliversOnlyDrainedWindows) {
    struct Failure {
        const char* what;
        void (*put)(BitWriter&);
        std::string decoded; // what the failing block decodes before it fails
    } failures[] = {
        {"BTYPE 3", [](BitWriter& w) { put_block_header(w, true, 3); }, ""},
        {"bad NLEN", [](BitWriter& w) { put_stored_block(w, true, "abc", 0x8000); }, ""},
        {"code 286 after a match",
         [](BitWriter& w) {
             put_block_header(w, true, 1);
             put_body(w, fixed_literal_code(), fixed_distance_code(), {literal('x'), match(258, 1)},
                      false);
             put_symbol(w, fixed_literal_code(), 286);
         },
         std::string(259, 'x')},
    };
    for (size_t size : {0, 100, 32767, 32768, 32769, 65535, 65536, 70000})
        for (const Failure& f : failures)
            for (bool reference : {true, false}) {
                std::string data = byte_pattern(size, 2);
                BitWriter w;
                if (size) put_stored(w, data, false);
                f.put(w);
                DecodeRun run = run_decoder(w.bytes() + std::string(8, '\0'), reference);
                std::string who =
                    std::to_string(size) + " bytes then " + f.what + ", " + decoder_name(reference);
                EXPECT_NE(run.result, DECODE_OK) << who;
                std::string decoded = data + f.decoded;
                std::string want = decoded.substr(0, decoded.size() / 32768 * 32768);
                EXPECT_TRUE(run.output == want)
                    << who << ": " << first_difference(run.output, want);
            }
}

// A match placed at every position around the window's end, with short and full-window
// distances: its destination (and for far distances its source) runs over position 32768.
TEST(InflateWindow, MatchesSplitAtTheWindowEnd) {
    const HuffmanCode lit = fixed_literal_code();
    const HuffmanCode dist = fixed_distance_code();
    for (size_t before :
         {32768 - 258, 32768 - 10, 32768 - 3, 32768 - 1, 32768, 32768 + 1, 65536 - 100, 65536 + 2})
        for (unsigned distance : {1u, 3u, 100u, 32000u, 32767u, 32768u})
            for (unsigned length : {3u, 10u, 258u}) {
                if (distance > before) continue;
                std::string history = byte_pattern(before, 3);
                Tokens tokens = {match(length, distance), literal('#'), match(length, distance)};
                BitWriter w;
                put_stored(w, history, false);
                put_block_header(w, true, 1);
                put_body(w, lit, dist, tokens);
                std::string want = history + expand_tokens(history, tokens);
                for (bool reference : {true, false}) {
                    DecodeRun run = run_decoder(w.bytes(), reference);
                    std::string who = "match(" + std::to_string(length) + ", " +
                                      std::to_string(distance) + ") after " +
                                      std::to_string(before) + " bytes, " + decoder_name(reference);
                    ASSERT_EQ(run.result, DECODE_OK) << who;
                    EXPECT_TRUE(run.output == want)
                        << who << ": " << first_difference(run.output, want);
                }
            }
}

// After a good stream the input stands at the first byte after the DEFLATE data, also when
// the last lookup fetched bytes beyond it.
TEST(InflateWindow, InputStandsRightAfterTheStream) {
    const std::string marker = "MARK:after the deflate data";
    struct Row {
        std::string what;
        std::string stream;
    };
    std::vector<Row> rows;
    rows.push_back({"stored", stored_stream("stored")});
    {
        BitWriter w;
        put_fixed_block(w, true, literals("fixed"));
        rows.push_back({"fixed", w.bytes()});
    }
    // End of block of 1 bit, looked up 9 bits wide: up to two bytes fetched past the end.
    std::vector<unsigned> wide(257, 9);
    wide[256] = 1;
    for (size_t k = 0; k < 8; ++k) {
        BitWriter w;
        put_dynamic_block(w, true, wide, {1, 1}, literals(std::string(k, 'w')));
        rows.push_back({"dynamic with " + std::to_string(k) + " literals", w.bytes()});
    }
    rows.push_back({"zlib", zlib_deflate(byte_pattern(5000, 4) + std::string(5000, 'z'), 6)});
    for (const Row& r : rows)
        for (bool reference : {true, false}) {
            DecodeRun run = run_decoder(r.stream + marker, reference);
            ASSERT_EQ(run.result, DECODE_OK) << r.what;
            EXPECT_EQ(run.rest, marker) << r.what << ", " << decoder_name(reference);
        }
}

// The sink refusing a chunk (a failed write behind it) stops the decoder at once with
// DECODE_OUTPUT_FAILED: nothing more is offered to the sink, and nothing is flushed.
TEST(InflateWindow, RefusedChunkStopsTheDecoder) {
    const std::string data = byte_pattern(150000, 7);
    struct Row {
        const char* what;
        std::string stream;
    } rows[] = {
        {"stored", stored_stream(data)},
        {"fixed", zlib_deflate(data, 6, Z_FIXED)},
        {"dynamic", zlib_deflate(data, 6)},
    };
    for (const Row& r : rows)
        for (size_t refuse_after : {size_t{0}, size_t{1}, size_t{3}})
            for (bool reference : {true, false}) {
                DecodeRun run = run_decoder(r.stream, reference, refuse_after);
                std::string what = std::string(r.what) + ", " + decoder_name(reference) +
                                   ", refusing after " + std::to_string(refuse_after) + " chunks";
                EXPECT_EQ(run.result, DECODE_OUTPUT_FAILED) << what;
                EXPECT_EQ(run.chunks.size(), refuse_after) << what;
                EXPECT_TRUE(run.output == data.substr(0, refuse_after * STAGE_SIZE)) << what;
            }
}
