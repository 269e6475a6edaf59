// inflate_fuzz.cpp: raw DEFLATE (RFC 1951) through the decoder.
//
// Checks, for every input:
// - the fast decoder and the reference decoder agree exactly: result, bytes delivered,
//   and where the input stands after a good stream;
// - the bytes delivered agree with zlib's output (inflate, windowBits -15) as far as both go;
// - the verdict is zlib's on every stream: the decoder accepts exactly the streams zlib's
//   inflate accepts, with the same output and the same end position;
// - the parallel decoder (chunks of a few dozen bytes, two workers) gives exactly what the
//   fast decoder gives, so zlib's verdict and output too.
#include "fuzz_support.h"

#include "inflate/context.h"

#include "common/input.h"
#include "common/memory.h"
#include "common/result.h"
#include "inflate/inflate.h"
#include "inflate/parallel_inflate.h"
#include "inflate/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

struct Decoded {
    int outcome;     // a DecodeResult
    std::string out; // bytes that left the window: delivered to the sink or staged
    size_t end;      // bytes of input used, after a good stream
};

std::string sink_bytes;

int collect(void*, const uint8_t* chunk, uint32_t length) {
    sink_bytes.append(reinterpret_cast<const char*>(chunk), length);
    return 0;
}

// The decoder's heap seam tracks its tables; its reporter counts what it prints.
Memory fuzz_memory;
Reporter fuzz_reporter;
// The decoder and its input, wired once (LLVMFuzzerInitialize).
InputStream input_stream;
Decoder decoder;

// Attaches the input to the data and empties what the last run left; returns the file.
FILE* begin_run(const uint8_t* data, size_t size, bool reference) {
    FILE* file = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
    if (!file) finding("cannot open the input");
    input_attach(input_stream, file);
    use_reference_decoder(decoder, reference);
    decoder.stage.stage_fill = 0;
    sink_bytes.clear();
    return file;
}

// What the run gave: the sink's bytes and those still in the stage buffer.
Decoded end_run(int result) {
    StageState& stage = decoder.stage;
    Decoded d{result, sink_bytes, 0};
    d.out.append(reinterpret_cast<const char*>(stage.stage_buffer), stage.stage_fill);
    stage.stage_fill = 0;
    return d;
}

Decoded run_ours(const uint8_t* data, size_t size, bool reference) {
    FILE* file = begin_run(data, size, reference);
    Decoded d = end_run(decode_deflate_stream(decoder));
    if (d.outcome == DECODE_OK) {
        long read = std::ftell(file);
        d.end = static_cast<size_t>(read) - (input_stream.end - input_stream.pos);
    }
    input_close(input_stream);
    size_t stranded = release_stranded_blocks();
    if (stranded) finding("blocks left allocated after a run: " + std::to_string(stranded));
    return d;
}

// The same through the parallel decoder; the end is the input's size less what is left
// to read after the stream.
Decoded run_parallel(const uint8_t* data, size_t size, size_t chunk) {
    begin_run(data, size, false);
    ParallelInflate* parallel = parallel_inflate_open(input_stream, fuzz_memory, 2, chunk);
    if (!parallel) finding("parallel_inflate_open failed");
    Decoded d = end_run(parallel_inflate_stream(*parallel, decoder));
    if (d.outcome == DECODE_OK) {
        uint8_t piece[4096];
        size_t rest = 0;
        for (size_t got; (got = input_read(parallel_input(*parallel), piece, sizeof piece)) > 0;)
            rest += got;
        d.end = size - rest;
    }
    parallel_inflate_close(parallel, fuzz_memory);
    input_close(input_stream);
    size_t stranded = release_stranded_blocks();
    if (stranded)
        finding("blocks left allocated after a parallel run: " + std::to_string(stranded));
    return d;
}

// ---- zlib, block by block ----

struct ZlibRun {
    enum Outcome { ACCEPTED, REFUSED, INCOMPLETE } outcome;
    std::string out;
    size_t end; // total_in at the end of the stream
    // Where each block that zlib began starts: bit offset and output produced before it.
    std::vector<std::pair<size_t, size_t>> blocks;
};

