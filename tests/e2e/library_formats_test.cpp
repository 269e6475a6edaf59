// Archives compressed with zstd, xz and bzip2, written by the real tools (run as black boxes):
// round trips against GNU tar's extraction of the plain archive, from a file, a pipe and
// standard input; several frames and streams, skippable frames and stream padding; cuts,
// bit flips, checksums that do not match, a window over the limit, data after the end;
// allocations that fail inside the libraries. Every run through the real binary is made
// with one thread and with threads, which must agree (vorlix_extract,
// run_vorlix_both_ways). A format the build leaves out is "not a supported archive type".
#include "common/memory.h"
#include "common/report.h"
#include "driver/driver.h"
#include "reliability/reliability_support.h"
#include "support/archivers.h"
#include "support/messages.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>
#include <zlib.h>

namespace {

const std::string CUT_SHORT = "vorlix: error - unexpected end of file";
const std::string BAD_DATA = "vorlix: bad compressed data";
const std::string NOT_SUPPORTED = "vorlix: error - not a supported archive type";

struct Format {
    const char* name;     // the tool's name, which compresses standard input to standard output
    const char* compress; // shell command doing that with the tool's default settings
    bool built;           // the library is built in
};

const Format ZSTD = {"zstd", "zstd -q -c",
#if VORLIX_HAVE_ZSTD
                     true};
#else
                     false};
#endif
const Format XZ = {"xz", "xz -c",
#if VORLIX_HAVE_XZ
                   true};
#else
                   false};
#endif
const Format BZIP2 = {"bzip2", "bzip2 -c",
#if VORLIX_HAVE_BZIP2
                      true};
#else
                      false};
#endif

// data through a shell command from standard input to standard output, in dir.
std::string filtered(const TempDir& dir, const std::string& command, const std::string& data) {
    write_file(dir / "filter-in", data);
    RunResult r = run_shell(dir.path(), command + " < filter-in > filter-out");
    EXPECT_EQ(r.status, 0) << command << ": " << r.output;
    return read_file(dir / "filter-out");
}

// The data cut at the offsets (increasing), each piece compressed on its own, one after
// another; *ends (when given) receives the offset where each compressed piece ends.
std::string pieces(const TempDir& dir, const std::string& command, const std::string& data,
                   const std::vector<size_t>& cuts, std::vector<size_t>* ends = nullptr) {
    std::string out;
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : data.size();
        out += filtered(dir, command, data.substr(start, end - start));
        if (ends) ends->push_back(out.size());
        start = end;
    }
    return out;
}

// A zstd skippable frame (magic 0x184D2A5n) holding size bytes.
std::string skippable_frame(unsigned n, size_t size) {
    std::string frame = {static_cast<char>(0x50 + n), 0x2A, 0x4D, 0x18};
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((size >> (8 * i)) & 0xFF);
    return frame + std::string(size, 'S');
}

bool tools_missing(const Format& format) {
    return !have_tool(format.name);
}

TEST(LibraryFormats, FirstBytesChooseThePath) {
    struct Case {
        const char* what;
        std::string bytes;
        InputKind want;
    } cases[] = {
        {"zstd frame", std::string("\x28\xB5\x2F\xFD\x04", 5), INPUT_ZSTD},
        {"skippable frame 0", std::string("\x50\x2A\x4D\x18", 4), INPUT_ZSTD},
        {"skippable frame 15", std::string("\x5F\x2A\x4D\x18", 4), INPUT_ZSTD},
        {"zstd magic cut short", std::string("\x28\xB5\x2F", 3), INPUT_NEITHER},
        {"not a skippable frame", std::string("\x60\x2A\x4D\x18", 4), INPUT_NEITHER},
        {"xz",
         std::string("\xFD"
                     "7zXZ\0\0",
                     7),
         INPUT_XZ},
        {"xz magic cut short",
         std::string("\xFD"
                     "7zXZ",
                     5),
         INPUT_NEITHER},
        {"bzip2 -1", "BZh1", INPUT_BZIP2},
        {"bzip2 -9", "BZh91AY&SY", INPUT_BZIP2},
        {"bzip2 without a block size", "BZh0", INPUT_NEITHER},
        {"gzip", "\x1F\x8B\x08", INPUT_GZIP},
    };
    for (const Case& c : cases) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(input_kind_of(bytes, c.bytes.size()), c.want) << c.what;
    }
}

