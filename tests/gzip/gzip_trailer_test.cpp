// Gzip member trailers and files of several members, through the real binary: the stored
// CRC is read right after the DEFLATE data (the decoder hands back what it read ahead),
// each member is checked against its own trailer, and padding after the last is ignored.
#include "support/deflate_builder.h"
#include "support/patterns.h"
#include "support/run_vorlix.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs one small tar archive into gzip files of many shapes, runs the program on each, and
// compares the exit status, the output lines and the extracted tree with what is wanted. The tests
// describe their inputs as Case values and hand them to expect_case, which does the running and
// comparing. The three file contents here feed both sample_tar and sample_tree, so archive and
// expectation change together. Many cuts are byte offsets into that tar stream, so a change in the
// length of a content, or in the order of entries, moves what each cut falls on.
const std::string A = "hello, world\n";
const std::string B = text_pattern(70000, 1); // longer than two windows
const std::string C = text_pattern(3000, 2);

std::string sample_tar() {
    // The first entry takes 1024 bytes: a 512-byte header and 13 bytes of content padded to 512.
    // The header of sub/b.txt therefore starts at offset 1024 and its content at 1536; the cuts in
    // the tests rely on these positions.
    return file_entry("a.txt", A) + file_entry("sub/b.txt", B) + file_entry("c.txt", C) +
           zero_blocks(2);
}

Tree sample_tree() {
    // The archive has no entry for sub itself, yet the directory is expected: it has to be created
    // on the way to sub/b.txt.
    return {{"a.txt", "f:" + A}, {"sub", "d"}, {"sub/b.txt", "f:" + B}, {"c.txt", "f:" + C}};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    // The brackets keep an empty list, printed as nothing, apart from a list holding one empty
    // line, printed as [].
    for (const std::string& l : lines) all += "[" + l + "]";
    return all;
}

const char* const CRC_ERROR = "vorlix: error - broken file(s), crc32 error!";
const char* const NO_CRC = "vorlix: error - can't read stored crc";
const char* const CANT_HANDLE = "vorlix: error - can't handle this type of .gz file";
const char* const UNEXPECTED_END = "vorlix: error - unexpected end of file";

struct Case {
    std::string what;
    std::string file;
    int want_status;
    std::vector<std::string> want_lines;
    // The tree is part of each case because a failing run may still leave files behind: all of
    // them after a CRC error, or just a.txt when a later member is refused.
    Tree want_tree;
};

void expect_case(const Case& c) {
    GzipRun r = run_vorlix_on(c.file);
    // The checks are EXPECT, not ASSERT, so one failing case still reports its other differences
    // and the loop goes on to the next case.
    EXPECT_EQ(r.status, c.want_status) << c.what << ": got status " << r.status << ", want "
                                       << c.want_status << "; output " << r.output;
    EXPECT_EQ(r.lines, c.want_lines)
        << c.what << ": got " << joined(r.lines) << ", want " << joined(c.want_lines);
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing the 70000-byte content
    // of sub/b.txt.
    EXPECT_TRUE(r.tree == c.want_tree) << c.what << ": the extracted tree differs";
}

std::string header() {
    return gzip_header({});
}

std::string right_trailer(const std::string& data) {
    // ISIZE is the length modulo 2^32, which is what the cast yields.
    return gzip_trailer(crc32_of(data), static_cast<uint32_t>(data.size()));
}

// A member whose DEFLATE data ends in an end-of-block code of 1 bit that the decoder looks
// up 9 bits wide, so that it has fetched bytes of the trailer when the data ends.
std::string member_reading_ahead(const std::string& data, const std::string& trailer) {
    // With 256 literals of 9 bits and an end code of 1 bit, the code is exactly complete: 256/512
    // + 1/2 = 1. A change to either length has to keep that sum. A 9-bit lookup at the end code
    // wants 8 bits beyond it, and at most 7 of them can be padding up to the byte boundary, so at
    // least one comes from the trailer.
    std::vector<unsigned> wide(257, 9);
    wide[256] = 1;
    BitWriter w;
    put_dynamic_block(w, true, wide, {1, 1}, literals(data));
    return gzip_header({}) + w.bytes() + trailer;
}