ZlibRun run_zlib(const uint8_t* data, size_t size) {
    ZlibRun z{ZlibRun::INCOMPLETE, {}, 0, {{0, 0}}};
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK) finding("inflateInit2");
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(size);
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        s.next_out = buffer.data();
        s.avail_out = static_cast<uInt>(buffer.size());
        int ret = inflate(&s, Z_BLOCK);
        z.out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - s.avail_out);
        if (ret == Z_STREAM_END) {
            z.outcome = ZlibRun::ACCEPTED;
            z.end = s.total_in;
            break;
        }
        if (ret == Z_BUF_ERROR) break; // needs more input than there is
        if (ret != Z_OK) {
            z.outcome = ZlibRun::REFUSED;
            break;
        }
        // At the end of a block that was not the last: the next header starts after the
        // bits still held.
        if ((s.data_type & 128) && !(s.data_type & 64))
            z.blocks.emplace_back(s.total_in * 8 - static_cast<size_t>(s.data_type & 63),
                                  s.total_out);
    }
    inflateEnd(&s);
    return z;
}

std::string describe(const Decoded& d) {
    return "outcome " + std::to_string(d.outcome) + ", " + std::to_string(d.out.size()) +
           " bytes out, end " + std::to_string(d.end);
}

bool same(const Decoded& a, const Decoded& b) {
    return a.outcome == b.outcome && a.out == b.out && a.end == b.end;
}

bool agree_as_far_as_both_go(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    return std::memcmp(a.data(), b.data(), n) == 0;
}

bool verbose = false;

void say(const char* verdict, const Decoded& d, const ZlibRun& z) {
    if (!verbose) return;
    std::fprintf(stderr, "%s: ours %s; zlib outcome %d, %zu bytes, end %zu, %zu blocks\n", verdict,
                 describe(d).c_str(), static_cast<int>(z.outcome), z.out.size(), z.end,
                 z.blocks.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // VORLIX_FUZZ_VERBOSE=1 prints the verdict on each input (for looking at single files).
    const char* v = std::getenv("VORLIX_FUZZ_VERBOSE");
    verbose = v && *v == '1';
    fuzz_setup();
    fuzz_memory = tracking_memory();
    decoder.input = &input_stream;
    decoder.inflate_context = InflateContext{&fuzz_memory, &fuzz_reporter};
    decoder.stage.stage_buffer = static_cast<uint8_t*>(allocate(fuzz_memory, STAGE_SIZE));
    set_chunk_sink(decoder.stage, collect, nullptr);
    mark_persistent_blocks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decoded reference = run_ours(data, size, true);
    Decoded fast = run_ours(data, size, false);
    if (!same(reference, fast))
        finding("fast decoder differs from the reference: reference " + describe(reference) +
                "; fast " + describe(fast));

    // Chunk sizes that put boundaries all over a small input.
    for (size_t chunk : {size_t{64}, 64 + size % 193}) {
        Decoded parallel = run_parallel(data, size, chunk);
        if (!same(fast, parallel))
            finding("parallel decoder (chunks of " + std::to_string(chunk) +
                    ") differs from the fast one: fast " + describe(fast) + "; parallel " +
                    describe(parallel));
    }

    ZlibRun z = run_zlib(data, size);
    if (!agree_as_far_as_both_go(reference.out, z.out))
        finding("output differs from zlib's within the common length");
    // The verdict is zlib's: accepted (with the same bytes and end) or refused.
    bool accepted = reference.outcome == DECODE_OK;
    if (accepted != (z.outcome == ZlibRun::ACCEPTED))
        finding(std::string(accepted ? "accepted" : "refused") + " where zlib " +
                (accepted ? "does not accept it" : "accepts it") + ": " + describe(reference));
    if (accepted) {
        if (reference.out != z.out) finding("output differs from zlib's");
        if (reference.end != z.end)
            finding("end position " + std::to_string(reference.end) + ", zlib's " +
                    std::to_string(z.end));
    }
    say(accepted ? "accepted as by zlib" : "refused as by zlib", reference, z);
    return 0;
}
