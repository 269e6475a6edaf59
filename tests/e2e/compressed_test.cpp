// Compressed archives as gzip, GNU tar and Python's gzip module write them, files of
// several gzip members holding one tar stream, and members with an extra field and a header
// CRC (BGZF as bgzip writes it, headers built with Python's zlib), extracted by vorlix and by
// GNU tar; the same archive plain and compressed gives the same result.
#include "support/archivers.h"
#include "support/deflate_builder.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// An offset inside the data of the first GNU long-name header, or inside the first pax
// record naming a path.
size_t inside_first_extension(const std::string& archive) {
    size_t long_name = archive.find("././@LongLink");
    if (long_name != std::string::npos) return long_name + 512 + 37;
    size_t path = archive.find(" path=");
    return path == std::string::npos ? 0 : path + 3;
}

TEST(CompressedArchives, ExtractAsGnuTarExtractsThemAndAsThePlainArchive) {
    struct Sources {
        std::string root;
        std::string plain;
    };
    using Make = std::function<RunResult(const Sources&, const std::string& out)>;
    struct Case {
        const char* what;
        const char* format;
        Make make;
    } cases[] = {
        {"gzip -1", "gnu",
         [](const Sources& s, const std::string& out) { return gzip_level(s.plain, out, 1); }},
        {"gzip -6", "posix",
         [](const Sources& s, const std::string& out) { return gzip_level(s.plain, out, 6); }},
        {"gzip -9", "gnu",
         [](const Sources& s, const std::string& out) { return gzip_level(s.plain, out, 9); }},
        {"GNU tar -z", "gnu",
         [](const Sources& s, const std::string& out) {
             return gnu_tar_create(s.root, out, "gnu", "-z");
         }},
        {"Python gzip module", "posix",
         [](const Sources& s, const std::string& out) { return python_gzip(s.plain, out); }},
        {"two members, cut inside a long name", "gnu",
         [](const Sources& s, const std::string& out) {
             size_t cut = inside_first_extension(read_file(s.plain));
             return gzip_members(s.plain, out, {cut});
         }},
        {"three members, cut inside a pax record and a header", "posix",
         [](const Sources& s, const std::string& out) {
             std::string data = read_file(s.plain);
             size_t cut = inside_first_extension(data);
             return gzip_members(s.plain, out, {cut, (cut / 512 + 3) * 512 + 157});
         }},
        {"three members, cut inside file data", "gnu",
         [](const Sources& s, const std::string& out) {
             size_t size = read_file(s.plain).size();
             return gzip_members(s.plain, out, {size / 3 + 1, 2 * size / 3 + 511});
         }},
    };
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
    build_tree(work / "src", sample_tree());
    Sources sources[2] = {{work / "src", work / "gnu.tar"}, {work / "src", work / "posix.tar"}};
    Tree plain_result[2];
    for (int i = 0; i < 2; ++i) {
        const char* format = i == 0 ? "gnu" : "posix";
        ASSERT_EQ(gnu_tar_create(sources[i].root, sources[i].plain, format).status, 0);
        Comparison plain = compare_with_gnu_tar(sources[i].plain);
        ASSERT_EQ(plain.difference, "") << format << " plain";
        plain_result[i] = plain.ours.tree;
    }
    ASSERT_NE(inside_first_extension(read_file(sources[0].plain)), 0u);
    ASSERT_NE(inside_first_extension(read_file(sources[1].plain)), 0u);

    for (const Case& c : cases) {
        int i = std::string(c.format) == "gnu" ? 0 : 1;
        std::string archive = work / (std::string(c.what) + ".tar.gz");
        RunResult made = c.make(sources[i], archive);
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.what << " (" << c.format << ")");
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, plain_result[i]),
                             c.what << " (" << c.format << ") against the plain archive");
    }
}

// BGZF: the data in pieces of at most 65280 bytes, each a member whose extra field holds
// the subfield "BC" (SLEN 2, BSIZE = the member's size less one), then the empty member that
// marks the end.
std::string bgzf_members(const std::string& data) {
    const size_t piece_size = 65280;
    std::string out;
    for (size_t start = 0; start <= data.size(); start += piece_size) {
        std::string piece = start < data.size() ? data.substr(start, piece_size) : "";
        std::string body = zlib_deflate(piece, 6);
        size_t bsize = 10 + 2 + 6 + body.size() + 8 - 1;
        GzipHeader h;
        h.flags = 0x04;
        h.extra = std::string("BC\x02\0", 4) + static_cast<char>(bsize & 0xFF) +
                  static_cast<char>(bsize >> 8);
        out += gzip_header(h) + body +
               gzip_trailer(crc32_of(piece), static_cast<uint32_t>(piece.size()));
        if (piece.empty()) break;
    }
    return out;
}

