// fast_inflate.cpp: the fast DEFLATE decoder (RFC 1951). It gives the results of the
// reference decoder (stream.cpp, blocks.cpp, symbols.cpp): the same bytes, handed on in the
// same 32 KiB windows, the same result codes, and after a good stream the same input
// position (the first byte after the compressed data).
//
// - Output goes into a flat buffer (history, then room for one window). Windows are
//   aligned in it as in the reference's ring, and every completed window is handed on
//   before a block header is read and before a result is returned. Match copies may
//   overrun the match end; the buffer has slack after the room and the bytes past the
//   output position are never history.
// - Bits come from input_stream's buffer in whole 64-bit words while at least 16 bytes are
//   left in it; near the end of the buffer symbols are decoded one at a time after a
//   byte-by-byte refill, and at the end of the input a code is decoded from the bits there
//   are, as the reference does: the input has ended only when a code needs bits beyond it.
#include "common/input.h"
#include "common/result.h"
#include "inflate/bit_reader.h"
#include "inflate/huffman_table.h"
#include "inflate/inflate.h"
#include "inflate/window.h"

#include <cstring>

namespace {

// Output buffer: HISTORY bytes of history, ROOM bytes decoded between moves (one window;
// more measured no faster and costs memory), SLACK for the writes of one symbol past the
// fast loop's limit (up to 258 bytes plus a copy overrun).
constexpr uint32_t HISTORY = WINDOW_SIZE;
constexpr uint32_t ROOM = WINDOW_SIZE;
constexpr uint32_t OUTPUT_LIMIT = HISTORY + ROOM;
constexpr uint32_t SLACK = 1024;
constexpr uint32_t OUTPUT_SIZE = OUTPUT_LIMIT + SLACK;
static_assert(ROOM % WINDOW_SIZE == 0, "windows stay aligned in the output buffer");

// The fast loop refills twice per step and needs 8 readable bytes each time.
constexpr size_t INPUT_MARGIN = 16;

// Literal/length table: LIT_ROOT bits at the root, sub-tables after it.
//   bits 0-7: bits to consume (code bits at this level, plus extra bits for a length)
//   bits 8-15: code bits at this level (length), or sub-table width (pointer)
//   bits 16-27: literal byte, length base, or sub-table offset
//   bit 28: invalid, bit 29: end of block, bit 30: sub-table pointer, bit 31: literal
constexpr unsigned LIT_ROOT = 11;
constexpr uint32_t LIT_LITERAL = 1u << 31;
constexpr uint32_t LIT_SUBTABLE = 1u << 30;
constexpr uint32_t LIT_END = 1u << 29;
constexpr uint32_t LIT_INVALID = 1u << 28;
constexpr uint32_t LIT_EXCEPTIONAL = LIT_SUBTABLE | LIT_END | LIT_INVALID;
// 2^11 root slots; sub-tables of a complete code over at most 288 symbols take at most 928.
constexpr uint32_t LIT_TABLE_SIZE = (1u << LIT_ROOT) + 1024;

// Distance table: DIST_ROOT bits at the root.
//   bits 0-7: bits to consume (code plus extra), bits 8-12: code bits (or sub-table width)
//   bit 13: sub-table pointer, bit 14: invalid, bits 16-31: base distance or offset
constexpr unsigned DIST_ROOT = 8;
constexpr uint32_t DIST_SUBTABLE = 1u << 13;
constexpr uint32_t DIST_INVALID = 1u << 14;
constexpr uint32_t DIST_EXCEPTIONAL = DIST_SUBTABLE | DIST_INVALID;
constexpr uint32_t DIST_TABLE_SIZE = (1u << DIST_ROOT) + 768;

struct FastState {
    alignas(64) uint8_t output[OUTPUT_SIZE];
    alignas(64) uint32_t lit_table[LIT_TABLE_SIZE];
    uint32_t dist_table[DIST_TABLE_SIZE];
    uint32_t fixed_lit_table[LIT_TABLE_SIZE];
    uint32_t fixed_dist_table[DIST_TABLE_SIZE];
    bool fixed_ready;

