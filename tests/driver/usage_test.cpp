// The driver run as a real process: banner, options, unreadable inputs, inputs that are
// no archive, several archives in one run.
#include "driver/driver.h"
#include "support/deflate_builder.h"
#include "support/run_vorlix.h"
#include "support/tar_builder.h"
#include "version.h"

#include <gtest/gtest.h>

namespace {

// The first of the two lines a run prints for an input it can't open; the second names the path
// and the system's reason, so the tests always expect the two as a pair.
const std::string CANT_OPEN = "vorlix: error - can't open input file";

// The banner's nine lines (seven, then two empty ones), as the run without an argument gives.
std::vector<std::string> banner_lines() {
    // The run gets a fresh temporary directory to work in, removed again when this returns; only
    // the lines are kept, so a caller has to check their count itself.
    TempDir dir;
    return run_vorlix(dir.path(), {}).lines;
}

// A complete archive with a single file: its entry, then the two zero blocks that end a tar
// stream.
std::string tar_of(const std::string& name, const std::string& content) {
    return file_entry(name, content) + zero_blocks(2);
}

} // namespace

TEST(Driver, NoArgumentPrintsBannerAndExitsOne) {
    TempDir dir;
    RunResult r = run_vorlix(dir.path(), {});
    EXPECT_EQ(r.status, 1);
    // This has to be an ASSERT: the checks below index up to lines[8], which would read past the
    // end of a shorter output.
    ASSERT_EQ(r.lines.size(), 9u) << r.output; // seven lines, then two empty lines
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; text further along gives npos.
    EXPECT_EQ(r.lines[0].rfind("VORLIX ", 0), 0u);
    EXPECT_NE(r.lines[0].find("TAR/TGZ"), std::string::npos);
    EXPECT_EQ(r.lines[3], "USAGE: vorlix <filename> to extract from TGZ/TAR archive");
    // The formats this build reads: tar and gzip always, the others with their libraries.
    EXPECT_EQ(r.lines[4], std::string("Formats: ") + supported_formats());
    // The line before compares with what supported_formats() itself returns; this one pins the
    // beginning to fixed text, so a wrong list there can't pass unnoticed.
    EXPECT_EQ(r.lines[4].rfind("Formats: tar, gzip", 0), 0u);
    // Should the line be empty, [0] yields the terminating null character, so the check fails
    // without reading out of bounds.
    EXPECT_EQ(r.lines[5][0], ' ');
    EXPECT_EQ(r.lines[6][0], ' ');
    EXPECT_EQ(r.lines[7], "");
    EXPECT_EQ(r.lines[8], "");
}

TEST(Driver, InputsThatAreNoArchive) {
    const std::string NOT_SUPPORTED = "vorlix: error - not a supported archive type";
    struct Case {
        const char* what;
        std::string content; // written to "input" (except for the missing file)
        // When set, "input" is made as a directory and content is not used.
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
        // The missing file is recognised by its label, since its content is empty just like that
        // of "empty file"; rewording the label would create the file and change the outcome.
        if (c.directory) {
            ASSERT_EQ(run_shell(dir.path(), "mkdir input").status, 0);
        } else if (std::string(c.what) != "missing file") {
            write_file(input, c.content);
        }
        std::vector<std::string> want = c.want;
        // Only the rows with two lines carry a path. The four characters of "PATH" are replaced,
        // so "PATH: Is a directory" becomes the full input path followed by ": Is a directory".
        if (want.size() > 1) want[1].replace(0, 4, input);
        RunResult r = run_vorlix(dir.path(), {input});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.lines, want) << c.what << ": " << r.output;
    }
}

TEST(Driver, HelpAndVersionWhereverTheyStand) {
    const std::vector<std::string> banner = banner_lines();
    // Without this, a run that printed nothing would give an empty banner, and an equally empty
    // --help would match it.
    ASSERT_EQ(banner.size(), 9u);
    const std::vector<std::string> version = {std::string("vorlix ") + VORLIX_VERSION,
                                              std::string("Formats: ") + supported_formats()};
    struct Case {
        std::vector<std::string> args;
        // With two options the first one decides: "--version --help" wants the version lines only.
        std::vector<std::string> want;
    } cases[] = {
        {{"--help"}, banner},
        {{"-h"}, banner},
        {{"--version"}, version},
        {{"-V"}, version},
        // Nothing is extracted, also when archives are named before the option.
        {{"archive.tar", "--help"}, banner},
        {{"archive.tar", "missing", "-V"}, version},
        {{"--version", "--help"}, version},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // A valid archive, so that extracting it by mistake would leave a file behind; "missing"
        // is never created, and still the run must end with 0 and no error line.
        write_file(dir / "archive.tar", tar_of("extracted", "x"));
        RunResult r = run_vorlix(dir.path(), c.args);
        // For the arguments archive.tar, missing, -V the label reads "-V after 2".
        std::string what = c.args.back() + " after " + std::to_string(c.args.size() - 1);
        EXPECT_EQ(r.status, 0) << what << ": " << r.output;
        EXPECT_EQ(r.lines, c.want) << what << ": " << r.output;
        // The whole tree is compared: the archive must be there with its bytes unchanged, and an
        // "extracted" beside it would make the trees differ.
        EXPECT_EQ(snapshot(dir.path()), (Tree{{"archive.tar", "f:" + tar_of("extracted", "x")}}))
            << what;
    }
}

