// fast_loop.cpp: the fast decoder's hot loop over the symbols of a Huffman block
// (RFC 1951 3.2.5): literals, lengths with their distances, the end of the block. It keeps
// the bit buffer, the input and the output positions in locals and stores them back in
// FastState when it leaves; it runs only while 16 bytes of input and room for a symbol's
// output are left, and leaves the rest to the careful path (fast_careful.cpp).
#include "common/result.h"
#include "inflate/fast_inflate.h"

namespace {

enum LoopOutcome : int {
    LOOP_LEFT = 0,         // near the end of the input buffer or of the output room
    LOOP_END_OF_BLOCK = 1, // the end-of-block code was consumed
    LOOP_INVALID = 2,      // an invalid code or distance; none of its bits consumed
};

// Each step starts with at least 56 bits held and the literal/length entry of the next
// symbol looked up; it refills at most twice (so 16 bytes of input must be left) and
// writes at most 2 literals and a match (290 bytes with overrun). Inlined into each
// instruction-set variant below. Without CHECK_DISTANCE it runs only when 32 KiB of output
// lie before it (output_pos >= 32768): no distance can reach back past the stream's start.
template <bool CHECK_DISTANCE>
[[gnu::always_inline]] inline LoopOutcome fast_loop_steps(FastState& fast, const uint32_t* lit,
                                                          const uint32_t* dist) {
    InputStream& in = *fast.input;
    const uint8_t* ip = in.data + in.pos;
    const uint8_t* const in_safe = in.data + in.end - INPUT_MARGIN;
    uint8_t* const base = fast.output;
    uint8_t* out = base + fast.output_pos;
    uint8_t* const out_safe = base + OUTPUT_LIMIT;
    uint64_t b = fast.bit_buffer;
    // Only the low 6 bits of k count. Entries are subtracted whole: their low byte is
    // the bits they take (below 64), so the bits above are left as garbage.
    uint32_t k = fast.bit_count;
    LoopOutcome outcome = LOOP_LEFT;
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
            // The bits as they were before the refill that may follow literals: past a
            // root length's bits (16 at most) they hold at least 18 (56 less two root
            // literals' 22), enough for the root distance lookup, which then need not
            // wait for the refill.
            uint64_t early = b;
            if (e & LIT_LITERAL) {
                VORLIX_CONSUME(e);
                *out++ = static_cast<uint8_t>(e >> 16);
                e = lit[low_bits(b, LIT_ROOT)];
                if (e & LIT_LITERAL) {
                    VORLIX_CONSUME(e);
                    *out++ = static_cast<uint8_t>(e >> 16);
                    e = lit[low_bits(b, LIT_ROOT)];
                    if (e & LIT_LITERAL) {
                        // Three root codes leave at least 23 bits: the next entry is
                        // looked up before the refill, which it need not wait for.
                        VORLIX_CONSUME(e);
                        *out++ = static_cast<uint8_t>(e >> 16);
                        e = lit[low_bits(b, LIT_ROOT)];
                        VORLIX_REFILL();
                        continue;
                    }
                }
                early = b;
                VORLIX_REFILL();
            }
            // The bits of a length symbol are taken from t; b and k move only once
            // the symbol is known to be good, so a failure leaves them at its start.
            uint64_t t = b;
            uint32_t used = 0; // bits of sub-table pointers passed
            if (e & LIT_EXCEPTIONAL) {
                if (e & LIT_SUBTABLE) {
                    t >>= LIT_ROOT;
                    early = t;
                    used = LIT_ROOT;
                    e = lit[((e >> 16) & 0xFFF) + low_bits(t, (e >> 8) & 0xFF)];
                    if (e & LIT_LITERAL) {
                        b = t >> (e & 63);
                        k -= e + LIT_ROOT;
                        *out++ = static_cast<uint8_t>(e >> 16);
                        e = lit[low_bits(b, LIT_ROOT)]; // 41 bits left at least
                        VORLIX_REFILL();
                        continue;
                    }
                }
                if (e & LIT_END) {
                    b = t >> (e & 63);
                    k -= used + (e & 63);
                    outcome = LOOP_END_OF_BLOCK;
                    break;
                }
                if (e & LIT_INVALID) {
                    outcome = LOOP_INVALID;
                    break;
                }
            }
            uint32_t length = ((e >> 16) & 0xFFF) +
                              static_cast<uint32_t>(low_bits(t, e & 0xFF) >> ((e >> 8) & 0xFF));
            t >>= e & 63;
            uint32_t d = dist[low_bits(early >> (e & 63), DIST_ROOT)];
            if (d & DIST_EXCEPTIONAL) {
                if (d & DIST_INVALID) {
                    outcome = LOOP_INVALID;
                    break;
                }
                t >>= DIST_ROOT;
                used += DIST_ROOT;
                d = dist[(d >> 16) + low_bits(t, (d >> 8) & 0x1F)];
                if (d & DIST_INVALID) {
                    outcome = LOOP_INVALID;
                    break;
                }
            }
            uint32_t distance =
                (d >> 16) + static_cast<uint32_t>(low_bits(t, d & 0xFF) >> ((d >> 8) & 0x1F));
            if (CHECK_DISTANCE && distance > static_cast<uint32_t>(out - base)) {
                outcome = LOOP_INVALID;
                break;
            }
            b = t >> (d & 63);
            // Whole entries, d last: the refill below waits on k and k on d, which then
            // passes through one subtraction and no mask.
            k -= e + used;
            k -= d;
            // The next entry from the bits left, without waiting for the refill, unless
            // fewer than LIT_ROOT are left (a match takes up to 48 of the 56).
            bool short_of_bits = (k & 63) < LIT_ROOT;
            e = lit[low_bits(b, LIT_ROOT)];
            VORLIX_REFILL();
            if (short_of_bits) [[unlikely]]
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

bool bmi2_supported() {
    // Asked once (thread-safe); the answer does not change while the program runs.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return supported;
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
