// The gzip path end to end: bad compressed data (what was drained stays, the flush and the
// trailer check still run), data cut short inside the DEFLATE stream, members that hold no
// tar archive, empty members, and allocation failures.
#include "common/input.h"
#include "common/memory.h"
#include "driver/driver.h"
#include "inflate/inflate.h"
#include "inflate/window.h"
#include "support/deflate_builder.h"
#include "support/run_vorlix.h"
#include "support/tar_builder.h"
#include "tar/tar_consumer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += "[" + l + "]";
    return all;
}

const char* const BAD_DATA = "vorlix: bad compressed data";
const char* const CRC_ERROR = "vorlix: error - broken file(s), crc32 error!";
const char* const UNEXPECTED_END = "vorlix: error - unexpected end of file";
const char* const NOT_AN_ARCHIVE = "vorlix: error - not a supported archive type";

// The data as stored blocks, none of them final.
void put_stored(BitWriter& w, const std::string& data) {
    for (size_t offset = 0; offset < data.size(); offset += 65535)
        put_stored_block(w, false, data.substr(offset, 65535));
}

} // namespace

// Bad data after the first window was drained: the entries completed within it stay, the
// one it cut is left short, and the CRC comparison fails as well.
TEST(GzipPath, BadDataKeepsWhatWasDrained) {
    const std::string a = byte_pattern(20000, 1), b = byte_pattern(10000, 2),
                      c = byte_pattern(5000, 3);
    const std::string tar =
        file_entry("a.bin", a) + file_entry("b.bin", b) + file_entry("c.bin", c) + zero_blocks(2);
    struct Failure {
        const char* what;
        void (*put)(BitWriter&);
    } failures[] = {
        {"BTYPE 3", [](BitWriter& w) { put_block_header(w, true, 3); }},
        {"bad NLEN", [](BitWriter& w) { put_stored_block(w, true, "x", 1); }},
    };
    for (const Failure& f : failures) {
        BitWriter w;
        put_stored(w, tar.substr(0, 40000)); // 32768 bytes are drained: a, b, and 512 of c
        f.put(w);
        std::string file = gzip_header({}) + w.bytes() + gzip_trailer(crc32_of(tar), 0);
        GzipRun r = run_vorlix_on(file);
        EXPECT_EQ(r.status, 2) << f.what << ": " << r.output;
        ASSERT_GE(r.lines.size(), 2u) << f.what << ": " << r.output;
        EXPECT_EQ(r.lines[0], BAD_DATA) << f.what;
        EXPECT_EQ(r.lines[1], CRC_ERROR) << f.what;
        EXPECT_TRUE(r.tree["a.bin"] == "f:" + a) << f.what;
        EXPECT_TRUE(r.tree["b.bin"] == "f:" + b) << f.what;
        EXPECT_TRUE(r.tree["c.bin"] == "f:" + c.substr(0, 512)) << f.what;
    }
}

// Bad data before anything was drained: nothing is extracted; both messages.
TEST(GzipPath, BadDataBeforeAnyOutput) {
    const std::string tar = file_entry("small.txt", "small\n") + zero_blocks(2);
    struct Case {
        const char* what;
        std::string data; // DEFLATE data; the right trailer follows it
    } cases[] = {
        {"BTYPE 3 after a stored block",
         [&] {
             BitWriter w;
             put_stored_block(w, false, tar.substr(0, 600));
             put_block_header(w, true, 3);
             return w.bytes();
         }()},
        {"distance before the start",
         [] {
             BitWriter w;
             put_fixed_block(w, true, {literal('a'), match(3, 5)});
             w.put_bits(0, 16);
             return w.bytes();
         }()},
    };
    for (const Case& c : cases) {
        GzipRun r = run_vorlix_on(gzip_header({}) + c.data +
                                  gzip_trailer(crc32_of(tar), static_cast<uint32_t>(tar.size())));
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.output;
        ASSERT_GE(r.lines.size(), 2u) << c.what << ": " << r.output;
        EXPECT_EQ(r.lines[0], BAD_DATA) << c.what;
        EXPECT_TRUE(r.lines[1] == CRC_ERROR ||
                    r.lines[1] == "vorlix: error - can't read stored crc")
            << c.what << ": " << joined(r.lines);
        EXPECT_TRUE(r.tree.empty()) << c.what;
    }
}

