// Damage sweeps: every prefix of a small .tar and .tar.gz, and single-byte changes at
// every offset. Whatever the damage, a run must not crash, must exit 0 exactly when it
// printed nothing, must leave everything outside its directory alone, and may report
// success only when what it extracted is what the undamaged archive holds.
#include "reliability/reliability_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace reliability;

namespace {

// A directory, a file of two blocks, an empty file, a short file, the end blocks.
std::string small_tar() {
    return dir_entry("d/") + file_entry("d/a.txt", pattern(700, 1)) + file_entry("b", "") +
           file_entry("c", std::string(100, 'c')) + end_blocks();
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

// What a successful run (status 0) must have extracted, given the undamaged tree.
using SuccessRule = std::function<bool(const Tree& got, const Tree& full)>;

// The damaged forms of an archive, made one at a time (a sweep runs thousands).
struct Damage {
    size_t count;
    std::function<std::string(size_t index, std::string* name)> make;
};

// Runs every damaged form and checks each; failures print the first few cases.
void sweep(const std::string& what, const Damage& damage, const SuccessRule& success_ok,
           bool must_report) {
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
        if (fault.empty() && r.status == 0 && !success_ok(got, full))
            fault = "status 0, but the tree is not the undamaged one's: " + describe_tree(got);
        if (fault.empty() && r.status == 0 && must_report) fault = "status 0, nothing reported";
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
    // Cut anywhere, a run may succeed only with a subset of the files, each one whole.
    sweep(
        "tar prefix", prefixes(small_tar()),
        [](const Tree& got, const Tree& full) { return within(got, full); }, false);
}

TEST(DamageSweep, EveryPrefixOfATarGz) {
    // Every proper prefix misses at least part of the trailer, which must be reported.
    sweep(
        "tar.gz prefix", prefixes(gzip_of(small_tar())),
        [](const Tree& got, const Tree& full) { return within(got, full); }, true);
}

TEST(DamageSweep, SingleByteChangesInATar) {
    // Plain tar has no check on file data, so a changed data byte goes unnoticed; but no
    // entry may go missing or change its size without a report.
    sweep(
        "tar byte change", byte_changes(small_tar(), false),
        [](const Tree& got, const Tree& full) { return shapes(got) == shapes(full); }, false);
}

TEST(DamageSweep, SingleByteChangesInATarGz) {
    // The CRC covers every byte delivered, so success means the very same tree (a change
    // in MTIME, XFL, OS, ISIZE, a flag bit that is ignored or unused padding bits passes).
    sweep(
        "tar.gz byte change", byte_changes(gzip_of(small_tar()), true),
        [](const Tree& got, const Tree& full) { return got == full; }, false);
}
