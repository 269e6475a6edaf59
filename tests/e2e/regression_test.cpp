// Faults that users met first, each as the smallest archive that showed it, run by the real
// binary with one thread and with threads (twenty files come first, so that the writer
// threads are running when the fault's entries come): status, messages, tree and modes.
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// The path a message is about comes on the output line after it, so the rows list this text and
// the name as two separate strings.
const std::string CANT_CREATE = "vorlix: error - can't create file, skipping file:";
const std::string BAD_EXTENDED = "vorlix: error - bad extended header, skipping file:";

// Enough files in front of an archive's entries to start the writers.
const unsigned FILES_IN_FRONT = 20;

std::string in_front_name(unsigned i) {
    return "front/" + std::to_string(i);
}

// The entries are raw archive bytes without the files in front or the closing zero blocks, which
// the test adds itself. In the tree, "d" stands for a directory and "f:" plus the contents for a
// file. A row that leaves out the modes has none checked.
struct Row {
    const char* fault; // what went wrong, and how it was found
    std::string entries;
    int status;
    std::vector<std::string> lines;
    Tree tree;                               // besides the files in front
    std::map<std::string, unsigned> modes{}; // permission bits of some paths
};

// The mode is text rather than a number, so that a row can store a field that does not parse.
TarHeader with_mode(TarHeader header, const std::string& mode) {
    return header.field(tar_fields::mode, mode);
}

// An old GNU sparse header ("S"): the regions in its map, the real size after them.
std::string gnu_sparse_header(const std::string& name, uint64_t size, uint64_t real_size,
                              const std::vector<std::pair<uint64_t, uint64_t>>& regions) {
    // Each region takes 24 bytes, two fields of 11 octal digits and a NUL. The header has room for
    // four from offset 386 (386 + 96 = 482); a fifth would run into the real size at 483.
    std::string map;
    for (const auto& [offset, length] : regions)
        map += octal(offset, 11) + std::string(1, '\0') + octal(length, 11) + std::string(1, '\0');
    return TarHeader(name, size, 'S')
        .magic_gnu()
        .raw(386, map)
        .raw(483, octal(real_size, 11))
        .block();
}

// These records hold no regions: in format 1.0 the map is decimal lines at the start of the
// entry's data, padded to a whole block. Messages are expected to give the name set here, not the
// GNUSparseFile.0 path in the header.
std::string pax_10_records(const std::string& name, uint64_t real_size) {
    return pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
           pax_record("GNU.sparse.name", name) +
           pax_record("GNU.sparse.realsize", std::to_string(real_size));
}

// The map "2\n0\n10\n1024\n10\n" is 15 bytes, so 497 more fill its 512-byte block.
std::string padded(const std::string& text) {
    return text + padding_after(text.size());
}

