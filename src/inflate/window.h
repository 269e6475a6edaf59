// window.h: the 32 KiB sliding window (RFC 1951 3.2, the history matches copy from) and
// the staging buffer through which decoded bytes reach the sink the driver gives it (the
// gzip path's sink runs them through the CRC register, then the tar consumer).
// The window is drained only when full and once at the end of a good stream, so a
// decoding failure delivers exactly the whole windows completed before it.
#pragma once

#include <cstdint>

constexpr uint32_t WINDOW_SIZE = 32768;
// A multiple of the 512-byte tar block and a divisor of WINDOW_SIZE. Larger chunks mean
// fewer write(2) calls per file (one per 32 KiB instead of one per 2 KiB).
constexpr uint32_t STAGE_SIZE = 32768;

struct WindowState {
    uint8_t window[WINDOW_SIZE]; // zero at start, never cleared
    uint32_t window_pos;         // 0 <= window_pos < WINDOW_SIZE between routines
    bool window_wrapped;         // a full window has been drained since the stream began
};

// Where staged chunks go, with the context given to set_chunk_sink.
// A result other than 0 means the sink could not take the chunk (it has reported why).
using ChunkSink = int (*)(void* context, const uint8_t* chunk, uint32_t length);

struct StageState {
    uint8_t* stage_buffer; // STAGE_SIZE bytes from the heap (allocated by the gzip path)
    uint32_t stage_fill;   // 0 <= stage_fill < STAGE_SIZE between calls
    ChunkSink sink;        // set by the driver before decoding
    void* sink_context;
    bool failed; // the sink refused a chunk: nothing more is handed on (set_chunk_sink clears it)
};

void set_chunk_sink(StageState& stage, ChunkSink sink, void* context);

// Each returns DECODE_OK, or DECODE_OUTPUT_FAILED once the sink has refused a chunk.
// Copies window[0 .. count) into the staging buffer, flushing each time it fills.
int drain_window(const WindowState& win, StageState& stage, uint32_t count);
// Hands the staged bytes to the sink and empties the staging buffer.
int flush_stage(StageState& stage);
// Stages bytes from anywhere (the fast decoder drains its own buffer through this).
int stage_bytes(StageState& stage, const uint8_t* source, uint32_t count);

// Puts one byte into the window, draining it when it reaches WINDOW_SIZE; false when the
// sink refused the drained window.
inline bool put_window_byte(WindowState& win, StageState& stage, uint32_t& pos, uint8_t byte) {
    win.window[pos++] = byte;
    if (pos == WINDOW_SIZE) {
        pos = 0;
        win.window_wrapped = true;
        return drain_window(win, stage, WINDOW_SIZE) == 0;
    }
    return true;
}
