// Damage sweeps: prefixes of a small and a large .tar and .tar.gz, single bits flipped in
// every tar header, and single-byte changes at every offset. Whatever the damage, a run
// must not crash, must exit 0 exactly when it printed nothing, must leave everything
// outside its directory alone, and may report success only when what it extracted is what
// the undamaged archive holds. A cut archive succeeds only when it was cut exactly at the
// end of an entry's padded data or after the first zero block of its end. The prefix and
// bit sweeps try a sample of their cases; with VORLIX_FULL_SWEEPS set in the environment
// (the sanitizer test preset sets it) they try every one.
#include "reliability/reliability_support.h"
#include "support/thread_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

using namespace reliability;

namespace {

// An archive built entry by entry, with the layout a sweep needs.
struct SweptArchive {
    std::string bytes;
    std::vector<size_t> headers; // offsets of the header blocks
    std::set<size_t> boundaries; // header starts, data ends and padded ends
    std::set<size_t> entry_ends; // offsets right after an entry's padded data
    size_t end_block_end = 0;    // offset right after the first zero block of the end

    // Appends one entry: header blocks (extension headers first) each with its data.
    void add(const std::vector<std::pair<std::string, std::string>>& headers_and_data) {
        for (const auto& [header, data] : headers_and_data) {
            headers.push_back(bytes.size());
            boundaries.insert(bytes.size());
            bytes += header;
            boundaries.insert(bytes.size() + data.size());
            bytes += data + padding_after(data.size());
        }
        boundaries.insert(bytes.size());
        entry_ends.insert(bytes.size());
    }
    void add_file(const std::string& name, const std::string& data) {
        add({{TarHeader(name, data.size()).block(), data}});
    }
    void close() {
        end_block_end = bytes.size() + TAR_BLOCK_BYTES;
        boundaries.insert(end_block_end);
        bytes += zero_blocks(2);
    }
    // True when the first n bytes lose nothing: the cut is at the end of an entry's padded
    // data (an archive without its end blocks) or after the end's first zero block.
    bool clean_cut(size_t n) const { return n >= end_block_end || entry_ends.count(n) != 0; }
};

std::string long_link_header(const std::string& text, char type) {
    return TarHeader("././@LongLink", text.size() + 1, type).magic_gnu().block();
}

// A directory, a file of two blocks, a GNU long name, a pax path, a GNU long link name
// before a file, an empty file, a short file; closed, the end blocks.
SweptArchive build_small_archive(bool closed) {
    SweptArchive a;
    a.add({{dir_entry("d/"), ""}});
    a.add_file("d/a.txt", byte_pattern(700, 1));
    const std::string long_name(150, 'n');
    a.add({{long_link_header(long_name, 'L'), long_name + std::string(1, '\0')},
           {TarHeader("cut-name", 300).block(), byte_pattern(300, 2)}});
    const std::string records = pax_record("path", "pax name");
    a.add({{TarHeader("PaxHeader/entry", records.size(), 'x').block(), records},
           {TarHeader("own name", 5).block(), "paxed"}});
    a.add({{long_link_header("target", 'K'), std::string("target\0", 7)},
           {TarHeader("k", 1).block(), "k"}});
    a.add_file("b", "");
    a.add_file("c", std::string(100, 'c'));
    if (closed) a.close();
    return a;
}
const SweptArchive& small_archive() {
    static const SweptArchive archive = build_small_archive(true);
    return archive;
}
std::string small_tar() {
    return small_archive().bytes;
}
// For the byte changes: a directory, a file of two blocks, an empty file, a short file, the
// end blocks (no extension headers, whose data could change a name unnoticed).
std::string plain_tar() {
    return dir_entry("d/") + file_entry("d/a.txt", byte_pattern(700, 1)) + file_entry("b", "") +
           file_entry("c", std::string(100, 'c')) + zero_blocks(2);
}

// 120 files of sizes 0 to 1700 bytes in ten directories, some with long names or pax
// paths: a tar of many small files, where most cuts fall near a boundary.
const SweptArchive& large_archive() {
    static const SweptArchive archive = [] {
        SweptArchive a;
        for (unsigned i = 0; i < 120; ++i) {
            std::string name = "dir" + std::to_string(i % 10) + "/file" + std::to_string(i);
            std::string data = byte_pattern((i * 137u) % 1701u, i);
            if (i % 20 == 7) {
                std::string long_name = name + std::string(120, 'l');
                a.add({{long_link_header(long_name, 'L'), long_name + std::string(1, '\0')},
                       {TarHeader("cut", data.size()).block(), data}});
            } else if (i % 20 == 13) {
                std::string records = pax_record("path", name + " pax");
                a.add({{TarHeader("PaxHeader/f", records.size(), 'x').block(), records},
                       {TarHeader("own", data.size()).block(), data}});
            } else {
                a.add_file(name, data);
            }
        }
        a.close();
        return a;
    }();
    return archive;
}

bool full_sweeps() {
    const char* full = std::getenv("VORLIX_FULL_SWEEPS");
    return full && *full && std::string(full) != "0";
}

// Cut positions to try in an archive of size bytes: every one in a full sweep up to
// full_limit positions; otherwise (and past that limit) the neighbours of every boundary
// of the layout and a spread of count positions between them.
std::vector<size_t> cut_positions(const SweptArchive& a, size_t size, size_t count,
                                  size_t full_limit) {
    std::set<size_t> at;
    if (full_sweeps() && size <= full_limit) {
        for (size_t n = 0; n <= size; ++n) at.insert(n);
    } else {
        if (full_sweeps()) count = full_limit;
        for (size_t b : a.boundaries)
            for (size_t n = b > 0 ? b - 1 : 0; n <= b + 1; ++n)
                if (n <= size) at.insert(n);
        PatternRandom random(count);
        for (size_t i = 0; i < count; ++i) at.insert(random() % (size + 1));
    }
    return {at.begin(), at.end()};
}

// The tree the undamaged archive gives.
Tree full_tree(const std::string& archive) {
    Sandbox box;
    box.prepare(archive);
    RunResult r = run_forked(box.work(), box.archive());
    EXPECT_EQ(r.status, 0) << joined(r.lines);
    return snapshot(box.work());
}

// Paths and sizes of the regular files; directories as they are.
Tree shapes(const Tree& tree) {
    Tree out;
    for (const auto& [path, what] : tree)
        out[path] = what == "d" ? "d" : "f" + std::to_string(what.size() - 2);
    return out;
}

// Every path of got is in want with the same entry.
bool within(const Tree& got, const Tree& want) {
    for (const auto& [path, what] : got) {
        auto it = want.find(path);
        if (it == want.end() || it->second != what) return false;
    }
    return true;
}

// Whether a run of the damaged form with index i may end with status 0 and the tree
// it left (full: the undamaged archive's tree).
using SuccessRule = std::function<bool(size_t index, const Tree& got, const Tree& full)>;

// The damaged forms of an archive, made one at a time (a sweep runs thousands).
struct Damage {
    size_t count;
    std::function<std::string(size_t index, std::string* name)> make;
};

// Runs every damaged form and checks each; failures print the first few cases. Each form
// runs on the single-threaded path and again with several threads (with and without the
// parallel decoder), which must give the same status, output and tree.
void sweep(const std::string& what, const Damage& damage, const SuccessRule& success_ok,
           const std::string& undamaged = small_tar()) {
    Sandbox box;
    Tree full = full_tree(undamaged);
    size_t failures = 0;
    for (size_t i = 0; i < damage.count; ++i) {
        std::string name;
        std::string form = damage.make(i, &name);
        box.prepare(form);
        RunResult r = run_forked(box.work(), box.archive(), "1");
        Tree got = snapshot(box.work());
        std::string fault = basic_faults(r);
        for (const char* threads : {thread_settings::MANY, thread_settings::PARALLEL}) {
            box.clear_work();
            RunResult threaded = run_forked(box.work(), box.archive(), threads);
            const std::string setting = std::string("with VORLIX_THREADS=") + threads;
            if (threaded.status != r.status || threaded.output != r.output)
                fault = setting + " status " + std::to_string(threaded.status) + " and output" +
                        joined(threaded.lines) + "\n  instead of";
            else if (snapshot(box.work()) != got)
                fault = setting + " another tree: " + describe_tree(snapshot(box.work()));
            if (!fault.empty()) break;
        }
        if (fault.empty() && !box.outside_changes().empty())
            fault = "changed outside its directory:" + box.outside_changes();
        if (fault.empty() && !odd_entries(got).empty())
            fault = "left entries that are no file or directory:" + odd_entries(got);
        if (fault.empty() && r.status == 0 && !success_ok(i, got, full))
            fault = "status 0, but this damage or tree may not pass: " + describe_tree(got);
        if (!fault.empty() && ++failures <= 5)
            ADD_FAILURE() << what << "(" << name << "): " << fault << "; output" << joined(r.lines);
    }
    if (failures > 5) ADD_FAILURE() << what << ": " << failures - 5 << " more failed";
}

// The first n bytes for each n of cuts.
Damage prefixes(const std::string& archive, const std::vector<size_t>& cuts) {
    return {cuts.size(), [archive, cuts](size_t i, std::string* name) {
                *name = "first " + std::to_string(cuts[i]) + " bytes";
                return archive.substr(0, cuts[i]);
            }};
}

// Bits of each header block flipped one at a time: every stride-th bit of each header (a
// different phase in each), every full_stride-th in a full sweep.
Damage header_bit_flips(const SweptArchive& a, size_t stride, size_t full_stride) {
    std::vector<size_t> bits;
    if (full_sweeps()) stride = full_stride;
    for (size_t h = 0; h < a.headers.size(); ++h)
        for (size_t bit = h % stride; bit < TAR_BLOCK_BYTES * 8; bit += stride)
            bits.push_back(a.headers[h] * 8 + bit);
    std::string archive = a.bytes;
    return {bits.size(), [archive, bits](size_t i, std::string* name) {
                size_t at = bits[i] / 8;
                unsigned mask = 1u << (bits[i] % 8);
                *name = "byte " + std::to_string(at) + " bit mask " + std::to_string(mask);
                std::string damaged = archive;
                damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ mask);
                return damaged;
            }};
}

