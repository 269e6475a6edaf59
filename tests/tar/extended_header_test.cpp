// GNU long names ("L", "K", "V") and pax headers ("x", "g"): applied to the next entry,
// never created as files, gathered across any chunk boundary, refused when malformed or
// over the 1 MiB limit.
#include "common/memory.h"
#include "support/tar_builder.h"
#include "tar/tar_format.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace {

// Builds small tar archives in memory, with extension headers placed before ordinary entries, runs
// them through the reader and compares the resulting directory tree and message lines with what a
// table row expects. The path is the same throughout: the builder calls make the bytes,
// consume_chunked or consume_split feeds them in pieces into a temporary directory, and
// check_outcome compares the result. The rows of a test share one directory, so it must be emptied
// before each run or files of the run before would show up in the tree. The later tests also pass
// in their own Memory, to make allocations fail or to record how large the requests get.
const char UNSAFE[] = "vorlix: error - unsafe path, skipping file:";
const char CANT_CREATE[] = "vorlix: error - can't create file, skipping file:";
const char BAD_EXTENDED[] = "vorlix: error - bad extended header, skipping file:";
const char TOO_LONG[] = "vorlix: error - extended header too long, skipping file:";
const char END_OF_FILE[] = "vorlix: error - unexpected end of file";
// The name expected in the message when a long-name header is refused: the report gives the
// header's own name, since the name it carried was not kept.
const char LONG_LINK[] = "././@LongLink";

// In a Tree the value tells the kind: "f:" and the content for a file, "d" for a directory, "l:"
// and the target for a symbolic link. A name listed twice would keep its last content.
Tree file_tree(const std::vector<std::pair<std::string, std::string>>& files) {
    Tree tree;
    for (const auto& [name, content] : files) tree[name] = "f:" + content;
    return tree;
}

// The directories leading to path, and path as a file holding content.
Tree tree_with_parents(const std::string& path, const std::string& content) {
    // Cuts the path at each slash in turn: "a/b/c" gives "a" and "a/b" as directories, then
    // "a/b/c" as the file. The path must be relative, as a leading slash would add a directory
    // with an empty name.
    Tree tree;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        tree[path.substr(0, slash)] = "d";
    tree[path] = "f:" + content;
    return tree;
}

// A pax header with a data area given raw (possibly malformed), under the given name.
std::string raw_pax(const std::string& data, const std::string& name = "PaxHeader/own") {
    // The default name is the one that the "bad extended header" rows expect in the message, so
    // changing it means changing those rows too.
    return pax_header(data, 'x', name);
}

} // namespace