TEST(LibraryFormats, RoundTripsGiveWhatGnuTarGivesForThePlainArchive) {
    using Make = std::function<std::string(const TempDir&, const std::string& plain)>;
    auto with = [](const std::string& command) {
        return [command](const TempDir& dir, const std::string& plain) {
            return filtered(dir, command, plain);
        };
    };
    auto cut_three = [](const std::string& command, const std::string& between = "") {
        return [command, between](const TempDir& dir, const std::string& plain) {
            std::vector<size_t> ends;
            std::string all =
                pieces(dir, command, plain, {plain.size() / 3 + 7, 2 * plain.size() / 3}, &ends);
            if (between.empty()) return all;
            return all.substr(0, ends[0]) + between + all.substr(ends[0], ends[1] - ends[0]) +
                   between + all.substr(ends[1]);
        };
    };
    struct Case {
        const Format& format;
        const char* what;
        Make make;
    } cases[] = {
        {ZSTD, "zstd -3", with("zstd -q -3 -c")},
        {ZSTD, "zstd -19 --no-check", with("zstd -q -19 --no-check -c")},
        {ZSTD, "three frames", cut_three("zstd -q -c")},
        {ZSTD, "a skippable frame first",
         [](const TempDir& dir, const std::string& plain) {
             return skippable_frame(0, 9) + filtered(dir, "zstd -q -c", plain);
         }},
        {ZSTD, "skippable frames between frames", cut_three("zstd -q -c", skippable_frame(7, 0))},
        {XZ, "xz -6", with("xz -6 -c")},
        {XZ, "xz -T4, blocks of 64 KiB", with("xz -T4 --block-size=65536 -c")},
        {XZ, "xz -1 --check=sha256", with("xz -1 --check=sha256 -c")},
        {XZ, "xz --check=none", with("xz --check=none -c")},
        {XZ, "three streams with stream padding", cut_three("xz -c", std::string(8, '\0'))},
        {BZIP2, "bzip2 -9", with("bzip2 -9 -c")},
        {BZIP2, "bzip2 -1, three streams", cut_three("bzip2 -1 -c")},
    };
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
    build_tree(work / "src", sample_tree());
    const std::string plain = work / "plain.tar";
    ASSERT_EQ(gnu_tar_create(work / "src", plain, "posix").status, 0);
    Extraction want = reference_extract(plain);
    ASSERT_EQ(want.run.status, 0) << want.run.output;
    const std::string plain_bytes = read_file(plain);
    for (const Case& c : cases) {
        if (tools_missing(c.format)) {
            ADD_FAILURE() << c.format.name << " is not installed (.ci/run installs it)";
            continue;
        }
        std::string archive = work / "archive";
        write_file(archive, c.make(work, plain_bytes));
        Extraction got = vorlix_extract(archive);
        if (!c.format.built) {
            EXPECT_EQ(got.run.status, 1) << c.what;
            EXPECT_EQ(got.run.output, NOT_SUPPORTED + "\n") << c.what;
            continue;
        }
        EXPECT_EQ(got.run.status, 0) << c.what << ": " << got.run.output;
        EXPECT_EQ(got.run.output, "") << c.what;
        EXPECT_NO_DIFFERENCE(tree_difference(got.tree, want.tree), c.what);
        EXPECT_NO_DIFFERENCE(tree_difference(got.metadata, want.metadata), c.what << " (metadata)");
    }
}

// GNU tar's own compressing options, and GNU tar reading the result back.
TEST(LibraryFormats, ArchivesGnuTarCompresses) {
    struct Case {
        const Format& format;
        const char* option;
    } cases[] = {{ZSTD, "--zstd"}, {XZ, "-J"}, {BZIP2, "-j"}};
    TempDir work;
    ASSERT_EQ(run_shell(work.path(), "mkdir src").status, 0);
    build_tree(work / "src", links_and_modes_tree());
    for (const Case& c : cases) {
        if (!c.format.built || tools_missing(c.format)) continue;
        std::string archive = work / (std::string("archive") + c.option);
        ASSERT_EQ(gnu_tar_create(work / "src", archive, "gnu", c.option).status, 0) << c.option;
        Comparison result = compare_with_gnu_tar(archive);
        EXPECT_NO_DIFFERENCE(result.difference, c.option);
    }
}

