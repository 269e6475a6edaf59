// zstd_stream.cpp: one zstd frame at a time through libzstd's streaming decoder, which
// takes its memory through the run's seam. Skippable frames are frames too: the library
// passes over them and they hand on nothing.
#include "codecs/zstd_stream.h"

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_createDCtx_advanced: the library's allocator hooks
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

namespace {

struct ZstdState {
    Memory* memory;
    ZSTD_DCtx* context;
    uint8_t output[CODEC_CHUNK_SIZE];
};

void* allocate_for_zstd(void* opaque, size_t size) {
    return allocate(*static_cast<Memory*>(opaque), size);
}

void release_for_zstd(void* opaque, void* block) {
    if (block) release(*static_cast<Memory*>(opaque), block);
}

void* zstd_create(Memory& memory, unsigned) {
    void* block = allocate(memory, sizeof(ZstdState));
    if (!block) return nullptr;
    ZstdState* state = new (block) ZstdState{&memory, nullptr, {}};
    ZSTD_customMem hooks = {allocate_for_zstd, release_for_zstd, &memory};
    state->context = ZSTD_createDCtx_advanced(hooks);
    if (!state->context || ZSTD_isError(ZSTD_DCtx_setParameter(state->context, ZSTD_d_windowLogMax,
                                                               ZSTD_WINDOW_LOG_LIMIT))) {
        if (state->context) ZSTD_freeDCtx(state->context);
        release(memory, block);
        return nullptr;
    }
    return state;
}

void zstd_destroy(void* opaque) {
    ZstdState* state = static_cast<ZstdState*>(opaque);
    Memory& memory = *state->memory;
    ZSTD_freeDCtx(state->context);
    state->~ZstdState();
    release(memory, state);
}

int result_of(size_t error) {
    switch (ZSTD_getErrorCode(error)) {
    case ZSTD_error_checksum_wrong:
        return CODEC_CHECK_FAILED;
    case ZSTD_error_frameParameter_windowTooLarge:
        return CODEC_OVER_LIMIT;
    case ZSTD_error_memory_allocation:
        return CODEC_NO_MEMORY;
    default:
        return CODEC_BAD_DATA;
    }
}

int zstd_decode(void* opaque, InputStream& input, CodecSink sink, void* sink_context) {
    ZstdState& state = *static_cast<ZstdState*>(opaque);
    // A frame that failed leaves the context in the middle of it: each frame starts afresh.
    ZSTD_DCtx_reset(state.context, ZSTD_reset_session_only);
    for (;;) {
        size_t have = input_fill(input);
        if (have == 0) return CODEC_END_OF_INPUT;
        ZSTD_inBuffer in = {input.data + input.pos, have, 0};
        // The library holds decoded bytes back when the output is full: it is called again
        // without new input until it hands on less than a full chunk.
        for (;;) {
            ZSTD_outBuffer out = {state.output, sizeof state.output, 0};
            size_t left = ZSTD_decompressStream(state.context, &out, &in);
            // What the call decoded is handed on, also when it then found a fault (the
            // content checksum is compared once the frame's last block is decoded).
            if (out.pos != 0 &&
                sink(sink_context, state.output, static_cast<uint32_t>(out.pos)) != 0) {
                input.pos += in.pos;
                return CODEC_OUTPUT_FAILED;
            }
            if (ZSTD_isError(left)) {
                input.pos += in.pos;
                return result_of(left);
            }
            if (left == 0) { // the frame has ended and everything is handed on
                input.pos += in.pos;
                return CODEC_OK;
            }
            if (in.pos == in.size && out.pos < out.size) break;
        }
        input.pos += in.pos;
    }
}

bool zstd_another_follows(InputStream& input) {
    size_t have = input_peek(input, 4);
    return zstd_frame_begins(input.data + input.pos, have);
}

} // namespace

const Codec ZSTD_CODEC = {"zstd", zstd_create, zstd_decode, zstd_another_follows, zstd_destroy};
