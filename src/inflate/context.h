// context.h: what the decoder takes from the run: the heap seam for its decoding tables
// and the reporter for its messages. The driver sets it before decoding.
#pragma once

#include "common/memory.h"
#include "common/report.h"

struct InflateContext {
    Memory* memory = nullptr;
    Reporter* reporter = nullptr;
};

extern InflateContext inflate_context;
