// crc_bench.cpp: CRC-32 throughput (bytes per second) of the bit-at-a-time definition,
// the sliced and carry-less multiplication methods and crc_feed (what the gzip path calls for
// every staged chunk).
#include "gzip/crc32.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

// A fixed seed makes every call of the same size return the same bytes, so the methods are
// compared on equal input.
static std::vector<uint8_t> crc_input(size_t size) {
    std::vector<uint8_t> data(size);
    uint32_t x = 0x12345678u;
    for (auto& byte : data) {
        x = x * 1664525u + 1013904223u;
        // With an odd multiplier and odd increment the lowest bit of x merely alternates, so the
        // byte comes from the top, where the sequence repeats last.
        byte = static_cast<uint8_t>(x >> 24);
    }
    return data;
}

static void BM_crc_update_bitwise(benchmark::State& state) {
    std::vector<uint8_t> data = crc_input(static_cast<size_t>(state.range(0)));
    uint32_t reg = 0xFFFFFFFFu;
    for (auto _ : state) {
        // The register feeds the next iteration, which chains the calls: none can be dropped or
        // started before the one ahead of it has its result.
        reg = crc_update_bitwise(reg, data.data(), data.size());
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc_update_bitwise)->Arg(64 << 10);

static void BM_crc_update_sliced(benchmark::State& state) {
    std::vector<uint8_t> data = crc_input(static_cast<size_t>(state.range(0)));
    uint32_t reg = 0xFFFFFFFFu;
    for (auto _ : state) {
        reg = crc_update_sliced(reg, data.data(), data.size());
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc_update_sliced)->Arg(64)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);

static void BM_crc_update_clmul(benchmark::State& state) {
    // Tested before the first call, since the method needs the processor's instruction; the
    // benchmark is then reported as skipped.
    if (!crc_clmul_supported()) {
        state.SkipWithError("no PCLMULQDQ on this processor");
        return;
    }
    std::vector<uint8_t> data = crc_input(static_cast<size_t>(state.range(0)));
    uint32_t reg = 0xFFFFFFFFu;
    for (auto _ : state) {
        reg = crc_update_clmul(reg, data.data(), data.size());
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc_update_clmul)->Arg(64)->Arg(2048)->Arg(64 << 10)->Arg(1 << 20);

// crc_feed over chunks of the given length, as the staging buffer delivers them.
static void BM_crc_feed(benchmark::State& state) {
    std::vector<uint8_t> data = crc_input(1 << 20);
    uint32_t chunk = static_cast<uint32_t>(state.range(0));
    Crc32 crc;
    // Done once, outside the timed loop, so the register runs on from pass to pass; the value is
    // not checked here.
    crc_feed(crc, nullptr, 0);
    for (auto _ : state) {
        uint32_t value = 0;
        // Feeds whole chunks only: 2048 gives 512 calls per pass over the 1 MiB. A remainder would
        // be left out, and the byte count below rounds down the same way.
        for (size_t offset = 0; offset + chunk <= data.size(); offset += chunk)
            value = crc_feed(crc, data.data() + offset, chunk);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size() / chunk * chunk));
}
BENCHMARK(BM_crc_feed)->Arg(2048)->Arg(8192)->Arg(32768);
