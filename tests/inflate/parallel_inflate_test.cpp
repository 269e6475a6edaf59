// The parallel decoder against the serial one and zlib: the same result, the same bytes in
// the same chunks (as many before a failure), the same CRC and the input left at the same
// place, whatever the chunk size and the number of workers. Small chunks put chunk
// boundaries inside block headers, stored blocks and long blocks of small streams, so
// that guessed starts are wrong, late, or inside data that looks like a stream.
#include "common/result.h"
#include "inflate/window.h"
#include "support/deflate_builder.h"
#include "support/patterns.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// From 64 bytes (every block longer than a chunk) to larger than most test streams.
const size_t CHUNKS[] = {64, 97, 256, 1000, 4096, 20000, 70000};
const unsigned WORKERS[] = {1, 3};

// Runs input through the serial fast decoder and through the parallel one with the chunk
// size and worker count; the parallel run must match the serial one in everything.
void expect_run_like_serial(const std::string& who, const std::string& input,
                            const DecodeRun& serial, size_t chunk, unsigned workers,
                            size_t refuse_after = SIZE_MAX) {
    std::string how =
        who + ", chunk " + std::to_string(chunk) + ", " + std::to_string(workers) + " workers";
    DecodeRun run = run_parallel_decoder(input, chunk, workers, refuse_after);
    EXPECT_EQ(run.result, serial.result) << how;
    EXPECT_EQ(run.output.size(), serial.output.size()) << how;
    EXPECT_TRUE(run.output == serial.output)
        << how << ": " << first_difference(run.output, serial.output);
    EXPECT_EQ(run.chunks, serial.chunks) << how;
    EXPECT_EQ(run.chunks_during_decode, serial.chunks_during_decode) << how;
    EXPECT_EQ(run.crc, serial.crc) << how;
    // Where the input stands matters after a stream and after bad data (the trailer is read
    // there); the run ends at once when the input ended or a write failed.
    if (serial.result != DECODE_END_OF_INPUT && serial.result != DECODE_OUTPUT_FAILED) {
        EXPECT_TRUE(run.rest == serial.rest)
            << how << ": rest of " << run.rest.size() << " bytes, want " << serial.rest.size();
    }
}

void expect_like_serial(const std::string& who, const std::string& input,
                        size_t refuse_after = SIZE_MAX) {
    DecodeRun serial = run_decoder(input, false, refuse_after);
    for (size_t chunk : CHUNKS)
        for (unsigned workers : WORKERS)
            expect_run_like_serial(who, input, serial, chunk, workers, refuse_after);
}

// What follows the stream: the start of another member, whose data a chunk past the end of
// this stream may well decode.
std::string after_stream() {
    return "\x1F\x8B\x08" + zlib_deflate(text_pattern(5000, 21), 6);
}

struct Stream {
    std::string name;
    std::string data;   // what the stream decodes to
    std::string stream; // raw DEFLATE
};

std::string mixed_data(size_t size) {
    std::string out;
    for (unsigned i = 0; out.size() < size; ++i)
        out += i % 3 == 2 ? byte_pattern(3000, i) : text_pattern(20000, i);
    out.resize(size);
    return out;
}

// Stored blocks holding a compressed stream: their bytes hold block headers that decode.
Stream stored_streams_inside() {
    std::string inner = zlib_deflate(text_pattern(60000, 4), 9);
    std::string data = text_pattern(40000, 2) + inner + text_pattern(30000, 3) + inner;
    std::vector<DeflateStep> steps = {{text_pattern(40000, 2), 6, Z_DEFAULT_STRATEGY, Z_BLOCK},
                                      {inner, 0, Z_DEFAULT_STRATEGY, Z_BLOCK},
                                      {text_pattern(30000, 3), 6, Z_DEFAULT_STRATEGY, Z_BLOCK},
                                      {inner, 0, Z_DEFAULT_STRATEGY, Z_FINISH}};
    return {"stored blocks holding a stream", data, zlib_deflate_steps(steps)};
}

// Many small blocks of each kind, with flush points between them (empty stored blocks).
Stream many_small_blocks() {
    const int flushes[] = {Z_BLOCK, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH};
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY};
    std::vector<DeflateStep> steps;
    std::string data;
    for (int i = 0; i < 400; ++i) {
        std::string piece = text_pattern(40 + static_cast<size_t>(i) * 37 % 500, 7 + i % 5);
        steps.push_back({piece, 6, strategies[i % 4], i == 399 ? Z_FINISH : flushes[i % 4]});
        data += piece;
    }
    return {"many small blocks", data, zlib_deflate_steps(steps)};
}

// Dynamic blocks whose every match reaches back exactly 32768 bytes, over many windows.
Stream farthest_matches() {
    std::string data = byte_pattern(32768, 9);
    BitWriter w;
    put_stored_block(w, false, data.substr(0, 30000));
    put_stored_block(w, false, data.substr(30000));
    for (int block = 0; block < 12; ++block) {
        Tokens tokens;
        for (int i = 0; i < 120; ++i) {
            tokens.push_back(literal(static_cast<uint8_t>('a' + (block + i) % 26)));
            tokens.push_back(match(258, 32768));
        }
        put_dynamic_block(w, block == 11, tokens);
        data += expand_tokens(data, tokens);
    }
    return {"matches of distance 32768", data, w.bytes()};
}

