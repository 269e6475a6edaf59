// deflate_builder.cpp: DEFLATE writer, gzip and tar framing, in-process decoder harness.
#include "support/deflate_builder.h"

#include "common/input.h"
#include "common/report.h"
#include "common/result.h"
#include "gzip/crc32.h"
#include "inflate/inflate.h"
#include "inflate/parallel_inflate.h"
#include "inflate/window.h"
#include "support/inflate_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <zlib.h>

// ---- bits ------------------------------------------------------------------------------

void BitWriter::put_bits(uint32_t value, unsigned count) {
    // Bits leave value lowest first and fill each output byte from its low end, as DEFLATE packs
    // them: put_bits(6, 3) writes 0, 1, 1. Bits of value above count are ignored.
    for (unsigned i = 0; i < count; ++i) {
        pending_ |= ((value >> i) & 1u) << fill_;
        // A full byte moves to out_ at once, so between calls fill_ stays in 0..7 and pending_
        // holds just the unfinished byte.
        if (++fill_ == 8) {
            out_.push_back(static_cast<char>(pending_));
            pending_ = 0;
            fill_ = 0;
        }
    }
}

// Huffman codes go highest bit first, the reverse of put_bits: code 6 of length 3 is written 1, 1,
// 0. Sending a code through put_bits in one call would reverse it.
void BitWriter::put_code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) put_bits((code >> i) & 1u, 1);
}

// Pads with zero bits to the next byte boundary: with 3 bits pending it adds 5, and on a boundary
// it adds nothing.
void BitWriter::align() {
    if (fill_) put_bits(0, 8 - fill_);
}

void BitWriter::put_bytes(const std::string& bytes) {
    // The bytes are appended straight to out_, past pending_, so bits still waiting there would
    // come out after them; callers align first.
    if (fill_) throw std::logic_error("put_bytes off a byte boundary");
    out_ += bytes;
}

// Works on a copy, so writing can go on afterwards. An unfinished last byte is included, its
// unused high bits zero.
std::string BitWriter::bytes() const {
    std::string all = out_;
    if (fill_) all.push_back(static_cast<char>(pending_));
    return all;
}

// ---- codes -----------------------------------------------------------------------------

HuffmanCode make_code(const std::vector<unsigned>& lengths) {
    // RFC 1951 3.2.2: count per length, first code per length, then codes in symbol order.
    unsigned count[17] = {};
    // Lengths may be 0 (no code) to 16, the last index of count. Nothing checks that they form a
    // complete code, so incomplete and oversubscribed sets get codes too.
    for (unsigned l : lengths) ++count[l];
    // Symbols without a code must not shift the first code of length 1, which is computed from
    // count[0].
    count[0] = 0;
    uint32_t next[17] = {};
    uint32_t code = 0;
    for (unsigned bits = 1; bits <= 16; ++bits) {
        // For lengths {2, 1, 3, 3} the first codes are 0 for one bit, (0 + 1) << 1 = 2 for two and
        // (2 + 1) << 1 = 6 for three, so the symbols get 10, 0, 110 and 111.
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    HuffmanCode h{lengths, std::vector<uint32_t>(lengths.size(), 0)};
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) h.codes[s] = next[lengths[s]]++;
    return h;
}

// All 288 symbols take part although length_symbol stops at 285: the last two are needed to place
// the 8-bit codes and to fill the code space.
HuffmanCode fixed_literal_code() {
    std::vector<unsigned> lengths(288);
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    return make_code(lengths);
}

// 32 codes of 5 bits fill the space exactly; distance_symbol uses just 0 to 29.
HuffmanCode fixed_distance_code() {
    return make_code(std::vector<unsigned>(32, 5));
}

