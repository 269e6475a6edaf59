// The input buffer: input_peek holds bytes without handing them out, wherever the read
// position stands in the buffer, keeps the hand-back zone, and waits through short reads
// of a pipe for as many bytes as asked.
#include "common/input.h"
#include "support/tar_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

InputStream input_stream{};

std::string read_all() {
    std::string out;
    for (int c; (c = input_byte(input_stream)) >= 0;) out += static_cast<char>(c);
    return out;
}

} // namespace

TEST(Input, PeekAnywhereInTheBuffer) {
    const std::string data = byte_pattern(3 * INPUT_BUFFER_SIZE + 1000, 7);
    // Peeks of several sizes after reading up to points at, near and past the buffer's end.
    const size_t consumed[] = {0,
                               1,
                               600,
                               INPUT_BUFFER_SIZE - 511,
                               INPUT_BUFFER_SIZE - 1,
                               INPUT_BUFFER_SIZE,
                               INPUT_BUFFER_SIZE + 17,
                               data.size() - 100};
    for (size_t before : consumed) {
        for (size_t want : {size_t{2}, size_t{512}, INPUT_BUFFER_SIZE}) {
            FILE* file = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
            ASSERT_NE(file, nullptr);
            input_attach(input_stream, file);
            std::string head(before, '\0');
            ASSERT_EQ(input_read(input_stream, head.data(), before), before);
            size_t have = input_peek(input_stream, want);
            size_t expected = std::min(want, data.size() - before);
            std::string what =
                "peek(" + std::to_string(want) + ") after " + std::to_string(before) + " bytes";
            EXPECT_GE(have, expected) << what;
            EXPECT_TRUE(std::string(reinterpret_cast<char*>(input_stream.data + input_stream.pos),
                                    expected) == data.substr(before, expected))
                << what << ": the peeked bytes differ from the input's";
            // The last bytes handed out can still be handed back.
            size_t back = std::min<size_t>(before, INPUT_KEEP);
            input_unread(input_stream, back);
            EXPECT_TRUE(read_all() == data.substr(before - back))
                << what << ": the bytes handed back and read on differ from the input's";
            input_close(input_stream);
        }
    }
}

// A pipe whose writer sends a few bytes at a time: each read comes back short, and none
// of them is the end of the input.
TEST(Input, ShortReadsOfAPipeAreNotTheEnd) {
    const std::string data = byte_pattern(3000, 9);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 7) {
            size_t n = std::min<size_t>(7, data.size() - at);
            if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
            if (at < 700) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fds[1]);
    });
    FILE* file = fdopen(fds[0], "rb");
    ASSERT_NE(file, nullptr);
    input_attach(input_stream, file);
    EXPECT_GE(input_peek(input_stream, 512), 512u);
    EXPECT_FALSE(input_ended(input_stream));
    EXPECT_TRUE(read_all() == data) << "the bytes read differ from those written";
    EXPECT_TRUE(input_ended(input_stream));
    input_close(input_stream);
    writer.join();
}
