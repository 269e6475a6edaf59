// Hand-built streams: each invalid one gives its result code, the accepted corner cases
// decode to what they say, and a stream cut short anywhere ends with DECODE_END_OF_INPUT.
#include "common/result.h"
#include "support/deflate_builder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Bytes after every hand-built stream, so that no lookup runs into the end of the input.
const std::string PADDING(8, '\0');

// Symbols not named keep length 0, meaning no code, and each named symbol must be below n, since
// the write is unchecked. The default of 257 is the smallest count a dynamic header can send (HLIT
// 0) and just takes in 256, end of block.
std::vector<unsigned> lit_lengths_with(std::vector<std::pair<unsigned, unsigned>> codes,
                                       unsigned n = 257) {
    std::vector<unsigned> lengths(n, 0);
    for (auto [symbol, length] : codes) lengths[symbol] = length;
    return lengths;
}

// A dynamic block header whose fields are written as given.
std::string raw_dynamic_fields(unsigned hlit, unsigned hdist, unsigned hclen) {
    // Written field by field so that counts above the limits can be sent: HLIT 30 means 257 + 30 =
    // 287 lengths where 286 is the most, HDIST 30 means 31 where 30 is the most. Nothing but zero
    // PADDING follows, and a code-length code read from it would be all zero, which is
    // DECODE_BAD_CODES. The DECODE_BAD_DATA wanted for these rows therefore comes from the count
    // check.
    BitWriter w;
    put_block_header(w, true, 2);
    w.put_bits(hlit, 5);
    w.put_bits(hdist, 5);
    w.put_bits(hclen, 4);
    return w.bytes();
}

// A dynamic header with these code-length symbols (code-length code fitted to them), and
// nl = 257 + hlit, nd = 1 + hdist.
std::string dynamic_with_symbols(unsigned hlit, unsigned hdist,
                                 std::vector<CodeLengthSymbol> symbols) {
    // Symbol 18 stands for 11 + extra zeros, 17 for 3 + extra zeros and 16 for 3 + extra copies of
    // the last length. With hlit and hdist 0 there are 258 lengths to fill, so {18, 127}, {1, 0},
    // {18, 109} gives 138 + 1 + 120 = 259, one too many.
    DynamicHeader h{hlit, hdist, 0, {}, std::move(symbols)};
    // Has to run before the header is written: h starts with no code-length lengths and an HCLEN
    // of 0, and the symbols can't be written without a code for them.
    fit_code_length_code(h);
    BitWriter w;
    put_dynamic_header(w, true, h);
    return w.bytes();
}

// A dynamic header with this code-length code (by symbol); nothing after it matters.
std::string dynamic_with_code_length_code(std::vector<unsigned> cl_lengths) {
    // HCLEN 15 sends 15 + 4 = 19 lengths, so every entry of cl_lengths reaches the decoder,
    // including those late in the transmission order.
    DynamicHeader h{0, 0, 15, std::move(cl_lengths), {}};
    BitWriter w;
    put_dynamic_header(w, true, h);
    return w.bytes();
}

// The body writes straight after the header of a final block and must add its own end of block if
// the stream needs one. It runs before this returns, so callers may capture locals by reference.
std::string fixed_with(const std::function<void(BitWriter&)>& body) {
    BitWriter w;
    put_block_header(w, true, 1);
    body(w);
    return w.bytes();
}

// One final block with the code lengths exactly as given, even when they form no usable code, so
// the decoder is the one to judge them.
std::string dynamic_block(const std::vector<unsigned>& lit, const std::vector<unsigned>& dist,
                          const Tokens& tokens) {
    BitWriter w;
    put_dynamic_block(w, true, lit, dist, tokens);
    return w.bytes();
}

// One row of either table. The invalid rows leave want_output empty, and their test expects no
// output whatever was decoded before the error.
struct Case {
    const char* what;
    std::string stream;
    int want_result;
    std::string want_output; // for accepted streams
};