// What an extension header says must win over the fields of the entry after it, pax must win over
// GNU, and an empty value must give the entry's own field back. No row expects a message.
TEST(ExtendedHeaders, LongNamesAndPaxRecordsApplyToTheNextEntry) {
    // One byte more than the 100 that the name field of a tar header holds, so the shortest name
    // that does not fit there. The row puts the first 100 bytes in the field and expects the full
    // name.
    const std::string name101 = long_path(101, 'a');
    const std::string name1000 = long_path(1000, 'b');
    const std::string pax300 = long_path(300, 'c');
    // The size rows end with an entry "next" to show where the reader looks for the following
    // header. With a pax size of 10 over a field of 5000, only one block of data follows; a reader
    // that went by the 5000 would take the header of "next" as data and lose that file.
    struct Row {
        const char* what;
        // Given without the end blocks, which the loop below appends. The two rows ending in an L
        // or x header therefore have end blocks where the described entry should be, and that is
        // expected to pass without a message.
        std::string archive;
        Tree want;
    } rows[] = {
        {"L name of 101 bytes", gnu_long_header(name101) + file_entry(name101.substr(0, 100), "x"),
         tree_with_parents(name101, "x")},
        {"L name of 1000 bytes", gnu_long_header(name1000) + file_entry("cut", "x"),
         tree_with_parents(name1000, "x")},
        {"L name replaces a POSIX prefix",
         gnu_long_header("long/one") + tar_entry(TarHeader("n", 1).prefix("pre"), "x"),
         tree_with_parents("long/one", "x")},
        {"L name ends at its zero byte",
         gnu_long_header(std::string("real\0garbage", 12)) + file_entry("cut", "x"),
         file_tree({{"real", "x"}})},
        {"L name for a directory", gnu_long_header(name101 + "/") + dir_entry("cut/"),
         [&] {
             // The helper records the last element as an empty file. It is overwritten here
             // because the entry is a directory, while the leading directories stay as they are.
             Tree t = tree_with_parents(name101, "");
             t[name101] = "d";
             return t;
         }()},
        {"L name with leading slashes", gnu_long_header("//abs/long") + file_entry("cut", "x"),
         tree_with_parents("abs/long", "x")},
        {"L name for a link entry",
         gnu_long_header("linked") + tar_entry(TarHeader("cut", 0, '2').linkname("t"), ""),
         {{"linked", "l:t"}}},
        {"K link name over the linkname field",
         gnu_long_header(long_path(300, 'k'), 'K') +
             tar_entry(TarHeader("sym", 0, '2').linkname("cut"), ""),
         {{"sym", "l:" + long_path(300, 'k')}}},
        {"K then L",
         gnu_long_header("target", 'K') + gnu_long_header("named") +
             tar_entry(TarHeader("cut", 0, '2'), ""),
         {{"named", "l:target"}}},
        {"L then K",
         gnu_long_header("named") + gnu_long_header("target", 'K') +
             tar_entry(TarHeader("cut", 0, '2'), ""),
         {{"named", "l:target"}}},
        {"pax linkpath over K and the linkname field",
         gnu_long_header("from K", 'K') + raw_pax(pax_record("linkpath", "from pax")) +
             tar_entry(TarHeader("sym", 0, '2').linkname("from header"), ""),
         {{"sym", "l:from pax"}}},
        {"K applies to one entry only",
         gnu_long_header("from K", 'K') + tar_entry(TarHeader("one", 0, '2').linkname("a"), "") +
             tar_entry(TarHeader("two", 0, '2').linkname("b"), ""),
         {{"one", "l:from K"}, {"two", "l:b"}}},
        {"empty K keeps the linkname field",
         gnu_long_header("", 'K') + tar_entry(TarHeader("sym", 0, '2').linkname("own"), ""),
         {{"sym", "l:own"}}},
        {"empty pax linkpath keeps the linkname field",
         raw_pax(pax_record("linkpath", "p") + pax_record("linkpath", "")) +
             tar_entry(TarHeader("sym", 0, '2').linkname("own"), ""),
         {{"sym", "l:own"}}},
        {"the last of two L names",
         gnu_long_header("first") + gnu_long_header("second") + file_entry("cut", "x"),
         file_tree({{"second", "x"}})},
        {"L applies to one entry only",
         gnu_long_header("named") + file_entry("cut", "x") + file_entry("own", "y"),
         file_tree({{"named", "x"}, {"own", "y"}})},
        {"pax path", raw_pax(pax_record("path", "pax name")) + file_entry("cut", "x"),
         file_tree({{"pax name", "x"}})},
        {"pax path of 300 bytes", raw_pax(pax_record("path", pax300)) + file_entry("cut", "x"),
         tree_with_parents(pax300, "x")},
        {"pax path replaces a POSIX prefix",
         raw_pax(pax_record("path", "p")) + tar_entry(TarHeader("n", 1).prefix("pre"), "x"),
         file_tree({{"p", "x"}})},
        {"pax path over an L name",
         gnu_long_header("gnu") + raw_pax(pax_record("path", "pax")) + file_entry("cut", "x"),
         file_tree({{"pax", "x"}})},
        {"pax path for a directory",
         raw_pax(pax_record("path", "pd")) + dir_entry("cut/"),
         {{"pd", "d"}}},
        {"pax size over a zero size field",
         raw_pax(pax_record("size", "3000")) + tar_entry(TarHeader("big", 0), byte_pattern(3000)) +
             file_entry("next", "n"),
         file_tree({{"big", byte_pattern(3000)}, {"next", "n"}})},
        {"pax size over a larger size field",
         raw_pax(pax_record("size", "10")) + tar_entry(TarHeader("small", 5000), "0123456789") +
             file_entry("next", "n"),
         file_tree({{"small", "0123456789"}, {"next", "n"}})},
        {"pax size of zero",
         raw_pax(pax_record("size", "0")) + tar_entry(TarHeader("z", 700), "") +
             file_entry("next", "n"),
         file_tree({{"z", ""}, {"next", "n"}})},
        {"pax path and size together",
         raw_pax(pax_record("size", "4") + pax_record("path", "both")) +
             tar_entry(TarHeader("cut", 0), "four"),
         file_tree({{"both", "four"}})},
        {"other pax keys ignored",
         raw_pax(pax_record("mtime", "1700000000.5") + pax_record("linkpath", "x/../../y") +
                 pax_record("uname", "root") + pax_record("comment", "a=b\nc")) +
             file_entry("own", "x"),
         file_tree({{"own", "x"}})},
        {"pax value holding =", raw_pax(pax_record("path", "a=b")) + file_entry("cut", "x"),
         file_tree({{"a=b", "x"}})},
        {"the last of two pax paths",
         raw_pax(pax_record("path", "first") + pax_record("path", "second")) +
             file_entry("cut", "x"),
         file_tree({{"second", "x"}})},
        {"pax records followed by zero bytes",
         raw_pax(pax_record("path", "padded") + std::string(20, '\0')) + file_entry("cut", "x"),
         file_tree({{"padded", "x"}})},
        {"pax applies to one entry only",
         raw_pax(pax_record("path", "p") + pax_record("size", "1")) + file_entry("cut", "x") +
             file_entry("own", "yy"),
         file_tree({{"p", "x"}, {"own", "yy"}})},
        {"empty pax header", raw_pax("") + file_entry("own", "x"), file_tree({{"own", "x"}})},
        {"empty long name keeps the entry's own name", gnu_long_header("") + file_entry("own", "x"),
         file_tree({{"own", "x"}})},
        {"empty path and size values give the header's own fields",
         raw_pax(pax_record("path", "p") + pax_record("path", "") + pax_record("size", "")) +
             file_entry("own", "x"),
         file_tree({{"own", "x"}})},
        {"global header consumed, not applied",
         pax_header(pax_record("comment", "abc") + pax_record("path", "global"), 'g',
                    "pax_global_header") +
             file_entry("own", "x"),
         file_tree({{"own", "x"}})},
        {"volume label consumed",
         tar_entry(TarHeader("Volume 1", 0, 'V').magic_gnu(), "") + file_entry("own", "x"),
         file_tree({{"own", "x"}})},
        {"volume label with data",
         tar_entry(TarHeader("Volume 2", 600, 'V').magic_gnu(), byte_pattern(600)) +
             file_entry("own", "x"),
         file_tree({{"own", "x"}})},
        {"L without a following entry", file_entry("own", "x") + gnu_long_header("orphan"),
         file_tree({{"own", "x"}})},
        {"x without a following entry",
         file_entry("own", "x") + raw_pax(pax_record("path", "orphan")), file_tree({{"own", "x"}})},
    };
    TempDir dir;
    // Chunks of 1 put a boundary between any two bytes, so a length, key or value is cut at each
    // possible place; chunks of 512 have their boundaries only between blocks.
    for (const Row& r : rows) {
        for (size_t chunk : {1, 512, 0}) {
            empty_directory(dir.path());
            check_outcome(std::string(r.what) + ", chunks of " + std::to_string(chunk),
                          consume_chunked(dir, r.archive + zero_blocks(2), chunk), r.want, {});
        }
    }
}

