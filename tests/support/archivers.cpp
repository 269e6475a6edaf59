// archivers.cpp: source trees and the reference archivers run through the shell.
#include "support/archivers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// Creates each directory above path but not path itself: "r/a/b" makes "r" and "r/a". The search
// starts at 1 so that the leading slash of an absolute path does not yield an empty parent. EEXIST
// is accepted because entries share parents; any other failure throws.
static void make_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + parent);
    }
}

// nftw callback: a time in 2017 with a fraction, from the path, so that times are restored
// from the archive and not taken from the clock (directories after their contents, since
// creating an entry changes its directory's time).
static int set_old_time(const char* path, const struct stat*, int, struct FTW*) {
    // A 32-bit FNV-1a hash of the whole path, root included, so the same entry built under another
    // root gets another time.
    uint32_t hash = 2166136261u;
    for (const char* p = path; *p; ++p) hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
    timespec times[2];
    // The remainder adds at most 999999 seconds, under twelve days, to the base. The access time
    // gets whole seconds; the modification time below also gets a nanosecond part, which the
    // remainder keeps under the 1000000000 that utimensat requires.
    times[0] = {1500000000 + static_cast<time_t>(hash % 1000000), 0};
    times[1] = {1500000000 + static_cast<time_t>(hash % 1000000),
                static_cast<long>(hash % 1000000000)};
    // NOFOLLOW puts the time on a symbolic link itself; otherwise a link would change its target's
    // time and a dangling one could not be set.
    utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
    return 0;
}

// The times come after everything else, because creating entries would change the directories'
// times again. The later chmod calls do not matter, as they leave the modification time alone.
// FTW_PHYS keeps the walk from following links out of the tree.
void build_tree(const std::string& root, const SourceTree& tree) {
    build_tree_keeping_times(root, tree);
    nftw(root.c_str(), set_old_time, 64, FTW_DEPTH | FTW_PHYS);
}

// Entries are created in list order, so a hard link must come after its target. Parents need no
// entries of their own. The first failure throws and leaves what was built so far.
void build_tree_keeping_times(const std::string& root, const SourceTree& tree) {
    for (const SourceEntry& e : tree) {
        std::string full = root + "/" + e.path;
        make_parents(full);
        switch (e.kind) {
        case SourceEntry::DIRECTORY:
            // The directory may already exist, made as a parent of an entry listed earlier, as
            // with pkg/locked after pkg/locked/inside.
            if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + full);
            break;
        case SourceEntry::FILE:
            write_file(full, e.data);
            break;
        case SourceEntry::SYMLINK:
            // The target is stored exactly as given and need not exist, unlike a hard link's,
            // which is a path below root.
            if (symlink(e.data.c_str(), full.c_str()) != 0)
                throw std::runtime_error("symlink " + full);
            break;
        case SourceEntry::HARDLINK:
            if (link((root + "/" + e.data).c_str(), full.c_str()) != 0)
                throw std::runtime_error("link " + full);
            break;
        case SourceEntry::FIFO:
            if (mkfifo(full.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + full);
            break;
        }
    }
    // Bits last, deepest first, so that a read-only directory is filled before it is closed.
    for (auto e = tree.rbegin(); e != tree.rend(); ++e)
        if (e->mode && chmod((root + "/" + e->path).c_str(), e->mode) != 0)
            throw std::runtime_error("chmod " + e->path);
}

// Builds a path of exactly length bytes that starts with tag, cut by slashes into components of
// component bytes. With component 30 the slashes fall at offsets 30, 61, 92 and so on, counted
// from the start of the path; the tag itself is not cut.
std::string path_of_length(const std::string& tag, size_t length, size_t component) {
    std::string path = tag;
    while (path.size() < length) {
        bool boundary = (path.size() + 1) % (component + 1) == 0;
        // The last byte is not made a slash, so the path does not end in one. Length 155 with
        // component 30 would put a slash at offset 154; it gets an x there, and the last component
        // has 31 bytes.
        path += boundary && path.size() + 1 < length ? '/' : 'x';
    }
    // Matters only for a tag longer than length, which is cut short.
    path.resize(length);
    return path;
}