// Each byte x changed to ~x and to zero (or to 1 when it was zero); with more, also to
// x ^ 0x01 and to x ^ 0x80 (single bits, where a bit stream is more sensitive).
Damage byte_changes(const std::string& archive, bool more) {
    size_t per_byte = more ? 4 : 2;
    return {archive.size() * per_byte, [archive, per_byte](size_t i, std::string* name) {
                size_t at = i / per_byte;
                unsigned char x = static_cast<unsigned char>(archive[at]);
                const unsigned char forms[] = {
                    static_cast<unsigned char>(~x), static_cast<unsigned char>(x ? 0 : 1),
                    static_cast<unsigned char>(x ^ 0x01), static_cast<unsigned char>(x ^ 0x80)};
                unsigned char c = forms[i % per_byte];
                char text[48];
                std::snprintf(text, sizeof text, "byte %zu from 0x%02x to 0x%02x", at, x, c);
                *name = text;
                std::string damaged = archive;
                damaged[at] = static_cast<char>(c);
                return damaged;
            }};
}

} // namespace

// A plain tar cut at n bytes: cut inside a header, inside data or inside the padding
// after data, a run must report; cut at the end of an entry's padded data or after the
// first end block it must not, and the files it made are those of the full archive.
void sweep_tar_prefixes(const std::string& what, const SweptArchive& a,
                        const std::vector<size_t>& cuts) {
    sweep(
        what, prefixes(a.bytes, cuts),
        [&a, &cuts](size_t i, const Tree& got, const Tree& full) {
            return a.clean_cut(cuts[i]) && within(got, full);
        },
        a.bytes);
    Sandbox box;
    for (size_t n : cuts) {
        if (n == 0 || !a.clean_cut(n)) continue;
        box.prepare(a.bytes.substr(0, n));
        RunResult r = run_forked(box.work(), box.archive());
        EXPECT_EQ(r.status, 0) << what << "(first " << n
                               << " bytes), cut between entries:" << joined(r.lines);
    }
}

