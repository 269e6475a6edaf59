// Gzip member headers (RFC 1952 2.3.1) through the real binary: the extra field and strings
// skipped, the header CRC checked, flags and methods refused, headers cut by the end of the
// file, and the short files that begin with the magic bytes.
#include "support/deflate_builder.h"
#include "support/run_vorlix.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string sample_tar() {
    return file_entry("hello.txt", "hello, world\n") +
           file_entry("dir/b.txt", std::string(5000, 'b')) + zero_blocks(2);
}

Tree sample_tree() {
    return {{"hello.txt", "f:hello, world\n"},
            {"dir", "d"},
            {"dir/b.txt", "f:" + std::string(5000, 'b')}};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += "[" + l + "]";
    return all;
}

struct Case {
    std::string what;
    std::string file;
    int want_status;
    std::vector<std::string> want_lines;
    bool extracted; // the sample tree, or nothing at all
};

void expect_case(const Case& c) {
    GzipRun r = run_vorlix_on(c.file);
    EXPECT_EQ(r.status, c.want_status) << c.what << ": got status " << r.status << ", want "
                                       << c.want_status << "; output " << r.output;
    EXPECT_EQ(r.lines, c.want_lines)
        << c.what << ": got " << joined(r.lines) << ", want " << joined(c.want_lines);
    EXPECT_EQ(r.tree, c.extracted ? sample_tree() : Tree{}) << c.what;
}

const char* const CANT_HANDLE = "vorlix: error - can't handle this type of .gz file";
const char* const UNEXPECTED_END = "vorlix: error - unexpected end of file";
const size_t GZIP_FIXED = 10; // ID1 ID2 CM FLG MTIME XFL OS

std::string member_with(const GzipHeader& header) {
    std::string tar = sample_tar();
    return gzip_header(header) + zlib_deflate(tar, 6) +
           gzip_trailer(crc32_of(tar), static_cast<uint32_t>(tar.size()));
}

GzipHeader flags(uint8_t f, std::string name = "", std::string comment = "") {
    GzipHeader h;
    h.flags = f;
    h.name = std::move(name);
    h.comment = std::move(comment);
    return h;
}

GzipHeader with_extra(uint8_t f, std::string extra, std::string name = "") {
    GzipHeader h = flags(f, std::move(name), "a comment");
    h.extra = std::move(extra);
    return h;
}

// A BGZF subfield ("BC", SLEN 2, BSIZE) as bgzip writes it, among subfields of other kinds.
const std::string BGZF_EXTRA("BC\x02\x00\x1b\x00", 6);

} // namespace

TEST(GzipHeader, FlagsAndMethods) {
    GzipHeader cm7;
    cm7.method = 7;
    GzipHeader cm0;
    cm0.method = 0;
    GzipHeader cut_name = flags(0x08, "archive.tar");
    cut_name.unterminated = true;
    // A whole name, then a comment that the end of the file cuts.
    std::string cut_comment = gzip_header(flags(0x08, "archive.tar")) + "a comment";
    cut_comment[3] = 0x18;
    GzipHeader wrong_low = with_extra(0x1E, BGZF_EXTRA, "n");
    wrong_low.hcrc_flip = 0x0001;
    GzipHeader wrong_high = flags(0x02);
    wrong_high.hcrc_flip = 0x8000;
    // Extra data holding zero bytes and the magic: it is skipped by XLEN, not by content.
    const std::string tricky_extra("\0\0\x1f\x8b\x08\0", 6);
    // 300 bytes: XLEN 0x012C, which read big-endian would run far past the file's end.
    const std::string long_extra(300, 'e');
    std::vector<Case> cases = {
        {"no flags", member_with({}), 0, {}, true},
        {"FTEXT", member_with(flags(0x01)), 0, {}, true},
        {"FNAME", member_with(flags(0x08, "archive.tar")), 0, {}, true},
        {"FNAME empty", member_with(flags(0x08, "")), 0, {}, true},
        {"FCOMMENT", member_with(flags(0x10, "", "made for a test\n")), 0, {}, true},
        {"FNAME and FCOMMENT", member_with(flags(0x18, "x.tar", "\x1f\x8b comment")), 0, {}, true},
        {"FEXTRA, XLEN 0", member_with(flags(0x04)), 0, {}, true},
        {"FEXTRA, a BGZF subfield", member_with(with_extra(0x04, BGZF_EXTRA)), 0, {}, true},
        {"FEXTRA with zero bytes and the magic",
         member_with(with_extra(0x04, tricky_extra)),
         0,
         {},
         true},
        {"FEXTRA of 300 bytes", member_with(with_extra(0x04, long_extra)), 0, {}, true},
        {"FEXTRA of 65535 bytes",
         member_with(with_extra(0x04, std::string(65535, '\xff'))),
         0,
         {},
         true},
        {"FEXTRA with FNAME", member_with(with_extra(0x0C, BGZF_EXTRA, "n")), 0, {}, true},
        {"FHCRC", member_with(flags(0x02)), 0, {}, true},
        {"FHCRC over FNAME and FCOMMENT", member_with(flags(0x1A, "x.tar", "c")), 0, {}, true},
        {"FHCRC over every field", member_with(with_extra(0x1F, BGZF_EXTRA, "x.tar")), 0, {}, true},
        {"FHCRC, wrong low bit, every field", member_with(wrong_low), 255, {CANT_HANDLE}, false},
        {"FHCRC, wrong high bit", member_with(wrong_high), 255, {CANT_HANDLE}, false},
        {"flag 0x20", member_with(flags(0x20)), 255, {CANT_HANDLE}, false},
        {"reserved flag 0x40", member_with(flags(0x40)), 255, {CANT_HANDLE}, false},
        {"reserved flag 0x80", member_with(flags(0x80)), 255, {CANT_HANDLE}, false},
        {"flags 0xC9 with a name", member_with(flags(0xC9, "n")), 255, {CANT_HANDLE}, false},
        {"CM 7", member_with(cm7), 255, {CANT_HANDLE}, false},
        {"CM 0", member_with(cm0), 255, {CANT_HANDLE}, false},
        {"name cut by the end of the file", gzip_header(cut_name), 255, {UNEXPECTED_END}, false},
        {"comment cut by the end of the file", cut_comment, 255, {UNEXPECTED_END}, false},
    };
    for (const Case& c : cases) expect_case(c);
}

