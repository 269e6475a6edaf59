// Confinement beneath the starting directory, as one table run with each way of resolving
// paths (openat2 with RESOLVE_BENEATH, and the walk of one component at a time): links
// made by the archive, by an earlier run or by the user that lead outside are refused,
// links that stay inside are followed, entries replace what stands at their names, and
// permission bits and times come out as the archive says. Nothing outside the directory
// is created, changed or written through a link, in any row.
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The rows compare output line by line, and a skipped entry gives two lines: one of these
// messages, then the path alone. In the rows the constant is therefore followed by the path as a
// separate string.
const char UNSAFE[] = "vorlix: error - unsafe path, skipping file:";
const char CANT_CREATE[] = "vorlix: error - can't create file, skipping file:";
const char NO_DIRECTORY[] = "vorlix: error - unable to create directory";

// root/outside/sentinel, and the directory the runs happen in, root/l1/work-XXXXXX, so that
// "../../outside" from it is the outside directory and "../.." is root.
class Sandbox {
  public:
    // The initializer of outside_ reads root_, so root_ has to stay declared before it. The body
    // then builds the layout in order: l1 must exist before TMPDIR names it, and the work
    // directory before the first snapshot.
    Sandbox() : root_(), outside_(root_ / "outside") {
        mkdir(outside_.c_str(), 0755);
        mkdir((root_ / "l1").c_str(), 0755);
        write_file(outside_ + "/sentinel", "untouched\n");
        const char* saved = std::getenv("TMPDIR");
        // Copied before setenv runs, since changing the variable may invalidate the pointer getenv
        // returned.
        std::string previous = saved ? saved : "";
        setenv("TMPDIR", (root_ / "l1").c_str(), 1);
        // Held by pointer so that it can be built here, while TMPDIR points at root/l1. A plain
        // member would be constructed before the body and land elsewhere, and "../../outside"
        // would no longer lead to the outside directory.
        work_ = std::make_unique<TempDir>();
        if (saved)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
        // Taken last, because state() can leave out the work directory only once work_ exists, and
        // because creating that directory changes the mtime of l1.
        before_ = state();
    }
    const TempDir& work() const { return *work_; }
    const std::string& outside() const { return outside_; }
    // "" when nothing outside the work directory changed.
    std::string outside_changes() const {
        // On a difference both states are returned in full, so that the failure message shows
        // which path, content, mode or time moved.
        std::string now = state();
        return now == before_ ? "" : "outside was " + before_ + ", is now " + now;
    }

  private:
    // The tree of root without the work directory, with bits and times.
    std::string state() const {
        Tree tree = snapshot(root_.path());
        Tree meta = metadata_snapshot(root_.path());
        // The work directory's path relative to root, as the snapshot keys have it: the root path
        // and its slash are cut off, leaving l1/work-XXXXXX.
        std::string work_name = work_ ? work_->path().substr(root_.path().size() + 1) : "";
        std::string text;
        for (const auto& [path, value] : tree) {
            // Tests for a prefix, so it drops the work directory itself along with everything in
            // it. l1 stays in the text, so an entry that escapes by a single ".." still shows.
            if (!work_name.empty() && path.rfind(work_name, 0) == 0) continue;
            text += path + "=" + value + " " + meta[path] + "; ";
        }
        struct stat info;
        // The root's own mode is added by hand, so that bits applied to "../.." are noticed too.
        if (lstat(root_.path().c_str(), &info) == 0)
            text += "root mode " + std::to_string(info.st_mode & 07777);
        return text;
    }

    // Declared first so that it is constructed before outside_ needs it and destroyed after work_,
    // whose directory lies inside it.
    TempDir root_;
    std::string outside_;
    std::unique_ptr<TempDir> work_;
    std::string before_;
};