// Each row is meant to have a single fault, with everything before it valid, so the result code
// can be traced to that fault. Incomplete code sets give DECODE_BAD_DATA; over-subscribed and
// all-zero code-length sets give DECODE_BAD_CODES.
std::vector<Case> invalid_cases() {
    const HuffmanCode lit = fixed_literal_code();
    const HuffmanCode dist = fixed_distance_code();
    // Two codes of 1 bit fill the code space: 'a' is 0 and end of block is 1.
    const auto ab_lit = lit_lengths_with({{'a', 1}, {256, 1}});
    std::vector<Case> cases = {
        {"BTYPE 3",
         [] {
             BitWriter w;
             put_block_header(w, true, 3);
             return w.bytes();
         }(),
         DECODE_BAD_CODES, ""},
        {"BTYPE 3 after a stored block",
         [] {
             // The stored block is good, so the error is met only after bytes have been decoded.
             // They must still not show up in the output.
             BitWriter w;
             put_stored_block(w, false, "kept in the window only");
             put_block_header(w, true, 3);
             return w.bytes();
         }(),
         DECODE_BAD_CODES, ""},
        {"stored NLEN off by one bit",
         [] {
             BitWriter w;
             // The last argument flips bits of NLEN. For LEN 5 the right NLEN is 0xFFFA, and
             // flipping bit 0 makes it 0xFFFB.
             put_stored_block(w, true, "hello", 0x0001);
             return w.bytes();
         }(),
         DECODE_BAD_DATA, ""},
        {"stored NLEN equal to LEN",
         [] {
             BitWriter w;
             // Flipping all 16 bits turns 0xFFFA into 0x0005, which is LEN itself. A decoder that
             // compared the two fields for equality would take this block.
             put_stored_block(w, true, "hello", 0xFFFF);
             return w.bytes();
         }(),
         DECODE_BAD_DATA, ""},
        {"literal/length code 286 in a fixed block",
         fixed_with([&](BitWriter& w) { put_symbol(w, lit, 286); }), DECODE_BAD_DATA, ""},
        {"literal/length code 287 in a fixed block", fixed_with([&](BitWriter& w) {
             // A good literal comes first, so the invalid code is met in the middle of a block and
             // not at its first lookup.
             put_symbol(w, lit, 'x');
             put_symbol(w, lit, 287);
         }),
         DECODE_BAD_DATA, ""},
        {"distance code 30 in a fixed block", fixed_with([&](BitWriter& w) {
             // The literal and the length are valid, which brings the decoder to the distance
             // lookup. Codes 30 and 31 exist in the 5-bit fixed distance code but stand for no
             // distance.
             put_symbol(w, lit, 'a');
             put_length(w, lit, 3);
             put_symbol(w, dist, 30);
         }),
         DECODE_BAD_DATA, ""},
        {"distance code 31 in a fixed block", fixed_with([&](BitWriter& w) {
             put_symbol(w, lit, 'a');
             put_length(w, lit, 10);
             put_symbol(w, dist, 31);
         }),
         DECODE_BAD_DATA, ""},
        {"HLIT 30 (287 lengths)", raw_dynamic_fields(30, 0, 0), DECODE_BAD_DATA, ""},
        {"HLIT 31 (288 lengths)", raw_dynamic_fields(31, 0, 0), DECODE_BAD_DATA, ""},
        {"HDIST 30 (31 lengths)", raw_dynamic_fields(0, 30, 0), DECODE_BAD_DATA, ""},
        {"HDIST 31 (32 lengths)", raw_dynamic_fields(0, 31, 15), DECODE_BAD_DATA, ""},
        {"repeat 18 past the end", dynamic_with_symbols(0, 0, {{18, 127}, {18, 127}}),
         DECODE_BAD_DATA, ""},
        {"repeat 18 one past the end", dynamic_with_symbols(0, 0, {{18, 127}, {1, 0}, {18, 109}}),
         DECODE_BAD_DATA, ""},
        {"repeat 16 one past the end",
         dynamic_with_symbols(0, 0, {{18, 127}, {18, 103}, {1, 0}, {16, 3}}), DECODE_BAD_DATA, ""},
        {"repeat 17 past the end",
         dynamic_with_symbols(0, 0, {{18, 127}, {18, 101}, {1, 0}, {17, 7}}), DECODE_BAD_DATA, ""},
        {"repeat 16 past the end",
         dynamic_with_symbols(0, 1, {{1, 0}, {18, 127}, {18, 107}, {16, 3}}), DECODE_BAD_DATA, ""},
        {"code-length code with one length", dynamic_with_code_length_code([] {
             // A single 1-bit code fills half of the code space. That is accepted for
             // literal/length and distance codes (see accepted_cases) but not for the code-length
             // code.
             std::vector<unsigned> l(19, 0);
             l[18] = 1;
             return l;
         }()),
         DECODE_BAD_DATA, ""},
        {"code-length code incomplete", dynamic_with_code_length_code([] {
             // The lengths fill 1/2 + 1/4 + 1/8 = 7/8 of the code space, so one 3-bit pattern has
             // no symbol.
             std::vector<unsigned> l(19, 0);
             l[0] = 1;
             l[1] = 2;
             l[18] = 3;
             return l;
         }()),
         DECODE_BAD_DATA, ""},
        {"code-length code over-subscribed", dynamic_with_code_length_code([] {
             // Three 1-bit codes need 3/2 of the code space, where only two such codes exist.
             std::vector<unsigned> l(19, 0);
             l[0] = l[1] = l[2] = 1;
             return l;
         }()),
         DECODE_BAD_CODES, ""},
        {"code-length code all zero", dynamic_with_code_length_code(std::vector<unsigned>(19, 0)),
         DECODE_BAD_CODES, ""},
        {"literal/length lengths incomplete",
         dynamic_block(lit_lengths_with({{'a', 1}, {256, 2}}), {1, 1}, {}), DECODE_BAD_DATA, ""},
        {"literal/length lengths over-subscribed",
         dynamic_block(lit_lengths_with({{'a', 1}, {'b', 1}, {256, 1}}), {1, 1}, {}),
         DECODE_BAD_CODES, ""},
        {"a match in a block with no distance codes",
         [] {
             // The header is valid by itself, as an all-zero distance set is allowed while no
             // match uses it. The error is due only when length symbol 257 asks for a distance.
             // The symbols are put one by one because there is no distance code to write a match
             // with.
             auto lengths = lit_lengths_with({{'a', 1}, {256, 2}, {257, 2}}, 258);
             BitWriter w;
             put_dynamic_header(w, true, dynamic_header(lengths, {0}));
             HuffmanCode code = make_code(lengths);
             put_symbol(w, code, 'a');
             put_symbol(w, code, 257); // length 3; a distance code would follow
             return w.bytes();
         }(),
         DECODE_BAD_DATA, ""},
        {"single distance code of 2 bits (nd = 1)",
         dynamic_block(lit_lengths_with({{'a', 1}, {256, 2}, {257, 2}}, 258), {2},
                       {literal('a'), match(3, 1)}),
         DECODE_BAD_DATA, ""},
        {"single distance code of 2 bits among zeros (nd = 3)",
         dynamic_block(ab_lit, {0, 0, 2}, literals("a")), DECODE_BAD_DATA, ""},
        {"single literal/length code of 2 bits",
         dynamic_block(lit_lengths_with({{256, 2}}), {1}, {}), DECODE_BAD_DATA, ""},
        {"no end-of-block code",
         [] {
             // 'a' and 'b' form a complete code, so only the zero length of symbol 256 is wrong.
             // Were the header accepted, the zero PADDING would decode as a run of 'a' until the
             // input ended, with another result.
             BitWriter w;
             put_dynamic_header(w, true,
                                dynamic_header(lit_lengths_with({{'a', 1}, {'b', 1}}), {1}));
             return w.bytes();
         }(),
         DECODE_BAD_DATA, ""},
        {"repeat code 16 first",
         [&] {
             // Only the leading 16 is at fault, having no length before it to repeat. Taken as
             // three zeros, it would make the rest fit exactly: 3 + 94 zeros up to 'a' (97), its
             // length 1, 138 + 20 zeros up to 256, its length 1 and one distance length, 258 in
             // all.
             std::vector<CodeLengthSymbol> symbols = {{16, 0}, {18, 83}, {1, 0}, {18, 127},
                                                      {18, 9}, {1, 0},   {1, 0}};
             DynamicHeader h{0, 0, 0, {}, symbols};
             fit_code_length_code(h);
             BitWriter w;
             put_dynamic_header(w, true, h);
             // The body matches the codes that reading would give, so a decoder that assumes a
             // previous length of 0 would accept the stream and output "aaa".
             put_body(w, make_code(ab_lit), make_code({1}), literals("aaa"));
             return w.bytes();
         }(),
         DECODE_BAD_DATA, ""},
        {"distance too far back at the start", fixed_with([&](BitWriter& w) {
             // One byte has been output, so distance 2 points one byte before the start.
             put_body(w, lit, dist, {literal('a'), match(3, 2)});
         }),
         DECODE_BAD_DATA, ""},
        {"distance 32768 at the start", fixed_with([&](BitWriter& w) {
             // 32768 is the largest distance DEFLATE can express, so the code itself is valid and
             // only the two bytes of history make it wrong.
             put_body(w, lit, dist, {literal('a'), literal('b'), match(258, 32768)});
         }),
         DECODE_BAD_DATA, ""},
        {"distance one past a stored block",
         [&] {
             // History counts across blocks: the stored block leaves 5 bytes, and distance 6 is
             // the first that reaches too far.
             BitWriter w;
             put_stored_block(w, false, "abcde");
             put_block_header(w, true, 1);
             put_body(w, lit, dist, {match(4, 6)});
             return w.bytes();
         }(),
         DECODE_BAD_DATA, ""},
    };
    return cases;
}