const std::vector<Stream>& streams() {
    static const std::vector<Stream> all = [] {
        std::vector<Stream> s;
        std::string data = mixed_data(400000);
        for (int level : {1, 6, 9})
            s.push_back({"zlib level " + std::to_string(level), data, zlib_deflate(data, level)});
        for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED})
            s.push_back({"zlib strategy " + std::to_string(strategy), data.substr(0, 150000),
                         zlib_deflate(data.substr(0, 150000), 6, strategy)});
        s.push_back(
            {"stored only", data.substr(0, 200000), zlib_deflate(data.substr(0, 200000), 0)});
        s.push_back(stored_streams_inside());
        s.push_back(many_small_blocks());
        s.push_back(farthest_matches());
        s.push_back({"empty", "", zlib_deflate("", 6)});
        s.push_back({"one byte", "x", zlib_deflate("x", 6)});
        return s;
    }();
    return all;
}

} // namespace

// Every stream decodes to its data with the serial decoder (zlib made or checked them), and
// to exactly what the serial decoder gives with the parallel one, whatever follows it.
TEST(ParallelInflate, GoodStreamsLikeTheSerialDecoder) {
    for (const Stream& s : streams()) {
        std::string input = s.stream + after_stream();
        DecodeRun serial = run_decoder(input, false);
        ASSERT_EQ(serial.result, DECODE_OK) << s.name;
        ASSERT_TRUE(serial.output == s.data)
            << s.name << ": " << first_difference(serial.output, s.data);
        for (size_t chunk : CHUNKS)
            for (unsigned workers : WORKERS)
                expect_run_like_serial(s.name, input, serial, chunk, workers);
    }
}

// A stream that ends a few bytes into a chunk: the chunks after it hold the next member.
TEST(ParallelInflate, StreamEndingJustInsideAChunk) {
    std::string stream = zlib_deflate(mixed_data(120000), 6);
    std::string input = stream + after_stream();
    DecodeRun serial = run_decoder(input, false);
    for (size_t into : {1, 2, 3, 5, 9})
        for (size_t chunks : {1, 2, 5})
            expect_run_like_serial("ends " + std::to_string(into) + " bytes in", input, serial,
                                   (stream.size() - into) / chunks, 3);
}

// Bad data, truncation and a refusing sink in the first chunk, in the middle and near the
// end: the same windows before the failure, the same result and input position.
TEST(ParallelInflate, FailuresLikeTheSerialDecoder) {
    std::string stream = zlib_deflate(mixed_data(300000), 6);
    for (double where : {0.02, 0.5, 0.97}) {
        size_t at = static_cast<size_t>(where * static_cast<double>(stream.size()));
        std::string what = " at " + std::to_string(at) + " of " + std::to_string(stream.size());
        for (unsigned char flip : {0x01, 0x10, 0xFF}) {
            std::string damaged = stream + after_stream();
            damaged[at] = static_cast<char>(damaged[at] ^ flip);
            expect_like_serial("flip " + std::to_string(flip) + what, damaged);
        }
        expect_like_serial("cut" + what, stream.substr(0, at));
    }
    for (size_t refuse : {0, 1, 4, 20})
        expect_like_serial("sink refuses after " + std::to_string(refuse), stream + after_stream(),
                           refuse);
}

// A block found by a worker whose match reaches before the stream's start: bad data at the
// same place, not a byte of the unknown window.
TEST(ParallelInflate, MatchBeforeTheStreamStart) {
    for (unsigned distance : {101u, 5000u, 32768u}) {
        BitWriter w;
        std::string text = text_pattern(100, 3);
        put_stored_block(w, false, text);
        put_dynamic_block(w, false, literals(text_pattern(3000, 4)));
        put_dynamic_block(w, false, Tokens{literal('a'), match(10, distance), literal('b')});
        put_dynamic_block(w, true, literals(text_pattern(200, 5)));
        std::string input = w.bytes() + after_stream();
        DecodeRun serial = run_decoder(input, false);
        ASSERT_EQ(serial.result, distance > 3101 ? DECODE_BAD_DATA : DECODE_OK) << distance;
        expect_like_serial("distance " + std::to_string(distance), input);
    }
}

// The speculation is not only safe but used: on streams of many dynamic or stored blocks
// (chunks longer than their blocks) at least half the chunks' output is taken; on fixed
// blocks only, which the finder does not look for, none is, and the output is still right.
TEST(ParallelInflate, ChunksAreTakenWhereBlocksCanBeFound) {
    std::string data = mixed_data(400000);
    struct Row {
        const char* what;
        std::string stream;
        size_t chunk;
        bool taken;
    } rows[] = {
        {"level 6, chunks of 20000", zlib_deflate(data, 6), 20000, true},
        {"stored, chunks of 70000", zlib_deflate(data, 0), 70000, true},
        {"fixed blocks, chunks of 4096", zlib_deflate(data, 6, Z_FIXED), 4096, false},
    };
    for (const Row& row : rows) {
        DecodeRun run = run_parallel_decoder(row.stream, row.chunk, 3);
        ASSERT_EQ(run.result, DECODE_OK) << row.what;
        EXPECT_TRUE(run.output == data) << row.what;
        size_t chunks = row.stream.size() / row.chunk;
        if (row.taken)
            EXPECT_GE(run.chunks_used, chunks / 2) << row.what << ": " << chunks << " chunks";
        else
            EXPECT_EQ(run.chunks_used, 0u) << row.what;
    }
}
