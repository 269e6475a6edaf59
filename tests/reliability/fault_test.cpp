// Faults around the archive: a write that fails, a directory that cannot be written, an
// archive path that cannot be read, a decompression bomb, millions of zero blocks, sizes
// declared far beyond the input. Each runs the real binary.
#include "reliability/reliability_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace reliability;

namespace {

const std::string DISK_FULL = "vorlix: error - can't write file, disk full?";
const std::string CANT_CREATE = "vorlix: error - can't create file, skipping file:";
const std::string NO_DIRECTORY = "vorlix: error - unable to create directory";
const std::string CANT_OPEN = "vorlix: error - can't open input file";
const std::string CUT_SHORT = "vorlix: error - unexpected end of file";

struct Measured {
    RunResult run;
    long peak_kb; // the child's peak resident set size (ru_maxrss)
};

// Runs the binary on the archive in cwd and measures the child's peak memory.
Measured run_measured(const std::string& cwd, const std::string& archive) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execl(VORLIX_BINARY, VORLIX_BINARY, archive.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Measured m{{0, {}, {}}, 0};
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
        m.run.output.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    m.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (size_t start = 0; start < m.run.output.size();) {
        size_t end = m.run.output.find('\n', start);
        if (end == std::string::npos) end = m.run.output.size();
        m.run.lines.push_back(m.run.output.substr(start, end - start));
        start = end + 1;
    }
    m.peak_kb = usage.ru_maxrss;
    return m;
}

// Peak memory of a run on a tiny archive: what any run needs.
long baseline_peak_kb() {
    Sandbox box;
    box.prepare(gzip_of(file_entry("tiny", "t") + end_blocks()));
    Measured m = run_measured(box.work(), box.archive());
    EXPECT_EQ(m.run.status, 0) << joined(m.run.lines);
    return m.peak_kb;
}

// More memory than a run may take beyond the baseline, whatever the archive's sizes.
constexpr long MEMORY_MARGIN_KB = 8 * 1024;

// Runs cmd (the binary's path and the archive appended) through sh in cwd.
RunResult run_wrapped(const std::string& cwd, const std::string& wrapper,
                      const std::string& archive) {
    return run_shell(cwd, wrapper + " " + shell_quote(VORLIX_BINARY) + " " + shell_quote(archive));
}

// A prefix that runs a command as an unprivileged user, "" when the tests already run as
// one, or nullptr when that is impossible here (no tool, or not allowed to switch).
const char* unprivileged_prefix() {
    if (geteuid() != 0) return "";
    for (const char* prefix :
         {"setpriv --reuid=65534 --regid=65534 --clear-groups", "runuser -u nobody --"}) {
        RunResult r = run_shell("/", std::string(prefix) + " id -u");
        if (r.status == 0 && r.output == "65534\n") return prefix;
    }
    return nullptr;
}

} // namespace

