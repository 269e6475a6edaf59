// Faults around the archive: writes that fail (a file-size limit, a full file system or
// one out of inodes, errors and short writes from the kernel, errors at the close), a read
// of the archive that fails, a directory that cannot be written or becomes read-only
// during the run, standard input or output that cannot be used, an archive path that
// cannot be read, a decompression bomb, millions of zero blocks, sizes declared far beyond
// the input. Each runs the real binary.
#include "reliability/machine_faults.h"
#include "reliability/reliability_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace reliability;
using machine_faults::ChildSetup;
using machine_faults::Output;
using machine_faults::run_child;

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
    box.prepare(gzip_of(file_entry("tiny", "t") + zero_blocks(2)));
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

namespace {

// A file of 100000 bytes between two small ones: a write that fails in the middle must
// stop the run at once with the disk-full message, the big file cut, the last never made.
struct WriteFailureArchive {
    std::string data = byte_pattern(100000, 3);
    std::string tar =
        file_entry("first", "1") +
        tar_entry(TarHeader("big", data.size()).field(tar_fields::mtime, octal(BIG_MTIME, 11)),
                  data) +
        file_entry("never", "n") + zero_blocks(2);
    static constexpr time_t BIG_MTIME = 1000000000;
};

// The run stopped at the failed write (or read): the message alone, status 2, the file
// before complete, the big one holding a prefix of its data, nothing after it.
std::string stopped_at_failed_write(const RunResult& r, const Sandbox& box, const std::string& data,
                                    const std::string& message = DISK_FULL) {
    std::string faults;
    if (r.status != 2) faults += " status " + std::to_string(r.status) + ", want 2;";
    if (r.lines != std::vector<std::string>{message}) faults += " output" + joined(r.lines) + ";";
    Tree got = snapshot(box.work());
    const std::string big = got.count("big") ? got.at("big") : "";
    if (got.count("first") == 0 || got.at("first") != "f:1" || big.rfind("f:", 0) != 0 ||
        big.size() - 2 > data.size() || data.compare(0, big.size() - 2, big, 2) != 0 ||
        got.count("never"))
        faults += " tree " + describe_tree(got) + ";";
    // A file cut by the failure is not completed: it keeps the time of its writing.
    struct stat info;
    if (big.size() - 2 < data.size() && stat((box.work() + "/big").c_str(), &info) == 0 &&
        info.st_mtime == WriteFailureArchive::BIG_MTIME)
        faults += " the cut file has the archive's time, as if complete;";
    std::string outside = box.outside_changes();
    if (!outside.empty()) faults += " outside the run directory:" + outside;
    return faults;
}

} // namespace

TEST(Faults, FileSizeLimitStopsTheRunWithDiskFull) {
    // Under a file-size limit, with SIGXFSZ at its default action (as a shell leaves it),
    // the program ignores the signal, so write(2) fails with EFBIG once a file reaches
    // the limit instead of the signal killing the process with the file left cut.
    WriteFailureArchive a;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {{"plain tar", a.tar}, {"tar.gz", gzip_of(a.tar)}};
    for (const Case& c : cases) {
        Sandbox box;
        box.prepare(c.bytes);
        ChildSetup setup;
        setup.file_size_limit = 65536;
        RunResult r = run_child(box.work(), {box.archive()}, setup);
        EXPECT_EQ(stopped_at_failed_write(r, box, a.data), "") << c.what;
        EXPECT_EQ(snapshot(box.work())["big"], "f:" + a.data.substr(0, 65536)) << c.what;
    }
}

namespace {} // namespace

TEST(Faults, FullFileSystemStopsTheRunWithDiskFull) {
    WriteFailureArchive a;
    for (bool compressed : {false, true}) {
        Sandbox box;
        box.prepare(compressed ? gzip_of(a.tar) : a.tar);
        SmallFileSystem small(box.work(), "size=64k,mode=0755");
        if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (and leave to mount)";
        RunResult r = run_child(box.work(), {box.archive()}, ChildSetup{});
        EXPECT_EQ(stopped_at_failed_write(r, box, a.data), "")
            << (compressed ? "tar.gz" : "plain tar") << " on a full 64 KiB tmpfs";
    }
}

