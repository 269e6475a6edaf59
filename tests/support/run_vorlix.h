// run_vorlix.h: running the real vorlix binary (and reference tools) in fresh temporary
// directories, and snapshots of the trees they leave, for end-to-end tests.
#pragma once

#include <ctime>
#include <map>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct RunResult {
    int status;                     // exit status, or 128 + signal number
    std::vector<std::string> lines; // standard output, one entry per line
    std::string output;             // standard output as it came
};

// Runs the vorlix binary with the given arguments, in directory cwd; threads, when given, is
// the run's VORLIX_THREADS (else it has the test process's environment).
RunResult run_vorlix(const std::string& cwd, const std::vector<std::string>& args,
                     const char* threads = nullptr);
// Runs a shell command line in cwd (sh -c); standard error goes with standard output.
RunResult run_shell(const std::string& cwd, const std::string& command);

// Everything under root, by relative path: "d" for a directory, "l:" + target for a
// symbolic link, "f:" + content for a regular file, "p" for a FIFO, "?" for anything else.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root);
// What snapshot leaves out, by relative path: "m:mode 0644 mtime SECONDS.NANOSECONDS links
// N" (the permission bits, the modification time, and for files the number of names),
// "m:mtime SECONDS.NANOSECONDS" for a symbolic link.
Tree metadata_snapshot(const std::string& root);

// A vorlix run in a fresh directory: what it printed and the tree it left there.
struct FreshRun {
    RunResult run;
    Tree tree;
    Tree metadata; // metadata_snapshot
};
// "" when a run with VORLIX_THREADS=threads gave what the single-threaded run gave: the
// same status, output, tree, modes, times and link counts (times taken at or after started
// are the run's own, a directory made for a path say, and count as equal); else what
// differs, naming the setting.
std::string run_difference(const FreshRun& single, const FreshRun& threaded, const char* threads,
                           time_t started);
// Runs vorlix on the archive (a path) in a fresh directory with VORLIX_THREADS=1 (the
// single-threaded path) and in others with each threaded setting of
// thread_settings::CHEAP; adds a test failure naming the archive and the setting when
// their status, output, tree or metadata differ. Returns the single-threaded run.
FreshRun run_vorlix_both_ways(const std::string& archive);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Quotes a string for sh.
std::string shell_quote(const std::string& text);
// True when a program of that name is found on PATH.
bool have_tool(const std::string& name);
