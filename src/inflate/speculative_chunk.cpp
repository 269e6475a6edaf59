// speculative_chunk.cpp: the block finder, the marker decoder and the hand-over to the
// fast decoder for one piece of a stream (RFC 1951 3.2.3 to 3.2.7). The marker decoder
// reads bits straight from the piece's memory and writes 16-bit symbols: a byte, or a
// marker for a byte of the unknown window. It owns no state beyond the worker's tables.
#include "inflate/speculative_chunk.h"

#include "common/result.h"
#include "inflate/block_header.h"
#include "inflate/symbol_loop.h"

#include <cstdio>
#include <cstring>

namespace {

// Bits of the piece's memory, from bit `pos` up to `limit`; reads past the limit see the
// zero padding, as bits past the end of the input read as zero in the other decoders.
struct MemoryBits {
    const uint8_t* data;
    int64_t limit;
    int64_t pos;
    uint64_t word() const { return load64(data + (pos >> 3)) >> (pos & 7); } // 57 bits at least
    // The block-header readers' bit source (block_header.h).
    bool need(unsigned n) const { return pos + n <= limit; }
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(low_bits(word(), n)); }
    void drop(unsigned n) { pos += n; }
    unsigned held() const {
        // Bits left, capped; the cap keeps the distance to the next byte boundary.
        int64_t left = limit - pos;
        return left < 4096 ? static_cast<unsigned>(left) : 4096u + static_cast<unsigned>(left & 7);
    }
};

enum Step : int { STEP_OK, STEP_END_OF_BLOCK, STEP_FAULT, STEP_PAUSED };

// Inside a block, how often (in output) the marker decoder looks for 32 KiB without a
// marker behind it, to hand the rest of the block over to the fast decoder.
constexpr size_t HAND_OVER_CHECK = 64 * 1024;

// Values a match copy may write past its end.
constexpr size_t MARKER_SLACK = 8;

// The marker decoder's output and the position of the last marker in it.
struct MarkerOutput {
    uint16_t* out;
    size_t count;
    size_t room;
    uint32_t least_index;
};

// One symbol of a Huffman block into the marker output, reading bits one symbol at a time
// and checking every limit (the end of the piece's input, the room): STEP_OK to go on,
// STEP_PAUSED once the output has reached pause_at. A distance reaching more than 32 KiB
// before the piece's start is a fault.
int marker_one_symbol(MemoryBits& in, MarkerOutput& o, const uint32_t* lit, const uint32_t* dist,
                      size_t pause_at) {
    {
        if (o.count >= pause_at) return STEP_PAUSED;
        uint64_t b = in.word();
        uint32_t e = lit[low_bits(b, LIT_ROOT)];
        unsigned used = 0;
        if (e & LIT_SUBTABLE) {
            used = LIT_ROOT;
            e = lit[((e >> 16) & 0xFFF) + low_bits(b >> LIT_ROOT, (e >> 8) & 0xFF)];
        }
        if (e & LIT_INVALID) return STEP_FAULT;
        if (e & (LIT_LITERAL | LIT_END)) {
            in.pos += used + (e & 0xFF);
            if (in.pos > in.limit) return STEP_FAULT;
            if (e & LIT_END) return STEP_END_OF_BLOCK;
            if (o.count == o.room) return STEP_FAULT;
            o.out[o.count++] = static_cast<uint16_t>((e >> 16) & 0xFF);
            return STEP_OK;
        }
        unsigned code_bits = (e >> 8) & 0xFF;
        unsigned total = e & 0xFF;
        uint32_t length =
            ((e >> 16) & 0xFFF) + static_cast<uint32_t>(low_bits(b >> used, total) >> code_bits);
        used += total;
        uint64_t rest = b >> used;
        uint32_t d = dist[low_bits(rest, DIST_ROOT)];
        unsigned distance_used = 0;
        if (d & DIST_SUBTABLE) {
            distance_used = DIST_ROOT;
            d = dist[(d >> 16) + low_bits(rest >> DIST_ROOT, (d >> 8) & 0x1F)];
        }
        if (d & DIST_INVALID) return STEP_FAULT;
        unsigned distance_code_bits = (d >> 8) & 0x1F;
        unsigned distance_total = d & 0xFF;
        uint32_t distance =
            (d >> 16) + static_cast<uint32_t>(low_bits(rest >> distance_used, distance_total) >>
                                              distance_code_bits);
        in.pos += used + distance_used + distance_total;
        if (in.pos > in.limit) return STEP_FAULT;
        if (o.room - o.count < length + MARKER_SLACK) return STEP_FAULT;
        int64_t from = static_cast<int64_t>(o.count) - distance;
        if (from < -static_cast<int64_t>(WINDOW_SIZE)) return STEP_FAULT;
        uint16_t* out = o.out + o.count;
        uint32_t i = 0;
        if (from < 0) {
            // Bytes of the unknown window first, as markers.
            uint32_t index = static_cast<uint32_t>(from + WINDOW_SIZE);
            if (index < o.least_index) o.least_index = index;
            for (; i < length && from + i < 0; ++i)
                out[i] = static_cast<uint16_t>(MARKER_FLAG | (index + i));
        }
        const uint16_t* source = out - distance;
        if (distance >= 8) {
            // Eight values at a time; the last piece may write past the match (the room
            // keeps MARKER_SLACK values after its end), never read past what is written.
            for (; i < length; i += 8) std::memcpy(out + i, source + i, 16);
        } else {
            for (; i < length; ++i) out[i] = source[i]; // overlapping: repeats as it goes
        }
        o.count += length;
        return STEP_OK;
    }
}

