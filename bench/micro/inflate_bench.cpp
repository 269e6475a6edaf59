// inflate_bench.cpp: the decoders by block shape, in bytes of output per second. Each
// stream is written to a temporary file and read through it (a real descriptor, so the
// input costs what it costs the program), the output goes through the CRC register to a
// sink that only counts. Shapes: dynamic blocks over text and over binary records, fixed
// blocks, stored blocks, and matches at distances below 16 (where copies are shortest).
#include "common/input.h"
#include "common/memory.h"
#include "common/result.h"
#include "inflate/context.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr size_t DATA_SIZE = 8u << 20;

uint64_t next_random(uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

std::string make_data(int shape) {
    static const char* const WORDS[] = {"static ", "int ", "return ", "buffer", "(void) ",
                                        "length",  "; ",   "\n    ",  "if (",   "0x"};
    std::string d;
    uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(shape);
    while (d.size() < DATA_SIZE) {
        uint64_t r = next_random(x);
        switch (shape) {
        case 0: // text: words, sometimes a letter
        case 2:
            d += WORDS[r % 10];
            if ((r >> 8) % 5 == 0) d += static_cast<char>('a' + (r >> 16) % 26);
            break;
        case 1: // binary records: small counters, a few varying bytes
            for (int i = 0; i < 4; ++i) d += static_cast<char>((d.size() >> (i * 6)) & 0x3F);
            d += static_cast<char>(r & 0x0F);
            d += static_cast<char>((r >> 8) % 3 == 0 ? r >> 16 : 0);
            break;
        case 3: // random bytes
            for (int i = 0; i < 8; ++i) d += static_cast<char>(r >> (8 * i));
            break;
        default: // short periods
            for (unsigned n = 0, p = 1 + r % 12; n < 200; ++n) d += static_cast<char>('a' + n % p);
            break;
        }
    }
    d.resize(DATA_SIZE);
    return d;
}

std::string raw_deflate(const std::string& data, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Shape {
    const char* name;
    int data;
    int level;
    int strategy;
};
const Shape SHAPES[] = {{"dynamic-text", 0, 6, Z_DEFAULT_STRATEGY},
                        {"dynamic-binary", 1, 6, Z_DEFAULT_STRATEGY},
                        {"fixed-text", 2, 6, Z_FIXED},
                        {"stored", 3, 0, Z_DEFAULT_STRATEGY},
                        {"short-distances", 4, 6, Z_DEFAULT_STRATEGY}};

// The decoder and its input (the driver's Run owns them in the program).
InputStream bench_input;
Decoder bench_decoder;
Memory bench_context_memory;
Reporter bench_reporter;
uint64_t counted;
int count_chunk(void*, const uint8_t*, uint32_t length) {
    counted += length;
    return 0;
}

void inflate_shape(benchmark::State& state, int shape, bool reference) {
    InputStream& input_stream = bench_input;
    Decoder& decoder = bench_decoder;
    StageState& stage = decoder.stage;
    decoder.input = &input_stream;
    decoder.inflate_context = InflateContext{&bench_context_memory, &bench_reporter};
    static std::string compressed[5];
    const Shape& s = SHAPES[shape];
    if (compressed[shape].empty())
        compressed[shape] = raw_deflate(make_data(s.data), s.level, s.strategy);
    const std::string& stream = compressed[shape];
    FILE* file = std::tmpfile();
    if (!file || std::fwrite(stream.data(), 1, stream.size(), file) != stream.size()) {
        state.SkipWithError("cannot write the temporary file");
        return;
    }
    static uint8_t stage_storage[STAGE_SIZE];
    if (!stage.stage_buffer) stage.stage_buffer = stage_storage;
    input_attach(input_stream, file);
    set_chunk_sink(stage, count_chunk, nullptr);
    use_reference_decoder(decoder, reference);
    for (auto _ : state) {
        input_rewind(input_stream);
        stage.stage_fill = 0;
        counted = 0;
        int result = decode_deflate_stream(decoder);
        flush_stage(stage);
        if (result != DECODE_OK || counted != DATA_SIZE) {
            state.SkipWithError("the stream did not decode to its data");
            break;
        }
    }
    use_reference_decoder(decoder, false);
    set_chunk_sink(stage, nullptr, nullptr);
    input_close(input_stream);
    char label[64];
    std::snprintf(label, sizeof label, "%.2f:1",
                  static_cast<double>(DATA_SIZE) / static_cast<double>(stream.size()));
    state.SetLabel(label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(DATA_SIZE));
}

// inflate/<shape>/<decoder>, for example inflate/dynamic-text/fast.
const bool registered = [] {
    for (int shape = 0; shape < 5; ++shape)
        for (int reference = 0; reference <= 1; ++reference) {
            std::string name =
                std::string("inflate/") + SHAPES[shape].name + (reference ? "/reference" : "/fast");
            benchmark::RegisterBenchmark(name.c_str(), [shape, reference](benchmark::State& st) {
                inflate_shape(st, shape, reference != 0);
            })->Unit(benchmark::kMillisecond);
        }
    return true;
}();

} // namespace
