// decoder_bench.cpp: DEFLATE decoding speed in bytes of output per second, reference and
// fast decoder, on streams made with zlib's public API at level 6. The input comes from
// memory (fmemopen, with a stdio buffer), the decoded chunks go through the CRC register
// into a sink that only counts them: decoding plus CRC, with no file system involved.
#include "common/input.h"
#include "common/memory.h"
#include "common/result.h"
#include "gzip/crc32.h"
#include "inflate/context.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t SAMPLE_SIZE = 16u << 20;

// Regular files under root in name order, concatenated up to limit bytes.
std::vector<uint8_t> files_under(const char* root, size_t limit) {
    std::vector<uint8_t> data;
    std::error_code error;
    std::vector<std::filesystem::path> paths;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::ifstream file(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
        data.insert(data.end(), bytes.begin(), bytes.end());
        if (data.size() >= limit) break;
    }
    if (data.size() > limit) data.resize(limit);
    return data;
}

// Words from a small vocabulary with punctuation: compresses like prose (about 3:1).
std::vector<uint8_t> synthetic_text(size_t size) {
    static const char* const WORDS[] = {"the ",   "int ",   "return ", "static ", "value",
                                        "(void)", "; ",     "\n",      "{\n    ", "}\n",
                                        "const ", "char* ", "size_t ", "if (",    ") ",
                                        "buffer", "length", "= ",      "0x",      "struct "};
    std::vector<uint8_t> data;
    uint32_t x = 2463534242u;
    while (data.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char* word = WORDS[x % 20];
        data.insert(data.end(), word, word + std::char_traits<char>::length(word));
        if ((x >> 8) % 7 == 0) data.push_back(static_cast<uint8_t>('a' + (x >> 16) % 26));
    }
    data.resize(size);
    return data;
}

std::vector<uint8_t> sample(int kind) {
    std::vector<uint8_t> data;
    switch (kind) {
    case 0: // source text
        data = files_under("/usr/include", SAMPLE_SIZE);
        if (data.size() < SAMPLE_SIZE / 4) data = synthetic_text(SAMPLE_SIZE);
        break;
    case 1: // machine code and data
        data = files_under("/usr/bin", SAMPLE_SIZE);
        if (data.size() < SAMPLE_SIZE / 4) data = synthetic_text(SAMPLE_SIZE);
        break;
    case 2: { // incompressible: stored blocks
        data.resize(SAMPLE_SIZE);
        uint64_t x = 88172645463325252ull;
        for (auto& byte : data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            byte = static_cast<uint8_t>(x);
        }
        break;
    }
    default: // long matches at short distances
        data.resize(SAMPLE_SIZE);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>((i / 4096) % 3 == 0 ? 0 : "abcdefg"[i % 7]);
        break;
    }
    return data;
}

const char* const KIND_NAMES[] = {"text", "binary", "random", "runs"};

std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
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
int counting_sink(void*, const uint8_t* chunk, uint32_t length) {
    crc_feed(bench_crc, chunk, length); // as the gzip path's sink does
    sink_bytes += length;
    return 0;
}

struct Sample {
    std::vector<uint8_t> data;
    std::vector<uint8_t> compressed;
    uint32_t crc;
};

// Built once per kind and kept for both decoders.
const Sample& cached_sample(int kind) {
    static Sample samples[4];
    Sample& s = samples[kind];
    if (s.data.empty()) {
        s.data = sample(kind);
        s.compressed = raw_deflate(s.data);
        s.crc = crc_update_sliced(0xFFFFFFFFu, s.data.data(), s.data.size()) ^ 0xFFFFFFFFu;
    }
    return s;
}

void decode(benchmark::State& state, int kind, bool reference) {
    InputStream& input_stream = bench_input;
    Decoder& decoder = bench_decoder;
    StageState& stage = decoder.stage;
    decoder.input = &input_stream;
    decoder.inflate_context = InflateContext{&bench_context_memory, &bench_reporter};
    const Sample& s = cached_sample(kind);
    if (!stage.stage_buffer)
        stage.stage_buffer = static_cast<uint8_t*>(allocate(bench_memory, STAGE_SIZE));
    set_chunk_sink(stage, counting_sink, nullptr);
    use_reference_decoder(decoder, reference);
    for (auto _ : state) {
        FILE* file = fmemopen(const_cast<uint8_t*>(s.compressed.data()), s.compressed.size(), "rb");
        input_attach(input_stream, file);
        // input_attach makes the stream unbuffered, which suits a real file (each refill is
        // one read(2)) but makes glibc take a memory stream one byte per call; a stdio
        // buffer of the refill size lets each refill be one copy again.
        std::setvbuf(file, stdio_buffer, _IOFBF, sizeof stdio_buffer);
        crc_feed(bench_crc, nullptr, 0);
        stage.stage_fill = 0;
        sink_bytes = 0;
        int result = decode_deflate_stream(decoder);
        flush_stage(stage);
        input_close(input_stream);
        uint32_t crc = bench_crc.reg ^ 0xFFFFFFFFu;
        if (result != DECODE_OK || sink_bytes != s.data.size() || crc != s.crc) {
            state.SkipWithError("decoded output differs from the input");
            break;
        }
    }
    use_reference_decoder(decoder, false);
    set_chunk_sink(stage, nullptr, nullptr);
    char label[96];
    std::snprintf(label, sizeof label, "%zu MiB, %.2f:1", s.data.size() >> 20,
                  static_cast<double>(s.data.size()) / static_cast<double>(s.compressed.size()));
    state.SetLabel(label);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(s.data.size()));
}

// decode/<decoder>/<kind>, for example decode/fast/text.
const bool registered = [] {
    for (int reference = 1; reference >= 0; --reference)
        for (int kind = 0; kind < 4; ++kind) {
            std::string name =
                std::string("decode/") + (reference ? "reference/" : "fast/") + KIND_NAMES[kind];
            benchmark::RegisterBenchmark(name.c_str(), [kind, reference](benchmark::State& state) {
                decode(state, kind, reference != 0);
            })->Unit(benchmark::kMillisecond);
        }
    return true;
}();

} // namespace