// Copies a match of `length` values from `distance` back, all of them inside the output
// (markers included: a copied marker stays a marker). May write up to 15 values past the
// match's end; every piece read has been written before, as in copy_match.
inline uint16_t* copy_values(uint16_t* out, uint32_t distance, uint32_t length) {
    const uint16_t* from = out - distance;
    uint16_t* end = out + length;
    if (distance >= 16) {
        do {
            std::memcpy(out, from, 32);
            out += 16;
            from += 16;
        } while (out < end);
    } else if (distance >= 8) {
        do {
            std::memcpy(out, from, 16);
            out += 8;
            from += 8;
        } while (out < end);
    } else if (distance == 1) {
        uint64_t repeated = uint64_t{from[0]} * 0x0001000100010001ull;
        do {
            std::memcpy(out, &repeated, 8);
            std::memcpy(out + 4, &repeated, 8);
            out += 8;
        } while (out < end);
    } else {
        for (uint32_t i = 0; i < length; ++i) out[i] = from[i]; // repeats as it goes
    }
    return end;
}

// Values a step of the fast path may write: three literals, or two and a match with the
// copy's overrun.
constexpr size_t MARKER_STEP_ROOM = 2 + 258 + 32;

// 16-bit values into the marker output: a distance may reach into the unknown 32 KiB
// before the piece, whose bytes come out as markers.
struct ValueOutput {
    uint16_t* out;
    uint16_t* const base;
    uint16_t* const stop; // pause_at, or the room less MARKER_STEP_ROOM
    uint32_t least_index;
    bool has_room() const { return out < stop; }
    void literal(uint32_t entry) { *out++ = static_cast<uint16_t>((entry >> 16) & 0xFF); }
    bool distance_ok(uint32_t distance) const {
        return distance <= static_cast<uint64_t>(out - base) + WINDOW_SIZE;
    }
    void match(uint32_t distance, uint32_t length) {
        int64_t from = (out - base) - static_cast<int64_t>(distance);
        if (from >= 0) [[likely]] {
            out = copy_values(out, distance, length);
            return;
        }
        // Bytes of the unknown window first, as markers, then what follows them.
        uint32_t index = static_cast<uint32_t>(from + WINDOW_SIZE);
        if (index < least_index) least_index = index;
        uint32_t i = 0;
        for (; i < length && from + i < 0; ++i)
            out[i] = static_cast<uint16_t>(MARKER_FLAG | (index + i));
        for (; i < length; ++i) out[i] = out[static_cast<int64_t>(i) - distance];
        out += length;
    }
};

