// The driver run as a real process: banner, unreadable inputs, inputs that are no archive.
#include "driver/driver.h"
#include "support/run_vorlix.h"

#include <gtest/gtest.h>

TEST(Driver, NoArgumentPrintsBannerAndExitsOne) {
    TempDir dir;
    RunResult r = run_vorlix(dir.path(), {});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 9u) << r.output; // seven lines, then two empty lines
    EXPECT_EQ(r.lines[0].rfind("VORLIX ", 0), 0u);
    EXPECT_NE(r.lines[0].find("TAR/TGZ"), std::string::npos);
    EXPECT_EQ(r.lines[3], "USAGE: vorlix <filename> to extract from TGZ/TAR archive");
    // The formats this build reads: tar and gzip always, the others with their libraries.
    EXPECT_EQ(r.lines[4], std::string("Formats: ") + supported_formats());
    EXPECT_EQ(r.lines[4].rfind("Formats: tar, gzip", 0), 0u);
    EXPECT_EQ(r.lines[5][0], ' ');
    EXPECT_EQ(r.lines[6][0], ' ');
    EXPECT_EQ(r.lines[7], "");
    EXPECT_EQ(r.lines[8], "");
}

TEST(Driver, InputsThatAreNoArchive) {
    struct Case {
        const char* what;
        std::string content; // written to "input" (except for the missing file)
        bool directory;
        const char* want;
        int status;
    } cases[] = {
        {"missing file", "", false, "vorlix: error - can't open input file", 1},
        {"directory", "", true, "vorlix: error - can't open input file", 1},
        {"empty file", "", false, "vorlix: error - not a supported archive type", 1},
        {"text", "hello, world\n", false, "vorlix: error - not a supported archive type", 1},
        {"zero bytes short of a block", std::string(511, '\0'), false,
         "vorlix: error - not a supported archive type", 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string input = dir / "input";
        if (c.directory) {
            ASSERT_EQ(run_shell(dir.path(), "mkdir input").status, 0);
        } else if (std::string(c.what) != "missing file") {
            write_file(input, c.content);
        }
        RunResult r = run_vorlix(dir.path(), {input, "ignored-extra-argument"});
        EXPECT_EQ(r.status, c.status) << c.what;
        ASSERT_EQ(r.lines.size(), 1u) << c.what << ": " << r.output;
        EXPECT_EQ(r.lines[0], c.want) << c.what;
    }
}
