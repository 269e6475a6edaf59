// deflate_builder.h: building DEFLATE streams (RFC 1951) bit by bit for the decoder tests,
// gzip members (RFC 1952) around them (support/tar_builder.h makes what goes inside), and a harness
// that runs the decoder in-process on bytes held in memory.
#pragma once

#include "support/run_vorlix.h"

#include <cstdint>
#include <string>
#include <vector>

// Bits least significant first, as RFC 1951 3.1.1 packs them.
class BitWriter {
  public:
    // The low `count` bits of value (count <= 32), least significant first.
    void put_bits(uint32_t value, unsigned count);
    // A Huffman code of `length` bits, most significant bit first.
    void put_code(uint32_t code, unsigned length);
    // Zero bits up to the next byte boundary.
    void align();
    // Whole bytes; the writer must stand on a byte boundary.
    void put_bytes(const std::string& bytes);
    bool aligned() const { return fill_ == 0; }
    // The bytes written, the last partial byte padded with zero bits.
    std::string bytes() const;

  private:
    std::string out_;
    uint32_t pending_ = 0; // bits not yet making a whole byte
    unsigned fill_ = 0;    // how many
};

// A canonical Huffman code (RFC 1951 3.2.2): codes[s] has lengths[s] bits (0: unused).
struct HuffmanCode {
    std::vector<unsigned> lengths;
    std::vector<uint32_t> codes;
};
HuffmanCode make_code(const std::vector<unsigned>& lengths);
// The fixed codes of RFC 1951 3.2.6: 288 literal/length symbols, and 32 distance symbols of
// 5 bits (30 and 31 included so that invalid streams can use them).
HuffmanCode fixed_literal_code();
HuffmanCode fixed_distance_code();
// Lengths over n symbols giving a complete code to the symbols in `used` (two or more);
// one used symbol gets length 1 (an incomplete code).
std::vector<unsigned> complete_lengths(unsigned n, const std::vector<unsigned>& used);

// A literal (length 0) or a length/distance match.
struct Token {
    uint8_t literal;
    unsigned length;
    unsigned distance;
};
inline Token literal(uint8_t byte) {
    return {byte, 0, 0};
}
inline Token match(unsigned length, unsigned distance) {
    return {0, length, distance};
}
using Tokens = std::vector<Token>;
// Tokens for all of `text` (one literal each).
Tokens literals(const std::string& text);
// Greedy LZ77 over `data`, with matches reaching back into `history` (the output before
// it) and into data itself, up to 32768 bytes back.
Tokens lz77_tokens(const std::string& history, const std::string& data);
// What the tokens decode to after `history`.
std::string expand_tokens(const std::string& history, const Tokens& tokens);

// BFINAL and BTYPE.
void put_block_header(BitWriter& w, bool final, unsigned type);
// A stored block: header, alignment, LEN, NLEN, the bytes. nlen_flip is XORed into NLEN.
void put_stored_block(BitWriter& w, bool final, const std::string& data, uint16_t nlen_flip = 0);
void put_symbol(BitWriter& w, const HuffmanCode& code, unsigned symbol);
// The symbols of a length (3..258) or a distance (1..32768), with their extra bits.
void put_length(BitWriter& w, const HuffmanCode& lit, unsigned length);
void put_distance(BitWriter& w, const HuffmanCode& dist, unsigned distance);
// The tokens, then the end-of-block symbol (unless end_of_block is false).
void put_body(BitWriter& w, const HuffmanCode& lit, const HuffmanCode& dist, const Tokens& tokens,
              bool end_of_block = true);
void put_fixed_block(BitWriter& w, bool final, const Tokens& tokens);

// One code-length symbol of a dynamic header: 0..15 a length, 16/17/18 a repeat with the
// value of its extra bits.
struct CodeLengthSymbol {
    unsigned symbol;
    unsigned extra;
};
// The lengths as code-length symbols, runs folded into repeat codes 16, 17 and 18.
std::vector<CodeLengthSymbol> fold_lengths(const std::vector<unsigned>& lengths);
// The fields of a dynamic block header as they are sent. Every field can be set by hand.
struct DynamicHeader {
    unsigned hlit;                         // number of literal/length lengths - 257
    unsigned hdist;                        // number of distance lengths - 1
    unsigned hclen;                        // number of code-length lengths sent - 4
    std::vector<unsigned> cl_lengths;      // 19 code-length code lengths, by symbol
    std::vector<CodeLengthSymbol> symbols; // the literal/length and distance lengths
};
// Sets cl_lengths and hclen to a code-length code complete over the symbols used.
void fit_code_length_code(DynamicHeader& header);
// A consistent header for these lengths (code-length code complete over what is used).
DynamicHeader dynamic_header(const std::vector<unsigned>& lit_lengths,
                             const std::vector<unsigned>& dist_lengths);
