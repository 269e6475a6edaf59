// The pipeline (decoding on one thread, the tar walker on another) against the
// single-threaded path: archives that fail in the middle (a CRC mismatch, bad compressed
// data, the input ending inside compressed data, a write that fails) give exactly the
// single-threaded status, output and tree, run after run. The archives hold many small
// files, so that the walker lags behind the decoder and the decoder's messages would come
// too early if they did not wait for it; names that are refused put the walker's own
// messages between the decoder's.
#include "reliability/reliability_support.h"
#include "support/deflate_builder.h"
#include "support/thread_settings.h"

#include "common/input.h"
#include "driver/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace reliability;

namespace {

// A part of the tar stream: count small files under dir/, every 25th with an unsafe name
// (refused, reported with its name), and one file of big_size bytes after half of them.
std::string tar_part(const std::string& dir, unsigned count, size_t big_size = 0) {
    std::string part;
    for (unsigned i = 0; i < count; ++i) {
        std::string name = dir + "/" + std::to_string(i);
        if (i % 25 == 7) name = "../" + dir + "-escape-" + std::to_string(i);
        part += file_entry(name, byte_pattern(i % 700, i));
        if (big_size && i == count / 2)
            part += file_entry(dir + "/big", byte_pattern(big_size, 99));
    }
    return part;
}

// A member whose trailer holds the wrong CRC.
std::string member_with_bad_crc(const std::string& data) {
    return gzip_header({}) + zlib_deflate(data, 6) +
           gzip_trailer(crc32_of(data) ^ 1, static_cast<uint32_t>(data.size()));
}

// A member whose DEFLATE data holds all of data, then a block of the reserved type 3.
std::string member_with_bad_block(const std::string& data) {
    std::string stream = deflate_ending_aligned(data);
    stream.resize(stream.size() - 5); // drop the final empty stored block
    stream += '\x07';                 // BFINAL 1, BTYPE 11
    return gzip_header({}) + stream +
           gzip_trailer(crc32_of(data), static_cast<uint32_t>(data.size()));
}

struct Outcome {
    RunResult run;
    Tree tree;
};

// The binary on the sandbox's archive with VORLIX_THREADS=threads; with a file-size limit
// (SIGXFSZ ignored) a write fails with EFBIG once a file reaches it.
Outcome run_with(Sandbox& box, const char* threads, size_t size_limit) {
    box.clear_work();
    std::string command = std::string("trap '' XFSZ; VORLIX_THREADS=") + threads + " exec ";
    if (size_limit) command += "prlimit --fsize=" + std::to_string(size_limit) + " ";
    command += shell_quote(VORLIX_BINARY) + " " + shell_quote(box.archive());
    RunResult r = run_shell(box.work(), command);
    return {r, snapshot(box.work())};
}

struct Case {
    const char* what;
    std::string archive;
    size_t size_limit; // 0: none
    int status;        // of the single-threaded run
    const char* last;  // its last line
};

std::vector<Case> cases() {
    const std::string a = tar_part("a", 300), b = tar_part("b", 300), c = tar_part("c", 300);
    const std::string b_big = tar_part("b", 300, 200000);
    const std::string end = zero_blocks(2);
    const std::string crc = "vorlix: error - broken file(s), crc32 error!";
    std::string cut = gzip_member(c + end);
    cut.resize(cut.size() / 2);
    return {
        {"CRC mismatch in the first of three members",
         member_with_bad_crc(a) + gzip_member(b) + gzip_member(c + end), 0, 2,
         "vorlix: error - unsafe path, skipping file:"},
        {"CRC mismatch in the middle member",
         gzip_member(a) + member_with_bad_crc(b) + gzip_member(c + end), 0, 2, nullptr},
        {"bad compressed data in the middle member",
         gzip_member(a) + member_with_bad_block(b) + gzip_member(c + end), 0, 2, nullptr},
        {"input ending inside the last member's data", gzip_member(a) + gzip_member(b) + cut, 0, 2,
         "vorlix: error - unexpected end of file"},
        {"a write failing in the middle member, whose CRC is wrong too",
         gzip_member(a) + member_with_bad_crc(b_big) + cut, 65536, 2,
         "vorlix: error - can't write file, disk full?"},
        {"a write failing in a single member", gzip_member(a + b_big + c + end), 65536, 2,
         "vorlix: error - can't write file, disk full?"},
    };
}

} // namespace