TEST(Driver, FilesNamedAsOptionsAreReachedByTheirPath) {
    for (const char* name : {"--help", "-h", "--version", "-V"}) {
        TempDir dir;
        // The option's name is also the content of the packed file, so the check at the end shows
        // that this very archive was read.
        write_file(dir / name, tar_of("from-the-file", name));
        RunResult r = run_vorlix(dir.path(), {std::string("./") + name});
        EXPECT_EQ(r.status, 0) << name << ": " << r.output;
        EXPECT_EQ(r.output, "") << name;
        // If the file was not extracted, operator[] gives an empty string, which can't equal "f:"
        // plus a name, so the check fails normally.
        EXPECT_EQ(snapshot(dir.path())["from-the-file"], std::string("f:") + name) << name;
    }
}

TEST(Driver, SeveralArchivesEachARunOfItsOwn) {
    // A damaged header (status 2), cut compressed data (the fatal stop, status 2), a refused
    // gzip member (255), a missing file (1): each ends its own archive only, the archives
    // after it are extracted, and the status is the worst of them.
    std::string damaged = file_entry("d1", "1") +
                          tar_entry(TarHeader("bad", 1).checksum(CHECKSUM_BAD), "b") +
                          file_entry("d2", "2") + zero_blocks(2);
    std::string cut = gzip_member(file_entry("cut", byte_pattern(100000)) + zero_blocks(2));
    // Half of the compressed bytes go, the gzip trailer among them; the file "cut" is still
    // expected afterwards, begun before the input ran out.
    cut.resize(cut.size() / 2);
    GzipHeader reserved;
    // Bit 5 is one of the three flag bits that the gzip format reserves; the defined ones end at
    // 0x10.
    reserved.flags = 0x20;
    const std::string refused = gzip_member(tar_of("never", "n"), 6, reserved);
    const std::string DAMAGED = "vorlix: error - damaged archive, skipping to next header";
    const std::string CUT_SHORT = "vorlix: error - unexpected end of file";
    const std::string REFUSED = "vorlix: error - can't handle this type of .gz file";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> archives; // name, content ("" missing)
        // The worst is the largest number: in the last row the archives end with 2, 255, 1 and 0,
        // which gives 255.
        int status;
        std::vector<std::string> lines; // "missing" lines name the path as given
        std::vector<std::string> made;  // files that must be there afterwards
    } cases[] = {
        {"three good archives",
         {{"a.tar", tar_of("a", "A")},
          {"b.tar.gz", gzip_member(tar_of("b", "B"))},
          {"c.tar", tar_of("c", "C")}},
         0,
         {},
         {"a", "b", "c"}},
        {"a missing file in the middle",
         {{"a.tar", tar_of("a", "A")}, {"missing.tgz", ""}, {"c.tar", tar_of("c", "C")}},
         1,
         {CANT_OPEN, "missing.tgz: No such file or directory"},
         {"a", "c"}},
        {"a damaged archive and a missing file",
         {{"missing", ""}, {"damaged.tar", damaged}, {"c.tar", tar_of("c", "C")}},
         2,
         {CANT_OPEN, "missing: No such file or directory", DAMAGED},
         {"d1", "d2", "c"}},
        {"input cut inside compressed data, then a good archive",
         {{"cut.tgz", cut}, {"c.tar", tar_of("c", "C")}},
         2,
         {CUT_SHORT},
         {"cut", "c"}},
        {"a refused gzip member among the others",
         {{"damaged.tar", damaged},
          {"refused.tgz", refused},
          {"missing", ""},
          {"c.tar", tar_of("c", "C")}},
         255,
         {DAMAGED, REFUSED, CANT_OPEN, "missing: No such file or directory"},
         {"d1", "d2", "c"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // The run works in a subdirectory, so the archives beside it don't show up in the snapshot
        // of what was extracted.
        ASSERT_EQ(run_shell(dir.path(), "mkdir out").status, 0);
        std::vector<std::string> args;
        for (const auto& [name, content] : c.archives) {
            if (!content.empty()) write_file(dir / name, content);
            // A missing archive is passed like the others; only writing its file is left out.
            args.push_back("../" + name);
        }
        std::vector<std::string> want = c.lines;
        // The table has the bare name, but the run is given "../missing.tgz" and repeats it that
        // way, so these lines get the same prefix.
        for (std::string& line : want)
            if (line.find(": No such file") != std::string::npos) line = "../" + line;
        RunResult r = run_vorlix(dir / "out", args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.output;
        // The order counts as well: messages must come in the order of the archives on the command
        // line.
        EXPECT_EQ(r.lines, want) << c.what << ": " << r.output;
        Tree tree = snapshot(dir / "out");
        for (const std::string& name : c.made)
            EXPECT_EQ(tree.count(name), 1u) << c.what << ": " << name << " missing";
    }
}