std::vector<Case> accepted_cases() {
    const HuffmanCode lit = fixed_literal_code();
    const HuffmanCode dist = fixed_distance_code();
    const auto ab_lit = lit_lengths_with({{'a', 1}, {256, 1}});
    // 'a', 256, 257 and 259 of 2 bits (nl = 260), distance lengths 2, 2, 2, 2: the lengths
    // are sent as a run of 2s from symbol 259 on into the distance lengths, one 2 and then
    // one repeat code 16.
    const std::vector<CodeLengthSymbol> across = {{18, 86}, {2, 0}, {18, 127}, {18, 9}, {2, 0},
                                                  {2, 0},   {0, 0}, {2, 0},    {16, 1}};
    // Lengths 3 and 5 are symbols 257 and 259, and distances 1, 2 and 4 are distance codes 0, 1
    // and 3, so the body needs only symbols that have a code. The output is 1 + 3 + 5 + 5 = 14
    // times 'a'.
    const Tokens across_tokens = {literal('a'), match(3, 1), match(5, 2), match(5, 4)};
    std::vector<Case> cases = {
        {"final empty stored block",
         [] {
             BitWriter w;
             put_stored_block(w, true, "");
             return w.bytes();
         }(),
         DECODE_OK, ""},
        {"empty fixed block",
         [] {
             BitWriter w;
             put_fixed_block(w, true, {});
             return w.bytes();
         }(),
         DECODE_OK, ""},
        {"single distance code with nd = 1",
         dynamic_block(lit_lengths_with({{'a', 1}, {256, 2}, {257, 2}}, 258), {1},
                       {literal('a'), match(3, 1)}),
         DECODE_OK, "aaaa"},
        {"lengths run from literal/length into distance through one repeat",
         [&] {
             // HLIT 3 and HDIST 3 ask for 260 + 4 = 264 lengths. The symbols give 97 + 1 + 138 +
             // 20 + 1 + 1 + 1 + 1 = 260, and {16, 1} then repeats the 2 of symbol 259 four times,
             // all of them distance lengths. A decoder that forgot the last length between the two
             // sets would fail here.
             DynamicHeader h{3, 3, 0, {}, across};
             fit_code_length_code(h);
             BitWriter w;
             put_dynamic_header(w, true, h);
             // Must describe the same code as the symbols in across, or the body would be written
             // with other bits than the decoder expects.
             auto lengths = lit_lengths_with({{'a', 2}, {256, 2}, {257, 2}, {259, 2}}, 260);
             put_body(w, make_code(lengths), make_code({2, 2, 2, 2}), across_tokens);
             return w.bytes();
         }(),
         DECODE_OK, expand_tokens("", across_tokens)},
        // RFC 1951 3.2.7: one distance code of one bit, or none at all; and a literal/length
        // set whose only code (end of block) has one bit.
        {"distance lengths all zero (one)", dynamic_block(ab_lit, {0}, literals("aa")), DECODE_OK,
         "aa"},
        {"distance lengths all zero (thirty)",
         dynamic_block(ab_lit, std::vector<unsigned>(30, 0), literals("a")), DECODE_OK, "a"},
        {"single distance code of 1 bit among zeros (nd = 2)",
         dynamic_block(lit_lengths_with({{'a', 1}, {256, 2}, {257, 2}}, 258), {1, 0},
                       {literal('a'), match(3, 1)}),
         DECODE_OK, "aaaa"},
        {"single distance code of 1 bit among zeros (nd = 30)",
         [&] {
             std::vector<unsigned> dist(30, 0);
             // With 286 literal/length and 30 distance lengths, this row also has both counts at
             // their maximum, one below the refused HLIT 30 and HDIST 30.
             dist[29] = 1;
             return dynamic_block(lit_lengths_with({{'a', 1}, {256, 2}, {285, 2}}, 286), dist,
                                  {literal('a')});
         }(),
         DECODE_OK, "a"},
        {"only code end of block, 1 bit", dynamic_block(lit_lengths_with({{256, 1}}), {1}, {}),
         DECODE_OK, ""},
        {"match of 258 at distance 1 after one literal", fixed_with([&](BitWriter& w) {
             // The match is longer than its distance, so it has to copy bytes it has just written:
             // 1 + 258 = 259 in all.
             put_body(w, lit, dist, {literal('z'), match(258, 1)});
         }),
         DECODE_OK, std::string(259, 'z')},
        {"distance reaching exactly the first byte", fixed_with([&](BitWriter& w) {
             // Distance 3 equals the number of bytes output so far, the farthest allowed. Copying
             // 7 from there repeats "abc" twice and adds one 'a'.
             put_body(w, lit, dist, {literal('a'), literal('b'), literal('c'), match(7, 3)});
         }),
         DECODE_OK, "abcabcabca"},
    };
    // End of block 1 bit long while its lookup takes 9: the stored block's LEN, NLEN and
    // data start in bytes already fetched (for most of these bit positions).
    std::vector<unsigned> wide(257, 9);
    // The code stays complete: 256 codes of 9 bits fill one half of the code space and this 1-bit
    // code the other.
    wide[256] = 1;
    // Each further literal adds 9 bits, moving the end of the block on by one bit position within
    // its byte, so k from 1 to 8 covers all eight positions.
    for (size_t k = 1; k <= 8; ++k) {
        std::string text = std::string("abcdefgh").substr(0, k);
        BitWriter w;
        put_dynamic_block(w, false, wide, {1, 1}, literals(text));
        put_stored_block(w, true, "stored after");
        cases.push_back({"stored block after a dynamic block ending with bytes held", w.bytes(),
                         DECODE_OK, text + "stored after"});
    }
    return cases;
}

} // namespace