    uint32_t output_pos;   // next byte of output
    uint32_t window_start; // start of the window being filled; everything before handed on
    bool wrapped;          // a whole window has been handed on in this stream

    uint64_t bit_buffer; // next bit is bit 0; bits above bit_count are zero or real input
    unsigned bit_count;  // valid bits, at most 63
    // input_stream.pos is the next byte not yet in the bit buffer; input_origin is the
    // stream offset of input_stream.data[0] (offset 0 = the first byte of the stream).
    int64_t input_origin;
};

FastState fast;

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}
inline uint64_t load64_raw(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64_raw(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}
inline uint64_t low_bits(uint64_t value, unsigned n) {
    return value & ((uint64_t{1} << n) - 1);
}

// ---- output ----------------------------------------------------------------------------

// Hands on every completed window, as the reference drained each when it filled.
int deliver_windows() {
    while (fast.output_pos - fast.window_start >= WINDOW_SIZE) {
        if (stage_bytes(fast.output + fast.window_start, WINDOW_SIZE) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        fast.window_start += WINDOW_SIZE;
        fast.wrapped = true;
    }
    return DECODE_OK;
}

// Moves input_stream to stream offset `offset` (a byte already fetched, or just after).
inline void set_input_offset(int64_t offset) {
    input_stream.pos = static_cast<size_t>(offset - fast.input_origin);
}

inline int64_t consumed_bits() {
    return (fast.input_origin + static_cast<int64_t>(input_stream.pos)) * 8 - fast.bit_count;
}

// Whole bytes fetched ahead of the bits consumed go back to input_stream.
void return_unused_bytes() {
    set_input_offset((consumed_bits() + 7) / 8);
    fast.bit_buffer = 0;
    fast.bit_count = 0;
}

// A decoding failure: the windows completed before it are handed on, as the reference
// drained each one when it filled, and the input stands after the bits consumed before
// the failing step (where the gzip path looks for the trailer).
int fail(int result) {
    if (deliver_windows() != DECODE_OK) return DECODE_OUTPUT_FAILED;
    return_unused_bytes();
    return result;
}

// Makes room: hands on completed windows, then moves the last window of history and what
// follows it to the front of the buffer.
int move_output() {
    if (deliver_windows() != DECODE_OK) return DECODE_OUTPUT_FAILED;
    if (fast.output_pos < OUTPUT_LIMIT) return DECODE_OK;
    uint32_t shift = fast.window_start - HISTORY;
    std::memmove(fast.output, fast.output + shift, fast.output_pos - shift);
    fast.output_pos -= shift;
    fast.window_start -= shift;
    return DECODE_OK;
}

// ---- input -----------------------------------------------------------------------------

// input_fill with input_origin kept right: a read moves the last bytes to the front.
bool fill_input() {
    InputStream& in = input_stream;
    size_t old_end = in.end;
    bool reads = !(in.at_end || in.failed || !in.file);
    size_t got = input_fill();
    if (reads)
        fast.input_origin += static_cast<int64_t>(old_end) - static_cast<int64_t>(INPUT_KEEP);
    return got != 0;
}

// Refills with bytes until 56 bits are held or the input ends. Returns false at the end.
bool refill_bytes() {
    InputStream& in = input_stream;
    while (fast.bit_count < 56) {
        if (in.pos == in.end && !fill_input()) return false;
        fast.bit_buffer |= static_cast<uint64_t>(in.data[in.pos++]) << fast.bit_count;
        fast.bit_count += 8;
    }
    return true;
}

// need_bits(n): false when the input ends with fewer than n bits left from here.
inline bool need(unsigned n) {
    if (fast.bit_count < n) refill_bytes();
    return fast.bit_count >= n;
}
inline uint32_t peek(unsigned n) {
    return static_cast<uint32_t>(low_bits(fast.bit_buffer, n));
}
inline void drop(unsigned n) {
    fast.bit_buffer >>= n;
    fast.bit_count -= n;
}

// ---- fast tables -----------------------------------------------------------------------

struct ByteReversal {
    uint8_t r[256];
};
constexpr ByteReversal make_byte_reversal() {
    ByteReversal t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) v |= 0x80u >> b;
        t.r[i] = static_cast<uint8_t>(v);
    }
    return t;
}
constexpr ByteReversal BYTE_REVERSAL = make_byte_reversal();

