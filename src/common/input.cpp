// input.cpp: buffered reading of the archive with a small hand-back zone.
#include "common/input.h"

#include <cstring>
#include <sys/stat.h>

InputStream input_stream;

static void input_reset_buffer() {
    input_stream.start = INPUT_KEEP;
    input_stream.pos = INPUT_KEEP;
    input_stream.end = INPUT_KEEP;
    input_stream.at_end = false;
    input_stream.failed = false;
}

void input_attach(FILE* file) {
    input_stream.file = file;
    // Our own buffer replaces stdio's; no second copy of every byte.
    std::setvbuf(file, nullptr, _IONBF, 0);
    input_reset_buffer();
}

bool input_open(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return false;
    }
    input_attach(file);
    return true;
}

void input_close() {
    if (input_stream.file) std::fclose(input_stream.file);
    input_stream.file = nullptr;
    input_reset_buffer();
}

size_t input_fill() {
    InputStream& in = input_stream;
    if (in.pos < in.end) return in.end - in.pos;
    if (in.at_end || in.failed || !in.file) return 0;
    // Keep the last INPUT_KEEP bytes in front of the new data for input_unread.
    size_t have = in.end - in.start;
    size_t kept = have < INPUT_KEEP ? have : INPUT_KEEP;
    std::memmove(in.data + INPUT_KEEP - kept, in.data + in.end - kept, kept);
    in.start = INPUT_KEEP - kept;
    size_t got = std::fread(in.data + INPUT_KEEP, 1, INPUT_BUFFER_SIZE, in.file);
    in.pos = INPUT_KEEP;
    in.end = INPUT_KEEP + got;
    if (got < INPUT_BUFFER_SIZE) {
        if (std::ferror(in.file))
            in.failed = true;
        else
            in.at_end = true;
    }
    return got;
}

size_t input_read(void* destination, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < n) {
        size_t have = input_fill();
        if (have == 0) break;
        size_t piece = n - done < have ? n - done : have;
        std::memcpy(out + done, input_stream.data + input_stream.pos, piece);
        input_stream.pos += piece;
        done += piece;
    }
    return done;
}

void input_unread(size_t n) {
    input_stream.pos -= n;
}

bool input_rewind() {
    input_reset_buffer();
    if (!input_stream.file) return false;
    std::clearerr(input_stream.file);
    return std::fseek(input_stream.file, 0, SEEK_SET) == 0;
}