TEST(Pipeline, FailuresInTheMiddleGiveTheSingleThreadedResultEveryTime) {
    if (!have_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    constexpr int RUNS = 25;
    for (const Case& c : cases()) {
        Sandbox box;
        box.prepare(c.archive);
        Outcome single = run_with(box, "1", c.size_limit);
        ASSERT_EQ(single.run.status, c.status) << c.what << ":" << joined(single.run.lines);
        ASSERT_FALSE(single.run.lines.empty()) << c.what;
        if (c.last) {
            size_t back = single.run.lines.size() - (message_takes_name(c.last) ? 2 : 1);
            EXPECT_EQ(single.run.lines[back], c.last) << c.what << ":" << joined(single.run.lines);
        }
        int differing = 0;
        for (int run = 0; run < RUNS; ++run) {
            const char* threads = thread_settings::STRESS[run % std::size(thread_settings::STRESS)];
            Outcome threaded = run_with(box, threads, c.size_limit);
            bool same = threaded.run.status == single.run.status &&
                        threaded.run.output == single.run.output && threaded.tree == single.tree;
            if (!same && ++differing <= 2)
                ADD_FAILURE() << c.what << ", run " << run << " with VORLIX_THREADS=" << threads
                              << ": status " << threaded.run.status << ", output"
                              << joined(threaded.run.lines) << "\n tree "
                              << (threaded.tree == single.tree ? "the same" : "another")
                              << "; single-threaded: status " << single.run.status << ", output"
                              << joined(single.run.lines);
        }
        EXPECT_EQ(differing, 0) << c.what << ": runs unlike the single-threaded one";
        EXPECT_EQ(box.outside_changes(), "") << c.what;
    }
}

TEST(Pipeline, ThreadCountFollowsTheSetting) {
    struct Row {
        const char* setting; // nullptr: unset
        unsigned want;       // 0: the CPUs the process may use
    } rows[] = {{"1", 1}, {"2", 2},   {"16", 16}, {nullptr, 0}, {"", 0},
                {"0", 0}, {"two", 0}, {"2x", 0},  {"-2", 0}};
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    unsigned cpus = static_cast<unsigned>(CPU_COUNT(&allowed));
    const char* before = std::getenv("VORLIX_THREADS");
    std::string kept = before ? before : "";
    for (const Row& row : rows) {
        if (row.setting)
            setenv("VORLIX_THREADS", row.setting, 1);
        else
            unsetenv("VORLIX_THREADS");
        EXPECT_EQ(pipeline_threads(), row.want ? row.want : cpus)
            << "VORLIX_THREADS=" << (row.setting ? row.setting : "(unset)");
    }
    if (before)
        setenv("VORLIX_THREADS", kept.c_str(), 1);
    else
        unsetenv("VORLIX_THREADS");
}

// The Cpus_allowed_list line of a thread's status file in /proc ("" when there is none).
static std::string allowed_cpus_line(const std::string& status_path) {
    std::ifstream status(status_path);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
    return "";
}

// That line for each thread of process pid, by thread id.
static std::map<std::string, std::string> allowed_cpus_of_threads(pid_t pid) {
    std::map<std::string, std::string> lists;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return lists;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string line = allowed_cpus_line(tasks + "/" + entry->d_name + "/status");
        if (!line.empty()) lists[entry->d_name] = line;
    }
    closedir(dir);
    return lists;
}