// The low `length` bits of code (length <= 16) in reverse order.
inline uint32_t reverse_bits(uint32_t code, unsigned length) {
    uint32_t r = static_cast<uint32_t>(BYTE_REVERSAL.r[code & 0xFF]) << 8 |
                 BYTE_REVERSAL.r[(code >> 8) & 0xFF];
    return r >> (16 - length);
}

uint32_t lit_entry(unsigned symbol, unsigned bits) {
    if (symbol < 256) return LIT_LITERAL | symbol << 16 | bits;
    if (symbol == 256) return LIT_END | bits;
    if (symbol <= 285) {
        unsigned k = symbol - 257;
        return static_cast<uint32_t>(length_base[k]) << 16 | bits << 8 | (bits + length_extra[k]);
    }
    return LIT_INVALID | bits;
}

uint32_t dist_entry(unsigned symbol, unsigned bits) {
    if (symbol < 30)
        return static_cast<uint32_t>(distance_base[symbol]) << 16 | bits << 8 |
               (bits + distance_extra[symbol]);
    return DIST_INVALID | bits;
}

// Fills `table` for the code of lengths[0..n) (lengths 0..15): a root of `root` bits and
// sub-tables after it. Slots no code reaches get `invalid`. Returns false if the tables
// would not fit in `capacity` slots (not for the codes the reference accepts).
template <typename EntryOf>
bool build_fast_table(const unsigned* lengths, unsigned n, unsigned root, uint32_t* table,
                      uint32_t capacity, uint32_t invalid, uint32_t subtable_flag,
                      EntryOf entry_of) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lengths[i]];
    count[0] = 0;
    unsigned offset[16];
    offset[1] = 0;
    for (unsigned l = 1; l < 15; ++l) offset[l + 1] = offset[l] + count[l];
    uint16_t sorted[MAX_CODE_SYMBOLS];
    for (unsigned i = 0; i < n; ++i)
        if (lengths[i]) sorted[offset[lengths[i]]++] = static_cast<uint16_t>(i);
    unsigned max_length = 0;
    int64_t space = int64_t{1} << 15;
    for (unsigned l = 1; l < 16; ++l) {
        space -= static_cast<int64_t>(count[l]) << (15 - l);
        if (count[l]) max_length = l;
    }
    bool incomplete = space != 0;
    uint32_t root_size = 1u << root;

    // Codes up to the root width, shortest first, in a table that doubles (by copying
    // itself) as the length grows, so that each code is written once.
    uint32_t size = 2;
    if (incomplete) table[0] = table[1] = invalid;
    uint32_t code = 0;
    unsigned p = 0;
    unsigned length = 1;
    for (; length <= max_length && length <= root; ++length, code <<= 1) {
        if (length > 1) {
            std::memcpy(table + size, table, size * sizeof *table);
            size <<= 1;
        }
        for (unsigned c = 0; c < count[length]; ++c, ++code)
            table[reverse_bits(code, length)] = entry_of(sorted[p++], length);
    }
    for (; size < root_size; size <<= 1) std::memcpy(table + size, table, size * sizeof *table);

    // Longer codes: a sub-table under each root slot they share.
    unsigned remaining[16];
    std::memcpy(remaining, count, sizeof remaining);
    uint32_t next_free = root_size;
    uint32_t current_prefix = ~0u;
    uint32_t sub_base = 0;
    unsigned sub_width = 0;
    for (; length <= max_length; ++length, code <<= 1) {
        for (unsigned c = 0; c < count[length]; ++c, ++code) {
            unsigned symbol = sorted[p++];
            uint32_t r = reverse_bits(code, length);
            uint32_t prefix = r & (root_size - 1);
            if (prefix != current_prefix) {
                // Width: deep enough for the codes under this prefix.
                unsigned width = length - root;
                int64_t left = int64_t{1} << width;
                for (;;) {
                    left -= remaining[root + width];
                    if (left <= 0 || root + width >= max_length) break;
                    ++width;
                    left <<= 1;
                }
                sub_base = next_free;
                sub_width = width;
                next_free += 1u << width;
                if (next_free > capacity) return false;
                if (incomplete)
                    for (uint32_t i = 0; i < (1u << width); ++i) table[sub_base + i] = invalid;
                table[prefix] = subtable_flag | sub_base << 16 | width << 8 | root;
                current_prefix = prefix;
            }
            uint32_t e = entry_of(symbol, length - root);
            for (uint32_t i = r >> root; i < (1u << sub_width); i += 1u << (length - root))
                table[sub_base + i] = e;
            --remaining[length];
        }
    }
    return true;
}

