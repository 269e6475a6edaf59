// codec.h: what the decoders built on a compression library (zstd, xz, bzip2) have in
// common. Each decodes one frame or stream at a time from the input, hands its output on in
// chunks to a sink, and returns a result; it reports nothing. The driver loops over frames,
// decides about what follows the last one and reports from the results.
#pragma once

#include "common/input.h"
#include "common/memory.h"

#include <cstddef>
#include <cstdint>

// The most a decoder hands on in one chunk.
constexpr uint32_t CODEC_CHUNK_SIZE = 32 * 1024;

enum CodecResult : int {
    // The frame (zstd) or stream (xz, bzip2) was decoded and checked; the input stands at
    // the first byte after it.
    CODEC_OK = 0,
    // The data is not valid for the format; what was decoded before it was handed on.
    CODEC_BAD_DATA = 1,
    // The input ended inside the frame or stream.
    CODEC_END_OF_INPUT = 2,
    // The data decoded but the check that closes the frame does not match it (zstd's content
    // checksum). The decoded bytes were handed on, but for the frame's last block, which the
    // library may keep back. liblzma and libbz2 report a check that does not match as
    // damaged data (BAD_DATA).
    CODEC_CHECK_FAILED = 3,
    // The frame asks for a window, or the stream for memory, over the decoder's limit.
    CODEC_OVER_LIMIT = 4,
    // The library could not allocate its state.
    CODEC_NO_MEMORY = 5,
    // The sink refused a chunk (it has reported why).
    CODEC_OUTPUT_FAILED = 6,
};

// Takes a chunk of decoded bytes; nonzero stops the decoder (CODEC_OUTPUT_FAILED).
using CodecSink = int (*)(void* context, const uint8_t* chunk, uint32_t length);

// One library decoder, as the driver sees it. The state is created once for a run and
// decodes any number of frames or streams one after another.
struct Codec {
    // The format's name as the program's messages and --version give it ("zstd", "xz").
    const char* name;
    // A decoder taking its memory through the seam (also from the library's own threads);
    // threads is the number the run may use (xz decodes blocks in parallel with them).
    // Null when it cannot be allocated.
    void* (*create)(Memory& memory, unsigned threads);
    // Decodes the frame or stream at the input's position (its first bytes were seen to
    // begin one) into the sink.
    int (*decode)(void* state, InputStream& input, CodecSink sink, void* sink_context);
    // True when another frame or stream follows at the input's position, after any padding
    // the format allows between them (which is consumed); what else follows is left.
    bool (*another_follows)(InputStream& input);
    void (*destroy)(void* state);
};

// The magic bytes that start each format's data.
inline bool zstd_frame_begins(const uint8_t* bytes, size_t n) {
    if (n < 4) return false;
    // A frame, 0xFD2FB528 little-endian; or a skippable frame, 0x184D2A50 to 0x184D2A5F.
    if (bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F && bytes[3] == 0xFD) return true;
    return (bytes[0] & 0xF0) == 0x50 && bytes[1] == 0x2A && bytes[2] == 0x4D && bytes[3] == 0x18;
}
inline bool xz_stream_begins(const uint8_t* bytes, size_t n) {
    static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (n < 6) return false;
    for (int i = 0; i < 6; ++i)
        if (bytes[i] != magic[i]) return false;
    return true;
}
inline bool bzip2_stream_begins(const uint8_t* bytes, size_t n) {
    return n >= 4 && bytes[0] == 'B' && bytes[1] == 'Z' && bytes[2] == 'h' && bytes[3] >= '1' &&
           bytes[3] <= '9';
}