TEST(DamageSweep, PrefixesOfASmallTar) {
    const SweptArchive& a = small_archive();
    sweep_tar_prefixes("tar prefix", a, cut_positions(a, a.bytes.size(), 300, SIZE_MAX));
}

TEST(DamageSweep, PrefixesOfATarOfManySmallFiles) {
    const SweptArchive& a = large_archive();
    std::vector<size_t> cuts = cut_positions(a, a.bytes.size(), 60, 3000);
    if (!full_sweeps()) // the neighbours of the first and last entries' boundaries, a spread
        cuts.erase(std::remove_if(cuts.begin(), cuts.end(),
                                  [&a](size_t n) {
                                      return n > 12000 && n < a.end_block_end - 4000 && n % 5 != 0;
                                  }),
                   cuts.end());
    sweep_tar_prefixes("large tar prefix", a, cuts);
}

TEST(DamageSweep, PrefixesOfATarGz) {
    // Every proper prefix misses at least part of the trailer, which must be reported.
    std::string gz = gzip_of(small_tar());
    sweep("tar.gz prefix",
          prefixes(gz, cut_positions(small_archive(), gz.size() - 1, 300, SIZE_MAX)),
          [](size_t, const Tree&, const Tree&) { return false; });
    const SweptArchive& a = large_archive();
    std::string large_gz = gzip_of(a.bytes);
    std::vector<size_t> cuts = cut_positions(SweptArchive{}, large_gz.size() - 1, 60, 2000);
    sweep(
        "large tar.gz prefix", prefixes(large_gz, cuts),
        [](size_t, const Tree&, const Tree&) { return false; }, a.bytes);
}

