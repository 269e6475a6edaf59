// Header fields of POSIX ustar, GNU and v7 headers: numbers within their width, base-256,
// both checksum forms, the prefix joined only under the POSIX magic; and looks_like_tar on
// inputs shorter than a block.
#include "common/input.h"
#include "support/tar_builder.h"
#include "tar/tar_consumer.h"
#include "tar/tar_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The length is passed explicitly because many fields hold zero bytes, and building a string from
// the bare pointer would stop at the first one. n may count the literal's own bytes and at most
// its hidden terminator; more would read past the literal.
std::string bytes(const char* text, size_t n) {
    return std::string(text, n);
}

// Borrows the string's storage, so the pointer holds only while s is alive and unchanged. The
// tests pass strings held in their row tables, which outlive each call.
const uint8_t* as_bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Makes field bytes readable in failure messages: a zero byte prints as \x00 instead of cutting or
// garbling the output.
std::string printable(const std::string& s) {
    std::string out;
    // The loop variable is unsigned so that 0xff formats as \xff; as a negative char it would
    // widen to ffffffff and no longer fit the hex buffer.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Replaces the chksum field of a finished block with text (8 bytes).
std::string with_checksum_text(std::string block, const std::string& text) {
    // text must be exactly 8 bytes: replace would otherwise lengthen or shorten the block and
    // shift every field after the checksum. Callers pad to that width, for example six octal
    // digits plus a zero byte and a space, or two spaces, five digits and a space.
    block.replace(tar_fields::chksum.offset, tar_fields::chksum.width, text);
    return block;
}

} // namespace

