// The tar consumer fed in-process: chunking, entry kinds, header fields, zero blocks,
// damaged headers and archives cut short.
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Messages that end in a colon are followed by the entry's name as a separate element, so an
// expected list reads {UNSAFE, "../escape"}. DAMAGED and END_OF_FILE name no entry and stand
// alone.
const char UNSAFE[] = "vorlix: error - unsafe path, skipping file:";
const char DAMAGED[] = "vorlix: error - damaged archive, skipping to next header";
const char END_OF_FILE[] = "vorlix: error - unexpected end of file";

// Pads an archive to a multiple of 10240 bytes, as archivers do with their records.
std::string to_record(std::string archive) {
    // The outer remainder keeps an archive that already fills its last record unchanged: at 10240
    // bytes the inner remainder is 0, and 10240 % 10240 adds nothing. An archive of 5632 bytes
    // gets 4608 zeros, which the consumer sees as nine more zero blocks.
    archive.append((10240 - archive.size() % 10240) % 10240, '\0');
    return archive;
}

// Marks each name as a regular file by the "f:" before its content. Parent directories are not
// added, so rows that expect "d", "l:target" or "p" values write their tree out in full. A hard
// link belongs here too, since it shows up as a file with its target's content.
Tree file_tree(const std::vector<std::pair<std::string, std::string>>& files) {
    Tree tree;
    for (const auto& [name, content] : files) tree[name] = "f:" + content;
    return tree;
}

} // namespace

// One archive mixes the cases in which state must survive from one chunk to the next: data that
// ends on and off a block boundary, names carried by a preceding header, a refused entry whose
// data must be skipped, and zero blocks followed by another entry. Tree and messages must be the
// same for each way of cutting it.
TEST(TarConsumer, ChunkingDoesNotChangeTheOutcome) {
    const std::string long_name = long_path(150, 'l');
    // The GNU long name and the pax path replace the names in the headers after them, so neither
    // "cut-name" nor "ignored" may appear in the tree. "top/sub", "top/sub/deep" and "after" have
    // no entries of their own and must be made as parents of the files in them.
    std::string archive =
        dir_entry("top/") + file_entry("top/empty", "") + file_entry("top/one", "1") +
        file_entry("top/block", byte_pattern(512, 2)) +
        file_entry("top/two_blocks", byte_pattern(1024, 3)) +
        file_entry("top/odd", byte_pattern(513, 4)) +
        file_entry("top/sub/deep/file", byte_pattern(5000, 5)) + gnu_long_header(long_name) +
        file_entry("cut-name", "long") + pax_header(pax_record("path", "top/pax name")) +
        file_entry("ignored", "pax") + file_entry("../escape", byte_pattern(700, 6)) +
        tar_entry(TarHeader("top/link", 0, '2').linkname("one"), "") + zero_blocks(3) +
        file_entry("after/zeros", byte_pattern(2049, 7)) + zero_blocks(2);
    archive = to_record(archive);
    Tree want = {
        {"top", "d"},
        {"top/empty", "f:"},
        {"top/one", "f:1"},
        {"top/block", "f:" + byte_pattern(512, 2)},
        {"top/two_blocks", "f:" + byte_pattern(1024, 3)},
        {"top/odd", "f:" + byte_pattern(513, 4)},
        {"top/sub", "d"},
        {"top/sub/deep", "d"},
        {"top/sub/deep/file", "f:" + byte_pattern(5000, 5)},
        {long_name, "f:long"},
        {"top/pax name", "f:pax"},
        {"top/link", "l:one"},
        {"after", "d"},
        {"after/zeros", "f:" + byte_pattern(2049, 7)},
    };
    const std::vector<std::string> want_lines = {UNSAFE, "../escape"};
    TempDir dir;
    // A size of 0 hands over the whole archive at once. Sizes that do not divide 512 move the cut
    // through the blocks: 511 falls one byte earlier in the block each time, 513 one byte later,
    // and 7 leaves a remainder of 1 per block (73 * 7 = 511). So headers, data and padding are
    // each split at many places.
    for (size_t chunk : {1, 7, 511, 512, 513, 2048, 8192, 0}) {
        // The directory is shared by the runs. A file left by the previous run could stand in for
        // one that this run failed to make, or show up as an extra name in the tree.
        empty_directory(dir.path());
        check_outcome("chunks of " + std::to_string(chunk), consume_chunked(dir, archive, chunk),
                      want, want_lines);
    }
    // Chunks of length zero anywhere change nothing.
    empty_directory(dir.path());
    // A position given twice makes an empty chunk there: two before any input, one at 512, just
    // after the header of "top/" (a directory, so no data follows), and one at 513, when a single
    // byte of the next header has been taken in.
    check_outcome("empty chunks", consume_split(dir, archive, {0, 0, 512, 512, 513, 513}), want,
                  want_lines);
}

