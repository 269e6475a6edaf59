// patterns.cpp: the test data made from PatternRandom.
#include "support/patterns.h"

// The low byte of each 16-bit draw becomes one output byte, so the same size and seed give the
// same string.
std::string byte_pattern(size_t size, unsigned seed) {
    PatternRandom random(seed);
    std::string out(size, '\0');
    for (char& byte : out) byte = static_cast<char>(random.next() & 0xFF);
    return out;
}

std::string text_pattern(size_t size, unsigned seed) {
    static const char* const WORDS[] = {
        "tar ",   "block ",  "header ", "gzip ",  "member ",    "inflate ", "name ",   "size\n",
        "entry ", "record ", "\t",      "0x",     "window ",    "match ",   "stored ", "length ",
        "code\n", "the ",    "of ",     "data, ", "distance. ", "huffman ", "table ",  "bits "};
    constexpr uint32_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
    PatternRandom random(seed);
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        uint32_t pick = random.next();
        if (pick % 5 == 0) {
            // A draw stays below 65536, so the modulo leaves it whole: 65535 is a multiple of 5
            // and appends "65535 ".
            out += std::to_string(pick % 100000);
            out += ' ';
        } else if (pick % 17 == 0) {
            out += static_cast<char>(pick >> 8); // a byte of any value now and then
        } else {
            out += WORDS[pick % WORD_COUNT];
        }
    }
    // The last piece may run past size, so the tail is cut, possibly in the middle of a word.
    out.resize(size);
    return out;
}
