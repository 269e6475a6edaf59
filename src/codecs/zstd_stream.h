// zstd_stream.h: zstd frames (RFC 8878) decoded through libzstd.
#pragma once

#include "codecs/codec.h"

// Frames asking for a window larger than 2^ZSTD_WINDOW_LOG_LIMIT bytes (128 MiB) are refused
// (CODEC_OVER_LIMIT): the window is the decoder's memory, and the limit is the one zstd
// decoders apply unless told otherwise.
constexpr int ZSTD_WINDOW_LOG_LIMIT = 27;

extern const Codec ZSTD_CODEC;
