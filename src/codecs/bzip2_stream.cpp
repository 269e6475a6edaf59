// bzip2_stream.cpp: one bzip2 stream at a time through libbz2, whose decoder is set up
// afresh for each stream (its memory follows the stream's block size, up to 900 kB
// blocks).
#include "codecs/bzip2_stream.h"

#include <bzlib.h>

#include <new>

namespace {

// One block from the Memory seam holds the state, and the output buffer sits inside it, so
// decoding allocates nothing beyond what libbz2 asks for.
struct Bzip2State {
    Memory* memory;
    bz_stream stream;
    uint8_t output[CODEC_CHUNK_SIZE];
};

// libbz2 passes signed ints, so negatives are refused before the casts would turn them into huge
// sizes. Where size_t has 64 bits, the product of two non-negative ints cannot overflow.
void* allocate_for_bzip2(void* opaque, int count, int size) {
    if (count < 0 || size < 0) return nullptr;
    return allocate(*static_cast<Memory*>(opaque), size_t(count) * size_t(size));
}

void release_for_bzip2(void* opaque, void* block) {
    if (block) release(*static_cast<Memory*>(opaque), block);
}

void* bzip2_create(Memory& memory, unsigned) {
    void* block = allocate(memory, sizeof(Bzip2State));
    if (!block) return nullptr;
    Bzip2State* state = new (block) Bzip2State{};
    state->memory = &memory;
    return state;
}

// The memory reference is taken out first, because release needs it after the destructor has ended
// the state's life.
void bzip2_destroy(void* opaque) {
    Bzip2State* state = static_cast<Bzip2State*>(opaque);
    Memory& memory = *state->memory;
    state->~Bzip2State();
    release(memory, state);
}

int result_of(int ret) {
    switch (ret) {
    case BZ_MEM_ERROR:
        return CODEC_NO_MEMORY;
    default: // BZ_DATA_ERROR (also for a block's or the stream's CRC that does not match),
             // BZ_DATA_ERROR_MAGIC
        return CODEC_BAD_DATA;
    }
}

// Each pass refills the input and runs libbz2 until that input is used up and the output no longer
// comes back full. Running out of input before BZ_STREAM_END means the stream was cut.
int decode_stream(Bzip2State& state, InputStream& input, CodecSink sink, void* sink_context) {
    bz_stream& stream = state.stream;
    for (;;) {
        size_t have = input_fill(input);
        if (have == 0) return CODEC_END_OF_INPUT;
        // The buffer holds at most INPUT_BUFFER_SIZE bytes: it fits avail_in.
        stream.next_in = reinterpret_cast<char*>(input.data + input.pos);
        stream.avail_in = static_cast<unsigned>(have);
        do {
            stream.next_out = reinterpret_cast<char*>(state.output);
            stream.avail_out = sizeof state.output;
            int ret = BZ2_bzDecompress(&stream);
            size_t produced = sizeof state.output - stream.avail_out;
            // Output goes to the sink before ret is looked at, so bytes decoded ahead of an error
            // or the stream's end are still delivered.
            if (produced != 0 &&
                sink(sink_context, state.output, static_cast<uint32_t>(produced)) != 0) {
                input.pos += have - stream.avail_in;
                return CODEC_OUTPUT_FAILED;
            }
            if (ret == BZ_STREAM_END) {
                // Only what libbz2 took is consumed: with have 1000 and avail_in 300, pos moves by
                // 700 and stands at the first byte after the stream.
                input.pos += have - stream.avail_in;
                return CODEC_OK;
            }
            if (ret != BZ_OK) {
                input.pos += have - stream.avail_in;
                return result_of(ret);
            }
        } while (stream.avail_in != 0 || stream.avail_out == 0);
        input.pos += have;
    }
}

int bzip2_decode(void* opaque, InputStream& input, CodecSink sink, void* sink_context) {
    Bzip2State& state = *static_cast<Bzip2State*>(opaque);
    state.stream = bz_stream{};
    state.stream.bzalloc = allocate_for_bzip2;
    state.stream.bzfree = release_for_bzip2;
    state.stream.opaque = state.memory;
    int ret = BZ2_bzDecompressInit(&state.stream, 0, 0);
    if (ret != BZ_OK) return result_of(ret);
    int result = decode_stream(state, input, sink, sink_context);
    // Runs whatever the result, so a failed stream also gives its blocks back before the next one.
    BZ2_bzDecompressEnd(&state.stream);
    return result;
}

// No padding is skipped, and fewer than four bytes left count as no stream.
bool bzip2_another_follows(InputStream& input) {
    size_t have = input_peek(input, 4);
    return bzip2_stream_begins(input.data + input.pos, have);
}

} // namespace

const Codec BZIP2_CODEC = {"bzip2", bzip2_create, bzip2_decode, bzip2_another_follows,
                           bzip2_destroy};