// The input ends inside the DEFLATE data: the fatal stop, whatever was drained stays.
TEST(GzipPath, CutInsideTheDeflateData) {
    const std::string a = byte_pattern(40000, 4), b = byte_pattern(60000, 5);
    const std::string tar = file_entry("a.bin", a) + file_entry("b.bin", b) + zero_blocks(2);
    const std::string member = gzip_member(tar, 1);
    const size_t header_size = 10, data_size = member.size() - header_size - 8;
    for (size_t keep :
         {size_t{0}, size_t{1}, size_t{7}, data_size / 2, data_size * 9 / 10, data_size - 1}) {
        GzipRun r = run_vorlix_on(member.substr(0, header_size + keep));
        std::string what = "cut after " + std::to_string(keep) + " of " +
                           std::to_string(data_size) + " bytes of DEFLATE data";
        EXPECT_EQ(r.status, 2) << what << ": " << r.output;
        EXPECT_EQ(r.lines, std::vector<std::string>{UNEXPECTED_END})
            << what << ": " << joined(r.lines);
        // Two drained windows (65536 bytes) hold all of a.bin; before the first nothing is
        // handed on.
        if (keep >= data_size * 9 / 10) {
            EXPECT_TRUE(r.tree["a.bin"] == "f:" + a) << what;
        }
        if (keep < 100) {
            EXPECT_TRUE(r.tree.empty()) << what;
        }
    }
}

TEST(GzipPath, MembersWithoutTarData) {
    BitWriter empty_stored;
    put_stored_block(empty_stored, true, "");
    struct Case {
        const char* what;
        std::string file;
        int want_status;
        std::vector<std::string> want_lines;
    } cases[] = {
        {"text",
         gzip_member(std::string(40, 'T') + " is not a tar archive\n"),
         1,
         {NOT_AN_ARCHIVE}},
        {"random bytes", gzip_member(byte_pattern(3000, 6)), 1, {NOT_AN_ARCHIVE}},
        {"a zero block, then text",
         gzip_member(std::string(512, '\0') + "text"),
         1,
         {NOT_AN_ARCHIVE}},
        {"empty member, empty final stored block",
         gzip_header({}) + empty_stored.bytes() + gzip_trailer(0, 0),
         0,
         {}},
        {"empty member from zlib", gzip_member(""), 0, {}},
        {"two zero blocks", gzip_member(zero_blocks(2)), 0, {}},
        {"ten kilobytes of zero bytes", gzip_member(std::string(10240, '\0')), 0, {}},
        {"two empty members", gzip_member("") + gzip_member(""), 0, {}},
    };
    for (const Case& c : cases) {
        GzipRun r = run_vorlix_on(c.file);
        EXPECT_EQ(r.status, c.want_status) << c.what << ": " << r.output;
        EXPECT_EQ(r.lines, c.want_lines)
            << c.what << ": got " << joined(r.lines) << ", want " << joined(c.want_lines);
        EXPECT_TRUE(r.tree.empty()) << c.what;
    }
}

