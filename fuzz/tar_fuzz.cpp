// tar_fuzz.cpp: the tar consumer fed one archive cut into chunks at points the input
// chooses, against the same archive fed whole. Every cut must give the same files with
// the same bytes, the same messages and the same verdict of tar_finish.
//
// Input: PATTERN_BYTES bytes that choose the chunk lengths (cycled), then the archive.
#include "fuzz_support.h"

#include "common/report.h"
#include "tar/entry_output.h"
#include "tar/tar_consumer.h"

#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t PATTERN_BYTES = 8;

struct Feed {
    TarState* tar;
    const uint8_t* archive;
    size_t size;
    const uint8_t* pattern; // nullptr: one chunk
    bool not_tar;
};

// Chunk lengths from 1 to 4065 bytes, small ones more often.
size_t chunk_length(uint8_t b) {
    return 1 + static_cast<size_t>(b) * b / 16;
}

void feed_body(void* context) {
    Feed& f = *static_cast<Feed*>(context);
    if (!f.pattern) {
        tar_consume(*f.tar, f.archive, static_cast<uint32_t>(f.size));
    } else {
        size_t at = 0;
        for (unsigned i = 0; at < f.size; ++i) {
            size_t n = chunk_length(f.pattern[i % PATTERN_BYTES]);
            if (n > f.size - at) n = f.size - at;
            tar_consume(*f.tar, f.archive + at, static_cast<uint32_t>(n));
            at += n;
        }
    }
    f.not_tar = tar_finish(*f.tar, false);
}

struct Outcome {
    bool not_tar;
    unsigned reported;
    std::string output;
    Tree tree;
};

Outcome run_in(const std::string& dir, Feed feed) {
    make_directories(dir);
    if (chdir(dir.c_str()) != 0) finding("chdir " + dir);
    Reporter reporter;
    Memory memory = tracking_memory();
    FileOutput output(reporter);
    TarState tar;
    tar_start(tar, &reporter, &memory, &output);
    feed.tar = &tar;
    start_capture();
    feed_body(&feed);
    output.finish();
    Outcome o{feed.not_tar, reporter.reported, end_capture(), {}};
    tar_start(tar, &reporter, &memory, &output);
    size_t stranded = release_stranded_blocks();
    if (stranded) finding("blocks left allocated after tar_start: " + std::to_string(stranded));
    if (chdir(fuzz_scratch().c_str()) != 0) finding("chdir back");
    o.tree = snapshot(dir);
    empty_directory(dir);
    return o;
}

std::string first_difference(const Tree& a, const Tree& b) {
    for (const auto& [path, what] : a) {
        auto it = b.find(path);
        if (it == b.end()) return "only whole: " + path;
        if (it->second != what) return "differs: " + path;
    }
    for (const auto& [path, what] : b)
        if (!a.count(path)) return "only cut: " + path;
    return "";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_setup();
    mark_persistent_blocks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t pattern[PATTERN_BYTES] = {};
    size_t head = size < PATTERN_BYTES ? size : PATTERN_BYTES;
    for (size_t i = 0; i < head; ++i) pattern[i] = data[i];
    const uint8_t* archive = data + head;
    size_t length = size - head;

    Outcome whole =
        run_in(fuzz_scratch() + "/whole", Feed{nullptr, archive, length, nullptr, false});
    Outcome cut = run_in(fuzz_scratch() + "/cut", Feed{nullptr, archive, length, pattern, false});

    if (whole.output != cut.output)
        finding("messages differ:\n--- whole\n" + whole.output + "--- cut\n" + cut.output);
    if (whole.not_tar != cut.not_tar) finding("tar_finish verdict differs");
    if (whole.reported != cut.reported) finding("reported counts differ");
    std::string difference = first_difference(whole.tree, cut.tree);
    if (!difference.empty()) finding("trees differ, " + difference);

    // Every line is a message, or the name after a message that takes one; every message
    // line is counted as reported (the name lines are not).
    std::vector<std::string> lines = split_lines(whole.output);
    unsigned messages = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_known_message(lines[i])) finding("unknown line: " + lines[i]);
        ++messages;
        if (message_takes_name(lines[i])) ++i;
    }
    if (messages != whole.reported)
        finding(std::to_string(messages) + " message lines, " + std::to_string(whole.reported) +
                " reported");
    for (const auto& [path, what] : whole.tree)
        if (what[0] == '?') finding("not a file, directory, link or FIFO: " + path);
    return 0;
}
