// The fast decoder against the reference decoder: on every input both must end the same
// way. For each case the two run in this process on the same bytes and are compared on
// the result code, the bytes and chunk sizes handed on during decoding and left in the
// staging buffer, the count of reported lines, and after a good stream the input left.
#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "common/result.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "support/deflate_builder.h"
#include "support/inflate_context.h"
#include "support/patterns.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// ---- running one decoder ---------------------------------------------------------------

struct Outcome {
    int result = -1;
    std::string delivered;             // handed on to the sink while decoding
    std::vector<uint32_t> chunks;      // their sizes
    std::vector<unsigned> reported_at; // lines reported before each chunk
    std::string staged;                // left in the staging buffer
    std::string rest;                  // the input after where the decoder left it
    unsigned reported = 0;             // lines reported
};

std::string* capture_bytes = nullptr;
std::vector<uint32_t>* capture_sizes = nullptr;
std::vector<unsigned>* capture_reported = nullptr;
unsigned reported_before_run = 0;
int capture_chunk(void*, const uint8_t* chunk, uint32_t length) {
    capture_bytes->append(reinterpret_cast<const char*>(chunk), length);
    capture_sizes->push_back(length);
    capture_reported->push_back(test_inflate_context().reporter->reported - reported_before_run);
    return 0;
}

FILE* open_bytes(std::string& bytes) {
    if (bytes.empty()) return std::tmpfile();
    return fmemopen(bytes.data(), bytes.size(), "rb");
}

// Decoding with the stream's input at `input`, preceded by `skip` bytes that are read
// first (as a gzip header would be), so that the stream starts anywhere in the buffer.
Outcome run_once(const std::string& input, bool reference, size_t skip = 0) {
    static uint8_t stage_storage[STAGE_SIZE];
    Decoder& decoder = test_decoder();
    InputStream& input_stream = test_input();
    StageState& stage = decoder.stage;
    decoder.input = &input_stream;
    stage.stage_buffer = stage_storage;
    stage.stage_fill = 0;
    std::string buffer = std::string(skip, 'h') + input;
    FILE* file = open_bytes(buffer);
    if (!file) throw std::runtime_error("cannot open the input in memory");
    input_attach(input_stream, file);
    for (size_t i = 0; i < skip; ++i) input_byte(input_stream);

    Outcome o;
    capture_bytes = &o.delivered;
    capture_sizes = &o.chunks;
    capture_reported = &o.reported_at;
    set_chunk_sink(stage, capture_chunk, nullptr);
    use_reference_decoder(decoder, reference);
    unsigned reported_before = test_inflate_context().reporter->reported;
    reported_before_run = reported_before;
    // Reported lines go to /dev/null while the decoder runs.
    static int saved_stdout = dup(STDOUT_FILENO);
    static int null_fd = open("/dev/null", O_WRONLY);
    std::fflush(stdout);
    dup2(null_fd, STDOUT_FILENO);
    int result = decode_deflate_stream(decoder);
    std::fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    use_reference_decoder(decoder, false);
    set_chunk_sink(stage, nullptr, nullptr);
    capture_bytes = nullptr;
    capture_sizes = nullptr;
    capture_reported = nullptr;

    o.result = result;
    o.reported = test_inflate_context().reporter->reported - reported_before;
    o.staged.assign(reinterpret_cast<const char*>(stage.stage_buffer), stage.stage_fill);
    stage.stage_fill = 0;
    char piece[4096];
    for (size_t got; (got = input_read(input_stream, piece, sizeof piece)) > 0;)
        o.rest.append(piece, got);
    input_close(input_stream);
    return o;
}

std::string describe(const Outcome& o) {
    return "result " + std::to_string(o.result) + " after " + std::to_string(o.delivered.size()) +
           "+" + std::to_string(o.staged.size()) + " bytes, " + std::to_string(o.rest.size()) +
           " input bytes left";
}

