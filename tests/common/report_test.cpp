// Message output: names are shown with control bytes escaped.
#include "common/report.h"

#include <gtest/gtest.h>

#include <string>

TEST(ReportName, EscapesControlBytesAsOctal) {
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
        Reporter reporter;
        report_name(reporter, c.name);
        std::string got = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want) << "report_name(" << c.name << ")";
    }
}

TEST(ReportName, LongNameIsWrittenWhole) {
    std::string name(5000, 'x');
    name[4000] = '\t';
    testing::internal::CaptureStdout();
    Reporter reporter;
    report_name(reporter, name.c_str());
    std::string got = testing::internal::GetCapturedStdout();
    std::string want = name.substr(0, 4000) + "\\011" + name.substr(4001) + "\n";
    EXPECT_EQ(got, want);
}
