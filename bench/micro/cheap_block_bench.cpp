// cheap_block_bench.cpp: decoding time bounded by the input's size. Streams of blocks that
// cost the encoder almost nothing (millions of empty stored blocks, empty fixed blocks,
// tiny dynamic blocks with the largest code-length header, matches of 258 at distance 1,
// headers of code-length repeat symbols only), each decoded by the fast decoder and by
// zlib's inflate (raw, windowBits -15) from memory into a sink that only counts.
// Compare cheap/<kind>/vorlix with cheap/<kind>/zlib: the target is at most 3 times.
#include "common/input.h"
#include "common/memory.h"
#include "common/result.h"
#include "gzip/crc32.h"
#include "inflate/context.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Bits least significant first (RFC 1951 3.1.1); Huffman codes most significant first.
struct Bits {
    std::vector<uint8_t> out;
    uint64_t pending = 0;
    unsigned fill = 0;
    void put(uint32_t value, unsigned count) {
        pending |= static_cast<uint64_t>(value) << fill;
        fill += count;
        while (fill >= 8) {
            out.push_back(static_cast<uint8_t>(pending));
            pending >>= 8;
            fill -= 8;
        }
    }
    void code(uint32_t code, unsigned length) {
        uint32_t reversed = 0;
        for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1u) << (length - 1 - i);
        put(reversed, length);
    }
    void align() {
        if (fill) put(0, 8 - fill);
    }
};

