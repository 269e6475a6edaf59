// GNU sparse files fed to the tar walker in-process: old GNU headers (with extension
// blocks) and pax maps, the regions at their offsets and zeros in the holes; malformed maps,
// and maps that need more data than the entry holds, refuse the entry (nothing is made at
// its name) and its data is skipped.
#include "support/tar_builder.h"
#include "tar/sparse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

const char BAD_EXTENDED[] = "vorlix: error - bad extended header, skipping file:";

using Regions = std::vector<std::pair<uint64_t, uint64_t>>;

// 24-byte map entries of an old GNU sparse header: 11 octal digits and a zero byte, twice.
std::string gnu_map(const Regions& regions) {
    std::string out;
    for (const auto& [offset, size] : regions)
        out += octal(offset, 11) + std::string(1, '\0') + octal(size, 11) + std::string(1, '\0');
    return out;
}

// Each region's data, padded to whole blocks, one after the other.
std::string stored(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces) out += p + padding_after(p.size());
    return out;
}

// An old GNU "S" entry: up to four regions in the header, the rest in extension blocks.
std::string gnu_sparse(const std::string& name, uint64_t real_size, const Regions& regions,
                       const std::string& data) {
    Regions first(regions.begin(), regions.begin() + std::min<size_t>(4, regions.size()));
    TarHeader header(name, data.size(), 'S');
    header.magic_gnu().raw(386, gnu_map(first)).raw(483, octal(real_size, 11));
    std::string blocks;
    for (size_t at = 4; at < regions.size(); at += 21) {
        Regions part(regions.begin() + at,
                     regions.begin() + std::min<size_t>(at + 21, regions.size()));
        std::string block = gnu_map(part);
        block.resize(512, '\0');
        if (at + 21 < regions.size()) block[504] = 1;
        blocks += block;
    }
    if (regions.size() > 4) header.raw(482, std::string(1, '\1'));
    return header.block() + blocks + data + padding_after(data.size());
}

// The file a map describes: zeros, with each region's piece at its offset.
std::string expanded(uint64_t real_size, const Regions& regions,
                     const std::vector<std::string>& pieces) {
    std::string out(real_size, '\0');
    for (size_t i = 0; i < regions.size(); ++i)
        out.replace(regions[i].first, pieces[i].size(), pieces[i]);
    return out;
}

} // namespace

TEST(SparseFiles, RegionsGoToTheirOffsets) {
    const std::vector<std::string> two = {std::string(512, 'A'), "tail!"};
    const Regions two_at = {{0, 512}, {2048, 5}};
    std::vector<std::string> many;
    Regions many_at;
    for (unsigned i = 0; i < 30; ++i) { // 4 in the header, 21 and 5 in two extension blocks
        many.push_back(byte_pattern(100 + i, i));
        many_at.push_back({i * 1000ull, 100 + i});
    }
    const std::string map_01 =
        pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.numblocks", "2") +
        pax_record("GNU.sparse.name", "real name") + pax_record("GNU.sparse.map", "0,512,2048,5");
    const std::string map_00 =
        pax_record("GNU.sparse.size", "3000") + pax_record("GNU.sparse.offset", "0") +
        pax_record("GNU.sparse.numbytes", "512") + pax_record("GNU.sparse.offset", "2048") +
        pax_record("GNU.sparse.numbytes", "5");
    const std::string map_10 =
        pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
        pax_record("GNU.sparse.name", "real name") + pax_record("GNU.sparse.realsize", "3000");
    std::string text_10 = "2\n0\n512\n2048\n5\n";
    text_10 += padding_after(text_10.size());
    struct Row {
        const char* what;
        std::string archive;
        std::string name;
        std::string content;
    } rows[] = {
        {"old GNU", gnu_sparse("s", 3000, two_at, stored(two)), "s", expanded(3000, two_at, two)},
        {"old GNU with two extension blocks", gnu_sparse("m", 30000, many_at, stored(many)), "m",
         expanded(30000, many_at, many)},
        {"old GNU, hole at the end", gnu_sparse("h", 100000, {{0, 5}}, stored({"start"})), "h",
         expanded(100000, {{0, 5}}, {"start"})},
        {"pax 0.0", pax_header(map_00) + tar_entry(TarHeader("s00", 1024), stored(two)), "s00",
         expanded(3000, two_at, two)},
        {"pax 0.1",
         pax_header(map_01) + tar_entry(TarHeader("GNUSparseFile.1/x", 1024), stored(two)),
         "real name", expanded(3000, two_at, two)},
        {"pax 1.0",
         pax_header(map_10) +
             tar_entry(TarHeader("GNUSparseFile.1/x", 1536), text_10 + stored(two)),
         "real name", expanded(3000, two_at, two)},
        // As GNU tar writes them: the size field ends with the last region's data.
        {"old GNU, size field up to the last region's data",
         gnu_sparse("e", 3000, two_at, stored(two).substr(0, 517)), "e",
         expanded(3000, two_at, two)},
        {"pax 1.0, size field up to the last region's data",
         pax_header(map_10) +
             tar_entry(TarHeader("GNUSparseFile.1/x", 1029), text_10 + stored(two).substr(0, 517)),
         "real name", expanded(3000, two_at, two)},
    };
    TempDir dir;
    for (const Row& r : rows) {
        for (size_t chunk : {1, 512, 0}) {
            empty_directory(dir.path());
            check_outcome(
                std::string(r.what) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, r.archive + file_entry("next", "n") + zero_blocks(2), chunk),
                {{r.name, "f:" + r.content}, {"next", "f:n"}}, {});
        }
    }
}

