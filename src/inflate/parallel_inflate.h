// parallel_inflate.h: one DEFLATE stream decoded on several threads, with the serial
// decoder's results exactly: the same bytes in the same 32 KiB windows to the same sink,
// the same result code, and the input left at the same place (after the stream, or after
// the bits consumed before a failure).
//
// The compressed input is read ahead in bounded pieces (chunks) into a store; workers
// decode each chunk after the first from a guessed block boundary (speculative_chunk.h).
// The driver's thread decodes the first chunk, then takes the chunks in order: a chunk is
// used when its start is where the stream before it really ended (its markers replaced
// from the true window), and otherwise the stream is decoded serially from the true
// position until it meets the start of a later chunk. Everything the gzip member reader
// reads after the stream (trailer, next header) comes through parallel_input, an input
// stream over the same store: nothing is read twice from the file and nothing seeks back.
#pragma once

#include "common/input.h"
#include "common/memory.h"
#include "inflate/context.h"

#include <cstddef>
#include <cstdint>

// The default compressed size of a chunk, and the least input a regular file must have
// left for the parallel decoder to be chosen.
constexpr size_t PARALLEL_CHUNK_SIZE = 160 * 1024;
constexpr uint64_t PARALLEL_MIN_INPUT = 2 * 1024 * 1024;

struct ParallelInflate;

// Sets up the parallel decoder over `source`, whose next byte is the first of the DEFLATE
// data, with `workers` decoding threads and chunks of chunk_size bytes. nullptr when memory
// is short (nothing then has been read from source).
ParallelInflate* parallel_inflate_open(InputStream& source, Memory& memory, unsigned workers,
                                       size_t chunk_size);
// Decodes one stream with decoder's fast state and stage, from parallel_input's next byte.
int parallel_inflate_stream(ParallelInflate& parallel, Decoder& decoder);
// The input after the stream: the gzip trailer and the next member are read from here.
InputStream& parallel_input(ParallelInflate& parallel);
// What the decoder did so far (tests and benchmarks: a speculation that never succeeds
// gives the right output too, only slower).
struct ParallelStats {
    uint64_t chunks_used;   // chunks whose output was taken
    uint64_t chunks_unused; // chunks without a start, or whose start was not confirmed
    uint64_t serial_blocks; // blocks decoded on the driver's thread
};
ParallelStats parallel_inflate_stats(const ParallelInflate& parallel);
// Ends the threads and releases everything.
void parallel_inflate_close(ParallelInflate* parallel, Memory& memory);

// The chunk size the environment asks for (VORLIX_INFLATE_CHUNK, bytes, at least 64), or 0.
// A size set there also chooses the parallel decoder whatever the input's size (tests).
size_t parallel_chunk_setting();
