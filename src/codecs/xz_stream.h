// xz_stream.h: xz streams decoded through liblzma; streams of several blocks with sizes in
// their headers (as threaded compressors write them) are decoded by several threads.
#pragma once

#include "codecs/codec.h"

#include <cstdint>

// A stream whose decoding needs more memory than this (its dictionary, mostly) is refused
// (CODEC_OVER_LIMIT). The largest preset (-9) needs 65 MiB.
constexpr uint64_t XZ_MEMORY_LIMIT = 256ull << 20;
// The most the threaded decoder may take for its threads' buffers, in all; past it the
// library decodes with fewer threads, down to one.
constexpr uint64_t XZ_THREADED_MEMORY_LIMIT = 512ull << 20;

extern const Codec XZ_CODEC;
