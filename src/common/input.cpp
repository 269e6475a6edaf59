// input.cpp: buffered reading of the archive with a small hand-back zone.
#include "common/input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static void input_reset_buffer(InputStream& input_stream) {
    input_stream.start = INPUT_KEEP;
    input_stream.pos = INPUT_KEEP;
    input_stream.end = INPUT_KEEP;
    input_stream.at_end = false;
    input_stream.failed = false;
}

void input_attach(InputStream& input_stream, FILE* file) {
    input_stream.file = file;
    // Our own buffer replaces stdio's; no second copy of every byte.
    std::setvbuf(file, nullptr, _IONBF, 0);
    input_reset_buffer(input_stream);
}

// Takes file over as the input unless it is a directory (then closed); errno's value
// when there is no file.
static int input_take(InputStream& input_stream, FILE* file) {
    if (!file) return errno;
    struct stat info;
    int error = fstat(fileno(file), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (error != 0) {
        std::fclose(file);
        return error;
    }
    input_attach(input_stream, file);
    return 0;
}

int input_open(InputStream& input_stream, const char* path) {
    return input_take(input_stream, std::fopen(path, "rb"));
}

int input_open_stdin(InputStream& input_stream) {
    // A copy, so that closing the input leaves descriptor 0 alone. A descriptor open for
    // writing only (the driver holds a closed one so) could not be read: EBADF, as read(2)
    // would say.
    int flags = fcntl(STDIN_FILENO, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_ACCMODE) == O_WRONLY) return EBADF;
    int fd = dup(STDIN_FILENO);
    if (fd < 0) return errno;
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        int error = errno;
        close(fd);
        return error;
    }
    return input_take(input_stream, file);
}

void input_close(InputStream& input_stream) {
    if (input_stream.file) std::fclose(input_stream.file);
    input_stream.file = nullptr;
    input_reset_buffer(input_stream);
}

// Reads into the buffer after end until it holds `want` bytes from pos, the buffer is full,
// or the file's end-of-file or error indicator is set: a short read alone (a pipe, a
// terminal) is not the end of the input.
static void input_read_more(InputStream& input_stream, size_t want) {
    InputStream& in = input_stream;
    while (in.end - in.pos < want && in.end < sizeof in.data) {
        in.end += std::fread(in.data + in.end, 1, sizeof in.data - in.end, in.file);
        if (std::ferror(in.file)) {
            in.failed = true;
            return;
        }
        if (std::feof(in.file)) {
            in.at_end = true;
            return;
        }
    }
}

size_t input_fill(InputStream& input_stream) {
    InputStream& in = input_stream;
    if (in.pos < in.end) return in.end - in.pos;
    if (in.at_end || in.failed || !in.file) return 0;
    // Keep the last INPUT_KEEP bytes in front of the new data for input_unread.
    size_t have = in.end - in.start;
    size_t kept = have < INPUT_KEEP ? have : INPUT_KEEP;
    std::memmove(in.data + INPUT_KEEP - kept, in.data + in.end - kept, kept);
    in.start = INPUT_KEEP - kept;
    in.pos = INPUT_KEEP;
    in.end = INPUT_KEEP;
    input_read_more(input_stream, INPUT_BUFFER_SIZE);
    return in.end - in.pos;
}

size_t input_peek(InputStream& input_stream, size_t n) {
    InputStream& in = input_stream;
    if (in.end - in.pos >= n || in.at_end || in.failed || !in.file) return in.end - in.pos;
    // Move the bytes not yet handed out (and the hand-back zone before them) to the front.
    size_t unread = in.end - in.pos;
    size_t kept = in.pos - in.start < INPUT_KEEP ? in.pos - in.start : INPUT_KEEP;
    std::memmove(in.data + INPUT_KEEP - kept, in.data + in.pos - kept, kept + unread);
    in.start = INPUT_KEEP - kept;
    in.pos = INPUT_KEEP;
    in.end = INPUT_KEEP + unread;
    input_read_more(input_stream, n);
    return in.end - in.pos;
}

size_t input_read(InputStream& input_stream, void* destination, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(destination);
    size_t done = 0;
    while (done < n) {
        size_t have = input_fill(input_stream);
        if (have == 0) break;
        size_t piece = n - done < have ? n - done : have;
        std::memcpy(out + done, input_stream.data + input_stream.pos, piece);
        input_stream.pos += piece;
        done += piece;
    }
    return done;
}

size_t input_read_through(InputStream& input_stream, void* destination, size_t n) {
    InputStream& in = input_stream;
    if (in.pos < in.end || in.at_end || in.failed || !in.file)
        return input_read(input_stream, destination, n);
    size_t got = std::fread(destination, 1, n, in.file);
    if (std::ferror(in.file))
        in.failed = true;
    else if (std::feof(in.file))
        in.at_end = true;
    in.start = in.pos = in.end = INPUT_KEEP; // nothing before these bytes to hand back
    return got;
}

bool input_source(const InputStream& input_stream, int* fd, uint64_t* offset) {
    if (!input_stream.file) return false;
    int descriptor = fileno(input_stream.file);
    struct stat info;
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The FILE is unbuffered: its position is the descriptor's, past what the buffer holds.
    off_t at = ftello(input_stream.file);
    size_t buffered = input_stream.end - input_stream.pos;
    if (at < 0 || static_cast<uint64_t>(at) < buffered) return false;
    *fd = descriptor;
    *offset = static_cast<uint64_t>(at) - buffered;
    return true;
}

void input_unread(InputStream& input_stream, size_t n) {
    input_stream.pos -= n;
}

bool input_rewind(InputStream& input_stream) {
    input_reset_buffer(input_stream);
    if (!input_stream.file) return false;
    std::clearerr(input_stream.file);
    return std::fseek(input_stream.file, 0, SEEK_SET) == 0;
}
