// crc32_test.cpp: the CRC-32 register of RFC 1952 and every method that updates it, checked
// against the bit-at-a-time definition and against zlib's crc32().
#include "gzip/crc32.h"
#include "support/patterns.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using CrcUpdate = uint32_t (*)(uint32_t reg, const uint8_t* data, size_t length);

// An update takes and returns the raw register, with no complement on either side. Callers start
// from 0xFFFFFFFF and invert the last register to get the CRC-32 value.
struct Method {
    const char* name;
    CrcUpdate update;
};

// crc_feed seen as a register update, so that it goes through the same tables as the methods.
uint32_t feed_update(uint32_t reg, const uint8_t* data, size_t length) {
    // The value crc_feed returns is the inverted register, so it is dropped and the register
    // itself is read back. data must not be null even for length 0, because crc_feed takes null as
    // a reset.
    Crc32 crc{reg};
    crc_feed(crc, data, static_cast<uint32_t>(length));
    return crc.reg;
}

// Every method this machine can run; the first is the definition.
std::vector<Method> all_methods() {
    // The bitwise definition has to stay first: fast_methods drops the first element, whatever it
    // is.
    std::vector<Method> methods = {
        {"crc_update_bitwise", crc_update_bitwise},
        {"crc_update_sliced", crc_update_sliced},
        {"crc_feed", feed_update},
    };
    // On a machine without support the tests still pass, but they do not exercise this method.
    if (crc_clmul_supported()) methods.push_back({"crc_update_clmul", crc_update_clmul});
    return methods;
}

// The methods that are checked against the definition.
std::vector<Method> fast_methods() {
    std::vector<Method> methods = all_methods();
    methods.erase(methods.begin());
    return methods;
}

