// Entries extracted over what already exists: files rewritten in place, symbolic links
// replaced rather than written through, directories kept, names that cannot be created.
#include "support/tar_builder.h"
#include "tar/entry_output.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

const char CANT_CREATE[] = "vorlix: error - can't create file, skipping file:";
const char NO_DIRECTORY[] = "vorlix: error - unable to create directory";

void make_dir(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

void make_link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

} // namespace

TEST(EntryOutput, ExistingEntriesAtTheName) {
    // Data of entries that cannot be created is itself an entry, which would appear if the
    // data were scanned for headers instead of skipped.
    const std::string inner = file_entry("inner", "must not appear");
    using Setup = std::function<void(const std::string&)>;
    struct Row {
        const char* what;
        Setup setup;
        std::string archive;
        Tree want;
        std::vector<std::string> lines;
    } rows[] = {
        {"existing file replaced: its other names keep the old content",
         [](const std::string& d) {
             write_file(d + "/f", "old content, longer than the new");
             ASSERT_EQ(link((d + "/f").c_str(), (d + "/hard").c_str()), 0);
         },
         file_entry("f", "new"),
         {{"f", "f:new"}, {"hard", "f:old content, longer than the new"}},
         {}},
        {"existing file rewritten with nothing",
         [](const std::string& d) { write_file(d + "/f", "old"); },
         file_entry("f", ""),
         {{"f", "f:"}},
         {}},
        {"symbolic link to a file replaced, target untouched",
         [](const std::string& d) {
             write_file(d + "/target", "precious");
             make_link("target", d + "/link");
         },
         file_entry("link", "data"),
         {{"target", "f:precious"}, {"link", "f:data"}},
         {}},
        {"symbolic link to a file replaced by an empty file, target untouched",
         [](const std::string& d) {
             write_file(d + "/target", "precious");
             make_link("target", d + "/link");
         },
         file_entry("link", ""),
         {{"target", "f:precious"}, {"link", "f:"}},
         {}},
        {"existing file replaced by an empty one: its other names keep the old content",
         [](const std::string& d) {
             write_file(d + "/f", "old");
             ASSERT_EQ(link((d + "/f").c_str(), (d + "/hard").c_str()), 0);
         },
         file_entry("f", ""),
         {{"f", "f:"}, {"hard", "f:old"}},
         {}},
        {"symbolic link replaced by a symbolic link entry",
         [](const std::string& d) {
             write_file(d + "/target", "precious");
             make_link("target", d + "/link");
         },
         tar_entry(TarHeader("link", 0, '2').linkname("other"), ""),
         {{"target", "f:precious"}, {"link", "l:other"}},
         {}},
        {"dangling symbolic link replaced",
         [](const std::string& d) { make_link("nowhere/x", d + "/link"); },
         file_entry("link", "data"),
         {{"link", "f:data"}},
         {}},
        {"symbolic link to a directory replaced",
         [](const std::string& d) {
             make_dir(d + "/real");
             make_link("real", d + "/link");
         },
         file_entry("link", "data"),
         {{"real", "d"}, {"link", "f:data"}},
         {}},
        {"symbolic link in the leading directories followed",
         [](const std::string& d) {
             make_dir(d + "/real");
             make_link("real", d + "/via");
         },
         file_entry("via/f", "data"),
         {{"real", "d"}, {"real/f", "f:data"}, {"via", "l:real"}},
         {}},
        {"directory at the file's name",
         [](const std::string& d) {
             make_dir(d + "/d");
             write_file(d + "/d/keep", "k");
         },
         file_entry("d", inner) + file_entry("after", "a"),
         {{"d", "d"}, {"d/keep", "f:k"}, {"after", "f:a"}},
         {CANT_CREATE, "d"}},
        {"existing directory, name with slash",
         [](const std::string& d) {
             make_dir(d + "/d");
             write_file(d + "/d/keep", "k");
         },
         dir_entry("d/"),
         {{"d", "d"}, {"d/keep", "f:k"}},
         {}},
        {"existing directory, typeflag 5",
         [](const std::string& d) { make_dir(d + "/d"); },
         dir_entry("d") + file_entry("d/f", "f"),
         {{"d", "d"}, {"d/f", "f:f"}},
         {}},
        {"existing leading directory",
         [](const std::string& d) { make_dir(d + "/a"); },
         file_entry("a/b/c.txt", "c"),
         {{"a", "d"}, {"a/b", "d"}, {"a/b/c.txt", "f:c"}},
         {}},
        {"file through an existing file",
         [](const std::string& d) { write_file(d + "/plain.txt", "p"); },
         file_entry("plain.txt/x.txt", inner) + file_entry("after", "a"),
         {{"plain.txt", "f:p"}, {"after", "f:a"}},
         {NO_DIRECTORY, "plain.txt", CANT_CREATE, "plain.txt/x.txt"}},
        {"directory through an existing file",
         [](const std::string& d) { write_file(d + "/plain.txt", "p"); },
         dir_entry("plain.txt/sub/"),
         {{"plain.txt", "f:p"}},
         {NO_DIRECTORY, "plain.txt"}},
        {"directory entry over an existing file",
         [](const std::string& d) { write_file(d + "/f", "p"); },
         dir_entry("f/"),
         {{"f", "d"}},
         {}},
        {"control bytes in a name that cannot be created",
         [](const std::string& d) {
             make_dir(d + "/bad\x01\n\x1b");
             write_file(d + "/bad\x01\n\x1b/keep", "k");
         },
         file_entry("bad\x01\n\x1b", "x"),
         {{"bad\x01\n\x1b", "d"}, {"bad\x01\n\x1b/keep", "f:k"}},
         {CANT_CREATE, "bad\\001\\012\\033"}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        r.setup(dir.path());
        check_outcome(r.what, consume_chunked(dir, r.archive + zero_blocks(2), 0), r.want, r.lines);
    }
}

TEST(EntryOutput, SymbolicLinkOutsideIsNeverWrittenThrough) {
    TempDir outside;
    write_file(outside / "secret", "precious");
    TempDir dir;
    make_link(outside / "secret", dir / "link");
    make_link(outside.path(), dir / "outdir");
    ConsumeResult got = consume_chunked(
        dir, file_entry("link", "overwritten?") + file_entry("outdir", "x") + zero_blocks(2), 0);
    check_outcome("links to outside", got, {{"link", "f:overwritten?"}, {"outdir", "f:x"}}, {});
    EXPECT_EQ(snapshot(outside.path()), (Tree{{"secret", "f:precious"}}));
}

// Regression: an existing FIFO at an entry's name made the run wait forever in open(2) for
// a reader (found by extracting over a tree that held a named pipe). It is replaced by the
// file, as a symbolic link is; so is a device node, which would otherwise take the data.
TEST(EntryOutput, ExistingFifoOrDeviceIsReplacedNotOpened) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
    // A node like /dev/null, where the privilege to make one exists.
    bool device = mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    std::string archive = file_entry("pipe", "data") + file_entry("after", "a");
    Tree want = {{"pipe", "f:data"}, {"after", "f:a"}};
    if (device) {
        archive += file_entry("device", "dev");
        want["device"] = "f:dev";
    }
    check_outcome("FIFO and device node at the names",
                  consume_chunked(dir, archive + zero_blocks(2), 0), want, {});
}