// Gives the names as shell words on one line. Hidden names are included, which a plain shell *
// would miss, and sorting removes the arbitrary order of readdir.
std::string top_level_names(const std::string& root) {
    std::vector<std::string> names;
    DIR* d = opendir(root.c_str());
    if (!d) throw std::runtime_error("opendir " + root);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string line;
    for (const std::string& name : names) line += (line.empty() ? "" : " ") + shell_quote(name);
    return line;
}

// Naming the top-level entries instead of "." stores paths without a leading "./". The options go
// in unquoted, so one string can carry several or none.
RunResult gnu_tar_create(const std::string& root, const std::string& archive,
                         const std::string& format, const std::string& options) {
    return run_shell(root, "tar --format=" + format + " --sort=name " + options + " -cf " +
                               shell_quote(archive) + " " + top_level_names(root));
}

RunResult gnu_tar_extract(const std::string& archive, const std::string& into) {
    // As a user other than root extracts, whoever runs the tests: bits less the umask.
    return run_shell(into, "tar --no-same-owner --no-same-permissions -xf " + shell_quote(archive));
}

// The script sees args from sys.argv[1] on. Its own file is in dir while it runs and is removed
// afterwards, whatever the status.
RunResult run_python(const std::string& dir, const std::string& script,
                     const std::vector<std::string>& args) {
    std::string file = dir + "/.script.py";
    write_file(file, script);
    std::string command = "python3 " + shell_quote(file);
    for (const std::string& a : args) command += " " + shell_quote(a);
    RunResult r = run_shell(dir, command);
    unlink(file.c_str());
    return r;
}

// Turns a snapshot value into words for a failure message. It serves trees of contents and of
// metadata alike; a value with none of the tested forms is taken as a two-character prefix
// followed by the file's bytes.
static std::string describe(const Tree& tree, const std::string& path) {
    auto it = tree.find(path);
    if (it == tree.end()) return "nothing";
    const std::string& v = it->second;
    if (v == "d") return "a directory";
    if (v == "p") return "a FIFO";
    if (v.rfind("m:", 0) == 0) return "\"" + v.substr(2) + "\"";
    if (v.rfind("l:", 0) == 0) return "a symbolic link to \"" + v.substr(2) + "\"";
    // The contents may be large or binary, so only size and hash are shown; the hash tells apart
    // files of equal size.
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (size_t i = 2; i < v.size(); ++i) {
        hash ^= static_cast<uint8_t>(v[i]);
        hash *= 1099511628211ull;
    }
    // The longest text is 60 characters, with a 20-digit size and 16 hash digits, so 80 is enough.
    char text[80];
    std::snprintf(text, sizeof text, "a file of %zu bytes (hash %016llx)", v.size() - 2,
                  static_cast<unsigned long long>(hash));
    return text;
}

// Returns "" when the trees are equal, which callers can use as the test.
std::string tree_difference(const Tree& got, const Tree& want) {
    std::vector<std::string> paths;
    for (const auto& [path, value] : got) {
        auto it = want.find(path);
        if (it == want.end() || it->second != value) paths.push_back(path);
    }
    // Only paths missing from got are added here; those in both trees were compared above, so no
    // path is listed twice.
    for (const auto& [path, value] : want)
        if (!got.count(path)) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    std::string text;
    size_t shown = 0;
    for (const std::string& path : paths) {
        // With 8 differing paths, six are described and the line "... and 2 more" ends the text.
        if (++shown > 6) {
            text += "... and " + std::to_string(paths.size() - 6) + " more\n";
            break;
        }
        text +=
            "  " + path + ": got " + describe(got, path) + ", want " + describe(want, path) + "\n";
    }
    return text;
}

// The command runs in "/", so both paths should be absolute. With -c the input file is kept.
RunResult gzip_level(const std::string& in, const std::string& out, int level) {
    return run_shell("/", "gzip -c -" + std::to_string(level) + " " + shell_quote(in) + " > " +
                              shell_quote(out));
}

