// Entries that declare a size over 8 GiB (the base-256 size field of GNU headers and the
// pax "size" record) in archives cut short after a few MiB of their data: the file holds
// the data given, the run reports the unexpected end, and nothing near the declared size is
// written.
#include "support/archivers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t DECLARED = 9ull * 1024 * 1024 * 1024 + 12345; // over 8 GiB
constexpr size_t GIVEN = 3 * 1024 * 1024 + 77;                   // data bytes present
constexpr size_t CUT = 4 * 1024 * 1024;                          // GNU tar output kept
constexpr uint32_t PYTHON_SEED = 99;  // of the data after Python's header
constexpr uint32_t GNU_TAR_SEED = 98; // of the first bytes of the sparse file

// A header written by Python's tarfile for a file of DECLARED bytes, then the data bytes.
const char PYTHON_HEADER[] = R"(
import sys, tarfile
info = tarfile.TarInfo("big.bin")
info.size = int(sys.argv[2])
info.mtime = 0
header = info.tobuf(getattr(tarfile, sys.argv[1]), "utf-8", "surrogateescape")
with open(sys.argv[4], "wb") as out:
    out.write(header)
    out.write(open(sys.argv[3], "rb").read())
)";

RunResult python_header(const std::string& dir, const char* format, const std::string& out) {
    std::string data = dir + "/data";
    write_file(data, text_pattern(GIVEN, PYTHON_SEED));
    return run_python(dir, PYTHON_HEADER, {format, std::to_string(DECLARED), data, out});
}

// GNU tar archiving a sparse file of DECLARED bytes whose first MiBs hold data, its output
// cut after CUT bytes.
RunResult gnu_tar_sparse(const std::string& dir, const char* format, const std::string& out) {
    std::string source = dir + "/src";
    RunResult made = run_shell(dir, "mkdir -p src");
    if (made.status != 0) return made;
    write_file(source + "/big.bin", text_pattern(2 * 1024 * 1024, GNU_TAR_SEED));
    if (truncate((source + "/big.bin").c_str(), static_cast<off_t>(DECLARED)) != 0)
        return RunResult{1, {}, "truncate failed"};
    return run_shell(source, std::string("tar --format=") + format + " -cf - big.bin | head -c " +
                                 std::to_string(CUT) + " > " + shell_quote(out));
}

TEST(LargeSizes, ArchiveCutShortKeepsTheDataGivenAndReportsTheEnd) {
    struct Case {
        const char* what;
        bool python;        // written by python_header, else by gnu_tar_sparse
        const char* format; // the tarfile constant or GNU tar's --format
        bool compress;      // gzip -1 the archive after making it
    } cases[] = {
        {"Python GNU_FORMAT, base-256 size", true, "GNU_FORMAT", false},
        {"Python PAX_FORMAT, pax size record", true, "PAX_FORMAT", false},
        {"Python PAX_FORMAT, pax size record, gzip", true, "PAX_FORMAT", true},
        {"GNU tar gnu format, base-256 size", false, "gnu", false},
        {"GNU tar gnu format, base-256 size, gzip", false, "gnu", true},
        {"GNU tar posix format, pax size record", false, "posix", false},
    };
    for (const Case& c : cases) {
        TempDir work;
        std::string archive = work / "cut.tar";
        RunResult made = c.python ? python_header(work.path(), c.format, archive)
                                  : gnu_tar_sparse(work.path(), c.format, archive);
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        // The data given is what follows the headers: it starts with the source's first bytes.
        std::string bytes = read_file(archive);
        std::string source_start = text_pattern(64, c.python ? PYTHON_SEED : GNU_TAR_SEED);
        size_t data_at = bytes.find(source_start);
        ASSERT_NE(data_at, std::string::npos) << c.what;
        std::string given = bytes.substr(data_at);
        ASSERT_GT(given.size(), 2u * 1024 * 1024) << c.what;
        if (c.compress) {
            ASSERT_EQ(gzip_level(archive, archive + ".gz", 1).status, 0) << c.what;
            archive += ".gz";
        }

        run_vorlix_both_ways(archive); // cut at the same byte on every thread setting
        TempDir out;
        RunResult r = run_vorlix(out.path(), {archive});
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.output;
        EXPECT_EQ(r.lines, std::vector<std::string>{"vorlix: error - unexpected end of file"})
            << c.what << ": got \"" << r.output << "\"";
        Tree tree = snapshot(out.path());
        EXPECT_NO_DIFFERENCE(tree_difference(tree, Tree{{"big.bin", "f:" + given}}), c.what);
        struct stat info;
        ASSERT_EQ(stat((out / "big.bin").c_str(), &info), 0) << c.what;
        EXPECT_EQ(static_cast<uint64_t>(info.st_size), given.size()) << c.what;
        EXPECT_LE(static_cast<uint64_t>(info.st_blocks) * 512, given.size() + 1024 * 1024)
            << c.what << ": blocks allocated";

        // GNU tar keeps the same partial file, less a last partial 512-byte block, which it
        // drops where vorlix writes every byte given (and fails with status 2).
        TempDir theirs;
        RunResult tar = gnu_tar_extract(archive, theirs.path());
        EXPECT_EQ(tar.status, 2) << c.what << ": " << tar.output;
        std::string whole_blocks = given.substr(0, given.size() / 512 * 512);
        EXPECT_NO_DIFFERENCE(
            tree_difference(snapshot(theirs.path()), Tree{{"big.bin", "f:" + whole_blocks}}),
            c.what << ": GNU tar's side");
    }
}

} // namespace