// Gives the symbols in used, each below n, nearly equal lengths that leave no code space over, and
// the others 0. Symbols earlier in used get the shorter codes.
std::vector<unsigned> complete_lengths(unsigned n, const std::vector<unsigned>& used) {
    std::vector<unsigned> lengths(n, 0);
    size_t m = used.size();
    if (m == 0) return lengths;
    // The formula below would give a lone symbol length 0, which means no code; it gets one bit
    // instead, leaving half of the code space unused.
    if (m == 1) {
        lengths[used[0]] = 1;
        return lengths;
    }
    // k = ceil(log2 m): 2^k - m codes of k - 1 bits and the rest of k bits fill the space.
    unsigned k = 0;
    while ((size_t{1} << k) < m) ++k;
    // For 5 symbols k is 3 and shorter is 3, so the lengths are 2, 2, 2, 3, 3: 3/4 + 2/8 = 1. When
    // m is a power of two, shorter is 0 and all get k bits.
    size_t shorter = (size_t{1} << k) - m;
    for (size_t i = 0; i < m; ++i) lengths[used[i]] = i < shorter ? k - 1 : k;
    return lengths;
}

// ---- tokens ----------------------------------------------------------------------------

Tokens literals(const std::string& text) {
    Tokens t;
    // The cast keeps bytes above 127 from turning negative where char is signed.
    for (char c : text) t.push_back(literal(static_cast<uint8_t>(c)));
    return t;
}

// Greedy matching over hash chains. Matches may reach back into history, but tokens are made for
// data alone, so expand_tokens needs the same history to restore it.
Tokens lz77_tokens(const std::string& history, const std::string& data) {
    const std::string all = history + data;
    const size_t start = history.size();
    // Reads three bytes from i, so callers check that they exist. Different triples may share a
    // hash; that costs time but not correctness, as candidates are compared byte by byte.
    auto hash = [&](size_t i) {
        return (static_cast<uint8_t>(all[i]) << 10 ^ static_cast<uint8_t>(all[i + 1]) << 5 ^
                static_cast<uint8_t>(all[i + 2])) &
               0xFFFF;
    };
    // head holds the latest position inserted for a hash, prev[i] the one before i with the same
    // hash; -1 ends a chain.
    std::vector<long> head(0x10000, -1), prev(all.size(), -1);
    auto insert = [&](size_t i) {
        if (i + 3 > all.size()) return;
        size_t h = hash(i);
        prev[i] = head[h];
        head[h] = static_cast<long>(i);
    };
    for (size_t i = 0; i < start; ++i) insert(i);
    Tokens tokens;
    size_t i = start;
    while (i < all.size()) {
        size_t best = 0, best_distance = 0;
        if (i + 3 <= all.size()) {
            int tries = 64;
            // The chain runs from the newest position to the oldest, so distances only grow: the
            // first one beyond the 32768 window ends the search. At most 64 candidates are tried.
            for (long c = head[hash(i)]; c >= 0 && tries-- > 0; c = prev[c]) {
                size_t distance = i - static_cast<size_t>(c);
                if (distance > 32768) break;
                // The match may run past i into the bytes being matched. For "aaaa" the first
                // token is a literal and the second a match of length 3 at distance 1.
                size_t len = 0;
                while (len < 258 && i + len < all.size() && all[c + len] == all[i + len]) ++len;
                // Strictly longer, so among equal lengths the nearest candidate, found first, is
                // kept.
                if (len > best) {
                    best = len;
                    best_distance = distance;
                }
            }
        }
        // DEFLATE has no match shorter than 3; a candidate that merely shares the hash can come
        // out shorter.
        if (best >= 3) {
            tokens.push_back(
                match(static_cast<unsigned>(best), static_cast<unsigned>(best_distance)));
            // The positions inside the match go into the chains too, so that later matches can
            // start there.
            for (size_t j = 0; j < best; ++j) insert(i + j);
            i += best;
        } else {
            tokens.push_back(literal(static_cast<uint8_t>(all[i])));
            insert(i);
            ++i;
        }
    }
    return tokens;
}

// The inverse of lz77_tokens. A token of length 0 is a literal; the result leaves out history.
std::string expand_tokens(const std::string& history, const Tokens& tokens) {
    std::string all = history;
    for (const Token& t : tokens) {
        if (t.length == 0) {
            all.push_back(static_cast<char>(t.literal));
            continue;
        }
        // Distances count back through the output so far and history together, so a match may
        // begin in history but not before it.
        if (t.distance > all.size()) throw std::logic_error("match before the start");
        size_t from = all.size() - t.distance;
        // Copies one byte at a time because source and target may overlap: after "a", a match of
        // length 3 at distance 1 reads bytes it has just written and gives "aaaa".
        for (unsigned j = 0; j < t.length; ++j) all.push_back(all[from + j]);
    }
    return all.substr(history.size());
}

