// Hostile archives, as a table: names that try to leave the directory, names that are
// traps for the terminal or the file system, sizes that try to make the program allocate,
// hang or lose track of the archive. Each row is run by the real binary in a sandbox; it
// must give exactly the wanted status, output lines and tree, and leave everything
// outside its directory (a sentinel file in a sibling directory) untouched.
#include "reliability/reliability_support.h"
#include "support/thread_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>

using namespace reliability;

namespace {

// These texts are compared with the program's output character for character, so a change of
// wording there has to be made here too. In the wanted lines, UNSAFE, CANT_CREATE, TOO_LONG and
// NO_DIRECTORY are each followed by the name concerned as a line of its own; DAMAGED and CUT_SHORT
// stand alone.
const std::string UNSAFE = "vorlix: error - unsafe path, skipping file:";
const std::string CANT_CREATE = "vorlix: error - can't create file, skipping file:";
const std::string NO_DIRECTORY = "vorlix: error - unable to create directory";
const std::string DAMAGED = "vorlix: error - damaged archive, skipping to next header";
const std::string CUT_SHORT = "vorlix: error - unexpected end of file";
const std::string TOO_LONG = "vorlix: error - extended header too long, skipping file:";

// Rows are filled by position, so the order of these fields is part of the table. The archive,
// setup and tree are functions, not values, because the sandbox and its paths exist only once the
// test runs the row.
struct Row {
    std::string what;
    // The archive, given the sandbox (some names point at it).
    std::function<std::string(const Sandbox&)> archive;
    // Made in the sandbox before the run (work/ is empty otherwise).
    std::function<void(const Sandbox&)> setup;
    // In this table 0 goes with no output at all and 2 with at least one message, even when the
    // other entries were extracted.
    int status;
    // Compared as a whole and in order: a repeated, missing or additional line fails the row. A
    // refused entry with an empty name still takes up a line, the empty string.
    std::vector<std::string> lines;
    // The wanted tree of work/, given the sandbox.
    std::function<Tree(const Sandbox&)> tree;
};

// Appends the two zero blocks that end a tar archive, so rows pass just their entries. The string
// is captured by value because the arguments are mostly temporaries that are gone before the row
// runs.
std::function<std::string(const Sandbox&)> fixed(const std::string& archive) {
    return [archive](const Sandbox&) { return archive + zero_blocks(2); };
}
// For trees that don't depend on where the sandbox lies; captured by value for the same reason as
// in fixed.
std::function<Tree(const Sandbox&)> tree_of(const Tree& tree) {
    return [tree](const Sandbox&) { return tree; };
}
void nothing(const Sandbox&) {}

// A row refusing one name with ".." (its data is skipped too; nothing is created).
Row unsafe_row(const std::string& name) {
    // The entry "after" shows that reading resumed at the right header: if the refused data were
    // not skipped exactly, "after" would be missing or a further message would appear. The name is
    // expected in the output unescaped, so pass only names without control characters.
    return {"\"..\" in " + name,
            // A name ending in "/" carries no data.
            fixed(file_entry(name, name.back() == '/' ? "" : "evil") + file_entry("after", "ok")),
            nothing,
            2,
            {UNSAFE, name},
            tree_of({{"after", "f:ok"}})};
}

// A name as a message shows it: its first 1024 bytes and how many more there were.
std::string shown(const std::string& name) {
    // A name of exactly 1024 bytes is still shown whole; the note begins with 1025.
    if (name.size() <= 1024) return name;
    // For 10,000 bytes the tail reads "... (8976 more bytes)". Nothing is escaped here, so this
    // fits names made of plain printable characters.
    return name.substr(0, 1024) + "... (" + std::to_string(name.size() - 1024) + " more bytes)";
}

std::string show(const std::vector<std::string>& lines) {
    return joined(lines);
}

// Builds the whole table anew on each call. The functions in the rows hold copies of the locals
// they use, so they stay valid after this returns.
std::vector<Row> rows() {
    std::vector<Row> t;

    // Absolute names: the leading "/" go, the rest lands below the directory.
    t.push_back({"absolute path to the sentinel",
                 [](const Sandbox& box) {
                     // The pax path takes the place of the name "x" in the header that follows, so
                     // "x" must not turn up in the tree. This row can't use fixed because the path
                     // comes from the sandbox, hence its own end blocks.
                     std::string path = box.outside() + "/sentinel";
                     return pax_header(pax_record("path", path)) + file_entry("x", "pwned") +
                            zero_blocks(2);
                 },
                 nothing,
                 0,
                 {},
                 [](const Sandbox& box) {
                     // Each parent of the file is wanted as a directory, though the archive has no
                     // entry for it. If outside() were "/t/box/outside", the loop would add "t",
                     // "t/box" and "t/box/outside" as "d", stopping at each slash in turn.
                     Tree tree;
                     std::string path = box.outside().substr(1) + "/sentinel";
                     for (size_t at = path.find('/'); at != std::string::npos;
                          at = path.find('/', at + 1))
                         tree[path.substr(0, at)] = "d";
                     // The data lands in this copy below work/; that the real sentinel kept its
                     // content is checked by outside_changes in the test.
                     tree[path] = "f:pwned";
                     return tree;
                 }});
    // With its slashes gone nothing is left to create, and the entry is passed over in silence
    // with status 0. A header whose name is empty from the start is treated differently: a later
    // row wants it refused as unsafe.
    t.push_back({"name of slashes only",
                 fixed(TarHeader("///").block() + file_entry("a", "a")),
                 nothing,
                 0,
                 {},
                 tree_of({{"a", "f:a"}})});

    // ".." as an element anywhere; names that only look like it are fine.
    for (const char* name : {"..", "../x", "a/../x", "a/..", "a/b/../../../x", "./../x", "a//../x",
                             "../", "/../x", "//a/../../x", "x/.."})
        t.push_back(unsafe_row(name));
    // The check has to compare whole path elements; a search for ".." as a substring would refuse
    // these four. The last name also needs its parent ".a." made without a directory entry.
    t.push_back(
        {"names that only look like \"..\"",
         fixed(file_entry("..a", "1") + file_entry("a..", "2") + file_entry("...", "3") +
               file_entry(".a./..b", "4")),
         nothing,
         0,
         {},
         tree_of(
             {{"..a", "f:1"}, {"a..", "f:2"}, {"...", "f:3"}, {".a.", "d"}, {".a./..b", "f:4"}})});

    // Through an existing file used as a directory.
    t.push_back({"file, then a name through it",
                 fixed(file_entry("f", "one") + file_entry("f/g", "two")),
                 nothing,
                 2,
                 {NO_DIRECTORY, "f", CANT_CREATE, "f/g"},
                 tree_of({{"f", "f:one"}})});
    // Here the obstacle was there before the run, so it can't be recognized as a file the run
    // extracted itself. The user's file must keep its content, and two messages are wanted: one
    // for the directory, one for the entry.
    t.push_back({"a name through a file already there",
                 fixed(file_entry("plain/x", "two")),
                 [](const Sandbox& box) { write_file(box.work() + "/plain", "mine"); },
                 2,
                 {NO_DIRECTORY, "plain", CANT_CREATE, "plain/x"},
                 tree_of({{"plain", "f:mine"}})});

    // Control characters and escape sequences: taken as they are in names on disk, and
    // shown escaped whenever a name is printed.
    t.push_back({"escape sequences in a created name",
                 fixed(file_entry("esc\x1b[2J\x07"
                                  "bell\nline",
                                  "x")),
                 nothing,
                 0,
                 {},
                 tree_of({{"esc\x1b[2J\x07"
                           "bell\nline",
                           "f:x"}})});
    // Control bytes are printed as a backslash and three octal digits: 0x1b as \033, 0x07 as \007,
    // CR as \015 and LF as \012. As the line feed is escaped, the name stays one output line and
    // can't forge a second message.
    t.push_back({"escape sequences in a refused name",
                 fixed(file_entry("../\x1b]0;title\x07\r\n", "x")),
                 nothing,
                 2,
                 {UNSAFE, "../\\033]0;title\\007\\015\\012"},
                 tree_of({})});
    // The same escaping on the other message path, with DEL (0x7f) shown as \177. The file "f" in
    // the way is what makes the creation fail.
    t.push_back({"escape sequences in a name that cannot be created",
                 fixed(file_entry("f", "one") + file_entry("f/\x1b[31mred\x7f", "x")),
                 nothing,
                 2,
                 {NO_DIRECTORY, "f", CANT_CREATE, "f/\\033[31mred\\177"},
                 tree_of({{"f", "f:one"}})});

    // Long names.
    const std::string n100(100, 'n'), n101(101, 'm');
    // The name field of a tar header is 100 bytes, so this name leaves no room for a terminating
    // zero; a reader that relied on one would run on into the next field.
    t.push_back({"name of 100 bytes filling its field",
                 fixed(file_entry(n100, "100")),
                 nothing,
                 0,
                 {},
                 tree_of({{n100, "f:100"}})});
    // The slash between prefix and name is not stored but added by the reader: 50 + 1 + 50 = 101
    // bytes. The directory from the prefix has no entry of its own and must be made on the way.
    t.push_back(
        {"name of 101 bytes in prefix and name",
         fixed(tar_entry(TarHeader(std::string(50, 'q'), 3).prefix(std::string(50, 'p')), "101")),
         nothing,
         0,
         {},
         tree_of({{std::string(50, 'p'), "d"},
                  {std::string(50, 'p') + "/" + std::string(50, 'q'), "f:101"}})});
    // One byte more than the name field holds. The long name applies to the next header, whose own
    // name "short" must not appear in the tree.
    t.push_back({"name of 101 bytes in a GNU long name",
                 fixed(gnu_long_header(n101) + file_entry("short", "101")),
                 nothing,
                 0,
                 {},
                 tree_of({{n101, "f:101"}})});
    t.push_back({"name of 101 bytes in a pax path",
                 fixed(pax_header(pax_record("path", n101)) + file_entry("short", "101")),
                 nothing,
                 0,
                 {},
                 tree_of({{n101, "f:101"}})});
    // As a single path element this is far beyond the 255 bytes that common file systems allow, so
    // creating the file fails while the archive itself is sound; "after" must still be extracted.
    const std::string n10000(10000, 'z');
    t.push_back(
        {"name of 10,000 bytes in a GNU long name",
         fixed(gnu_long_header(n10000) + file_entry("short", "x") + file_entry("after", "a")),
         nothing,
         2,
         {CANT_CREATE, shown(n10000)},
         tree_of({{"after", "f:a"}})});
    t.push_back({"name of 10,000 bytes in a pax path",
                 fixed(pax_header(pax_record("path", n10000)) + file_entry("short", "x") +
                       file_entry("after", "a")),
                 nothing,
                 2,
                 {CANT_CREATE, shown(n10000)},
                 tree_of({{"after", "f:a"}})});

    // The loop adds 200 bytes at a time while the length is at most 9600, which gives 49
    // directories and 9800 bytes.
    std::string deep;
    while (deep.size() + 400 <= 10000) deep += std::string(199, 'y') + "/";
    // The last element takes the remaining 200 bytes. Each element is thus short enough for a file
    // system, and it is the path as a whole that is too long. The wanted tree has none of the
    // directories, so a partly made chain fails the row.
    deep += std::string(10000 - deep.size(), 'y');
    t.push_back({"name of 10,000 bytes in directories of 199",
                 fixed(pax_header(pax_record("path", deep)) + file_entry("short", "x") +
                       file_entry("after", "a")),
                 nothing,
                 2,
                 {CANT_CREATE, shown(deep)},
                 tree_of({{"after", "f:a"}})});
    // Each refused name costs one line of about 1 KiB, not its megabyte.
    const std::string n1mib(1024 * 1024 - 1, 'm');
    // Each name is 1,048,575 bytes, so each message ends in "(1047551 more bytes)". Two in a row
    // show that the first failure leaves nothing behind that disturbs the second.
    t.push_back({"names of 1 MiB that cannot be created",
                 fixed(gnu_long_header(n1mib) + file_entry("one", "1") + gnu_long_header(n1mib) +
                       file_entry("two", "2") + file_entry("after", "a")),
                 nothing,
                 2,
                 {CANT_CREATE, shown(n1mib), CANT_CREATE, shown(n1mib)},
                 tree_of({{"after", "f:a"}})});

    // The same name twice: the last one wins; an entry replaces an empty directory.
    t.push_back({"duplicate file names",
                 fixed(file_entry("dup", "one") + file_entry("dup", "two")),
                 nothing,
                 0,
                 {},
                 tree_of({{"dup", "f:two"}})});
    t.push_back({"an empty directory, then a file of its name",
                 fixed(dir_entry("d/") + file_entry("d", "file")),
                 nothing,
                 0,
                 {},
                 tree_of({{"d", "f:file"}})});
    // The directory is not empty, so it and its content must survive and the later file is the one
    // refused.
    t.push_back({"a directory with a file, then a file of its name",
                 fixed(dir_entry("d/") + file_entry("d/in", "i") + file_entry("d", "file")),
                 nothing,
                 2,
                 {CANT_CREATE, "d"},
                 tree_of({{"d", "d"}, {"d/in", "f:i"}})});
    // An explicit directory entry replaces the file. That differs from the earlier row with "f/g",
    // where the directory is merely implied by a name and the file "f" stays.
    t.push_back({"a file, then a directory and a file inside it under its name",
                 fixed(file_entry("x", "file") + dir_entry("x/") + file_entry("x/y", "inside")),
                 nothing,
                 0,
                 {},
                 tree_of({{"x", "d"}, {"x/y", "f:inside"}})});

    // ".." from extended headers.
    t.push_back({"pax path with \"..\"",
                 fixed(pax_header(pax_record("path", "sub/../../evil")) +
                       file_entry("innocent", "x") + file_entry("after", "a")),
                 nothing,
                 2,
                 {UNSAFE, "sub/../../evil"},
                 tree_of({{"after", "f:a"}})});
    // The name has 123 bytes, too many for the name field. The check for ".." must see this final
    // name; checking just the header's own "innocent" would let it through.
    t.push_back({"GNU long name with \"..\"",
                 fixed(gnu_long_header("../" + std::string(120, 'e')) +
                       file_entry("innocent", "x") + file_entry("after", "a")),
                 nothing,
                 2,
                 {UNSAFE, "../" + std::string(120, 'e')},
                 tree_of({{"after", "f:a"}})});

    // An existing symbolic link at an entry's name is replaced, never written through.
    t.push_back({"symbolic link to the sentinel at the name",
                 fixed(file_entry("link", "pwned")),
                 [](const Sandbox& box) {
                     // The target is relative to work/, where the link lies. The expectation
                     // matters: if the link were not made, the row would pass without testing
                     // anything.
                     EXPECT_EQ(symlink("../outside/sentinel", (box.work() + "/link").c_str()), 0);
                 },
                 0,
                 {},
                 tree_of({{"link", "f:pwned"}})});
    // An absolute target does not depend on the link's own directory, so this reaches the sentinel
    // by another route than the row before.
    t.push_back({"symbolic link to the sentinel by absolute path",
                 fixed(file_entry("abs", "pwned")),
                 [](const Sandbox& box) {
                     std::string target = box.outside() + "/sentinel";
                     EXPECT_EQ(symlink(target.c_str(), (box.work() + "/abs").c_str()), 0);
                 },
                 0,
                 {},
                 tree_of({{"abs", "f:pwned"}})});
    t.push_back({"dangling symbolic link at the name",
                 fixed(file_entry("dangle", "data")),
                 [](const Sandbox& box) {
                     // The target does not exist: opening the name for creation through the link
                     // would make a new file outside, which outside_changes would then report.
                     EXPECT_EQ(symlink("../outside/new-file", (box.work() + "/dangle").c_str()), 0);
                 },
                 0,
                 {},
                 tree_of({{"dangle", "f:data"}})});

    // Links the archive makes are links, and lead nowhere outside.
    t.push_back({"a link of the archive to outside, then a file and a hard link through it",
                 fixed(tar_entry(TarHeader("out", 0, '2').linkname("../outside"), "") +
                       file_entry("out/sentinel", "pwned") +
                       tar_entry(TarHeader("h", 0, '1').linkname("out/sentinel"), "")),
                 nothing,
                 2,
                 {UNSAFE, "out/sentinel", UNSAFE, "h"},
                 tree_of({{"out", "l:../outside"}})});

    // Sizes.
    t.push_back(
        {"size field of twelve 0xFF bytes",
         fixed(file_entry("first", "1") +
               tar_entry(TarHeader("ff").field(tar_fields::size, std::string(12, '\xff')), "data") +
               file_entry("after", "a")),
         nothing,
         2,
         {DAMAGED},
         tree_of({{"first", "f:1"}, {"after", "f:a"}})});
    // The largest multiple of 512 below 2^63. Being a whole number of blocks, it needs no rounding
    // up that could overflow a signed 64-bit number.
    uint64_t near = (uint64_t{1} << 63) - 512;
    std::string base256(12, '\0');
    // The top bit of the first byte marks the size as binary (base-256) instead of octal digits.
    base256[0] = '\x80';
    // Stores the number big-endian in bytes 4 to 11: byte 11 gets the lowest eight bits (shift 0),
    // byte 4 the highest (shift 56). The result is 7F FF FF FF FF FF FE 00.
    for (int i = 11; i >= 4; --i) base256[i] = static_cast<char>(near >> (8 * (11 - i)));
    // This size is accepted, so everything up to the end of the archive counts as data of "big":
    // its four bytes, the padding, the whole next entry and the end blocks. What was read is kept,
    // and the end is reported as too early. The row also fails if the declared size is allocated
    // up front and that stops the run.
    t.push_back({"base-256 size near 2^63",
                 fixed(tar_entry(TarHeader("big").field(tar_fields::size, base256), "data") +
                       file_entry("swallowed", "s")),
                 nothing,
                 2,
                 {CUT_SHORT},
                 tree_of({{"big", "f:data" + padding_after(4) + file_entry("swallowed", "s") +
                                      zero_blocks(2)}})});
    // Bytes 4 to 11 hold the number as above, so 0x80 in byte 4 alone is 2^63, one more than a
    // signed 64-bit number can hold.
    std::string over(12, '\0');
    over[0] = '\x80';
    over[4] = '\x80'; // 2^63: too large
    // No data follows the refused header: "after" comes in the very next block. Its size must
    // therefore not be used for skipping, or "after" would be lost.
    t.push_back(
        {"base-256 size of 2^63",
         fixed(file_entry("first", "1") + TarHeader("over").field(tar_fields::size, over).block() +
               file_entry("after", "a")),
         nothing,
         2,
         {DAMAGED},
         tree_of({{"first", "f:1"}, {"after", "f:a"}})});
    // Its data would run on past everything that follows: all of it is skipped.
    t.push_back({"GNU long name declaring 2^62 bytes",
                 fixed(tar_entry(TarHeader("././@LongLink", 0, 'L')
                                     .field(tar_fields::size,
                                            std::string("\x80\0\0\0\x40\0\0\0\0\0\0\0", 12))
                                     .magic_gnu(),
                                 "x") +
                       file_entry("described", "d") + file_entry("after", "a")),
                 nothing,
                 2,
                 {TOO_LONG, "././@LongLink", CUT_SHORT},
                 tree_of({})});

    // A valid first header with no name, then only junk: a tar archive whose entry is
    // refused and whose junk is damage, plain or compressed.
    std::string junk = byte_pattern(512, 5);
    // Keeps the first byte non-zero whatever the pattern yields; a block starting with zero is a
    // case of its own, tested further down.
    junk[0] = 'J';
    // Carries its own end blocks because the compressed row does not go through fixed. The plain
    // row does, and so simply ends in four zero blocks.
    const std::string empty_then_junk = TarHeader("").block() + junk + zero_blocks(2);
    t.push_back({"header with an empty name, then junk",
                 fixed(empty_then_junk),
                 nothing,
                 2,
                 {UNSAFE, "", DAMAGED},
                 tree_of({})});
    // The end blocks have to be inside the compressed data; fixed would put them after the gzip
    // stream instead.
    t.push_back({"header with an empty name, then junk, gzip-compressed",
                 [empty_then_junk](const Sandbox&) { return gzip_of(empty_then_junk); },
                 nothing,
                 2,
                 {UNSAFE, "", DAMAGED},
                 tree_of({})});

    // Damage between entries.
    t.push_back(
        {"damaged header as the second of three entries",
         fixed(file_entry("one", "1") +
               tar_entry(TarHeader("two", 600).checksum(CHECKSUM_BAD), std::string(600, '2')) +
               file_entry("three", "3")),
         nothing,
         2,
         {DAMAGED},
         tree_of({{"one", "f:1"}, {"three", "f:3"}})});
    // The damaged header is followed directly by the end blocks, so no further header exists to
    // skip to. The damage must be reported all the same and not pass for a normal end.
    t.push_back({"damaged last header before the end blocks",
                 fixed(file_entry("one", "1") + TarHeader("two", 0).checksum(CHECKSUM_BAD).block()),
                 nothing,
                 2,
                 {DAMAGED},
                 tree_of({{"one", "f:1"}})});
    // Replacing the "t" (116) by zero keeps the block at its full length but lowers its byte sum
    // by 116, so the stored checksum no longer fits. The rest of the block is not zero, so it must
    // count as damage, not as an end block that would hide "three".
    t.push_back({"header whose first byte became zero",
                 fixed(file_entry("one", "1") + std::string(1, '\0') +
                       TarHeader("two").block().substr(1) + file_entry("three", "3")),
                 nothing,
                 2,
                 {DAMAGED},
                 tree_of({{"one", "f:1"}, {"three", "f:3"}})});
    return t;
}

} // namespace