// Pins the lenient reading: leading spaces are skipped, the first byte that is no octal digit ends
// the number, and no digits at all means 0 with success. Only base-256 values can fail, when
// negative or past 63 bits. In the 8 GiB row the byte 0x02 has four bytes after it, so the value
// is 2 * 2^32 = 8 * 2^30.
TEST(TarFormat, ParseNumberReadsWithinWidth) {
    struct Row {
        const char* what;
        std::string field; // the bytes from the field's start; may run past width
        size_t width;
        bool ok;
        uint64_t want;
    } rows[] = {
        {"octal with zero byte", bytes("0000644\0", 8), 8, true, 0644},
        {"leading spaces", bytes("   644 \0", 8), 8, true, 0644},
        {"space ends the number", bytes("12 34\0\0\0", 8), 8, true, 012},
        {"zero byte ends the number",
         bytes("12\0"
               "34\0\0\0",
               8),
         8, true, 012},
        {"non-octal digit ends the number", bytes("1289\0\0\0\0", 8), 8, true, 012},
        {"letter ends the number", bytes("17a7\0\0\0\0", 8), 8, true, 017},
        {"only spaces", bytes("        ", 8), 8, true, 0},
        {"zero first byte",
         bytes("\0"
               "1234567",
               8),
         8, true, 0},
        {"sign is not a digit", bytes("+12\0\0\0\0\0", 8), 8, true, 0},
        {"digits stop at the width", bytes("12345670", 8), 3, true, 0123},
        {"spaces fill the whole width", bytes("   7", 4), 3, true, 0},
        {"eleven digits and zero", bytes("77777777777\0", 12), 12, true, 077777777777},
        {"twelve digits, no terminator",
         bytes("777777777777"
               "1",
               13),
         12, true, 0777777777777},
        {"base-256 size of 8 GiB", bytes("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), 12, true,
         uint64_t{8} << 30},
        {"base-256 largest 63-bit value", bytes("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12),
         12, true, INT64_MAX},
        {"base-256 past 63 bits", bytes("\x80\0\0\0\x80\0\0\0\0\0\0\0", 12), 12, false, 0},
        {"base-256 bits of the first byte count", bytes("\x81\0\0\0\0\0\0\x05", 8), 8, true,
         (uint64_t{1} << 56) + 5},
        {"base-256 first byte bits past 63", bytes("\x81\0\0\0\0\0\0\0\0\0\0\0", 12), 12, false, 0},
        {"base-256 stops at the width", bytes("\x80\0\0\0\0\0\0\x01\xff", 9), 8, true, 1},
        {"base-256 negative one", std::string(12, '\xff'), 12, false, 0},
        {"base-256 negative in eight bytes", std::string(8, '\xff'), 8, false, 0},
        {"base-256 sign bit alone", bytes("\xc0\0\0\0\0\0\0\0", 8), 8, false, 0},
        {"base-256 negative large", bytes("\xff\0\0\0\0\0\0\0\0\0\0\0", 12), 12, false, 0},
    };
    for (const Row& r : rows) {
        // Starts at a value that no row expects, so a call that reports success without storing a
        // result fails the comparison below.
        uint64_t got = 12345;
        // The width comes from the row and not from the string's length, since some fields are
        // longer on purpose: "12345670" at width 3 must give 0123, which is 83.
        bool ok = parse_number(as_bytes(r.field), r.width, &got);
        EXPECT_EQ(ok, r.ok) << "parse_number(" << r.what << ": \"" << printable(r.field) << "\", "
                            << r.width << "): got ok=" << ok << ", want " << r.ok;
        // The value is compared only when success was both expected and reported; what a refused
        // call leaves in got is not pinned down here.
        if (ok && r.ok) {
            EXPECT_EQ(got, r.want) << "parse_number(" << r.what << ": \"" << printable(r.field)
                                   << "\", " << r.width << "): got " << got << ", want " << r.want;
        }
    }
}

// Unlike parse_number, the strict form refuses a field with stray bytes: "0000649" fails here,
// while the lenient reader stops at a non-octal digit and succeeds. Blank fields still count as 0,
// and base-256 is still accepted: 0x01 0xa4 is 256 + 164 = 420, or 0644.
TEST(TarFormat, StrictNumbersRefuseWhatIsNoNumber) {
    // A mode field of "zzzzzzz" was read as mode 0 (found extracting a header with such a
    // field, which left a file of mode 0000).
    struct Row {
        const char* what;
        std::string field;
        bool ok;
        uint64_t want;
    } rows[] = {
        {"digits and a zero byte", bytes("0000644\0", 8), true, 0644},
        {"digits and a space", bytes("000644 \0", 8), true, 0644},
        {"spaces around the digits", bytes("   644 \0", 8), true, 0644},
        {"digits filling the width", bytes("00000644", 8), true, 0644},
        {"bytes after the zero byte are not looked at", bytes("644\0zzzz", 8), true, 0644},
        {"zero bytes only", std::string(8, '\0'), true, 0},
        {"spaces only", std::string(8, ' '), true, 0},
        {"base-256", bytes("\x80\0\0\0\0\0\x01\xa4", 8), true, 0644},
        {"letters only", bytes("zzzzzzz\0", 8), false, 0},
        {"a letter after the digits", bytes("644z\0\0\0\0", 8), false, 0},
        {"a non-octal digit", bytes("0000649\0", 8), false, 0},
        {"a sign", bytes("+000644\0", 8), false, 0},
        {"base-256 negative", std::string(8, '\xff'), false, 0},
    };
    for (const Row& r : rows) {
        uint64_t got = 12345;
        // The width is fixed at 8, so each row has to supply at least eight bytes.
        bool ok = parse_number_strict(as_bytes(r.field), 8, &got);
        EXPECT_EQ(ok, r.ok) << "parse_number_strict(" << r.what << ": \"" << printable(r.field)
                            << "\"): got ok=" << ok << ", want " << r.ok;
        if (ok && r.ok) {
            EXPECT_EQ(got, r.want)
                << "parse_number_strict(" << r.what << "): got " << got << ", want " << r.want;
        }
    }
}

TEST(TarFormat, HeaderValidTakesEitherChecksumForm) {
    const std::string plain = TarHeader("a.txt", 5).block();
    // The four name bytes from 0x80 up make the two checksum forms differ: each counts 256 less
    // when taken as signed, 1024 in total. With an ASCII name alone the forms would agree and the
    // test could not tell them apart.
    const std::string high =
        TarHeader("caf\xc3\xa9\xff\xfe.txt", 5).checksum(CHECKSUM_SIGNED).block();
    // Asks for the unsigned sum, which the rows below write back in other spellings. Leading
    // spaces or seven digits must still be accepted, but the same sum in base-256 must be refused,
    // although base-256 is fine for the size field.
    const int64_t plain_sum = checksum_of(plain, false);
    struct Row {
        const char* what;
        std::string block;
        bool want;
    } rows[] = {
        {"POSIX header", plain, true},
        {"GNU header", TarHeader("a.txt", 5).magic_gnu().block(), true},
        {"v7 header", TarHeader("a.txt", 5).magic_none().block(), true},
        {"checksum off by one", TarHeader("a.txt", 5).checksum(CHECKSUM_BAD).block(), false},
        {"signed sum with high bytes", high, true},
        {"unsigned sum with high bytes",
         TarHeader("caf\xc3\xa9\xff\xfe.txt", 5).checksum(CHECKSUM_UNSIGNED).block(), true},
        {"signed sum off by one",
         with_checksum_text(high, octal(static_cast<uint64_t>(checksum_of(high, true) + 1), 6) +
                                      std::string("\0 ", 2)),
         false},
        {"checksum with leading spaces",
         with_checksum_text(plain, "  " + octal(static_cast<uint64_t>(plain_sum), 5) + " "), true},
        {"checksum in seven digits and zero",
         with_checksum_text(plain,
                            octal(static_cast<uint64_t>(plain_sum), 7) + std::string(1, '\0')),
         true},
        {"checksum in base-256",
         with_checksum_text(plain, std::string("\x80\0\0\0\0\0", 6) +
                                       static_cast<char>(plain_sum >> 8) +
                                       static_cast<char>(plain_sum & 0xFF)),
         false},
        {"block of zeros", zero_blocks(1), false},
        {"size in base-256", TarHeader("big", 0).size_base256(uint64_t{9} << 30).block(), true},
        {"negative base-256 size", TarHeader("neg", 0).size_base256_negative(-512).block(), false},
        {"base-256 size past 63 bits",
         TarHeader("huge", 0)
             .field(tar_fields::size, bytes("\x80\0\0\x01\0\0\0\0\0\0\0\0", 12))
             .block(),
         false},
        {"size with trailing junk", TarHeader("j", 0).field(tar_fields::size, "12a").block(), true},
    };
    for (const Row& r : rows) {
        // header_valid receives a bare pointer without a length, so a block of the wrong size has
        // to stop the test before the call could read past its end.
        ASSERT_EQ(r.block.size(), TAR_BLOCK_BYTES) << r.what;
        bool got = header_valid(as_bytes(r.block));
        EXPECT_EQ(got, r.want) << "header_valid(" << r.what << "): got " << got << ", want "
                               << r.want;
    }
}

TEST(TarFormat, HeaderNameJoinsPrefixOnlyUnderPosixMagic) {
    // Fills the name field completely, leaving no room for a terminating zero, so the reader has
    // to stop at the field's width.
    const std::string name100(100, 'n');
    // Fills the prefix field in the same way. Joined with the full name this gives the longest
    // result, 155 + 1 + 100 = 256 characters, so the output buffer needs at least 257 bytes.
    const std::string prefix155(155, 'p');
    struct Row {
        const char* what;
        std::string block;
        std::string want;
    } rows[] = {
        {"POSIX magic with prefix", TarHeader("name").prefix("pre/fix").block(), "pre/fix/name"},
        {"POSIX magic, empty prefix", TarHeader("name").block(), "name"},
        {"GNU magic, bytes in the prefix area",
         TarHeader("name").magic_gnu().prefix("14000000000").block(), "name"},
        {"v7 header, bytes in the prefix area",
         TarHeader("name").magic_none().raw(tar_fields::prefix.offset, "old").block(), "name"},
        {"name of 100 bytes does not run into mode", TarHeader(name100).block(), name100},
        {"full prefix and full name", TarHeader(name100).prefix(prefix155).block(),
         prefix155 + "/" + name100},
        {"GNU magic, 100-byte name", TarHeader(name100).magic_gnu().prefix("x").block(), name100},
    };
    for (const Row& r : rows) {
        char out[TAR_NAME_MAX];
        // out starts uninitialised and its size is not passed: header_name must write the
        // terminating zero itself and stay within TAR_NAME_MAX, because the comparison reads up to
        // that zero.
        header_name(as_bytes(r.block), out);
        EXPECT_EQ(std::string(out), r.want)
            << "header_name(" << r.what << "): got \"" << out << "\", want \"" << r.want << "\"";
    }
}

TEST(TarFormat, LooksLikeTarJudgesShortFilesWithZeros) {
    // Cut to 200 bytes, this header keeps its whole checksum field, which ends before offset 156,
    // and loses only zeros. Judged as if padded with zeros, its sum still matches.
    const std::string v7 = TarHeader("short.txt", 0).magic_none().block();
    // The magic starts at offset 257 and the version ends at 264. A cut at 265 therefore loses
    // nothing but zeros, while a cut at 260 drops non-zero bytes that the stored sum includes.
    const std::string posix = TarHeader("short.txt", 0).block();
    struct Row {
        const char* what;
        std::string input;
        bool want;
    } rows[] = {
        {"empty file", "", false},
        {"one valid header", posix, true},
        {"whole archive", file_entry("a.txt", "hello") + zero_blocks(2), true},
        {"v7 header cut after its last non-zero byte", v7.substr(0, 200), true},
        {"POSIX header cut after the version", posix.substr(0, 265), true},
        {"POSIX header cut inside the magic", posix.substr(0, 260), false},
        {"header cut inside the checksum", posix.substr(0, 150), false},
        {"one block of zeros", zero_blocks(1), false},
        {"header with a bad checksum", TarHeader("a").checksum(CHECKSUM_BAD).block(), false},
        {"short text", "just some text that is not an archive\n", false},
    };
    for (const Row& r : rows) {
        // A local copy gives fmemopen the writable pointer it asks for, and it must stay alive and
        // unchanged while the file is in use, because the file reads straight from this memory.
        std::string data = r.input;
        // An empty input uses an empty temporary file, since fmemopen may refuse a size of zero.
        FILE* file = data.empty() ? std::tmpfile() : fmemopen(data.data(), data.size(), "rb");
        ASSERT_NE(file, nullptr) << r.what;
        // One stream object serves all rows, so input_attach has to leave nothing behind from the
        // previous file.
        static InputStream input_stream{};
        input_attach(input_stream, file);
        bool got = looks_like_tar(input_stream);
        EXPECT_EQ(got, r.want) << "looks_like_tar(" << r.what << "): got " << got << ", want "
                               << r.want;
        if (got) {
            // The stream is back at offset 0: the whole input reads again.
            std::string again(data.size() + 1, '\0');
            // Asks for one byte more than the input holds, so surplus data from the stream would
            // show up as a longer string and not go unnoticed.
            size_t n = input_read(input_stream, again.data(), again.size());
            EXPECT_EQ(again.substr(0, n), data) << r.what << ": stream not rewound";
        }
        input_close(input_stream);
    }
}

// The checksum taken byte by byte, the chksum field counted as spaces: the definition the
// one-pass sum in header_checksum_ok must agree with.
static bool checksum_by_definition(const uint8_t* block, uint64_t stored) {
    uint64_t unsigned_sum = 0;
    int64_t signed_sum = 0;
    for (int i = 0; i < 512; ++i) {
        // The eight checksum bytes count as spaces whatever they hold, adding 8 * 32 = 256 to both
        // sums.
        uint8_t b = (i >= 148 && i < 156) ? ' ' : block[i];
        unsigned_sum += b;
        // The same byte read as signed: 0xff adds 255 to the first sum and -1 to this one.
        signed_sum += static_cast<int8_t>(b);
    }
    // A negative signed sum arrives as a huge unsigned number, so stored is cast back before
    // comparing: 2^64 - 1 stands for -1.
    return stored == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

TEST(TarFormat, ChecksumAgreesWithTheBytewiseDefinition) {
    // The fixed seed repeats the same blocks on every run, so a reported round can be reproduced.
    PatternRandom random(12345);
    auto next = [&random] { return static_cast<uint8_t>(random.next()); };
    uint8_t block[512];
    for (int round = 0; round < 20000; ++round) {
        int kind = round % 4; // random, all high bytes, sparse, a real header
        // With the top bit set in every byte, the signed sum is always negative: 504 bytes of at
        // most -1 each plus 256 for the spaces give at most -248.
        for (uint8_t& b : block) b = kind == 1 ? static_cast<uint8_t>(0x80 | next()) : next();
        // Keeps only the bytes at multiples of 37, 14 of 512, so the sums stay small.
        if (kind == 2)
            for (int i = 0; i < 512; ++i) block[i] = (i % 37) ? 0 : block[i];
        // One fixed value per kind: 0; 256, the sum of an all-zero block; 130560, above the
        // largest possible sum of 504 * 255 + 256 = 128776; and -1, which becomes the largest
        // unsigned value.
        int64_t probe[] = {0, 256, 512 * 255, -1};
        uint64_t candidates[6];
        uint64_t u = 0;
        int64_t s = 0;
        // These sums only choose what to try; the expected answer comes from
        // checksum_by_definition.
        for (int i = 0; i < 512; ++i) {
            uint8_t b = (i >= 148 && i < 156) ? ' ' : block[i];
            u += b;
            s += static_cast<int8_t>(b);
        }
        candidates[0] = u;
        candidates[1] = static_cast<uint64_t>(s);
        // The near misses must be refused: both sums differ by a multiple of 256, so a value one
        // off from either can never equal the other.
        candidates[2] = u + 1;
        candidates[3] = static_cast<uint64_t>(probe[kind]);
        // Cannot wrap below zero, because the spaces alone make u at least 256.
        candidates[4] = u - 1;
        candidates[5] = static_cast<uint64_t>(s - 1);
        for (uint64_t stored : candidates)
            ASSERT_EQ(header_checksum_ok(block, stored), checksum_by_definition(block, stored))
                << "round " << round << ", stored " << stored;
    }
}