// The target goes into the 100-byte linkname field, which cuts longer text without notice, so a
// row's target, the absolute outside path included, must fit in it.
std::string symlink_entry(const std::string& name, const std::string& target) {
    return tar_entry(TarHeader(name, 0, '2').linkname(target), "");
}
// Typeflag 1 with no data. Unlike a symbolic link's text, the target here names a file that is
// looked up when the entry is extracted, so it is subject to the same confinement as the entry's
// own name.
std::string hard_link_entry(const std::string& name, const std::string& target) {
    return tar_entry(TarHeader(name, 0, '1').linkname(target), "");
}
std::string fifo_entry(const std::string& name) {
    return tar_entry(TarHeader(name, 0, '6'), "");
}
// octal_mode is copied into the field as it stands: seven digits are followed by the zero byte of
// the fill, and a row may pass bytes that are no digits at all. The size always matches data.
std::string with_mode(std::string_view name, const std::string& octal_mode, char type = '0',
                      std::string_view data = "") {
    return tar_entry(TarHeader(name, data.size(), type).field(tar_fields::mode, octal_mode), data);
}
// A file whose mtime field holds the value in base-256 (two's complement over 12 bytes).
std::string with_base256_mtime(std::string_view name, int64_t mtime) {
    std::string field(12, '\0');
    uint64_t bits = static_cast<uint64_t>(mtime);
    // Writes the low eight bytes big-endian into field[4] to field[11]. For 40000000000, which is
    // 0x9502F9000, bytes 7 to 11 become 09 50 2F 90 00 and bytes 4 to 6 stay zero.
    for (int i = 11; i >= 4; --i, bits >>= 8) field[i] = static_cast<char>(bits & 0xFF);
    char fill = mtime < 0 ? '\xff' : '\0';
    // Extends the sign into the four bytes above the 64-bit value, so -1 becomes twelve 0xFF
    // bytes. With zeros here a negative time would read as a huge positive one.
    for (int i = 0; i < 4; ++i) field[i] = fill;
    // The top bit of the first byte marks the field as base-256. A negative value has it already;
    // a positive one gets 0x80.
    field[0] = static_cast<char>(field[0] | 0x80);
    return tar_entry(TarHeader(name, 1).field(tar_fields::mtime, field), "t");
}

// The umask can only be read by setting it, so it is zero for a moment between the two calls. It
// belongs to the whole process: no other thread should be creating files meanwhile.
mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// "" when path has the permission bits, else what it has.
std::string bits_of(const std::string& path, unsigned want) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return path + ": missing";
    // The mask keeps the set-user-ID, set-group-ID and sticky bits, so a file left at 04755 does
    // not pass for 0755.
    unsigned got = info.st_mode & 07777;
    if (got == want) return "";
    char text[96];
    // A long path can cut the message short, but it stays non-empty and so still fails the row.
    std::snprintf(text, sizeof text, "%s: mode %04o, want %04o", path.c_str(), got, want);
    return text;
}

// The mtime the file system keeps for the given one (the kernel clamps what it cannot
// hold), found by setting it on a file of the same file system.
timespec kept_time(const std::string& dir, int64_t seconds, long nanoseconds) {
    // The probe lives in the work directory for the length of this call. Row checks run after the
    // run's tree has been captured, so it never shows up there, and outside_changes() ignores the
    // work directory.
    std::string probe = dir + "/.probe";
    write_file(probe, "");
    // The first element is the access time, left alone; the second is the mtime being tried.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    utimensat(AT_FDCWD, probe.c_str(), times, 0);
    struct stat info;
    stat(probe.c_str(), &info);
    unlink(probe.c_str());
    return info.st_mtim;
}

// Seconds and nanoseconds must both match exactly. lstat reads a symbolic link's own time rather
// than its target's.
std::string mtime_of(const std::string& path, timespec want) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return path + ": missing";
    if (info.st_mtim.tv_sec == want.tv_sec && info.st_mtim.tv_nsec == want.tv_nsec) return "";
    return path + ": mtime " + std::to_string(info.st_mtim.tv_sec) + "." +
           std::to_string(info.st_mtim.tv_nsec) + ", want " + std::to_string(want.tv_sec) + "." +
           std::to_string(want.tv_nsec);
}

