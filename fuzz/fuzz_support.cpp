// fuzz_support.cpp: scratch directory, output capture, allocation tracking.
#include "fuzz_support.h"

#include "common/report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

// ---- allocation tracking -------------------------------------------------------------
// The targets give the program tracking_memory() as its heap seam, so every block it
// takes passes through here on its way to the C library.

namespace {
// Live blocks and whether they belong to the process (true) or to the current run.
std::unordered_map<void*, bool>& live_blocks() {
    // Allocated once and not deleted, so the map still exists for blocks released while static
    // objects are being destroyed at exit.
    static auto* blocks = new std::unordered_map<void*, bool>();
    return *blocks;
}

// A new block starts as the current run's (false) until mark_persistent_blocks changes it; a
// failed malloc leaves no entry.
void* tracked_allocate(void*, size_t size) {
    void* block = std::malloc(size);
    if (block) live_blocks()[block] = false;
    return block;
}

// A grown block keeps its owner mark, and a null block is treated as a new one of the current run.
// When realloc fails the old block is still valid, so its entry stays.
void* tracked_reallocate(void*, void* block, size_t size) {
    bool persistent = false;
    if (block) {
        auto it = live_blocks().find(block);
        // finding aborts, so the end iterator is not dereferenced on the next line.
        if (it == live_blocks().end()) finding("reallocate of a block that is not live");
        persistent = it->second;
    }
    void* grown = std::realloc(block, size);
    if (grown) {
        // Erase comes before insert because realloc may return the same address; the other order
        // would delete the new entry.
        if (block) live_blocks().erase(block);
        live_blocks()[grown] = persistent;
    }
    return grown;
}

void tracked_release(void*, void* block) {
    // An unknown pointer, such as one released twice, aborts here before free sees it.
    if (block && live_blocks().erase(block) == 0) finding("release of a block that is not live");
    std::free(block);
}
} // namespace

Memory tracking_memory() {
    Memory memory;
    memory.allocate_block = tracked_allocate;
    memory.reallocate_block = tracked_reallocate;
    memory.release_block = tracked_release;
    return memory;
}

// Covers only the blocks live at this moment; later ones again count as the run's, so call it once
// the lasting allocations are made.
void mark_persistent_blocks() {
    for (auto& entry : live_blocks()) entry.second = true;
}

size_t leaked_blocks() {
    size_t count = 0;
    for (const auto& entry : live_blocks()) count += entry.second ? 0 : 1;
    return count;
}

// Frees what a run left behind so that it is not counted against the next one. The pointers are
// gathered first, since erasing inside the loop over the map would invalidate its iterator.
size_t release_stranded_blocks() {
    std::vector<void*> stranded;
    for (const auto& entry : live_blocks())
        if (!entry.second) stranded.push_back(entry.first);
    for (void* block : stranded) {
        live_blocks().erase(block);
        std::free(block);
    }
    return stranded.size();
}

// ---- scratch directory and output capture --------------------------------------------

static std::string scratch;
static std::string capture_path;

// Runs at exit. It leaves the scratch tree before deleting it, and needs its own rmdir because
// empty_directory keeps the root.
static void remove_scratch() {
    if (scratch.empty()) return;
    if (chdir("/") != 0) return;
    empty_directory(scratch);
    rmdir(scratch.c_str());
}

// Calls after the first return at once. The fixed umask makes file modes independent of the
// caller's environment.
void fuzz_setup() {
    if (!scratch.empty()) return;
    umask(022);
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorlix-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) finding("mkdtemp failed");
    scratch = buffer.data();
    std::atexit(remove_scratch);

    // Standard output goes to a file of its own, appended to, emptied before each run.
    capture_path = scratch + "/stdout";
    // O_APPEND matters after start_capture truncates the file: without it the next write would
    // land at the old offset, behind a gap of zero bytes.
    int fd = open(capture_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0 || dup2(fd, 1) < 0) finding("cannot capture standard output");
    close(fd);
}

const std::string& fuzz_scratch() {
    return scratch;
}

void start_capture() {
    // Flushed first so that text still buffered from earlier is cut off too and does not turn up
    // in the next capture.
    std::fflush(stdout);
    if (ftruncate(1, 0) != 0) finding("cannot empty the capture file");
}

std::string end_capture() {
    std::fflush(stdout);
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        // pread takes its own position, so reading leaves the offset of descriptor 1 alone.
        ssize_t got = pread(1, buffer, sizeof buffer, at);
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return text;
}

// A final newline adds no empty line, but inner ones count: "a\n\nb\n" gives "a", "" and "b".
// Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- trees ---------------------------------------------------------------------------

static void walk(const std::string& root, const std::string& relative, Tree& tree) {
    std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened keeps the "d" entry its parent's walk made, with nothing
    // below it.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::string rel = relative.empty() ? e->d_name : relative + "/" + e->d_name;
        std::string full = root + "/" + rel;
        struct stat info;
        // lstat describes a link itself, so links are recorded by target and not followed out of
        // the tree.
        if (lstat(full.c_str(), &info) != 0) {
            tree[rel] = "?";
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            tree[rel] = "d";
            walk(root, rel, tree);
        } else if (S_ISLNK(info.st_mode)) {
            char target[4096];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            tree[rel] = "l:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISREG(info.st_mode)) {
            std::string content;
            int fd = open(full.c_str(), O_RDONLY | O_NOFOLLOW);
            char buffer[65536];
            ssize_t got;
            while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0)
                content.append(buffer, static_cast<size_t>(got));
            if (fd >= 0) close(fd);
            // The prefix keeps kinds apart: an empty file is "f:", a directory "d". A file that
            // cannot be opened also gives "f:".
            tree[rel] = "f:" + content;
        } else if (S_ISFIFO(info.st_mode)) {
            // Recorded without opening, as opening a FIFO for reading would wait for a writer.
            tree[rel] = "p";
        } else {
            tree[rel] = "?";
        }
    }
    closedir(d);
}

// Keys are relative to root, so trees under different roots can be compared; the root itself has
// no entry.
Tree snapshot(const std::string& root) {
    Tree tree;
    walk(root, "", tree);
    return tree;
}

// Returns 0 even when a removal fails, because another value would stop nftw and leave the rest in
// place.
static int remove_entry(const char* path, const struct stat*, int flag, struct FTW* ftw) {
    if (ftw->level == 0) return 0; // the root stays
    if (flag != FTW_DP) {
        unlink(path);
        return 0;
    }
    if (rmdir(path) != 0 && chmod(path, 0700) == 0) rmdir(path);
    return 0;
}

void empty_directory(const std::string& path) {
    // FTW_DEPTH visits contents before their directory, which rmdir needs; FTW_PHYS removes links
    // without entering their targets.
    nftw(path.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

void make_directories(const std::string& path) {
    // Makes each prefix in turn: "a/b/c" gives "a", "a/b", "a/b/c". Starting at 1 keeps a leading
    // slash from yielding an empty prefix.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) finding("mkdir " + prefix);
    }
}

void write_whole_file(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) finding("cannot write " + path);
    while (size > 0) {
        // write may take only part of the data, so the loop goes on from where it stopped; size 0
        // leaves an empty file.
        ssize_t n = write(fd, data, size);
        if (n <= 0) finding("cannot write " + path);
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// ---- messages ------------------------------------------------------------------------

void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::fflush(stderr);
    // Callers rely on this not returning: they go on without checks of their own.
    std::abort();
}
