// run_vorlix.cpp: process running and tree snapshots for end-to-end tests.
#include "support/run_vorlix.h"
#include "support/thread_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs programs in child processes and records what they leave on disk, so that tests can compare
// whole runs. A run goes through one fork, exec and pipe routine, which yields an exit status, the
// raw output and the output cut into lines. A directory walk then turns the tree into two maps
// keyed by relative path, one of contents and one of modes, times and link counts. The both-ways
// run repeats an archive in a new temporary directory for each thread setting and holds the
// results against the single-threaded one.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorlix-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Extracted directories may lack write or search permission, which would stop rm from emptying
    // them, so the owner's rights are restored first.
    std::string command =
        "chmod -R u+rwx " + shell_quote(path_) + " 2>/dev/null; rm -rf " + shell_quote(path_);
    if (std::system(command.c_str()) != 0) {
    }
}

// Inside single quotes the shell treats everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

static RunResult run_process(const std::string& cwd, const std::vector<std::string>& argv,
                             bool merge_stderr, const char* threads = nullptr) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // Without merge_stderr the child's error output goes wherever the test program's own goes
        // and is absent from the result.
        dup2(pipe_fds[1], 1);
        if (merge_stderr) dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Applied after the fork, so the setting stays in the child and the test process keeps its
        // own environment.
        if (threads) thread_settings::apply(threads);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit rather than exit, so that a failed exec doesn't flush the stdio buffers copied
        // from the parent or run its exit handlers. 127 here and 126 above follow the shell's
        // convention.
        _exit(127);
    }
    // The parent has to drop its copy of the write end, or the read loop would never see end of
    // file.
    close(pipe_fds[1]);
    RunResult result{0, {}, {}};
    char buffer[65536];
    for (;;) {
        ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
    waitpid(child, &status, 0);
    // Death by a signal is reported as a shell does, so SIGSEGV (11) gives 139.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    size_t start = 0;
    // A final newline adds no empty line, but blank lines within are kept: "a\n\nb\n" gives "a",
    // "" and "b".
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        result.lines.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

RunResult run_vorlix(const std::string& cwd, const std::vector<std::string>& args,
                     const char* threads) {
    std::vector<std::string> argv{VORLIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(cwd, argv, false, threads);
}

// The metadata with every modification time taken at run time (at or after started: a
// directory made for a path, say, not restored from the archive) written as "now".
static Tree times_of_the_run_as_now(Tree metadata, time_t started) {
    for (auto& [path, what] : metadata) {
        size_t at = what.find("mtime ");
        if (at == std::string::npos) continue;
        size_t end = what.find(' ', at + 6);
        // atoll stops at the decimal point, so whole seconds are compared. The replaced text runs
        // to the next space, which keeps the link count, or to the end for a symlink.
        if (std::atoll(what.c_str() + at + 6) >= static_cast<long long>(started))
            what.replace(at + 6, (end == std::string::npos ? what.size() : end) - at - 6, "now");
    }
    return metadata;
}

std::string run_difference(const FreshRun& single, const FreshRun& threaded, const char* threads,
                           time_t started) {
    const std::string setting = std::string("VORLIX_THREADS=") + threads;
    // Checked from the plainest symptom to the subtlest: status and output, then contents, then
    // metadata. The first mismatch is the one described, and an empty string means the runs agree.
    if (threaded.run.status != single.run.status || threaded.run.output != single.run.output)
        return "with " + setting + " status " + std::to_string(threaded.run.status) +
               " and output\n" + threaded.run.output + "with VORLIX_THREADS=1 status " +
               std::to_string(single.run.status) + " and output\n" + single.run.output;
    if (threaded.tree != single.tree) {
        std::string first;
        for (const auto& [path, what] : single.tree) {
            auto it = threaded.tree.find(path);
            if (it == threaded.tree.end() || it->second != what) {
                first = path + (it == threaded.tree.end() ? " missing" : " different");
                break;
            }
        }
        for (const auto& [path, what] : threaded.tree)
            if (first.empty() && !single.tree.count(path)) first = path + " extra";
        return setting + " left another tree than VORLIX_THREADS=1, first " + first;
    }
    Tree single_metadata = times_of_the_run_as_now(single.metadata, started);
    Tree threaded_metadata = times_of_the_run_as_now(threaded.metadata, started);
    if (threaded_metadata != single_metadata) {
        std::string first;
        for (const auto& [path, what] : single_metadata)
            if (threaded_metadata[path] != what) {
                first = path + ": " + threaded_metadata[path] + " instead of " + what;
                break;
            }
        return setting + " left other modes, times or links than VORLIX_THREADS=1, first " + first;
    }
    return "";
}

FreshRun run_vorlix_both_ways(const std::string& archive) {
    // Taken before the first run, so times set by any of the runs count as "now" although the runs
    // happen at different moments.
    time_t started = std::time(nullptr);
    auto fresh_run = [&archive](const char* threads) {
        TempDir dir;
        RunResult run = run_vorlix(dir.path(), {archive}, threads);
        // Both snapshots are taken before dir goes out of scope and deletes the tree.
        return FreshRun{run, snapshot(dir.path()), metadata_snapshot(dir.path())};
    };
    FreshRun single = fresh_run(thread_settings::SINGLE);
    for (const char* threads : thread_settings::CHEAP) {
        std::string difference = run_difference(single, fresh_run(threads), threads, started);
        // A non-fatal failure, so the remaining thread settings are still tried.
        if (!difference.empty()) ADD_FAILURE() << archive << ": " << difference;
    }
    return single;
}

RunResult run_shell(const std::string& cwd, const std::string& command) {
    return run_process(cwd, {"/bin/sh", "-c", command}, true);
}

// Every entry below root/relative, depth first: describe(its path, its lstat) is kept in the
// tree under its relative path.
template <typename Describe>
static void walk(const std::string& root, const std::string& relative, Tree& tree,
                 Describe describe) {
    std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string rel = relative.empty() ? e->d_name : relative + "/" + e->d_name;
        std::string full = root + "/" + rel;
        struct stat info;
        // lstat describes a symlink itself, so a link to a directory is recorded but not entered,
        // and link cycles can't trap the walk.
        if (lstat(full.c_str(), &info) != 0) continue;
        tree[rel] = describe(full, info);
        if (S_ISDIR(info.st_mode)) walk(root, rel, tree, describe);
    }
    closedir(d);
}

// The prefix keeps kinds apart: a directory is "d", while a file holding the letter d is "f:d".
static std::string content_of(const std::string& full, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "d";
    if (S_ISLNK(info.st_mode)) {
        char target[4096];
        ssize_t n = readlink(full.c_str(), target, sizeof target);
        // readlink writes no terminating zero, so the length must come from its return value.
        return "l:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISREG(info.st_mode)) return "f:" + read_file(full);
    if (S_ISFIFO(info.st_mode)) return "p"; // never opened: that would wait for a writer
    return "?";
}

static std::string metadata_of(const std::string&, const struct stat& info) {
    char text[96];
    if (S_ISLNK(info.st_mode))
        std::snprintf(text, sizeof text, "m:mtime %lld.%09ld", (long long)info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec);
    else
        std::snprintf(text, sizeof text, "m:mode %04o mtime %lld.%09ld links %lu",
                      static_cast<unsigned>(info.st_mode & 07777), (long long)info.st_mtim.tv_sec,
                      info.st_mtim.tv_nsec,
                      S_ISDIR(info.st_mode) ? 1ul : static_cast<unsigned long>(info.st_nlink));
    return text;
}

Tree snapshot(const std::string& root) {
    Tree tree;
    walk(root, "", tree, content_of);
    return tree;
}

Tree metadata_snapshot(const std::string& root) {
    Tree tree;
    walk(root, "", tree, metadata_of);
    return tree;
}

// A file that can't be opened reads as empty, whereas write_file throws.
std::string read_file(const std::string& path) {
    std::string content;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return content;
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, got);
    std::fclose(f);
    return content;
}

void write_file(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

bool have_tool(const std::string& name) {
    std::string command = "command -v " + shell_quote(name) + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}