std::vector<Row> rows() {
    const std::string acl = "user::rwx,group::r-x,mask:r-x,other::r-x,user:1000:rwx\n";
    std::vector<Row> t;
    // "600z" starts with valid digits, yet the whole field counts as no number. The modes wanted
    // are 0777 for the directory and 0666 for files, less the umask 022.
    t.push_back({"a mode field that is not a number gave mode 0000 (a header whose mode "
                 "field held \"zzzzzzz\")",
                 tar_entry(with_mode(TarHeader("d/", 0, '5'), "zzzzzzz"), "") +
                     tar_entry(with_mode(TarHeader("d/f", 1), "zzzzzzz"), "f") +
                     tar_entry(with_mode(TarHeader("g", 1), "600z"), "g"),
                 0,
                 {},
                 {{"d", "d"}, {"d/f", "f:f"}, {"g", "f:g"}},
                 {{"d", 0755}, {"d/f", 0644}, {"g", 0644}}});
    // If the slash made the size count as zero, the ACL text would be read as the next header.
    t.push_back({"an ACL header whose name ends in \"/\" lost its data to the headers after "
                 "it (an archive of Solaris tar)",
                 tar_entry(TarHeader("dir-with-posix-acls/", acl.size(), 'A'), acl) +
                     dir_entry("dir-with-posix-acls/") +
                     tar_entry(TarHeader("dir-with-posix-acls/f", acl.size(), 'A'), acl) +
                     file_entry("dir-with-posix-acls/f", "with an ACL"),
                 0,
                 {},
                 {{"dir-with-posix-acls", "d"}, {"dir-with-posix-acls/f", "f:with an ACL"}}});
    // The lengths add up to 20, just the size field, so comparing sums finds nothing wrong. But
    // each region's data starts on a block boundary, which puts the end of the second at 512 + 10
    // = 522. The file "after" shows that reading goes on at the right header.
    t.push_back(
        {"a sparse map needing more data than the entry holds was read past the entry's end "
         "(regions (0,10) and (1024,10) of 2048 bytes, a size field of 20)",
         gnu_sparse_header("old", 20, 2048, {{0, 10}, {1024, 10}}) + padded(std::string(20, 'o')) +
             pax_header(pax_10_records("pax", 2048)) +
             tar_entry(TarHeader("GNUSparseFile.0/pax", 512 + 20),
                       padded("2\n0\n10\n1024\n10\n") + std::string(20, 'p')) +
             file_entry("after", "a"),
         2,
         {BAD_EXTENDED, "old", BAD_EXTENDED, "pax"},
         {{"after", "f:a"}}});
    // The map promises two regions, and the second offset is "x". No "real" may appear in the
    // tree, not even empty.
    t.push_back({"a refused pax 1.0 sparse map left an empty file and named the pax header",
                 pax_header(pax_10_records("real", 3000), 'x', "PaxHeaders.0/real") +
                     tar_entry(TarHeader("GNUSparseFile.0/real", 512 + 512),
                               padded("2\n0\n512\nx\n") + std::string(512, 'r')) +
                     file_entry("after", "a"),
                 2,
                 {BAD_EXTENDED, "real"},
                 {{"after", "f:a"}}});
    // Mode 0750 differs from the default 0755, so it shows that d itself survived. A directory
    // entry named "x/." is still accepted and gives x its mode.
    t.push_back({"a file or link named \"d/.\" replaced the empty directory d",
                 tar_entry(with_mode(TarHeader("d/", 0, '5'), octal(0750, 7)), "") +
                     file_entry("d/.", "file") + dir_entry("e/") +
                     tar_entry(TarHeader("e/./", 0, '2').linkname("target"), "") +
                     tar_entry(with_mode(TarHeader("x/.", 0, '5'), octal(0700, 7)), ""),
                 2,
                 {CANT_CREATE, "d/.", CANT_CREATE, "e/./"},
                 {{"d", "d"}, {"e", "d"}, {"x", "d"}},
                 {{"d", 0750}, {"x", 0700}}});
    return t;
}

// "m:mode " is 7 characters, so the four octal digits start at index 7.
unsigned bits_in(const std::string& metadata) {
    // "m:mode 0644 mtime ..."
    return static_cast<unsigned>(std::stoul(metadata.substr(7, 4), nullptr, 8));
}

} // namespace

TEST(Regressions, MendedFaultsStayMendedWithOneThreadAndWithThreads) {
    // Child processes inherit the umask, so it has to be set before vorlix runs.
    mode_t umask_before = umask(022); // the modes the rows name
    std::string front;
    // No entry creates "front"; it comes from the paths of the files in it.
    Tree front_tree{{"front", "d"}};
    for (unsigned i = 0; i < FILES_IN_FRONT; ++i) {
        front += file_entry(in_front_name(i), std::to_string(i));
        front_tree[in_front_name(i)] = "f:" + std::to_string(i);
    }
    for (const Row& row : rows()) {
        TempDir dir;
        std::string archive = dir / "archive.tar";
        write_file(archive, front + row.entries + zero_blocks(2));
        FreshRun run = run_vorlix_both_ways(archive); // the threaded runs give the same
        Tree want = row.tree;
        // The trees are compared whole, so a leftover file fails the row as surely as a missing
        // one.
        want.insert(front_tree.begin(), front_tree.end());
        EXPECT_EQ(run.run.status, row.status) << row.fault << ": " << run.run.output;
        EXPECT_EQ(run.run.lines, row.lines) << row.fault << ": " << run.run.output;
        EXPECT_TRUE(run.tree == want)
            << row.fault << ": got " << describe_tree(run.tree) << ", want " << describe_tree(want);
        for (const auto& [path, mode] : row.modes) {
            auto got = run.metadata.find(path);
            // This has to stop the test, since the next check dereferences the iterator.
            ASSERT_NE(got, run.metadata.end()) << row.fault << ": " << path << " missing";
            EXPECT_EQ(bits_in(got->second), mode)
                << row.fault << ": " << path << ": got " << got->second << ", want mode "
                << std::oct << mode;
        }
    }
    umask(umask_before);
}