// The fixed name and the zero mtime go into the gzip header, so the output depends neither on the
// input's name nor on the clock.
static const char PYTHON_GZIP[] = R"(
import gzip, sys
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as raw:
    with gzip.GzipFile(filename="archive.tar", mode="wb", fileobj=raw, mtime=0,
                       compresslevel=6) as z:
        z.write(data)
)";

RunResult python_gzip(const std::string& in, const std::string& out) {
    TempDir scratch;
    return run_python(scratch.path(), PYTHON_GZIP, {in, out});
}

// Compresses the pieces between the cuts separately and joins them; concatenated gzip members
// decompress to the concatenated data. Cuts must be ascending and within the data. For 1000 bytes,
// cuts {300, 300} give members of 300, 0 and 700 bytes.
RunResult gzip_members(const std::string& in, const std::string& out,
                       const std::vector<size_t>& cuts) {
    std::string data = read_file(in);
    TempDir scratch;
    // Empties the output first, since the pieces are appended to it. The && chain stops at the
    // first failure, so the status reports it.
    std::string command = ": > " + shell_quote(out);
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : data.size();
        std::string piece = scratch / ("piece" + std::to_string(i));
        write_file(piece, data.substr(start, end - start));
        command += " && gzip -c -6 " + shell_quote(piece) + " >> " + shell_quote(out);
        start = end;
    }
    return run_shell(scratch.path(), command);
}

Extraction vorlix_extract(const std::string& archive) {
    FreshRun fresh = run_vorlix_both_ways(archive);
    return Extraction{fresh.run, fresh.tree, fresh.metadata};
}

// The snapshots are taken before dir goes out of scope. A failed run is not an error here: its
// status is returned with whatever was extracted.
Extraction reference_extract(const std::string& archive) {
    TempDir dir;
    RunResult run = gnu_tar_extract(archive, dir.path());
    return Extraction{run, snapshot(dir.path()), metadata_snapshot(dir.path())};
}

static bool name_fits(const std::string& stored, NameLimits limits) {
    switch (limits) {
    case NAMES_V7:
        // The header field has 100 bytes, one of them kept for the terminating NUL.
        return stored.size() <= 99;
    case NAMES_USTAR:
        if (stored.size() <= 100) return true;
        // A longer name must split at a slash, which is not stored, into a prefix of up to 155
        // bytes and a rest of 1 to 100. With components of 30 bytes, a 255-byte path splits at
        // offset 154 and leaves exactly 100; a 256-byte path leaves 101 there, and the next slash,
        // at 185, is too late.
        for (size_t slash = stored.find('/'); slash != std::string::npos;
             slash = stored.find('/', slash + 1)) {
            size_t rest = stored.size() - slash - 1;
            if (slash <= 155 && rest <= 100 && rest > 0 && stored[slash + 1] != '/') return true;
        }
        return false;
    case NAMES_ANY:
        return true;
    }
    return false;
}

// Keeps the order, so a kept hard link still follows its target.
SourceTree entries_that_fit(const SourceTree& tree, NameLimits limits) {
    SourceTree kept;
    for (const SourceEntry& e : tree) {
        // Directories are stored with a trailing slash, so a 99-byte directory path counts as 100
        // and fits USTAR but not V7.
        bool fits = name_fits(e.path + (e.kind == SourceEntry::DIRECTORY ? "/" : ""), limits);
        // Parent directories get entries of their own when an archiver walks the tree, so each
        // must fit as well.
        for (size_t slash = e.path.find('/'); fits && slash != std::string::npos;
             slash = e.path.find('/', slash + 1))
            fits = name_fits(e.path.substr(0, slash + 1), limits);
        // Link targets have no prefix to split into. The 255-byte target of links/hard-to-long in
        // sample_tree is too long for USTAR, although the file of that name fits.
        if (e.kind == SourceEntry::SYMLINK || e.kind == SourceEntry::HARDLINK)
            fits = fits && e.data.size() <= (limits == NAMES_V7      ? 99u
                                             : limits == NAMES_USTAR ? 100u
                                                                     : SIZE_MAX);
        if (fits) kept.push_back(e);
    }
    return kept;
}

