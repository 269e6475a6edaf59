// A source package as autotools lay it out, archived by GNU tar and extracted by vorlix:
// "./configure && make" must work as it does after GNU tar. It needs the configure script's
// execute bit, and the recorded times: configure comes before configure.ac in the archive,
// so with the times of extraction it would look older than its source and make would try
// to regenerate it with a tool the machine lacks.
#include "support/archivers.h"

#include <gtest/gtest.h>

namespace {

const char CONFIGURE[] = "#!/bin/sh\nsed 's/@GREETING@/hello/' Makefile.in > Makefile\n";
const char MAKEFILE_IN[] = "all: greeting.txt\n"
                           "configure: configure.ac\n"
                           "\t@echo \"WARNING: 'autoconf' is missing on your system\"; exit 1\n"
                           "Makefile: Makefile.in configure\n"
                           "\t./configure\n"
                           "greeting.txt: greeting.in Makefile\n"
                           "\tsed 's/NAME/@GREETING@/' greeting.in > greeting.txt\n";

TEST(AutotoolsPackage, ConfigureAndMakeWorkAfterExtraction) {
    if (!have_tool("make")) GTEST_SKIP() << "make is not installed";
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
    build_tree(work / "src", {{SourceEntry::FILE, "hello-1.0/configure.ac", "AC_INIT([hello])\n"},
                              {SourceEntry::FILE, "hello-1.0/configure", CONFIGURE, 0755},
                              {SourceEntry::FILE, "hello-1.0/Makefile.in", MAKEFILE_IN},
                              {SourceEntry::FILE, "hello-1.0/greeting.in", "NAME, world\n"}});
    // Sources older than what is generated from them, as a release leaves them.
    RunResult touched = run_shell(work / "src/hello-1.0",
                                  "touch -d @1500000000 configure.ac Makefile.in greeting.in && "
                                  "touch -d @1500000100 configure");
    ASSERT_EQ(touched.status, 0) << touched.output;
    std::string archive = work / "hello-1.0.tar";
    ASSERT_EQ(gnu_tar_create(work / "src", archive, "gnu").status, 0);

    for (bool ours : {true, false}) {
        const char* who = ours ? "vorlix" : "GNU tar";
        TempDir into;
        RunResult extracted =
            ours ? run_vorlix(into.path(), {archive}) : gnu_tar_extract(archive, into.path());
        ASSERT_EQ(extracted.status, 0) << who << ": " << extracted.output;
        RunResult built = run_shell(into / "hello-1.0", "./configure && make");
        EXPECT_EQ(built.status, 0) << who << ": " << built.output;
        EXPECT_EQ(read_file(into / "hello-1.0/greeting.txt"), "hello, world\n") << who;
        // On a file system whose clock ticks coarsely both files may get the same time of
        // extraction, and make is content: the times themselves must be the archive's.
        Tree times = metadata_snapshot(into.path());
        EXPECT_NE(times["hello-1.0/configure"].find("mtime 1500000100.0"), std::string::npos)
            << who << ": " << times["hello-1.0/configure"];
        EXPECT_NE(times["hello-1.0/configure.ac"].find("mtime 1500000000.0"), std::string::npos)
            << who << ": " << times["hello-1.0/configure.ac"];
    }
}

} // namespace