// One case of the table. The archives all go into the same work directory, so lines collects the
// output of every run while tree is what stands after the last. Tree values are "d" for a
// directory, "p" for a FIFO, "f:" with the contents and "l:" with the link text.
struct Row {
    std::string what;
    std::function<void(const std::string& work, const std::string& outside)> setup;
    std::vector<std::string> archives; // extracted one after the other
    std::vector<std::string> lines;
    Tree tree;
    // Further checks of the work directory: "" or what is wrong.
    std::function<std::string(const std::string& work)> check = nullptr;
};

// The setup of rows that need none. The test calls setup without looking, and calling an empty
// std::function would throw; check, by contrast, may be left null.
void nothing(const std::string&, const std::string&) {}

// Builds the whole table for one sandbox, because link targets and wanted trees contain its
// absolute outside path. The number and order of rows do not depend on the argument, which lets
// the test pick rows by index.
std::vector<Row> rows(const std::string& outside) {
    // Read once for the table. The check lambdas copy it, since they are called after this
    // function has returned.
    const mode_t mask = current_umask();
    const std::string outside_file = outside + "/sentinel";
    std::vector<Row> t;

    // Links the archive makes, used as leading directories.
    t.push_back({"link to an absolute directory, then a file through it",
                 nothing,
                 {symlink_entry("a", outside) + file_entry("a/sentinel", "pwned")},
                 {UNSAFE, "a/sentinel"},
                 {{"a", "l:" + outside}}});
    // From the work directory "../.." is root, so an escape would create root/x. The link itself
    // is still made as the archive says; only going through it is refused.
    t.push_back({"link to ../.., then a file through it",
                 nothing,
                 {symlink_entry("a", "../..") + file_entry("a/x", "pwned")},
                 {UNSAFE, "a/x"},
                 {{"a", "l:../.."}}});
    // Each "a" leads back to the work directory, so the file lands at x and no directory named a
    // appears.
    t.push_back({"link to ., then a/a/a/x",
                 nothing,
                 {symlink_entry("a", ".") + file_entry("a/a/a/x", "in")},
                 {},
                 {{"a", "l:."}, {"x", "f:in"}}});
    // c1 leads to sub/up/c2, sub/up leads back to the work directory, and c2 leaves it. The first
    // link's text looks harmless, so the refusal has to come from following the whole chain.
    t.push_back(
        {"chain of links that ends outside",
         nothing,
         {dir_entry("sub/") + symlink_entry("sub/up", "..") + symlink_entry("c1", "sub/up/c2") +
          symlink_entry("c2", "../../outside") + file_entry("c1/sentinel", "pwned") +
          dir_entry("c1/made/")},
         {UNSAFE, "c1/sentinel", UNSAFE, "c1/made/"},
         {{"sub", "d"}, {"sub/up", "l:.."}, {"c1", "l:sub/up/c2"}, {"c2", "l:../../outside"}}});
    // The same shape with a harmless end: i1/y goes through sub/up/i2 to i2, then to sub, and is
    // written as sub/y.
    t.push_back(
        {"chain of links that stays inside",
         nothing,
         {dir_entry("sub/") + symlink_entry("sub/up", "..") + symlink_entry("i1", "sub/up/i2") +
          symlink_entry("i2", "sub") + file_entry("i1/y", "y")},
         {},
         {{"sub", "d"},
          {"sub/up", "l:.."},
          {"i1", "l:sub/up/i2"},
          {"i2", "l:sub"},
          {"sub/y", "f:y"}}});
    // A ".." in a link is no reason to refuse by itself: a/up climbs out of a but only as far as
    // the work directory, then enters b, so z becomes b/z.
    t.push_back({"link up from a subdirectory and back in",
                 nothing,
                 {dir_entry("a/") + dir_entry("b/") + file_entry("a/f", "f") +
                  symlink_entry("a/up", "../b") + file_entry("a/up/z", "z")},
                 {},
                 {{"a", "d"}, {"a/f", "f:f"}, {"a/up", "l:../b"}, {"b", "d"}, {"b/z", "f:z"}}});
    // A loop never leaves the directory, so it is not reported as unsafe. The one file entry gives
    // two messages: the leading directory cannot be made, then the file cannot be created.
    t.push_back({"loop of links",
                 nothing,
                 {symlink_entry("l1", "l2") + symlink_entry("l2", "l1") + file_entry("l1/x", "x")},
                 {NO_DIRECTORY, "l1", CANT_CREATE, "l1/x"},
                 {{"l1", "l:l2"}, {"l2", "l:l1"}}});
    t.push_back({"FIFO and directory through a link outside",
                 nothing,
                 {symlink_entry("a", outside) + fifo_entry("a/p") + dir_entry("a/d/")},
                 {UNSAFE, "a/p", UNSAFE, "a/d/"},
                 {{"a", "l:" + outside}}});

    // Links an earlier run or the user made.
    t.push_back({"two archives: the first makes links outside, the second writes through them",
                 nothing,
                 {symlink_entry("a", outside) + symlink_entry("b", "../../outside"),
                  file_entry("a/sentinel", "pwned") + file_entry("b/new", "pwned")},
                 {UNSAFE, "a/sentinel", UNSAFE, "b/new"},
                 {{"a", "l:" + outside}, {"b", "l:../../outside"}}});
    // Links that were there before the run get the same treatment as the archive's own: left in
    // place, but not followed outside.
    t.push_back({"the user's links outside, as leading directories",
                 [](const std::string& work, const std::string& out) {
                     // ASSERT_EQ needs a function returning void, and a failure leaves only this
                     // lambda: the test is marked failed but the row still runs.
                     ASSERT_EQ(symlink(out.c_str(), (work + "/u").c_str()), 0);
                     ASSERT_EQ(symlink("../../outside", (work + "/r").c_str()), 0);
                 },
                 {file_entry("u/sentinel", "pwned") + file_entry("r/new", "pwned")},
                 {UNSAFE, "u/sentinel", UNSAFE, "r/new"},
                 {{"u", "l:" + outside}, {"r", "l:../../outside"}}});
    t.push_back({"the user's link inside, as a leading directory",
                 [](const std::string& work, const std::string&) {
                     ASSERT_EQ(mkdir((work + "/real").c_str(), 0755), 0);
                     ASSERT_EQ(symlink("real", (work + "/v").c_str()), 0);
                 },
                 {file_entry("v/x", "x")},
                 {},
                 {{"real", "d"}, {"real/x", "f:x"}, {"v", "l:real"}}});

    // Hard links.
    t.push_back({"hard link to /etc/passwd: etc/passwd inside, missing",
                 nothing,
                 {hard_link_entry("h", "/etc/passwd") + file_entry("after", "a")},
                 {CANT_CREATE, "h"},
                 {{"after", "f:a"}}});
    // The message names the entry, h, although it is the target that leads outside.
    t.push_back({"hard link to ../x", nothing, {hard_link_entry("h", "../x")}, {UNSAFE, "h"}, {}});
    t.push_back({"hard link to a symbolic link pointing outside: the link itself",
                 nothing,
                 {symlink_entry("s", outside_file) + hard_link_entry("h", "s")},
                 {},
                 {{"s", "l:" + outside_file}, {"h", "l:" + outside_file}},
                 [](const std::string& work) {
                     // lstat is essential: stat would follow both links to the sentinel and give
                     // equal inodes even for two separate links. The tree cannot tell them apart
                     // either, as both have the same text.
                     struct stat s, h;
                     lstat((work + "/s").c_str(), &s);
                     lstat((work + "/h").c_str(), &h);
                     return s.st_ino == h.st_ino ? "" : "h is not a second name of s";
                 }});
    // Here the target leads outside through d. If the link were made, h would be a second name of
    // the sentinel, and later writes to h would change the file outside.
    t.push_back({"hard link through a link to outside",
                 nothing,
                 {symlink_entry("d", outside) + hard_link_entry("h", "d/sentinel")},
                 {UNSAFE, "h"},
                 {{"d", "l:" + outside}}});
    // The reverse case: the target t is inside, but the new name would be placed in the outside
    // directory.
    t.push_back({"hard link named through a link to outside",
                 nothing,
                 {symlink_entry("d", outside) + file_entry("t", "t") + hard_link_entry("d/h", "t")},
                 {UNSAFE, "d/h"},
                 {{"d", "l:" + outside}, {"t", "f:t"}}});
    t.push_back({"hard links: names of one file in two directories",
                 nothing,
                 {file_entry("a/t", "data") + hard_link_entry("a/h", "a/t") +
                  hard_link_entry("b/h", "a/t") + hard_link_entry("b/again", "/a/t")},
                 {},
                 {{"a", "d"},
                  {"a/t", "f:data"},
                  {"a/h", "f:data"},
                  {"b", "d"},
                  {"b/h", "f:data"},
                  {"b/again", "f:data"}},
                 [](const std::string& work) {
                     struct stat info;
                     lstat((work + "/a/t").c_str(), &info);
                     // The four names are a/t, a/h, b/h and b/again. Equal contents would also
                     // come from copies, so the link count is what proves one file; b/again also
                     // shows that a target's leading slash is dropped.
                     return info.st_nlink == 4
                                ? ""
                                : "a/t has " + std::to_string(info.st_nlink) + " names, want 4";
                 }});

    // What stands at the entry's name.
    t.push_back({"symbolic link entry over a file, an empty directory and a FIFO",
                 [](const std::string& work, const std::string&) {
                     write_file(work + "/f", "old");
                     ASSERT_EQ(mkdir((work + "/d").c_str(), 0755), 0);
                     ASSERT_EQ(mkfifo((work + "/p").c_str(), 0644), 0);
                 },
                 {symlink_entry("f", "t1") + symlink_entry("d", "t2") + symlink_entry("p", "t3")},
                 {},
                 {{"f", "l:t1"}, {"d", "l:t2"}, {"p", "l:t3"}}});
    // Only an empty directory gives way to a link entry. One with contents is kept whole and the
    // entry is reported.
    t.push_back({"symbolic link entry over a directory that holds something",
                 [](const std::string& work, const std::string&) {
                     ASSERT_EQ(mkdir((work + "/d").c_str(), 0755), 0);
                     write_file(work + "/d/keep", "k");
                 },
                 {symlink_entry("d", "t")},
                 {CANT_CREATE, "d"},
                 {{"d", "d"}, {"d/keep", "f:k"}}});
    // The link must be replaced, not opened: writing through it would overwrite the sentinel,
    // which outside_changes() would catch.
    t.push_back({"file entry over a link pointing outside",
                 [](const std::string& work, const std::string& out) {
                     ASSERT_EQ(symlink((out + "/sentinel").c_str(), (work + "/link").c_str()), 0);
                 },
                 {file_entry("link", "pwned")},
                 {},
                 {{"link", "f:pwned"}}});
    // The bits of d are still to be set when the link takes its name. Applied by name at the end,
    // through the link, they would turn the outside directory's mode into 0700.
    t.push_back({"link entry at the name of a directory still pending",
                 nothing,
                 {with_mode("d/", "0000700", '5') + symlink_entry("d", outside)},
                 {},
                 {{"d", "l:" + outside}}});
    t.push_back({"device entries never made",
                 nothing,
                 {tar_entry(TarHeader("c", 0, '3'), "") + tar_entry(TarHeader("b", 0, '4'), "")},
                 {CANT_CREATE, "c", CANT_CREATE, "b"},
                 {}});

    // Permission bits.
    t.push_back({"set-user-ID, set-group-ID and sticky bits never set",
                 nothing,
                 {with_mode("suid", "0004755", '0', "s") + with_mode("sgid", "0002755", '0', "g") +
                  with_mode("all", "0007777", '0', "a") + with_mode("sticky/", "0001777", '5') +
                  with_mode("fifo", "0004666", '6')},
                 {},
                 {{"suid", "f:s"}, {"sgid", "f:g"}, {"all", "f:a"}, {"sticky", "d"}, {"fifo", "p"}},
                 [mask](const std::string& work) {
                     // The helpers return "" on success, so the joined text is empty only if all
                     // five match. With a umask of 022 the wanted modes are 0755 four times and
                     // 0644 for the FIFO.
                     return bits_of(work + "/suid", 0755 & ~mask) +
                            bits_of(work + "/sgid", 0755 & ~mask) +
                            bits_of(work + "/all", 0777 & ~mask) +
                            bits_of(work + "/sticky", 0777 & ~mask) +
                            bits_of(work + "/fifo", 0666 & ~mask);
                 }});
    t.push_back({"mode 0000 and 0444: written in full all the same",
                 nothing,
                 {with_mode("none", "0000000", '0', "written") +
                  with_mode("read-only", "0000444", '0', "also")},
                 {},
                 {{"none", "f:written"}, {"read-only", "f:also"}},
                 [](const std::string& work) {
                     // Compared without the umask, so the row counts on one that leaves read bits
                     // alone, as 022 does.
                     return bits_of(work + "/none", 0) + bits_of(work + "/read-only", 0444);
                 }});
    // ro/ has no write bit, yet ro/g follows it in the archive. For a user other than root this
    // works only if the directory's final bits are held back until its files are in.
    t.push_back(
        {"private and read-only directories end as the archive says",
         nothing,
         {with_mode("private/", "0000700", '5') + file_entry("private/f", "f") +
          with_mode("ro/", "0000500", '5') + file_entry("ro/g", "g") +
          with_mode("open/", "0000777", '5')},
         {},
         {{"private", "d"}, {"private/f", "f:f"}, {"ro", "d"}, {"ro/g", "f:g"}, {"open", "d"}},
         [mask](const std::string& work) {
             return bits_of(work + "/private", 0700 & ~mask) + bits_of(work + "/ro", 0500 & ~mask) +
                    bits_of(work + "/open", 0777 & ~mask);
         }});
    // The pax record applies to the next entry, exists/. Creating exists/f afterwards updates the
    // directory's mtime, so the wanted time survives only if it is set after that.
    t.push_back({"a directory that exists gets the entry's bits and time",
                 [](const std::string& work, const std::string&) {
                     ASSERT_EQ(mkdir((work + "/exists").c_str(), 0755), 0);
                 },
                 {pax_header(pax_record("mtime", "1234567890.5")) +
                  with_mode("exists/", "0000750", '5') + file_entry("exists/f", "f")},
                 {},
                 {{"exists", "d"}, {"exists/f", "f:f"}},
                 [mask](const std::string& work) {
                     return bits_of(work + "/exists", 0750 & ~mask) +
                            mtime_of(work + "/exists", {1234567890, 500000000});
                 }});
    // The header promises 5000 bytes but only "abc" follows. The test appends two zero blocks to
    // every archive, and these 1024 bytes are taken as file data too, so the file ends with 3 +
    // 1024 bytes.
    t.push_back({"a directory still open when the archive is cut short gets its bits",
                 nothing,
                 {with_mode("d/", "0000700", '5') + TarHeader("d/f", 5000).block() + "abc"},
                 {"vorlix: error - unexpected end of file"},
                 {{"d", "d"}, {"d/f", "f:abc" + std::string(1024, '\0')}},
                 [mask](const std::string& work) { return bits_of(work + "/d", 0700 & ~mask); }});
    t.push_back({"a mode field that is no number gives 0666",
                 nothing,
                 {with_mode("bad", std::string(8, '\xff'), '0', "b")},
                 {},
                 {{"bad", "f:b"}},
                 [mask](const std::string& work) { return bits_of(work + "/bad", 0666 & ~mask); }});

    // Times.
    t.push_back(
        {"mtimes far in the past, negative and far in the future",
         nothing,
         {with_base256_mtime("past", -30000000000) + with_base256_mtime("negative", -1) +
          with_base256_mtime("future", 40000000000) + with_base256_mtime("beyond", INT64_MAX / 2)},
         {},
         {{"past", "f:t"}, {"negative", "f:t"}, {"future", "f:t"}, {"beyond", "f:t"}},
         [](const std::string& work) {
             // The wanted times go through kept_time because file systems differ in the range they
             // hold; INT64_MAX / 2, for one, is expected to come back clamped.
             return mtime_of(work + "/past", kept_time(work, -30000000000, 0)) +
                    mtime_of(work + "/negative", kept_time(work, -1, 0)) +
                    mtime_of(work + "/future", kept_time(work, 40000000000, 0)) +
                    mtime_of(work + "/beyond", kept_time(work, INT64_MAX / 2, 0));
         }});
    t.push_back({"fractional pax times on a file, a directory, a link and a FIFO",
                 nothing,
                 {pax_header(pax_record("mtime", "1700000000.123456789")) + dir_entry("d/") +
                  pax_header(pax_record("mtime", "1600000000.5")) + file_entry("d/f", "f") +
                  pax_header(pax_record("mtime", "-1.25")) + symlink_entry("d/l", "f") +
                  pax_header(pax_record("mtime", "1500000000.0000000019")) + fifo_entry("d/p")},
                 {},
                 {{"d", "d"}, {"d/f", "f:f"}, {"d/l", "l:f"}, {"d/p", "p"}},
                 [](const std::string& work) {
                     // The time of d comes from the first entry, though three more are then
                     // created inside it, so it too has to be set late.
                     return mtime_of(work + "/d", {1700000000, 123456789}) +
                            mtime_of(work + "/d/f", {1600000000, 500000000}) +
                            mtime_of(work + "/d/l", {-2, 750000000}) +
                            mtime_of(work + "/d/p", {1500000000, 1});
                 }});
    return t;
}

} // namespace

