// context.h: what the decoder takes from the run (the heap seam for its decoding tables and
// the reporter for its messages), and the decoder itself: every piece of its state in one
// object that the driver creates for the run and passes to each routine.
#pragma once

#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "inflate/bit_reader.h"
#include "inflate/fast_inflate.h"
#include "inflate/window.h"

struct InflateContext {
    Memory* memory = nullptr;
    Reporter* reporter = nullptr;
};

struct Decoder {
    InputStream* input = nullptr;   // where the compressed bytes come from (set by the owner)
    InflateContext inflate_context; // set by the owner before decoding
#ifdef VORLIX_REFERENCE_ONLY
    bool reference_chosen = true; // always: the build has only the reference decoder
#else
    bool reference_chosen = false; // the reference decoder decodes instead of the fast one
#endif
    BitState bits{};   // the reference decoder's bits between its routines
    WindowState win{}; // the reference decoder's window (zero at start)
    StageState stage{};
    FastState fast{}; // the fast decoder's buffers, tables and bits
};
