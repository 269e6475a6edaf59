// Damage sweeps: every prefix of a small .tar and .tar.gz, and single-byte changes at
// every offset. Whatever the damage, a run must not crash, must exit 0 exactly when it
// printed nothing, must leave everything outside its directory alone, and may report
// success only when what it extracted is what the undamaged archive holds.
#include "reliability/reliability_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace reliability;

namespace {

// The entries of the small archive: name, data (nullptr for a directory).
struct SmallEntry {
    const char* name;
    std::string data;
    bool directory;
};
std::vector<SmallEntry> small_entries() {
    return {{"d/", "", true},
            {"d/a.txt", pattern(700, 1), false},
            {"b", "", false},
            {"c", std::string(100, 'c'), false}};
}

// A directory, a file of two blocks, an empty file, a short file, the end blocks.
std::string small_tar() {
    std::string archive;
    for (const SmallEntry& e : small_entries())
        archive += e.directory ? dir_entry(e.name) : file_entry(e.name, e.data);
    return archive + end_blocks();
}

// True when the first n bytes of small_tar() end between entries (in the padding of a
// data block or in the end blocks): no header and no data is cut.
bool clean_cut(size_t n) {
    size_t header = 0;
    for (const SmallEntry& e : small_entries()) {
        size_t data_end = header + BLOCK_SIZE + e.data.size();
        if (n > header && n < data_end) return false;
        header += BLOCK_SIZE + padded(e.data).size();
    }
    return true;
}

// The tree the undamaged archive gives.
Tree full_tree() {
    Sandbox box;
    box.prepare(small_tar());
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

// Runs every damaged form and checks each; failures print the first few cases.
void sweep(const std::string& what, const Damage& damage, const SuccessRule& success_ok) {
    Sandbox box;
    Tree full = full_tree();
    size_t failures = 0;
    for (size_t i = 0; i < damage.count; ++i) {
        std::string name;
        box.prepare(damage.make(i, &name));
        RunResult r = run_forked(box.work(), box.archive());
        Tree got = snapshot(box.work());
        std::string fault = basic_faults(r);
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

Damage prefixes(const std::string& archive) {
    return {archive.size(), [archive](size_t n, std::string* name) {
                *name = "first " + std::to_string(n) + " bytes";
                return archive.substr(0, n);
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

TEST(DamageSweep, EveryPrefixOfATar) {
    // Cut inside a header or inside data, a run must report; cut between entries it must
    // not, and the files it made are those of the full archive.
    sweep("tar prefix", prefixes(small_tar()), [](size_t n, const Tree& got, const Tree& full) {
        return clean_cut(n) && within(got, full);
    });
    Sandbox box;
    for (size_t n = 1; n <= small_tar().size(); ++n) {
        if (!clean_cut(n)) continue;
        box.prepare(small_tar().substr(0, n));
        RunResult r = run_forked(box.work(), box.archive());
        EXPECT_EQ(r.status, 0) << "tar prefix(first " << n
                               << " bytes), cut between entries:" << joined(r.lines);
    }
}

TEST(DamageSweep, EveryPrefixOfATarGz) {
    // Every proper prefix misses at least part of the trailer, which must be reported.
    sweep("tar.gz prefix", prefixes(gzip_of(small_tar())),
          [](size_t, const Tree&, const Tree&) { return false; });
}

TEST(DamageSweep, SingleByteChangesInATar) {
    // Plain tar has no check on file data, so a changed data byte goes unnoticed; but no
    // entry may go missing or change its size without a report.
    sweep("tar byte change", byte_changes(small_tar(), false),
          [](size_t, const Tree& got, const Tree& full) { return shapes(got) == shapes(full); });
}

TEST(DamageSweep, SingleByteChangesInATarGz) {
    // The CRC covers every byte delivered, so success means the very same tree (a change
    // in MTIME, XFL, OS, ISIZE, a flag bit that is ignored or unused padding bits passes).
    sweep("tar.gz byte change", byte_changes(gzip_of(small_tar()), true),
          [](size_t, const Tree& got, const Tree& full) { return got == full; });
}
