// patterns.h: deterministic test data. One generator, PatternRandom (a 32-bit linear
// congruential generator: the same sequence on every machine and in every run), and the
// two kinds of bytes the tests make from it: byte_pattern, in which every byte value
// occurs (incompressible), and text_pattern, words and numbers with now and then any byte
// (what a compressor finds matches in). Data of a particular shape is built from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class PatternRandom {
  public:
    // A UniformRandomBitGenerator, so that std::shuffle and the like take it.
    using result_type = uint32_t;

    explicit PatternRandom(uint64_t seed) : state_(static_cast<uint32_t>(seed) * 2654435761u + 1) {}

    // The next 16 bits (the high half of the generator's state).
    uint32_t next() {
        state_ = state_ * 1103515245u + 12345u;
        return state_ >> 16;
    }
    // 32 bits, from two steps.
    result_type operator()() {
        uint32_t high = next();
        return high << 16 | next();
    }
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xFFFFFFFFu; }

  private:
    uint32_t state_;
};

// size bytes of deterministic content holding every byte value, zeros included.
std::string byte_pattern(size_t size, unsigned seed = 1);
// size bytes of words, numbers, tabs and newlines, with a byte of any value now and then:
// text a compressor finds matches in, different for every seed.
std::string text_pattern(size_t size, unsigned seed = 1);