// The block header bits and the dynamic header.
void put_dynamic_header(BitWriter& w, bool final, const DynamicHeader& header);
// A whole dynamic block with codes of these lengths.
void put_dynamic_block(BitWriter& w, bool final, const std::vector<unsigned>& lit_lengths,
                       const std::vector<unsigned>& dist_lengths, const Tokens& tokens);
// A dynamic block whose codes are complete over the symbols the tokens use.
void put_dynamic_block(BitWriter& w, bool final, const Tokens& tokens);

// zlib as the reference compressor: raw DEFLATE (windowBits -15).
std::string zlib_deflate(const std::string& data, int level, int strategy = 0);
// A raw stream built by a sequence of steps, each compressing a piece of data with its own
// level and strategy (through deflateParams) and ending with its own flush mode.
struct DeflateStep {
    std::string data;
    int level;
    int strategy;
    int flush; // Z_NO_FLUSH, Z_BLOCK, Z_SYNC_FLUSH, Z_FULL_FLUSH; the last step finishes
};
std::string zlib_deflate_steps(const std::vector<DeflateStep>& steps);
uint32_t crc32_of(const std::string& data);

// Gzip member framing (RFC 1952 2.3). Strings are written when their flag is set, with
// their terminating zero unless `unterminated`.
struct GzipHeader {
    uint8_t id1 = 0x1f;
    uint8_t id2 = 0x8b;
    uint8_t method = 8;
    uint8_t flags = 0;
    std::string extra; // FEXTRA (0x04): written after XLEN
    std::string name;
    std::string comment;
    bool unterminated = false;
    // FHCRC (0x02): the low 16 bits of the CRC-32 of the header bytes, XORed with this
    // (non-zero for a wrong one).
    uint16_t hcrc_flip = 0;
};
std::string gzip_header(const GzipHeader& header);
std::string gzip_trailer(uint32_t crc, uint32_t isize);
// A whole member: header, zlib's DEFLATE data at `level`, the right trailer.
std::string gzip_member(const std::string& data, int level = 6, const GzipHeader& header = {});
// DEFLATE data for `data` that ends on a byte boundary with nothing read ahead (zlib's data
// closed by a sync flush and a final empty stored block).
std::string deflate_ending_aligned(const std::string& data);

// Runs the vorlix binary on a file holding `file_bytes`, in an empty directory; the tree is
// what it left there. It runs with one thread and with several, which must agree
// (run_vorlix_both_ways); the single-threaded run is returned.
struct GzipRun {
    int status;
    std::vector<std::string> lines;
    std::string output;
    Tree tree;
};
GzipRun run_vorlix_on(const std::string& file_bytes);

// Runs decode_deflate_stream on `input` with the chosen decoder, capturing every chunk the
// staging buffer hands on (instead of the tar consumer), then flush_stage as the gzip path
// does unless the run ended there (input or sink). The sink refuses every chunk after the
// first `refuse_after`.
struct DecodeRun {
    int result;
    std::string output;           // every byte handed on, in order
    std::vector<uint32_t> chunks; // the sizes of the chunks handed on
    size_t chunks_during_decode;  // how many of them before flush_stage
    std::string rest;             // the input after where decoding left it
    uint32_t crc;                 // the CRC register over the output
    uint64_t chunks_used;         // the parallel decoder's chunks whose output was taken
};
DecodeRun run_decoder(const std::string& input, bool reference, size_t refuse_after = SIZE_MAX);
// The same through the parallel decoder, with chunks of `chunk` compressed bytes and
// `workers` decoding threads.
DecodeRun run_parallel_decoder(const std::string& input, size_t chunk, unsigned workers,
                               size_t refuse_after = SIZE_MAX);

// "size 2048 got 5 bytes" style summary of where two byte strings first differ.
std::string first_difference(const std::string& got, const std::string& want);
