// tar_consumer_bench.cpp: the tar consumer writing real files, in archive bytes per second
// and entries per second. The archive is built in memory (ustar headers, one directory
// entry per hundred files) and fed in STAGE_SIZE chunks as the gzip path feeds it (or in
// the chunk length given, to show what a larger staging buffer would gain); each
// iteration extracts into a fresh directory under /dev/shm (a tmpfs), or under TMPDIR
// when /dev/shm is missing, and the tree is removed outside the timed region.
#include "inflate/window.h"
#include "tar/entry_output.h"
#include "tar/tar_consumer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t BLOCK = 512;

void put_octal(uint8_t* field, size_t width, uint64_t value) {
    std::snprintf(reinterpret_cast<char*>(field), width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

void append_header(std::vector<uint8_t>& out, const std::string& name, char type, uint64_t size) {
    uint8_t block[BLOCK] = {};
    std::memcpy(block, name.data(), name.size() < 100 ? name.size() : 100);
    put_octal(block + 100, 8, type == '5' ? 0755 : 0644);
    put_octal(block + 108, 8, 1000);
    put_octal(block + 116, 8, 1000);
    put_octal(block + 124, 12, size);
    put_octal(block + 136, 12, 1700000000);
    block[156] = static_cast<uint8_t>(type);
    std::memcpy(block + 257, "ustar", 6);
    std::memcpy(block + 263, "00", 2);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t byte : block) sum += byte;
    std::snprintf(reinterpret_cast<char*>(block + 148), 8, "%06o", sum);
    out.insert(out.end(), block, block + BLOCK);
}

// entries files of file_size bytes each, in directories of a hundred files.
std::vector<uint8_t> build_archive(int entries, uint64_t file_size) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> content(file_size);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>('a' + i % 23);
    char name[64];
    for (int i = 0; i < entries; ++i) {
        if (i % 100 == 0) {
            std::snprintf(name, sizeof name, "tree/d%04d/", i / 100);
            append_header(out, name, '5', 0);
        }
        std::snprintf(name, sizeof name, "tree/d%04d/file%06d.txt", i / 100, i);
        append_header(out, name, '0', file_size);
        out.insert(out.end(), content.begin(), content.end());
        out.resize((out.size() + BLOCK - 1) / BLOCK * BLOCK, 0);
    }
    out.resize(out.size() + 2 * BLOCK, 0);
    return out;
}

std::string scratch_root() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/vorlix-micro-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

// Arguments: number of files, size of each file in bytes, chunk length (0: STAGE_SIZE).
void BM_tar_consume(benchmark::State& state) {
    int entries = static_cast<int>(state.range(0));
    std::vector<uint8_t> archive = build_archive(entries, static_cast<uint64_t>(state.range(1)));
    size_t chunk = state.range(2) ? static_cast<size_t>(state.range(2)) : STAGE_SIZE;
    std::string root = scratch_root();
    if (root.empty()) {
        state.SkipWithError("cannot make a scratch directory");
        return;
    }
    std::filesystem::path previous = std::filesystem::current_path();
    long run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = root + "/" + std::to_string(run++);
        std::filesystem::create_directory(dir);
        if (chdir(dir.c_str()) != 0) {
            state.SkipWithError("cannot enter the scratch directory");
            break;
        }
        state.ResumeTiming();
        Reporter reporter;
        Memory memory;
        FileOutput output(reporter);
        TarState tar;
        tar_start(tar, &reporter, &memory, &output);
        for (size_t offset = 0; offset < archive.size(); offset += chunk) {
            size_t n = archive.size() - offset < chunk ? archive.size() - offset : chunk;
            tar_consume(tar, archive.data() + offset, static_cast<uint32_t>(n));
        }
        tar_finish(tar, false);
        output.finish();
        tar_start(tar, &reporter, &memory, &output);
        state.PauseTiming();
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(root);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(archive.size()));
    state.counters["entries"] = benchmark::Counter(static_cast<double>(state.iterations()) *
                                                       (entries + (entries + 99) / 100),
                                                   benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(BM_tar_consume)
    ->ArgNames({"files", "size", "chunk"})
    ->Args({5000, 0, 0})
    ->Args({5000, 100, 0})
    ->Args({2000, 8192, 0})
    ->Args({200, 256 << 10, 0})
    ->Args({4, 16 << 20, 0})
    ->Args({200, 256 << 10, 32768})
    ->Args({4, 16 << 20, 32768})
    ->Unit(benchmark::kMillisecond);
