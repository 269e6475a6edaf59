// inflate.h: the DEFLATE decoder (RFC 1951). decode_deflate_stream decodes one stream
// from the decoder's input into the window and staging buffer. After a good stream the whole
// bytes still held in the bit buffer are handed back to the input stream, so the input
// stands at the first byte after the compressed data (a gzip trailer begins there).
#pragma once

#include "inflate/context.h"
#include "inflate/huffman_table.h"

#include <cstdint>

// RFC 1951 3.2.5: lengths of codes 257..287 and distances of codes 0..29. The entries for
// 286 and 287 have extra 99 (OP_INVALID) so that those codes decode as invalid.
extern const uint16_t length_base[31];
extern const uint16_t length_extra[31];
extern const uint16_t distance_base[30];
extern const uint16_t distance_extra[30];

constexpr int literal_root_bits = 9;
constexpr int distance_root_bits = 6;

// The exact reference decoder.
int decode_symbols(Decoder& decoder, DecodeTable lit_table, DecodeTable dist_table, int lit_bits,
                   int dist_bits);
int decode_fixed_block(Decoder& decoder);
int decode_dynamic_block(Decoder& decoder);
int decode_stored_block(Decoder& decoder);
int decode_block(Decoder& decoder, int* last);
int decode_deflate_stream_reference(Decoder& decoder);

// The fast decoder: the same output, results, drain points and end position.
int decode_deflate_stream_fast(Decoder& decoder);

// Decodes one stream with the fast decoder unless the reference was chosen (tests) or
// the build has only the reference.
int decode_deflate_stream(Decoder& decoder);
// Chooses the reference decoder for this decoder (no effect in a reference-only build).
void use_reference_decoder(Decoder& decoder, bool reference);

// Resets window_pos, the wrap flag and the bit state for a new stream.
void inflate_start_stream(Decoder& decoder);
// Hands whole bytes left in the bit buffer back to the input and clears the bit state.
void inflate_return_unused_bytes(Decoder& decoder);
