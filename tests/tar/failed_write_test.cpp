// The tar walker after the sink fails a write or the completion of an entry: it stops at
// once, for any chunking of the archive; nothing more reaches the sink, and every later
// chunk is refused the same way (the driver then ends the run with status 2).
#include "common/entry_sink.h"
#include "common/memory.h"
#include "common/report.h"
#include "support/tar_builder.h"
#include "tar/tar_consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Records what the walker hands it and fails, as the file output does, either the write
// that carries a given byte of one entry or that entry's end_entry.
class FailingSink final : public EntrySink {
  public:
    FailingSink(Reporter& reporter, std::string entry, uint64_t byte, bool at_end)
        : reporter_(reporter), entry_(std::move(entry)), byte_(byte), at_end_(at_end) {}

    OutputResult begin_entry(EntryFacts& facts) override {
        note("begin " + std::string(facts.name));
        current_ = facts.name;
        return OUTPUT_OK;
    }
    OutputResult write_data(uint64_t offset, const uint8_t*, size_t length) override {
        note("");
        if (!at_end_ && current_ == entry_ && offset <= byte_ && byte_ < offset + length)
            return fail();
        written[current_] += length;
        return OUTPUT_OK;
    }
    OutputResult end_entry() override {
        note("end " + current_);
        return at_end_ && current_ == entry_ ? fail() : OUTPUT_OK;
    }
    void abandon_entry() override { note("abandon " + current_); }
    void finish() override {}

    std::vector<std::string> log;            // begin and end calls before the failure
    std::map<std::string, uint64_t> written; // bytes taken per entry
    unsigned calls_after_failure = 0;
    bool failed = false;

  private:
    void note(const std::string& what) {
        if (failed) ++calls_after_failure;
        if (!failed && !what.empty()) log.push_back(what);
    }
    OutputResult fail() {
        failed = true;
        report(reporter_, Message::WRITE_FAILED);
        return OUTPUT_FAILED;
    }
    Reporter& reporter_;
    std::string entry_;
    uint64_t byte_;
    bool at_end_;
    std::string current_;
};

} // namespace

TEST(FailedWrite, TheWalkerStopsAtOnceForAnyChunking) {
    const std::string archive = file_entry("a", byte_pattern(3000, 1)) +
                                file_entry("b", byte_pattern(5000, 2)) + file_entry("c", "c") +
                                zero_blocks(2);
    struct Case {
        const char* what;
        const char* entry;
        uint64_t byte;
        bool at_end;
        std::vector<std::string> log; // what the sink saw up to the failure
        uint64_t b_written_at_most;
    } cases[] = {
        {"the write of b's first byte", "b", 0, false, {"begin a", "end a", "begin b"}, 0},
        {"the write of b's 4000th byte", "b", 3999, false, {"begin a", "end a", "begin b"}, 3999},
        {"the end of a", "a", 0, true, {"begin a", "end a"}, 0},
        {"the end of the last entry",
         "c",
         0,
         true,
         {"begin a", "end a", "begin b", "end b", "begin c", "end c"},
         5000},
    };
    for (const Case& c : cases) {
        for (size_t chunk :
             {size_t{1}, size_t{100}, size_t{511}, size_t{512}, size_t{4096}, archive.size()}) {
            std::string what = std::string(c.what) + ", chunks of " + std::to_string(chunk);
            Reporter reporter;
            Memory memory;
            FailingSink sink(reporter, c.entry, c.byte, c.at_end);
            TarState tar;
            tar_start(tar, &reporter, &memory, &sink);
            bool refused = false;
            for (size_t at = 0; at < archive.size(); at += chunk) {
                size_t n = std::min(chunk, archive.size() - at);
                int result = tar_consume(tar, reinterpret_cast<const uint8_t*>(archive.data()) + at,
                                         static_cast<uint32_t>(n));
                if (refused) {
                    EXPECT_EQ(result, TAR_WRITE_FAILED) << what << ": taken up again";
                }
                refused |= result == TAR_WRITE_FAILED;
                EXPECT_EQ(refused, sink.failed) << what << ": the failure not passed on";
            }
            EXPECT_TRUE(refused) << what;
            EXPECT_EQ(sink.calls_after_failure, 0u) << what << ": the walker went on";
            EXPECT_EQ(sink.log, c.log) << what;
            EXPECT_LE(sink.written["b"], c.b_written_at_most) << what;
            EXPECT_EQ(reporter.reported, 1u) << what;
            tar_start(tar, &reporter, &memory, &sink); // releases what the walker holds
        }
    }
}