// The tar stream cut into members at the given offsets, each at its own level.
std::string members(const std::string& data, const std::vector<size_t>& cuts,
                    const std::vector<int>& levels) {
    std::string file;
    size_t from = 0;
    // There is one member more than there are cuts, the last running to the end of the data. Cuts
    // must ascend: a smaller one after a larger would make to - from wrap around.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t to = i < cuts.size() ? cuts[i] : data.size();
        // Levels are reused in turn, so {0, 9} over three members gives 0, 9, 0. The list must not
        // be empty, since its size is the divisor.
        file += gzip_member(data.substr(from, to - from), levels[i % levels.size()]);
        from = to;
    }
    return file;
}

} // namespace

// Every row wants the full tree, even those with status 2: the trailer comes after the data, so
// the files are already written when it is found wrong or short.
TEST(GzipTrailer, OneMember) {
    const std::string tar = sample_tar();
    // Left without a trailer, so that each row can append its own right, wrong, short or absent
    // one.
    const std::string aligned = header() + deflate_ending_aligned(tar);
    const uint32_t crc = crc32_of(tar);
    const uint32_t size = static_cast<uint32_t>(tar.size());
    std::vector<Case> cases = {
        {"right CRC", gzip_member(tar), 0, {}, sample_tree()},
        {"right CRC, data ending on a byte boundary",
         aligned + right_trailer(tar),
         0,
         {},
         sample_tree()},
        {"wrong CRC, low bit",
         aligned + gzip_trailer(crc ^ 1, size),
         2,
         {CRC_ERROR},
         sample_tree()},
        {"wrong CRC, high bit",
         aligned + gzip_trailer(crc ^ 0x80000000u, size),
         2,
         {CRC_ERROR},
         sample_tree()},
        {"CRC and ISIZE swapped", aligned + gzip_trailer(size, crc), 2, {CRC_ERROR}, sample_tree()},
        {"wrong ISIZE, right CRC", aligned + gzip_trailer(crc, size + 1), 0, {}, sample_tree()},
        {"trailer missing", aligned, 2, {NO_CRC}, sample_tree()},
    };
    // Here the short trailer is partly in the decoder's hands already when the data ends. Bytes
    // handed back must not be counted twice or lost, or the shortage would go unnoticed.
    for (size_t n : {2, 3, 7})
        cases.push_back({"read ahead, trailer of " + std::to_string(n) + " bytes",
                         member_reading_ahead(tar, right_trailer(tar).substr(0, n)),
                         2,
                         {NO_CRC},
                         sample_tree()});
    cases.push_back({"read ahead, right CRC",
                     member_reading_ahead(tar, right_trailer(tar)),
                     0,
                     {},
                     sample_tree()});
    // The CRC is stored low byte first, so this flips the lowest bit of its third byte.
    cases.push_back({"read ahead, wrong CRC",
                     member_reading_ahead(tar, gzip_trailer(crc ^ 0x10000, size)),
                     2,
                     {CRC_ERROR},
                     sample_tree()});
    cases.push_back({"read ahead, then padding",
                     member_reading_ahead(tar, right_trailer(tar)) + std::string(4, '\0'),
                     0,
                     {},
                     sample_tree()});
    // Up to three bytes cut the CRC itself. From four to seven the CRC is whole and just ISIZE is
    // short, yet the same message is wanted: all eight bytes must be present, although a wrong
    // ISIZE value is accepted above.
    for (size_t n = 1; n < 8; ++n)
        cases.push_back({"trailer of " + std::to_string(n) + " bytes",
                         aligned + right_trailer(tar).substr(0, n),
                         2,
                         {NO_CRC},
                         sample_tree()});
    for (size_t n : {1, 2, 7, 8, 9, 512, 10000})
        cases.push_back({std::to_string(n) + " zero bytes after the member",
                         gzip_member(tar) + std::string(n, '\0'),
                         0,
                         {},
                         sample_tree()});
    cases.push_back(
        {"text after the member", gzip_member(tar) + "trailing text\n", 0, {}, sample_tree()});
    // One matching byte is not enough to start another member, and neither is 1f followed by a
    // byte other than 8b; both count as padding.
    cases.push_back(
        {"a lone 1f after the member", gzip_member(tar) + "\x1f", 0, {}, sample_tree()});
    cases.push_back(
        {"1f 8c after the member", gzip_member(tar) + "\x1f\x8c\x08", 0, {}, sample_tree()});
    for (const Case& c : cases) expect_case(c);
}