bool build_fast_lit(const unsigned* lengths, unsigned n, uint32_t* table) {
    return build_fast_table(lengths, n, LIT_ROOT, table, LIT_TABLE_SIZE, LIT_INVALID, LIT_SUBTABLE,
                            [](unsigned symbol, unsigned bits) { return lit_entry(symbol, bits); });
}
bool build_fast_dist(const unsigned* lengths, unsigned n, uint32_t* table) {
    return build_fast_table(
        lengths, n, DIST_ROOT, table, DIST_TABLE_SIZE, DIST_INVALID, DIST_SUBTABLE,
        [](unsigned symbol, unsigned bits) { return dist_entry(symbol, bits); });
}

void build_fixed_tables() {
    unsigned lengths[288];
    for (unsigned i = 0; i < 144; ++i) lengths[i] = 8;
    for (unsigned i = 144; i < 256; ++i) lengths[i] = 9;
    for (unsigned i = 256; i < 280; ++i) lengths[i] = 7;
    for (unsigned i = 280; i < 288; ++i) lengths[i] = 8;
    build_fast_lit(lengths, 288, fast.fixed_lit_table);
    for (unsigned i = 0; i < 32; ++i) lengths[i] = 5; // 30 and 31 decode as invalid
    build_fast_dist(lengths, 32, fast.fixed_dist_table);
    fast.fixed_ready = true;
}

// ---- copies ----------------------------------------------------------------------------

inline void copy16(uint8_t* to, const uint8_t* from) {
    uint8_t t[16];
    std::memcpy(t, from, 16);
    std::memcpy(to, t, 16);
}

// Copies a match of `length` bytes from `distance` back. May write up to 31 bytes past the
// end of the match; every piece read has been written before (distance at least the piece
// size), so overlapping matches repeat their bytes as the byte-by-byte copy does.
inline uint8_t* copy_match(uint8_t* out, uint32_t distance, uint32_t length) {
    const uint8_t* src = out - distance;
    uint8_t* end = out + length;
    if (distance >= 16) {
        copy16(out, src);
        if (length > 16) {
            copy16(out + 16, src + 16);
            if (length > 32) {
                out += 32;
                src += 32;
                do {
                    copy16(out, src);
                    copy16(out + 16, src + 16);
                    out += 32;
                    src += 32;
                } while (out < end);
            }
        }
    } else if (distance >= 8) {
        store64_raw(out, load64_raw(src));
        store64_raw(out + 8, load64_raw(src + 8));
        if (length > 16) {
            out += 16;
            src += 16;
            do {
                store64_raw(out, load64_raw(src));
                store64_raw(out + 8, load64_raw(src + 8));
                out += 16;
                src += 16;
            } while (out < end);
        }
    } else if (distance == 1) {
        uint64_t v = src[0] * 0x0101010101010101ull;
        do {
            store64_raw(out, v);
            store64_raw(out + 8, v);
            out += 16;
        } while (out < end);
    } else {
        // A short period: eight bytes one at a time, then that pattern in steps of the
        // largest multiple of the period not above 8.
        for (unsigned i = 0; i < 8; ++i) out[i] = src[i];
        uint64_t v = load64_raw(out);
        uint32_t step = 8 - 8 % distance;
        for (out += step; out < end; out += step) store64_raw(out, v);
    }
    return end;
}

// ---- Huffman blocks --------------------------------------------------------------------

// decode_one_symbol's result at the end of the block (besides the decode results).
constexpr int END_OF_BLOCK = -1;

