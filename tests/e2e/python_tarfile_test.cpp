// Archives written by Python's tarfile module in its three formats, with non-ASCII names,
// extracted by vorlix and by GNU tar.
#include "support/archivers.h"

#include <gtest/gtest.h>

namespace {

// Adds the names under the root (sorted) to a new archive in the given tarfile format;
// the names keep their bytes (surrogateescape for those that are not UTF-8).
const char WRITE_ARCHIVE[] = R"(
import os, sys, tarfile
os.chdir(sys.argv[2])
with tarfile.open(sys.argv[3], "w", format=getattr(tarfile, sys.argv[1]),
                  encoding="utf-8", errors="surrogateescape") as archive:
    for name in sorted(os.listdir(".")):
        archive.add(name)
)";

SourceTree non_ascii_tree() {
    SourceTree tree;
    uint32_t seed = 500;
    const char* names[] = {
        "\xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1/\xc3\xb1\x61nd\xc3\xba.txt",       // Greek dir
        "\xe6\x96\x87\xe6\xa1\xa3/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab", // CJK
        "emoji-\xf0\x9f\x93\xa6.bin",
        "latin1-caf\xe9", // not UTF-8: a byte of ISO 8859-1
    };
    for (const char* name : names) {
        tree.push_back({SourceEntry::FILE, name, text_pattern(300 + seed, seed)});
        ++seed;
    }
    // A long name of two-byte characters: 130 bytes in one component, and 240 bytes split.
    std::string accents;
    for (int i = 0; i < 65; ++i) accents += "\xc3\xa9";
    tree.push_back({SourceEntry::FILE, "long-" + accents, text_pattern(1000, seed++)});
    tree.push_back(
        {SourceEntry::FILE,
         accents.substr(0, 70) + "/" + accents.substr(0, 70) + "/" + accents.substr(0, 96),
         text_pattern(513, seed++)});
    return tree;
}

TEST(PythonTarfileArchives, EachFormatExtractsAsGnuTarExtractsIt) {
    struct Case {
        const char* format;
        NameLimits limits;
    } cases[] = {
        {"GNU_FORMAT", NAMES_ANY},
        {"PAX_FORMAT", NAMES_ANY},
        {"USTAR_FORMAT", NAMES_USTAR},
    };
    for (const Case& c : cases) {
        TempDir work;
        SourceTree tree = sample_tree();
        for (const SourceEntry& e : non_ascii_tree()) tree.push_back(e);
        tree = entries_that_fit(tree, c.limits);
        ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
        build_tree(work / "src", tree);
        std::string archive = work / "archive.tar";
        RunResult made = run_python(work.path(), WRITE_ARCHIVE, {c.format, work / "src", archive});
        ASSERT_EQ(made.status, 0) << c.format << ": " << made.output;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, "tarfile." << c.format);
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, snapshot(work / "src")),
                             "tarfile." << c.format << " against its source");
    }
}

TEST(PythonTarfileArchives, LinksModesAndTimesComeOutAsGnuTarRestoresThem) {
    for (const char* format : {"GNU_FORMAT", "PAX_FORMAT"}) {
        TempDir work;
        ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
        build_tree(work / "src", links_and_modes_tree());
        std::string archive = work / "archive.tar";
        RunResult made = run_python(work.path(), WRITE_ARCHIVE, {format, work / "src", archive});
        ASSERT_EQ(made.status, 0) << format << ": " << made.output;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, "tarfile." << format);
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, snapshot(work / "src")),
                             "tarfile." << format << " against its source");
    }
}

} // namespace