// The symbol loop (symbol_loop.h) over 16-bit values while 16 bytes of the piece's input,
// MARKER_STEP_ROOM values of room are left and the output is short of pause_at. STEP_OK
// when it leaves the rest to marker_one_symbol; the bits it consumes are always bits of
// the piece.
[[gnu::always_inline]] inline int marker_fast_steps(MemoryBits& in, MarkerOutput& o,
                                                    const uint32_t* lit, const uint32_t* dist,
                                                    size_t pause_at) {
    const int64_t input_bytes = in.limit >> 3;
    if (input_bytes < static_cast<int64_t>(INPUT_MARGIN) || o.room < MARKER_STEP_ROOM)
        return STEP_OK;
    size_t stop = o.room - MARKER_STEP_ROOM < pause_at ? o.room - MARKER_STEP_ROOM : pause_at;
    // The bit reader as the loop keeps it: the byte the position is in loaded, the bits
    // before the position dropped.
    const uint8_t* at = in.data + (in.pos >> 3);
    unsigned skip = static_cast<unsigned>(in.pos & 7);
    LoopBits bits{at + 7, load64(at) >> skip, 56 - skip};
    ValueOutput out{o.out + o.count, o.out, o.out + stop, o.least_index};
    LoopOutcome outcome = symbol_loop(bits, in.data + input_bytes - INPUT_MARGIN, out, lit, dist);
    in.pos = static_cast<int64_t>(bits.next - in.data) * 8 - (bits.count & 63);
    o.count = static_cast<size_t>(out.out - out.base);
    o.least_index = out.least_index;
    if (outcome == LOOP_END_OF_BLOCK) return STEP_END_OF_BLOCK;
    return outcome == LOOP_INVALID ? STEP_FAULT : STEP_OK;
}

#if defined(__x86_64__)
[[gnu::target("bmi,bmi2")]] int marker_fast_bmi2(MemoryBits& in, MarkerOutput& o,
                                                 const uint32_t* lit, const uint32_t* dist,
                                                 size_t pause_at) {
    return marker_fast_steps(in, o, lit, dist, pause_at);
}
#endif

int marker_fast_symbols(MemoryBits& in, MarkerOutput& o, const uint32_t* lit, const uint32_t* dist,
                        size_t pause_at) {
#if defined(__x86_64__)
    if (bmi2_supported()) return marker_fast_bmi2(in, o, lit, dist, pause_at);
#endif
    return marker_fast_steps(in, o, lit, dist, pause_at);
}

// One Huffman block's symbols into the marker output, until its end or until the output
// reaches pause_at (at a symbol boundary): the fast path while it can run, one careful
// symbol when it cannot.
int marker_symbols(MemoryBits& in, MarkerOutput& o, const uint32_t* lit, const uint32_t* dist,
                   size_t pause_at) {
    for (;;) {
        int step = marker_fast_symbols(in, o, lit, dist, pause_at);
        if (step != STEP_OK) return step;
        step = marker_one_symbol(in, o, lit, dist, pause_at);
        if (step != STEP_OK) return step;
    }
}

// Whether any of the n values is a marker.
bool has_marker(const uint16_t* values, size_t n) {
    uint16_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= values[i];
    return (any & MARKER_FLAG) != 0;
}

enum MarkerStop { MARKER_STOPPED, MARKER_LAST, MARKER_HAND_OVER, MARKER_FAULT };

// A Huffman block's symbols: MARKER_STOPPED at its end, or MARKER_HAND_OVER inside it once
// 32 KiB without a marker lie behind (the fast decoder finishes it with w.block_lit and
// w.block_dist), or MARKER_FAULT.
MarkerStop marker_huffman_block(ChunkWorker& w, MemoryBits& in, MarkerOutput& o,
                                const uint32_t* lit, const uint32_t* dist, int last) {
    for (;;) {
        int step = marker_symbols(in, o, lit, dist, o.count + HAND_OVER_CHECK);
        if (step == STEP_END_OF_BLOCK) return MARKER_STOPPED;
        if (step != STEP_PAUSED) return MARKER_FAULT;
        if (!has_marker(o.out + o.count - WINDOW_SIZE, WINDOW_SIZE)) {
            w.block_lit = lit;
            w.block_dist = dist;
            w.block_last = last != 0;
            return MARKER_HAND_OVER;
        }
    }
}