// Allocation failures, with the program run in-process so that they can be injected.
TEST(GzipPath, AllocationFailures) {
    const std::string tar = file_entry("never.txt", "never written\n") + zero_blocks(2);
    TempDir dir;
    const std::string path = dir / "input.tgz";
    BitWriter two_blocks;
    put_fixed_block(two_blocks, false, literals(tar.substr(0, 600)));
    put_fixed_block(two_blocks, true, literals(tar.substr(600)));
    write_file(path, gzip_header({}) + two_blocks.bytes() +
                         gzip_trailer(crc32_of(tar), static_cast<uint32_t>(tar.size())));
    // The reference decoder allocates each block's tables; the fast decoder builds them in
    // storage of its own and takes no memory per block.
    struct Case {
        const char* what;
        bool stage_allocated;
        bool reference;
        long allocations; // that succeed before the failure
        int want_status;
        std::vector<std::string> want_first_lines;
    } cases[] = {
        {"staging buffer",
         false,
         false,
         0,
         255,
         {"vorlix: error - can't allocate memory for write buffer"}},
        {"first table of the first block",
         true,
         true,
         0,
         255,
         {"vorlix: error - inflate out of memory", BAD_DATA}},
        {"distance table of the first block",
         true,
         true,
         105,
         255,
         {"vorlix: error - inflate out of memory", BAD_DATA}},
        {"a table of the second block",
         true,
         true,
         106 + 50,
         255,
         {"vorlix: error - inflate out of memory", BAD_DATA}},
        {"no allocation at all, fast decoder", true, false, 0, 0, {}},
    };
    char previous_cwd[4096];
    ASSERT_NE(getcwd(previous_cwd, sizeof previous_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    for (const Case& c : cases) {
#ifdef VORLIX_REFERENCE_ONLY
        if (!c.reference && c.want_status == 0) continue; // no fast decoder in this build
#endif
        std::string program = "vorlix", argument = path;
        char* argv[] = {program.data(), argument.data(), nullptr};
        testing::internal::CaptureStdout();
        Memory memory;
        // The staging buffer is the run's first allocation.
        FailingAllocator allocator{c.allocations + (c.stage_allocated ? 1 : 0)};
        use_failing_allocator(memory, allocator);
        int status = vorlix_main_with(2, argv, memory, nullptr, c.reference);
        std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status == -1 ? 255 : status, c.want_status) << c.what << ": " << output;
        std::string want;
        for (const std::string& line : c.want_first_lines) want += line + "\n";
        EXPECT_EQ(output.substr(0, want.size()), want) << c.what;
        Tree left = snapshot(dir.path());
        if (c.want_status == 0) {
            EXPECT_EQ(output, "") << c.what;
            EXPECT_TRUE(left["never.txt"] == "f:never written\n") << c.what;
            std::remove((dir / "never.txt").c_str());
        } else {
            EXPECT_EQ(left.size(), 1u) << c.what << ": something was extracted";
        }
    }
    EXPECT_EQ(chdir(previous_cwd), 0);
}

// The shape of an archive written by Go's archive/tar into compress/gzip, flushing after
// the header and after the file (an empty stored block each time): one 3,072-byte file
// whose second half repeats its first, so that the file's block has a single distance
// code (1,536, code 20) of one bit, as RFC 1951 3.2.7 allows. It was refused as bad data.
TEST(GzipPath, SingleDistanceCodeOfOneBitFromAFlushingWriter) {
    const std::string half = byte_pattern(1536, 9);
    const std::string content = half + half;
    const std::string header = file_entry("go.bin", content).substr(0, 512);
    const std::string tar = header + content + zero_blocks(2);

    Tokens file_tokens = literals(half);
    for (unsigned left = 1536; left > 0;) { // 5 matches of 258, one of 246
        unsigned length = left > 258 ? 258 : left;
        file_tokens.push_back(match(length, 1536));
        left -= length;
    }
    ASSERT_EQ(expand_tokens("", file_tokens), content);
    BitWriter w;
    put_dynamic_block(w, false, literals(header));
    put_stored_block(w, false, ""); // Flush
    put_dynamic_block(w, false, file_tokens);
    put_stored_block(w, false, ""); // Flush
    put_dynamic_block(w, true, lz77_tokens(header + content, zero_blocks(2)));
    const std::string file = gzip_header({}) + w.bytes() +
                             gzip_trailer(crc32_of(tar), static_cast<uint32_t>(tar.size()));

    GzipRun r = run_vorlix_on(file);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.lines, std::vector<std::string>{}) << joined(r.lines);
    EXPECT_TRUE(r.tree["go.bin"] == "f:" + content);
    EXPECT_EQ(r.tree.size(), 1u);
}