TEST(InflateInvalid, EachInvalidStreamHasItsResult) {
    for (const Case& c : invalid_cases())
        for (bool reference : {true, false}) {
            DecodeRun run = run_decoder(c.stream + PADDING, reference);
            EXPECT_EQ(run.result, c.want_result)
                << "decode(" << c.what << (reference ? ", reference" : ", fast") << "): got "
                << run.result << ", want " << c.want_result;
            // Holds also for rows that decode literals or a whole stored block before the fault.
            EXPECT_EQ(run.output, "") << c.what << ": undrained output was handed on";
        }
}

TEST(InflateInvalid, AcceptedCornerCases) {
    for (const Case& c : accepted_cases())
        for (bool reference : {true, false}) {
            std::string who = std::string(c.what) + (reference ? ", reference" : ", fast");
            DecodeRun run = run_decoder(c.stream + PADDING, reference);
            EXPECT_EQ(run.result, c.want_result)
                << "decode(" << who << "): got " << run.result << ", want " << c.want_result;
            EXPECT_EQ(run.output, c.want_output) << "decode(" << who << ")";
            // The decoder must hand back whole bytes it fetched but did not use, so that what
            // follows the stream starts at the right byte.
            EXPECT_EQ(run.rest, PADDING) << "input after decode(" << who << ")";
        }
}