TEST(Confinement, EveryRowWithEitherWayOfResolving) {
    // Any path will do here, as only the number of rows is wanted.
    const size_t count = rows("/outside").size();
    // Both methods are named outright instead of BENEATH_AUTO, so that each is exercised whatever
    // the automatic choice would be.
    for (ResolveMethod method : {BENEATH_OPENAT2, BENEATH_WALK}) {
        const std::string how = method == BENEATH_OPENAT2 ? "openat2" : "walk";
        for (size_t i = 0; i < count; ++i) {
            // A fresh sandbox for each row and method, so nothing left by one row can hide or
            // cause a change in another.
            Sandbox box;
            const Row r = rows(box.outside())[i]; // rows name the sandbox's outside path
            r.setup(box.work().path(), box.outside());
            ConsumeResult got{};
            std::vector<std::string> lines;
            unsigned reported = 0;
            for (const std::string& archive : r.archives) {
                // Each archive gets its two end blocks here, so the rows leave them out. got is
                // overwritten every time, which leaves the tree of the last run; lines and counts
                // are gathered separately.
                got = consume_chunked(box.work(), archive + zero_blocks(2), 0, nullptr, method);
                lines.insert(lines.end(), got.lines.begin(), got.lines.end());
                reported += got.reported;
            }
            // Puts the totals back, so that check_outcome sees a row of several archives as a
            // single run.
            got.lines = lines;
            got.reported = reported;
            check_outcome(how + ": " + r.what, got, r.tree, r.lines);
            if (r.check) {
                EXPECT_EQ(r.check(box.work().path()), "") << how << ": " << r.what;
            }
            // Checked for every row, also those that expect no refusal, and after the row's own
            // check.
            EXPECT_EQ(box.outside_changes(), "") << how << ": " << r.what;
        }
    }
}