// Decodes one symbol from the bits held, with no refill. Returns DECODE_OK to go on,
// END_OF_BLOCK, or DECODE_BAD_DATA or DECODE_END_OF_INPUT with nothing consumed. At the end
// of the input the bits missing read as zero (the bit buffer holds zeros above bit_count):
// they lead to the least code beginning with the bits there are, so the input has ended
// when that code (or its extra bits) is longer than them, and the code is invalid when it
// is an unused one, as every longer one is then (the reference's rule, symbols.cpp).
int decode_one_symbol(const uint32_t* lit, const uint32_t* dist) {
    uint64_t bit_buffer = fast.bit_buffer;
    unsigned held = fast.bit_count;
    uint8_t* out = fast.output + fast.output_pos;
    unsigned used = 0; // bits of the symbol so far
    uint32_t entry = lit[low_bits(bit_buffer, LIT_ROOT)];
    if (entry & LIT_SUBTABLE) {
        used = LIT_ROOT;
        entry =
            lit[((entry >> 16) & 0xFFF) + low_bits(bit_buffer >> LIT_ROOT, (entry >> 8) & 0xFF)];
    }
    if (entry & LIT_INVALID) return DECODE_BAD_DATA;
    if (entry & (LIT_LITERAL | LIT_END)) {
        used += entry & 0xFF;
        if (used > held) return DECODE_END_OF_INPUT;
        if (entry & LIT_LITERAL) *out++ = static_cast<uint8_t>(entry >> 16);
    } else {
        unsigned code_bits = (entry >> 8) & 0xFF;
        unsigned total = entry & 0xFF; // code and extra bits
        if (used + code_bits > held || used + total > held) return DECODE_END_OF_INPUT;
        uint32_t length = ((entry >> 16) & 0xFFF) +
                          static_cast<uint32_t>(low_bits(bit_buffer >> used, total) >> code_bits);
        used += total;
        uint64_t rest = bit_buffer >> used;
        uint32_t d = dist[low_bits(rest, DIST_ROOT)];
        unsigned distance_used = 0;
        if (d & DIST_SUBTABLE) {
            distance_used = DIST_ROOT;
            d = dist[(d >> 16) + low_bits(rest >> DIST_ROOT, (d >> 8) & 0x1F)];
        }
        if (d & DIST_INVALID) return DECODE_BAD_DATA;
        unsigned distance_code_bits = (d >> 8) & 0x1F;
        unsigned distance_total = d & 0xFF;
        if (used + distance_used + distance_code_bits > held ||
            used + distance_used + distance_total > held)
            return DECODE_END_OF_INPUT;
        uint32_t distance =
            (d >> 16) + static_cast<uint32_t>(low_bits(rest >> distance_used, distance_total) >>
                                              distance_code_bits);
        used += distance_used + distance_total;
        if (distance > static_cast<uint32_t>(out - fast.output)) return DECODE_BAD_DATA;
        out = copy_match(out, distance, length);
    }
    fast.bit_buffer = bit_buffer >> used;
    fast.bit_count = held - used;
    fast.output_pos = static_cast<uint32_t>(out - fast.output);
    return (entry & LIT_END) ? END_OF_BLOCK : DECODE_OK;
}