// zlib's inflate (raw, windowBits -15) as a black box: accepted with its output, or not.
struct ZlibVerdict {
    // True only if zlib reached the end of the stream; running out of input counts as refused.
    bool accepted;
    std::string output;
};
ZlibVerdict zlib_inflate_raw(const std::string& stream) {
    // Zeroed fields make zlib use its own allocator and start with no input.
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return {false, "inflateInit2 failed"};
    // The cast only satisfies the type of next_in; inflate reads the input and does not write to
    // it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string output;
    int ret = Z_OK;
    while (ret == Z_OK) {
        unsigned char piece[4096];
        z.next_out = piece;
        z.avail_out = sizeof piece;
        ret = inflate(&z, Z_NO_FLUSH);
        // Appended whatever ret is, since the call that ends the stream usually delivers bytes
        // too.
        output.append(reinterpret_cast<char*>(piece), sizeof piece - z.avail_out);
        // Room left in piece shows that zlib has nothing more to deliver. With piece full, the
        // loop must go on even without input, as output may still be pending.
        if (ret == Z_OK && z.avail_in == 0 && z.avail_out != 0) break; // wants more input
    }
    inflateEnd(&z);
    return {ret == Z_STREAM_END, output};
}

// Every row above, invalid or accepted, is judged as zlib judges it: the decoders accept
// exactly the code sets zlib's inflate accepts (RFC 1951 3.2.7 allows one distance code of
// one bit and no distance codes at all).
TEST(InflateInvalid, SameVerdictAsZlib) {
    for (const Case& c : invalid_cases()) {
        ZlibVerdict z = zlib_inflate_raw(c.stream + PADDING);
        // Only the verdict is compared: zlib hands on the bytes it decoded before an error, while
        // the decoders here hand on none.
        EXPECT_FALSE(z.accepted) << "zlib(" << c.what << "): accepted, want refused";
    }
    for (const Case& c : accepted_cases()) {
        ZlibVerdict z = zlib_inflate_raw(c.stream + PADDING);
        EXPECT_TRUE(z.accepted) << "zlib(" << c.what << "): refused, want accepted";
        EXPECT_EQ(z.output, c.want_output) << "zlib(" << c.what << ")";
    }
}

