// reliability_support.h: what the damage, fault and hostile-archive tests share.
// - gzip compression through zlib (archives are built with support/tar_builder.h).
// - A sandbox: a temporary directory holding the archive, an "outside" directory with a
//   sentinel file, and the "work" directory the program runs in; a check that nothing
//   outside "work" changed.
// - run_forked: vorlix_main in a forked child of the test process (much cheaper than
//   starting the binary, so that sweeps can run it thousands of times); the fatal stop
//   ends the child as it ends the program.
// - Checks every run must pass: a status the README lists, 0 exactly when nothing was
//   printed, every line a message or the name after one.
#pragma once

#include "support/messages.h"
#include "support/thread_settings.h"

#include "common/report.h"
#include "driver/driver.h"
#include "support/run_vorlix.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace reliability {

// A tmpfs mounted for a test (where the test may mount: root), unmounted when it ends.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string& at, const char* options) : at_(at) {
        mounted_ = geteuid() == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string at_;
    bool mounted_;
};

// ---- compression ----

// gzip (RFC 1952) of data through zlib.
inline std::string gzip_of(const std::string& data, int level = 9) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// ---- sandbox ----

// The names in a directory, sorted, each followed by a space.
inline std::string names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + " ";
    return out;
}

// nftw callback: removes everything but the root of the walk.
inline int remove_below_root(const char* path, const struct stat*, int flag, struct FTW* at) {
    if (at->level == 0) return 0;
    if (flag == FTW_DP || flag == FTW_DNR) {
        chmod(path, 0700);
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}

// root/archive (written per run), root/outside/sentinel, root/work (the current directory
// of the runs). Everything but work/ must stay as it was.
class Sandbox {
  public:
    Sandbox() {
        EXPECT_EQ(mkdir(outside().c_str(), 0755), 0);
        EXPECT_EQ(mkdir(work().c_str(), 0755), 0);
        write_file(outside() + "/sentinel", "untouched\n");
    }
    std::string root() const { return dir_.path(); }
    std::string work() const { return dir_ / "work"; }
    std::string outside() const { return dir_ / "outside"; }
    std::string archive() const { return dir_ / "archive"; }

    // Writes the archive and empties work/ for the next run.
    void prepare(const std::string& archive_bytes) {
        clear_work();
        write_file(archive(), archive_bytes);
        archive_bytes_ = archive_bytes;
    }
    // Writes the archive and leaves work/ as it is (for rows that set it up first).
    void prepare_keeping_work(const std::string& archive_bytes) {
        write_file(archive(), archive_bytes);
        archive_bytes_ = archive_bytes;
    }
    void clear_work() { nftw(work().c_str(), remove_below_root, 64, FTW_DEPTH | FTW_PHYS); }
    // "" when everything outside work/ is as prepare() left it, else what changed: the
    // root holds archive, outside and work; outside holds the sentinel, unchanged.
    std::string outside_changes() const {
        std::string changes;
        if (names_in(root()) != "archive outside work ") changes += " root: " + names_in(root());
        if (names_in(outside()) != "sentinel ") changes += " outside: " + names_in(outside());
        if (read_file(outside() + "/sentinel") != "untouched\n") changes += " sentinel changed";
        if (read_file(archive()) != archive_bytes_) changes += " archive changed";
        return changes;
    }

  private:
    TempDir dir_;
    std::string archive_bytes_;
};

// ---- running ----

// Under AddressSanitizer the freed blocks held in quarantine make every fork copy their
// page tables; a sweep forks thousands of times, so the quarantine is emptied now and then.
#if defined(__SANITIZE_ADDRESS__)
#define RELIABILITY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELIABILITY_ASAN 1
#endif
#endif
#ifdef RELIABILITY_ASAN
extern "C" void __sanitizer_purge_allocator(void);
#endif
inline void keep_forks_cheap() {
#ifdef RELIABILITY_ASAN
    static unsigned forks = 0;
    if (++forks % 16 == 0) __sanitizer_purge_allocator();
#endif
}

// vorlix_main(2, {"vorlix", archive}) in a forked child whose current directory is cwd;
// its standard output is collected. The child ends as the program would (status -1 is
// seen as 255). threads, when given, is the run's VORLIX_THREADS.
inline RunResult run_forked(const std::string& cwd, const std::string& archive,
                            const char* threads = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return RunResult{-1, {}, "pipe failed"};
    std::fflush(stdout);
    keep_forks_cheap();
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (threads) thread_settings::apply(threads);
        std::vector<char> path(archive.begin(), archive.end());
        path.push_back('\0');
        char program[] = "vorlix";
        char* argv[] = {program, path.data(), nullptr};
        int status = vorlix_main(2, argv);
        std::fflush(stdout);
        _exit(status & 0xFF);
    }
    close(fds[1]);
    RunResult result{0, {}, {}};
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (size_t start = 0; start < result.output.size();) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        result.lines.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// vorlix_main_with(2, argv) in this process, with VORLIX_THREADS=threads and an allocator
// that fails once *allocations allocations have succeeded; *allocations becomes the number
// that succeeded and *output what the run printed. Returns the status.
inline int run_with_allocations(char** argv, const char* threads, long* allocations,
                                std::string* output) {
    setenv("VORLIX_THREADS", threads, 1);
    Memory memory;
    const long given = *allocations;
    FailingAllocator allocator{given};
    use_failing_allocator(memory, allocator);
    testing::internal::CaptureStdout();
    int status = vorlix_main_with(2, argv, memory);
    *output = testing::internal::GetCapturedStdout();
    *allocations = given - allocator.allocations_left;
    return status;
}

// ---- checks ----

inline bool is_message(const std::string& line) {
    return is_known_message(line);
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\n    " + line;
    return out.empty() ? " (nothing)" : out;
}

// The checks every run must pass. Returns "" or what failed.
inline std::string basic_faults(const RunResult& r) {
    if (r.status != 0 && r.status != 1 && r.status != 2 && r.status != 255)
        return "status " + std::to_string(r.status) + " (a crash?)";
    if ((r.status == 0) != r.lines.empty())
        return "status " + std::to_string(r.status) + " with output" + joined(r.lines);
    for (size_t i = 0; i < r.lines.size(); ++i) {
        if (!is_message(r.lines[i])) return "unknown line '" + r.lines[i] + "'";
        if (message_takes_name(r.lines[i])) ++i;
    }
    return "";
}

// Entries of a tree that are neither directories nor regular files.
inline std::string odd_entries(const Tree& tree) {
    std::string odd;
    for (const auto& [path, what] : tree)
        if (what != "d" && what.rfind("f:", 0) != 0) odd += " " + path;
    return odd;
}

} // namespace reliability
