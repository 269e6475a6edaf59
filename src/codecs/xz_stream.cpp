// xz_stream.cpp: one xz stream at a time through liblzma's stream decoder (the threaded
// one when the run may use more than one thread). Stream padding, zero bytes in groups of
// four, may stand between streams.
#include "codecs/xz_stream.h"

#include <lzma.h>

#include <mutex>
#include <new>

namespace {

struct XzState {
    Memory* memory;
    // The threaded decoder calls the allocator from its own threads too.
    std::mutex memory_lock;
    lzma_allocator allocator;
    lzma_stream stream;
    bool started; // stream holds a decoder (lzma_end releases it)
    unsigned threads;
    uint8_t output[CODEC_CHUNK_SIZE];
};

void* allocate_for_xz(void* opaque, size_t count, size_t size) {
    XzState& state = *static_cast<XzState*>(opaque);
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    std::lock_guard<std::mutex> hold(state.memory_lock);
    return allocate(*state.memory, count * size);
}

void release_for_xz(void* opaque, void* block) {
    XzState& state = *static_cast<XzState*>(opaque);
    if (!block) return;
    std::lock_guard<std::mutex> hold(state.memory_lock);
    release(*state.memory, block);
}

void* xz_create(Memory& memory, unsigned threads) {
    void* block = allocate(memory, sizeof(XzState));
    if (!block) return nullptr;
    XzState* state = new (block) XzState{};
    state->memory = &memory;
    state->allocator = {allocate_for_xz, release_for_xz, state};
    state->stream = LZMA_STREAM_INIT;
    state->stream.allocator = &state->allocator;
    state->threads = threads;
    return state;
}

void xz_destroy(void* opaque) {
    XzState* state = static_cast<XzState*>(opaque);
    Memory& memory = *state->memory;
    if (state->started) lzma_end(&state->stream);
    state->~XzState();
    release(memory, state);
}

// A decoder for the next stream, set up on the state's one lzma_stream.
lzma_ret start_decoder(XzState& state) {
    // A stream's check (CRC32, CRC64 or SHA-256) is verified by the library, which reports a
    // mismatch as damaged data (LZMA_DATA_ERROR).
    const uint32_t flags = 0;
    state.started = true;    // lzma_end is safe also after a set-up that failed
#if LZMA_VERSION >= 50040002 // the threaded decoder came with liblzma 5.4
    if (state.threads > 1) {
        lzma_mt options{};
        options.flags = flags;
        options.threads = state.threads;
        options.memlimit_threading = XZ_THREADED_MEMORY_LIMIT;
        options.memlimit_stop = XZ_MEMORY_LIMIT;
        return lzma_stream_decoder_mt(&state.stream, &options);
    }
#endif
    return lzma_stream_decoder(&state.stream, XZ_MEMORY_LIMIT, flags);
}

int result_of(lzma_ret ret) {
    switch (ret) {
    case LZMA_MEM_ERROR:
        return CODEC_NO_MEMORY;
    case LZMA_MEMLIMIT_ERROR:
        return CODEC_OVER_LIMIT;
    case LZMA_BUF_ERROR: // no progress possible: the input has ended
        return CODEC_END_OF_INPUT;
    default: // LZMA_DATA_ERROR, LZMA_FORMAT_ERROR, LZMA_OPTIONS_ERROR
        return CODEC_BAD_DATA;
    }
}

int xz_decode(void* opaque, InputStream& input, CodecSink sink, void* sink_context) {
    XzState& state = *static_cast<XzState*>(opaque);
    lzma_stream& stream = state.stream;
    lzma_ret ret = start_decoder(state);
    if (ret != LZMA_OK) return result_of(ret);
    for (;;) {
        size_t have = input_fill(input);
        // At the end of the input the decoder is told so: it hands on what it holds, then
        // reports the stream cut short (LZMA_BUF_ERROR).
        lzma_action action = have == 0 ? LZMA_FINISH : LZMA_RUN;
        stream.next_in = input.data + input.pos;
        stream.avail_in = have;
        do {
            stream.next_out = state.output;
            stream.avail_out = sizeof state.output;
            ret = lzma_code(&stream, action);
            size_t produced = sizeof state.output - stream.avail_out;
            if (produced != 0 &&
                sink(sink_context, state.output, static_cast<uint32_t>(produced)) != 0) {
                input.pos += have - stream.avail_in;
                return CODEC_OUTPUT_FAILED;
            }
            if (ret != LZMA_OK) {
                input.pos += have - stream.avail_in;
                if (ret == LZMA_STREAM_END) return CODEC_OK;
                return result_of(ret);
            }
            // The threaded decoder may hand on nothing in a call while its threads work:
            // with input left or a full output it is called again.
        } while (stream.avail_in != 0 || stream.avail_out == 0 || action == LZMA_FINISH);
        input.pos += have;
    }
}

bool xz_another_follows(InputStream& input) {
    // Stream padding: zero bytes, a multiple of four of them, before the next stream.
    for (;;) {
        size_t have = input_peek(input, 6);
        if (xz_stream_begins(input.data + input.pos, have)) return true;
        if (have < 4) return false;
        const uint8_t* next = input.data + input.pos;
        if (next[0] != 0 || next[1] != 0 || next[2] != 0 || next[3] != 0) return false;
        input.pos += 4;
    }
}

} // namespace

const Codec XZ_CODEC = {"xz", xz_create, xz_decode, xz_another_follows, xz_destroy};