// "unable to create directory" comes once for an entry, with the first directory that could
// not be made on a line of its own; a file or link entry adds its own report: at most four
// lines, however many elements the path has (a path of 2,000 elements under a file printed
// one report per element before).
TEST(EntryOutput, UnableToCreateDirectoryOncePerEntryWithItsName) {
    std::string deep = "f";
    for (int i = 0; i < 2000; ++i) deep += "/a";
    struct Row {
        const char* what;
        std::string archive;
        std::vector<std::string> lines;
    } rows[] = {
        {"file below a file", file_entry("f/x", "x"), {NO_DIRECTORY, "f", CANT_CREATE, "f/x"}},
        {"file 2,000 directories below a file",
         file_entry("x", "") + pax_header(pax_record("path", deep + "/x")) + file_entry("x", "x"),
         {NO_DIRECTORY, "f", CANT_CREATE, ""}},
        {"directory below a file", dir_entry("f/a/b/"), {NO_DIRECTORY, "f"}},
        {"link below a file",
         tar_entry(TarHeader("f/l", 0, '2').linkname("t"), ""),
         {NO_DIRECTORY, "f", CANT_CREATE, "f/l"}},
        {"first directory that cannot be made, deeper down",
         dir_entry("ok/") + file_entry("ok/g", "g") + file_entry("ok/g/h/i", "i"),
         {NO_DIRECTORY, "ok/g", CANT_CREATE, "ok/g/h/i"}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        write_file(dir / "f", "a file");
        ConsumeResult got = consume_chunked(dir, r.archive + zero_blocks(2), 0);
        ASSERT_EQ(got.lines.size(), r.lines.size()) << r.what << ": " << joined_lines(got.lines);
        for (size_t i = 0; i < r.lines.size(); ++i) {
            if (r.lines[i].empty()) continue; // a name too long to write out here
            EXPECT_EQ(got.lines[i], r.lines[i]) << r.what;
        }
        EXPECT_EQ(got.tree["f"], "f:a file") << r.what;
    }
}

// A FIFO entry is made as a FIFO, replacing what stands at its name, and is never opened.
TEST(EntryOutput, FifoEntriesAreFifos) {
    TempDir dir;
    write_file(dir / "was-file", "old");
    ASSERT_EQ(mkfifo((dir / "was-fifo").c_str(), 0600), 0);
    std::string archive = tar_entry(TarHeader("new", 0, '6'), "") +
                          tar_entry(TarHeader("was-file", 0, '6'), "") +
                          tar_entry(TarHeader("was-fifo", 0, '6'), "") + file_entry("after", "a");
    check_outcome("FIFO entries", consume_chunked(dir, archive + zero_blocks(2), 0),
                  {{"new", "p"}, {"was-file", "p"}, {"was-fifo", "p"}, {"after", "f:a"}}, {});
}

TEST(EntryOutput, NamesOfADirectoryItself) {
    struct Row {
        const char* name;
        bool want;
    } rows[] = {
        {".", true},     {"./", true},    {"d/.", true},  {"d/./", true},  {"d/.//", true},
        {"d/./.", true}, {"d", false},    {"d/", false},  {"d/.x", false}, {"d/x.", false},
        {"d./", false},  {"d/..", false}, {"...", false}, {"", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(names_directory_itself(r.name), r.want)
            << "names_directory_itself(\"" << r.name << "\"): got " << !r.want << ", want "
            << r.want;
}