// ---- blocks ----------------------------------------------------------------------------

// RFC 1951 3.2.5, derived rather than tabulated: length symbol 257 + i, distance code c.
static void length_symbol(unsigned length, unsigned* symbol, unsigned* extra_bits,
                          unsigned* extra_value) {
    if (length < 3 || length > 258) throw std::logic_error("length out of range");
    // 258 has symbol 285 to itself, without extra bits. The loop below would instead code it as
    // symbol 284 with extra value 31 (227 + 31).
    if (length == 258) {
        *symbol = 285;
        *extra_bits = 0;
        *extra_value = 0;
        return;
    }
    // Searches downwards for the largest base not above length; base 3 at i = 0 ends the loop at
    // the latest. Length 20 stops at i = 12, base (4 << 2) + 3 = 19: symbol 269, 2 extra bits,
    // value 1.
    for (unsigned i = 27;; --i) {
        unsigned e = i < 8 ? 0 : (i - 4) / 4;
        unsigned base = i < 8 ? 3 + i : ((4 + (i & 3)) << e) + 3;
        if (length >= base) {
            *symbol = 257 + i;
            *extra_bits = e;
            *extra_value = length - base;
            return;
        }
    }
}

static void distance_symbol(unsigned distance, unsigned* symbol, unsigned* extra_bits,
                            unsigned* extra_value) {
    if (distance < 1 || distance > 32768) throw std::logic_error("distance out of range");
    // The same search with two codes per extra-bit count instead of four. Distance 100 stops at c
    // = 13, base (3 << 5) + 1 = 97: 5 extra bits, value 3. Base 1 at c = 0 ends the loop.
    for (unsigned c = 29;; --c) {
        unsigned e = c < 4 ? 0 : c / 2 - 1;
        unsigned base = c < 4 ? c + 1 : ((2 + (c & 1)) << e) + 1;
        if (distance >= base) {
            *symbol = c;
            *extra_bits = e;
            *extra_value = distance - base;
            return;
        }
    }
}

// The type is 0 for stored, 1 for fixed and 2 for dynamic codes. The reserved value 3 is written
// as well, without complaint.
void put_block_header(BitWriter& w, bool final, unsigned type) {
    w.put_bits(final ? 1 : 0, 1);
    w.put_bits(type, 2);
}

// nlen_flip selects bits of NLEN to invert; 0 gives a valid block. For 3 bytes NLEN is 0xFFFC, and
// a flip of 1 makes it 0xFFFD.
void put_stored_block(BitWriter& w, bool final, const std::string& data, uint16_t nlen_flip) {
    if (data.size() > 0xFFFF) throw std::logic_error("stored block too long");
    put_block_header(w, final, 0);
    // LEN must start on a byte boundary. The two 16-bit fields keep the writer on one, which
    // put_bytes requires.
    w.align();
    uint16_t len = static_cast<uint16_t>(data.size());
    w.put_bits(len, 16);
    w.put_bits(static_cast<uint16_t>(~len ^ nlen_flip), 16);
    w.put_bytes(data);
}

void put_symbol(BitWriter& w, const HuffmanCode& code, unsigned symbol) {
    // A symbol of length 0 would write no bits at all and silently spoil the stream, so it throws.
    if (symbol >= code.lengths.size() || code.lengths[symbol] == 0)
        throw std::logic_error("symbol without a code");
    w.put_code(code.codes[symbol], code.lengths[symbol]);
}

void put_length(BitWriter& w, const HuffmanCode& lit, unsigned length) {
    unsigned symbol, bits, value;
    length_symbol(length, &symbol, &bits, &value);
    put_symbol(w, lit, symbol);
    // The extra bits follow the code and, unlike it, go lowest bit first.
    w.put_bits(value, bits);
}

void put_distance(BitWriter& w, const HuffmanCode& dist, unsigned distance) {
    unsigned symbol, bits, value;
    distance_symbol(distance, &symbol, &bits, &value);
    put_symbol(w, dist, symbol);
    w.put_bits(value, bits);
}