// Runs both decoders; an empty string when they agree, else what differs.
std::string compare(const std::string& input, size_t skip = 0) {
    Outcome want = run_once(input, true, skip);
    Outcome got = run_once(input, false, skip);
    std::string why;
    auto differ = [&why](const std::string& what, const std::string& g, const std::string& w) {
        why += what + ": got " + g + ", want " + w + "; ";
    };
    auto differ_bytes = [&why](const std::string& what, const std::string& g,
                               const std::string& w) {
        if (g != w) why += what + ": " + first_difference(g, w) + "; ";
    };
    if (got.result != want.result) differ("outcome", describe(got), describe(want));
    differ_bytes("delivered bytes", got.delivered, want.delivered);
    if (got.chunks != want.chunks)
        differ("chunks", std::to_string(got.chunks.size()), std::to_string(want.chunks.size()));
    if (got.reported_at != want.reported_at)
        differ("lines reported before the chunks", "others", "the same");
    differ_bytes("staged bytes", got.staged, want.staged);
    if (got.reported != want.reported)
        differ("reported lines", std::to_string(got.reported), std::to_string(want.reported));
    // Where the input stands matters unless the run ends with the decoder (a gzip trailer
    // is looked for there, after bad data too).
    if (want.result != DECODE_END_OF_INPUT && want.result != DECODE_OUTPUT_FAILED &&
        got.rest != want.rest)
        differ("input left", std::to_string(got.rest.size()), std::to_string(want.rest.size()));
    return why;
}

// ---- inputs ----------------------------------------------------------------------------

// Short records of few distinct bytes: matches at distances 1 to 7 and long runs.
std::string periodic_data(size_t size) {
    std::string out;
    for (unsigned period = 1; out.size() < size; period = period % 7 + 1) {
        std::string unit;
        for (unsigned i = 0; i < period; ++i)
            unit += static_cast<char>('a' + (i * 5 + period) % 11);
        for (unsigned n = 0; n < 300 + period * 40 && out.size() < size; ++n) out += unit;
        out += byte_pattern(period * 3, period);
    }
    out.resize(size);
    return out;
}

// Text, binary records and random bytes in turn: blocks of every kind from zlib.
std::string mixed_data(size_t size) {
    std::string out;
    for (uint64_t seed = 1; out.size() < size; ++seed) {
        out += text_pattern(9000, seed);
        for (uint32_t i = 0; i < 1500; ++i) {
            uint32_t v = i * 2654435761u;
            out.append(reinterpret_cast<const char*>(&v), 4);
        }
        out += byte_pattern(3000 + seed * 100, seed);
    }
    out.resize(size);
    return out;
}

// Lengths of a complete code over `used` with long codes (up to 15 bits): leaves split at
// random, deepest first more often.
std::vector<unsigned> skewed_lengths(unsigned n, const std::vector<unsigned>& used, uint64_t seed) {
    PatternRandom r(seed);
    std::vector<unsigned> leaves{1, 1};
    while (leaves.size() < used.size()) {
        size_t pick = leaves.size() - 1 - r() % std::min<size_t>(leaves.size(), 3);
        if (leaves[pick] >= 15) pick = r() % leaves.size();
        if (leaves[pick] >= 15) continue;
        unsigned l = ++leaves[pick];
        leaves.push_back(l);
        std::sort(leaves.begin(), leaves.end());
    }
    std::vector<unsigned> lengths(n, 0);
    std::vector<unsigned> order = used;
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[r() % i]);
    for (size_t i = 0; i < order.size(); ++i) lengths[order[i]] = leaves[i];
    return lengths;
}

unsigned length_symbol_of(unsigned length) {
    static const unsigned BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
    unsigned s = 28;
    while (BASE[s] > length) --s;
    return 257 + s;
}
unsigned distance_symbol_of(unsigned distance) {
    static const unsigned BASE[30] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    unsigned s = 29;
    while (BASE[s] > distance) --s;
    return s;
}

// A dynamic block for `tokens` whose codes (over every symbol the tokens use, and the end of
// block) are skewed so that codes of up to 15 bits occur.
void put_skewed_block(BitWriter& w, bool final, const Tokens& tokens, uint64_t seed) {
    std::vector<unsigned> lit_used{256}, dist_used;
    for (const Token& t : tokens) {
        if (t.length == 0) {
            lit_used.push_back(t.literal);
        } else {
            lit_used.push_back(length_symbol_of(t.length));
            dist_used.push_back(distance_symbol_of(t.distance));
        }
    }
    for (auto* v : {&lit_used, &dist_used}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
        if (v->size() < 2) v->push_back(v->empty() || (*v)[0] != 0 ? 0 : 1);
        std::sort(v->begin(), v->end());
    }
    unsigned nl = std::max(257u, lit_used.back() + 1);
    unsigned nd = dist_used.back() + 1;
    put_dynamic_block(w, final, skewed_lengths(nl, lit_used, seed),
                      skewed_lengths(nd, dist_used, seed * 31 + 7), tokens);
}

