// Archives written by `git archive` (tar and tar.gz) of a small repository made here: they
// begin with a pax global header, which must create nothing.
#include "support/archivers.h"

#include <gtest/gtest.h>

namespace {

// Makes a repository with one commit of a small tree (a long path, a non-ASCII name, a
// symbolic link, an executable) in dir/repo.
void make_repository(const std::string& dir) {
    // The ASSERT macros return only from this function, so the caller has to check
    // HasFatalFailure() before it uses the repository.
    ASSERT_EQ(run_shell(dir, "mkdir repo").status, 0);
    std::string repo = dir + "/repo";
    // The test finds the long path again by repeating the same path_of_length call, so its
    // arguments must stay equal in both places.
    build_tree(repo, {
                         {SourceEntry::FILE, "README", "a small repository\n"},
                         {SourceEntry::FILE, "src/main.c", text_pattern(2000, 1)},
                         {SourceEntry::FILE, "src/lib/util.c", text_pattern(100000, 2)},
                         {SourceEntry::FILE, "src/lib/empty", ""},
                         {SourceEntry::FILE, path_of_length("docs/", 180, 255), "long\n"},
                         {SourceEntry::FILE, "docs/r\xc3\xa9sum\xc3\xa9.txt", "accents\n"},
                         {SourceEntry::FILE, "run.sh", "#!/bin/sh\necho run\n"},
                         {SourceEntry::SYMLINK, "link-to-readme", "README"},
                     });
    // chmod runs before git add so that the commit records run.sh as executable. Identity and
    // signing are set on the command line so the commit needs no user configuration or key, and
    // the fixed dates keep the commit time, which git archive gives to the entries, the same on
    // each run.
    RunResult r = run_shell(
        repo, "chmod +x run.sh && git init -q . && git add . && "
              "GIT_AUTHOR_DATE='2001-02-03T04:05:06Z' GIT_COMMITTER_DATE='2001-02-03T04:05:06Z' "
              "git -c user.name=test -c user.email=test@example.invalid -c commit.gpgsign=false "
              "commit -q -m 'the tree'");
    ASSERT_EQ(r.status, 0) << r.output;
}

TEST(GitArchives, ExtractAsGnuTarExtractsThemWithoutAGlobalHeaderFile) {
    if (!have_tool("git")) GTEST_SKIP() << "git is not installed";
    struct Case {
        const char* what;
        const char* options;
        const char* top; // where the tree lands
    } cases[] = {
        {"git archive --format=tar", "--format=tar", ""},
        {"git archive --format=tar.gz", "--format=tar.gz", ""},
        {"git archive --format=tar --prefix=project/", "--format=tar --prefix=project/",
         "project/"},
        {"git archive --format=tar.gz --prefix=project/", "--format=tar.gz --prefix=project/",
         "project/"},
    };
    TempDir work;
    make_repository(work.path());
    // Without a commit, each git archive below would fail and hide the first cause.
    if (HasFatalFailure()) return;
    for (const Case& c : cases) {
        std::string archive = work / "archive";
        // The output name has no suffix, so --format alone decides between tar and tar.gz. It lies
        // beside the repository, and each case overwrites the one before.
        RunResult made = run_shell(work / "repo", std::string("git archive ") + c.options + " -o " +
                                                      shell_quote(archive) + " HEAD");
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;
        ASSERT_NE(read_file(archive).size(), 0u) << c.what;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.what);
        // This has to use count and come before any operator[] lookup of the name, which would
        // itself insert the entry.
        EXPECT_EQ(result.ours.tree.count("pax_global_header"), 0u) << c.what;
        std::string top = c.top;
        // Tree values start with a kind: "f:" and the contents for a file, "l:" and the target for
        // a link. A missing path yields an empty string here, so it fails the comparison.
        EXPECT_EQ(result.ours.tree[top + "README"], "f:a small repository\n") << c.what;
        EXPECT_EQ(result.ours.tree[top + "link-to-readme"], "l:README")
            << c.what << ": a link entry";
        EXPECT_EQ(result.ours.tree[top + path_of_length("docs/", 180, 255)], "f:long\n")
            << c.what << ": the long path";
    }
}

} // namespace