void put_body(BitWriter& w, const HuffmanCode& lit, const HuffmanCode& dist, const Tokens& tokens,
              bool end_of_block) {
    // A match is a length symbol from lit followed at once by a distance symbol from dist;
    // literals and lengths share the one code.
    for (const Token& t : tokens) {
        if (t.length == 0) {
            put_symbol(w, lit, t.literal);
        } else {
            put_length(w, lit, t.length);
            put_distance(w, dist, t.distance);
        }
    }
    // Without end_of_block the block stays open, so the caller can go on writing to it or leave it
    // cut off. With it, lit must have a code for 256.
    if (end_of_block) put_symbol(w, lit, 256);
}

void put_fixed_block(BitWriter& w, bool final, const Tokens& tokens) {
    put_block_header(w, final, 1);
    put_body(w, fixed_literal_code(), fixed_distance_code(), tokens);
}

// Run-length codes the lengths: 18 stands for 11 to 138 zeros, 17 for 3 to 10 zeros, 16 for 3 to 6
// more of the previous length. Shorter remainders are written out singly.
std::vector<CodeLengthSymbol> fold_lengths(const std::vector<unsigned>& lengths) {
    std::vector<CodeLengthSymbol> out;
    size_t i = 0;
    while (i < lengths.size()) {
        unsigned v = lengths[i];
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                // 140 zeros become {18, 127} for 138 of them and then two single zeros.
                size_t r = std::min<size_t>(run, 138);
                out.push_back({18, static_cast<unsigned>(r - 11)});
                run -= r;
            }
            if (run >= 3) {
                out.push_back({17, static_cast<unsigned>(run - 3)});
                run = 0;
            }
            while (run--) out.push_back({0, 0});
        } else {
            // Symbol 16 repeats the length before it, so the first of a run is written plainly.
            // Nine 8s become 8, then {16, 3} for six more, then 8 and 8.
            out.push_back({v, 0});
            --run;
            while (run >= 3) {
                size_t r = std::min<size_t>(run, 6);
                out.push_back({16, static_cast<unsigned>(r - 3)});
                run -= r;
            }
            while (run--) out.push_back({v, 0});
        }
    }
    return out;
}

// The header sends the code length code's lengths in this order, so hclen counts positions in this
// table, not symbols.
static const unsigned CODE_LENGTH_ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Must run again whenever h.symbols gains a symbol that had no code, or put_dynamic_header throws.
void fit_code_length_code(DynamicHeader& h) {
    std::vector<unsigned> used;
    for (const CodeLengthSymbol& s : h.symbols)
        if (std::find(used.begin(), used.end(), s.symbol) == used.end()) used.push_back(s.symbol);
    // A second symbol makes two one-bit codes, which fill the space; a lone one would leave the
    // code incomplete.
    if (used.size() == 1) used.push_back(used[0] == 0 ? 1 : 0);
    std::sort(used.begin(), used.end());
    // At most 19 symbols are used, so no length exceeds 5 and all fit the 3-bit fields of the
    // header.
    h.cl_lengths = complete_lengths(19, used);
    // At least four lengths are sent; zeros after the last used position are dropped. With just 0
    // and 8 used, 8 is at position 4, so five are sent and hclen is 1.
    unsigned sent = 4;
    for (unsigned j = 0; j < 19; ++j)
        if (h.cl_lengths[CODE_LENGTH_ORDER[j]]) sent = std::max(sent, j + 1);
    h.hclen = sent - 4;
}

DynamicHeader dynamic_header(const std::vector<unsigned>& lit_lengths,
                             const std::vector<unsigned>& dist_lengths) {
    DynamicHeader h;
    // Needs at least 257 literal and 1 distance lengths, as the header stores the counts less
    // these; smaller vectors would wrap around.
    h.hlit = static_cast<unsigned>(lit_lengths.size()) - 257;
    h.hdist = static_cast<unsigned>(dist_lengths.size()) - 1;
    std::vector<unsigned> all = lit_lengths;
    // Both sets are folded as one sequence, so a run may cross from the literal lengths into the
    // distance lengths, as the format allows.
    all.insert(all.end(), dist_lengths.begin(), dist_lengths.end());
    h.symbols = fold_lengths(all);
    fit_code_length_code(h);
    return h;
}

