// speculative_chunk.h: decoding a piece of a DEFLATE stream from a block boundary guessed
// inside it, without the 32 KiB of output that precede it (the parallel decoder's worker
// side). The guess is the first place in the search range where a block header passes
// cheap checks (a non-final dynamic block: field ranges, a complete code-length code, code
// sets a block may use; or a stored block whose LEN and NLEN agree) and from which the data
// then decodes. Back-references into the unknown window come out as markers; once 32 KiB of
// output without a marker lie behind a block boundary, the fast decoder takes over with
// those bytes as its history. Nothing here is trusted: the caller keeps a piece only when
// its start is where the stream before it really ended.
#pragma once

#include "common/input.h"
#include "inflate/fast_inflate.h"
#include "inflate/window.h"

#include <cstddef>
#include <cstdint>

// A marker: MARKER_FLAG | i stands for byte i of the 32 KiB before the piece's start.
constexpr uint16_t MARKER_FLAG = 0x8000;
// Readable bytes the caller leaves after a piece's input (zero), for whole-word reads.
constexpr size_t CHUNK_INPUT_PADDING = 16;

// One piece to decode: filled by the caller, results filled by decode_speculative_chunk.
struct ChunkJob {
    // Input: data[0 .. size) compressed bytes, then CHUNK_INPUT_PADDING zero bytes.
    const uint8_t* data;
    size_t size;
    int64_t search_end; // bits: the start is looked for in [0, search_end)
    // Or the start is known to be a block boundary if anything is: decoding begins there
    // (at bit known_start, whatever the block's type) and nothing is looked for.
    bool start_known;
    int64_t known_start;
    // With a known start, the 32 KiB of output before it when they are known too (then
    // the fast decoder decodes from there and no marker comes out); nullptr otherwise.
    const uint8_t* history;
    int64_t stop_bit; // decoding stops at the first block boundary at or after it
    // Output room: markers[0 .. marker_room), bytes[0 .. byte_room).
    uint16_t* markers;
    size_t marker_room;
    uint8_t* bytes;
    size_t byte_room;
    // At a block boundary past this much memory of output (two bytes a value with markers,
    // one a byte after them), decoding stops there.
    size_t soft_output;

    // Results. found: a start was guessed and decoded from up to end_bit without a fault.
    bool found;
    bool final_block; // the piece ends with the stream's last block
    // The piece starts anywhere in [start_lo, start_hi] (a stored block's three header
    // bits may begin anywhere in the zero bits before its byte boundary).
    int64_t start_lo;
    int64_t start_hi;
    int64_t end_bit;      // just after the last block decoded
    bool stopped_early;   // ended for its output's size before stop_bit (not the last block)
    size_t marker_count;  // output with markers: markers[0 .. marker_count)
    size_t byte_count;    // then plain output: bytes[0 .. byte_count)
    uint32_t least_index; // the lowest window byte a marker refers to (32768: none)
};

// What one worker thread keeps between pieces: the fast decoder's state, an input stream
// over the piece's memory and a staging buffer for its windows, the marker decoder's tables.
struct ChunkWorker {
    FastState fast;
    InputStream input;
    StageState stage;
    uint8_t stage_buffer[STAGE_SIZE];
    uint32_t lit_table[LIT_TABLE_SIZE];
    uint32_t dist_table[DIST_TABLE_SIZE];
    // The Huffman block the marker decoder hands over inside (block_lit null: none).
    const uint32_t* block_lit;
    const uint32_t* block_dist;
    bool block_last;
    ChunkJob* job; // the piece being decoded (the stage's sink writes into its bytes)
};

// Prepares a worker (once, before its first piece).
void chunk_worker_init(ChunkWorker& worker);
// Finds the first start in job's search range that decodes to stop_bit (or to the end of
// the stream), and decodes from it; job.found false when none does.
void decode_speculative_chunk(ChunkWorker& worker, ChunkJob& job);