// Hard links come after the files they name, as build_tree needs. The symbolic links include
// absolute and dangling targets and a link to a link.
SourceTree links_and_modes_tree() {
    using E = SourceEntry;
    return {
        {E::FILE, "pkg/configure", "#!/bin/sh\necho configured > configured\n", 0755},
        {E::FILE, "pkg/run.sh", "#!/bin/sh\nexit 0\n", 0700},
        {E::FILE, "pkg/data/public", text_pattern(700, 71), 0644},
        {E::FILE, "pkg/data/private", text_pattern(300, 72), 0600},
        {E::FILE, "pkg/data/readonly", text_pattern(1500, 73), 0444},
        {E::FILE, "pkg/locked/inside", "in a read-only directory\n", 0640},
        {E::DIRECTORY, "pkg/locked", "", 0555},
        {E::DIRECTORY, "pkg/secret", "", 0700},
        {E::FILE, "pkg/secret/key", "k\n", 0400},
        {E::SYMLINK, "pkg/links/relative", "../data/public"},
        {E::SYMLINK, "pkg/links/absolute", "/nonexistent/absolute/target"},
        {E::SYMLINK, "pkg/links/dangling", "nowhere/at/all"},
        {E::SYMLINK, "pkg/links/to-dir", "../data"},
        {E::SYMLINK, "pkg/links/dot", "."},
        {E::SYMLINK, "pkg/links/up-and-back", "../links/relative"},
        {E::HARDLINK, "pkg/data/public-again", "pkg/data/public"},
        {E::HARDLINK, "pkg/links/readonly-1", "pkg/data/readonly"},
        {E::HARDLINK, "pkg/links/readonly-2", "pkg/data/readonly"},
        {E::HARDLINK, "pkg/other/private", "pkg/data/private"},
        {E::HARDLINK, "pkg/other/configure", "pkg/configure"},
        {E::FIFO, "pkg/pipe", "", 0640},
    };
}