// State kept between two calls must survive wherever the input is cut: inside a header, a record
// length, a value or the padding. The expected tree is the same for each cut.
TEST(ExtendedHeaders, SplitAtEveryByteGivesTheSameEntries) {
    // Every extension header once, with data crossing a block boundary where it can; flat
    // names keep each run cheap. The archive is cut in two at every byte before the end
    // blocks, then into chunks of many sizes.
    const std::string name(250, 'n');
    // The three pax records take 18, 12 and 513 bytes, 543 in all, so their data runs into a
    // second block and the comment record lies across the boundary. The size field of "cut2" is 0,
    // so its 600 bytes are found only if the pax size was kept.
    const std::string extensions =
        gnu_long_header(name) + file_entry("cut1", "long") +
        raw_pax(pax_record("path", "pax entry") + pax_record("size", "600") +
                pax_record("comment", std::string(500, 'c'))) +
        tar_entry(TarHeader("cut2", 0), byte_pattern(600)) + gnu_long_header("link target", 'K') +
        tar_entry(TarHeader("sym", 0, '2'), "") +
        pax_header(pax_record("comment", "global"), 'g', "pax_global_header") +
        file_entry("last", "end");
    const std::string archive = extensions + zero_blocks(2);
    // "cut1" and "cut2" must not appear, since both names are replaced, nor may a file for any of
    // the extension headers. The link entry has no target of its own, so "link target" can only
    // come from the K header.
    const Tree want = {{name, "f:long"},
                       {"pax entry", "f:" + byte_pattern(600)},
                       {"sym", "l:link target"},
                       {"last", "f:end"}};
    TempDir dir;
    // Both ends are included: a cut at 0 comes before the first byte, and one at extensions.size()
    // falls exactly between the last entry and the end blocks.
    for (size_t cut = 0; cut <= extensions.size(); ++cut) {
        empty_directory(dir.path());
        check_outcome("split at " + std::to_string(cut), consume_split(dir, archive, {cut}), want,
                      {});
        // Stops at the first failing cut, since one fault would otherwise be reported again for
        // thousands of neighbouring positions.
        if (HasFailure()) break;
    }
    // The sizes next to 256, 512 and 1024 make the boundary drift by one byte per block, so it
    // meets the headers at changing offsets.
    for (size_t chunk : {1, 2, 3, 5, 7, 11, 100, 255, 256, 257, 500, 511, 512, 513, 1000, 1023,
                         1024, 1025, 4096}) {
        empty_directory(dir.path());
        check_outcome("chunks of " + std::to_string(chunk), consume_chunked(dir, archive, chunk),
                      want, {});
        // HasFailure covers the whole test, so after a failure in the loop above this loop runs
        // its first size and then stops.
        if (HasFailure()) break;
    }
}

