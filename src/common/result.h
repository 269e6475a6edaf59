// result.h: result codes of the DEFLATE decoder and its table builder.
// Callers test them by name. "The input ended" is kept apart from "the input is wrong":
// the driver reports them with different messages and ends the run differently.
#pragma once

enum DecodeResult : int {
    DECODE_OK = 0,        // block or stream decoded; code set complete
    DECODE_BAD_DATA = 1,  // malformed data, or an incomplete code set
    DECODE_BAD_CODES = 2, // empty or over-subscribed code set, or block type 3
    DECODE_NO_MEMORY = 3, // a decoding table could not be allocated (already reported)
    // The input ended while bits the decoder needed were missing (inside a block header,
    // inside a code, its extra bits or a stored block). Nothing is reported yet; the run
    // ends with "unexpected end of file".
    DECODE_END_OF_INPUT = 4,
    // The sink refused a chunk of output (it has reported why); decoding stopped there.
    DECODE_OUTPUT_FAILED = 5,
};