TEST(LibraryFormats, FromAPipeAndStandardInput) {
    const std::string tar = file_entry("a.txt", text_pattern(70000, 3)) + dir_entry("d/") +
                            file_entry("d/b.bin", byte_pattern(40000, 4)) + zero_blocks(2);
    for (const Format* format : {&ZSTD, &XZ, &BZIP2}) {
        if (!format->built || tools_missing(*format)) continue;
        TempDir work;
        write_file(work / "archive", filtered(work, format->compress, tar));
        FreshRun from_file = run_vorlix_both_ways(work / "archive");
        ASSERT_EQ(from_file.run.status, 0) << format->name << ": " << from_file.run.output;
        ASSERT_EQ(from_file.tree.size(), 3u) << format->name;
        for (const char* threads : {"1", "4"}) {
            for (int kind = 0; kind < 2; ++kind) {
                TempDir out;
                std::string archive = shell_quote(work / "archive");
                std::string binary = shell_quote(VORLIX_BINARY);
                std::string command =
                    kind == 0
                        ? "cat " + archive + " | VORLIX_THREADS=" + threads + " " + binary + " -"
                        : "VORLIX_THREADS=" + std::string(threads) + " " + binary + " - < " +
                              archive;
                RunResult r = run_shell(out.path(), command);
                EXPECT_EQ(r.status, 0) << format->name << ": " << command << ": " << r.output;
                EXPECT_EQ(snapshot(out.path()), from_file.tree) << format->name << ": " << command;
            }
        }
    }
}

