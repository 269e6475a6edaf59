// Order under threads: archives whose entries depend on one another (the same name again
// and again, files before the directory entry that holds them, hard links to files just
// written, a directory swapped for a symbolic link, thousands of small files around a few
// large ones) and archives that fail in the middle (a CRC mismatch, input cut inside an
// entry, a damaged header, a write that fails in one writer, also before entries that
// would replace earlier ones) give, run after run with 2, 4 and 8 threads and with the
// count the CPUs decide (VORLIX_THREADS empty), what the single-threaded run gives: the same tree,
// contents, modes, times, link counts and targets, messages and status; and nothing outside the
// run's directory changes in any run. Each case runs as a plain tar and as a .tar.gz (the failures
// where they apply): the two paths hand entries to the writers differently.
#include "reliability/machine_faults.h"
#include "reliability/reliability_support.h"
#include "support/deflate_builder.h"
#include "support/thread_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>

using namespace reliability;

namespace {

// Repetitions of each threaded run; ThreadSanitizer makes every run many times slower,
// and it sees a race in one run as well as in thirty.
#if defined(__SANITIZE_THREAD__)
constexpr int RUNS = 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int RUNS = 6;
#else
constexpr int RUNS = 30;
#endif
#else
constexpr int RUNS = 30;
#endif

// An archive time well before any run, so that a time restored from the archive never
// passes for one taken at run time.
constexpr uint64_t T = 1500000000;

const std::string DISK_FULL = "vorlix: error - can't write file, disk full?";

// ---- entries ----

std::string entry(char type, const std::string& name, unsigned mode, uint64_t mtime,
                  const std::string& data = "", const std::string& link = "") {
    TarHeader header(name, data.size(), type);
    header.field(tar_fields::mode, octal(mode, 7)).field(tar_fields::mtime, octal(mtime, 11));
    if (!link.empty()) header.linkname(link);
    return tar_entry(header, data);
}
std::string file(const std::string& name, const std::string& data, unsigned mode = 0644,
                 uint64_t mtime = T) {
    return entry('0', name, mode, mtime, data);
}
std::string directory(const std::string& name, unsigned mode = 0755, uint64_t mtime = T) {
    return entry('5', name + "/", mode, mtime);
}
std::string symlink_to(const std::string& name, const std::string& target) {
    return entry('2', name, 0777, T + 1, "", target);
}
std::string hard_link(const std::string& name, const std::string& target) {
    return entry('1', name, 0644, T + 2, "", target);
}
std::string end() {
    return zero_blocks(2);
}

// ---- what the single-threaded run must show for a case to mean something ----

// Checks on the single-threaded run: "" or what is wrong.
using Check = std::function<std::string(const FreshRun&)>;

// What holds() wants at a path where nothing may stand.
const std::string ABSENT = "(absent)";

// Each path holds what snapshot shows (want, when given; ABSENT: nothing is there) and
// what metadata_snapshot shows (meta, when given).
Check holds(std::vector<std::tuple<std::string, std::string, std::string>> paths) {
    return [paths](const FreshRun& run) {
        std::string faults;
        for (const auto& [path, want, meta] : paths) {
            auto got = run.tree.find(path);
            bool absent = want == ABSENT;
            if (!want.empty() &&
                (absent ? got != run.tree.end() : got == run.tree.end() || got->second != want))
                faults += " " + path + " is " +
                          (got == run.tree.end() ? "missing" : got->second.substr(0, 40)) +
                          (absent ? ", want nothing there;" : ";");
            auto got_meta = run.metadata.find(path);
            if (!meta.empty() && (got_meta == run.metadata.end() || got_meta->second != meta))
                faults += " " + path + " has " +
                          (got_meta == run.metadata.end() ? "nothing" : got_meta->second) +
                          ", want " + meta + ";";
        }
        return faults;
    };
}
std::string meta(unsigned mode, uint64_t mtime, unsigned links = 1) {
    char text[96];
    std::snprintf(text, sizeof text, "m:mode %04o mtime %llu.000000000 links %u", mode,
                  static_cast<unsigned long long>(mtime), links);
    return text;
}

// ---- the archives ----

// Twenty names each a small file, a large one of another mode, a directory, a symbolic
// link and a small file again, round after round; one name 40 times, large and small
// files by turns; a name that becomes a directory with a file in it and then a file
// (refused: a directory that holds something is not replaced).
std::string same_names() {
    std::string tar;
    for (unsigned round = 0; round < 5; ++round)
        for (unsigned k = 0; k < 20; ++k) {
            std::string name = "n" + std::to_string(k);
            switch (round) {
            case 0:
                tar += file(name, text_pattern(100 + k, k), 0644, T + k);
                break;
            case 1:
                tar += file(name, byte_pattern(200000 + k * 1000, k), 0600, T + 100);
                break;
            case 2:
                tar += directory(name, 0750, T + 200);
                break;
            case 3:
                tar += symlink_to(name, "n" + std::to_string((k + 1) % 20));
                break;
            default:
                tar += file(name, "last " + name, 0640, T + 300 + k);
                break;
            }
        }
    for (unsigned i = 0; i <= 40; ++i)
        tar += file("x", i % 2 ? byte_pattern(300000, i) : std::to_string(i), 0600 + i % 2 * 0155,
                    T + i);
    tar += file("y", "a file first") + directory("y") + file("y/z", "inside") +
           file("y", "a file again", 0600, T + 7);
    return tar + end();
}
std::string same_names_check(const FreshRun& run) {
    return holds({{"n0", "f:last n0", meta(0640, T + 300)},
                  {"n19", "f:last n19", meta(0640, T + 319)},
                  {"x", "f:40", meta(0600, T + 40)},
                  {"y", "d", ""},
                  {"y/z", "f:inside", ""}})(run);
}

// Files first, then the directory entries holding them (each with its own mode and
// time), in twenty trees; a read-only directory (0555) with files before and after its
// entry and a directory made inside it afterwards.
std::string later_directories() {
    std::string tar;
    for (unsigned d = 0; d < 20; ++d) {
        std::string top = "top" + std::to_string(d);
        for (unsigned i = 0; i < 10; ++i)
            tar += file(top + "/sub/f" + std::to_string(i), text_pattern(i * 400 + d, i));
        tar += file(top + "/big", byte_pattern(150000, d));
        tar += directory(top + "/sub", 0700, T + 1000 + d);
        tar += directory(top, 0751, T + 2000 + d);
    }
    tar += file("ro/a", "before") + directory("ro", 0555, T + 3000) + file("ro/b", "after") +
           file("ro/c/d", "below, after");
    return tar + end();
}
std::string later_directories_check(const FreshRun& run) {
    return holds({{"top0", "d", meta(0751, T + 2000)},
                  {"top19/sub", "d", meta(0700, T + 1019)},
                  {"ro", "d", meta(0555, T + 3000)},
                  {"ro/b", "f:after", ""},
                  {"ro/c/d", "f:below, after", ""}})(run);
}

// A large file and links to it right after it; forty small files each followed by a link
// to it; a link to a link's name; a link into a directory; a linked name that is then
// replaced by a new file (the link keeps the old one).
std::string hard_links() {
    std::string tar = file("big", byte_pattern(3 << 20, 3)) + hard_link("big.1", "big") +
                      hard_link("big.2", "big");
    for (unsigned i = 0; i < 40; ++i) {
        std::string name = "s" + std::to_string(i);
        tar += file(name, text_pattern(i * 37, i)) + hard_link(name + ".l", name);
    }
    tar += hard_link("chain", "big.1");
    tar += directory("dir") + file("dir/m", byte_pattern(1 << 20, 5), 0600) +
           hard_link("dir/m.l", "dir/m") + hard_link("m.l", "dir/m");
    tar += file("t", "first") + hard_link("h", "t") + file("t", "second") + file("after", "a");
    return tar + end();
}
std::string hard_links_check(const FreshRun& run) {
    return holds({{"big.2", "f:" + byte_pattern(3 << 20, 3), meta(0644, T, 4)},
                  {"m.l", "", meta(0600, T, 3)},
                  {"h", "f:first", meta(0644, T, 1)},
                  {"t", "f:second", meta(0644, T, 1)}})(run);
}

// Directory "d" with files, then "d" a symbolic link to another directory of the tree and
// entries through it (refused: a directory that holds something is not replaced); a large
// file and an empty directory each replaced by a link to that directory, with entries
// through them; then links out of the run's directory (one at the top, one deeper)
// with files, a directory and a hard link through them, which are refused.
std::string symlink_swap() {
    std::string tar = directory("d") + file("d/f1", "one") + file("d/f2", byte_pattern(90000, 2)) +
                      directory("e") + file("e/g", "g") + symlink_to("d", "e") +
                      file("d/x", "through the link") + file("d/y", byte_pattern(70000, 4));
    tar += file("w", byte_pattern(500000, 6)) + symlink_to("w", "e") + file("w/x1", "via w") +
           directory("d2") + symlink_to("d2", "e") + file("d2/x2", byte_pattern(80000, 7));
    tar += symlink_to("out", "../outside") + file("out/evil", "escaped") +
           file("out/sub/evil", "escaped") + hard_link("out/hl", "e/g");
    tar += directory("inner") + symlink_to("inner/up", "../../outside") +
           file("inner/up/evil", "escaped") + directory("inner/up/made") + file("last", "last");
    return tar + end();
}
std::string symlink_swap_check(const FreshRun& run) {
    return holds({{"e/g", "f:g", ""},
                  {"e/x1", "f:via w", ""},
                  {"e/x2", "f:" + byte_pattern(80000, 7), ""},
                  {"w", "l:e", ""},
                  {"last", "f:last", ""}})(run);
}

// 3,000 small files in 60 directories two levels deep (half of the directory entries
// before their files, half after), and three large files among them.
std::string many_files() {
    std::string tar;
    for (unsigned k = 0; k < 30; ++k) tar += directory("p" + std::to_string(k), 0750, T + k);
    for (unsigned i = 0; i < 3000; ++i) {
        std::string dir = "p" + std::to_string(i % 30) + "/q" + std::to_string(i % 2);
        tar += file(dir + "/f" + std::to_string(i), text_pattern(i % 1500, i), 0600 + i % 3 * 040,
                    T + i);
        if (i == 750) tar += file("large1", byte_pattern(4 << 20, 1));
        if (i == 1500) tar += file("p0/large2", text_pattern(6 << 20, 2));
        if (i == 2250) tar += file("large3", byte_pattern(3 << 20, 3));
    }
    for (unsigned k = 0; k < 30; ++k)
        for (unsigned j = 0; j < 2; ++j)
            tar += directory("p" + std::to_string(k) + "/q" + std::to_string(j), 0700, T + 9 + j);
    return tar + end();
}
std::string many_files_check(const FreshRun& run) {
    return holds({{"p0/q1", "d", meta(0700, T + 10)},
                  {"p29/q0", "d", meta(0700, T + 9)},
                  {"large3", "f:" + byte_pattern(3 << 20, 3), ""},
                  {"p29/q1/f2999", "f:" + text_pattern(2999 % 1500, 2999),
                   meta(0600 + 2999 % 3 * 040, T + 2999)}})(run);
}

// Twenty files to start the writers, then a directory the run makes, whose files writers
// create, followed by entries that need them created: the same names again, a directory
// and a path through a file in place of files just created, a hard link to one, a large
// file in place of a small one; a directory of 300 files that several writers share; the
// directory's own entry again, after all of it; a symbolic link to the large directory
// with a file through it, and a file of that directory given again.
std::string fresh_directory() {
    std::string tar;
    for (unsigned i = 0; i < 20; ++i) tar += file("pre/" + std::to_string(i), text_pattern(50, i));
    tar += directory("n", 0755, T + 1);
    for (unsigned i = 0; i < 30; ++i)
        tar += file("n/f" + std::to_string(i), text_pattern(200 + i, i), 0644, T + i);
    for (unsigned i = 0; i < 10; ++i)
        tar += file("n/f" + std::to_string(i), "again " + std::to_string(i), 0600, T + 40 + i);
    tar += directory("n/f10", 0700, T + 60) + file("n/f10/inner", "inner") +
           file("n/f11/x", "through a file") + hard_link("n/h", "n/f12") +
           file("n/f13", byte_pattern(300000, 13), 0640, T + 70);
    tar += directory("n/big", 0750, T + 80);
    for (unsigned i = 0; i < 300; ++i)
        tar += file("n/big/" + std::to_string(i), text_pattern(i % 700, i), 0644, T + i);
    tar += file("n/after", "after the large directory") + directory("n", 0700, T + 5) +
           symlink_to("n/l", "big") + file("n/l/300", "through a link") +
           file("n/big/0", "again, by its own name");
    return tar + end();
}
std::string fresh_directory_check(const FreshRun& run) {
    return holds({{"n", "d", meta(0700, T + 5)},
                  {"n/f0", "f:again 0", meta(0600, T + 40)},
                  {"n/f29", "f:" + text_pattern(229, 29), meta(0644, T + 29)},
                  {"n/f10", "d", meta(0700, T + 60)},
                  {"n/f10/inner", "f:inner", ""},
                  {"n/f11", "f:" + text_pattern(211, 11), ""},
                  {"n/f11/x", ABSENT, ""},
                  {"n/h", "f:" + text_pattern(212, 12), meta(0644, T + 12, 2)},
                  {"n/f13", "f:" + byte_pattern(300000, 13), meta(0640, T + 70)},
                  {"n/big/299", "f:" + text_pattern(299, 299), meta(0644, T + 299)},
                  {"n/big/300", "f:through a link", ""},
                  {"n/big/0", "f:again, by its own name", ""}})(run);
}

// No directory entries at all, as an archive of a list of files has them: twenty files to
// start the writers, then 40 directories three levels deep made for the files in them,
// with entries through names just created as files (one small, one large), the same names
// again after the walk left their directory and came back, and the directory entries of
// some of them at the end.
std::string files_only() {
    std::string tar;
    for (unsigned i = 0; i < 20; ++i) tar += file("pre/" + std::to_string(i), text_pattern(50, i));
    for (unsigned d = 0; d < 40; ++d) {
        std::string dir =
            "t/" + std::to_string(d % 4) + "/m" + std::to_string(d % 10) + "/d" + std::to_string(d);
        for (unsigned i = 0; i < 8; ++i)
            tar += file(dir + "/f" + std::to_string(i), text_pattern(100 + d * 8 + i, d + i), 0644,
                        T + d);
        if (d == 5) tar += file(dir + "/big", byte_pattern(400000, d));
        if (d % 10 == 3) tar += file(dir + "/f1/x/y", "through a file");
        if (d == 5) tar += file(dir + "/big/x", "through a large file");
        if (d % 10 == 7) tar += file("t/0/m0/d0/f2", "again " + std::to_string(d), 0600, T + 90);
    }
    tar += directory("t/0/m0", 0700, T + 7) + directory("t/3", 0750, T + 8);
    return tar + end();
}
std::string files_only_check(const FreshRun& run) {
    return holds({{"t/0/m0", "d", meta(0700, T + 7)},
                  {"t/3", "d", meta(0750, T + 8)},
                  {"t/0/m0/d0/f2", "f:again 37", meta(0600, T + 90)},
                  {"t/3/m9/d39/f7", "f:" + text_pattern(100 + 39 * 8 + 7, 46), meta(0644, T + 39)},
                  {"t/3/m3/d3/f1", "f:" + text_pattern(100 + 3 * 8 + 1, 4), ""},
                  {"t/3/m3/d3/f1/x", ABSENT, ""},
                  {"t/1/m5/d5/big", "f:" + byte_pattern(400000, 5), ""},
                  {"t/1/m5/d5/big/x", ABSENT, ""}})(run);
}

// Files named "f25" cannot be created (no room for another inode): in the directory the
// writers start in, in a later one, and at the top; a refused name between them. Each is
// reported in its place, and the run goes on.
const char CANNOT_CREATE[] = "f25";
std::string creation_failures() {
    std::string tar;
    for (const char* dir : {"c/", "d/", ""}) {
        for (unsigned i = 0; i < 40; ++i)
            tar += file(dir + std::string("f") + std::to_string(i), text_pattern(300 + i, i));
        tar += file("../up", "refused");
    }
    return tar + end();
}
std::string creation_failures_check(const FreshRun& run) {
    std::vector<std::string> want;
    for (const char* dir : {"c/", "d/", ""})
        for (const char* line : {"vorlix: error - can't create file, skipping file:", "",
                                 "vorlix: error - unsafe path, skipping file:", "../up"})
            want.push_back(*line ? line : dir + std::string(CANNOT_CREATE));
    if (run.run.lines != want) return "messages" + joined(run.run.lines);
    return holds({{"c/f24", "f:" + text_pattern(324, 24), ""},
                  {"c/f25", ABSENT, ""},
                  {"d/f39", "f:" + text_pattern(339, 39), ""}})(run);
}

// 200 small files, "victim" (600 KB) and 200 more, in parts, so that damage can be put
// in the middle.
// Where the writes of "victim" fail: in its last piece, so that the walker may have gone
// on to later entries by then.
constexpr uint64_t VICTIM_FAILS_AT = 500000;

struct FailureTar {
    std::string before, victim_header, victim_data, after;
    explicit FailureTar(size_t victim_size = 600000) {
        for (unsigned i = 0; i < 200; ++i)
            before += file("a/" + std::to_string(i), text_pattern(i * 7, i));
        before += file("a/big", byte_pattern(1 << 20, 7));
        victim_data = byte_pattern(victim_size, 8);
        victim_header = TarHeader("victim", victim_data.size()).block();
        for (unsigned i = 0; i < 200; ++i)
            after += file("b/" + std::to_string(i), text_pattern(i * 7, i + 500));
        after += end();
    }
    std::string whole() const {
        return before + victim_header + victim_data + padding_after(victim_data.size()) + after;
    }
};

std::string cut_inside_victim() {
    FailureTar t;
    return t.before + t.victim_header + t.victim_data.substr(0, 250000);
}
std::string damaged_victim_header() {
    FailureTar t;
    return t.before + TarHeader("victim", t.victim_data.size()).checksum(CHECKSUM_BAD).block() +
           t.victim_data + padding_after(t.victim_data.size()) + t.after;
}
std::string whole_failure_tar() {
    return FailureTar().whole();
}
// After "victim", entries that would change what came before it: files of the same names
// with other contents, a large file replaced by a link, a hard link to a file before, the
// directory's entry with another mode and time, a directory made in its place.
std::string failure_tar_with_replacements_after(size_t victim_size) {
    FailureTar t(victim_size);
    std::string after;
    for (unsigned i = 0; i < 10; ++i)
        after += file("a/" + std::to_string(i), "replaced", 0600, T + 50);
    after += symlink_to("a/big", "a/0") + hard_link("a/hl", "a/1") + directory("a", 0700, T + 60) +
             directory("a/10") + file("a/10/in", "in");
    return t.before + t.victim_header + t.victim_data + padding_after(t.victim_data.size()) +
           after + t.after;
}
std::string large_victim_with_replacements_after() {
    return failure_tar_with_replacements_after(600000);
}
std::string small_victim_with_replacements_after() {
    return failure_tar_with_replacements_after(3000);
}
// The member's trailer with its CRC changed.
std::string spoiled_crc(std::string gz) {
    gz[gz.size() - 8] = static_cast<char>(gz[gz.size() - 8] ^ 1);
    return gz;
}
std::string crc_mismatch_at_the_end() {
    return spoiled_crc(gzip_of(whole_failure_tar()));
}
std::string crc_mismatch_in_the_first_member() {
    FailureTar t;
    return spoiled_crc(gzip_of(t.before + t.victim_header)) +
           gzip_of(t.victim_data + padding_after(t.victim_data.size()) + t.after);
}
std::string gzip_cut_in_the_middle() {
    std::string gz = gzip_of(whole_failure_tar());
    return gz.substr(0, gz.size() / 2);
}
std::string cut_check(const FreshRun& run) {
    return holds({{"a/199", "f:" + text_pattern(199 * 7, 199), ""},
                  {"victim", "f:" + byte_pattern(250000, 8), ""},
                  {"b/0", ABSENT, ""}})(run);
}
std::string damaged_check(const FreshRun& run) {
    return holds({{"a/big", "f:" + byte_pattern(1 << 20, 7), ""}})(run);
}
std::string crc_check(const FreshRun& run) {
    return holds({{"a/big", "f:" + byte_pattern(1 << 20, 7), ""}})(run);
}
// What came before "victim" stays as it was; victim holds what was written of it.
std::string replacements_check(const FreshRun& run, uint64_t victim_bytes) {
    return holds({{"a/0", "f:" + text_pattern(0, 0), meta(0644, T)},
                  {"a/9", "f:" + text_pattern(9 * 7, 9), meta(0644, T)},
                  {"a/big", "f:" + byte_pattern(1 << 20, 7), meta(0644, T)},
                  {"a/10", "f:" + text_pattern(10 * 7, 10), ""},
                  {"a/hl", ABSENT, ""},
                  {"victim", "f:" + byte_pattern(victim_bytes, 8), ""}})(run);
}
std::string large_victim_check(const FreshRun& run) {
    return replacements_check(run, VICTIM_FAILS_AT);
}
std::string small_victim_check(const FreshRun& run) {
    return replacements_check(run, 0);
}
std::string write_error_check(const FreshRun& run) {
    return holds({{"a/199", "f:" + text_pattern(199 * 7, 199), ""},
                  {"victim", "f:" + byte_pattern(VICTIM_FAILS_AT, 8), ""},
                  {"b/0", ABSENT, ""}})(run);
}

// More made around "victim" than the run's record of what may still have to be removed
// holds at once: 300 small files in 30 directories the run makes, "victim", then 1,200
// directories and a file in each of the first ten. The record fills while "victim" is
// written: what came after it goes, what came before stays.
std::string journal_filled_around_victim() {
    FailureTar t;
    std::string before;
    for (unsigned i = 0; i < 300; ++i)
        before += file("m" + std::to_string(i % 30) + "/" + std::to_string(i),
                       text_pattern(i % 400, i), 0644, T + i);
    std::string after;
    for (unsigned i = 0; i < 1200; ++i) after += directory("c/" + std::to_string(i), 0700, T);
    for (unsigned i = 0; i < 10; ++i) after += file("c/" + std::to_string(i) + "/in", "in");
    return before + t.victim_header + t.victim_data + padding_after(t.victim_data.size()) + after +
           end();
}
std::string journal_filled_check(const FreshRun& run) {
    return holds({{"m0/0", "f:" + text_pattern(0, 0), meta(0644, T)},
                  {"m29/299", "f:" + text_pattern(299, 299), meta(0644, T + 299)},
                  {"victim", "f:" + byte_pattern(VICTIM_FAILS_AT, 8), ""},
                  {"c/0", ABSENT, ""},
                  {"c/1199", ABSENT, ""}})(run);
}

// Every write of "victim" short: the file is whole all the same.
std::string short_writes_check(const FreshRun& run) {
    return holds({{"victim", "f:" + byte_pattern(600000, 8), meta(0644, 0)},
                  {"b/199", "f:" + text_pattern(199 * 7, 199 + 500), ""}})(run);
}

// ---- directories reached by other names, modes that forbid entries, room that runs out ----

// Twenty small files to start the writers and one large enough to go to a writer of its
// own whatever the CPUs, in dir: what comes after them comes while they are written.
std::string writers_busy(const std::string& dir) {
    std::string tar;
    for (unsigned i = 0; i < 20; ++i)
        tar += file(dir + "/w" + std::to_string(i), text_pattern(3000 + i, i), 0644, T + i);
    return tar + file(dir + "/large", byte_pattern(130000, 9));
}

// A directory given its bits and time when the walk leaves it, then reached again by
// another name: a symbolic link the archive made ("s" -> "d"), one that names its own
// directory ("f/k" -> "."), and, when made by the user beforehand, "alias" -> "real".
// Files made through them change the directory's time after it was set, while files before
// them are still being written; then "victim" (a file size limit stops the run there), and
// more through the aliases after it.
std::string aliased_directories() {
    std::string tar = writers_busy("pre");
    tar += directory("d", 0755, T + 10) + file("d/a", "a") + symlink_to("s", "d");
    tar += directory("real", 0750, T + 40) + file("real/a", "a");
    tar += writers_busy("mid"); // leaves d and real: their bits and times are set
    tar += file("s/x", "through s") + file("s/large", byte_pattern(120000, 4));
    tar += file("alias/x", "through alias") + file("alias/large", byte_pattern(110000, 6));
    tar += directory("f", 0750, T + 20) + symlink_to("f/k", ".") + file("f/k/up", "up") +
           file("f/k/large", byte_pattern(100000, 5)) + writers_busy("g");
    tar += file("victim", byte_pattern(300000, 8));
    tar += file("s/late1", byte_pattern(90000, 1)) + file("s/late2", "late") +
           file("alias/late", "late") + file("f/k/late", "late") + writers_busy("post");
    return tar + end();
}
void make_alias(const std::string& work) {
    mkdir((work + "/real").c_str(), 0755);
    symlink("real", (work + "/alias").c_str());
}
std::string aliased_check(const FreshRun& run) {
    return holds({{"d/x", "f:through s", ""},
                  {"real/x", "f:through alias", ""},
                  {"f/up", "f:up", ""},
                  {"d/late1", "f:" + byte_pattern(90000, 1), ""},
                  {"post/large", "f:" + byte_pattern(130000, 9), ""}})(run);
}
// Under a file size limit of 200000 bytes: the run ends at "victim"; d keeps the time of
// the file made in it through s, nothing after victim is there.
std::string aliased_failure_check(const FreshRun& run) {
    return holds({{"d/x", "f:through s", ""},
                  {"victim", "f:" + byte_pattern(200000, 8), ""},
                  {"d/late1", ABSENT, ""},
                  {"post", ABSENT, ""}})(run);
}

// Directories whose bits forbid entries once the walk has left them (0500, 0555, 0000),
// and entries that come through them afterwards: a subdirectory and a path below it, a
// file, a hard link whose target lies in one. Without root rights each is refused, as a
// single-threaded run refuses it; with them, each is made.
std::string forbidding_directories() {
    std::string tar = writers_busy("pre");
    tar += directory("a", 0500, T + 1) + file("a/f", "f") + directory("r", 0555, T + 2) +
           file("r/in", "in") + directory("z", 0000, T + 3) + file("z/g", "g");
    tar += directory("c", 0755, T + 4) + writers_busy("c");
    tar += directory("a/s", 0755, T + 5) + file("a/s/x/y", "y") + file("r/late", "late") +
           file("r/large", byte_pattern(100000, 2)) + hard_link("h", "z/g") +
           file("z/after", "after") + writers_busy("post");
    return tar + end();
}

// Files of 100 KB and small ones, 6 MB in all, for a file system with room for 2 MB of
// them, or for 150 names: the run ends at the first write there is no room for (and a
// creation there is no room for is reported and the run goes on).
std::string more_than_fits() {
    std::string tar;
    for (unsigned i = 0; i < 60; ++i) {
        tar += file("big/" + std::to_string(i), byte_pattern(100000, i));
        tar += file("small/" + std::to_string(i / 10) + "/" + std::to_string(i),
                    text_pattern(i * 11, i));
        tar += file("small/" + std::to_string(i / 10) + "/n" + std::to_string(i), "n");
    }
    return tar + end();
}

// ---- the table ----

enum Form { TAR, TAR_GZ, AS_BUILT };

struct Case {
    std::string name;                   // the test's name
    std::function<std::string()> build; // a tar, or the input itself (AS_BUILT)
    Form form;
    int status; // of the single-threaded run
    Check check;
    int64_t victim_fails_at;     // >= 0: "victim"'s writes fail from that byte on (traced runs)
    bool short_writes = false;   // every write of "victim" comes back short (traced runs)
    bool creation_fails = false; // files named CANNOT_CREATE cannot be made (traced runs)
    bool copies_refused = false; // copy_file_range fails as between file systems (traced)
    // Untraced runs in a child of their own: as a user without root rights (where the
    // tests run as root, uid 65534), under a file size limit, on a small tmpfs mounted
    // with these options (root only), in a directory set up first.
    bool unprivileged = false;
    rlim_t file_size_limit = RLIM_INFINITY;
    const char* tmpfs = nullptr;
    void (*before)(const std::string& work) = nullptr;

