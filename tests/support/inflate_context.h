// inflate_context.h: a decoder context of its own for a test: a reporter and a heap seam
// (optionally failing) in place while it lives, the previous context back afterwards.
#pragma once

#include "common/memory.h"
#include "common/report.h"
#include "inflate/context.h"

struct ScopedInflateContext {
    Reporter reporter;
    Memory memory;
    FailingAllocator allocator;
    InflateContext saved;

    // allocations: how many succeed before every further one fails (-1: none fails).
    explicit ScopedInflateContext(long allocations = -1) : saved(inflate_context) {
        allocator.allocations_left = allocations;
        use_failing_allocator(memory, allocator);
        inflate_context = InflateContext{&memory, &reporter};
    }
    ~ScopedInflateContext() { inflate_context = saved; }
    ScopedInflateContext(const ScopedInflateContext&) = delete;
    ScopedInflateContext& operator=(const ScopedInflateContext&) = delete;
};