// Every byte value in turn, then repeats of it at many distances: all literals and lengths.
Tokens varied_tokens(size_t count, uint64_t seed) {
    PatternRandom r(seed);
    Tokens t;
    size_t produced = 0;
    while (t.size() < count) {
        if (produced < 8 || r() % 3 == 0) {
            t.push_back(literal(static_cast<uint8_t>(r() % 256)));
            ++produced;
        } else {
            unsigned length = 3 + r() % (r() % 4 == 0 ? 256 : 20);
            unsigned distance = 1 + r() % std::min<size_t>(produced, 32768);
            t.push_back(match(length, distance));
            produced += length;
        }
    }
    return t;
}

// ---- the table of zlib streams ---------------------------------------------------------

struct DataCase {
    const char* name;
    std::string data;
};

std::vector<DataCase> data_cases() {
    return {
        {"empty", ""},
        {"one byte", "x"},
        {"text 5000", text_pattern(5000, 1)},
        {"text 32767", text_pattern(32767, 2)},
        {"text 32768", text_pattern(32768, 3)},
        {"text 32769", text_pattern(32769, 4)},
        {"text 98304", text_pattern(98304, 5)},
        {"text 300000", text_pattern(300000, 6)},
        {"random 40000", byte_pattern(40000, 7)},
        {"random 65536", byte_pattern(65536, 8)},
        {"periodic 200000", periodic_data(200000)},
        {"zeros 100000", std::string(100000, '\0')},
        {"mixed 250000", mixed_data(250000)},
    };
}

struct StrategyCase {
    const char* name;
    int strategy;
};
const StrategyCase STRATEGIES[] = {{"default", Z_DEFAULT_STRATEGY},
                                   {"filtered", Z_FILTERED},
                                   {"huffman-only", Z_HUFFMAN_ONLY},
                                   {"rle", Z_RLE},
                                   {"fixed", Z_FIXED}};

TEST(FastDecoder, ZlibStreamsAtEveryLevelAndStrategy) {
    for (const DataCase& c : data_cases()) {
        for (int level = 0; level <= 9; ++level) {
            for (const StrategyCase& s : STRATEGIES) {
                if (level == 0 && s.strategy != Z_DEFAULT_STRATEGY) continue;
                std::string stream = zlib_deflate(c.data, level, s.strategy);
                std::string what =
                    std::string(c.name) + " level " + std::to_string(level) + " " + s.name;
                // As the data of a gzip member (trailer after it) and ending the file.
                std::string why = compare(stream + "TRAILER!", 10);
                EXPECT_EQ(why, "") << "decode(" << what << " + trailer): " << why;
                why = compare(stream);
                EXPECT_EQ(why, "") << "decode(" << what << " at the end of the input): " << why;
                Outcome fast = run_once(stream + "TRAILER!", false);
                EXPECT_EQ(fast.delivered + fast.staged, c.data)
                    << "decode(" << what << "): got "
                    << first_difference(fast.delivered + fast.staged, c.data) << ", want the data";
            }
        }
    }
}