// One bad record spoils the whole header: in the rows where a valid path "good" comes first, the
// entry must still be called "own.txt". The header is reported once, and extraction goes on with
// the entry after it.
TEST(ExtendedHeaders, MalformedPaxRecordsLeaveTheEntryItsOwnFields) {
    // The entry that follows has its own name and size; "after" shows its data was taken by
    // that size, not by anything the bad header said.
    const std::string own = tar_entry(TarHeader("own.txt", 700), byte_pattern(700));
    const std::string after = file_entry("after", "a");
    // The length at the start of a record counts the whole record, its own digits and the newline
    // included. "10 path=longer/name" is wrong because its tenth byte is the "o" of "longer", not
    // a newline; "11 path=x" is wrong because the record has 10 bytes, so the eleventh is the "a"
    // after the newline. The size 9223372036854775808 is 2^63, one more than a signed 64-bit
    // number holds.
    struct Row {
        const char* what;
        std::string data; // the pax header's data area
    } rows[] = {
        {"length too short", "10 path=longer/name\n"},
        {"length past the newline", "11 path=x\nab"},
        {"length runs past the data", "99 path=x\n"},
        {"length not decimal", "1x path=x\n"},
        {"no length", " path=x\n"},
        {"no space after the length", "9path=xyz\n"},
        {"length of zero", "0 path=x\n"},
        {"missing =", "11 pathxyz\n"},
        {"empty key", pax_record("", "x")},
        {"zero byte in the path", pax_record("path", std::string("a\0b", 3))},
        {"zero byte before ../x", pax_record("path", std::string("safe\0../x", 9))},
        {"record running past the data", pax_record("path", "good") + "20 path=cut"},
        {"second record bad", pax_record("path", "good") + "5 x\n"},
        {"negative size", pax_record("size", "-5")},
        {"size with a sign", pax_record("size", "+5")},
        {"size not decimal", pax_record("size", "12a")},
        {"size in hexadecimal", pax_record("size", "0x10")},
        {"size past 63 bits", pax_record("size", "9223372036854775808")},
        {"junk after zero padding", pax_record("path", "p") + std::string("\0\0x", 3)},
        {"no newline at the end", "8 path=x"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        // In chunks of one byte the error is met with the rest of the header's data still to come,
        // which must be skipped up to the block boundary before "own.txt" can be read.
        for (size_t chunk : {1, 0}) {
            empty_directory(dir.path());
            check_outcome(
                std::string(r.what) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, raw_pax(r.data) + own + after + zero_blocks(2), chunk),
                file_tree({{"own.txt", byte_pattern(700)}, {"after", "a"}}),
                {BAD_EXTENDED, "PaxHeader/own"});
        }
    }
    // The header's own name is shown with control bytes escaped.
    empty_directory(dir.path());
    // Control bytes appear as a backslash and three octal digits: 0x1b becomes \033 and 0x07
    // becomes \007. This archive has no end blocks, and none are missed: input that stops right
    // after a complete entry gives no "unexpected end of file".
    check_outcome("control bytes in the header name",
                  consume_chunked(dir, raw_pax("5 x\n", "PaxHeader/\x1b]0;title\x07") + own, 0),
                  file_tree({{"own.txt", byte_pattern(700)}}),
                  {BAD_EXTENDED, "PaxHeader/\\033]0;title\\007"});
}