// A far distance is invalid in a new stream even after an earlier stream filled the window.
TEST(InflateInvalid, FarDistanceInASecondStream) {
    BitWriter first;
    // 40000 bytes are more than the 32768 of a DEFLATE window but still fit one stored block,
    // whose LEN goes up to 65535.
    put_stored_block(first, true, std::string(40000, 'q'));
    BitWriter second;
    // Only one byte of this stream precedes the match, yet a window kept from the first stream
    // would have a 'q' at distance 1000.
    put_fixed_block(second, true, {literal('a'), match(3, 1000)});
    for (bool reference : {true, false}) {
        // Has to come right before the second run, with the same decoder, to leave its old data
        // behind.
        ASSERT_EQ(run_decoder(first.bytes(), reference).result, DECODE_OK);
        DecodeRun run = run_decoder(second.bytes() + PADDING, reference);
        EXPECT_EQ(run.result, DECODE_BAD_DATA) << (reference ? "reference" : "fast");
    }
}

// Stored and fixed final blocks end without reading ahead: a stream that is the whole input
// decodes without running into its end.
TEST(InflateInvalid, StoredAndFixedFinalBlocksReadNothingAhead) {
    struct Row {
        const char* what;
        std::string stream;
        std::string want;
    } rows[] = {
        {"stored",
         [] {
             BitWriter w;
             put_stored_block(w, true, "plain bytes");
             return w.bytes();
         }(),
         "plain bytes"},
        {"fixed",
         [] {
             BitWriter w;
             put_fixed_block(w, true, literals("fixed"));
             return w.bytes();
         }(),
         "fixed"},
        {"fixed after stored",
         [] {
             BitWriter w;
             put_stored_block(w, false, "one ");
             // After "one two" distance 4 lands on the space from the stored block, so the match
             // copies " two" across the block boundary.
             put_fixed_block(w, true, {literal('t'), literal('w'), literal('o'), match(4, 4)});
             return w.bytes();
         }(),
         "one two two"},
    };
    for (const Row& r : rows)
        for (bool reference : {true, false}) {
            // No PADDING here: a decoder that asked for even one byte too many would end with
            // DECODE_END_OF_INPUT.
            DecodeRun run = run_decoder(r.stream, reference);
            EXPECT_EQ(run.result, DECODE_OK) << r.what;
            EXPECT_EQ(run.output, r.want) << r.what;
            EXPECT_EQ(run.rest, "") << r.what;
        }
}