// The first block of a piece and those after it, with markers, until a stop: the stop
// bit passed, the last block, output enough (MARKER_STOPPED, MARKER_LAST), or 32 KiB
// without a marker behind a block boundary (MARKER_HAND_OVER: the fast decoder goes on);
// MARKER_FAULT on a fault.
MarkerStop marker_blocks(ChunkWorker& w, ChunkJob& job, MemoryBits& in, MarkerOutput& o) {
    for (;;) {
        int last = 0;
        unsigned type = 0;
        if (read_block_type(in, &last, &type) != DECODE_OK) return MARKER_FAULT;
        if (type == BTYPE_STORED) {
            uint32_t length = 0;
            if (read_stored_length(in, &length) != DECODE_OK) return MARKER_FAULT;
            if (in.pos + int64_t{8} * length > in.limit || o.room - o.count < length)
                return MARKER_FAULT;
            const uint8_t* from = in.data + (in.pos >> 3);
            for (uint32_t i = 0; i < length; ++i) o.out[o.count + i] = from[i];
            o.count += length;
            in.pos += int64_t{8} * length;
        } else if (type == BTYPE_FIXED) {
            // The fixed code's tables are the fast decoder's, built once for both.
            if (!w.fast.fixed_ready) build_fixed_tables(w.fast);
            MarkerStop stop = marker_huffman_block(w, in, o, w.fast.fixed_lit_table,
                                                   w.fast.fixed_dist_table, last);
            if (stop != MARKER_STOPPED) return stop;
        } else if (type == BTYPE_DYNAMIC) {
            CodeLengths code;
            if (read_code_lengths(in, code) != DECODE_OK || judge_dynamic_codes(code) != DECODE_OK)
                return MARKER_FAULT;
            build_fast_lit(code.lengths, code.literal_count, w.lit_table);
            build_fast_dist(code.lengths + code.literal_count, code.distance_count, w.dist_table);
            MarkerStop stop = marker_huffman_block(w, in, o, w.lit_table, w.dist_table, last);
            if (stop != MARKER_STOPPED) return stop;
        } else {
            return MARKER_FAULT;
        }
        if (last) return MARKER_LAST;
        if (in.pos >= job.stop_bit || 2 * o.count >= job.soft_output) return MARKER_STOPPED;
        if (o.count >= WINDOW_SIZE && !has_marker(o.out + o.count - WINDOW_SIZE, WINDOW_SIZE)) {
            w.block_lit = nullptr; // at a block boundary
            return MARKER_HAND_OVER;
        }
    }
}

// The stage's sink while the fast decoder runs in a worker: windows into the job's bytes.
int collect_window(void* context, const uint8_t* chunk, uint32_t length) {
    ChunkWorker& w = *static_cast<ChunkWorker*>(context);
    ChunkJob& job = *w.job;
    if (job.byte_room - job.byte_count < length)
        return 1; // more output than the piece has room for
    std::memcpy(job.bytes + job.byte_count, chunk, length);
    job.byte_count += length;
    return 0;
}

// The fast decoder from bit `pos` with the last 32 KiB of the marker output (all bytes) as
// its history, until a stop. False on a fault (bad data, the piece's end, no room).
bool fast_blocks(ChunkWorker& w, ChunkJob& job, int64_t pos, const MarkerOutput& o) {
    size_t byte_offset = static_cast<size_t>(pos >> 3);
    fast_begin_memory(w.fast, w.input, w.stage, job.data + byte_offset, job.size - byte_offset,
                      static_cast<int64_t>(byte_offset), static_cast<unsigned>(pos & 7));
    if (job.history) {
        fast_set_history(w.fast, job.history, WINDOW_SIZE);
    } else {
        uint8_t history[WINDOW_SIZE];
        for (uint32_t i = 0; i < WINDOW_SIZE; ++i)
            history[i] = static_cast<uint8_t>(o.out[o.count - WINDOW_SIZE + i]);
        fast_set_history(w.fast, history, WINDOW_SIZE);
    }
    set_chunk_sink(w.stage, collect_window, &w);
    w.stage.stage_fill = 0;
    bool good = true;
    // The block the marker decoder began, to its end.
    if (w.block_lit) {
        if (decode_huffman_symbols(w.fast, w.block_lit, w.block_dist) != DECODE_OK) return false;
        job.end_bit = fast_bits_consumed(w.fast);
        if (w.block_last) job.final_block = true;
    }
    for (bool done = w.block_lit && (w.block_last || job.end_bit >= job.stop_bit ||
                                     2 * o.count + job.byte_count >= job.soft_output);
         !done;) {
        int last = 0;
        if (fast_decode_block(w.fast, &last) != DECODE_OK) {
            good = false;
            break;
        }
        job.end_bit = fast_bits_consumed(w.fast);
        if (last) job.final_block = true;
        done =
            last || job.end_bit >= job.stop_bit || 2 * o.count + job.byte_count >= job.soft_output;
    }
    // The rest of the output, past the last whole window.
    if (good && (fast_end(w.fast) != DECODE_OK || flush_stage(w.stage) != DECODE_OK)) good = false;
    return good;
}

