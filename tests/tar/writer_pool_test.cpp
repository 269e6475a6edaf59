// Small files finished by writer threads against the single-threaded run: a write that
// fails in a writer thread ends the run at that file, whatever the walking thread made
// after it is removed again, and the tree, its modes and times, the messages and the status
// are those of VORLIX_THREADS=1, run after run. The failing file is small enough to be
// handed to a writer; a file-size limit (SIGXFSZ ignored) makes its write fail with EFBIG.
#include "reliability/reliability_support.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace reliability;

namespace {

constexpr size_t SIZE_LIMIT = 65536;
// Files from small_files stay below 3100 bytes, so this is the one size in the archives that
// crosses the limit.
constexpr size_t FAILING_SIZE = 100000;      // over the limit, small enough for a writer
constexpr int64_t ARCHIVE_TIME = 1000000000; // 2001: any later time was set by the run

std::string entry(const std::string& name, char type, const std::string& data = "",
                  unsigned mode = 0644, int64_t mtime = ARCHIVE_TIME,
                  const std::string& link = "") {
    TarHeader header(name, data.size(), type);
    // The digits fill both fields to their full width, 8 and 12 bytes. Negative times have no
    // octal form here.
    header.field(tar_fields::mode, octal(mode, 8)).field(tar_fields::mtime, octal(mtime, 12));
    if (!link.empty()) header.linkname(link);
    return tar_entry(header, data);
}

// dir is put straight before the number, so it needs its own slash. Size, mode, time and content
// vary with i, so attributes swapped between files show up: file 1 has 137 bytes and mode 0640,
// file 2 has 174 bytes and mode 0700.
std::string small_files(const std::string& dir, unsigned count, unsigned seed) {
    std::string part;
    for (unsigned i = 0; i < count; ++i)
        part += entry(dir + std::to_string(i), '0', byte_pattern(100 + (i * 37) % 3000, seed + i),
                      0600 + (i % 3) * 040, ARCHIVE_TIME + i);
    return part;
}

std::string failing_file(const std::string& name) {
    return entry(name, '0', byte_pattern(FAILING_SIZE, 7), 0644, ARCHIVE_TIME + 5);
}

struct Case {
    const char* what;
    std::string tar; // ends with two zero blocks
};

std::vector<Case> cases() {
    const std::string end = zero_blocks(2);
    // The 40 files before the failure must survive, while the 3000 directories behind it give the
    // walking thread plenty to create before the failure is noticed, all of which has to go again.
    std::string many_directories = small_files("", 40, 1) + failing_file("fails");
    for (unsigned i = 0; i < 3000; ++i) {
        std::string dir = "d" + std::to_string(i);
        many_directories += entry(dir + "/", '5', "", 0750, ARCHIVE_TIME + i) +
                            entry(dir + "/x", '0', "x", 0644, ARCHIVE_TIME);
    }
    // p/0 comes a second time after the failure, so the tree must end with its first content, not
    // with "again" and not without the file. The late entries in p/ must likewise leave the
    // directory's time as the single-threaded run has it.
    std::string every_kind =
        entry("p/", '5', "", 0755, ARCHIVE_TIME + 100) + small_files("p/", 40, 2) +
        entry("q/", '5', "", 0700, ARCHIVE_TIME + 200) + small_files("q/", 5, 3) +
        failing_file("fails") + entry("p/late", '0', "late") + entry("h", '1', "", 0644, 0, "p/1") +
        entry("s", '2', "", 0777, ARCHIVE_TIME, "p") + entry("fifo", '6') +
        entry("p/0", '0', "again") + entry("r/", '5', "", 0755, ARCHIVE_TIME + 300) +
        entry("r/x", '0', "x");
    std::string among_many;
    for (unsigned d = 0; d < 10; ++d) {
        std::string dir = "m" + std::to_string(d) + "/";
        among_many += entry(dir, '5', "", 0755, ARCHIVE_TIME + d) + small_files(dir, 50, d * 50);
        // The failing file is the last entry of m5, so m0 to m5 keep their small files and m6 to
        // m9 must not remain. Seeds step by 50 per directory, giving each file its own.
        if (d == 5) among_many += failing_file(dir + "fails");
    }
    // Both batches use the names late/0 to late/29 with different seeds, so the first contents
    // must win. The entry for the directory itself, with mode 0555, comes after the failure.
    std::string files_before_their_directory =
        small_files("late/", 30, 4) + failing_file("late/fails") + small_files("late/", 30, 5) +
        entry("late/", '5', "", 0555, ARCHIVE_TIME + 400);
    return {
        {"then 3000 directories with a file each", many_directories + end},
        {"then links, a FIFO, a name given again and entries in directories left before",
         every_kind + end},
        {"in the middle of 500 small files in ten directories", among_many + end},
        {"among files that come before their directory", files_before_their_directory + end},
    };
}

struct Outcome {
    RunResult run;
    Tree tree;
    Tree metadata; // times set by the run itself shown as "now"
};

// Times later than the archive's are the run's own (a file whose write failed keeps the
// time of its creation): they differ from run to run.
Tree archive_times_only(const Tree& metadata) {
    Tree shown;
    for (const auto& [path, text] : metadata) {
        std::string value = text;
        size_t at = value.find("mtime ");
        if (at != std::string::npos) {
            // 6 is the length of "mtime "; atoll stops at the first character that is not a digit.
            long long seconds = std::atoll(value.c_str() + at + 6);
            // The largest time in the archives is ARCHIVE_TIME + 2999, so the margin keeps real
            // archive times visible and a wrong one still counts as a difference.
            if (seconds > ARCHIVE_TIME + 100000) {
                size_t stop = value.find(' ', at + 6);
                // Replaces up to the next space, or to the end of the text if the time comes last.
                value.replace(at + 6, stop == std::string::npos ? std::string::npos : stop - at - 6,
                              "now");
            }
        }
        shown[path] = value;
    }
    return shown;
}

Outcome run_with(Sandbox& box, const char* threads) {
    // Leftovers of the previous run would hide files this run failed to make or failed to remove.
    box.clear_work();
    // An ignored signal stays ignored across exec, so the program sees the failed write instead of
    // being killed by SIGXFSZ. The limit is set in bytes.
    std::string command = std::string("trap '' XFSZ; VORLIX_THREADS=") + threads +
                          " exec prlimit --fsize=" + std::to_string(SIZE_LIMIT) + " " +
                          shell_quote(VORLIX_BINARY) + " " + shell_quote(box.archive());
    RunResult r = run_shell(box.work(), command);
    return {r, snapshot(box.work()), archive_times_only(metadata_snapshot(box.work()))};
}

} // namespace