// Every proper prefix of a good stream ends with DECODE_END_OF_INPUT, which the gzip path
// reports as "unexpected end of file" with status 2 (tests/gzip/gzip_path_test.cpp).
TEST(InflateInvalid, TruncatedStreamsEndWithEndOfInput) {
    struct Row {
        const char* what;
        std::string stream;
        size_t step; // prefixes tried: every step-th length
    } rows[] = {
        {"stored",
         [] {
             BitWriter w;
             // With two blocks, the cuts fall inside headers, lengths and data, and also between a
             // complete block and the final one.
             put_stored_block(w, false, "first");
             put_stored_block(w, true, "second");
             return w.bytes();
         }(),
         1},
        {"fixed",
         [] {
             BitWriter w;
             put_fixed_block(w, true, {literal('a'), literal('b'), match(20, 2), literal('c')});
             return w.bytes();
         }(),
         1},
        {"dynamic",
         [] {
             BitWriter w;
             put_dynamic_block(w, true, lz77_tokens("", "a dynamic block, a dynamic block."));
             return w.bytes();
         }(),
         1},
        {"zlib, level 9", zlib_deflate(std::string(3000, 'x') + "tail of the text", 9), 1},
        {"zlib, several blocks",
         zlib_deflate_steps({{std::string(1000, 'y'), 0, Z_DEFAULT_STRATEGY, Z_BLOCK},
                             {"middle part middle part", 6, Z_FIXED, Z_SYNC_FLUSH},
                             {"last part", 9, Z_DEFAULT_STRATEGY, Z_FINISH}}),
         13},
    };
    for (const Row& r : rows) {
        // Shows first that the uncut stream is good, so a failing prefix can be put down to the
        // cut alone.
        ASSERT_EQ(run_decoder(r.stream, true).result, DECODE_OK) << r.what << " (whole)";
        // Starts with the empty input and stops short of the whole stream; a step of 13 tries
        // lengths 0, 13, 26 and so on.
        for (size_t length = 0; length < r.stream.size(); length += r.step)
            for (bool reference : {true, false}) {
                std::string prefix = r.stream.substr(0, length);
                // PADDING is left out on purpose, since zero bytes after the cut could be decoded
                // as stream data and change the result.
                EXPECT_EQ(run_decoder(prefix, reference).result, DECODE_END_OF_INPUT)
                    << r.what << " cut to " << length << " bytes ("
                    << (reference ? "reference" : "fast") << ")";
            }
    }
}
