// result.h: result codes of the DEFLATE decoder and its table builder.
// Callers test them by name; "the input ended" is not a result code, since running out
// of input inside compressed data is a fatal stop in the bit reader.
#pragma once

enum DecodeResult : int {
    DECODE_OK = 0,        // block or stream decoded; code set complete
    DECODE_BAD_DATA = 1,  // malformed data, or an incomplete code set
    DECODE_BAD_CODES = 2, // empty or over-subscribed code set, or block type 3
    DECODE_NO_MEMORY = 3, // a decoding table could not be allocated (already reported)
};
