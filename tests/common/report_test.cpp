// Message output: names are shown with control bytes escaped.
#include "common/report.h"

#include <gtest/gtest.h>

#include <string>

TEST(PrintName, EscapesControlBytesAsOctal) {
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"plain/name.txt", "plain/name.txt\n"}, {"bell\a", "bell\\007\n"},
        {"\x1b[31mred", "\\033[31mred\n"},      {"del\x7f", "del\\177\n"},
        {"new\nline", "new\\012line\n"},        {"caf\xc3\xa9", "caf\xc3\xa9\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        print_name(c.name);
        std::string got = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want) << "print_name(" << c.name << ")";
    }
}

TEST(PrintName, NamesOverTheLimitAreCutWithAMarker) {
    // The limit counts name bytes, not output bytes: an escaped byte counts once.
    std::string tabbed(1023, 'x');
    tabbed[1000] = '\t';
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {std::string(1024, 'a'), std::string(1024, 'a') + "\n"},
        {std::string(1025, 'b'), std::string(1024, 'b') + "... (1 more bytes)\n"},
        {std::string(1024 * 1024, 'c'), std::string(1024, 'c') + "... (1047552 more bytes)\n"},
        {tabbed + "\t" + std::string(10, 'y'),
         tabbed.substr(0, 1000) + "\\011" + tabbed.substr(1001) + "\\011... (10 more bytes)\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        print_name(c.name.c_str());
        std::string got = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want) << "print_name of " << c.name.size() << " bytes";
    }
}

TEST(PrintName, DetailEndsTheLineAfterTheName) {
    // The reason an archive could not be opened: never cut, never escaped.
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {"archive.tgz", "archive.tgz: No such file or directory\n"},
        {"tab\there", "tab\\011here: No such file or directory\n"},
        {std::string(1030, 'p'),
         std::string(1024, 'p') + "... (6 more bytes): No such file or directory\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        print_name(c.name.c_str(), "No such file or directory");
        std::string got = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want) << "print_name of " << c.name.size() << " bytes with a detail";
    }
}