TEST(Pipeline, TheWalkerEndsUpFreeToRunOnEveryCpuTheProcessMay) {
    // The walker starts away from the decoding thread's CPU; once it runs, it (and so the
    // writers it starts) may run on every CPU the process may. The run reads a FIFO that
    // holds back the rest of the archive until the threads have been looked at.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: the run has one thread";
    std::string mine = allowed_cpus_line("/proc/thread-self/status");
    ASSERT_FALSE(mine.empty());
    std::string tar;
    for (unsigned i = 0; i < 50; ++i)
        tar += file_entry("f" + std::to_string(i), byte_pattern(20000 + i, i));
    std::string archive = gzip_of(tar + zero_blocks(2));
    // The input is read in whole buffers: the first ones start the pipeline, and the
    // decoder then waits for the rest.
    const size_t first = 2 * INPUT_BUFFER_SIZE;
    ASSERT_GT(archive.size(), 2 * first);
    TempDir dir, out;
    std::string fifo = dir / "archive";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(out.path().c_str()) != 0) _exit(127);
        unsetenv("VORLIX_THREADS");
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(VORLIX_BINARY, VORLIX_BINARY, fifo.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The FIFO opens once the run has opened it to read (or never, if the run ended first).
    int writer = -1;
    for (int tries = 0; tries < 1000 && writer < 0; ++tries) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(writer, 0) << "the run did not open its input";
    if (writer >= 0) fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) & ~O_NONBLOCK);
    auto previous_sigpipe = std::signal(SIGPIPE, SIG_IGN); // a run that ended reads no more
    auto send = [&](size_t from, size_t to) {
        for (size_t at = from; writer >= 0 && at < to;) {
            ssize_t wrote = write(writer, archive.data() + at, to - at);
            if (wrote <= 0) return false;
            at += static_cast<size_t>(wrote);
        }
        return writer >= 0;
    };
    EXPECT_TRUE(send(0, first));
    std::map<std::string, std::string> lists;
    bool free = false;
    for (int tries = 0; tries < 1000 && !free; ++tries) {
        lists = allowed_cpus_of_threads(child);
        free = lists.size() >= 2;
        for (const auto& [thread, list] : lists) free = free && list == mine;
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string seen;
    for (const auto& [thread, list] : lists) seen += "\n  thread " + thread + ": " + list;
    EXPECT_TRUE(free) << "want every thread with " << mine << ", seen:" << seen;
    EXPECT_TRUE(send(first, archive.size()));
    if (writer >= 0)
        close(writer);
    else
        kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    std::signal(SIGPIPE, previous_sigpipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(snapshot(out.path()).size(), 50u);
}

TEST(Pipeline, AllocationFailuresInBothThreadsEndTheRunCleanly) {
    // In-process, so that the run's own allocator sits behind the seam: the decoder (its
    // tables) and the walker (extended headers) take memory at the same time, through the
    // lock. Whichever allocation fails, the run ends with 255 after the message, as the
    // single-threaded run does; without failures it gives the single-threaded output.
    std::string tar;
    for (unsigned i = 0; i < 40; ++i)
        tar += pax_header(pax_record("path", "long/" + std::string(150 + i, 'p'))) +
               file_entry("x", byte_pattern(3000 + 500 * i, i));
    TempDir dir;
    write_file(dir / "archive", gzip_of(tar + zero_blocks(2)));
    TempDir out;
    char previous_cwd[4096];
    ASSERT_NE(getcwd(previous_cwd, sizeof previous_cwd), nullptr);
    ASSERT_EQ(chdir(out.path().c_str()), 0);
    std::string program = "vorlix", argument = dir / "archive";
    char* argv[] = {program.data(), argument.data(), nullptr};
    auto run = [&](const char* threads, long* allocations, std::string* output) {
        return reliability::run_with_allocations(argv, threads, allocations, output);
    };
    std::string single, threaded;
    long plenty = 1000000, total = plenty;
    EXPECT_EQ(run("1", &plenty, &single), 0) << single;
    EXPECT_EQ(run("2", &total, &threaded), 0) << threaded;
    EXPECT_EQ(threaded, single);
    Tree tree = snapshot(out.path());
    EXPECT_EQ(tree.size(), 41u) << describe_tree(tree);
    ASSERT_GT(total, 40);
    for (long failing = 0; failing < total; failing += total / 40) {
        long allocations = failing;
        std::string output;
        int status = run("2", &allocations, &output);
        EXPECT_EQ(status, STATUS_REFUSED) << "allocation " << failing << " failing: " << output;
        EXPECT_NE(output.find("memory"), std::string::npos)
            << "allocation " << failing << " failing: " << output;
    }
    unsetenv("VORLIX_THREADS");
    EXPECT_EQ(chdir(previous_cwd), 0);
}
