// symbol_loop.h: the hot loop over the symbols of a Huffman block (RFC 1951 3.2.5) that the
// fast decoder and the parallel decoder's marker decoder share: literals, lengths with
// their distances, the end of the block, from a 64-bit bit buffer refilled from memory.
// What a symbol writes belongs to the output: bytes (fast_loop.cpp), or 16-bit values
// that may be markers for bytes of an unknown window (speculative_chunk.cpp).
#pragma once

#include "inflate/fast_inflate.h"

#include <cstdint>

#if defined(__x86_64__)
// Whether the processor has BMI1 and BMI2, for which the loop has variants: its variable
// shifts and masks then compile to shrx, shlx and andn, with no moves of the count through
// cl and no flags written.
bool bmi2_supported();
#endif

enum LoopOutcome : int {
    LOOP_LEFT = 0,         // near the end of the input or of the output's room
    LOOP_END_OF_BLOCK = 1, // the end-of-block code was consumed
    LOOP_INVALID = 2,      // an invalid code or distance; none of its bits consumed
};

// The bit reader between steps: the next input byte to load, the bit buffer, and the
// count of the bits it holds (only the low 6 bits of `count` count). The bits of the
// buffer above the count are the input's next bits, or zero.
struct LoopBits {
    const uint8_t* next;
    uint64_t buffer;
    uint32_t count;
};

// Each step starts with at least 56 bits held and the literal/length entry of the next
// symbol looked up; it refills at most twice (so 16 bytes of input must be left at
// in_safe) and writes at most three literals, or two and a match. The output says whether
// it has room for a step (has_room), takes a literal (literal, with the table entry),
// judges a distance before any bit of its symbol is consumed (distance_ok), and copies a
// match (match).
template <typename Output>
[[gnu::always_inline]] inline LoopOutcome symbol_loop(LoopBits& bits, const uint8_t* in_safe,
                                                      Output& out, const uint32_t* lit,
                                                      const uint32_t* dist) {
    const uint8_t* ip = bits.next;
    uint64_t b = bits.buffer;
    // Entries are subtracted whole: their low byte is the bits they take (below 64), so
    // the bits above are left as garbage.
    uint32_t k = bits.count;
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
    if (ip <= in_safe && out.has_room()) {
        VORLIX_REFILL();
        uint32_t e = lit[low_bits(b, LIT_ROOT)];
        while (ip <= in_safe && out.has_room()) {
            // The bits as they were before the refill that may follow literals: past a
            // root length's bits (16 at most) they hold at least 18 (56 less two root
            // literals' 22), enough for the root distance lookup, which then need not
            // wait for the refill.
            uint64_t early = b;
            if (e & LIT_LITERAL) {
                VORLIX_CONSUME(e);
                out.literal(e);
                e = lit[low_bits(b, LIT_ROOT)];
                if (e & LIT_LITERAL) {
                    VORLIX_CONSUME(e);
                    out.literal(e);
                    e = lit[low_bits(b, LIT_ROOT)];
                    if (e & LIT_LITERAL) {
                        // Three root codes leave at least 23 bits: the next entry is
                        // looked up before the refill, which it need not wait for.
                        VORLIX_CONSUME(e);
                        out.literal(e);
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
                        out.literal(e);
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
            if (!out.distance_ok(distance)) {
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
            out.match(distance, length);
        }
    }
#undef VORLIX_CONSUME
#undef VORLIX_REFILL
    bits.next = ip;
    bits.buffer = b;
    bits.count = k;
    return outcome;
}