// Damage at known places of an archive held in three frames (or streams): the first ends
// inside the content of b, the second between d and e. What the run prints and its status,
// and which files are complete, cut short or missing, are the same with one thread and with
// threads.
TEST(LibraryFormats, CutsFlipsAndChecksums) {
    const std::string files[6] = {"a", "b", "c", "d", "e", "f"};
    std::string contents[6];
    std::string tar;
    size_t file_end[6];
    for (int i = 0; i < 6; ++i) {
        contents[i] = text_pattern(30000 + 7000 * i, 10 + i);
        tar += file_entry(files[i], contents[i]);
        file_end[i] = tar.size();
    }
    tar += zero_blocks(2);
    const std::vector<size_t> cuts = {file_end[0] + 512 + 10000, file_end[3]};

    enum State { COMPLETE, PARTIAL, MISSING, ANY };
    auto cut_at = [](std::function<size_t(const std::vector<size_t>&)> where) {
        return [where](const std::string& a, const std::vector<size_t>& ends) {
            return a.substr(0, where(ends));
        };
    };
    auto flip_at = [](std::function<size_t(const std::string&, const std::vector<size_t>&)> where) {
        return [where](const std::string& a, const std::vector<size_t>& ends) {
            std::string d = a;
            size_t at = where(a, ends);
            d[at] = static_cast<char>(d[at] ^ 0x10);
            return d;
        };
    };
    const State ALL[6] = {COMPLETE, COMPLETE, COMPLETE, COMPLETE, COMPLETE, COMPLETE};
    const State FIRST_FRAME[6] = {COMPLETE, PARTIAL, MISSING, MISSING, MISSING, MISSING};
    const State TWO_FRAMES[6] = {COMPLETE, COMPLETE, COMPLETE, COMPLETE, MISSING, MISSING};
    // Cut inside the third frame: what the library decoded before the cut is handed on.
    const State CUT_IN_THIRD[6] = {COMPLETE, COMPLETE, COMPLETE, COMPLETE, ANY, ANY};
    auto states = [](const State(&s)[6]) {
        std::vector<State> v(s, s + 6);
        return v;
    };
    struct Case {
        const Format& format;
        const char* what;
        std::function<std::string(const std::string&, const std::vector<size_t>& ends)> damage;
        int status;
        std::vector<std::string> lines;
        std::vector<State> states;
        const char* command = nullptr; // compresses the second piece instead of the format's
    };
    const std::vector<Case> cases = [&] {
        std::vector<Case> list;
        for (const Format* f : {&ZSTD, &XZ, &BZIP2}) {
            list.push_back(
                {*f, "intact", [](const std::string& a, auto&) { return a; }, 0, {}, states(ALL)});
            // The tar stream of the first frame ends inside b; that of two at the end of d,
            // where an archive may end.
            list.push_back({*f,
                            "cut after the first frame",
                            cut_at([](auto& e) { return e[0]; }),
                            2,
                            {CUT_SHORT},
                            states(FIRST_FRAME)});
            list.push_back({*f,
                            "cut after the second frame",
                            cut_at([](auto& e) { return e[1]; }),
                            0,
                            {},
                            states(TWO_FRAMES)});
            list.push_back({*f,
                            "cut inside the first frame's header",
                            cut_at([](auto&) { return size_t{3}; }),
                            1,
                            {NOT_SUPPORTED},
                            {MISSING, MISSING, MISSING, MISSING, MISSING, MISSING}});
            list.push_back({*f,
                            "cut inside the third frame",
                            cut_at([](auto& e) { return e[1] + (e[2] - e[1]) / 2; }),
                            2,
                            {CUT_SHORT},
                            states(CUT_IN_THIRD)});
            list.push_back({*f,
                            "cut one byte short of the end",
                            cut_at([](auto& e) { return e[2] - 1; }),
                            2,
                            {CUT_SHORT},
                            states(CUT_IN_THIRD)});
            list.push_back({*f,
                            "junk after the last frame",
                            [](const std::string& a, auto&) { return a + "junk\n"; },
                            0,
                            {},
                            states(ALL)});
        }
        // The second frame's content checksum (its last four bytes) does not match: nothing
        // after that frame is decoded, and libzstd keeps the frame's last block back (here
        // the end of d).
        list.push_back({ZSTD,
                        "checksum of the second frame flipped",
                        flip_at([](auto&, auto& e) { return e[1] - 1; }),
                        2,
                        {"vorlix: error - broken file(s), xxh64 error!", CUT_SHORT},
                        {COMPLETE, COMPLETE, ANY, PARTIAL, MISSING, MISSING}});
        // liblzma and libbz2 report a check that does not match as damaged data, once the
        // data it covers is handed on.
        list.push_back({XZ,
                        "CRC64 of the second stream's block flipped",
                        flip_at([](const std::string& a, auto& e) {
                            // The stream footer's backward size gives the index's size; the
                            // check's eight bytes stand before the index.
                            size_t footer = e[1] - 12;
                            uint32_t backward = 0;
                            for (int i = 0; i < 4; ++i)
                                backward |= uint32_t(uint8_t(a[footer + 4 + i])) << (8 * i);
                            return footer - (backward + 1) * 4 - 1;
                        }),
                        2,
                        {BAD_DATA},
                        states(TWO_FRAMES)});
        list.push_back({BZIP2,
                        "CRC of the second stream's block flipped",
                        flip_at([](auto&, auto& e) { return e[0] + 10; }),
                        2,
                        {BAD_DATA},
                        states(TWO_FRAMES)});
        list.push_back({BZIP2,
                        "CRC of the second stream flipped",
                        flip_at([](auto&, auto& e) { return e[1] - 2; }),
                        2,
                        {BAD_DATA},
                        states(TWO_FRAMES)});
        // The second stream's block header asks for a dictionary of 2 GiB (its LZMA2
        // dictionary byte 38, the header's CRC32 made anew): refused before any of it is
        // decoded.
        list.push_back({XZ,
                        "a stream needing over 256 MiB",
                        [](const std::string& a, const std::vector<size_t>& e) {
                            std::string d = a;
                            size_t header = e[0] + 12, size = (uint8_t(d[header]) + 1) * 4;
                            EXPECT_EQ(uint8_t(d[header + 2]), 0x21) << "the LZMA2 filter";
                            d[header + 4] = 38;
                            uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(&d[header]),
                                              static_cast<uInt>(size - 4));
                            for (int i = 0; i < 4; ++i)
                                d[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
                            return d;
                        },
                        2,
                        {"vorlix: error - xz stream needs over 256 MiB of memory"},
                        states(FIRST_FRAME)});
        // A window of 256 MiB: the second frame is refused, what came before is kept.
        list.push_back({ZSTD,
                        "a frame asking for a window over 128 MiB",
                        [](const std::string& a, auto&) { return a; },
                        2,
                        {"vorlix: error - zstd frame needs a window over 128 MiB"},
                        states(FIRST_FRAME),
                        "zstd -q --long=28 -c"});
        return list;
    }();
    TempDir work;
    std::string last_format;
    std::string intact;
    std::vector<size_t> ends;
    for (const Case& c : cases) {
        if (!c.format.built || tools_missing(c.format)) continue;
        if (last_format != c.format.name) {
            ends.clear();
            intact = pieces(work, c.format.compress, tar, cuts, &ends);
            last_format = c.format.name;
        }
        std::string archive = intact;
        std::vector<size_t> frame_ends = ends;
        if (c.command) {
            frame_ends.clear();
            std::string second = filtered(work, c.command, tar.substr(cuts[0], cuts[1] - cuts[0]));
            archive = intact.substr(0, ends[0]) + second + intact.substr(ends[1]);
        }
        std::string damaged = c.damage(archive, frame_ends.empty() ? ends : frame_ends);
        write_file(work / "archive", damaged);
        std::string what = std::string(c.format.name) + ", " + c.what;
        FreshRun r = run_vorlix_both_ways(work / "archive");
        EXPECT_EQ(r.run.status, c.status) << what << ": " << r.run.output;
        EXPECT_EQ(r.run.lines, c.lines) << what;
        for (int i = 0; i < 6; ++i) {
            auto found = r.tree.find(files[i]);
            std::string content = found == r.tree.end() ? "" : found->second;
            switch (c.states[i]) {
            case COMPLETE:
                EXPECT_TRUE(content == "f:" + contents[i]) << what << ": " << files[i];
                break;
            case PARTIAL:
                EXPECT_TRUE(content.size() > 2 && content.size() < contents[i].size() + 2 &&
                            ("f:" + contents[i]).compare(0, content.size(), content) == 0)
                    << what << ": " << files[i] << " is not cut short";
                break;
            case MISSING:
                EXPECT_TRUE(found == r.tree.end()) << what << ": " << files[i];
                break;
            case ANY:
                break;
            }
        }
    }
}