TEST(GzipTrailer, SeveralMembers) {
    const std::string tar = sample_tar();
    const Tree tree = sample_tree();
    // The cuts fall in different places: 700 in the padding after a.txt, 1024 between two entries,
    // 100 inside the first tar header. With 5000 and 5001 the middle member carries a single byte.
    std::vector<Case> cases = {
        {"two members", members(tar, {700}, {6}), 0, {}, tree},
        {"two members, cut on a block boundary", members(tar, {1024}, {9, 1}), 0, {}, tree},
        {"three members", members(tar, {100, 40000}, {1, 6, 9}), 0, {}, tree},
        {"three members, then padding",
         members(tar, {5000, 5001}, {0, 9}) + std::string(64, '\0'),
         0,
         {},
         tree},
        {"an empty member in between",
         gzip_member(tar.substr(0, 2000)) + gzip_member("") + gzip_member(tar.substr(2000)),
         0,
         {},
         tree},
    };
    // Every level for the first member, so that its data ends in every way zlib ends it and
    // the next header is found right after its trailer.
    for (int level = 0; level <= 9; ++level)
        cases.push_back({"first member at level " + std::to_string(level),
                         members(tar, {33000}, {level, 6}),
                         0,
                         {},
                         tree});
    // The first member's trailer begins in bytes the decoder fetched ahead (at every bit
    // position of its end).
    for (size_t cut = 600; cut < 608; ++cut)
        cases.push_back(
            {"first member read ahead, cut at " + std::to_string(cut),
             member_reading_ahead(tar.substr(0, cut), right_trailer(tar.substr(0, cut))) +
                 gzip_member(tar.substr(cut)),
             0,
             {},
             tree});
    // Members with names and comments.
    GzipHeader named;
    named.flags = 0x18;
    named.name = "part";
    named.comment = "second part";
    cases.push_back({"second member with FNAME and FCOMMENT",
                     gzip_member(tar.substr(0, 800)) + gzip_member(tar.substr(800), 6, named),
                     0,
                     {},
                     tree});
    // Each member against its own trailer.
    {
        std::string first = tar.substr(0, 600), second = tar.substr(600, 30000),
                    third = tar.substr(30600);
        // The ISIZE of 0 is wrong too but plays no part; the flipped CRC bit alone causes the
        // error.
        std::string bad_second = gzip_header({}) + deflate_ending_aligned(second) +
                                 gzip_trailer(crc32_of(second) ^ 0x100, 0);
        // One CRC error and a full tree: the run goes on to the third member after the mismatch,
        // and the failed check still decides the final status.
        cases.push_back({"second of three with a wrong CRC",
                         gzip_member(first) + bad_second + gzip_member(third),
                         2,
                         {CRC_ERROR},
                         tree});
        std::string bad_isize =
            gzip_header({}) + deflate_ending_aligned(first) + gzip_trailer(crc32_of(first), 12345);
        cases.push_back({"first of three with a wrong ISIZE",
                         bad_isize + gzip_member(second) + gzip_member(third),
                         0,
                         {},
                         tree});
    }
    for (const Case& c : cases) expect_case(c);
}