    bool traced() const {
        return victim_fails_at >= 0 || short_writes || creation_fails || copies_refused;
    }
    bool in_child() const { return traced() || unprivileged || file_size_limit != RLIM_INFINITY; }
};

std::vector<Case> cases() {
    std::vector<Case> table;
    auto both = [&table](const std::string& name, std::string (*build)(), int status, Check check,
                         int64_t victim_fails_at = -1) {
        table.push_back({name + "_tar", build, TAR, status, check, victim_fails_at});
        table.push_back({name + "_tar_gz", build, TAR_GZ, status, check, victim_fails_at});
    };
    both("same_names", same_names, 2, same_names_check);
    both("files_before_their_directories", later_directories, 0, later_directories_check);
    both("hard_links_to_files_just_written", hard_links, 0, hard_links_check);
    both("symlink_swapped_in_and_links_out", symlink_swap, 2, symlink_swap_check);
    both("thousands_of_small_files_and_large_ones", many_files, 0, many_files_check);
    both("files_writers_create_in_a_directory_just_made", fresh_directory, 2,
         fresh_directory_check);
    both("files_only_in_directories_made_for_them", files_only, 2, files_only_check);
    for (Form form : {TAR, TAR_GZ}) {
        table.push_back(
            {std::string("files_that_cannot_be_created") + (form == TAR ? "_tar" : "_tar_gz"),
             creation_failures, form, 2, creation_failures_check, -1});
        table.back().creation_fails = true;
    }
    both("input_cut_inside_an_entry", cut_inside_victim, 2, cut_check);
    both("damaged_header_in_the_middle", damaged_victim_header, 2, damaged_check);
    both("write_error_in_one_file", whole_failure_tar, 2, write_error_check, VICTIM_FAILS_AT);
    both("write_error_in_a_large_file_before_entries_that_replace_earlier_ones",
         large_victim_with_replacements_after, 2, large_victim_check, VICTIM_FAILS_AT);
    both("write_error_while_the_record_of_what_to_remove_fills", journal_filled_around_victim, 2,
         journal_filled_check, VICTIM_FAILS_AT);
    both("write_error_in_a_small_file_before_entries_that_replace_earlier_ones",
         small_victim_with_replacements_after, 2, small_victim_check, 0);
    for (Form form : {TAR, TAR_GZ})
        table.push_back(
            {std::string("short_writes_of_a_large_file") + (form == TAR ? "_tar" : "_tar_gz"),
             whole_failure_tar, form, 0, short_writes_check, -1, true});
    // A plain archive from a file: its content is copied from the archive in the kernel
    // where the file systems allow it, else read and written.
    table.push_back({"copies_refused_by_the_file_systems_tar", whole_failure_tar, TAR, 0,
                     short_writes_check, -1});
    table.back().copies_refused = true;
    table.push_back(
        {"crc_mismatch_at_the_end", crc_mismatch_at_the_end, AS_BUILT, 2, crc_check, -1});
    table.push_back({"crc_mismatch_in_the_first_of_two_members", crc_mismatch_in_the_first_member,
                     AS_BUILT, 2, crc_check, -1});
    table.push_back({"gzip_cut_in_the_middle", gzip_cut_in_the_middle, AS_BUILT, 2, Check{}, -1});
    // Each of the following as a plain tar and as a .tar.gz, set up by `set`.
    auto add = [&table](const std::string& name, std::string (*build)(), int status, Check check,
                        auto set) {
        for (Form form : {TAR, TAR_GZ}) {
            table.push_back(
                {name + (form == TAR ? "_tar" : "_tar_gz"), build, form, status, check, -1});
            set(table.back());
        }
    };
    add("directories_reached_through_links_after_their_time_was_set", aliased_directories, 0,
        aliased_check, [](Case& c) { c.before = make_alias; });
    add("directories_reached_through_links_and_a_write_past_the_size_limit", aliased_directories, 2,
        aliased_failure_check, [](Case& c) {
            c.before = make_alias;
            c.file_size_limit = 200000;
        });
    add("directories_whose_bits_forbid_later_entries_as_root", forbidding_directories, 0, Check{},
        [](Case&) {});
    add("directories_whose_bits_forbid_later_entries_without_root_rights", forbidding_directories,
        2, Check{}, [](Case& c) { c.unprivileged = true; });
    add("a_file_system_full_of_blocks", more_than_fits, 2, Check{},
        [](Case& c) { c.tmpfs = "size=2m"; });
    add("a_file_system_full_of_inodes", more_than_fits, 2, Check{},
        [](Case& c) { c.tmpfs = "nr_inodes=150"; });
    return table;
}

// ---- running ----

// One run in the sandbox's emptied work directory.
FreshRun run_once(Sandbox& box, const Case& c, const char* threads) {
    empty_directory(box.work());
    if (c.before) c.before(box.work());
    RunResult run;
    if (c.in_child() && !c.traced()) {
        machine_faults::ChildSetup setup;
        setup.threads = threads;
        setup.unprivileged = c.unprivileged;
        setup.file_size_limit = c.file_size_limit;
        run = machine_faults::run_child(box.work(), {box.archive()}, setup);
    } else if (c.traced()) {
        machine_faults::ChildSetup setup;
        setup.threads = threads;
        run = machine_faults::run_child(
            box.work(), {box.archive()}, setup,
            c.creation_fails   ? machine_faults::fail_creation_of(CANNOT_CREATE, ENOSPC)
            : c.copies_refused ? machine_faults::fail_copies(EXDEV)
            : c.short_writes   ? machine_faults::shorten_writes_to("victim")
                               : machine_faults::fail_writes_to(
                                     "victim", static_cast<uint64_t>(c.victim_fails_at), ENOSPC));
    } else {
        run = run_vorlix(box.work(), {box.archive()}, threads);
    }
    return {run, snapshot(box.work()), metadata_snapshot(box.work())};
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Ordering : public testing::TestWithParam<Case> {};

TEST_P(Ordering, EveryThreadedRunGivesTheSingleThreadedResult) {
    const Case& c = GetParam();
    if (c.traced() && !machine_faults::tracing_works())
        GTEST_SKIP() << "system calls cannot be traced here (ptrace refused, or not x86-64 "
                        "Linux), so no write can be made to fail";
    mode_t umask_before = umask(022); // the modes the checks name
    std::string built = c.build();
    Sandbox box;
    box.prepare(c.form == TAR_GZ ? gzip_of(built, 6) : built);
    std::unique_ptr<SmallFileSystem> small;
    if (c.tmpfs) {
        small = std::make_unique<SmallFileSystem>(box.work(), c.tmpfs);
        if (!small->mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (and leave to mount)";
    }
    if (c.unprivileged) { // the other user reads the archive and makes the tree
        chmod(box.root().c_str(), 0755);
        chmod(box.archive().c_str(), 0644);
        chmod(box.work().c_str(), 0777);
    }
    time_t started = std::time(nullptr);
    FreshRun single = run_once(box, c, thread_settings::SINGLE);
    EXPECT_EQ(single.run.status, c.status)
        << c.name << " with VORLIX_THREADS=1: output" << joined(single.run.lines);
    if (c.check) {
        EXPECT_EQ(c.check(single), "") << c.name << " with VORLIX_THREADS=1";
    }
    if (c.victim_fails_at >= 0) {
        EXPECT_FALSE(single.run.lines.empty()) << c.name;
        if (!single.run.lines.empty()) {
            EXPECT_EQ(single.run.lines.back(), DISK_FULL) << c.name;
        }
    }
    EXPECT_EQ(box.outside_changes(), "") << c.name << " with VORLIX_THREADS=1";
    int differing = 0;
    for (int run = 0; run < RUNS; ++run) {
        const char* threads = thread_settings::STRESS[run % std::size(thread_settings::STRESS)];
        FreshRun threaded = run_once(box, c, threads);
        std::string difference = run_difference(single, threaded, threads, started);
        std::string outside = box.outside_changes();
        if (!outside.empty()) difference += " changed outside its directory:" + outside;
        if (!difference.empty() && ++differing <= 3)
            ADD_FAILURE() << c.name << ", run " << run << ": " << difference;
    }
    EXPECT_EQ(differing, 0) << c.name << ": threaded runs unlike the single-threaded one, of "
                            << RUNS;
    umask(umask_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, Ordering, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
