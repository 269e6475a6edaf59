// Archives written by GNU tar in its four formats, extracted by vorlix and by GNU tar.
#include "support/archivers.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

namespace {

size_t longest_path(const SourceTree& tree) {
    size_t longest = 0;
    for (const SourceEntry& e : tree) longest = std::max(longest, e.path.size());
    return longest;
}

TEST(GnuTarArchives, EachFormatExtractsAsGnuTarExtractsIt) {
    struct Case {
        const char* format;
        NameLimits limits;
        size_t longest;      // the longest path the format's tree must hold
        const char* options; // more GNU tar options (run in the source directory)
    } cases[] = {
        {"v7", NAMES_V7, 99, ""},
        {"ustar", NAMES_USTAR, 255, ""},
        {"oldgnu", NAMES_ANY, 1000, ""},
        {"gnu", NAMES_ANY, 1000, ""},
        {"posix", NAMES_ANY, 1000, ""},
        // Level-0 incremental dumps: directories as "D" entries whose data lists their files.
        {"gnu", NAMES_ANY, 1000, "--listed-incremental=../snapshot"},
        {"posix", NAMES_ANY, 1000, "--listed-incremental=../snapshot"},
        // A volume label: a "V" header first.
        {"gnu", NAMES_ANY, 1000, "--label='volume label'"},
        // A pax global header ("g") before the first entry.
        {"posix", NAMES_ANY, 1000, "--pax-option='comment=a global comment'"},
    };
    for (const Case& c : cases) {
        TempDir work;
        SourceTree tree = entries_that_fit(sample_tree(), c.limits);
        ASSERT_GE(longest_path(tree), c.longest) << c.format << " " << c.options;
        ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
        build_tree(work / "src", tree);
        std::string archive = work / "archive.tar";
        std::string what = std::string("GNU tar --format=") + c.format + " " + c.options;
        RunResult made = gnu_tar_create(work / "src", archive, c.format, c.options);
        ASSERT_EQ(made.status, 0) << what << ": " << made.output;
        ASSERT_EQ(made.output, "") << what;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, what);
        // Every entry of the source is there: none was lost on the way in or out.
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, snapshot(work / "src")),
                             what << " against its source");
    }
}

TEST(GnuTarArchives, LinksModesAndTimesComeOutAsGnuTarRestoresThem) {
    for (const char* format : {"gnu", "posix"}) {
        TempDir work;
        ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
        build_tree(work / "src", links_and_modes_tree());
        std::string archive = work / "archive.tar";
        std::string what = std::string("GNU tar --format=") + format;
        RunResult made = gnu_tar_create(work / "src", archive, format);
        ASSERT_EQ(made.status, 0) << what << ": " << made.output;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, what);
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, snapshot(work / "src")),
                             what << " against its source");
        EXPECT_EQ(result.ours.metadata["pkg/configure"].substr(0, 11), "m:mode 0755") << what;
        EXPECT_NE(result.ours.metadata["pkg/data/readonly"].find("links 3"), std::string::npos)
            << what << ": " << result.ours.metadata["pkg/data/readonly"];
    }
}

TEST(GnuTarArchives, ArchivesJoinedEndToEndGiveEveryEntryOfBoth) {
    // GNU tar reads past the first end-of-archive blocks only with -i; vorlix always does.
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir one two").status, 0);
    build_tree(work / "one", {{SourceEntry::FILE, "first/a", text_pattern(1000, 1)},
                              {SourceEntry::FILE, "shared", text_pattern(10, 2)}});
    build_tree(work / "two", {{SourceEntry::FILE, "second/b", text_pattern(513, 3)},
                              {SourceEntry::FILE, "shared", text_pattern(20, 4)}});
    ASSERT_EQ(gnu_tar_create(work / "one", work / "one.tar", "gnu").status, 0);
    ASSERT_EQ(gnu_tar_create(work / "two", work / "two.tar", "posix").status, 0);
    ASSERT_EQ(run_shell(work.path(), "cat one.tar two.tar > joined.tar").status, 0);

    Extraction ours = vorlix_extract(work / "joined.tar");
    TempDir theirs;
    RunResult tar = run_shell(theirs.path(), "tar -xif " + shell_quote(work / "joined.tar"));
    ASSERT_EQ(tar.status, 0) << tar.output;
    EXPECT_EQ(ours.run.status, 0) << ours.run.output;
    EXPECT_EQ(ours.run.output, "");
    EXPECT_NO_DIFFERENCE(tree_difference(ours.tree, snapshot(theirs.path())), "joined archives");
    EXPECT_EQ(ours.tree["shared"], "f:" + text_pattern(20, 4)) << "the later entry wins";
}