TEST(Faults, FileSystemOutOfInodes) {
    // No inode left (ENOSPC at the open): a file that cannot be created is an entry that
    // is reported and skipped, as any file that cannot be created; the run goes on.
    std::string archive;
    for (char c = 'a'; c <= 'f'; ++c) archive += file_entry(std::string(1, c), std::string(1, c));
    archive += zero_blocks(2);
    Sandbox box;
    box.prepare(archive);
    // The root directory takes one inode: room for three files.
    SmallFileSystem small(box.work(), "size=64k,nr_inodes=4,mode=0755");
    if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (and leave to mount)";
    RunResult r = run_child(box.work(), {box.archive()}, ChildSetup{});
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> want = {CANT_CREATE, "d", CANT_CREATE, "e", CANT_CREATE, "f"};
    EXPECT_EQ(r.lines, want) << "got output" << joined(r.lines) << "\nwant" << joined(want);
    Tree got = snapshot(box.work());
    Tree want_tree = {{"a", "f:a"}, {"b", "f:b"}, {"c", "f:c"}};
    EXPECT_TRUE(got == want_tree) << describe_tree(got);
    EXPECT_EQ(box.outside_changes(), "");
}

TEST(Faults, ClosedStandardInputAsTheArchive) {
    // "-" names standard input; started without one, there is no archive to open.
    Sandbox box;
    ChildSetup setup;
    setup.close_stdin = true;
    RunResult r = run_child(box.work(), {"-"}, setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{CANT_OPEN, "-: Bad file descriptor"}))
        << "got output" << joined(r.lines);
    EXPECT_TRUE(snapshot(box.work()).empty());
}

namespace {

// Counts the file-data writes of a traced run; the hook of a row sees the 1-based number
// of each one.
machine_faults::Hook on_data_writes(std::function<machine_faults::Verdict(unsigned)> each) {
    auto count = std::make_shared<unsigned>(0);
    return [count, each](const machine_faults::Call& call) {
        if (!call.writes_file_data()) return machine_faults::Verdict{};
        return each(++*count);
    };
}

} // namespace

TEST(Faults, WriteErrorsAndShortWritesFromTheKernel) {
    if (!machine_faults::tracing_works()) GTEST_SKIP() << "system calls cannot be traced here";
    // The first data write is the 1-byte file's, the next ones the big file's. A failed
    // write stops the run; a short write, or one interrupted before it wrote anything, is
    // taken up again where it stopped, as write(2) allows.
    struct Case {
        const char* what;
        std::function<machine_faults::Verdict(unsigned)> each;
        bool stops; // else the run completes with nothing reported
    } cases[] = {
        {"EIO",
         [](unsigned n) {
             return machine_faults::Verdict{n == 2 ? EIO : 0, -1};
         },
         true},
        // No room stays no room: every later write fails too (a run with writer threads
        // writes a file again once what came after it is undone, and must find it so).
        {"EDQUOT",
         [](unsigned n) {
             return machine_faults::Verdict{n >= 2 ? EDQUOT : 0, -1};
         },
         true},
        {"ENOSPC",
         [](unsigned n) {
             return machine_faults::Verdict{n >= 2 ? ENOSPC : 0, -1};
         },
         true},
        {"EFBIG",
         [](unsigned n) {
             return machine_faults::Verdict{n == 2 ? EFBIG : 0, -1};
         },
         true},
        {"EIO after a short write",
         [](unsigned n) {
             return machine_faults::Verdict{n == 3 ? EIO : 0, n == 2 ? 1000 : -1};
         },
         true},
        {"a write that writes nothing",
         [](unsigned n) {
             return machine_faults::Verdict{0, n == 2 ? 0 : -1};
         },
         true},
        {"every write cut to 1000 bytes",
         [](unsigned) {
             return machine_faults::Verdict{0, 1000};
         },
         false},
        {"the big file's first writes cut to 1 byte",
         [](unsigned n) {
             return machine_faults::Verdict{0, n >= 2 && n < 40 ? 1 : -1};
         },
         false},
        {"every other write interrupted (EINTR)",
         [](unsigned n) {
             return machine_faults::Verdict{n % 2 ? EINTR : 0, -1};
         },
         false},
    };
    WriteFailureArchive a;
    Tree complete = {{"first", "f:1"}, {"big", "f:" + a.data}, {"never", "f:n"}};
    for (const Case& c : cases) {
        for (bool compressed : {false, true}) {
            std::string what = std::string(c.what) + (compressed ? ", tar.gz" : ", tar");
            Sandbox box;
            box.prepare(compressed ? gzip_of(a.tar) : a.tar);
            RunResult r =
                run_child(box.work(), {box.archive()}, ChildSetup{}, on_data_writes(c.each));
            if (c.stops) {
                EXPECT_EQ(stopped_at_failed_write(r, box, a.data), "") << what;
                continue;
            }
            EXPECT_EQ(r.status, 0) << what << ": output" << joined(r.lines);
            EXPECT_TRUE(r.lines.empty()) << what << ": output" << joined(r.lines);
            Tree got = snapshot(box.work());
            EXPECT_TRUE(got == complete) << what << ": got " << describe_tree(got);
            EXPECT_EQ(box.outside_changes(), "") << what;
        }
    }
}