// The header's own name is harmless in these rows, so the check has to be made on the name that is
// finally used, after the extension has replaced it. A check of the name field alone would let
// these entries through.
TEST(ExtendedHeaders, UnsafeNamesFromExtendedHeaders) {
    // The refused entry's data is a complete entry itself. If the reader went on to look for a
    // header there instead of skipping the data, a file "inner" would be created and the tree
    // would differ.
    const std::string data = file_entry("inner", "must not appear");
    struct Row {
        const char* what;
        std::string archive;
        // The name as the archive gave it, with its leading slash kept, and with control bytes
        // escaped.
        std::string reported;
    } rows[] = {
        {"pax path with ..", raw_pax(pax_record("path", "a/../../b")) + file_entry("safe", data),
         "a/../../b"},
        {"pax path of .. alone", raw_pax(pax_record("path", "..")) + file_entry("safe", data),
         ".."},
        {"pax path, directory", raw_pax(pax_record("path", "../d/")) + dir_entry("safe/"), "../d/"},
        {"L name with ..", gnu_long_header("x/../../etc/passwd") + file_entry("safe", data),
         "x/../../etc/passwd"},
        {"absolute L name with ..", gnu_long_header("/../x") + file_entry("safe", data), "/../x"},
        {"L name with control bytes", gnu_long_header("../\x1b[2J") + file_entry("safe", data),
         "../\\033[2J"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        check_outcome(
            r.what, consume_chunked(dir, r.archive + file_entry("after", "a") + zero_blocks(2), 0),
            file_tree({{"after", "a"}}), {UNSAFE, r.reported});
    }
}

// A name as a message shows it: its first 1024 bytes and how many more there were.
std::string shown(const std::string& name) {
    // A name of exactly 1024 bytes is shown whole. For 100000 bytes the result is the first 1024,
    // then "... (98976 more bytes)". Nothing is escaped here, so this serves only for names
    // without control bytes.
    if (name.size() <= 1024) return name;
    return name.substr(0, 1024) + "... (" + std::to_string(name.size() - 1024) + " more bytes)";
}

// A name too long for the file system is an ordinary failure to create a file: one message with
// its name, then the next entry. As the tree may hold only "after", no leading directory of the
// long name may be left behind.
TEST(ExtendedHeaders, NamesAreTakenWholeUpToTheLimit) {
    // Beyond PATH_MAX the file system refuses the name; the message shows its start and
    // the count of the bytes left out, which shows the whole name was taken.
    const std::string name100k = long_path(100000, 'q');
    // With the zero byte that ends it in the header, the data is exactly EXTENDED_DATA_LIMIT
    // bytes, the largest amount still accepted. The next test starts one byte above.
    const std::string at_limit = long_path(EXTENDED_DATA_LIMIT - 1, 'r'); // and its zero byte
    struct Row {
        const char* what;
        std::string archive;
        std::vector<std::string> lines;
    } rows[] = {
        {"L name of 100000 bytes",
         gnu_long_header(name100k) + file_entry("cut", "x"),
         {CANT_CREATE, shown(name100k)}},
        {"pax path of 100000 bytes",
         raw_pax(pax_record("path", name100k)) + file_entry("cut", "x"),
         {CANT_CREATE, shown(name100k)}},
        {"L data of exactly the limit",
         gnu_long_header(at_limit) + file_entry("cut", "x"),
         {CANT_CREATE, shown(at_limit)}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        // At 2048 bytes a chunk, the name of 100000 bytes arrives over about 49 calls and has to
        // be put together from them.
        for (size_t chunk : {2048, 0}) {
            empty_directory(dir.path());
            check_outcome(
                std::string(r.what) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, r.archive + file_entry("after", "a") + zero_blocks(2), chunk),
                file_tree({{"after", "a"}}), r.lines);
        }
    }
}

// When a name is too long to keep, the entry it belongs to must not be extracted under its shorter
// header name, so it is skipped with its data. The refusal lasts for that one entry: "after" is
// extracted as usual.
TEST(ExtendedHeaders, OverTheLimitTheDescribedEntryIsSkipped) {
    const std::string over(EXTENDED_DATA_LIMIT, 's'); // with its zero byte, one over
    const std::string data = file_entry("inner", "must not appear");
    // A path value of the limit less 8 bytes is refused by itself, while values of the limit less
    // 9 are small enough singly, so the third row is refused for its total. In the fourth row the
    // valid path of the x header does not lift the refusal of the L header before it, and there is
    // still just one report.
    struct Row {
        const char* what;
        std::string archive;
        std::string header_name;
    } rows[] = {
        {"L one byte over", gnu_long_header(over) + file_entry("described", data), LONG_LINK},
        {"x path record one byte over",
         raw_pax(pax_record("path", std::string(EXTENDED_DATA_LIMIT - 8, 'p')), "PaxHeader/big") +
             file_entry("described", data),
         "PaxHeader/big"},
        {"x records used over 4 MiB in all",
         raw_pax(pax_record("path", std::string(EXTENDED_DATA_LIMIT - 9, 'p')) +
                     pax_record("path", std::string(EXTENDED_DATA_LIMIT - 9, 'q')) +
                     pax_record("path", std::string(EXTENDED_DATA_LIMIT - 9, 'r')) +
                     pax_record("path", std::string(EXTENDED_DATA_LIMIT - 9, 's')) +
                     pax_record("size", "1"),
                 "PaxHeader/big") +
             file_entry("described", data),
         "PaxHeader/big"},
        {"refused L before an x header",
         gnu_long_header(over) + raw_pax(pax_record("path", "p")) + file_entry("described", data),
         LONG_LINK},
        {"refused L before a directory", gnu_long_header(over) + dir_entry("described/"),
         LONG_LINK},
    };
    TempDir dir;
    for (const Row& r : rows) {
        for (size_t chunk : {8192, 0}) {
            empty_directory(dir.path());
            check_outcome(
                std::string(r.what) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, r.archive + file_entry("after", "a") + zero_blocks(2), chunk),
                file_tree({{"after", "a"}}), {TOO_LONG, r.header_name});
        }
    }
}

