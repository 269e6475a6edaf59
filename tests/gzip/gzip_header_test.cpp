// Gzip member headers (RFC 1952 2.3.1) through the real binary: strings skipped, flags and
// methods refused, strings cut by the end of the file, and the short files that begin
// with the magic bytes.
#include "support/deflate_builder.h"
#include "support/run_vorlix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string sample_tar() {
    return tar_file("hello.txt", "hello, world\n") + tar_file("dir/b.txt", std::string(5000, 'b')) +
           tar_end();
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
    std::vector<Case> cases = {
        {"no flags", member_with({}), 0, {}, true},
        {"FTEXT", member_with(flags(0x01)), 0, {}, true},
        {"FNAME", member_with(flags(0x08, "archive.tar")), 0, {}, true},
        {"FNAME empty", member_with(flags(0x08, "")), 0, {}, true},
        {"FCOMMENT", member_with(flags(0x10, "", "made for a test\n")), 0, {}, true},
        {"FNAME and FCOMMENT", member_with(flags(0x18, "x.tar", "\x1f\x8b comment")), 0, {}, true},
        {"flag 0x40", member_with(flags(0x40)), 0, {}, true},
        {"flag 0x80", member_with(flags(0x80)), 0, {}, true},
        {"flags 0xC9 with a name", member_with(flags(0xC9, "n")), 0, {}, true},
        {"FHCRC", member_with(flags(0x02)), 255, {CANT_HANDLE}, false},
        {"FEXTRA", member_with(flags(0x04)), 255, {CANT_HANDLE}, false},
        {"flag 0x20", member_with(flags(0x20)), 255, {CANT_HANDLE}, false},
        {"FEXTRA with FNAME", member_with(flags(0x0C, "n")), 255, {CANT_HANDLE}, false},
        {"CM 7", member_with(cm7), 255, {CANT_HANDLE}, false},
        {"CM 0", member_with(cm0), 255, {CANT_HANDLE}, false},
        {"name cut by the end of the file", gzip_header(cut_name), 255, {UNEXPECTED_END}, false},
        {"comment cut by the end of the file", cut_comment, 255, {UNEXPECTED_END}, false},
    };
    for (const Case& c : cases) expect_case(c);
}

// Files of 2 to 10 bytes beginning 1f 8b: the missing header bytes read as zero.
TEST(GzipHeader, ShortFilesBeginningWithTheMagic) {
    std::vector<Case> cases;
    cases.push_back({"1f 8b", "\x1f\x8b", 255, {CANT_HANDLE}, false});
    cases.push_back({"1f 8b 07", "\x1f\x8b\x07", 255, {CANT_HANDLE}, false});
    for (size_t n = 3; n <= 10; ++n) {
        std::string head("\x1f\x8b\x08", 3);
        // Accepted; the decoder meets the end of the input at once: the fatal stop.
        cases.push_back({std::to_string(n) + " bytes, no flags",
                         head + std::string(n - 3, '\0'),
                         2,
                         {UNEXPECTED_END},
                         false});
        if (n < 4) continue;
        for (uint8_t f : {0x08, 0x10, 0x18}) {
            std::string file = head + static_cast<char>(f) + std::string(n - 4, '\0');
            cases.push_back({std::to_string(n) + " bytes, flags " + std::to_string(f),
                             file,
                             255,
                             {UNEXPECTED_END},
                             false});
        }
        cases.push_back({std::to_string(n) + " bytes, FEXTRA",
                         head + '\x04' + std::string(n - 4, '\0'),
                         255,
                         {CANT_HANDLE},
                         false});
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