TEST(GnuTarArchives, AclHeadersBeforeEntriesAreSkippedWithTheirData) {
    // As Solaris tar writes an entry that has an ACL: an "A" header of the entry's name
    // first, the ACL text as its data (found on such an archive, whose ACL text of the
    // directory "dir-with-posix-acls/" was read as headers).
    const std::string acl = "user::rwx,group::r-x,mask:r-x,other::r-x,user:1000:rwx\n";
    auto acl_header = [&acl](const std::string& name) {
        return tar_entry(TarHeader(name, acl.size(), 'A'), acl);
    };
    TempDir work;
    std::string archive = work / "acl.tar";
    write_file(
        archive,
        acl_header("dir-with-posix-acls/") +
            tar_entry(
                TarHeader("dir-with-posix-acls/", 0, '5').field(tar_fields::mode, octal(0755, 7)),
                "") +
            acl_header("dir-with-posix-acls/file") +
            file_entry("dir-with-posix-acls/file", "with an ACL\n") +
            file_entry("plain", "without\n") + zero_blocks(2));
    // GNU tar reads the archive as it is meant: five headers, the data of each skipped.
    RunResult listing = run_shell(work.path(), "tar -tvf acl.tar 2>/dev/null");
    ASSERT_EQ(listing.status, 0) << listing.output;
    ASSERT_EQ(listing.lines.size(), 5u) << listing.output;
    const char types[] = {'?', 'd', '?', '-', '-'}; // "?": a type GNU tar does not know
    const char* names[] = {"dir-with-posix-acls/", "dir-with-posix-acls/",
                           "dir-with-posix-acls/file", "dir-with-posix-acls/file", "plain"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(listing.lines[i][0], types[i]) << listing.lines[i];
        EXPECT_NE(listing.lines[i].find(std::string(" ") + names[i]), std::string::npos)
            << listing.lines[i];
    }

    Comparison result = compare_with_gnu_tar(archive);
    EXPECT_NO_DIFFERENCE(result.difference, "ACL headers");
    EXPECT_EQ(result.ours.tree, (Tree{{"dir-with-posix-acls", "d"},
                                      {"dir-with-posix-acls/file", "f:with an ACL\n"},
                                      {"plain", "f:without\n"}}))
        << describe_tree(result.ours.tree);
}

} // namespace

TEST(GnuTarArchives, SparseFilesComeOutWithTheirBytesSizesAndHoles) {
    // Files with holes made by truncate and dd seek=, archived by GNU tar -S in the old GNU
    // format (ten regions need extension blocks) and in each pax sparse version.
    const char* make =
        "mkdir -p src/d && cd src/d && "
        "truncate -s 3000000 ten && for i in 0 1 2 3 4 5 6 7 8 9; do "
        "printf R$i | dd of=ten bs=1 seek=$((i * 250000 + 7)) conv=notrunc 2>/dev/null; done && "
        "truncate -s 2000100 tail && printf EEEE | dd of=tail bs=1 seek=2000090 conv=notrunc "
        "2>/dev/null && printf AAAA | dd of=tail bs=1 seek=1000 conv=notrunc 2>/dev/null && "
        "printf start > hole-at-end && truncate -s 1500000 hole-at-end && "
        "truncate -s 1048576 only-hole && printf dense > dense";
    const char* files[] = {"ten", "tail", "hole-at-end", "only-hole", "dense"};
    const char* options[] = {"--format=gnu", "--format=posix --sparse-version=0.0",
                             "--format=posix --sparse-version=0.1",
                             "--format=posix --sparse-version=1.0"};
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), make).status, 0);
    for (const char* option : options) {
        std::string what = std::string("GNU tar -S ") + option;
        run_shell(work.path(), "rm -rf ours theirs && mkdir ours theirs");
        RunResult made =
            run_shell(work.path(), std::string("tar -C src -S ") + option + " -cf sparse.tar d");
        ASSERT_EQ(made.status, 0) << what << ": " << made.output;
        RunResult ours = run_vorlix(work / "ours", {work / "sparse.tar"});
        EXPECT_EQ(ours.status, 0) << what << ": " << ours.output;
        run_vorlix_both_ways(work / "sparse.tar"); // the regions in the same places threaded
        ASSERT_EQ(run_shell(work.path(), "tar -C theirs -xf sparse.tar").status, 0) << what;
        for (const char* file : files) {
            std::string path = std::string("d/") + file;
            EXPECT_EQ(run_shell(work.path(), "cmp ours/" + path + " src/" + path).status, 0)
                << what << ": " << path << " differs from its source";
            // Size and allocated blocks as stat gives them: the same as GNU tar's, so
            // the holes are holes on the disk too. Synced first: before writeback a file
            // system with delayed allocation may count blocks it has only reserved.
            run_shell(work.path(), "sync ours/" + path + " theirs/" + path);
            RunResult got = run_shell(work.path(), "stat -c '%s %b' ours/" + path);
            RunResult want = run_shell(work.path(), "stat -c '%s %b' theirs/" + path);
            EXPECT_EQ(got.output, want.output) << what << ": " << path << " (size, blocks)";
        }
    }
}