// A size in a header is only a claim, and must not decide how much memory is asked for. The L
// headers are refused by their declared size, before the missing data is noticed, hence two
// reports for them.
TEST(ExtendedHeaders, HugeDeclaredSizeAllocatesNothing) {
    // 2 GiB declared, a few blocks present. No allocation may succeed during the run: a
    // buffer sized from the declaration would have to come from the heap first.
    // A pax header is read record by record whatever its size; its cut data ends the run.
    struct Row {
        // The third row needs base-256 because 8 GiB is 2^33, one more than the 11 octal digits of
        // the size field can express. The x row's data starts with "n", which is no record length,
        // yet only the end of file is expected: a header that is cut off is not also reported as
        // malformed.
        const char* what;
        TarHeader header;
        std::vector<std::string> lines;
    } rows[] = {
        {"L of 2 GiB",
         TarHeader(LONG_LINK, uint64_t{2} << 30, 'L').magic_gnu(),
         {TOO_LONG, LONG_LINK, END_OF_FILE}},
        {"x of 2 GiB", TarHeader("PaxHeader/huge", uint64_t{2} << 30, 'x'), {END_OF_FILE}},
        {"L of 8 GiB in base-256",
         TarHeader(LONG_LINK, 0, 'L').magic_gnu().size_base256(uint64_t{8} << 30),
         {TOO_LONG, LONG_LINK, END_OF_FILE}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        // The declared size reaches far beyond these bytes, so the "described" entry counts as
        // data of the extension header and must not be extracted. The expected tree is empty.
        const std::string archive =
            r.header.block() + std::string(3000, 'n') + file_entry("described", "d");
        Memory memory;
        // Made anew for each row together with the Memory, so no count or block carries over from
        // one run to the next.
        FailingAllocator allocator{0};
        use_failing_allocator(memory, allocator);
        ConsumeResult got = consume_chunked(dir, archive, 2048, &memory);
        check_outcome(r.what, got, {}, r.lines);
    }
}

// Input that stops while an extension header is incomplete, or is still waiting for its entry, is
// cut short and must say so. The same waiting header followed by end blocks gives no message in
// the first test.
TEST(ExtendedHeaders, ArchiveEndingInsideAnExtendedHeader) {
    const std::string long_name = long_path(2000, 'e');
    const std::string long_header = gnu_long_header(long_name);
    const std::string pax = raw_pax(pax_record("path", long_path(2000, 'f')));
    // The cuts are counted from a header of 512 bytes. 700 bytes of the entry after L leave 188
    // bytes of data, which stay in the file under its long name. The L data is 2001 bytes with its
    // zero byte, padded to 2048, so a cut 5 bytes into the padding is still an early end; the g
    // header stops 3 bytes short of its second block.
    struct Row {
        const char* what;
        std::string archive;
        Tree want;
    } rows[] = {
        {"inside L data", long_header.substr(0, 1500), {}},
        {"inside x data", pax.substr(0, 1500), {}},
        {"inside the entry after L",
         long_header + file_entry("cut", byte_pattern(900)).substr(0, 700),
         tree_with_parents(long_name, byte_pattern(900).substr(0, 188))},
        {"inside the padding after L data", long_header.substr(0, 512 + 2001 + 5), {}},
        {"right after L, its entry never comes", long_header, {}},
        {"right after K, its entry never comes", gnu_long_header("target", 'K'), {}},
        {"right after x, its entry never comes", pax, {}},
        {"inside the padding of a 1-byte g header",
         pax_header("x", 'g', "pax_global_header").substr(0, 512 + 1 + 508),
         {}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        Tree want = r.want;
        // The entry before the cut is complete and has to remain, whatever happens to the rest.
        want["first"] = "f:1";
        // No end blocks are appended, unlike in the other tables, as they would be taken for the
        // missing data or padding.
        check_outcome(r.what, consume_chunked(dir, file_entry("first", "1") + r.archive, 512), want,
                      {END_OF_FILE});
    }
}

namespace {

// The largest single request made of a Memory, through malloc and realloc underneath.
struct LargestRequest {
    size_t largest = 0;
};
// The context must point to a LargestRequest that outlives the Memory's use. The size is noted
// before malloc is called, so a request that fails counts as well.
void* note_allocate(void* context, size_t size) {
    auto* r = static_cast<LargestRequest*>(context);
    if (size > r->largest) r->largest = size;
    return std::malloc(size);
}
// The size is the new total, not the growth, so a buffer enlarged in small steps is still seen at
// its full size.
void* note_reallocate(void* context, void* block, size_t size) {
    auto* r = static_cast<LargestRequest*>(context);
    if (size > r->largest) r->largest = size;
    return std::realloc(block, size);
}
void note_release(void*, void* block) {
    std::free(block);
}

} // namespace

// A record that is not needed may be larger than any limit, as it passes through without being
// stored. It still has to be well formed: the comment record cut to "13 comment=x" has 12 bytes
// and no newline, and spoils the header.
TEST(ExtendedHeaders, RecordsAreReadAsAStream) {
    // Records of keys not used are skipped whatever their length; used ones keep their
    // limit. Lengths and sizes may carry leading zeros; Solaris "X" headers are pax "x".
    const std::string big(8 * 1024 * 1024, 'v');
    const std::string body = " path=lead\n"; // 11 bytes, after a length of 29 digits: 40
    const std::string zero_led_record = std::string(27, '0') + "40" + body;
    // In the row with 24 digits, 684 and 999 bytes both fill two blocks, so "after" is found with
    // either size; it is the length of "z" that shows the pax size was used. The value 2^63 stays
    // out of range with zeros in front, so the number decides and not the count of digits.
    struct Row {
        const char* what;
        std::string archive;
        Tree want;
        std::vector<std::string> lines;
    } rows[] = {
        {"8 MB record of an unused key",
         raw_pax(pax_record("SCHILY.xattr.user.big", big) + pax_record("path", "after xattr")) +
             file_entry("own", "x"),
         file_tree({{"after xattr", "x"}}),
         {}},
        {"unused key longer than any used one",
         raw_pax(pax_record(std::string(5000, 'k'), "v") + pax_record("path", "long key")) +
             file_entry("own", "x"),
         file_tree({{"long key", "x"}}),
         {}},
        {"size with 24 digits, leading zeros",
         raw_pax(pax_record("size", "000000000000000000000999")) +
             tar_entry(TarHeader("z", 684), byte_pattern(999)),
         file_tree({{"z", byte_pattern(999)}}),
         {}},
        {"record length with leading zeros",
         raw_pax(zero_led_record) + file_entry("own", "x"),
         file_tree({{"lead", "x"}}),
         {}},
        {"size of 2^63 with leading zeros",
         raw_pax(pax_record("size", "0009223372036854775808")) + file_entry("own", "x"),
         file_tree({{"own", "x"}}),
         {BAD_EXTENDED, "PaxHeader/own"}},
        {"record of an unused key without its newline",
         raw_pax(pax_record("comment", "c").substr(0, 11) + "x") + file_entry("own", "x"),
         file_tree({{"own", "x"}}),
         {BAD_EXTENDED, "PaxHeader/own"}},
        {"Solaris X header",
         tar_entry(TarHeader("X.header", pax_record("path", "solaris").size(), 'X'),
                   pax_record("path", "solaris")) +
             file_entry("own", "x"),
         file_tree({{"solaris", "x"}}),
         {}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        // 1000 is no multiple of 512, so the chunk boundaries move through the blocks as the long
        // record goes by.
        for (size_t chunk : {1000, 0}) {
            empty_directory(dir.path());
            // A new record for each run, so the largest request belongs to this row and chunk size
            // alone.
            LargestRequest largest;
            Memory memory;
            memory.allocate_block = note_allocate;
            memory.reallocate_block = note_reallocate;
            memory.release_block = note_release;
            memory.context = &largest;
            Tree want = r.want;
            want["after"] = "f:a";
            check_outcome(std::string(r.what) + ", chunks of " + std::to_string(chunk),
                          consume_chunked(dir,
                                          r.archive + file_entry("after", "a") + zero_blocks(2),
                                          chunk, &memory),
                          want, r.lines);
            // Bounds the largest single request, not the sum of them. A reader that gathered the 8
            // MiB record before looking at its key would have to ask for far more than 64 KiB at
            // some point, by malloc or by realloc.
            EXPECT_LE(largest.largest, 64u * 1024) << r.what << ": memory grew with the header";
        }
    }
}
