// machine_faults.h: runs the vorlix binary in a child with faults of the machine arranged
// around it, for the fault tests.
// - Standard output: collected (a memory file), closed, a full device (/dev/full), or a
//   pipe whose reader is gone; standard input may be closed too.
// - A file-size limit (RLIMIT_FSIZE) with SIGXFSZ at its default action, as a shell
//   leaves it; an unprivileged user (when the tests run as root).
// - On Linux x86-64, a tracer (ptrace): the child stops at each system call it enters and
//   a hook decides: make the call fail with an errno without running it, shorten the count
//   of a write (write, pwrite64, pwritev, or copy_file_range from the archive: the kernel
//   then really writes fewer bytes: a short write), or change the
//   file system at that moment (the hook runs in the test process). It follows every
//   thread of the child; fail_writes_to targets the writes to one file by its name,
//   whichever thread makes them.
// Every run is bounded by an alarm: a run that hangs ends with SIGALRM (status 142).
#pragma once

#include "support/run_vorlix.h"
#include "support/thread_settings.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace machine_faults {

enum class Output {
    COLLECTED,   // a memory file, read back into RunResult
    CLOSED,      // `>&-`
    FULL_DEVICE, // `>/dev/full`: every write fails with ENOSPC
    READER_GONE, // a pipe whose read end is closed: writes raise SIGPIPE or fail with EPIPE
};

struct ChildSetup {
    Output output = Output::COLLECTED;
    bool close_stdin = false;
    rlim_t file_size_limit = RLIM_INFINITY;
    bool unprivileged = false;     // when root, run as uid/gid 65534
    const char* threads = nullptr; // VORLIX_THREADS of the run, when given
};

// A system call the child is about to make.
struct Call {
    long number;
    uint64_t args[6];
    bool on_output_file; // fd is a descriptor the child opened for writing (openat)
    std::string file;    // the path fd was opened by (openat), or ""
    pid_t thread = 0;    // the thread making the call
    uint64_t bytes = 0;  // a write: the bytes it would write
    // The descriptor the call is about: args[0], but for copy_file_range(2) the one it
    // writes to (args[2]).
    uint64_t fd = 0;
    uint64_t offset = 0; // pwrite64(2), pwritev(2), copy_file_range(2): where it writes
    // A call that writes a file's data: write(2), pwrite64(2), pwritev(2), or
    // copy_file_range(2) (bytes copied from the archive).
    bool writes() const {
        return number == SYS_write || number == SYS_pwrite64 || number == SYS_pwritev ||
               number == SYS_copy_file_range;
    }
    // A write to a file the child opened for writing: an extracted file's data (the
    // sanitizer runtime writes to pipes of its own, standard output takes the messages).
    bool writes_file_data() const { return writes() && on_output_file; }
};

// What the tracer does with the call.
struct Verdict {
    int fail_with = 0;       // non-zero: the call is not made and fails with this errno
    int64_t shorten_to = -1; // a write: cut to write this many bytes at most
};

using Hook = std::function<Verdict(const Call&)>;

// What descriptor fd of the thread stands for now (the target of /proc/THREAD/fd/FD: a
// path, or "pipe:[...]" and the like), or "" when it is not open.
inline std::string descriptor_path(pid_t thread, uint64_t fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(thread),
                  static_cast<unsigned long long>(fd));
    ssize_t n = readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Whether the path the call's descriptor stands for ends in suffix ("/" and a file name).
inline bool on_file_named(const Call& call, const std::string& suffix) {
    std::string path = descriptor_path(call.thread, call.fd);
    return path.size() >= suffix.size() &&
           path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file position of descriptor fd of the thread (where write(2) writes), from
// /proc/THREAD/fdinfo/FD.
inline uint64_t descriptor_position(pid_t thread, uint64_t fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%llu", static_cast<int>(thread),
                  static_cast<unsigned long long>(fd));
    FILE* info = std::fopen(path, "r");
    unsigned long long position = 0;
    if (info) {
        if (std::fscanf(info, "pos: %llu", &position) != 1) position = 0;
        std::fclose(info);
    }
    return position;
}

