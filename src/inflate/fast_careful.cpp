// fast_careful.cpp: the fast decoder's careful path, near the end of the input buffer and
// at the end of the input: the bit buffer refilled byte by byte, and one symbol decoded at
// a time from the bits held. It owns no state beyond FastState's bit buffer and input
// position. RFC 1951 3.2.5 (the symbols), 3.1.1 (bit order).
#include "common/result.h"
#include "inflate/fast_inflate.h"

#include <cstring>

// The next piece of a stream decoded from memory into the input buffer, as input_fill
// reads the next piece of a file: the last INPUT_KEEP bytes kept in front of it.
static bool fill_from_memory(FastState& fast) {
    InputStream& in = *fast.input;
    size_t have = in.end - in.start;
    size_t kept = have < INPUT_KEEP ? have : INPUT_KEEP;
    std::memmove(in.data + INPUT_KEEP - kept, in.data + in.end - kept, kept);
    fast.input_origin += static_cast<int64_t>(in.end) - static_cast<int64_t>(INPUT_KEEP);
    in.start = INPUT_KEEP - kept;
    in.pos = in.end = INPUT_KEEP;
    size_t piece = fast.memory_left < INPUT_BUFFER_SIZE ? fast.memory_left : INPUT_BUFFER_SIZE;
    std::memcpy(in.data + INPUT_KEEP, fast.memory_next, piece);
    in.end += piece;
    fast.memory_next += piece;
    fast.memory_left -= piece;
    return true;
}

bool fill_input(FastState& fast) {
    InputStream& input_stream = *fast.input;
    if (fast.memory_left && input_stream.pos == input_stream.end) return fill_from_memory(fast);
    size_t old_end = input_stream.end;
    bool reads = !(input_stream.at_end || input_stream.failed || !input_stream.file);
    size_t got = input_fill(input_stream);
    if (reads)
        fast.input_origin += static_cast<int64_t>(old_end) - static_cast<int64_t>(INPUT_KEEP);
    return got != 0;
}

bool refill_bytes(FastState& fast) {
    InputStream& input_stream = *fast.input;
    if (input_stream.end - input_stream.pos >= 8) { // a whole word, as the fast loop takes it
        fast.bit_buffer |= load64(input_stream.data + input_stream.pos) << fast.bit_count;
        input_stream.pos += (63 - fast.bit_count) / 8;
        fast.bit_count |= 56;
        fast.bit_buffer &= ~uint64_t{0} >> (64 - fast.bit_count); // zeros above bit_count
        return true;
    }
    while (fast.bit_count < 56) {
        if (input_stream.pos == input_stream.end && !fill_input(fast)) return false;
        fast.bit_buffer |= static_cast<uint64_t>(input_stream.data[input_stream.pos++])
                           << fast.bit_count;
        fast.bit_count += 8;
    }
    return true;
}

// At the end of the input the bits missing read as zero (the bit buffer holds zeros above
// bit_count): they lead to the least code beginning with the bits there are, so the input
// has ended when that code (or its extra bits) is longer than them, and the code is
// invalid when it is an unused one, as every longer one is then (the reference's rule,
// symbols.cpp). A failing symbol consumes nothing.
int decode_one_symbol(FastState& fast, const uint32_t* lit, const uint32_t* dist) {
    uint64_t bit_buffer = fast.bit_buffer;
    unsigned held = fast.bit_count;
    uint8_t* out = fast.output + fast.output_pos;
    unsigned used = 0; // bits of the symbol so far

    // Literal/length code, through a sub-table when longer than the root.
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
        fast.bit_buffer = bit_buffer >> used;
        fast.bit_count = held - used;
        fast.output_pos = static_cast<uint32_t>(out - fast.output);
        return (entry & LIT_END) ? END_OF_BLOCK : DECODE_OK;
    }

    // A length: its code and extra bits.
    unsigned code_bits = (entry >> 8) & 0xFF;
    unsigned total = entry & 0xFF;
    if (used + code_bits > held || used + total > held) return DECODE_END_OF_INPUT;
    uint32_t length = ((entry >> 16) & 0xFFF) +
                      static_cast<uint32_t>(low_bits(bit_buffer >> used, total) >> code_bits);
    used += total;

    // The distance: its code, through a sub-table when longer than the root, and extra bits.
    uint64_t rest = bit_buffer >> used;
    uint32_t distance_entry = dist[low_bits(rest, DIST_ROOT)];
    unsigned distance_used = 0;
    if (distance_entry & DIST_SUBTABLE) {
        distance_used = DIST_ROOT;
        distance_entry = dist[(distance_entry >> 16) +
                              low_bits(rest >> DIST_ROOT, (distance_entry >> 8) & 0x1F)];
    }
    if (distance_entry & DIST_INVALID) return DECODE_BAD_DATA;
    unsigned distance_code_bits = (distance_entry >> 8) & 0x1F;
    unsigned distance_total = distance_entry & 0xFF;
    if (used + distance_used + distance_code_bits > held ||
        used + distance_used + distance_total > held)
        return DECODE_END_OF_INPUT;
    uint32_t distance = (distance_entry >> 16) +
                        static_cast<uint32_t>(low_bits(rest >> distance_used, distance_total) >>
                                              distance_code_bits);
    used += distance_used + distance_total;
    // RFC 1951 forbids a distance back past the start of the stream.
    if (distance > static_cast<uint32_t>(out - fast.output)) return DECODE_BAD_DATA;
    out = copy_match(out, distance, length);
    fast.bit_buffer = bit_buffer >> used;
    fast.bit_count = held - used;
    fast.output_pos = static_cast<uint32_t>(out - fast.output);
    return DECODE_OK;
}