// Decodes the piece from a guessed start; false when it does not reach a stop cleanly.
bool decode_from(ChunkWorker& w, ChunkJob& job, int64_t start) {
    MemoryBits in{job.data, static_cast<int64_t>(job.size) * 8, start};
    MarkerOutput o{job.markers, 0, job.marker_room, WINDOW_SIZE};
    job.final_block = false;
    job.byte_count = 0;
    if (job.history) {
        // The window is known: the fast decoder from the start, no markers.
        job.end_bit = start;
        job.marker_count = 0;
        job.least_index = WINDOW_SIZE;
        w.block_lit = nullptr;
        bool good = fast_blocks(w, job, start, o);
        job.stopped_early = good && !job.final_block && job.end_bit < job.stop_bit;
        return good;
    }
    MarkerStop stop = marker_blocks(w, job, in, o);
    if (stop == MARKER_FAULT) return false;
    job.end_bit = in.pos;
    job.marker_count = o.count;
    job.least_index = o.least_index;
    if (stop == MARKER_LAST) job.final_block = true;
    bool good = stop != MARKER_HAND_OVER || fast_blocks(w, job, in.pos, o);
    job.stopped_early = good && !job.final_block && job.end_bit < job.stop_bit;
    return good;
}

// A cheap check on a dynamic block header's code-length code, from a table built once:
// CODE_SPACE[4 code-length code lengths of 3 bits] is the code space they take, in units of
// a 7-bit code (a complete code-length code takes 128).
struct FinderTables {
    uint16_t code_space[1u << 12];
};
constexpr FinderTables make_finder_tables() {
    FinderTables t{};
    for (unsigned v = 0; v < (1u << 12); ++v) {
        unsigned space = 0;
        for (unsigned i = 0; i < 4; ++i) {
            unsigned length = (v >> (3 * i)) & 7;
            if (length) space += 128u >> length;
        }
        t.code_space[v] = static_cast<uint16_t>(space);
    }
    return t;
}
constexpr FinderTables FINDER = make_finder_tables();

// The code-length code of a dynamic block header at bit b (its first fields checked
// already): complete, by the lengths of HCLEN + 4 codes summed four at a time.
inline bool code_length_code_complete(const uint8_t* data, int64_t b) {
    uint64_t v = load64(data + (b >> 3)) >> (b & 7);
    unsigned count = 4 + ((v >> 13) & 15);
    int64_t at = b + 17;
    uint64_t w = load64(data + (at >> 3)) >> (at & 7);
    w &= (uint64_t{1} << (3 * count)) - 1; // the lengths sent; those not sent are zero
    unsigned space = FINDER.code_space[w & 0xFFF] + FINDER.code_space[(w >> 12) & 0xFFF] +
                     FINDER.code_space[(w >> 24) & 0xFFF] + FINDER.code_space[(w >> 36) & 0xFFF] +
                     FINDER.code_space[(w >> 48) & 0xFFF];
    return space == 128;
}

// The whole header up to the first symbol: the code lengths read and both code sets usable.
bool dynamic_header_valid(const ChunkJob& job, int64_t b) {
    MemoryBits in{job.data, static_cast<int64_t>(job.size) * 8, b + 3};
    CodeLengths code;
    return read_code_lengths(in, code) == DECODE_OK && judge_dynamic_codes(code) == DECODE_OK;
}