// Makes the writes to the file named leaf (in whatever directory, by whatever thread and
// descriptor: the path the descriptor stands for ends in "/" + leaf) fail with error from
// byte at_byte of the file on, as on a file system with room for exactly that much of it:
// the write that would cross it is cut to end there (a short write), and every write at or
// past it fails. The file thus holds exactly at_byte bytes however its data was split into
// writes, also when it is made and written again.
inline Hook fail_writes_to(const std::string& leaf, uint64_t at_byte, int error) {
    const std::string suffix = "/" + leaf;
    return [suffix, at_byte, error](const Call& call) {
        if (!call.writes()) return Verdict{};
        if (!on_file_named(call, suffix)) return Verdict{};
        uint64_t offset =
            call.number == SYS_write ? descriptor_position(call.thread, call.fd) : call.offset;
        if (offset >= at_byte) return Verdict{error, -1};
        uint64_t count = call.bytes;
        int64_t cut = offset + count > at_byte ? static_cast<int64_t>(at_byte - offset) : -1;
        return Verdict{0, cut};
    };
}

// Cuts every write of two bytes or more to the file named leaf (as fail_writes_to finds it)
// to two thirds of its bytes, rounded up: each write comes back short, the file's data has
// to be taken up again where each stopped, also inside one buffer of a pwritev(2).
inline Hook shorten_writes_to(const std::string& leaf) {
    const std::string suffix = "/" + leaf;
    return [suffix](const Call& call) {
        if (!call.writes_file_data() || call.bytes < 2) return Verdict{};
        if (!on_file_named(call, suffix)) return Verdict{};
        return Verdict{0, static_cast<int64_t>((call.bytes * 2 + 2) / 3)};
    };
}

// Makes every copy_file_range(2) fail with error without running it, as between two file
// systems that cannot copy to each other (EXDEV).
inline Hook fail_copies(int error) {
    return [error](const Call& call) {
        return call.number == SYS_copy_file_range ? Verdict{error, -1} : Verdict{};
    };
}

