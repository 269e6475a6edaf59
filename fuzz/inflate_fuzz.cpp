// inflate_fuzz.cpp: raw DEFLATE (RFC 1951) through the decoder.
//
// Checks, for every input:
// - the fast decoder and the reference decoder agree exactly: result, bytes delivered,
//   and where the input stands after a good stream;
// - the bytes delivered agree with zlib's output (inflate, windowBits -15) as far as both go;
// - where zlib accepts the stream completely, the decoder does too, with the same output
//   and the same end position, except where the code sets of a block are ones this decoder
//   refuses and zlib takes (see BlockShape);
// - where the decoder accepts a stream that zlib refuses, a block header explains it.
#include "fuzz_support.h"

#include "inflate/context.h"

#include "common/input.h"
#include "common/memory.h"
#include "common/result.h"
#include "inflate/inflate.h"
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

Decoded run_ours(const uint8_t* data, size_t size, bool reference) {
    FILE* file = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
    if (!file) finding("cannot open the input");
    input_attach(file);
    use_reference_decoder(reference);
    stage.stage_fill = 0;
    sink_bytes.clear();
    int result = decode_deflate_stream();
    Decoded d{result, sink_bytes, 0};
    d.out.append(reinterpret_cast<const char*>(stage.stage_buffer), stage.stage_fill);
    stage.stage_fill = 0;
    if (result == DECODE_OK) {
        long read = std::ftell(file);
        d.end = static_cast<size_t>(read) - (input_stream.end - input_stream.pos);
    }
    input_close();
    size_t stranded = release_stranded_blocks();
    if (stranded) finding("blocks left allocated after a run: " + std::to_string(stranded));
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

// ---- the shape of a dynamic block's code sets ----

struct BitPeek {
    const uint8_t* data;
    size_t size;
    size_t bit;
    bool take(unsigned n, unsigned* value) {
        if (bit + n > size * 8) return false;
        unsigned v = 0;
        for (unsigned i = 0; i < n; ++i, ++bit) v |= ((data[bit / 8] >> (bit % 8)) & 1u) << i;
        *value = v;
        return true;
    }
};

enum SetKind { SET_EMPTY, SET_COMPLETE, SET_INCOMPLETE, SET_OVERSUBSCRIBED };

struct CodeSet {
    SetKind kind;
    unsigned used; // nonzero lengths
    unsigned max;  // longest length
};

CodeSet classify(const unsigned* lengths, unsigned n) {
    unsigned count[16] = {};
    CodeSet set{SET_EMPTY, 0, 0};
    for (unsigned i = 0; i < n; ++i) {
        ++count[lengths[i]];
        if (lengths[i]) ++set.used;
        if (lengths[i] > set.max) set.max = lengths[i];
    }
    if (set.used == 0) return set;
    long left = 1;
    for (unsigned len = 1; len < 16; ++len) {
        left = left * 2 - count[len];
        if (left < 0) {
            set.kind = SET_OVERSUBSCRIBED;
            return set;
        }
    }
    set.kind = left == 0 ? SET_COMPLETE : SET_INCOMPLETE;
    return set;
}

// This decoder takes a set when it is complete, or when it is one code in a set of one
// length (HDIST 0). zlib takes a complete set, an empty one, and an incomplete one whose
// longest code has one bit.
bool ours_takes(const CodeSet& set, unsigned n) {
    return set.kind == SET_COMPLETE || (n == 1 && set.kind == SET_INCOMPLETE);
}
bool zlib_takes(const CodeSet& set) {
    return set.kind == SET_COMPLETE || set.kind == SET_EMPTY ||
           (set.kind == SET_INCOMPLETE && set.max == 1);
}

struct BlockShape {
    bool known;     // a dynamic block whose header could be read whole
    bool ours_only; // this decoder takes the header, zlib refuses it
    bool zlib_only; // zlib takes the header, this decoder refuses it
};

// Reads the header of the block at bit offset start.
BlockShape shape_of_block(const uint8_t* data, size_t size, size_t start) {
    BlockShape shape{false, false, false};
    BitPeek in{data, size, start};
    unsigned final_bit, type, hlit, hdist, hclen;
    if (!in.take(1, &final_bit) || !in.take(2, &type) || type != 2) return shape;
    if (!in.take(5, &hlit) || !in.take(5, &hdist) || !in.take(4, &hclen)) return shape;
    unsigned nl = 257 + hlit, nd = 1 + hdist;
    if (nl > 286 || nd > 30) return shape;
    static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                       11, 4,  12, 3, 13, 2, 14, 1, 15};
    unsigned cl[19] = {};
    for (unsigned j = 0; j < 4 + hclen; ++j)
        if (!in.take(3, &cl[order[j]])) return shape;
    if (classify(cl, 19).kind != SET_COMPLETE) return shape;
    // Canonical codes of the code-length alphabet, read one bit at a time.
    unsigned count[8] = {}, next[8] = {}, code[19] = {};
    for (unsigned c : cl) ++count[c];
    count[0] = 0;
    for (unsigned len = 1, c = 0; len < 8; ++len) {
        c = (c + count[len - 1]) << 1;
        next[len] = c;
    }
    for (unsigned s = 0; s < 19; ++s)
        if (cl[s]) code[s] = next[cl[s]]++;
    unsigned lengths[286 + 30];
    unsigned i = 0;
    bool repeat_first = false;
    while (i < nl + nd) {
        unsigned c = 0, len = 0, symbol = 19;
        while (symbol == 19) {
            unsigned b;
            if (len == 7 || !in.take(1, &b)) return shape;
            c = (c << 1) | b;
            ++len;
            for (unsigned s = 0; s < 19; ++s)
                if (cl[s] == len && code[s] == c) symbol = s;
        }
        unsigned repeat = 0, value = 0, extra;
        if (symbol < 16) {
            lengths[i++] = symbol;
            continue;
        }
        if (symbol == 16) {
            if (i == 0) repeat_first = true;
            if (!in.take(2, &extra)) return shape;
            repeat = 3 + extra;
            value = i ? lengths[i - 1] : 0;
        } else if (symbol == 17) {
            if (!in.take(3, &extra)) return shape;
            repeat = 3 + extra;
        } else {
            if (!in.take(7, &extra)) return shape;
            repeat = 11 + extra;
        }
        if (i + repeat > nl + nd) return shape;
        while (repeat--) lengths[i++] = value;
    }
    CodeSet lit = classify(lengths, nl);
    CodeSet dist = classify(lengths + nl, nd);
    shape.known = true;
    // A repeat code 16 first repeats a zero length here; zlib refuses it.
    bool ours = ours_takes(lit, nl) && ours_takes(dist, nd);
    bool zlib = !repeat_first && lengths[256] != 0 && zlib_takes(lit) && zlib_takes(dist);
    shape.ours_only = ours && !zlib;
    shape.zlib_only = zlib && !ours;
    return shape;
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
    inflate_context = InflateContext{&fuzz_memory, &fuzz_reporter};
    stage.stage_buffer = static_cast<uint8_t*>(allocate(fuzz_memory, STAGE_SIZE));
    set_chunk_sink(collect, nullptr);
    mark_persistent_blocks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decoded reference = run_ours(data, size, true);
    Decoded fast = run_ours(data, size, false);
    if (!same(reference, fast))
        finding("fast decoder differs from the reference: reference " + describe(reference) +
                "; fast " + describe(fast));

    ZlibRun z = run_zlib(data, size);
    if (!agree_as_far_as_both_go(reference.out, z.out))
        finding("output differs from zlib's within the common length");

    if (z.outcome == ZlibRun::ACCEPTED) {
        // The first block whose code sets zlib takes and this decoder refuses.
        for (const auto& [start, produced] : z.blocks) {
            if (!shape_of_block(data, size, start).zlib_only) continue;
            size_t drained = produced / WINDOW_SIZE * WINDOW_SIZE;
            if (reference.outcome == DECODE_OK || reference.out.size() != drained)
                finding("block at bit " + std::to_string(start) + " should be refused after " +
                        std::to_string(drained) + " bytes: got " + describe(reference));
            say("refused as expected at a block zlib takes", reference, z);
            return 0;
        }
        if (reference.outcome != DECODE_OK)
            finding("zlib accepts, the decoder does not: " + describe(reference));
        if (reference.out != z.out) finding("output differs from zlib's");
        if (reference.end != z.end)
            finding("end position " + std::to_string(reference.end) + ", zlib's " +
                    std::to_string(z.end));
        say("same as zlib", reference, z);
        return 0;
    }
    if (reference.outcome == DECODE_OK) {
        // zlib stopped in the block it began last; only that header can explain it.
        if (z.outcome == ZlibRun::REFUSED &&
            shape_of_block(data, size, z.blocks.back().first).ours_only) {
            say("accepted where zlib refuses the last block's header", reference, z);
            return 0;
        }
        finding(std::string("the decoder accepts a stream zlib ") +
                (z.outcome == ZlibRun::REFUSED ? "refuses" : "finds incomplete") + ": " +
                describe(reference));
    }
    say("both refuse", reference, z);
    return 0;
}
