// GNU tar archives of real directory trees found on the machine (a system header directory,
// this repository's own sources), plain and gzip-compressed: vorlix reproduces the tree byte
// for byte, and as GNU tar extracts it.
#include "support/archivers.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(SystemTrees, ExtractionReproducesTheTree) {
    struct Case {
        const char* what;
        std::string parent; // the archive holds parent/name as name
        const char* name;
        const char* options; // extra GNU tar options
        bool copy;           // archive a copy (a tree that others may be editing meanwhile)
    } cases[] = {
        {"/usr/include/linux", "/usr/include", "linux", "--format=gnu", false},
        {"/usr/include/linux, tar -z", "/usr/include", "linux", "--format=posix -z", false},
        {"a copy of the repository's src/", VORLIX_SOURCE_DIR, "src", "--format=ustar", true},
        {"a copy of the repository's tests/, tar -z", VORLIX_SOURCE_DIR, "tests", "--format=gnu -z",
         true},
    };
    for (const Case& c : cases) {
        std::string parent = c.parent;
        if (!is_directory(parent + "/" + c.name)) {
            std::printf("skipping %s: not found\n", c.what);
            continue;
        }
        TempDir work;
        if (c.copy) {
            RunResult copied =
                run_shell(work.path(),
                          "mkdir copy && cp -R " + shell_quote(parent + "/" + c.name) + " copy/");
            ASSERT_EQ(copied.status, 0) << c.what << ": " << copied.output;
            parent = work / "copy";
        }
        std::string root = parent + "/" + c.name;
        std::string archive = work / "archive";
        RunResult made = run_shell(parent, std::string("tar --sort=name ") + c.options + " -cf " +
                                               shell_quote(archive) + " " + c.name);
        ASSERT_EQ(made.status, 0) << c.what << ": " << made.output;

        Tree source = snapshot(root);
        ASSERT_FALSE(source.empty()) << c.what;
        Tree want{{c.name, "d"}};
        for (const auto& [path, value] : source) want[std::string(c.name) + "/" + path] = value;

        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.what);
        EXPECT_NO_DIFFERENCE(tree_difference(result.ours.tree, want),
                             c.what << " against the tree");
    }
}

} // namespace