// A later member is checked by the same rules as the first; what the members before it
// completed stays.
TEST(GzipTrailer, RefusedLaterMember) {
    const std::string tar = sample_tar();
    // The content of a.txt ends at 512 + 13 = 525, before the cut, while the next tar header
    // starts at 1024, after it. Hence neither sub nor a short sub/b.txt may appear when the second
    // member fails.
    const std::string first = gzip_member(tar.substr(0, 700)); // a.txt complete
    const Tree only_a = {{"a.txt", "f:" + A}};
    GzipHeader reserved;
    reserved.flags = 0x40;
    GzipHeader wrong_hcrc;
    // 0x06 is FHCRC (0x02) with FEXTRA (0x04), so the header CRC also covers an extra field.
    wrong_hcrc.flags = 0x06;
    wrong_hcrc.extra = "BC";
    wrong_hcrc.hcrc_flip = 0x0100;
    GzipHeader cut;
    cut.flags = 0x08;
    cut.name = "cut name";
    cut.unterminated = true;
    GzipHeader extra_and_hcrc;
    extra_and_hcrc.flags = 0x06;
    extra_and_hcrc.extra = std::string("BC\x02\0\x10\0", 6);
    // The first row is the control: the same flags with a right header CRC are accepted, so the
    // refusal of wrong_hcrc is due to its CRC and not to the fields. The 14-byte cut leaves the 10
    // fixed bytes, the 2 of XLEN and 2 of the 6 extra bytes.
    std::vector<Case> cases = {
        {"second member with FEXTRA and FHCRC",
         first + gzip_member(tar.substr(700), 6, extra_and_hcrc),
         0,
         {},
         sample_tree()},
        {"second member with reserved flag 0x40",
         first + gzip_member(tar.substr(700), 6, reserved),
         255,
         {CANT_HANDLE},
         only_a},
        {"second member with a wrong header CRC",
         first + gzip_member(tar.substr(700), 6, wrong_hcrc),
         255,
         {CANT_HANDLE},
         only_a},
        {"second member cut inside its extra field",
         first + gzip_header(extra_and_hcrc).substr(0, 14),
         255,
         {UNEXPECTED_END},
         only_a},
        {"second member with CM 0",
         first + std::string("\x1f\x8b\0\0\0\0\0\0\0\3", 10),
         255,
         {CANT_HANDLE},
         only_a},
        {"second member's name cut by the end",
         first + gzip_header(cut),
         255,
         {UNEXPECTED_END},
         only_a},
        {"second member of 1f 8b only", first + "\x1f\x8b", 255, {UNEXPECTED_END}, only_a},
        // Accepted (the missing header bytes read as zero); its data is missing: fatal.
        {"second member cut after 1f 8b 08", first + "\x1f\x8b\x08", 2, {UNEXPECTED_END}, only_a},
        {"second member cut after 1f 8b 08 06",
         first + "\x1f\x8b\x08\x06",
         2,
         {UNEXPECTED_END},
         only_a},
    };
    for (const Case& c : cases) expect_case(c);
}

// Members written by the gzip tool and concatenated as `cat a.gz b.gz` makes them.
TEST(GzipTrailer, MembersFromTheGzipTool) {
    if (!have_tool("gzip")) GTEST_SKIP() << "gzip not found";
    const std::string tar = sample_tar();
    for (int level : {1, 6, 9}) {
        TempDir dir;
        // The first part ends inside the tar header of sub/b.txt (1024 to 1535), the second inside
        // its content, so both entries and headers have to continue across members.
        write_file(dir / "part1", tar.substr(0, 1500));
        write_file(dir / "part2", tar.substr(1500, 50000));
        write_file(dir / "part3", tar.substr(51500));
        std::string l = std::to_string(level);
        // The -n option leaves the file name out of the second header, so members with and without
        // FNAME follow one another.
        RunResult made =
            run_shell(dir.path(), "gzip -" + l + " -c part1 > all.gz && gzip -n -" + l +
                                      " -c part2 >> all.gz && gzip -" + l + " -c part3 >> all.gz");
        // A failed command ends the test here, before an incomplete all.gz could be blamed on the
        // program.
        ASSERT_EQ(made.status, 0) << made.output;
        expect_case(
            {"gzip -" + l + ", three members", read_file(dir / "all.gz"), 0, {}, sample_tree()});
    }
}
