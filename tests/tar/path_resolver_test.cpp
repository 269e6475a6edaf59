// Resolution beneath a directory: the kernel's openat2 with RESOLVE_BENEATH and the walk
// of one component at a time give the same outcome (the same directory, or the same
// refusal) for every path of a tree full of links, including links that leave and come
// back, absolute links, loops and links to files.
#include "support/run_vorlix.h"
#include "tar/path_resolver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* name_of(BeneathResult result) {
    switch (result) {
    case BENEATH_OK:
        return "ok";
    case BENEATH_MISSING:
        return "missing";
    case BENEATH_NOT_DIRECTORY:
        return "not a directory";
    case BENEATH_ESCAPES:
        return "escapes";
    case BENEATH_FAILED:
        return "failed";
    }
    return "?";
}

// The outcome of resolving path beneath base: the result, and for a directory its inode.
std::string outcome(ResolveMethod method, int base, const std::string& path) {
    Resolver resolver;
    resolver.method = method;
    int fd = -1;
    BeneathResult result = open_beneath(resolver, base, path.c_str(), &fd);
    std::string text = name_of(result);
    if (result == BENEATH_OK) {
        struct stat info;
        fstat(fd, &info);
        text += " inode " + std::to_string(info.st_ino);
        close(fd);
    }
    return text;
}

} // namespace

TEST(PathResolver, BothMethodsAgreeOnEveryPath) {
    TempDir root; // root/outside and root/base/...
    const std::string base = root / "base";
    const char* setup[] = {
        "mkdir -p outside base/a/b/c base/d",
        "touch base/file outside/file",
        "ln -s a/b base/ab",
        "ln -s ../.. base/a/b/up2",    // back to base
        "ln -s ../../.. base/a/b/up3", // outside
        "ln -s ../outside base/out",
        "ln -s \"$PWD/base/a\" base/absolute",
        "ln -s . base/dot",
        "ln -s loop2 base/loop1",
        "ln -s loop1 base/loop2",
        "ln -s file base/to-file",
        "ln -s nowhere base/dangling",
        "ln -s ../d base/a/sibling",
        "ln -s b/up2/a/sibling base/a/round",
        ("ln -s ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab/up2/ab "
         "base/many"), // 23 links: allowed
    };
    for (const char* command : setup)
        ASSERT_EQ(run_shell(root.path(), command).status, 0) << command;
    std::string chain = "dot";
    for (int i = 0; i < 45; ++i) chain += "/dot"; // 46 links: too many
    const std::string paths[] = {
        "",         "a",         "a/b/c",        "ab",      "ab/c",         "ab/up2",
        "ab/up2/d", "ab/up3",    "a/b/up3/base", "out",     "out/x",        "absolute",
        "dot",      "dot/dot/a", "loop1",        "loop1/x", "to-file",      "to-file/x",
        "file",     "dangling",  "dangling/x",   "missing", "missing/a",    "a/sibling",
        "a/round",  "many",      chain,          "a/../d",  "a/../../base", "./a//b/",
    };
    int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(base_fd, 0);
    for (const std::string& path : paths) {
        std::string kernel = outcome(BENEATH_OPENAT2, base_fd, path);
        std::string walk = outcome(BENEATH_WALK, base_fd, path);
        EXPECT_EQ(walk, kernel) << "\"" << path << "\": walk gives " << walk << ", openat2 "
                                << kernel;
    }
    // Some outcomes named, so that agreement on a wrong answer does not pass.
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "out/x"), "escapes");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "absolute"), "escapes");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "ab/up3"), "escapes");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "loop1"), "failed");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, chain), "failed");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "to-file"), "not a directory");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "dangling"), "missing");
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "a/round").rfind("ok", 0), 0u);
    EXPECT_EQ(outcome(BENEATH_WALK, base_fd, "many").rfind("ok", 0), 0u);
    close(base_fd);
}