// Writes the fields as h holds them without checking that they agree, so a header from
// dynamic_header can be altered first.
void put_dynamic_header(BitWriter& w, bool final, const DynamicHeader& h) {
    put_block_header(w, final, 2);
    w.put_bits(h.hlit, 5);
    w.put_bits(h.hdist, 5);
    w.put_bits(h.hclen, 4);
    for (unsigned j = 0; j < h.hclen + 4; ++j) w.put_bits(h.cl_lengths[CODE_LENGTH_ORDER[j]], 3);
    HuffmanCode cl = make_code(h.cl_lengths);
    for (const CodeLengthSymbol& s : h.symbols) {
        put_symbol(w, cl, s.symbol);
        // The widths match the ranges fold_lengths produces: 0 to 3, 0 to 7 and 0 to 127.
        if (s.symbol == 16) w.put_bits(s.extra, 2);
        if (s.symbol == 17) w.put_bits(s.extra, 3);
        if (s.symbol == 18) w.put_bits(s.extra, 7);
    }
}

void put_dynamic_block(BitWriter& w, bool final, const std::vector<unsigned>& lit_lengths,
                       const std::vector<unsigned>& dist_lengths, const Tokens& tokens) {
    // Header and body must be built from the same lengths, since the decoder rebuilds the codes
    // from the header alone.
    put_dynamic_header(w, final, dynamic_header(lit_lengths, dist_lengths));
    put_body(w, make_code(lit_lengths), make_code(dist_lengths), tokens);
}

void put_dynamic_block(BitWriter& w, bool final, const Tokens& tokens) {
    // 256 is in from the start because put_body ends the block with it.
    std::vector<unsigned> lit_used{256}, dist_used;
    for (const Token& t : tokens) {
        unsigned symbol, bits, value;
        if (t.length == 0) {
            symbol = t.literal;
        } else {
            length_symbol(t.length, &symbol, &bits, &value);
            unsigned d;
            distance_symbol(t.distance, &d, &bits, &value);
            dist_used.push_back(d);
        }
        lit_used.push_back(symbol);
    }
    auto tidy = [](std::vector<unsigned>& v) {
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        // Pads a single symbol to two so that complete_lengths can fill the code space: {5}
        // becomes {0, 5} and {0} becomes {0, 1}. An empty set, as for distances in a block of
        // literals, becomes {0} with a single one-bit code.
        if (v.size() < 2) v.push_back(v.empty() || v[0] != 0 ? 0 : 1);
        std::sort(v.begin(), v.end());
    };
    tidy(lit_used);
    tidy(dist_used);
    // The sets are sorted, so back() is the highest symbol used and the lengths end right after
    // it.
    unsigned nl = std::max(257u, lit_used.back() + 1);
    unsigned nd = dist_used.back() + 1;
    put_dynamic_block(w, final, complete_lengths(nl, lit_used), complete_lengths(nd, dist_used),
                      tokens);
}

// ---- zlib ------------------------------------------------------------------------------

std::string zlib_deflate(const std::string& data, int level, int strategy) {
    return zlib_deflate_steps({{data, level, strategy, Z_FINISH}});
}

std::string zlib_deflate_steps(const std::vector<DeflateStep>& steps) {
    z_stream s{};
    // Window bits of -15 make zlib write raw DEFLATE without header or trailer. at(0) throws when
    // steps is empty.
    if (deflateInit2(&s, steps.at(0).level, Z_DEFLATED, -15, 8, steps[0].strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    std::vector<unsigned char> buffer(1 << 18);
    auto take = [&] {
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - s.avail_out);
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const DeflateStep& step = steps[i];
        // The first step's settings went into deflateInit2; later ones call deflateParams just
        // when something changes.
        if (i > 0 && (step.level != steps[i - 1].level || step.strategy != steps[i - 1].strategy)) {
            int r;
            // A change can first have to flush output for earlier data. Z_BUF_ERROR means the
            // buffer was too small for that, so the call is repeated with an emptied one.
            do {
                s.next_out = buffer.data();
                s.avail_out = static_cast<uInt>(buffer.size());
                r = deflateParams(&s, step.level, step.strategy);
                take();
            } while (r == Z_BUF_ERROR);
            if (r != Z_OK) throw std::runtime_error("deflateParams failed");
        }
        // The last step finishes the stream whatever its own flush says.
        int flush = i + 1 == steps.size() ? Z_FINISH : step.flush;
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(step.data.data()));
        s.avail_in = static_cast<uInt>(step.data.size());
        int r;
        do {
            s.next_out = buffer.data();
            s.avail_out = static_cast<uInt>(buffer.size());
            r = deflate(&s, flush);
            // When not finishing, a full buffer means zlib may hold more output, so the loop goes
            // on even after the input is used up.
            take();
        } while (flush == Z_FINISH ? r != Z_STREAM_END : (s.avail_in != 0 || s.avail_out == 0));
    }
    deflateEnd(&s);
    return out;
}