TEST(Faults, WriteErrorsReportedAtTheClose) {
    if (!machine_faults::tracing_works()) GTEST_SKIP() << "system calls cannot be traced here";
    // Some file systems (NFS, with quotas) report a failed write only at close(2): the
    // data is lost all the same, so the run stops as at a failed write.
    WriteFailureArchive a;
    for (int error : {EIO, EDQUOT, ENOSPC}) {
        for (bool compressed : {false, true}) {
            std::string what = std::string(strerrorname_np(error)) + " at the big file's close" +
                               (compressed ? ", tar.gz" : ", tar");
            Sandbox box;
            box.prepare(compressed ? gzip_of(a.tar) : a.tar);
            auto data_fds = std::make_shared<std::set<uint64_t>>();
            auto closes = std::make_shared<unsigned>(0);
            RunResult r =
                run_child(box.work(), {box.archive()}, ChildSetup{},
                          [data_fds, closes, error](const machine_faults::Call& call) {
                              if (call.writes_file_data()) data_fds->insert(call.fd);
                              if (call.number != SYS_close || !data_fds->erase(call.args[0]))
                                  return machine_faults::Verdict{};
                              // EIO once; no room stays no room (see above).
                              ++*closes;
                              bool fails = error == EIO ? *closes == 2 : *closes >= 2;
                              return machine_faults::Verdict{fails ? error : 0, -1};
                          });
            EXPECT_EQ(stopped_at_failed_write(r, box, a.data), "") << what;
            EXPECT_EQ(snapshot(box.work())["big"], "f:" + a.data) << what;
        }
    }
}

TEST(Faults, ReadErrorOfTheArchive) {
    if (!machine_faults::tracing_works()) GTEST_SKIP() << "system calls cannot be traced here";
    // The archive's second read fails with EIO: the input ends there, as if cut; what was
    // read is extracted, the entry it ends in is kept as far as it came, status 2.
    WriteFailureArchive a;
    for (bool compressed : {false, true}) {
        std::string what = compressed ? "tar.gz" : "tar";
        Sandbox box;
        box.prepare(compressed ? gzip_of(a.tar) : a.tar);
        ASSERT_GT(read_file(box.archive()).size(), 65536u) << what << ": read in one piece";
        auto reads = std::make_shared<unsigned>(0);
        const std::string archive = box.archive();
        RunResult r = run_child(box.work(), {archive}, ChildSetup{},
                                [reads, archive](const machine_faults::Call& call) {
                                    bool second = call.number == SYS_read && call.file == archive &&
                                                  ++*reads == 2;
                                    return machine_faults::Verdict{second ? EIO : 0, -1};
                                });
        EXPECT_GE(*reads, 2u) << what << ": the failing read never came";
        EXPECT_EQ(stopped_at_failed_write(r, box, a.data, CUT_SHORT), "") << what;
    }
}