// Canonical codes for lengths (RFC 1951 3.2.2).
std::vector<uint32_t> canonical(const std::vector<unsigned>& lengths) {
    unsigned count[16] = {}, next[16] = {};
    for (unsigned l : lengths) ++count[l];
    count[0] = 0;
    for (unsigned l = 1, c = 0; l < 16; ++l) next[l] = c = (c + count[l - 1]) << 1;
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

const uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// A dynamic block header: all 19 code-length code lengths sent (HCLEN 15), then the
// symbols (symbol, extra bits, extra value) in the code-length code given.
void dynamic_header(Bits& w, bool final, unsigned hlit, unsigned hdist,
                    const std::vector<unsigned>& cl_lengths,
                    const std::vector<std::array<unsigned, 3>>& symbols) {
    w.put(final, 1);
    w.put(2, 2);
    w.put(hlit, 5);
    w.put(hdist, 5);
    w.put(15, 4);
    for (unsigned j = 0; j < 19; ++j) w.put(cl_lengths[ORDER[j]], 3);
    std::vector<uint32_t> codes = canonical(cl_lengths);
    for (const auto& s : symbols) {
        w.code(codes[s[0]], cl_lengths[s[0]]);
        if (s[1]) w.put(s[2], s[1]);
    }
}

std::vector<uint8_t> empty_stored_blocks(size_t count) {
    Bits w;
    for (size_t i = 0; i < count; ++i) {
        w.put(i + 1 == count, 1);
        w.put(0, 2);
        w.align();
        w.put(0x0000, 16); // LEN
        w.put(0xFFFF, 16); // NLEN
    }
    return w.out;
}

std::vector<uint8_t> empty_fixed_blocks(size_t count) {
    Bits w;
    for (size_t i = 0; i < count; ++i) {
        w.put(i + 1 == count, 1);
        w.put(1, 2);
        w.code(0, 7); // end of block: 256 is 0000000
    }
    w.align();
    return w.out;
}

// Literal/length lengths 226 of 8 and 60 of 9 bits (complete over 286), distance lengths
// 2 of 4 and 28 of 5 (complete over 30), every length sent as its own symbol: the largest
// header a block can have, and an end-of-block code as its only data.
std::vector<uint8_t> largest_header_blocks(size_t count) {
    std::vector<unsigned> cl(19, 0);
    cl[8] = cl[9] = cl[4] = cl[5] = 2;
    std::vector<std::array<unsigned, 3>> symbols;
    std::vector<unsigned> lit(286);
    for (unsigned s = 0; s < 286; ++s) lit[s] = s < 226 ? 8 : 9;
    for (unsigned l : lit) symbols.push_back({l, 0, 0});
    for (unsigned s = 0; s < 30; ++s) symbols.push_back({s < 2 ? 4u : 5u, 0, 0});
    std::vector<uint32_t> lit_codes = canonical(lit);
    Bits w;
    for (size_t i = 0; i < count; ++i) {
        dynamic_header(w, i + 1 == count, 29, 29, cl, symbols);
        w.code(lit_codes[256], lit[256]);
    }
    w.align();
    return w.out;
}

// One literal, then matches of 258 at distance 1 in fixed blocks of 100,000 matches.
std::vector<uint8_t> long_runs(size_t matches) {
    Bits w;
    size_t done = 0;
    bool first = true;
    while (done < matches) {
        size_t in_block = matches - done < 100000 ? matches - done : 100000;
        done += in_block;
        w.put(done == matches, 1);
        w.put(1, 2);
        if (first) w.code(0x30 + 'r', 8); // literal 'r' (0-143: 00110000 + value)
        first = false;
        for (size_t i = 0; i < in_block; ++i) {
            w.code(0xC5, 8); // 285: 11000101 (length 258, no extra bits)
            w.code(0, 5);    // distance code 0: distance 1
        }
        w.code(0, 7);
    }
    w.align();
    return w.out;
}

// Headers made of code-length repeat symbols: 255 zeros (18, 18), literal 255 and end of
// block of one bit, 29 zeros (17, 17, 17), one distance length of 1, 29 zeros (18).
std::vector<uint8_t> repeat_symbol_blocks(size_t count) {
    std::vector<unsigned> cl(19, 0);
    cl[16] = cl[17] = cl[18] = cl[1] = 2;
    const std::vector<std::array<unsigned, 3>> symbols = {{18, 7, 127}, {18, 7, 106}, {1, 0, 0},
                                                          {1, 0, 0},    {17, 3, 7},   {17, 3, 7},
                                                          {17, 3, 6},   {1, 0, 0},    {18, 7, 18}};
    Bits w;
    for (size_t i = 0; i < count; ++i) {
        dynamic_header(w, i + 1 == count, 29, 29, cl, symbols);
        w.code(1, 1); // end of block: 256 gets code 1 after 255's 0
    }
    w.align();
    return w.out;
}

struct Stream {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t output_size;
};

const std::vector<Stream>& streams() {
    static const std::vector<Stream> all = {
        {"empty-stored", empty_stored_blocks(2000000), 0},
        {"empty-fixed", empty_fixed_blocks(8000000), 0},
        {"largest-dynamic-header", largest_header_blocks(100000), 0},
        {"match-258-distance-1", long_runs(600000), 1 + 600000ull * 258},
        {"repeat-symbols-only", repeat_symbol_blocks(700000), 0},
    };
    return all;
}

// The decoder and its input (the driver's Run owns them in the program).
InputStream bench_input;
Decoder bench_decoder;
Memory bench_context_memory;
Reporter bench_reporter;
uint64_t sink_bytes;
Crc32 bench_crc;
Memory bench_memory;
char stdio_buffer[INPUT_BUFFER_SIZE];
int counting_sink(void*, const uint8_t*, uint32_t length) {
    sink_bytes += length;
    return 0;
}

void decode_vorlix(benchmark::State& state, const Stream& s) {
    InputStream& input_stream = bench_input;
    Decoder& decoder = bench_decoder;
    StageState& stage = decoder.stage;
    decoder.input = &input_stream;
    decoder.inflate_context = InflateContext{&bench_context_memory, &bench_reporter};
    if (!stage.stage_buffer)
        stage.stage_buffer = static_cast<uint8_t*>(allocate(bench_memory, STAGE_SIZE));
    set_chunk_sink(stage, counting_sink, nullptr);
    use_reference_decoder(decoder, false);
    for (auto _ : state) {
        FILE* file = fmemopen(const_cast<uint8_t*>(s.bytes.data()), s.bytes.size(), "rb");
        input_attach(input_stream, file);
        std::setvbuf(file, stdio_buffer, _IOFBF, sizeof stdio_buffer);
        stage.stage_fill = 0;
        sink_bytes = 0;
        int result = decode_deflate_stream(decoder);
        flush_stage(stage);
        input_close(input_stream);
        if (result != DECODE_OK || sink_bytes != s.output_size) {
            state.SkipWithError("the stream did not decode as built");
            break;
        }
    }
    set_chunk_sink(stage, nullptr, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

void decode_zlib(benchmark::State& state, const Stream& s) {
    static unsigned char out[1 << 16];
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, -15);
        z.next_in = const_cast<Bytef*>(s.bytes.data());
        z.avail_in = static_cast<uInt>(s.bytes.size());
        uint64_t produced = 0;
        int ret = Z_OK;
        while (ret == Z_OK) {
            z.next_out = out;
            z.avail_out = sizeof out;
            ret = inflate(&z, Z_NO_FLUSH);
            produced += sizeof out - z.avail_out;
        }
        inflateEnd(&z);
        if (ret != Z_STREAM_END || produced != s.output_size) {
            state.SkipWithError("zlib did not decode the stream as built");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

// cheap/<kind>/vorlix and cheap/<kind>/zlib; bytes per second are of compressed input.
const bool registered = [] {
    for (size_t i = 0; i < 5; ++i) {
        const char* const names[] = {"empty-stored", "empty-fixed", "largest-dynamic-header",
                                     "match-258-distance-1", "repeat-symbols-only"};
        std::string base = std::string("cheap/") + names[i];
        benchmark::RegisterBenchmark((base + "/vorlix").c_str(), [i](benchmark::State& state) {
            decode_vorlix(state, streams()[i]);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "/zlib").c_str(), [i](benchmark::State& state) {
            decode_zlib(state, streams()[i]);
        })->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