// A zero-terminated string of the stopped child at address (at most 4 KiB).
inline std::string read_string(pid_t child, uint64_t address) {
    std::string text;
    while (text.size() < 4096) {
        char piece[256];
        size_t want = sizeof piece - address % sizeof piece; // never across a page
        iovec local{piece, want};
        iovec remote{reinterpret_cast<void*>(address), want};
        ssize_t got = process_vm_readv(child, &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        size_t length = strnlen(piece, static_cast<size_t>(got));
        text.append(piece, length);
        if (length < static_cast<size_t>(got)) break;
        address += static_cast<uint64_t>(got);
    }
    return text;
}

// Makes every creation of a file named leaf (openat(2) with O_CREAT of that last name, in
// whatever directory, by whatever thread) fail with error, without running it.
inline Hook fail_creation_of(const std::string& leaf, int error) {
    return [leaf, error](const Call& call) {
        if (call.number != SYS_openat || (call.args[2] & O_CREAT) == 0) return Verdict{};
        std::string path = read_string(call.thread, call.args[1]);
        size_t slash = path.rfind('/');
        if (path.substr(slash == std::string::npos ? 0 : slash + 1) != leaf) return Verdict{};
        return Verdict{error, -1};
    };
}

constexpr unsigned RUN_TIME_LIMIT_SECONDS = 60;

#if defined(__linux__) && defined(__x86_64__)
constexpr bool TRACING_BUILT = true;
#else
constexpr bool TRACING_BUILT = false;
#endif

// Child side: arrange the setup and exec the binary (never returns).
[[noreturn]] inline void exec_child(const std::string& cwd, const std::vector<std::string>& args,
                                    const ChildSetup& setup, int collected, bool traced) {
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    if (setup.output == Output::COLLECTED) dup2(collected, 1);
    if (setup.output == Output::FULL_DEVICE) {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0) _exit(125);
        dup2(full, 1);
        close(full);
    }
    if (setup.output == Output::CLOSED) close(1);
    if (setup.close_stdin) close(0);
    if (collected >= 0) close(collected);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (setup.file_size_limit != RLIM_INFINITY) {
        struct rlimit limit = {setup.file_size_limit, setup.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
    if (setup.threads) thread_settings::apply(setup.threads);
    if (setup.unprivileged && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    }
    // Leak checking in a sanitizer build stops the process's threads with ptrace, which a
    // traced process cannot do.
    if (traced) setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    alarm(RUN_TIME_LIMIT_SECONDS);
    if (traced) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(124);
        raise(SIGSTOP);
    }
    std::vector<char*> argv{const_cast<char*>(VORLIX_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VORLIX_BINARY, argv.data());
    _exit(127);
}

#if defined(__linux__) && defined(__x86_64__)
struct OpenFile {
    std::string path;
    bool writable;
};

// What the tracer keeps for each thread of the child between a call's entry and its exit.
struct ThreadCall {
    int fail_pending = 0;      // errno to set at the exit of the call being skipped
    bool open_pending = false; // an openat: its result joins open_files
    OpenFile opening;
    // A pwritev cut inside one of its buffers: that buffer's length, put back at the exit.
    uint64_t cut_length_at = 0; // address of the iov_len changed (0: none)
    uint64_t cut_length = 0;    // its length before
};

// The iovec array of a pwritev of the stopped child (count entries at address).
inline std::vector<iovec> read_iovecs(pid_t child, uint64_t address, uint64_t count) {
    std::vector<iovec> parts(count > 1024 ? 1024 : count);
    iovec local{parts.data(), parts.size() * sizeof(iovec)};
    iovec remote{reinterpret_cast<void*>(address), local.iov_len};
    if (process_vm_readv(child, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len))
        parts.clear();
    return parts;
}

// A 64-bit number of the stopped child at address (0 when it cannot be read).
inline uint64_t read_number(pid_t child, uint64_t address) {
    uint64_t number = 0;
    iovec local{&number, sizeof number};
    iovec remote{reinterpret_cast<void*>(address), sizeof number};
    if (process_vm_readv(child, &local, 1, &remote, 1, 0) != sizeof number) return 0;
    return number;
}

// The bytes a write call would write.
inline uint64_t write_bytes(pid_t child, const Call& call) {
    if (call.number == SYS_write || call.number == SYS_pwrite64) return call.args[2];
    if (call.number == SYS_copy_file_range) return call.args[4];
    if (call.number != SYS_pwritev) return 0;
    uint64_t bytes = 0;
    for (const iovec& part : read_iovecs(child, call.args[1], call.args[2])) bytes += part.iov_len;
    return bytes;
}

// Cuts a pwritev of the stopped child to write `keep` bytes at most: fewer buffers, and
// the last one shortened in the child's memory (put back at the call's exit).
inline void cut_pwritev(pid_t child, const Call& call, uint64_t keep, user_regs_struct& regs,
                        ThreadCall& state) {
    std::vector<iovec> parts = read_iovecs(child, call.args[1], call.args[2]);
    uint64_t count = 0;
    for (; count < parts.size() && keep >= parts[count].iov_len; ++count)
        keep -= parts[count].iov_len;
    if (count < parts.size() && keep > 0) {
        uint64_t at = call.args[1] + count * sizeof(iovec) + offsetof(iovec, iov_len);
        size_t shorter = static_cast<size_t>(keep);
        iovec local{&shorter, sizeof shorter};
        iovec remote{reinterpret_cast<void*>(at), sizeof shorter};
        if (process_vm_writev(child, &local, 1, &remote, 1, 0) == sizeof shorter) {
            state.cut_length_at = at;
            state.cut_length = parts[count].iov_len;
            ++count;
        }
    }
    regs.rdx = count;
}

// Tracer side: runs the child to its end, applying the hook at every system call entry
// after the exec, in every thread of the child (a gzip run writes its files from a thread
// of its own; in the loop, `child` is the thread that stopped). Returns the wait status.
inline int trace_child(pid_t leader, const Hook& hook) {
    int status = 0;
    if (waitpid(leader, &status, 0) != leader || !WIFSTOPPED(status)) return status;
    ptrace(PTRACE_SETOPTIONS, leader, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
    bool exec_seen = false;
    std::map<pid_t, ThreadCall> calls;       // by thread
    std::map<uint64_t, OpenFile> open_files; // by descriptor (the threads share them)
    pid_t child = leader;                    // the thread stopped last, let go on next
    int deliver = 0;
    for (;;) {
        // A thread other than the leader may have vanished (the process is ending).
        if (child && ptrace(PTRACE_SYSCALL, child, nullptr, deliver) != 0 && child == leader) break;
        deliver = 0;
        child = waitpid(-1, &status, __WALL);
        if (child < 0) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (child == leader) return status; // reported after the other threads
            calls.erase(child);
            child = 0;
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        bool first_stop = calls.count(child) == 0;
        int& fail_pending = calls[child].fail_pending;
        bool& open_pending = calls[child].open_pending;
        OpenFile& opening = calls[child].opening;
        int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info);
            user_regs_struct regs{};
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && exec_seen) {
                Call call{static_cast<long>(info.entry.nr), {}, false, {}, child};
                for (int i = 0; i < 6; ++i) call.args[i] = info.entry.args[i];
                call.bytes = write_bytes(child, call);
                call.fd = call.number == SYS_copy_file_range ? call.args[2] : call.args[0];
                if (call.number == SYS_pwrite64 || call.number == SYS_pwritev)
                    call.offset = call.args[3];
                if (call.number == SYS_copy_file_range && call.args[3])
                    call.offset = read_number(child, call.args[3]);
                auto known = open_files.find(call.fd);
                if (known != open_files.end()) {
                    call.on_output_file = known->second.writable;
                    call.file = known->second.path;
                }
                open_pending = call.number == SYS_openat;
                if (open_pending)
                    opening = {read_string(child, call.args[1]),
                               (call.args[2] & O_ACCMODE) != O_RDONLY};
                if (call.number == SYS_close) open_files.erase(call.args[0]);
                Verdict verdict = hook(call);
                if (verdict.fail_with || verdict.shorten_to >= 0) {
                    ptrace(PTRACE_GETREGS, child, nullptr, &regs);
                    if (verdict.fail_with) {
                        regs.orig_rax = static_cast<unsigned long long>(-1); // no such call
                        fail_pending = verdict.fail_with;
                    } else if (static_cast<uint64_t>(verdict.shorten_to) >= call.bytes) {
                    } else if (call.number == SYS_pwritev) {
                        cut_pwritev(child, call, static_cast<uint64_t>(verdict.shorten_to), regs,
                                    calls[child]);
                    } else if (call.number == SYS_copy_file_range) {
                        regs.r8 = static_cast<unsigned long long>(verdict.shorten_to);
                    } else {
                        regs.rdx = static_cast<unsigned long long>(verdict.shorten_to);
                    }
                    ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                }
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && calls[child].cut_length_at) {
                ThreadCall& state = calls[child];
                size_t length = static_cast<size_t>(state.cut_length);
                iovec local{&length, sizeof length};
                iovec remote{reinterpret_cast<void*>(state.cut_length_at), sizeof length};
                process_vm_writev(child, &local, 1, &remote, 1, 0);
                state.cut_length_at = 0;
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && fail_pending) {
                ptrace(PTRACE_GETREGS, child, nullptr, &regs);
                regs.rax = static_cast<unsigned long long>(-static_cast<long long>(fail_pending));
                ptrace(PTRACE_SETREGS, child, nullptr, &regs);
                fail_pending = 0;
                open_pending = false;
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && open_pending) {
                if (!info.exit.is_error)
                    open_files[static_cast<uint64_t>(info.exit.rval)] = opening;
                open_pending = false;
            }
        } else if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
            exec_seen = true;
        } else if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_CLONE) {
            // A new thread: traced too, it reports itself with a SIGSTOP.
        } else if (stop == SIGSTOP && first_stop && child != leader) {
            // That first stop of a new thread is not a signal of the child's own.
        } else {
            deliver = stop; // the child's own signals (SIGALRM of a hang, SIGPIPE, ...)
        }
    }
    waitpid(leader, &status, 0);
    return status;
}
#endif