// Headers cut inside FEXTRA or FHCRC: every cut of a header that has both, with a name and
// a comment between them, is the end of the file inside the header.
TEST(GzipHeader, CutInsideTheOptionalFields) {
    const std::string whole = gzip_header(with_extra(0x1E, BGZF_EXTRA, "x.tar"));
    ASSERT_EQ(whole.size(), GZIP_FIXED + 2 + 6 + 6 + 10 + 2);
    std::vector<Case> cases;
    for (size_t n = GZIP_FIXED; n < whole.size(); ++n)
        cases.push_back({"cut after " + std::to_string(n) + " of " + std::to_string(whole.size()) +
                             " header bytes",
                         whole.substr(0, n),
                         255,
                         {UNEXPECTED_END},
                         false});
    // XLEN says more than the file holds.
    GzipHeader long_xlen = with_extra(0x04, "BC");
    std::string xlen_past_end = gzip_header(long_xlen);
    xlen_past_end[10] = '\x40';
    cases.push_back({"XLEN past the end of the file", xlen_past_end, 255, {UNEXPECTED_END}, false});
    for (const Case& c : cases) expect_case(c);
}

// Files of 2 to 10 bytes beginning 1f 8b: the input ends inside the fixed header bytes (the
// missing ones read as zero). Whatever its flags announce, that is the end of the file; the
// status is 2 when the bytes there would be accepted and announce no string (the decoder
// meets the end of its data), and 255 otherwise.
TEST(GzipHeader, ShortFilesBeginningWithTheMagic) {
    std::vector<Case> cases;
    cases.push_back({"1f 8b", "\x1f\x8b", 255, {UNEXPECTED_END}, false});
    cases.push_back({"1f 8b 07", "\x1f\x8b\x07", 255, {UNEXPECTED_END}, false});
    const std::string head("\x1f\x8b\x08", 3);
    for (size_t n = 3; n < GZIP_FIXED; ++n)
        cases.push_back({std::to_string(n) + " bytes, no flags",
                         head + std::string(n - 3, '\0'),
                         2,
                         {UNEXPECTED_END},
                         false});
    struct FlagStatus {
        uint8_t flags;
        int status;
    };
    const FlagStatus rows[] = {
        {0x02, 2},   {0x04, 2},   {0x06, 2},   {0x40, 2},   {0x80, 2},   {0xC7, 2},   {0x08, 255},
        {0x10, 255}, {0x18, 255}, {0x0C, 255}, {0x12, 255}, {0x20, 255}, {0x24, 255},
    };
    for (size_t n = 4; n < GZIP_FIXED; ++n) {
        for (const FlagStatus& r : rows) {
            std::string file = head + static_cast<char>(r.flags) + std::string(n - 4, '\0');
            cases.push_back({std::to_string(n) + " bytes, flags " + std::to_string(r.flags),
                             file,
                             r.status,
                             {UNEXPECTED_END},
                             false});
        }
    }
    // All ten bytes present: the header is judged by its flags; FEXTRA and FHCRC are then cut
    // inside their own fields.
    const FlagStatus whole[] = {{0x00, 2}, {0x02, 255}, {0x04, 255}, {0x08, 255}, {0x10, 255}};
    for (const FlagStatus& r : whole) {
        std::string file = head + static_cast<char>(r.flags) + std::string(6, '\0');
        cases.push_back({"10 bytes, flags " + std::to_string(r.flags),
                         file,
                         r.status,
                         {UNEXPECTED_END},
                         false});
    }
    for (uint8_t refused : {0x20, 0x40, 0x80}) {
        std::string file = head + static_cast<char>(refused) + std::string(6, '\0');
        cases.push_back(
            {"10 bytes, flags " + std::to_string(refused), file, 255, {CANT_HANDLE}, false});
    }
    for (const Case& c : cases) expect_case(c);
}

// Files that do not begin with 1f 8b are not gzip: with no tar header either, they are not
// an archive at all.
TEST(GzipHeader, NotGzip) {
    std::vector<Case> cases = {
        {"1f alone", "\x1f", 1, {"vorlix: error - not a supported archive type"}, false},
        {"1f 8c",
         std::string("\x1f\x8c\x08\0\0\0\0\0\0\3", 10),
         1,
         {"vorlix: error - not a supported archive type"},
         false},
        {"8b 1f",
         std::string("\x8b\x1f\x08\0\0\0\0\0\0\3", 10),
         1,
         {"vorlix: error - not a supported archive type"},
         false},
    };
    for (const Case& c : cases) expect_case(c);
}