uint32_t crc32_of(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// ---- gzip and tar ----------------------------------------------------------------------

std::string gzip_header(const GzipHeader& h) {
    std::string out;
    out += static_cast<char>(h.id1);
    out += static_cast<char>(h.id2);
    out += static_cast<char>(h.method);
    out += static_cast<char>(h.flags);
    out += std::string(4, '\0'); // MTIME
    out += '\0';                 // XFL
    out += '\3';                 // OS: Unix
    // The optional fields must come in this order: extra, name, comment, header CRC. The flags
    // alone decide which are written.
    if (h.flags & 0x04) {
        out += static_cast<char>(h.extra.size() & 0xFF); // XLEN
        out += static_cast<char>((h.extra.size() >> 8) & 0xFF);
        out += h.extra;
    }
    const std::string end = h.unterminated ? "" : std::string(1, '\0');
    if (h.flags & 0x08) out += h.name + end;
    if (h.flags & 0x10) out += h.comment + end;
    if (h.flags & 0x02) {
        // The header CRC is the low half of the CRC-32 of everything before it, so it is computed
        // last. A nonzero hcrc_flip makes it wrong.
        uint32_t crc16 = (crc32_of(out) & 0xFFFF) ^ h.hcrc_flip;
        out += static_cast<char>(crc16 & 0xFF);
        out += static_cast<char>(crc16 >> 8);
    }
    return out;
}

std::string gzip_trailer(uint32_t crc, uint32_t isize) {
    std::string out;
    for (uint32_t v : {crc, isize})
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    // Placeholder
    return out;
}

std::string gzip_member(const std::string& data, int level, const GzipHeader& header) {
    return gzip_header(header) + zlib_deflate(data, level) +
           gzip_trailer(crc32_of(data), static_cast<uint32_t>(data.size()));
}

std::string deflate_ending_aligned(const std::string& data) {
    // zlib's data closed by a sync flush (an empty stored block, which ends on a byte
    // boundary) instead of a final block, then an empty final stored block.
    z_stream s{};
    if (deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    do {
        s.next_out = buffer.data();
        s.avail_out = static_cast<uInt>(buffer.size());
        deflate(&s, Z_SYNC_FLUSH);
        out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - s.avail_out);
    } while (s.avail_in != 0 || s.avail_out == 0);
    deflateEnd(&s);
    // The new writer starts on a byte boundary, which fits only because the sync flush ended on
    // one. The block adds five bytes: 01 00 00 FF FF.
    BitWriter w;
    put_stored_block(w, true, "");
    return out + w.bytes();
}

GzipRun run_vorlix_on(const std::string& file_bytes) {
    TempDir in;
    write_file(in / "input", file_bytes);
    FreshRun fresh = run_vorlix_both_ways(in / "input");
    return {fresh.run.status, fresh.run.lines, fresh.run.output, fresh.tree};
}

// ---- in-process decoding ---------------------------------------------------------------

static std::string* captured_output = nullptr;
// These statics tie capture_chunk to the decode in progress. The pointers lead into the DecodeRun
// being filled and are null in between, so one decode can run at a time.
static std::vector<uint32_t>* captured_chunks = nullptr;

// SIZE_MAX means that no chunk is refused.
static size_t chunks_taken_before_refusal = SIZE_MAX;
static Crc32 captured_crc;

// As the gzip path's sink does, every chunk goes through the CRC register first.
static int capture_chunk(void*, const uint8_t* chunk, uint32_t length) {
    crc_feed(captured_crc, chunk, length);
    // With a limit of 2 the first two chunks are taken and the third is refused. The refused chunk
    // has already gone into the CRC but is not in the output.
    if (captured_chunks->size() >= chunks_taken_before_refusal) return 1;
    captured_output->append(reinterpret_cast<const char*>(chunk), length);
    captured_chunks->push_back(length);
    return 0;
}

static DecodeRun decode_in_process(const std::string& input, bool reference, size_t refuse_after,
                                   size_t parallel_chunk = 0, unsigned workers = 0) {
    // The gzip path takes the staging buffer from the heap; here a static one keeps the heap
    // to the decoding tables, which the out-of-memory tests count.
    static uint8_t stage_storage[STAGE_SIZE];
    // Decoder and input are shared between runs, so what is set on them here is put back below.
    Decoder& decoder = test_decoder();
    InputStream& input_stream = test_input();
    StageState& stage = decoder.stage;
    if (!stage.stage_buffer) stage.stage_buffer = stage_storage;
    // A run that ended with a refused chunk is not flushed and can leave bytes staged; they must
    // not leak into this one.
    stage.stage_fill = 0;

    DecodeRun run{};
    // fmemopen wants a writable pointer and reads from this memory, so the copy has to live until
    // the input is closed.
    std::string buffer = input;
    FILE* file = fmemopen(buffer.data(), buffer.size(), "rb");
    if (!file) throw std::runtime_error("fmemopen failed");
    input_attach(input_stream, file);
    crc_feed(captured_crc, nullptr, 0);
    captured_output = &run.output;
    captured_chunks = &run.chunks;
    set_chunk_sink(stage, capture_chunk, nullptr);
    use_reference_decoder(decoder, reference);
    chunks_taken_before_refusal = refuse_after;
    ParallelInflate* parallel = nullptr;
    // A parallel_chunk of 0 selects the serial decoder.
    if (parallel_chunk) {
        parallel = parallel_inflate_open(input_stream, *decoder.inflate_context.memory, workers,
                                         parallel_chunk);
        if (!parallel) throw std::runtime_error("parallel_inflate_open failed");
    }
    run.result =
        parallel ? parallel_inflate_stream(*parallel, decoder) : decode_deflate_stream(decoder);
    // Counted before the flush, so chunks delivered while decoding can be told from the one
    // holding the remainder.
    run.chunks_during_decode = run.chunks.size();
    if (run.result != DECODE_END_OF_INPUT && run.result != DECODE_OUTPUT_FAILED) flush_stage(stage);
    chunks_taken_before_refusal = SIZE_MAX;
    // The sink is removed before the pointers it writes through become null.
    set_chunk_sink(stage, nullptr, nullptr);
    use_reference_decoder(decoder, false);
    captured_output = nullptr;
    captured_chunks = nullptr;
    run.crc = crc_feed(captured_crc, stage.stage_buffer, 0);
    char piece[4096];
    // The parallel decoder has an input of its own, so what follows the DEFLATE data has to be
    // read from there.
    InputStream& rest = parallel ? parallel_input(*parallel) : input_stream;
    for (size_t got; (got = input_read(rest, piece, sizeof piece)) > 0;)
        run.rest.append(piece, got);
    // The statistics belong to the parallel decoder and must be read before it is closed.
    if (parallel) run.chunks_used = parallel_inflate_stats(*parallel).chunks_used;
    parallel_inflate_close(parallel, *decoder.inflate_context.memory);
    input_close(input_stream);
    return run;
}

DecodeRun run_decoder(const std::string& input, bool reference, size_t refuse_after) {
    return decode_in_process(input, reference, refuse_after);
}

DecodeRun run_parallel_decoder(const std::string& input, size_t chunk, unsigned workers,
                               size_t refuse_after) {
    // chunk must not be 0, which would run the serial decoder instead.
    return decode_in_process(input, false, refuse_after, chunk, workers);
}

std::string first_difference(const std::string& got, const std::string& want) {
    if (got == want) return "equal";
    // When one string is a prefix of the other, the position reported is the shorter one's length:
    // "abc" against "abcd" differs at byte 3.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i);
}
