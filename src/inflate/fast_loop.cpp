// fast_loop.cpp: the fast decoder's hot loop over the symbols of a Huffman block
// (symbol_loop.h) into its output buffer, in a variant for each instruction set, and the
// careful steps between its runs.
#include "common/result.h"
#include "inflate/fast_inflate.h"

#include "inflate/symbol_loop.h"

namespace {

// Bytes into the fast decoder's output buffer. Without CHECK_DISTANCE it runs only when
// 32 KiB of output lie before it (output_pos >= 32768): no distance can reach back past
// the stream's start.
template <bool CHECK_DISTANCE> struct ByteOutput {
    uint8_t* out;
    uint8_t* const base;
    uint8_t* const safe; // room for a step's 290 bytes with overrun
    bool has_room() const { return out < safe; }
    void literal(uint32_t entry) { *out++ = static_cast<uint8_t>(entry >> 16); }
    bool distance_ok(uint32_t distance) const {
        return !CHECK_DISTANCE || distance <= static_cast<uint32_t>(out - base);
    }
    void match(uint32_t distance, uint32_t length) { out = copy_match(out, distance, length); }
};

// The loop with the bit buffer, the input and the output positions in locals, stored back
// in FastState when it leaves; it runs only while 16 bytes of input and room for a
// symbol's output are left, and leaves the rest to the careful path (fast_careful.cpp).
// Inlined into each instruction-set variant below.
template <bool CHECK_DISTANCE>
[[gnu::always_inline]] inline LoopOutcome fast_loop_steps(FastState& fast, const uint32_t* lit,
                                                          const uint32_t* dist) {
    InputStream& in = *fast.input;
    LoopBits bits{in.data + in.pos, fast.bit_buffer, fast.bit_count};
    ByteOutput<CHECK_DISTANCE> out{fast.output + fast.output_pos, fast.output,
                                   fast.output + OUTPUT_LIMIT};
    LoopOutcome outcome = symbol_loop(bits, in.data + in.end - INPUT_MARGIN, out, lit, dist);
    in.pos = static_cast<size_t>(bits.next - in.data);
    fast.bit_buffer = bits.buffer;
    fast.bit_count = bits.count & 63;
    fast.output_pos = static_cast<uint32_t>(out.out - out.base);
    return outcome;
}

#if defined(__x86_64__)
// With BMI1 and BMI2 the loop's variable shifts and masks compile to shrx, shlx and andn:
// no moves of the count through cl and no flags written, fewer instructions per symbol.
template <bool CHECK_DISTANCE>
[[gnu::target("bmi,bmi2")]] LoopOutcome fast_loop_bmi2(FastState& fast, const uint32_t* lit,
                                                       const uint32_t* dist) {
    return fast_loop_steps<CHECK_DISTANCE>(fast, lit, dist);
}

#endif

LoopOutcome run_fast_loop(FastState& fast, const uint32_t* lit, const uint32_t* dist) {
    // The longest distance is 32768 (RFC 1951 3.2.5).
    bool near_start = fast.output_pos < 32768;
#if defined(__x86_64__)
    if (bmi2_supported())
        return near_start ? fast_loop_bmi2<true>(fast, lit, dist)
                          : fast_loop_bmi2<false>(fast, lit, dist);
#endif
    return near_start ? fast_loop_steps<true>(fast, lit, dist)
                      : fast_loop_steps<false>(fast, lit, dist);
}

} // namespace

#if defined(__x86_64__)
bool bmi2_supported() {
    // Asked once (thread-safe); the answer does not change while the program runs.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return supported;
}
#endif

int decode_huffman_symbols(FastState& fast, const uint32_t* lit, const uint32_t* dist) {
    InputStream& input_stream = *fast.input;
    for (;;) {
        LoopOutcome outcome = run_fast_loop(fast, lit, dist);
        if (outcome == LOOP_END_OF_BLOCK) return DECODE_OK;
        if (outcome == LOOP_INVALID) return DECODE_BAD_DATA;

        // The careful step: room in the output, then bytes one at a time near the end of
        // the input buffer, then one symbol.
        if (fast.output_pos >= OUTPUT_LIMIT && move_output(fast) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        if (input_stream.end - input_stream.pos >= INPUT_MARGIN) continue;
        refill_bytes(fast);
        int step = decode_one_symbol(fast, lit, dist);
        if (step == END_OF_BLOCK) return DECODE_OK;
        if (step != DECODE_OK) return step;
    }
}