TEST(WriterPool, AFailedWriteInAWriterLeavesTheSingleThreadedTree) {
    if (!have_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    // Six runs over three settings give each thread count two turns, since the outcome may depend
    // on timing.
    constexpr int RUNS = 6;
    const char* settings[] = {"3", "4", "8"};
    for (const Case& c : cases()) {
        for (bool gzip : {false, true}) {
            std::string what =
                std::string("a write failing ") + c.what + (gzip ? " (.tar.gz)" : "");
            Sandbox box;
            box.prepare(gzip ? gzip_of(c.tar, 6) : c.tar);
            Outcome single = run_with(box, "1");
            // The reference run has to fail in the expected way first; otherwise equal results
            // would prove nothing about failed writes. The next check guards back() against an
            // empty list.
            ASSERT_EQ(single.run.status, 2) << what << ":" << joined(single.run.lines);
            ASSERT_FALSE(single.run.lines.empty()) << what;
            EXPECT_EQ(single.run.lines.back(), "vorlix: error - can't write file, disk full?")
                << what << ":" << joined(single.run.lines);
            // Each archive holds the failing file under just one of these paths, so the sum is 1
            // if the partial file is there.
            EXPECT_EQ(single.tree.count("fails") + single.tree.count("m5/fails") +
                          single.tree.count("late/fails"),
                      1u)
                << what << ": the failing file is kept as far as it got";
            int differing = 0;
            for (int run = 0; run < RUNS; ++run) {
                const char* threads = settings[run % 3];
                Outcome threaded = run_with(box, threads);
                bool same = threaded.run.status == single.run.status &&
                            threaded.run.output == single.run.output &&
                            threaded.tree == single.tree && threaded.metadata == single.metadata;
                // differing grows only for unlike runs, as && skips the increment when same is
                // true. Two runs are described in full, later ones only counted.
                if (!same && ++differing <= 2) {
                    std::string first;
                    // Looks only for paths of the reference, so a leftover that only the threaded
                    // run has shows in the entry counts, not in first.
                    for (const auto& [path, text] : single.metadata)
                        if (threaded.metadata.count(path) == 0 || threaded.metadata[path] != text) {
                            first = path + " " + text + " / " +
                                    (threaded.metadata.count(path) ? threaded.metadata[path]
                                                                   : "missing");
                            break;
                        }
                    ADD_FAILURE() << what << ", VORLIX_THREADS=" << threads << ": status "
                                  << threaded.run.status << ", output" << joined(threaded.run.lines)
                                  << "\n tree "
                                  << (threaded.tree == single.tree ? "the same" : "another") << " ("
                                  << threaded.tree.size() << " against " << single.tree.size()
                                  << " entries), first other metadata: " << first;
                }
            }
            EXPECT_EQ(differing, 0) << what << ": runs unlike the single-threaded one";
            EXPECT_EQ(box.outside_changes(), "") << what;
        }
    }
}