// The symbols of a Huffman block, with the fast tables `lit` and `dist`. Returns DECODE_OK
// at the end of the block, or the result of a failure.
int decode_huffman_symbols(const uint32_t* lit, const uint32_t* dist) {
    for (;;) {
        // The fast loop. Each step starts with at least 56 bits held and the literal/length
        // entry of the next symbol looked up; it refills at most twice (so 16 bytes of input
        // must be left) and writes at most 2 literals and a match (290 bytes with overrun).
        {
            InputStream& in = input_stream;
            const uint8_t* ip = in.data + in.pos;
            const uint8_t* const in_safe = in.data + in.end - INPUT_MARGIN;
            uint8_t* const base = fast.output;
            uint8_t* out = base + fast.output_pos;
            uint8_t* const out_safe = base + OUTPUT_LIMIT;
            uint64_t b = fast.bit_buffer;
            // Only the low 6 bits of k count. Entries are subtracted whole: their low byte is
            // the bits they take (below 64), so the bits above are left as garbage.
            uint32_t k = fast.bit_count;
            unsigned end_code_bits = 0;
            int outcome = 0; // 0: left for the careful step, 1: end of block, -1: invalid
#define VORLIX_REFILL()                                                                            \
    do {                                                                                           \
        b |= load64(ip) << (k & 63);                                                               \
        ip += 7 - ((k >> 3) & 7);                                                                  \
        k |= 56;                                                                                   \
    } while (0)
#define VORLIX_CONSUME(entry)                                                                      \
    do {                                                                                           \
        b >>= (entry)&63;                                                                          \
        k -= (entry);                                                                              \
    } while (0)
            if (ip <= in_safe && out < out_safe) {
                VORLIX_REFILL();
                uint32_t e = lit[low_bits(b, LIT_ROOT)];
                while (ip <= in_safe && out < out_safe) {
                    if (e & LIT_LITERAL) {
                        VORLIX_CONSUME(e);
                        *out++ = static_cast<uint8_t>(e >> 16);
                        e = lit[low_bits(b, LIT_ROOT)];
                        if (e & LIT_LITERAL) {
                            VORLIX_CONSUME(e);
                            *out++ = static_cast<uint8_t>(e >> 16);
                            e = lit[low_bits(b, LIT_ROOT)];
                            if (e & LIT_LITERAL) {
                                VORLIX_CONSUME(e);
                                *out++ = static_cast<uint8_t>(e >> 16);
                                VORLIX_REFILL();
                                e = lit[low_bits(b, LIT_ROOT)];
                                continue;
                            }
                        }
                        VORLIX_REFILL();
                    }
                    // The bits of a length symbol are taken from t; b and k move only once
                    // the symbol is known to be good, so a failure leaves them at its start.
                    uint64_t t = b;
                    uint32_t used = 0; // bits of sub-table pointers passed
                    if (e & LIT_EXCEPTIONAL) {
                        if (e & LIT_SUBTABLE) {
                            t >>= LIT_ROOT;
                            used = LIT_ROOT;
                            e = lit[((e >> 16) & 0xFFF) + low_bits(t, (e >> 8) & 0xFF)];
                            if (e & LIT_LITERAL) {
                                b = t >> (e & 63);
                                k -= e + LIT_ROOT;
                                *out++ = static_cast<uint8_t>(e >> 16);
                                VORLIX_REFILL();
                                e = lit[low_bits(b, LIT_ROOT)];
                                continue;
                            }
                        }
                        if (e & LIT_END) {
                            end_code_bits = used + (e & 63);
                            b = t >> (e & 63);
                            k -= end_code_bits;
                            outcome = 1;
                            break;
                        }
                        if (e & LIT_INVALID) {
                            outcome = -1;
                            break;
                        }
                    }
                    uint32_t length =
                        ((e >> 16) & 0xFFF) +
                        static_cast<uint32_t>(low_bits(t, e & 0xFF) >> ((e >> 8) & 0xFF));
                    t >>= e & 63;
                    uint32_t d = dist[low_bits(t, DIST_ROOT)];
                    if (d & DIST_EXCEPTIONAL) {
                        if (d & DIST_INVALID) {
                            outcome = -1;
                            break;
                        }
                        t >>= DIST_ROOT;
                        used += DIST_ROOT;
                        d = dist[(d >> 16) + low_bits(t, (d >> 8) & 0x1F)];
                        if (d & DIST_INVALID) {
                            outcome = -1;
                            break;
                        }
                    }
                    uint32_t distance = (d >> 16) + static_cast<uint32_t>(low_bits(t, d & 0xFF) >>
                                                                          ((d >> 8) & 0x1F));
                    if (distance > static_cast<uint32_t>(out - base)) {
                        outcome = -1;
                        break;
                    }
                    b = t >> (d & 63);
                    k -= (e & 63) + (d & 63) + used;
                    VORLIX_REFILL();
                    e = lit[low_bits(b, LIT_ROOT)];
                    out = copy_match(out, distance, length);
                }
            }
#undef VORLIX_CONSUME
#undef VORLIX_REFILL
            in.pos = static_cast<size_t>(ip - in.data);
            fast.bit_buffer = b;
            fast.bit_count = k & 63;
            fast.output_pos = static_cast<uint32_t>(out - base);
            if (outcome == 1) return DECODE_OK;
            if (outcome == -1) return fail(DECODE_BAD_DATA);
        }

        // The careful step: room in the output, then bytes one at a time near the end of
        // the input buffer, then one symbol.
        if (fast.output_pos >= OUTPUT_LIMIT && move_output() != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        if (input_stream.end - input_stream.pos >= INPUT_MARGIN) continue;
        refill_bytes();
        int step = decode_one_symbol(lit, dist);
        if (step == END_OF_BLOCK) return DECODE_OK;
        if (step != DECODE_OK) return fail(step);
    }
}

// The reference's verdict on a code set, from its table builder (the tables themselves are
// not used): DECODE_OK, or the result a block with that set gives.
int reference_verdict(const unsigned* lengths, unsigned n, unsigned s, const uint16_t* base,
                      const uint16_t* extra, int root_bits, bool incomplete_allowed) {
    DecodeTable table;
    int result = build_decode_table(lengths, n, s, base, extra, &table, &root_bits);
    if (result == DECODE_OK || result == DECODE_BAD_DATA) release_decode_table(table);
    if (result == DECODE_BAD_DATA && incomplete_allowed) return DECODE_OK;
    return result;
}

// A fixed block: the reference's table builds and checks first (decode_fixed_block).
int fast_fixed_block() {
    unsigned lengths[288];
    for (unsigned i = 0; i < 144; ++i) lengths[i] = 8;
    for (unsigned i = 144; i < 256; ++i) lengths[i] = 9;
    for (unsigned i = 256; i < 280; ++i) lengths[i] = 7;
    for (unsigned i = 280; i < 288; ++i) lengths[i] = 8;
    int result = reference_verdict(lengths, 288, 257, length_base, length_extra, 7, false);
    if (result != DECODE_OK) return fail(result);
    for (unsigned i = 0; i < 30; ++i) lengths[i] = 5;
    // The fixed distance set is incomplete (codes 30 and 31 unused); that is accepted.
    result = reference_verdict(lengths, 30, 0, distance_base, distance_extra, 5, true);
    if (result != DECODE_OK) return fail(result);
    if (!fast.fixed_ready) build_fixed_tables();
    return decode_huffman_symbols(fast.fixed_lit_table, fast.fixed_dist_table);
}

// A dynamic block: the header read as the reference reads it (decode_dynamic_block).
int fast_dynamic_block() {
    unsigned lengths[286 + 30];
    if (!need(14)) return fail(DECODE_END_OF_INPUT);
    unsigned nl = 257 + peek(5); // HLIT
    drop(5);
    unsigned nd = 1 + peek(5); // HDIST
    drop(5);
    unsigned nb = 4 + peek(4); // HCLEN
    drop(4);
    if (nl > 286 || nd > 30) return fail(DECODE_BAD_DATA);
    for (unsigned j = 0; j < nb; ++j) {
        if (!need(3)) return fail(DECODE_END_OF_INPUT);
        lengths[code_length_order[j]] = peek(3);
        drop(3);
    }
    for (unsigned j = nb; j < 19; ++j) lengths[code_length_order[j]] = 0;

    DecodeTable table;
    int bl = 7;
    int result = build_decode_table(lengths, 19, 19, nullptr, nullptr, &table, &bl);
    if (result != DECODE_OK) {
        if (result == DECODE_BAD_DATA) release_decode_table(table);
        return fail(result);
    }
    unsigned total = nl + nd;
    unsigned i = 0;
    unsigned previous = 0;
    while (i < total) {
        need(static_cast<unsigned>(bl)); // bits missing read as zero
        const DecodeEntry* t = &table[peek(static_cast<unsigned>(bl))];
        if (t->bits > fast.bit_count) {
            release_decode_table(table);
            return fail(DECODE_END_OF_INPUT);
        }
        drop(t->bits);
        unsigned j = t->value;
        unsigned repeat_bits = 0;
        unsigned repeat_base = 0;
        unsigned length = 0;
        if (j < 16) {
            lengths[i++] = previous = j;
            continue;
        }
        if (j == 16) {
            repeat_bits = 2;
            repeat_base = 3;
            length = previous;
        } else if (j == 17) {
            repeat_bits = 3;
            repeat_base = 3;
            previous = 0;
        } else {
            repeat_bits = 7;
            repeat_base = 11;
            previous = 0;
        }
        if (!need(repeat_bits)) {
            release_decode_table(table);
            return fail(DECODE_END_OF_INPUT);
        }
        unsigned repeat = repeat_base + peek(repeat_bits);
        drop(repeat_bits);
        if (i + repeat > total) {
            release_decode_table(table);
            return fail(DECODE_BAD_DATA);
        }
        while (repeat--) lengths[i++] = length;
    }
    release_decode_table(table);

    result =
        reference_verdict(lengths, nl, 257, length_base, length_extra, literal_root_bits, false);
    if (result != DECODE_OK) return fail(result);
    result = reference_verdict(lengths + nl, nd, 0, distance_base, distance_extra,
                               distance_root_bits, false);
    if (result != DECODE_OK) return fail(result);
    // The tables fit whenever the reference accepts the lengths.
    build_fast_lit(lengths, nl, fast.lit_table);
    build_fast_dist(lengths + nl, nd, fast.dist_table);
    return decode_huffman_symbols(fast.lit_table, fast.dist_table);
}

// A stored block (decode_stored_block): bytes copied straight from the input buffer.
int fast_stored_block() {
    drop(fast.bit_count & 7);
    if (!need(16)) return fail(DECODE_END_OF_INPUT);
    uint32_t length = peek(16); // LEN
    drop(16);
    if (!need(16)) return fail(DECODE_END_OF_INPUT);
    if (length != (~peek(16) & 0xFFFF)) return fail(DECODE_BAD_DATA); // NLEN
    drop(16);
    // Whole bytes still in the bit buffer go back to the input buffer first.
    input_stream.pos -= fast.bit_count / 8;
    fast.bit_buffer = 0;
    fast.bit_count = 0;
    InputStream& in = input_stream;
    while (length) {
        if (fast.output_pos >= OUTPUT_LIMIT && move_output() != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        if (in.pos == in.end && !fill_input()) return fail(DECODE_END_OF_INPUT);
        uint32_t piece = length;
        if (piece > in.end - in.pos) piece = static_cast<uint32_t>(in.end - in.pos);
        if (piece > OUTPUT_LIMIT - fast.output_pos) piece = OUTPUT_LIMIT - fast.output_pos;
        std::memcpy(fast.output + fast.output_pos, in.data + in.pos, piece);
        fast.output_pos += piece;
        in.pos += piece;
        length -= piece;
    }
    return DECODE_OK;
}

// One block (decode_block). Completed windows are handed on first.
int fast_block(int* last) {
    if (deliver_windows() != DECODE_OK) return DECODE_OUTPUT_FAILED;
    if (!need(3)) return fail(DECODE_END_OF_INPUT);
    *last = static_cast<int>(peek(1)); // BFINAL
    drop(1);
    unsigned type = peek(2); // BTYPE
    drop(2);
    switch (type) {
    case 0:
        return fast_stored_block();
    case 1:
        return fast_fixed_block();
    case 2:
        return fast_dynamic_block();
    default:
        return fail(DECODE_BAD_CODES);
    }
}

} // namespace

int decode_deflate_stream_fast() {
    inflate_start_stream();
    fast.output_pos = 0;
    fast.window_start = 0;
    fast.wrapped = false;
    fast.bit_buffer = 0;
    fast.bit_count = 0;
    fast.input_origin = -static_cast<int64_t>(input_stream.pos);
    int last = 0;
    do {
        int result = fast_block(&last);
        if (result != DECODE_OK) return result;
    } while (!last);
    if (deliver_windows() != DECODE_OK ||
        stage_bytes(fast.output + fast.window_start, fast.output_pos - fast.window_start) !=
            DECODE_OK)
        return DECODE_OUTPUT_FAILED;
    // Whole bytes fetched ahead of the end of the data belong to what follows the stream.
    return_unused_bytes();
    return DECODE_OK;
}