// Each row is an archive of its own. The "next" entry in many rows checks the distance skipped as
// well as the entry itself: 513 bytes of data take two blocks, and a consumer that moved on by one
// would look for the next header in the file's data. Rows that should give no message leave out
// the last member, which defaults to empty.
TEST(TarConsumer, EntryKindsAndHeaderFields) {
    // Exactly as long as the header's name field, so no zero byte ends the name there. The reader
    // must stop at the field's width instead of running on into the mode field.
    const std::string name100(100, 'h');
    const char CANT_CREATE[] = "vorlix: error - can't create file, skipping file:";
    struct Row {
        const char* what;
        std::string archive;
        Tree want;
        std::vector<std::string> lines = {};
    } rows[] = {
        {"zero-size file", file_entry("empty", "") + file_entry("next", "n"),
         file_tree({{"empty", ""}, {"next", "n"}})},
        {"512-byte file", file_entry("f512", byte_pattern(512)) + file_entry("next", "n"),
         file_tree({{"f512", byte_pattern(512)}, {"next", "n"}})},
        {"1024-byte file", file_entry("f1024", byte_pattern(1024)) + file_entry("next", "n"),
         file_tree({{"f1024", byte_pattern(1024)}, {"next", "n"}})},
        {"513-byte file", file_entry("f513", byte_pattern(513)) + file_entry("next", "n"),
         file_tree({{"f513", byte_pattern(513)}, {"next", "n"}})},
        {"directory by trailing slash, typeflag 0",
         tar_entry(TarHeader("a/", 0, '0'), ""),
         {{"a", "d"}}},
        {"directory by trailing slash, typeflag NUL",
         tar_entry(TarHeader("a/", 0, '\0'), ""),
         {{"a", "d"}}},
        {"symbolic link whose name ends in a slash",
         tar_entry(TarHeader("a/", 0, '2').linkname("t"), ""),
         {{"a", "l:t"}}},
        {"hard link whose name ends in a slash",
         file_entry("t", "x") + tar_entry(TarHeader("h/", 0, '1').linkname("t"), ""),
         file_tree({{"t", "x"}, {"h", "x"}})},
        {"directory by typeflag 5", dir_entry("b"), {{"b", "d"}}},
        {"directory with missing parents",
         dir_entry("x/y/z/"),
         {{"x", "d"}, {"x/y", "d"}, {"x/y/z", "d"}}},
        {"directory with missing parents, no slash",
         dir_entry("x/y/z"),
         {{"x", "d"}, {"x/y", "d"}, {"x/y/z", "d"}}},
        {"hard link",
         file_entry("t", "target") + tar_entry(TarHeader("h", 0, '1').linkname("t"), ""),
         file_tree({{"t", "target"}, {"h", "target"}})},
        {"symbolic link",
         tar_entry(TarHeader("s", 0, '2').linkname("/etc/passwd"), ""),
         {{"s", "l:/etc/passwd"}}},
        {"character device never made",
         tar_entry(TarHeader("c", 0, '3'), "") + file_entry("next", "n"),
         file_tree({{"next", "n"}}),
         {CANT_CREATE, "c"}},
        {"block device never made",
         tar_entry(TarHeader("bd", 0, '4'), "") + file_entry("next", "n"),
         file_tree({{"next", "n"}}),
         {CANT_CREATE, "bd"}},
        {"fifo", tar_entry(TarHeader("p", 0, '6'), ""), {{"p", "p"}}},
        {"contiguous file", tar_entry(TarHeader("c7", 5, '7'), "seven"),
         file_tree({{"c7", "seven"}})},
        {"old regular file, typeflag NUL", tar_entry(TarHeader("v7", 3, '\0').magic_none(), "old"),
         file_tree({{"v7", "old"}})},
        {"unknown typeflag", tar_entry(TarHeader("z", 4, 'Z'), "zzzz"), file_tree({{"z", "zzzz"}})},
        {"unknown typeflag whose name ends in a slash: a file with its data",
         tar_entry(TarHeader("z/", 4, 'Z'), "zzzz") + file_entry("next", "n"),
         file_tree({{"z", "zzzz"}, {"next", "n"}})},
        {"directory by trailing slash, typeflag 7",
         tar_entry(TarHeader("c7/", 0, '7'), "") + file_entry("next", "n"),
         {{"c7", "d"}, {"next", "f:n"}}},
        // Solaris tar writes one before an entry that has an ACL; its data is the ACL text.
        {"ACL header: its data skipped, nothing made for it",
         tar_entry(TarHeader("acl", 21, 'A'), "user::rw-,other::r--\n") + file_entry("next", "n"),
         file_tree({{"next", "n"}})},
        {"GNU incremental directory without a trailing slash",
         tar_entry(TarHeader("inc", 5, 'D').magic_gnu(), std::string("Yf\0\0\0", 5)),
         {{"inc", "d"}}},
        {"POSIX prefix joined",
         tar_entry(TarHeader("n", 2).prefix("pre/fix"), "pf"),
         {{"pre", "d"}, {"pre/fix", "d"}, {"pre/fix/n", "f:pf"}}},
        {"GNU magic: prefix bytes not joined",
         tar_entry(TarHeader("n", 2).magic_gnu().prefix("14000000000"), "gn"),
         file_tree({{"n", "gn"}})},
        {"v7 header: prefix bytes not joined",
         tar_entry(TarHeader("n", 2).magic_none().raw(tar_fields::prefix.offset, "junk"), "v7"),
         file_tree({{"n", "v7"}})},
        {"name of 100 bytes", file_entry(name100, "full"), file_tree({{name100, "full"}})},
        {"size with leading spaces",
         tar_entry(TarHeader("sp").field(tar_fields::size, std::string("   12\0", 6)),
                   "0123456789"),
         file_tree({{"sp", "0123456789"}})},
        {"size ended by a space",
         tar_entry(TarHeader("sp").field(tar_fields::size, "00000000012 "), "0123456789"),
         file_tree({{"sp", "0123456789"}})},
        {"size in base-256",
         tar_entry(TarHeader("b256").size_base256(700), byte_pattern(700)) +
             file_entry("next", "n"),
         file_tree({{"b256", byte_pattern(700)}, {"next", "n"}})},
        {"signed checksum", tar_entry(TarHeader("caf\xc3\xa9", 2).checksum(CHECKSUM_SIGNED), "ok"),
         file_tree({{"caf\xc3\xa9", "ok"}})},
        {"checksum with leading spaces",
         [] {
             // Builds the header first and rewrites its checksum field by hand. The sum counts
             // that field as spaces whatever it holds, so the digits can be put in afterwards
             // without changing the sum they state.
             std::string block = TarHeader("lead", 1).block();
             std::string digits = octal(static_cast<uint64_t>(checksum_of(block, false)), 6);
             // A space, six digits and a space make exactly the eight bytes replaced. Any other
             // length would shift the fields behind it and change the size of the block.
             block.replace(tar_fields::chksum.offset, 8, " " + digits + " ");
             // The block holds the header alone, so the one byte of data and its 511 bytes of
             // padding are added here to bring the entry to two whole blocks.
             return block + "L" + padding_after(1);
         }(),
         file_tree({{"lead", "L"}})},
        {"directory entry ./",
         dir_entry("./") + file_entry("./b/g.txt", "g"),
         {{"b", "d"}, {"b/g.txt", "f:g"}}},
        {"doubled separator", file_entry("a//b", "ab"), {{"a", "d"}, {"a/b", "f:ab"}}},
        {"leading slash removed", file_entry("/etc/x", "x"), {{"etc", "d"}, {"etc/x", "f:x"}}},
        {"leading slashes removed", file_entry("///abs", "abs"), file_tree({{"abs", "abs"}})},
        {"leading slash on a directory", dir_entry("/d/"), {{"d", "d"}}},
        {"only a slash, directory", dir_entry("/") + file_entry("next", "n"),
         file_tree({{"next", "n"}})},
        {"only slashes, typeflag 0", tar_entry(TarHeader("//", 0), "") + file_entry("next", "n"),
         file_tree({{"next", "n"}})},
        {"dots that are not ..",
         file_entry("...", "3") + file_entry("..a", "a") + file_entry("a..", "b") +
             file_entry("d/.../e", "e"),
         {{"...", "f:3"},
          {"..a", "f:a"},
          {"a..", "f:b"},
          {"d", "d"},
          {"d/...", "d"},
          {"d/.../e", "f:e"}}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        // The end blocks are added here so that rows hold entries only. Each archive goes in as
        // one chunk, as the effect of cutting is tested apart from the entry kinds.
        check_outcome(r.what, consume_chunked(dir, r.archive + zero_blocks(2), 0), r.want, r.lines);
    }
}

TEST(TarConsumer, UnsafeNamesAreRefusedWithTheirData) {
    // The refused entry's data is itself an archive entry: had it been scanned for headers,
    // "inner" would appear.
    const std::string data = file_entry("inner", "must not appear");
    // The reported name can differ from the name field: a POSIX prefix is joined first, giving
    // "../x", and control bytes are written as three octal digits, so 0x1b becomes \033, 0x7f
    // becomes \177 and a newline \012. Unescaped, the newline would let an entry's name add a line
    // of its own to the messages.
    struct Row {
        const char* what;
        std::string archive;
        std::string reported_name;
    } rows[] = {
        {"..", file_entry("..", data), ".."},
        {"leading ..", file_entry("../a", data), "../a"},
        {"trailing ..", file_entry("a/..", data), "a/.."},
        {"middle ..", file_entry("a/../b", data), "a/../b"},
        {"last of three", file_entry("a/b/..", data), "a/b/.."},
        {"after a leading slash", file_entry("/../etc/passwd", data), "/../etc/passwd"},
        {"after ./", file_entry("./../a", data), "./../a"},
        {"before a doubled slash", file_entry("..//a", data), "..//a"},
        {"with a trailing slash", tar_entry(TarHeader("a/../", 0), ""), "a/../"},
        {"directory entry", tar_entry(TarHeader("../d/", 0, '5'), ""), "../d/"},
        {"directory entry, typeflag 5 without slash", tar_entry(TarHeader("a/..", 0, '5'), ""),
         "a/.."},
        {"link entry", tar_entry(TarHeader("../l", 0, '2').linkname("x"), ""), "../l"},
        {"POSIX prefix with ..", tar_entry(TarHeader("x", data.size()).prefix(".."), data), "../x"},
        {"control bytes are escaped", file_entry("../\x1b[31mred\x7f", data),
         "../\\033[31mred\\177"},
        {"newline is escaped", file_entry("a/../\nfake line", data), "a/../\\012fake line"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        empty_directory(dir.path());
        // The expected tree holds "after" and nothing else, which also shows that refusal comes
        // before any parent is made: for "a/../b" not even the directory "a" may be left behind.
        // "after" itself shows that the refused data was skipped by its exact length.
        check_outcome(
            r.what, consume_chunked(dir, r.archive + file_entry("after", "a") + zero_blocks(2), 0),
            file_tree({{"after", "a"}}), {UNSAFE, r.reported_name});
    }
}

TEST(TarConsumer, ZeroBlocksAreSkippedOneByOne) {
    // Two archives joined end to end, each closed by zero blocks and padded to a record:
    // every entry of both comes out whatever the chunk size.
    const std::string first = to_record(file_entry("one/a", byte_pattern(3000, 1)) +
                                        file_entry("one/b", byte_pattern(100, 2)) + zero_blocks(2));
    // The first archive's entries end at 4608 and it is padded to 10240, so eleven zero blocks lie
    // between its last entry and this one. This archive takes 9728 + 512 + 1024 = 11264 bytes and
    // is padded to two records.
    const std::string second = to_record(file_entry("two/a", byte_pattern(9000, 3)) +
                                         file_entry("two/b", "") + zero_blocks(2));
    const Tree want = {{"one", "d"},
                       {"one/a", "f:" + byte_pattern(3000, 1)},
                       {"one/b", "f:" + byte_pattern(100, 2)},
                       {"two", "d"},
                       {"two/a", "f:" + byte_pattern(9000, 3)},
                       {"two/b", "f:"}};
    TempDir dir;
    // The sizes place the join differently. With 10240 the second archive starts a chunk; with
    // 8192 the cut falls inside the first one's padding; with 2048 the two chunks from 6144 to
    // 10240 hold nothing but zeros, and these must not be taken for the end of the input.
    for (size_t chunk : {512, 2048, 8192, 10240, 0}) {
        empty_directory(dir.path());
        ConsumeResult got = consume_chunked(dir, first + second, chunk);
        check_outcome("joined archives in chunks of " + std::to_string(chunk), got, want, {});
        EXPECT_FALSE(got.not_tar);
    }
    // A zero block in the middle of an archive, inside one chunk, ends nothing.
    empty_directory(dir.path());
    // No end blocks follow "z" here, and still no message is expected: input that stops right
    // after an entry's padded data counts as complete.
    check_outcome("zero block between entries",
                  consume_chunked(dir,
                                  file_entry("x", "1") + zero_blocks(1) + file_entry("y", "2") +
                                      zero_blocks(5) + file_entry("z", "3"),
                                  0),
                  file_tree({{"x", "1"}, {"y", "2"}, {"z", "3"}}), {});
}

// After a header that cannot be accepted, blocks are passed over until a valid header turns up,
// and the whole stretch gives a single message. The good entries on both sides must come out
// untouched.
TEST(TarConsumer, DamagedHeaderIsReportedOnceBeforeTheNextEntry) {
    const std::string one = file_entry("one", byte_pattern(700, 1));
    // The third entry is refused, so its message shows where the damage report falls.
    const std::string three = file_entry("../three", byte_pattern(900, 3));
    const std::string four = file_entry("four", "4");
    // With padding this fills three blocks, none of them a valid header. A consumer that reported
    // each rejected block would give four messages in the first row, one for the header and three
    // for the data, where one is wanted.
    const std::string text(1500, 'x'); // data blocks that begin with a non-zero byte
    // The second member is all that lies between "one" and "../three". Each row breaks the header
    // in another way or puts other blocks behind it, zero blocks included, yet the same tree and
    // the same three message lines are expected.
    struct Row {
        const char* what;
        std::string second;
    } rows[] = {
        {"bad checksum, data blocks scanned",
         tar_entry(TarHeader("two", text.size()).checksum(CHECKSUM_BAD), text)},
        {"bad checksum, data blocks begin with zeros",
         tar_entry(TarHeader("two", 1024).checksum(CHECKSUM_BAD), zero_blocks(2))},
        {"bad checksum, zero blocks after the data",
         tar_entry(TarHeader("two", text.size()).checksum(CHECKSUM_BAD), text) + zero_blocks(2)},
        {"negative base-256 size", tar_entry(TarHeader("two").size_base256_negative(-1), text)},
        {"base-256 checksum",
         [&] {
             std::string block = TarHeader("two", text.size()).block();
             // The high bit of a numeric field's first byte marks a base-256 number. That form is
             // accepted for a size but not for a checksum, so this header has to count as damaged.
             // The byte is set on the finished block because the header builder writes the
             // checksum as digits. The cast is there because 0x80 does not fit a signed char.
             block[tar_fields::chksum.offset] = static_cast<char>(0x80);
             return block + text + padding_after(text.size());
         }()},
    };
    TempDir dir;
    for (const Row& r : rows) {
        // With 512 each rejected block arrives in a chunk of its own, so the fact that the damage
        // was already reported has to be remembered between chunks. With 8192 and 0 the good and
        // bad blocks share a chunk.
        for (size_t chunk : {512, 8192, 0}) {
            empty_directory(dir.path());
            check_outcome(
                std::string(r.what) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, one + r.second + three + four + zero_blocks(2), chunk),
                file_tree({{"one", byte_pattern(700, 1)}, {"four", "4"}}),
                {DAMAGED, UNSAFE, "../three"});
        }
    }
}

TEST(TarConsumer, HeaderWithEmptyNameFieldIsAHeader) {
    // A valid checksum makes a header whatever its name field holds; only 512 zero bytes
    // make a zero block. With no name from anywhere the entry is refused and its data,
    // itself an archive entry here, is skipped by its size, never read as headers.
    std::string smuggled = file_entry("smuggled", "read as a header");
    // The inner entry is already 1024 bytes, a header and one padded data block, so the padding is
    // empty here and 1024 zeros bring it to 2048. The data of the nameless entry then looks like a
    // small archive with its own two end blocks.
    smuggled += padding_after(smuggled.size()) + std::string(2048 - smuggled.size(), '\0');
    // Too long for the 100-byte name field but short enough for the 155-byte prefix. With the name
    // field empty the prefix alone must become the path, without a slash left at its end.
    const std::string dir_name(120, 'd');
    // A nameless entry is refused like an unsafe one, and the name reported for it is an empty
    // line. This holds for files with or without data, for directories, and for a GNU long name
    // that is itself empty.
    struct Row {
        const char* what;
        std::string archive;
        Tree want;
        std::vector<std::string> lines;
    } rows[] = {
        {"GNU long name, then an empty name field",
         gnu_long_header("important.txt") + file_entry("", "kept"),
         file_tree({{"important.txt", "kept"}}),
         {}},
        {"pax path, then an empty name field",
         pax_header(pax_record("path", "from pax")) + file_entry("", "pax"),
         file_tree({{"from pax", "pax"}}),
         {}},
        {"directory named wholly in the POSIX prefix",
         tar_entry(TarHeader("", 0, '5').prefix(dir_name), ""),
         {{dir_name, "d"}},
         {}},
        {"no name, data holding an entry", file_entry("", smuggled), {}, {UNSAFE, ""}},
        {"no name, no data", file_entry("", ""), {}, {UNSAFE, ""}},
        {"no name, directory", dir_entry(""), {}, {UNSAFE, ""}},
        {"empty long name and no name field",
         gnu_long_header("") + file_entry("", "x"),
         {},
         {UNSAFE, ""}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        for (size_t chunk : {1, 512, 0}) {
            empty_directory(dir.path());
            // The row's tree is copied because "next" is expected in every case: it follows the
            // row's entries and is found only if their data was skipped by the right number of
            // blocks.
            Tree want = r.want;
            want["next"] = "f:n";
            ConsumeResult got =
                consume_chunked(dir, r.archive + file_entry("next", "n") + zero_blocks(2), chunk);
            check_outcome(std::string(r.what) + ", chunks of " + std::to_string(chunk), got, want,
                          r.lines);
            EXPECT_FALSE(got.not_tar) << r.what;
        }
    }
}

TEST(TarConsumer, JunkAfterTheEndBlocksIsIgnoredButNotJunkInTheirPlace) {
    // Left without end blocks, so that each row's tail alone decides what comes after the last
    // entry. One zero block is enough to silence the junk behind it; junk with no zero block
    // before it is reported as damage, once for all three blocks.
    const std::string archive = file_entry("kept", "k");
    std::string junk_block = byte_pattern(512, 9);
    // Sets the first byte so that the block begins with a non-zero byte whatever the pattern
    // gives.
    junk_block[0] = 'J';
    struct Row {
        const char* what;
        std::string tail;
        std::vector<std::string> lines;
    } rows[] = {
        {"junk blocks after the end blocks", zero_blocks(2) + junk_block + junk_block, {}},
        {"junk between the end blocks and zero padding",
         zero_blocks(2) + junk_block + zero_blocks(16),
         {}},
        {"junk after one zero block", zero_blocks(1) + junk_block, {}},
        {"junk blocks right after the last entry", junk_block + junk_block + junk_block, {DAMAGED}},
        {"a damaged header at the end",
         TarHeader("lost", 0).checksum(CHECKSUM_BAD).block(),
         {DAMAGED}},
        {"a damaged header at the end, then a partial block",
         TarHeader("lost", 0).checksum(CHECKSUM_BAD).block() + std::string(100, '\0'),
         {DAMAGED, END_OF_FILE}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        // In the last two rows no valid header follows the damaged one, so its report cannot
        // depend on finding a next entry. When the input also stops inside a block, here after 100
        // bytes, the damage is reported first and the early end second.
        for (size_t chunk : {1, 512, 0}) {
            empty_directory(dir.path());
            ConsumeResult got = consume_chunked(dir, archive + r.tail, chunk);
            check_outcome(std::string(r.what) + ", chunks of " + std::to_string(chunk), got,
                          file_tree({{"kept", "k"}}), r.lines);
            EXPECT_FALSE(got.not_tar) << r.what;
        }
    }
}

// Two things must hold together for the input to count as not tar: some byte was not zero, and no
// valid header was found. Empty input and zero blocks alone fail the first condition. Junk after
// zero blocks meets both, although the same junk behind a real entry is ignored. Only the flag is
// compared here, not the messages.
TEST(TarConsumer, NotTarWhenNoValidHeaderAmongNonZeroBytes) {
    struct Row {
        const char* what;
        std::string input;
        bool want;
    } rows[] = {
        {"no input", "", false},
        {"only zero blocks", zero_blocks(4), false},
        {"text", std::string(2000, 't'), true},
        {"damaged header only", TarHeader("x").checksum(CHECKSUM_BAD).block(), true},
        {"zeros then junk", zero_blocks(2) + std::string(512, 'j'), true},
        {"an archive", file_entry("a", "a") + zero_blocks(2), false},
    };
    for (const Row& r : rows) {
        ConsumeResult got = consume_fresh(r.input);
        EXPECT_EQ(got.not_tar, r.want)
            << "tar_finish(" << r.what << "): got " << got.not_tar << ", want " << r.want;
    }
}

TEST(TarConsumer, ArchiveCutShortKeepsTheShortFile) {
    // Layout: header of a (0), data of a (512..1212), padding to 1536; header of b (1536),
    // data of b (2048..3072); header of c (3072), no data; end blocks (3584..4608).
    const std::string a = byte_pattern(700, 1);
    const std::string b = byte_pattern(1024, 2);
    const std::string archive =
        file_entry("a", a) + file_entry("b", b) + file_entry("c", "") + zero_blocks(2);
    // The cuts below are fixed offsets into this layout: 1536 for each of "a" and "b", 512 for "c"
    // and 1024 for the end blocks. If the size were different the rows would test other places
    // than they say, so the test stops here.
    ASSERT_EQ(archive.size(), 4608u);
    // The expected content follows from the cut: "a" holds cut - 512 bytes up to its 700, so a cut
    // at 1025 leaves 513, and "b" holds cut - 2048. Being on a block boundary does not settle
    // whether the end is reported: 1024 is one, but data of "a" is still due. From 4096 on, one
    // whole zero block has been read, and a partial block after it is no longer an error.
    struct Row {
        size_t cut;
        Tree want;
        bool reported; // the cut lies inside an entry's data or its header
    } rows[] = {
        {0, {}, false},
        {512, file_tree({{"a", ""}}), true},
        {513, file_tree({{"a", a.substr(0, 1)}}), true},
        {1023, file_tree({{"a", a.substr(0, 511)}}), true},
        {1024, file_tree({{"a", a.substr(0, 512)}}), true},
        {1025, file_tree({{"a", a.substr(0, 513)}}), true},
        {1211, file_tree({{"a", a.substr(0, 699)}}), true},
        {1212, file_tree({{"a", a}}), true}, // data complete, padding missing
        {1300, file_tree({{"a", a}}), true},
        {1535, file_tree({{"a", a}}), true},
        {1536, file_tree({{"a", a}}), false}, // at the end of an entry's padded data
        {1537, file_tree({{"a", a}}), true},  // inside a header
        {2047, file_tree({{"a", a}}), true},
        {2048, file_tree({{"a", a}, {"b", ""}}), true},
        {2049, file_tree({{"a", a}, {"b", b.substr(0, 1)}}), true},
        {2559, file_tree({{"a", a}, {"b", b.substr(0, 511)}}), true},
        {2560, file_tree({{"a", a}, {"b", b.substr(0, 512)}}), true},
        {3071, file_tree({{"a", a}, {"b", b.substr(0, 1023)}}), true},
        {3072, file_tree({{"a", a}, {"b", b}}), false},
        {3073, file_tree({{"a", a}, {"b", b}}), true},
        {3584, file_tree({{"a", a}, {"b", b}, {"c", ""}}), false},
        {3585, file_tree({{"a", a}, {"b", b}, {"c", ""}}), true}, // inside the first end block
        {4095, file_tree({{"a", a}, {"b", b}, {"c", ""}}), true},
        {4096, file_tree({{"a", a}, {"b", b}, {"c", ""}}), false}, // after it
        {4097, file_tree({{"a", a}, {"b", b}, {"c", ""}}), false},
        {4608, file_tree({{"a", a}, {"b", b}, {"c", ""}}), false},
    };
    TempDir dir;
    for (const Row& r : rows) {
        for (size_t chunk : {1, 512, 8192, 0}) {
            empty_directory(dir.path());
            std::vector<std::string> want_lines;
            // The message comes in addition to the short file, not instead of it: what was
            // received of an entry stays on disk under its name.
            if (r.reported) want_lines.push_back(END_OF_FILE);
            check_outcome(
                "cut at " + std::to_string(r.cut) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, archive.substr(0, r.cut), chunk), r.want, want_lines);
        }
    }
}

// Had a size been honoured for these types, the headers that follow would be swallowed as data:
// size 1 on "d1" covers one block, the header of "d2"; 600 on "n/" covers two, both blocks of
// "next"; 321 on the last hard link covers the header of "next". For "D" and "A" it is the
// reverse, and ignoring the size would have their data read as headers.
TEST(TarConsumer, EntriesOfTypesWithoutDataCarryNone) {
    // Links, devices, directories and FIFOs (and regular files whose names end in "/") have
    // no data blocks whatever their size field or a pax size record says: the next header
    // follows their own. A GNU incremental directory ("D") carries the list of its names,
    // skipped, and an ACL header ("A") its ACL text, also for a name ending in "/".
    const std::string names = std::string("Yone\0Ntwo\0\0", 11);
    struct Row {
        const char* what;
        std::string archive;
        std::vector<std::string> names; // entries that must exist afterwards
    } rows[] = {
        {"directory of size 1",
         tar_entry(TarHeader("d1", 1, '5'), "") + dir_entry("d2"),
         {"d1", "d2"}},
        {"ustar directory of size 255, then a hard link",
         file_entry("t", "target") + tar_entry(TarHeader("u/", 255, '5'), "") +
             tar_entry(TarHeader("h", 0, '1').linkname("t"), ""),
         {"t", "u", "h"}},
        {"FIFO and symbolic link with sizes",
         tar_entry(TarHeader("p", 700, '6'), "") +
             tar_entry(TarHeader("s", 9, '2').linkname("target"), ""),
         {"p", "s"}},
        {"name ending in / of size 600, typeflag 0", tar_entry(TarHeader("n/", 600), ""), {"n"}},
        {"pax size on a directory",
         pax_header(pax_record("size", "600")) + dir_entry("pd"),
         {"pd"}},
        {"GNU incremental directory",
         tar_entry(TarHeader("inc/", names.size(), 'D').magic_gnu(), names),
         {"inc"}},
        // Found on an archive of Solaris tar, whose ACL text was read as headers (damage
        // reported twice) when the name ended in "/".
        {"ACL header of a directory",
         tar_entry(TarHeader("acl/", 32, 'A'), "user::rwx,group::r-x,other::r-x\n") +
             dir_entry("acl/"),
         {"acl"}},
        {"hard link of size 321 at the end",
         file_entry("t", "target") + tar_entry(TarHeader("h", 321, '1').linkname("t"), ""),
         {"t", "h"}},
    };
    TempDir dir;
    for (const Row& r : rows) {
        for (size_t chunk : {512, 0}) {
            empty_directory(dir.path());
            ConsumeResult got =
                consume_chunked(dir, r.archive + file_entry("next", "n") + zero_blocks(2), chunk);
            std::string what = std::string(r.what) + ", chunks of " + std::to_string(chunk);
            EXPECT_TRUE(got.lines.empty()) << what << ": " << joined_lines(got.lines);
            // Indexing adds an empty value when "next" is absent, so a missing entry fails this
            // comparison instead of raising an error, and the tree printed in the message then
            // shows the name without content. The names checked below do not include "next", so
            // the added key cannot hide a missing one.
            EXPECT_EQ(got.tree["next"], "f:n") << what << ": " << describe_tree(got.tree);
            for (const std::string& name : r.names)
                EXPECT_EQ(got.tree.count(name), 1u) << what << ": " << name << " missing";
        }
    }
}
