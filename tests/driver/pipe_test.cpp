// Inputs that can be read only once: every kind of archive (plain, gzip, several members,
// empty, damaged, cut, refused, no archive at all) through a pipe, standard input ("-"), a
// FIFO and a socket gives the same files, messages and status as from a regular file; the
// kind is decided without seeking back. Also the archives without entries.
#include "support/deflate_builder.h"
#include "support/run_vorlix.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const NOT_AN_ARCHIVE = "vorlix: error - not a supported archive type";
const char* const UNEXPECTED_END = "vorlix: error - unexpected end of file";

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += "[" + l + "]";
    return all;
}

// Larger than the input buffer (64 KiB), so that a pipe delivers it in many reads.
std::string sample_tar() {
    return file_entry("a.txt", "hello, world\n") +
           file_entry("dir/b.bin", byte_pattern(200000, 3)) + file_entry("c.txt", "third\n") +
           zero_blocks(2);
}

// Enough files for the writer threads, which copy a plain archive's content from the file
// where it lies: at the offset each byte has there, also when the input did not start at
// the file's first byte.
std::string many_files_tar() {
    std::string tar = dir_entry("d/");
    for (unsigned i = 0; i < 40; ++i)
        tar += file_entry("d/f" + std::to_string(i), text_pattern(100 + i * 97, i));
    return tar + file_entry("d/large", byte_pattern(300000, 5)) + zero_blocks(2);
}

std::string gzip_members_of(const std::string& data, const std::vector<size_t>& cuts) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : data.size();
        out += gzip_member(data.substr(start, end - start), 6);
        start = end;
    }
    return out;
}

struct Input {
    std::string what;
    std::string bytes;
    int want_status;             // from a regular file
    std::string want_first_line; // "" for no output
};

std::vector<Input> inputs() {
    const std::string tar = sample_tar();
    std::string damaged = tar;
    damaged[1024 + 148] ^= 0x01; // the second header's checksum field
    std::string bad_crc = gzip_member(tar);
    bad_crc[bad_crc.size() - 8] ^= 0x01;
    GzipHeader reserved;
    reserved.flags = 0x80;
    const std::string empty_tar(10240, '\0'); // as tar -cf x.tar -T /dev/null writes
    return {
        {"plain tar", tar, 0, ""},
        {"plain tar of many files", many_files_tar(), 0, ""},
        {"gzip", gzip_member(tar), 0, ""},
        {"three gzip members", gzip_members_of(tar, {700, 100000}), 0, ""},
        {"gzip member with FEXTRA and FHCRC",
         gzip_member(tar, 6,
                     [] {
                         GzipHeader h;
                         h.flags = 0x06;
                         h.extra = std::string("BC\x02\0\0\0", 6);
                         return h;
                     }()),
         0, ""},
        {"empty tar", empty_tar, 0, ""},
        {"one zero block", std::string(512, '\0'), 0, ""},
        {"empty tar, gzip", gzip_member(empty_tar), 0, ""},
        {"damaged tar", damaged, 2, "vorlix: error - damaged archive, skipping to next header"},
        {"tar cut inside data", tar.substr(0, 100000), 2, UNEXPECTED_END},
        {"gzip with a wrong CRC", bad_crc, 2, "vorlix: error - broken file(s), crc32 error!"},
        {"gzip cut inside its data", gzip_member(tar).substr(0, 3000), 2, UNEXPECTED_END},
        {"gzip with a reserved flag", gzip_member(tar, 6, reserved), 255,
         "vorlix: error - can't handle this type of .gz file"},
        {"text", "hello, world\n", 1, NOT_AN_ARCHIVE},
        {"empty input", "", 1, NOT_AN_ARCHIVE},
        {"100 zero bytes", std::string(100, '\0'), 1, NOT_AN_ARCHIVE},
        {"zero block, then junk", std::string(512, '\0') + std::string(1024, 'j'), 1,
         NOT_AN_ARCHIVE},
        {"1f 8b only", "\x1f\x8b", 255, UNEXPECTED_END},
    };
}

struct Outcome {
    int status;
    std::vector<std::string> lines;
    Tree tree;
};

// Runs `command` (sh, "$V" being the vorlix binary and "$IN" the input file) in a fresh
// directory "out" beside the input.
Outcome run_with(const std::string& bytes, const std::string& command) {
    TempDir dir;
    write_file(dir / "input", bytes);
    EXPECT_EQ(run_shell(dir.path(), "mkdir out").status, 0);
    RunResult r = run_shell(dir / "out", "V=" + shell_quote(VORLIX_BINARY) +
                                             " IN=" + shell_quote(dir / "input") + "; " + command);
    return {r.status, r.lines, snapshot(dir / "out")};
}

} // namespace