TEST(SparseFiles, MalformedMapsRefuseTheEntry) {
    // The stored data holds an entry: had it been read as headers, "inner" would appear.
    const std::string inner = file_entry("inner", "must not appear");
    std::string text_bad = "2\n0\n512\nx\n";
    text_bad += padding_after(text_bad.size());
    std::string text_10 = "2\n0\n512\n2048\n5\n";
    text_10 += padding_after(text_10.size());
    std::string text_short = "2\n0\n10\n1024\n10\n";
    text_short += padding_after(text_short.size());
    const std::string map_10 =
        pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
        pax_record("GNU.sparse.name", "real") + pax_record("GNU.sparse.realsize", "3000");
    struct Row {
        const char* what;
        std::string archive;
        std::string reported;
    } rows[] = {
        {"out of order", gnu_sparse("o", 5000, {{2048, 512}, {0, 512}}, inner), "o"},
        {"overlapping", gnu_sparse("v", 5000, {{0, 1024}, {512, 512}}, inner), "v"},
        {"beyond the real size", gnu_sparse("b", 100, {{0, 512}}, inner), "b"},
        {"pax 0.1 overlapping",
         pax_header(pax_record("GNU.sparse.size", "3000") +
                    pax_record("GNU.sparse.map", "0,10,5,10")) +
             tar_entry(TarHeader("p", inner.size()), inner),
         "p"},
        {"pax 0.1 offset without size",
         pax_header(pax_record("GNU.sparse.size", "3000") +
                    pax_record("GNU.sparse.map", "0,10,5")) +
             tar_entry(TarHeader("q", inner.size()), inner),
         "q"},
        {"pax 0.0 size without offset",
         pax_header(pax_record("GNU.sparse.size", "3000") +
                    pax_record("GNU.sparse.numbytes", "5")) +
             tar_entry(TarHeader("r", inner.size()), inner),
         "r"},
        {"pax 1.0 map with a bad number",
         pax_header(map_10) +
             tar_entry(TarHeader("GNUSparseFile.1/x", 512 + inner.size()), text_bad + inner),
         "real"},
        {"pax 1.0 map cut by the end of the entry's data",
         pax_header(map_10) + tar_entry(TarHeader("GNUSparseFile.1/x", 5), text_10.substr(0, 5)),
         "real"},
        // Each region's data starts at a new block, so the second region of these lies past
        // the entry's 20 bytes (its data was read from the blocks after the entry).
        {"old GNU map needing more data than the entry holds",
         gnu_sparse("short", 2048, {{0, 10}, {1024, 10}}, std::string(20, 'd')), "short"},
        {"pax 1.0 map needing more data than the entry holds",
         pax_header(map_10) +
             tar_entry(TarHeader("GNUSparseFile.1/x", 512 + 20), text_short + std::string(20, 'd')),
         "real"},
        {"pax 0.1 map needing more data than the entry holds",
         pax_header(pax_record("GNU.sparse.size", "2048") +
                    pax_record("GNU.sparse.map", "0,10,1024,10")) +
             tar_entry(TarHeader("p01", 20), std::string(20, 'd')),
         "p01"},
    };
    TempDir dir;
    for (const Row& r : rows) {
        for (size_t chunk : {1, 512, 0}) {
            empty_directory(dir.path());
            check_outcome(
                std::string(r.what) + ", chunks of " + std::to_string(chunk),
                consume_chunked(dir, r.archive + file_entry("next", "n") + zero_blocks(2), chunk),
                {{"next", "f:n"}}, {BAD_EXTENDED, r.reported});
        }
    }
}

TEST(SparseFiles, MapsAreBoundedAndExtensionBlocksAreNeverData) {
    // A map past 65,536 regions is refused, whatever memory would allow.
    Regions many;
    for (uint64_t i = 0; i <= SPARSE_REGION_LIMIT; ++i) many.push_back({i, 0});
    TempDir dir;
    check_outcome("65,537 regions",
                  consume_chunked(dir,
                                  gnu_sparse("huge", SPARSE_REGION_LIMIT + 1, many, "") +
                                      file_entry("next", "n") + zero_blocks(2),
                                  8192),
                  {{"next", "f:n"}}, {BAD_EXTENDED, "huge"});
    // Cut before its extension block comes, the entry is cut like any other.
    empty_directory(dir.path());
    Regions five = {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {40, 1}};
    std::string archive = gnu_sparse("cut", 50, five, stored({"a", "b", "c", "d", "e"}));
    check_outcome("cut before the extension block", consume_chunked(dir, archive.substr(0, 512), 0),
                  {}, {"vorlix: error - unexpected end of file"});
}