// Bit flips all over each format's frames: whatever they hit, the run prints known lines,
// ends in 1 or 2, and agrees with itself across thread settings (an xz stream of several
// blocks goes through liblzma's threaded decoder when the run has threads).
TEST(LibraryFormats, BitFlipsAnywhere) {
    const std::string tar = file_entry("a", text_pattern(50000, 5)) +
                            file_entry("b", text_pattern(20000, 6)) + zero_blocks(2);
    const Format XZ_BLOCKS = {"xz", "xz -T4 --block-size=16384 -c", XZ.built};
    for (const Format* format : {&ZSTD, &XZ, &XZ_BLOCKS, &BZIP2}) {
        if (!format->built || tools_missing(*format)) continue;
        TempDir work;
        std::string archive = filtered(work, format->compress, tar);
        for (size_t at = 0; at < archive.size(); at += archive.size() / 23 + 1) {
            std::string damaged = archive;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
            write_file(work / "archive", damaged);
            FreshRun r = run_vorlix_both_ways(work / "archive");
            std::string what =
                std::string(format->compress) + ", bit 0 of byte " + std::to_string(at);
            EXPECT_TRUE(r.run.status == 1 || r.run.status == 2) << what << ": " << r.run.output;
            EXPECT_FALSE(r.run.lines.empty()) << what;
            for (const std::string& line : r.run.lines)
                EXPECT_TRUE(is_known_message(line)) << what << ": " << line;
        }
    }
}

