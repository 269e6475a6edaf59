// input.h: the archive as a buffered binary input stream (an InputStream the driver owns).
// It owns one read buffer in front of a FILE opened "rb" (or any FILE, such as one from
// fmemopen in the tests). The last INPUT_KEEP bytes read stay in the buffer across refills,
// so that bytes a decoder fetched ahead of the end of its data can be handed back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t INPUT_BUFFER_SIZE = 64 * 1024;
constexpr size_t INPUT_KEEP = 16;

struct InputStream {
    FILE* file;
    // data[start .. end) holds the latest bytes read from file, start <= INPUT_KEEP <= end;
    // pos is the next byte to hand out: start <= pos <= end.
    size_t start;
    size_t pos;
    size_t end;
    bool at_end; // the file has ended (end-of-file indicator seen)
    bool failed; // a read failed (error indicator seen)
    uint8_t data[INPUT_KEEP + INPUT_BUFFER_SIZE];
};

// Opens path as the input. Returns 0, or the errno value that says why it cannot be the
// input (EISDIR for a directory). Any file that can be read once will do: nothing ever
// seeks back (pipes, FIFOs, devices).
int input_open(InputStream& input_stream, const char* path);
// Uses standard input (a copy of its descriptor) as the input; returns as input_open
// (EBADF when standard input is closed or open for writing only).
int input_open_stdin(InputStream& input_stream);
// Uses an already open FILE as the input (tests); the stream takes the FILE over.
void input_attach(InputStream& input_stream, FILE* file);
// Closes the FILE (tests and fuzzers; the program itself leaves it to exit).
void input_close(InputStream& input_stream);

// Refills the buffer when it is empty. Returns the number of buffered bytes, 0 at the end
// of the input or after a failed read. A read that comes back short is not the end: only
// the file's end-of-file or error indicator is.
size_t input_fill(InputStream& input_stream);
// The next byte, or -1 at the end of the input or on a read error.
inline int input_byte(InputStream& input_stream) {
    if (input_stream.pos == input_stream.end && input_fill(input_stream) == 0) return -1;
    return input_stream.data[input_stream.pos++];
}
// Makes the next n bytes (n <= INPUT_BUFFER_SIZE) available at data + pos without handing
// them out, unless the input ends first; returns how many are available from pos.
size_t input_peek(InputStream& input_stream, size_t n);
// Reads up to n bytes; returns how many were read (fewer only at the end or on error).
size_t input_read(InputStream& input_stream, void* destination, size_t n);
// The same, reading straight into destination once the buffer is empty (no copy through
// it); what it reads cannot be handed back.
size_t input_read_through(InputStream& input_stream, void* destination, size_t n);
// When the input is a regular file, its descriptor and the offset in it of the next byte
// to be handed out: bytes handed out later can be read again there (pread, copy_file_range).
// False for pipes, devices and the like, and for a FILE without a descriptor.
bool input_source(const InputStream& input_stream, int* fd, uint64_t* offset);
// Hands back the last n bytes read (n <= INPUT_KEEP); they are read again next.
void input_unread(InputStream& input_stream, size_t n);
// Back to offset 0; clears the end and error indicators.
bool input_rewind(InputStream& input_stream);
// True once a read came back short because the file ended or failed.
inline bool input_ended(const InputStream& input_stream) {
    return input_stream.pos == input_stream.end && (input_stream.at_end || input_stream.failed);
}
