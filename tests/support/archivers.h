// archivers.h: source trees built in a directory, and the reference archivers and
// compressors (GNU tar, gzip, Python's tarfile and gzip modules, git, bsdtar) run on them
// as black boxes, for the end-to-end comparisons of vorlix with GNU tar.
#pragma once

#include "support/patterns.h" // text_pattern, the file contents
#include "support/run_vorlix.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One entry of a source tree. Parent directories are made as needed.
struct SourceEntry {
    enum Kind { DIRECTORY, FILE, SYMLINK, HARDLINK, FIFO } kind;
    std::string path;  // relative to the tree's root
    std::string data;  // file content; link target (symbolic: as written; hard: a tree path)
    unsigned mode = 0; // permission bits set once the whole tree is built; 0: as created
};
using SourceTree = std::vector<SourceEntry>;

// Creates the entries under root (which must exist), then gives everything under root a
// modification time in 2017 with a fraction of a second. Throws on failure.
void build_tree(const std::string& root, const SourceTree& tree);
// The same, leaving the times as creating the entries made them.
void build_tree_keeping_times(const std::string& root, const SourceTree& tree);

// A relative path of exactly length bytes that starts with tag and is cut into components
// of at most component bytes ('x' filling, '/' between components).
std::string path_of_length(const std::string& tag, size_t length, size_t component);

// The names directly under root, sorted and quoted for sh, separated by spaces.
std::string top_level_names(const std::string& root);

// GNU tar: "tar --format=FORMAT -cf ARCHIVE -C ROOT NAMES..." (names sorted).
RunResult gnu_tar_create(const std::string& root, const std::string& archive,
                         const std::string& format, const std::string& options = "");
// GNU tar: "tar --no-same-owner --no-same-permissions -xf ARCHIVE" in directory into.
RunResult gnu_tar_extract(const std::string& archive, const std::string& into);

// Runs a Python script (written to a file in dir) with the given arguments, in dir.
RunResult run_python(const std::string& dir, const std::string& script,
                     const std::vector<std::string>& args);

// "" when the trees are equal; otherwise the first few differences, one a line, in the
// form "PATH: got X, want Y" (files shown by size and a hash, not their bytes).
std::string tree_difference(const Tree& got, const Tree& want);

// Compressors writing the gzip file out from the file in.
RunResult gzip_level(const std::string& in, const std::string& out, int level);
RunResult python_gzip(const std::string& in, const std::string& out);
// The bytes of in cut at the given offsets (increasing), each piece compressed by gzip -6
// as a member of its own, the members written one after another to out.
RunResult gzip_members(const std::string& in, const std::string& out,
                       const std::vector<size_t>& cuts);

// The outcome of one vorlix run in a fresh directory: status, output and the tree left
// (vorlix_extract runs it with one thread and with several, which must agree).
struct Extraction {
    RunResult run;
    Tree tree;
    Tree metadata; // bits, times and link counts (metadata_snapshot)
};
Extraction vorlix_extract(const std::string& archive);
// GNU tar's extraction of the archive in a fresh directory, as a user other than root gets
// it (bits less the umask, no owners); status and output of tar in run.
Extraction reference_extract(const std::string& archive);

// What a header can hold as a name: v7 (at most 99 bytes), POSIX ustar (at most 100 bytes,
// or a prefix of at most 155 and a name of at most 100 split at a "/"; link targets at most
// 100), or any length (GNU long names, pax records).
enum NameLimits { NAMES_V7, NAMES_USTAR, NAMES_ANY };
// The entries of tree whose paths (directories with their "/"), whose parent directories
// and whose link targets fit.
SourceTree entries_that_fit(const SourceTree& tree, NameLimits limits);

// A tree of links and modes: relative, absolute and dangling symbolic links, links to
// directories, hard links (several names of one file, names in another directory), an
// executable script, files of 0644, 0600 and 0444, private and read-only directories, and
// a FIFO.
SourceTree links_and_modes_tree();

// The tree most comparisons use: nested and empty directories, files of sizes around the
// block size and of several MiB, names of 99 to 1000 bytes (single components of up to 255
// bytes and paths cut into components), deep directories, names with spaces and non-ASCII
// bytes, symbolic and hard links (some with long targets).
SourceTree sample_tree();

// vorlix and GNU tar each extract the archive into a fresh directory.
struct Comparison {
    Extraction ours;
    Extraction theirs;
    // "" when vorlix exited 0 without output, GNU tar exited 0, and the trees agree, their
    // bits and times included; otherwise what went wrong, "got" being vorlix's side.
    std::string difference;
};
Comparison compare_with_gnu_tar(const std::string& archive);

// A gtest failure naming the case when difference (from tree_difference or a Comparison)
// is not empty: "WHAT:" and then the differences, one a line.
#define EXPECT_NO_DIFFERENCE(difference, what)                                                     \
    do {                                                                                           \
        std::string difference_text = (difference);                                                \
        if (!difference_text.empty()) ADD_FAILURE() << what << ":\n" << difference_text;           \
    } while (0)