// A stored block whose LEN begins at byte `at`: NLEN its complement, and the three header
// bits with the padding after them zero. *lo gets the first bit the block may start at;
// the last is bit 5 of the byte before LEN. The header may also begin at bit 6 or 7 of the
// byte before that one, when the byte before LEN is zero (its first bit the header's last).
bool stored_header_at(const ChunkJob& job, size_t at, int64_t* lo) {
    if (at < 1 || at + 4 > job.size) return false;
    const uint8_t* p = job.data + at;
    if ((p[0] ^ p[2]) != 0xFF || (p[1] ^ p[3]) != 0xFF) return false;
    unsigned before = job.data[at - 1];
    unsigned first_zero = 0; // bits first_zero .. 7 of the byte before are zero
    while (first_zero < 8 && (before >> first_zero) != 0) ++first_zero;
    if (first_zero > 5) return false;
    *lo = static_cast<int64_t>(at - 1) * 8 + first_zero;
    if (before == 0 && at >= 2) {
        unsigned earlier = job.data[at - 2];
        if ((earlier >> 6) == 0)
            *lo = static_cast<int64_t>(at - 2) * 8 + 6;
        else if ((earlier >> 7) == 0)
            *lo = static_cast<int64_t>(at - 2) * 8 + 7;
    }
    return true;
}

} // namespace

void chunk_worker_init(ChunkWorker& worker) {
    worker.fast.fixed_ready = false;
    worker.stage.stage_buffer = worker.stage_buffer;
    worker.stage.stage_fill = 0;
    worker.job = nullptr;
    std::memset(&worker.input, 0, sizeof worker.input);
}

void decode_speculative_chunk(ChunkWorker& worker, ChunkJob& job) {
    worker.job = &job;
    job.found = false;
    if (job.start_known) {
        job.start_lo = job.start_hi = job.known_start;
        job.found = decode_from(worker, job, job.known_start);
        return;
    }
    int64_t search_end = job.search_end;
    if (search_end > static_cast<int64_t>(job.size) * 8)
        search_end = static_cast<int64_t>(job.size) * 8;
    // A start whose stream ends before the stop is kept for last: more often it is a stream
    // stored inside a stored block (a compressed file in the archive) than the real end.
    int64_t ending_lo = -1;
    int64_t ending_hi = -1;
    // A start that decoded: true when it is the one (job filled in).
    auto take = [&](int64_t lo, int64_t start) {
        if (job.final_block && job.stop_bit != INT64_MAX) {
            if (ending_lo < 0) {
                ending_lo = lo;
                ending_hi = start;
            }
            return false;
        }
        job.start_lo = lo;
        job.start_hi = start;
        job.found = true;
        return true;
    };
    // Bit positions 32 at a time: the first fields' checks (BFINAL 0, BTYPE 2, HLIT and
    // HDIST at most 29) on all of them at once from one word, then at each byte boundary the
    // stored block whose LEN begins at the next byte, and the dynamic candidates of that
    // byte in order, as one position at a time would take them.
    for (int64_t base = 0; base < search_end; base += 32) {
        uint64_t w = load64(job.data + (base >> 3));
        uint64_t candidates = ~w & ~(w >> 1) & (w >> 2);
        candidates &= ~((w >> 4) & (w >> 5) & (w >> 6) & (w >> 7));
        candidates &= ~((w >> 9) & (w >> 10) & (w >> 11) & (w >> 12));
        candidates &= 0xFFFFFFFFu;
        if (search_end - base < 32) candidates &= (uint64_t{1} << (search_end - base)) - 1;
        for (unsigned byte = 0; byte < 4 && base + 8 * byte < search_end; ++byte) {
            int64_t b = base + 8 * byte;
            size_t at = static_cast<size_t>(b >> 3) + 1;
            int64_t lo = b;
            if (stored_header_at(job, at, &lo)) {
                int64_t start = static_cast<int64_t>(at - 1) * 8 + 5;
                if (decode_from(worker, job, start) && take(lo, start)) return;
            }
            for (uint64_t bits = (candidates >> (8 * byte)) & 0xFF; bits; bits &= bits - 1) {
                int64_t c = b + __builtin_ctzll(bits);
                if (code_length_code_complete(job.data, c) && dynamic_header_valid(job, c) &&
                    decode_from(worker, job, c) && take(c, c))
                    return;
            }
        }
    }
    if (ending_lo >= 0 && decode_from(worker, job, ending_hi)) {
        job.start_lo = ending_lo;
        job.start_hi = ending_hi;
        job.found = true;
    }
}