// True when this machine lets a test trace its child (x86-64 Linux, ptrace permitted).
inline bool tracing_works() {
    if (!TRACING_BUILT) return false;
    pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(1);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the binary with args in cwd under the setup; with a hook, traced (the caller
// checks tracing_works first). Status as the shell shows it (128 + signal number).
inline RunResult run_child(const std::string& cwd, const std::vector<std::string>& args,
                           const ChildSetup& setup, const Hook& hook = nullptr) {
    int collected = -1;
    if (setup.output == Output::COLLECTED) collected = memfd_create("vorlix-stdout", 0);
    int pipe_fds[2] = {-1, -1};
    if (setup.output == Output::READER_GONE && pipe(pipe_fds) != 0) return {-1, {}, "pipe"};
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        if (setup.output == Output::READER_GONE) {
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        exec_child(cwd, args, setup, collected, hook != nullptr);
    }
    if (setup.output == Output::READER_GONE) { // nobody reads: the child's writes find no reader
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    int status = 0;
#if defined(__linux__) && defined(__x86_64__)
    if (hook)
        status = trace_child(child, hook);
    else
#endif
        waitpid(child, &status, 0);
    RunResult result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), {}, {}};
    if (collected >= 0) {
        char buffer[65536];
        for (off_t at = 0;;) {
            ssize_t got = pread(collected, buffer, sizeof buffer, at);
            if (got <= 0) break;
            result.output.append(buffer, static_cast<size_t>(got));
            at += got;
        }
        close(collected);
    }
    for (size_t start = 0; start < result.output.size();) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        result.lines.push_back(result.output.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace machine_faults
