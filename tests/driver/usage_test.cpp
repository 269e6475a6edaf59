// The driver run as a real process: banner, unreadable inputs, inputs that are no archive.
#include "support/run_vorlix.h"

#include <gtest/gtest.h>

namespace {

const std::string CANT_OPEN = "vorlix: error - can't open input file";

} // namespace

TEST(Driver, NoArgumentPrintsBannerAndExitsOne) {
    TempDir dir;
    RunResult r = run_vorlix(dir.path(), {});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 8u) << r.output; // six lines, then two empty lines
    EXPECT_EQ(r.lines[0].rfind("VORLIX ", 0), 0u);
    EXPECT_NE(r.lines[0].find("TAR/TGZ"), std::string::npos);
    EXPECT_EQ(r.lines[3], "USAGE: vorlix <filename> to extract from TGZ/TAR archive");
    EXPECT_EQ(r.lines[4][0], ' ');
    EXPECT_EQ(r.lines[5][0], ' ');
    EXPECT_EQ(r.lines[6], "");
    EXPECT_EQ(r.lines[7], "");
}

TEST(Driver, InputsThatAreNoArchive) {
    const std::string NOT_SUPPORTED = "vorlix: error - not a supported archive type";
    struct Case {
        const char* what;
        std::string content; // written to "input" (except for the missing file)
        bool directory;
        std::vector<std::string> want; // "PATH" stands for the input's path
    } cases[] = {
        {"missing file", "", false, {CANT_OPEN, "PATH: No such file or directory"}},
        {"directory", "", true, {CANT_OPEN, "PATH: Is a directory"}},
        {"empty file", "", false, {NOT_SUPPORTED}},
        {"text", "hello, world\n", false, {NOT_SUPPORTED}},
        {"zero bytes short of a block", std::string(511, '\0'), false, {NOT_SUPPORTED}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string input = dir / "input";
        if (c.directory) {
            ASSERT_EQ(run_shell(dir.path(), "mkdir input").status, 0);
        } else if (std::string(c.what) != "missing file") {
            write_file(input, c.content);
        }
        std::vector<std::string> want = c.want;
        if (want.size() > 1) want[1].replace(0, 4, input);
        RunResult r = run_vorlix(dir.path(), {input});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.lines, want) << c.what << ": " << r.output;
    }
}
