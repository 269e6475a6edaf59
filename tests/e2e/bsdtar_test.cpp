// Archives written by bsdtar (libarchive) in its tar formats, plain and gzip-compressed,
// extracted by vorlix and by GNU tar. Skipped where bsdtar is not installed.
#include "support/archivers.h"

#include <gtest/gtest.h>

namespace {

// For each row, packs the sample tree with bsdtar and compares vorlix's result twice: with GNU
// tar's, and with the source tree. The second comparison catches a loss that both extractors
// share.
TEST(BsdtarArchives, EachFormatExtractsAsGnuTarExtractsIt) {
    if (!have_tool("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
    struct Case {
        const char* what;
        const char* options;
        NameLimits limits;
    } cases[] = {
        {"bsdtar --format v7", "--format v7", NAMES_V7},
        {"bsdtar --format ustar", "--format ustar", NAMES_USTAR},
        {"bsdtar --format gnutar", "--format gnutar", NAMES_ANY},
        {"bsdtar --format pax", "--format pax", NAMES_ANY},
        {"bsdtar --format paxr", "--format paxr", NAMES_ANY},
        {"bsdtar -z --format pax", "-z --format pax", NAMES_ANY},
        {"bsdtar -z --format gnutar, level 9",
         "-z --options gzip:compression-level=9 --format gnutar", NAMES_ANY},
    };
    for (const Case& c : cases) {
        TempDir work;
        // The tree is filtered by the row's limits before it is built on disk, so the source
        // snapshot taken later holds only entries the archive was given.
        SourceTree tree = entries_that_fit(sample_tree(), c.limits);
        ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
        build_tree(work / "src", tree);
        std::string archive = work / "archive";
        // bsdtar runs inside src on its top-level names, so stored paths line up with the snapshot
        // of src; the archive lies outside src and can't become part of it. The options stay
        // unquoted for the shell to split into words.
        RunResult made =
            run_shell(work / "src", std::string("bsdtar ") + c.options + " -cf " +
                                        shell_quote(archive) + " " + top_level_names(work / "src"));
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.what);
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, snapshot(work / "src")),
                             c.what << " against its source");
    }
}

} // namespace