// Each pair of setting and row gets a sandbox of its own, so nothing carries over from one run to
// the next. The checks are EXPECT, not ASSERT: one failure still lets the other checks and rows
// run.
TEST(HostileArchives, StayInsideTheirDirectoryAndReportWhatTheyRefuse) {
    // Every row on the single-threaded path and with each threaded setting.
    std::vector<const char*> settings{thread_settings::SINGLE};
    settings.insert(settings.end(), std::begin(thread_settings::CHEAP),
                    std::end(thread_settings::CHEAP));
    for (const char* threads : settings)
        for (Row row : rows()) {
            // The row is a copy, so the setting can be added to its title; a failure then tells
            // which path went wrong.
            row.what += std::string(" (VORLIX_THREADS=") + threads + ")";
            Sandbox box;
            // The order matters: setup fills work/ first, and preparing the archive must leave
            // those files in place for the run to meet them.
            row.setup(box);
            box.prepare_keeping_work(row.archive(box));
            RunResult r = run_vorlix(box.work(), {box.archive()}, threads);
            // Taken after the run and before the sandbox goes out of scope, as the wanted tree may
            // need its paths too.
            Tree got = snapshot(box.work());
            Tree want = row.tree(box);
            EXPECT_EQ(r.status, row.status) << row.what << ": got status " << r.status << ", want "
                                            << row.status << "; output" << show(r.lines);
            EXPECT_EQ(r.lines, row.lines)
                << row.what << ": got output" << show(r.lines) << "\nwant" << show(row.lines);
            EXPECT_TRUE(got == want) << row.what << ": got tree " << describe_tree(got) << ", want "
                                     << describe_tree(want);
            // Checked for every row, also those that should succeed: a run with the right status,
            // output and tree could still have written elsewhere.
            EXPECT_EQ(box.outside_changes(), "") << row.what << ": changed outside its directory";
        }
}