// byte_pattern as the bytes the CRC methods take.
std::vector<uint8_t> random_bytes(size_t length, uint32_t seed) {
    std::string bytes = byte_pattern(length, seed);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

const uint8_t* bytes_of(const char* text) {
    return reinterpret_cast<const uint8_t*>(text);
}

std::string hex(uint32_t value) {
    // The text takes 11 bytes with its terminator: "0x", eight digits and the null.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The CRC-32 zlib computes, continuing from the CRC-32 value previous.
uint32_t zlib_crc(uint32_t previous, const uint8_t* data, size_t length) {
    // zlib inverts the register on entry and exit itself, so previous is a finished CRC-32 value,
    // 0 for a fresh start, and not a raw register. crc32_z takes a size_t length, so nothing is
    // narrowed.
    return static_cast<uint32_t>(crc32_z(previous, data, length));
}

void expect_crc(const std::string& what, uint32_t got, uint32_t want) {
    // The failure is reported at this line for all callers and does not stop the test, so what
    // must name the method and input in full.
    if (got != want) ADD_FAILURE() << what << ": got " << hex(got) << ", want " << hex(want);
}

TEST(Crc32, CheckValues) {
    struct Case {
        const char* name;
        // A std::string keeps its length, so the inputs made of zero bytes are not cut at the
        // first one.
        std::string input;
        uint32_t want;
    } cases[] = {
        {"empty", "", 0x00000000u},
        {"one letter", "a", 0xE8B7BE43u},
        {"abc", "abc", 0x352441C2u},
        {"check string", "123456789", 0xCBF43926u},
        {"pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"one zero byte", std::string(1, '\0'), 0xD202EF8Du},
        {"32 zero bytes", std::string(32, '\0'), 0x190A55ADu},
        {"32 bytes 0xFF", std::string(32, '\xFF'), 0xFF6CAB0Bu},
    };
    for (const Case& c : cases) {
        const uint8_t* data = bytes_of(c.input.data());
        // zlib is held to the same constants first, because later tests take its result as the
        // expected value.
        expect_crc(std::string("zlib crc32(") + c.name + ")", zlib_crc(0, data, c.input.size()),
                   c.want);
        // For the empty input the register stays 0xFFFFFFFF, and its inverse is the wanted 0.
        for (const Method& m : all_methods())
            expect_crc(std::string(m.name) + "(" + c.name + ")",
                       ~m.update(0xFFFFFFFFu, data, c.input.size()), c.want);
    }
}

TEST(Crc32, SplitFeedingAtEverySplitPointOfAText) {
    const std::string text = "Extraction streams every decoded byte through the register, in "
                             "chunks whose sizes have nothing to do with the content; the value "
                             "at the end must not depend on where the chunks were cut. 0123456789";
    const uint8_t* data = bytes_of(text.data());
    const size_t n = text.size();
    const uint32_t want = zlib_crc(0, data, n);
    Crc32 crc;
    // Both ends are included: cut 0 makes the first piece empty and cut n the last. The empty
    // pieces still have a non-null pointer, so they do not reset the register.
    for (size_t cut = 0; cut <= n; ++cut) {
        // One register serves all cuts, so the null call must clear what the previous cut left in
        // it.
        crc_feed(crc, nullptr, 0);
        crc_feed(crc, data, static_cast<uint32_t>(cut));
        expect_crc("crc_feed(text cut at " + std::to_string(cut) + ")",
                   crc_feed(crc, data + cut, static_cast<uint32_t>(n - cut)), want);
        for (const Method& m : all_methods()) {
            uint32_t reg = m.update(m.update(0xFFFFFFFFu, data, cut), data + cut, n - cut);
            expect_crc(std::string(m.name) + "(text cut at " + std::to_string(cut) + ")", ~reg,
                       want);
        }
    }
}

TEST(Crc32, SplitFeedingAtRandomPointsOfALargeBuffer) {
    // The 77 bytes past 3 MiB keep the length off a multiple of 16 or 64, so a tail is left after
    // whole blocks.
    const std::vector<uint8_t> buffer = random_bytes((3u << 20) + 77, 0x5EED0001u);
    const uint32_t want = zlib_crc(0, buffer.data(), buffer.size());
    // Declared outside the loop so that the rounds draw different cuts, while the fixed seed
    // repeats them from run to run.
    PatternRandom rng(0x5EED0002u);
    for (int round = 0; round < 6; ++round) {
        // Pieces of every scale: empty, a few bytes, around a block, up to well past 64 KiB.
        std::vector<size_t> cuts;
        for (size_t at = 0; at < buffer.size();) {
            // Each of the three limits comes up about a third of the time: 1/3 for 70, then half
            // of the remaining 2/3 for each of the others.
            size_t limit = (rng() % 3 == 0) ? 70 : (rng() % 2 == 0) ? 5000 : 140000;
            // A draw of 0 repeats the last cut and gives an empty piece. The clamp makes the final
            // cut equal the buffer size, so the pieces cover the whole buffer.
            at = std::min(buffer.size(), at + rng() % (limit + 1));
            cuts.push_back(at);
        }
        std::string what =
            "round " + std::to_string(round) + ", " + std::to_string(cuts.size()) + " pieces";
        Crc32 crc;
        crc_feed(crc, nullptr, 0);
        uint32_t fed = 0;
        // from trails one cut behind: the step assigns cuts[i] to it before i moves on. The value
        // kept from the last call covers all pieces.
        for (size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++])
            fed = crc_feed(crc, buffer.data() + from, static_cast<uint32_t>(cuts[i] - from));
        expect_crc("crc_feed(" + what + ")", fed, want);
        for (const Method& m : all_methods()) {
            uint32_t reg = 0xFFFFFFFFu;
            for (size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++])
                reg = m.update(reg, buffer.data() + from, cuts[i] - from);
            expect_crc(std::string(m.name) + "(" + what + ")", ~reg, want);
            // The same pieces, each from a register of zero, joined by crc_shift.
            uint32_t joined = 0xFFFFFFFFu;
            // The CRC is linear, so the register after A then B is the register after A shifted by
            // B's length, xor B's own update from zero. An empty piece shifts by 0 and adds 0,
            // which leaves joined as it was.
            for (size_t i = 0, from = 0; i < cuts.size(); from = cuts[i++])
                joined = crc_shift(joined, cuts[i] - from) ^
                         m.update(0, buffer.data() + from, cuts[i] - from);
            expect_crc(std::string(m.name) + " pieces joined by crc_shift(" + what + ")", ~joined,
                       want);
        }
    }
}

TEST(Crc32, ShiftsAddUpBeyondFourGigabytes) {
    // The sums cross 32 bits, as in (2^32 - 1) + 1, so a length cut to 32 bits would show. The
    // largest, 10 * 2^32 + 24690, is far from overflowing 64 bits.
    const uint64_t lengths[] = {
        0, 1, 32768, (uint64_t{1} << 32) - 1, uint64_t{1} << 32, (uint64_t{5} << 32) + 12345};
    for (uint64_t a : lengths)
        for (uint64_t b : lengths) {
            // The register must not be zero, since a zero register stays zero under a shift of any
            // length.
            uint32_t reg = 0xDEADBEEFu;
            EXPECT_EQ(crc_shift(crc_shift(reg, a), b), crc_shift(reg, a + b))
                << "shift by " << a << " then " << b;
        }
    const uint8_t zeros[1000] = {};
    // Additivity alone would also hold for a shift that did nothing. This ties crc_shift to its
    // meaning: shifting by n equals feeding n zero bytes.
    EXPECT_EQ(crc_shift(0x13579BDFu, sizeof zeros),
              crc_update_bitwise(0x13579BDFu, zeros, sizeof zeros));
}

TEST(Crc32Feed, ResetLengthZeroAndReturnedValue) {
    const uint8_t* check = bytes_of("123456789");
    struct Case {
        const char* name;
        uint32_t (*run)(Crc32& crc,
                        const uint8_t* check); // returns the last value crc_feed returned
        // The returned value is the inverse of the register, so the two expectations in each row
        // are complements of each other.
        uint32_t want;
        uint32_t want_register;
    } cases[] = {
        {"reset after data",
         [](Crc32& crc, const uint8_t* c) {
             crc_feed(crc, c, 9);
             return crc_feed(crc, nullptr, 0);
         },
         0x00000000u, 0xFFFFFFFFu},
        {"reset ignores the length",
         [](Crc32& crc, const uint8_t* c) {
             // A null pointer means reset whatever the length says, and the 9 bytes must not be
             // read.
             crc_feed(crc, c, 9);
             return crc_feed(crc, nullptr, 9);
         },
         0x00000000u, 0xFFFFFFFFu},
        {"data after reset",
         [](Crc32& crc, const uint8_t* c) {
             // These four bytes must leave no trace: the result is that of the nine fed after the
             // reset.
             crc_feed(crc, c, 4);
             crc_feed(crc, nullptr, 0);
             return crc_feed(crc, c, 9);
         },
         0xCBF43926u, ~0xCBF43926u},
        {"length 0 on a fresh register",
         [](Crc32& crc, const uint8_t* c) { return crc_feed(crc, c, 0); }, 0x00000000u,
         0xFFFFFFFFu},
        {"length 0 between pieces",
         [](Crc32& crc, const uint8_t* c) {
             crc_feed(crc, c, 4);
             // Length 0 with a real pointer is not a reset. If it were, the last call would return
             // the CRC of "56789" alone.
             crc_feed(crc, c + 4, 0);
             return crc_feed(crc, c + 4, 5);
         },
         0xCBF43926u, ~0xCBF43926u},
        {"length 0 at the end",
         [](Crc32& crc, const uint8_t* c) {
             crc_feed(crc, c, 9);
             return crc_feed(crc, c + 9, 0);
         },
         0xCBF43926u, ~0xCBF43926u},
    };
    for (const Case& c : cases) {
        Crc32 crc{0x0BADF00Du}; // anything: every case starts with a reset
        crc_feed(crc, nullptr, 0);
        // The case runs inside this call, so the register check has to follow it as a separate
        // statement.
        expect_crc(std::string("crc_feed(") + c.name + ") returned", c.run(crc, check), c.want);
        expect_crc(std::string("crc_register(") + c.name + ")", crc.reg, c.want_register);
    }
}

TEST(Crc32, LengthZeroLeavesTheRegisterUnchanged) {
    // The byte is never part of a CRC here, but its address is needed: with null, crc_feed would
    // reset the register to 0xFFFFFFFF and fail for the other three values.
    const uint8_t byte = 0x5A;
    for (uint32_t reg : {0x00000000u, 0xFFFFFFFFu, 0x12345678u, 0x80000001u})
        for (const Method& m : all_methods())
            expect_crc(std::string(m.name) + "(register " + hex(reg) + ", length 0)",
                       m.update(reg, &byte, 0), reg);
}

TEST(Crc32, EveryLengthUpTo300AtSeveralAlignments) {
    // The largest offset and length reach 63 + 300 = 363 bytes of the 364. Aligning the buffer to
    // 64 makes each offset the true misalignment of the data.
    alignas(64) static uint8_t buffer[300 + 64];
    std::vector<uint8_t> random = random_bytes(sizeof buffer, 0x5EED0003u);
    std::memcpy(buffer, random.data(), sizeof buffer);
    // Besides the fresh register and zero, the third start value changes with the length, so a
    // method that mishandles the incoming register is not tested on constants alone.
    for (size_t offset : {0, 1, 3, 4, 7, 8, 13, 15, 16, 33, 63})
        for (size_t length = 0; length <= 300; ++length)
            for (uint32_t start :
                 {0xFFFFFFFFu, 0x0u, 0x9E3779B9u ^ static_cast<uint32_t>(length)}) {
                const uint8_t* data = buffer + offset;
                uint32_t want = crc_update_bitwise(start, data, length);
                for (const Method& m : fast_methods())
                    expect_crc(std::string(m.name) + "(length " + std::to_string(length) +
                                   ", offset " + std::to_string(offset) + ", register " +
                                   hex(start) + ")",
                               m.update(start, data, length), want);
            }
}

TEST(Crc32, MethodsAgreeWithZlibOnManyLengths) {
    struct Input {
        const char* name;
        // The random builder adds the length to its seed, so a longer input is not simply a
        // shorter one extended.
        std::vector<uint8_t> (*build)(size_t length);
    } inputs[] = {
        {"random",
         [](size_t n) { return random_bytes(n, 0x5EED0004u + static_cast<uint32_t>(n)); }},
        {"zeros", [](size_t n) { return std::vector<uint8_t>(n, 0x00); }},
        {"ones", [](size_t n) { return std::vector<uint8_t>(n, 0xFF); }},
        {"counting",
         [](size_t n) {
             std::vector<uint8_t> v(n);
             for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
             return v;
         }},
    };
    // Most lengths sit on a power of two or just beside one, where a method may switch between
    // block and tail handling.
    const size_t lengths[] = {1,      15,
                              16,     17,
                              31,     48,
                              63,     64,
                              65,     79,
                              127,    128,
                              129,    191,
                              255,    256,
                              257,    1000,
                              2047,   2048,
                              2049,   4095,
                              4096,   4111,
                              8192,   16384,
                              32767,  32768,
                              65535,  65536,
                              65537,  100003,
                              262144, (1u << 20) + 5};
    for (const Input& input : inputs)
        for (size_t length : lengths) {
            std::vector<uint8_t> data = input.build(length);
            // From a fresh register, and continuing from an earlier value.
            for (uint32_t previous : {0x00000000u, 0xCBF43926u}) {
                // previous is a finished value, so the methods get its inverse as their register:
                // 0 becomes 0xFFFFFFFF, and 0xCBF43926, the CRC of "123456789", becomes
                // 0x340BC6D9.
                uint32_t want = zlib_crc(previous, data.data(), length);
                for (const Method& m : all_methods())
                    expect_crc(std::string(m.name) + "(" + input.name + ", length " +
                                   std::to_string(length) + ", after " + hex(previous) + ")",
                               ~m.update(~previous, data.data(), length), want);
            }
        }
}

} // namespace