TEST(Faults, FailingWriteStopsTheRunWithDiskFull) {
    if (!have_tool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
    // Under a file-size limit with SIGXFSZ ignored, write(2) fails with EFBIG once a file
    // reaches the limit; the program stops at once with the disk-full message.
    const std::string data = pattern(100000, 3);
    const std::string archive = file_entry("first", "1") + file_entry("big", data) +
                                file_entry("never", "n") + end_blocks();
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {{"plain tar", archive}, {"tar.gz", gzip_of(archive)}};
    for (const Case& c : cases) {
        Sandbox box;
        box.prepare(c.bytes);
        RunResult r =
            run_wrapped(box.work(), "trap '' XFSZ; exec prlimit --fsize=65536", box.archive());
        EXPECT_EQ(r.status, 2) << c.what << ": got status " << r.status << ", want 2";
        EXPECT_EQ(r.lines, std::vector<std::string>{DISK_FULL})
            << c.what << ": got output" << joined(r.lines);
        Tree got = snapshot(box.work());
        EXPECT_EQ(got["first"], "f:1") << c.what;
        EXPECT_EQ(got["big"], "f:" + data.substr(0, 65536))
            << c.what << ": got " << describe_tree(got);
        EXPECT_EQ(got.count("never"), 0u) << c.what << ": the run went on after the failure";
    }
}

TEST(Faults, DestinationWithoutWritePermission) {
    const char* prefix = unprivileged_prefix();
    if (!prefix) GTEST_SKIP() << "running as root without setpriv or runuser";
    Sandbox box;
    box.prepare(dir_entry("d/") + file_entry("f", "x") + file_entry("a/b.txt", "y") + end_blocks());
    // The unprivileged user may read the archive and enter the directories, not write.
    ASSERT_EQ(chmod(box.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(box.archive().c_str(), 0644), 0);
    ASSERT_EQ(chmod(box.work().c_str(), 0555), 0);
    RunResult r = run_wrapped(box.work(), prefix, box.archive());
    EXPECT_EQ(r.status, 2) << "got output" << joined(r.lines);
    std::vector<std::string> want = {NO_DIRECTORY, CANT_CREATE, "f",
                                     NO_DIRECTORY, CANT_CREATE, "a/b.txt"};
    EXPECT_EQ(r.lines, want) << "got output" << joined(r.lines) << "\nwant" << joined(want);
    EXPECT_TRUE(snapshot(box.work()).empty()) << describe_tree(snapshot(box.work()));
    chmod(box.work().c_str(), 0755);
}

TEST(Faults, ArchivePathThatCannotBeRead) {
    const char* prefix = unprivileged_prefix();
    struct Case {
        const char* what;
        const char* path; // relative to the sandbox root
        bool needs_unprivileged;
    } cases[] = {
        {"a directory", "dir", false},
        {"a missing file", "missing", false},
        {"a path through a regular file", "archive/inside", false},
        {"a file without read permission", "secret", true},
    };
    for (const Case& c : cases) {
        if (c.needs_unprivileged && !prefix) continue; // root reads any file
        Sandbox box;
        box.prepare(file_entry("x", "x") + end_blocks());
        ASSERT_EQ(mkdir((box.root() + "/dir").c_str(), 0755), 0);
        write_file(box.root() + "/secret", file_entry("x", "x") + end_blocks());
        ASSERT_EQ(chmod((box.root() + "/secret").c_str(), 0), 0);
        ASSERT_EQ(chmod(box.root().c_str(), 0755), 0);
        ASSERT_EQ(chmod(box.work().c_str(), 0777), 0);
        std::string path = box.root() + "/" + c.path;
        RunResult r = c.needs_unprivileged ? run_wrapped(box.work(), prefix, path)
                                           : run_vorlix(box.work(), {path});
        EXPECT_EQ(r.status, 1) << c.what << ": got status " << r.status << ", want 1";
        EXPECT_EQ(r.lines, std::vector<std::string>{CANT_OPEN})
            << c.what << ": got output" << joined(r.lines);
        EXPECT_TRUE(snapshot(box.work()).empty()) << c.what;
    }
}

TEST(Faults, DecompressionBombRunsInConstantMemory) {
    // 1 GiB of zero bytes, gzip-compressed to about 1 MB: an empty archive, as far as tar
    // goes (zero blocks only). It must end cleanly without holding the output anywhere.
    std::string bomb;
    {
        z_stream s{};
        ASSERT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 9, Z_RLE), Z_OK);
        std::string zeros(1 << 20, '\0');
        std::string out(1 << 16, '\0');
        for (int i = 0; i <= 1024; ++i) {
            s.next_in = reinterpret_cast<Bytef*>(zeros.data());
            s.avail_in = i < 1024 ? static_cast<uInt>(zeros.size()) : 0;
            int flush = i < 1024 ? Z_NO_FLUSH : Z_FINISH;
            do {
                s.next_out = reinterpret_cast<Bytef*>(out.data());
                s.avail_out = static_cast<uInt>(out.size());
                deflate(&s, flush);
                bomb.append(out.data(), out.size() - s.avail_out);
            } while (s.avail_out == 0);
        }
        deflateEnd(&s);
    }
    ASSERT_LT(bomb.size(), 2u << 20);
    long baseline = baseline_peak_kb();
    Sandbox box;
    box.prepare(bomb);
    Measured m = run_measured(box.work(), box.archive());
    EXPECT_EQ(m.run.status, 0) << "got output" << joined(m.run.lines);
    EXPECT_TRUE(m.run.lines.empty()) << "got output" << joined(m.run.lines);
    EXPECT_TRUE(snapshot(box.work()).empty());
    EXPECT_LT(m.peak_kb - baseline, MEMORY_MARGIN_KB)
        << "peak " << m.peak_kb << " KB, a tiny archive's " << baseline << " KB";
}