// Members whose headers Python writes with zlib's CRC-32: kind "all" is one member with
// FEXTRA (two subfields), FNAME, FCOMMENT and FHCRC; kind "members" is three members with
// other sets of them (an extra field of 60000 bytes among them). Python's gzip module must
// read the result back as the data.
const char PYTHON_HEADERS[] = R"(
import gzip, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
def member(chunk, flags, extra=b"", name=b"", comment=b""):
    h = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 1700000000) + b"\x02\x03"
    if flags & 0x04: h += struct.pack("<H", len(extra)) + extra
    if flags & 0x08: h += name + b"\0"
    if flags & 0x10: h += comment + b"\0"
    if flags & 0x02: h += struct.pack("<H", zlib.crc32(h) & 0xFFFF)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(chunk) + c.flush()
    return h + body + struct.pack("<II", zlib.crc32(chunk), len(chunk) & 0xFFFFFFFF)
if sys.argv[3] == "all":
    extra = b"AP" + struct.pack("<H", 4) + b"\x1f\x8b\0\0" + b"xy" + struct.pack("<H", 0)
    out = member(data, 0x1F, extra, b"archive.tar", b"made with zlib")
else:
    third = len(data) // 3
    out = (member(data[:third], 0x06, b"ZZ" + struct.pack("<H", 1) + b"z")
           + member(data[third:2 * third], 0x1A, name=b"part2", comment=b"second")
           + member(data[2 * third:], 0x04, b"LL" + struct.pack("<H", 59996) + b"L" * 59996))
assert gzip.decompress(out) == data
open(sys.argv[2], "wb").write(out)
)";

TEST(CompressedArchives, MembersWithExtraFieldsAndHeaderCrcs) {
    using Make = std::function<RunResult(const std::string& plain, const std::string& out)>;
    struct Case {
        const char* what;
        const char* tool; // needed on PATH, or nullptr
        Make make;
    } cases[] = {
        {"bgzip", "bgzip",
         [](const std::string& plain, const std::string& out) {
             return run_shell("/", "bgzip -c " + shell_quote(plain) + " > " + shell_quote(out));
         }},
        {"bgzip -l 9 from a pipe", "bgzip",
         [](const std::string& plain, const std::string& out) {
             return run_shell("/",
                              "cat " + shell_quote(plain) + " | bgzip -l 9 > " + shell_quote(out));
         }},
        {"BGZF builder", nullptr,
         [](const std::string& plain, const std::string& out) {
             write_file(out, bgzf_members(read_file(plain)));
             return RunResult{0, {}, ""};
         }},
        {"Python: every optional field", "python3",
         [](const std::string& plain, const std::string& out) {
             TempDir scratch;
             return run_python(scratch.path(), PYTHON_HEADERS, {plain, out, "all"});
         }},
        {"Python: three members with extra fields, strings and header CRCs", "python3",
         [](const std::string& plain, const std::string& out) {
             TempDir scratch;
             return run_python(scratch.path(), PYTHON_HEADERS, {plain, out, "members"});
         }},
    };
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
    build_tree(work / "src", sample_tree());
    const std::string plain = work / "posix.tar";
    ASSERT_EQ(gnu_tar_create(work / "src", plain, "posix").status, 0);
    Comparison plain_result = compare_with_gnu_tar(plain);
    ASSERT_EQ(plain_result.difference, "");
    ASSERT_GT(read_file(plain).size(), 3u * 65280) << "BGZF needs several blocks";

    for (const Case& c : cases) {
        if (c.tool && !have_tool(c.tool)) {
            std::printf("skipped %s: %s not found\n", c.what, c.tool);
            continue;
        }
        std::string archive = work / (std::string(c.what) + ".gz");
        RunResult made = c.make(plain, archive);
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.what);
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, plain_result.ours.tree),
                             c.what << " against the plain archive");
    }
}

} // namespace