SourceTree sample_tree() {
    SourceTree tree;
    // Each file takes the next seed, so that a mix-up between files can show in their contents.
    uint32_t seed = 1;
    // The sizes lie around the 512-byte tar block: empty, one short of a block, exact, and one
    // over.
    for (size_t size : {0, 1, 511, 512, 513, 1024, 10240, 100000, 3 * 1048576 + 3})
        tree.push_back(
            {SourceEntry::FILE, "sizes/size-" + std::to_string(size), text_pattern(size, seed++)});
    tree.push_back({SourceEntry::FILE, "nest/a/b/c/leaf", text_pattern(700, seed++)});
    tree.push_back({SourceEntry::FILE, "nest/a/b/sibling", text_pattern(1500, seed++)});
    tree.push_back({SourceEntry::FILE, "nest/a/top", text_pattern(3, seed++)});
    tree.push_back({SourceEntry::DIRECTORY, "nest/empty", ""});
    tree.push_back({SourceEntry::DIRECTORY, "nest/a/b/empty-too", ""});
    tree.push_back({SourceEntry::FILE, "top-level file", text_pattern(42, seed++)});
    // Single components (a file name may have up to 255 bytes) and paths of many components.
    for (size_t length : {99, 100, 101, 155, 156, 255}) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "flat%03zu-", length);
        tree.push_back(
            {SourceEntry::FILE, path_of_length(tag, length, 255), text_pattern(length, seed++)});
    }
    // With components of 30 bytes these names have slashes to split at, so up to 255 bytes they
    // fit USTAR; 256 and 1000 do not.
    for (size_t length : {99, 100, 101, 155, 156, 255, 1000}) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "cut%04zu-", length);
        tree.push_back(
            {SourceEntry::FILE, path_of_length(tag, length, 30), text_pattern(length, seed++)});
    }
    // Deep but short: 4 + 40 * 2 + 5 = 89 bytes with the leaf, which even V7 names can hold.
    std::string shallow = "deep";
    for (int level = 0; level < 40; ++level) shallow += "/d";
    tree.push_back({SourceEntry::FILE, shallow + "/leaf", text_pattern(600, seed++)});
    std::string deep = "deeper";
    for (int level = 0; level < 120; ++level) {
        char part[16];
        std::snprintf(part, sizeof part, "/level-%03d", level);
        deep += part;
        // Files appear at levels 39, 79 and 119, with paths of 411, 811 and 1211 bytes.
        if (level % 40 == 39)
            tree.push_back({SourceEntry::FILE, deep + "/file", text_pattern(level, seed++)});
    }
    // The literal is split before "de" because a hex escape takes every hex digit that follows,
    // and d and e are hex digits.
    tree.push_back({SourceEntry::FILE,
                    "odd/caf\xc3\xa9-\xc3\xbcnic\xc3\xb8"
                    "de",
                    text_pattern(77, seed++)});
    tree.push_back({SourceEntry::FILE, "odd/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt",
                    text_pattern(512, seed++)});
    tree.push_back({SourceEntry::FILE, "odd/with space and 'quote'", text_pattern(5, seed++)});
    tree.push_back({SourceEntry::SYMLINK, "links/to-file", "../sizes/size-512"});
    tree.push_back({SourceEntry::SYMLINK, "links/to-dir", "../nest"});
    tree.push_back({SourceEntry::SYMLINK, "links/dangling-long", path_of_length("gone", 150, 40)});
    tree.push_back({SourceEntry::HARDLINK, "links/hard", "sizes/size-1024"});
    // The target must repeat the tag, length and component that the loop above used for 255, or
    // the link fails and building the tree throws.
    tree.push_back(
        {SourceEntry::HARDLINK, "links/hard-to-long", path_of_length("cut0255-", 255, 30)});
    return tree;
}

// The metadata with every mtime since `since` shown as the time of extraction: where an
// archive lists a directory's entries after leaving it, both tools leave it so.
static Tree extraction_times_alike(Tree metadata, time_t since) {
    // Works on a copy. With since 1700000000, "mtime 1700000005" becomes "mtime (time of
    // extraction)", while an older time stays and is compared exactly. The 6 is the length of
    // "mtime ".
    for (auto& [path, value] : metadata) {
        size_t at = value.find("mtime ");
        if (at != std::string::npos && std::stoll(value.substr(at + 6)) >= since) {
            size_t end = value.find(' ', at + 6);
            value.replace(at + 6, end == std::string::npos ? std::string::npos : end - at - 6,
                          "(time of extraction)");
        }
    }
    return metadata;
}

// Extracts the archive with both tools and collects every disagreement as text; an empty
// difference means they agree.
Comparison compare_with_gnu_tar(const std::string& archive) {
    // Taken before either extraction, so that times set by the clock during them count as new.
    // Archived times should be older than this, as those from build_tree are, or real differences
    // would be hidden.
    time_t since = std::time(nullptr);
    Comparison c{vorlix_extract(archive), reference_extract(archive), ""};
    c.ours.metadata = extraction_times_alike(c.ours.metadata, since);
    c.theirs.metadata = extraction_times_alike(c.theirs.metadata, since);
    if (c.theirs.run.status != 0)
        c.difference += "GNU tar failed with status " + std::to_string(c.theirs.run.status) + ": " +
                        c.theirs.run.output + "\n";
    if (c.ours.run.status != 0 || !c.ours.run.output.empty())
        c.difference += "vorlix: got status " + std::to_string(c.ours.run.status) +
                        " and output \"" + c.ours.run.output + "\", want status 0 and none\n";
    // GNU tar's result is the wanted side. Contents and metadata are compared separately, so one
    // path can appear in both lists.
    c.difference += tree_difference(c.ours.tree, c.theirs.tree);
    c.difference += tree_difference(c.ours.metadata, c.theirs.metadata);
    return c;
}