TEST(FastDecoder, StreamsMixingBlockTypesAndFlushes) {
    std::string text = text_pattern(70000, 11);
    std::string noise = byte_pattern(70000, 12);
    std::string runs = periodic_data(70000);
    struct Case {
        const char* name;
        std::vector<DeflateStep> steps;
    } cases[] = {
        {"stored then fixed then dynamic",
         {{noise.substr(0, 5000), 0, Z_DEFAULT_STRATEGY, Z_BLOCK},
          {text.substr(0, 3000), 6, Z_FIXED, Z_BLOCK},
          {text.substr(3000, 60000), 6, Z_DEFAULT_STRATEGY, Z_FINISH}}},
        {"sync flushes every few bytes",
         {{text.substr(0, 1), 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
          {text.substr(1, 7), 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
          {text.substr(8, 33000), 1, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
          {runs.substr(0, 40000), 9, Z_RLE, Z_FULL_FLUSH},
          {noise.substr(0, 40000), 0, Z_DEFAULT_STRATEGY, Z_FINISH}}},
        {"huffman-only and rle across windows",
         {{runs, 4, Z_HUFFMAN_ONLY, Z_BLOCK},
          {text, 9, Z_RLE, Z_BLOCK},
          {runs, 2, Z_DEFAULT_STRATEGY, Z_FINISH}}},
        {"levels switching in one window",
         {{text.substr(0, 10000), 1, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
          {text.substr(10000, 10000), 9, Z_FILTERED, Z_NO_FLUSH},
          {noise.substr(0, 20000), 0, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
          {text.substr(20000, 30000), 5, Z_FIXED, Z_FINISH}}},
    };
    for (const Case& c : cases) {
        std::string stream = zlib_deflate_steps(c.steps);
        std::string why = compare(stream + "12345678", 3);
        EXPECT_EQ(why, "") << "decode(" << c.name << "): " << why;
        why = compare(stream);
        EXPECT_EQ(why, "") << "decode(" << c.name << " at the end of the input): " << why;
    }
}

// ---- hand-built streams ----------------------------------------------------------------

std::string one_fixed_block(const Tokens& tokens) {
    BitWriter w;
    put_fixed_block(w, true, tokens);
    return w.bytes();
}

struct BuiltCase {
    const char* name;
    std::string stream;
};

std::vector<BuiltCase> built_cases() {
    std::vector<BuiltCase> cases;
    auto add = [&cases](const char* name, const BitWriter& w) {
        cases.push_back({name, w.bytes()});
    };
    {
        // The end-of-block code is one bit and the root lookup asks for nine; the next
        // header is block type 3. Where the input stands after it depends on that ask.
        for (unsigned pad = 0; pad < 8; ++pad) {
            BitWriter w;
            for (unsigned i = 0; i < pad; ++i) put_stored_block(w, false, "");
            std::vector<unsigned> lit(257, 0);
            lit[256] = 1;
            for (unsigned l = 2; l <= 9; ++l) lit['a' + l - 2] = l;
            lit['z'] = 9;
            std::vector<unsigned> dist{1, 1};
            Tokens t = literals(std::string(pad + 1, 'b'));
            put_dynamic_block(w, false, lit, dist, t);
            put_block_header(w, false, 3);
            w.put_bits(0x5A5A5A, 24);
            cases.push_back({"short end-of-block code, then block type 3", w.bytes()});
        }
    }
    {
        BitWriter w;
        put_fixed_block(w, false, {literal('a'), match(3, 2)}); // distance before the start
        add("distance past the start of the stream", w);
    }
    {
        BitWriter w;
        put_fixed_block(w, true, {literal('a'), literal('b'), match(258, 2), match(100, 260)});
        add("distance equal to the output so far", w);
    }
    {
        BitWriter w;
        put_block_header(w, true, 1);
        put_symbol(w, fixed_literal_code(), 'q');
        put_symbol(w, fixed_literal_code(), 286);
        add("fixed literal/length code 286", w);
    }
    {
        BitWriter w;
        put_block_header(w, true, 1);
        put_symbol(w, fixed_literal_code(), 'q');
        put_symbol(w, fixed_literal_code(), 287);
        add("fixed literal/length code 287", w);
    }
    for (unsigned code : {30u, 31u}) {
        BitWriter w;
        put_block_header(w, true, 1);
        put_symbol(w, fixed_literal_code(), 'q');
        put_symbol(w, fixed_literal_code(), 257);
        put_symbol(w, fixed_distance_code(), code);
        w.put_bits(0, 13);
        add(code == 30 ? "fixed distance code 30" : "fixed distance code 31", w);
    }
    {
        // One distance code of each length 1..15 (HDIST 0): the other codes are invalid.
        for (unsigned bits = 1; bits <= 15; ++bits) {
            BitWriter w;
            std::vector<unsigned> lit = complete_lengths(286, {'x', 'y', 256, 257, 270, 285});
            std::vector<unsigned> dist{bits};
            put_dynamic_block(w, false, lit, dist, {literal('x'), match(3, 1), match(258, 1)});
            // The same code again, then the zero pattern turned into an invalid code when
            // bits > 1 (all ones), as the last symbol.
            put_dynamic_header(w, true, dynamic_header(lit, dist));
            HuffmanCode lc = make_code(lit);
            put_symbol(w, lc, 'y');
            put_symbol(w, lc, 257);
            w.put_code((1u << bits) - 1, bits);
            w.put_bits(0xFFFF, 16);
            cases.push_back({"single distance code, then an unused code", w.bytes()});
        }
    }
    {
        // Long codes through sub-tables in both tables, over several windows.
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            BitWriter w;
            Tokens first = varied_tokens(4000, seed);
            put_skewed_block(w, false, first, seed);
            put_stored_block(w, false, byte_pattern(33000, seed));
            Tokens second = varied_tokens(30000, seed + 100);
            put_skewed_block(w, true, second, seed + 100);
            cases.push_back({"skewed codes with sub-tables", w.bytes()});
        }
    }
    {
        // A stored block after a Huffman block that read whole bytes ahead.
        BitWriter w;
        std::vector<unsigned> lit = complete_lengths(257, {'a', 'b', 'c', 256});
        put_dynamic_block(w, false, lit, {1, 1}, literals("abcabc"));
        put_stored_block(w, false, "stored bytes after a dynamic block");
        put_stored_block(w, true, "");
        add("stored after dynamic", w);
    }
    {
        BitWriter w;
        put_stored_block(w, false, byte_pattern(40000, 3));
        put_stored_block(w, false, byte_pattern(65535, 4));
        put_fixed_block(w, true, {literal('z'), match(258, 32768), match(258, 32768), match(3, 1)});
        add("stored blocks over windows, then matches 32768 back", w);
    }
    {
        BitWriter w;
        put_stored_block(w, true, "abc", 0x0100);
        add("stored block with a wrong NLEN", w);
    }
    {
        BitWriter w;
        put_block_header(w, true, 3);
        add("block type 3 first", w);
    }
    {
        // HLIT 30 and HDIST 30, each read in full before the check.
        for (unsigned field : {0u, 1u}) {
            BitWriter w;
            put_block_header(w, true, 2);
            w.put_bits(field == 0 ? 30 : 29, 5);
            w.put_bits(field == 1 ? 30 : 29, 5);
            w.put_bits(15, 4);
            w.put_bits(0x3FFFFFFF, 30);
            cases.push_back({"HLIT or HDIST too large", w.bytes()});
        }
    }
    {
        // Repeats running past the lengths; an incomplete code-length code.
        DynamicHeader h = dynamic_header(complete_lengths(257, {'a', 256}), {1, 1});
        h.symbols.push_back({18, 127});
        fit_code_length_code(h);
        BitWriter w;
        put_dynamic_header(w, true, h);
        cases.push_back({"repeat past the end of the lengths", w.bytes()});
        BitWriter v; // HCLEN 0: lengths of 16, 17, 18 and 0 only, one of them nonzero
        put_block_header(v, true, 2);
        v.put_bits(0, 5);
        v.put_bits(0, 5);
        v.put_bits(0, 4);
        v.put_bits(0, 9);
        v.put_bits(1, 3);
        v.put_bits(0xFFFF, 16);
        cases.push_back({"incomplete code-length code", v.bytes()});
        DynamicHeader z = dynamic_header(complete_lengths(257, {'a', 256}), {0, 0});
        BitWriter u;
        put_dynamic_header(u, true, z);
        cases.push_back({"all distance lengths zero", u.bytes()});
        BitWriter t;
        std::vector<unsigned> lit(257, 0);
        lit['a'] = lit['b'] = lit['c'] = 1;
        lit[256] = 2;
        put_dynamic_header(t, true, dynamic_header(lit, {1, 1}));
        cases.push_back({"over-subscribed literal/length code", t.bytes()});
    }
    cases.push_back({"a match of 258 at distance 1",
                     one_fixed_block({literal('r'), match(258, 1), match(258, 1)})});
    return cases;
}

TEST(FastDecoder, HandBuiltStreams) {
    for (const BuiltCase& c : built_cases()) {
        for (const std::string& tail :
             {std::string(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)}) {
            std::string why = compare(c.stream + tail, 5);
            EXPECT_EQ(why, "") << "decode(" << c.name << (tail.empty() ? "" : " + 8 bytes")
                               << "): " << why;
        }
    }
}

// ---- damaged streams -------------------------------------------------------------------

std::vector<BuiltCase> small_streams() {
    std::vector<BuiltCase> s;
    s.push_back({"dynamic text", zlib_deflate(text_pattern(3000, 21), 6)});
    s.push_back({"fixed", zlib_deflate(text_pattern(1500, 22), 6, Z_FIXED)});
    s.push_back({"huffman-only",
                 zlib_deflate(byte_pattern(600, 23) + text_pattern(600, 24), 6, Z_HUFFMAN_ONLY)});
    s.push_back({"stored", zlib_deflate(byte_pattern(700, 25), 0)});
    BitWriter w;
    put_skewed_block(w, false, varied_tokens(700, 26), 26);
    put_stored_block(w, false, "abcdefgh");
    put_fixed_block(w, true, varied_tokens(200, 27));
    s.push_back({"skewed, stored, fixed", w.bytes()});
    return s;
}

TEST(FastDecoder, EveryTruncation) {
    for (const BuiltCase& c : small_streams()) {
        for (size_t n = 0; n < c.stream.size(); ++n) {
            std::string why = compare(c.stream.substr(0, n), n % 3);
            EXPECT_EQ(why, "") << "decode(" << c.name << " cut to " << n << " bytes): " << why;
        }
    }
}

TEST(FastDecoder, ByteChanges) {
    const uint8_t MASKS[] = {0x01, 0x10, 0x80, 0xFF, 0x5A};
    for (const BuiltCase& c : small_streams()) {
        for (size_t i = 0; i < c.stream.size(); ++i) {
            for (uint8_t mask : MASKS) {
                std::string damaged = c.stream;
                damaged[i] = static_cast<char>(damaged[i] ^ mask);
                for (bool tail : {false, true}) {
                    std::string why = compare(tail ? damaged + "tail1234" : damaged, 1);
                    EXPECT_EQ(why, "") << "decode(" << c.name << " with byte " << i << " ^ "
                                       << int(mask) << (tail ? " + tail" : "") << "): " << why;
                }
            }
        }
    }
}

// Streams whose compressed size spans several input buffers, cut near buffer ends.
TEST(FastDecoder, TruncationsAcrossInputBuffers) {
    std::string stream = zlib_deflate(mixed_data(600000), 1);
    ASSERT_GT(stream.size(), 3 * INPUT_BUFFER_SIZE);
    for (size_t boundary : {INPUT_BUFFER_SIZE, 2 * INPUT_BUFFER_SIZE}) {
        for (size_t skip : {size_t{0}, size_t{10}}) {
            for (size_t n = boundary - skip - 20; n < boundary - skip + 20; ++n) {
                std::string why = compare(stream.substr(0, n), skip);
                EXPECT_EQ(why, "") << "decode(600000 bytes at level 1 cut to " << n
                                   << " bytes after " << skip << "): " << why;
            }
        }
    }
    std::string why = compare(stream, 7);
    EXPECT_EQ(why, "") << "decode(600000 bytes at level 1, whole): " << why;
}

// Good streams with a trailer after them, ending near the end of the first input buffer:
// the end position must be found across the refill.
TEST(FastDecoder, StreamEndsNearAnInputBufferEnd) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        std::string stream = zlib_deflate(mixed_data(150000), 6, strategy);
        ASSERT_LT(stream.size(), INPUT_BUFFER_SIZE - 40);
        for (size_t end = INPUT_BUFFER_SIZE - 24; end < INPUT_BUFFER_SIZE + 24; ++end) {
            size_t skip = end - stream.size();
            std::string why = compare(stream + "TRAILER!", skip);
            EXPECT_EQ(why, "") << "decode(" << (strategy == Z_FIXED ? "fixed" : "dynamic")
                               << " stream ending at input offset " << end << "): " << why;
        }
    }
}

// The fast decoder builds its tables in storage of its own: with every allocation failing
// it decodes as the reference does with memory to spare.
TEST(FastDecoder, TakesNoMemory) {
#ifdef VORLIX_REFERENCE_ONLY
    GTEST_SKIP() << "built with the reference decoder only";
#endif
    BitWriter w;
    put_skewed_block(w, false, varied_tokens(3000, 41), 41);
    put_fixed_block(w, false, varied_tokens(500, 42));
    put_skewed_block(w, true, varied_tokens(3000, 43), 43);
    std::string stream = w.bytes() + "trailer!";
    Outcome want = run_once(stream, true);
    Outcome got;
    {
        ScopedInflateContext context(0);
        got = run_once(stream, false);
    }
    ASSERT_EQ(want.result, DECODE_OK);
    EXPECT_EQ(describe(got), describe(want));
    EXPECT_EQ(got.reported, 0u);
    EXPECT_TRUE(got.delivered == want.delivered && got.staged == want.staged)
        << "got " << first_difference(got.delivered + got.staged, want.delivered + want.staged);
}

} // namespace