// Every allocation of a run, the libraries' own among them, fails in turn: the run ends in
// 255 with a message about memory, and (under LeakSanitizer) leaves nothing allocated.
TEST(LibraryFormats, AllocationsThatFail) {
    const std::string tar = file_entry("a", text_pattern(90000, 7)) + zero_blocks(2);
    TempDir work;
    TempDir out;
    char previous_cwd[4096];
    ASSERT_NE(getcwd(previous_cwd, sizeof previous_cwd), nullptr);
    for (const Format* format : {&ZSTD, &XZ, &BZIP2}) {
        if (!format->built || tools_missing(*format)) continue;
        write_file(work / "archive", filtered(work, format->compress, tar));
        ASSERT_EQ(chdir(out.path().c_str()), 0);
        std::string program = "vorlix", argument = work / "archive";
        char* argv[] = {program.data(), argument.data(), nullptr};
        auto run = [&](const char* threads, long* allocations, std::string* output) {
            return reliability::run_with_allocations(argv, threads, allocations, output);
        };
        for (const char* threads : {"1", "4"}) {
            long total = 1000000;
            std::string output;
            EXPECT_EQ(run(threads, &total, &output), 0) << format->name << ": " << output;
            for (long failing = 0; failing < total; ++failing) {
                long allocations = failing;
                int status = run(threads, &allocations, &output);
                std::string what = std::string(format->name) + ", VORLIX_THREADS=" + threads +
                                   ", allocation " + std::to_string(failing) + " failing";
                EXPECT_EQ(status, STATUS_REFUSED) << what << ": " << output;
                EXPECT_NE(output.find("memory"), std::string::npos) << what << ": " << output;
            }
        }
        ASSERT_EQ(chdir(previous_cwd), 0);
    }
    unsetenv("VORLIX_THREADS");
}

} // namespace

// A Debian source package's .debian.tar.xz, as dpkg-source writes it from a package tree
// (or, without dpkg-source, as tar -cJf writes the debian/ directory).
TEST(LibraryFormats, DebianSourcePackage) {
    if (!XZ.built || tools_missing(XZ)) GTEST_SKIP() << "no xz in this build or on this machine";
    TempDir work;
    const std::string tree = work / "hello-1.0";
    ASSERT_EQ(
        run_shell(work.path(), "mkdir -p hello-1.0/debian/source hello-1.0/debian/patches").status,
        0);
    write_file(tree + "/hello.c", "int main(void) { return 0; }\n");
    write_file(tree + "/debian/changelog",
               "hello (1.0-1) unstable; urgency=medium\n\n  * First release.\n\n"
               " -- Tester <tester@example.invalid>  Mon, 01 Jan 2024 00:00:00 +0000\n");
    write_file(
        tree + "/debian/control",
        "Source: hello\nSection: misc\nPriority: optional\n"
        "Maintainer: Tester <tester@example.invalid>\nStandards-Version: 4.6.2\n\n"
        "Package: hello\nArchitecture: any\nDescription: a test package\n it does nothing\n");
    write_file(tree + "/debian/rules", "#!/usr/bin/make -f\n%:\n\tdh $@\n");
    write_file(tree + "/debian/copyright", "Files: *\nCopyright: nobody\nLicense: none\n");
    write_file(tree + "/debian/source/format", "3.0 (quilt)\n");
    write_file(tree + "/debian/patches/series", "");
    ASSERT_EQ(run_shell(work.path(), "chmod 755 hello-1.0/debian/rules").status, 0);
    std::string archive;
    if (have_tool("dpkg-source")) {
        RunResult orig =
            run_shell(work.path(), "tar --exclude=debian -czf hello_1.0.orig.tar.gz hello-1.0");
        ASSERT_EQ(orig.status, 0) << orig.output;
        RunResult made = run_shell(work.path(), "dpkg-source -b hello-1.0");
        ASSERT_EQ(made.status, 0) << made.output;
        archive = work / "hello_1.0-1.debian.tar.xz";
    } else {
        RunResult made = run_shell(work.path(), "tar -C hello-1.0 -cJf debian.tar.xz debian");
        ASSERT_EQ(made.status, 0) << made.output;
        archive = work / "debian.tar.xz";
    }
    Comparison result = compare_with_gnu_tar(archive);
    EXPECT_NO_DIFFERENCE(result.difference, archive);
    EXPECT_EQ(result.ours.tree.count("debian/control"), 1u) << describe_tree(result.ours.tree);
}