TEST(Faults, MillionsOfZeroBlocksBetweenEntries) {
    // Two million zero blocks (a sparse file of 1 GiB) between two entries: each zero
    // block is skipped on its own and the entry after them is extracted.
    const off_t zero_bytes = off_t{2000000} * 512;
    const std::string head = file_entry("before", "b");
    const std::string tail = file_entry("after", "a") + end_blocks();
    long baseline = baseline_peak_kb();
    Sandbox box;
    box.prepare(head);
    int fd = open(box.archive().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size()) + zero_bytes),
              static_cast<ssize_t>(tail.size()));
    close(fd);
    Measured m = run_measured(box.work(), box.archive());
    EXPECT_EQ(m.run.status, 0) << "got output" << joined(m.run.lines);
    Tree want = {{"before", "f:b"}, {"after", "f:a"}};
    EXPECT_TRUE(snapshot(box.work()) == want) << describe_tree(snapshot(box.work()));
    EXPECT_LT(m.peak_kb - baseline, MEMORY_MARGIN_KB)
        << "peak " << m.peak_kb << " KB, a tiny archive's " << baseline << " KB";
}

TEST(Faults, SizesDeclaredFarBeyondTheInput) {
    // The declared size is believed only as the data arrives: the run ends with the input,
    // reports it cut short, keeps what came, and takes no memory for what did not.
    std::string eight_gib(12, '\0');
    std::memcpy(eight_gib.data(), "77777777777", 11);
    std::string base256(12, '\0');
    base256[0] = '\x80';
    base256[4] = '\x7f'; // about 2^63
    std::string long_name_header =
        Header("././@LongLink", 1024 * 1024 - 1, 'L').gnu_magic().block() + padded("abc");
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> lines;
        Tree tree;
    } cases[] = {
        {"octal size of 8 GiB",
         Header("big").size_raw(eight_gib).block() + "ten bytes!",
         {CUT_SHORT},
         {{"big", "f:ten bytes!"}}},
        {"base-256 size near 2^63",
         Header("big").size_raw(base256).block() + "ten bytes!",
         {CUT_SHORT},
         {{"big", "f:ten bytes!"}}},
        {"pax size of 2^63 - 1",
         pax_header(pax_record("size", "9223372036854775807")) + Header("big", 10).block() +
             "ten bytes!",
         {CUT_SHORT},
         {{"big", "f:ten bytes!"}}},
        {"GNU long name declaring 1 MiB - 1",
         file_entry("first", "1") + long_name_header,
         {CUT_SHORT},
         {{"first", "f:1"}}},
    };
    long baseline = baseline_peak_kb();
    for (const Case& c : cases) {
        for (bool compressed : {false, true}) {
            Sandbox box;
            box.prepare(compressed ? gzip_of(c.archive) : c.archive);
            Measured m = run_measured(box.work(), box.archive());
            std::string what = std::string(c.what) + (compressed ? ", tar.gz" : ", tar");
            EXPECT_EQ(m.run.status, 2) << what << ": got status " << m.run.status;
            EXPECT_EQ(m.run.lines, c.lines) << what << ": got output" << joined(m.run.lines);
            Tree got = snapshot(box.work());
            EXPECT_TRUE(got == c.tree) << what << ": got tree " << describe_tree(got);
            EXPECT_LT(m.peak_kb - baseline, MEMORY_MARGIN_KB)
                << what << ": peak " << m.peak_kb << " KB, a tiny archive's " << baseline << " KB";
        }
    }
}