TEST(Faults, DirectoryMadeReadOnlyHalfway) {
    if (!machine_faults::tracing_works()) GTEST_SKIP() << "system calls cannot be traced here";
    // While the first file in d is written, d loses its write permission (the tracer makes
    // the change at the first data write): the entries after it that belong in d cannot
    // be created and are reported, the run goes on with those outside d, status 2.
    Sandbox box;
    box.prepare(dir_entry("d/") + file_entry("d/a", "aaa") + file_entry("d/b", "bbb") +
                file_entry("d/c", "ccc") + file_entry("e", "eee") + zero_blocks(2));
    ASSERT_EQ(chmod(box.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(box.archive().c_str(), 0644), 0);
    ASSERT_EQ(chmod(box.work().c_str(), 0777), 0);
    const std::string d = box.work() + "/d";
    ChildSetup setup;
    setup.unprivileged = true; // permission bits bind root in nothing
    RunResult r = run_child(box.work(), {box.archive()}, setup, on_data_writes([&d](unsigned n) {
                                if (n == 1) chmod(d.c_str(), 0555);
                                return machine_faults::Verdict{};
                            }));
    EXPECT_EQ(r.status, 2) << "output" << joined(r.lines);
    std::vector<std::string> want = {CANT_CREATE, "d/b", CANT_CREATE, "d/c"};
    EXPECT_EQ(r.lines, want) << "got output" << joined(r.lines) << "\nwant" << joined(want);
    Tree got = snapshot(box.work());
    Tree want_tree = {{"d", "d"}, {"d/a", "f:aaa"}, {"e", "f:eee"}};
    EXPECT_TRUE(got == want_tree) << describe_tree(got);
    EXPECT_EQ(box.outside_changes(), "");
    chmod(d.c_str(), 0755);
}

TEST(Faults, StandardOutputThatCannotBeWritten) {
    // Standard output closed, a full device, or a pipe whose reader is gone: the messages
    // are lost, never the extraction. The run goes on to its end (no SIGPIPE); the status
    // is what it would have been, and a run with something to report never ends in 0.
    const std::string data = byte_pattern(70000, 5);
    const std::string clean = file_entry("a", data) + file_entry("b", "b") + zero_blocks(2);
    std::string reported;
    for (int i = 0; i < 200; ++i) // more messages than a stdio buffer holds
        reported += TarHeader("../unsafe" + std::to_string(i)).block();
    reported = file_entry("a", data) + reported + file_entry("b", "b") + zero_blocks(2);
    const Tree complete = {{"a", "f:" + data}, {"b", "f:b"}};
    struct Case {
        const char* what;
        Output output;
        bool close_stdin;
    } cases[] = {
        {"stdout closed", Output::CLOSED, false},
        {"stdout and stdin closed", Output::CLOSED, true},
        {"stdout /dev/full", Output::FULL_DEVICE, false},
        {"stdout a pipe nobody reads", Output::READER_GONE, false},
    };
    for (const Case& c : cases) {
        for (bool with_messages : {false, true}) {
            for (bool compressed : {false, true}) {
                std::string what = std::string(c.what) + (with_messages ? ", messages" : "") +
                                   (compressed ? ", tar.gz" : ", tar");
                const std::string& archive = with_messages ? reported : clean;
                Sandbox box;
                box.prepare(compressed ? gzip_of(archive) : archive);
                ChildSetup setup;
                setup.output = c.output;
                setup.close_stdin = c.close_stdin;
                RunResult r = run_child(box.work(), {box.archive()}, setup);
                EXPECT_EQ(r.status, with_messages ? 2 : 0) << what;
                Tree got = snapshot(box.work());
                EXPECT_TRUE(got == complete) << what << ": got " << describe_tree(got);
                EXPECT_EQ(box.outside_changes(), "") << what;
            }
        }
        Sandbox box;
        ChildSetup setup;
        setup.output = c.output;
        setup.close_stdin = c.close_stdin;
        EXPECT_EQ(run_child(box.work(), {}, setup).status, 1) << c.what << ", usage banner";
    }
}

TEST(Faults, MessagesNeverLandInExtractedFiles) {
    // Started with standard input and output closed, the archive takes descriptor 0 and
    // the first file would take 1, the descriptor of standard output. A .tar.gz cut inside
    // that file's data ends in the fatal stop while the file is open; its message must not
    // be written into the file.
    const std::string data = byte_pattern(200000, 7);
    std::string archive = gzip_of(file_entry("f", data) + zero_blocks(2), 1);
    archive.resize(archive.size() / 2);
    Sandbox box;
    box.prepare(archive);
    ChildSetup setup;
    setup.output = Output::CLOSED;
    setup.close_stdin = true;
    RunResult r = run_child(box.work(), {box.archive()}, setup);
    EXPECT_EQ(r.status, 2);
    Tree got = snapshot(box.work());
    ASSERT_EQ(got.size(), 1u) << describe_tree(got);
    const std::string& f = got["f"];
    ASSERT_EQ(f.rfind("f:", 0), 0u);
    EXPECT_LT(f.size() - 2, data.size());
    EXPECT_TRUE(data.compare(0, f.size() - 2, f, 2) == 0)
        << "the file holds other bytes than its data"
        << (f.find("vorlix: ") != std::string::npos ? ": a message" : "");
    EXPECT_EQ(box.outside_changes(), "");
}

TEST(Faults, DestinationWithoutWritePermission) {
    const char* prefix = unprivileged_prefix();
    if (!prefix) GTEST_SKIP() << "running as root without setpriv or runuser";
    Sandbox box;
    box.prepare(dir_entry("d/") + file_entry("f", "x") + file_entry("a/b.txt", "y") +
                zero_blocks(2));
    // The unprivileged user may read the archive and enter the directories, not write.
    ASSERT_EQ(chmod(box.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(box.archive().c_str(), 0644), 0);
    ASSERT_EQ(chmod(box.work().c_str(), 0555), 0);
    RunResult r = run_wrapped(box.work(), prefix, box.archive());
    EXPECT_EQ(r.status, 2) << "got output" << joined(r.lines);
    std::vector<std::string> want = {NO_DIRECTORY, "d", CANT_CREATE, "f",
                                     NO_DIRECTORY, "a", CANT_CREATE, "a/b.txt"};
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
        const char* why; // the reason after the path
    } cases[] = {
        {"a directory", "dir", false, "Is a directory"},
        {"a missing file", "missing", false, "No such file or directory"},
        {"a path through a regular file", "archive/inside", false, "Not a directory"},
        {"a file without read permission", "secret", true, "Permission denied"},
    };
    for (const Case& c : cases) {
        if (c.needs_unprivileged && !prefix) continue; // root reads any file
        Sandbox box;
        box.prepare(file_entry("x", "x") + zero_blocks(2));
        ASSERT_EQ(mkdir((box.root() + "/dir").c_str(), 0755), 0);
        write_file(box.root() + "/secret", file_entry("x", "x") + zero_blocks(2));
        ASSERT_EQ(chmod((box.root() + "/secret").c_str(), 0), 0);
        ASSERT_EQ(chmod(box.root().c_str(), 0755), 0);
        ASSERT_EQ(chmod(box.work().c_str(), 0777), 0);
        std::string path = box.root() + "/" + c.path;
        RunResult r = c.needs_unprivileged ? run_wrapped(box.work(), prefix, path)
                                           : run_vorlix(box.work(), {path});
        EXPECT_EQ(r.status, 1) << c.what << ": got status " << r.status << ", want 1";
        EXPECT_EQ(r.lines, (std::vector<std::string>{CANT_OPEN, path + ": " + c.why}))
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
    const std::string tail = file_entry("after", "a") + zero_blocks(2);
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
        TarHeader("././@LongLink", 1024 * 1024 - 1, 'L').magic_gnu().block() + "abc" +
        padding_after(3);
    struct Case {
        const char* what;
        std::string archive;
        std::vector<std::string> lines;
        Tree tree;
    } cases[] = {
        {"octal size of 8 GiB",
         TarHeader("big").field(tar_fields::size, eight_gib).block() + "ten bytes!",
         {CUT_SHORT},
         {{"big", "f:ten bytes!"}}},
        {"base-256 size near 2^63",
         TarHeader("big").field(tar_fields::size, base256).block() + "ten bytes!",
         {CUT_SHORT},
         {{"big", "f:ten bytes!"}}},
        {"pax size of 2^63 - 1",
         pax_header(pax_record("size", "9223372036854775807")) + TarHeader("big", 10).block() +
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