TEST(DamageSweep, SingleBitFlipsInTarHeaders) {
    // A header that lost its checksum is damage: never a silent success. A flip that keeps
    // the checksum field's value (in its terminator, say) may pass with the full tree.
    // Without end blocks, a flip in the last header leaves no zero block after the damage.
    static const SweptArchive unclosed = build_small_archive(false);
    sweep(
        "small tar header bit", header_bit_flips(unclosed, 211, 11),
        [](size_t, const Tree& got, const Tree& full) { return got == full; }, unclosed.bytes);
    sweep(
        "large tar header bit", header_bit_flips(large_archive(), 4096 * 3 + 1, 1031),
        [](size_t, const Tree& got, const Tree& full) { return got == full; },
        large_archive().bytes);
}

// The byte changes of a plain tar in bytes [from, to). Plain tar has no check on file
// data, so a changed data byte goes unnoticed; but no entry may go missing or change its
// size without a report.
void sweep_tar_byte_changes(const std::string& what, size_t from, size_t to) {
    Damage all = byte_changes(plain_tar(), false);
    size_t per_byte = all.count / plain_tar().size();
    Damage part{(to - from) * per_byte, [all, from, per_byte](size_t i, std::string* name) {
                    return all.make(from * per_byte + i, name);
                }};
    sweep(
        what, part,
        [](size_t, const Tree& got, const Tree& full) { return shapes(got) == shapes(full); },
        plain_tar());
}

// The sweep is cut in two halves of the archive's bytes, so that they run side by side.
TEST(DamageSweep, SingleByteChangesInATar) {
    sweep_tar_byte_changes("tar byte change", 0, plain_tar().size() / 2);
}

TEST(DamageSweep, SingleByteChangesInTheSecondHalfOfATar) {
    sweep_tar_byte_changes("tar byte change", plain_tar().size() / 2, plain_tar().size());
}

TEST(DamageSweep, SingleByteChangesInATarGz) {
    // The CRC covers every byte delivered, so success means the very same tree (a change
    // in MTIME, XFL, OS, ISIZE, a flag bit that is ignored or unused padding bits passes).
    sweep(
        "tar.gz byte change", byte_changes(gzip_of(plain_tar()), true),
        [](size_t, const Tree& got, const Tree& full) { return got == full; }, plain_tar());
}