TEST(PipeInput, EachKindGivesWhatTheFileGives) {
    struct Way {
        const char* what;
        const char* command;
    } ways[] = {
        {"pipe to -", "cat \"$IN\" | \"$V\" -"},
        {"pipe to /dev/stdin", "cat \"$IN\" | \"$V\" /dev/stdin"},
        {"file as standard input, -", "\"$V\" - < \"$IN\""},
        {"file as standard input, past bytes another program read",
         "{ head -c 1000 /dev/zero; cat \"$IN\"; } > ../prefixed &&"
         " { dd bs=1000 count=1 of=/dev/null 2>/dev/null; \"$V\" -; } < ../prefixed"},
        {"FIFO", "mkfifo ../fifo && { cat \"$IN\" > ../fifo & } && \"$V\" ../fifo"},
        // Reads that come back short are not the end: the writer pauses inside the first
        // block, inside the gzip header and after 70000 bytes.
        {"pipe written in pieces",
         "{ head -c 5 \"$IN\"; sleep 0.1; head -c 300 \"$IN\" | tail -c +6; sleep 0.1;"
         " head -c 70000 \"$IN\" | tail -c +301; sleep 0.1; tail -c +70001 \"$IN\"; } | \"$V\" -"},
        {"socket as standard input", "python3 -c 'import socket, subprocess, sys\n"
                                     "a, b = socket.socketpair()\n"
                                     "p = subprocess.Popen([sys.argv[1], \"-\"], stdin=b)\n"
                                     "b.close()\n"
                                     "a.sendall(open(sys.argv[2], \"rb\").read())\n"
                                     "a.close()\n"
                                     "sys.exit(p.wait() & 0xFF)' \"$V\" \"$IN\""},
    };
    const bool python = have_tool("python3");
    for (const Input& in : inputs()) {
        Outcome file = run_with(in.bytes, "\"$V\" \"$IN\"");
        EXPECT_EQ(file.status, in.want_status)
            << in.what << " from a file: got " << file.status << ", want " << in.want_status;
        std::string first = file.lines.empty() ? "" : file.lines[0];
        EXPECT_EQ(first, in.want_first_line) << in.what << " from a file: " << joined(file.lines);
        for (const Way& way : ways) {
            if (!python && std::string(way.what).find("socket") != std::string::npos) continue;
            Outcome got = run_with(in.bytes, way.command);
            EXPECT_EQ(got.status, file.status) << in.what << " (" << way.what << "): got "
                                               << got.status << ", want " << file.status;
            EXPECT_EQ(got.lines, file.lines)
                << in.what << " (" << way.what << "): got " << joined(got.lines) << ", want "
                << joined(file.lines);
            EXPECT_EQ(got.tree, file.tree) << in.what << " (" << way.what << ")";
        }
    }
}

// "-" is standard input; a file of that name is reached as "./-".
TEST(PipeInput, DashNamesStandardInput) {
    const std::string tar = file_entry("from-stdin.txt", "x\n") + zero_blocks(2);
    TempDir dir;
    write_file(dir / "-", file_entry("from-file.txt", "y\n") + zero_blocks(2));
    write_file(dir / "input", tar);
    RunResult by_dash = run_shell(dir.path(), shell_quote(VORLIX_BINARY) + " - < input");
    EXPECT_EQ(by_dash.status, 0) << by_dash.output;
    RunResult by_path = run_shell(dir.path(), shell_quote(VORLIX_BINARY) + " ./- < /dev/null");
    EXPECT_EQ(by_path.status, 0) << by_path.output;
    Tree tree = snapshot(dir.path());
    EXPECT_EQ(tree.count("from-stdin.txt"), 1u);
    EXPECT_EQ(tree.count("from-file.txt"), 1u);
    // Standard input closed: it cannot be opened.
    RunResult closed = run_shell(dir.path(), shell_quote(VORLIX_BINARY) + " - <&-");
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.lines, (std::vector<std::string>{"vorlix: error - can't open input file",
                                                      "-: Bad file descriptor"}));
}

// An archive without entries is zero blocks only, however many; GNU tar's own (-T
// /dev/null) included. It extracts nothing, reports nothing, and succeeds.
TEST(PipeInput, ArchivesWithoutEntries) {
    std::vector<Input> cases = {
        {"one zero block", std::string(512, '\0'), 0, ""},
        {"two zero blocks", std::string(1024, '\0'), 0, ""},
        {"three zero blocks and a half", std::string(1792, '\0'), 0, ""},
        {"twenty zero blocks", std::string(10240, '\0'), 0, ""},
        {"511 zero bytes", std::string(511, '\0'), 1, NOT_AN_ARCHIVE},
        {"one zero byte", std::string(1, '\0'), 1, NOT_AN_ARCHIVE},
    };
    if (have_tool("tar")) {
        TempDir dir;
        RunResult made = run_shell(dir.path(), "tar -cf empty.tar -T /dev/null");
        ASSERT_EQ(made.status, 0) << made.output;
        cases.push_back({"tar -cf x.tar -T /dev/null", read_file(dir / "empty.tar"), 0, ""});
    }
    for (const Input& c : cases) {
        for (bool compressed : {false, true}) {
            std::string bytes = compressed ? gzip_member(c.bytes) : c.bytes;
            // Compressed, fewer zero bytes than a block are a member holding no archive
            // header, which the gzip path has always taken as empty.
            int want = compressed ? 0 : c.want_status;
            std::string want_line = compressed ? "" : c.want_first_line;
            Outcome got = run_with(bytes, "\"$V\" \"$IN\"");
            std::string what = c.what + (compressed ? ", gzip" : "");
            EXPECT_EQ(got.status, want) << what << ": got " << got.status << ", want " << want;
            std::string first = got.lines.empty() ? "" : got.lines[0];
            EXPECT_EQ(first, want_line) << what << ": " << joined(got.lines);
            EXPECT_EQ(got.tree, Tree{}) << what;
        }
    }
}

// A character device is read as any other input: /dev/null is an empty input.
TEST(PipeInput, CharacterDevice) {
    TempDir dir;
    for (const char* command : {" /dev/null", " - < /dev/null"}) {
        RunResult r = run_shell(dir.path(), shell_quote(VORLIX_BINARY) + command);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.lines, std::vector<std::string>{NOT_AN_ARCHIVE}) << command;
    }
}
