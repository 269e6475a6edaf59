// inflate_context.h: the decoder the in-process tests run (test_decoder), and a decoder
// context of its own for a test: a reporter and a heap seam (optionally failing) in place in
// test_decoder while it lives, the previous context back afterwards.
#pragma once

#include "common/memory.h"
#include "common/report.h"
#include "inflate/context.h"

// One input stream for the in-process tests that read from a FILE.
inline InputStream& test_input() {
    static InputStream input{};
    return input;
}

// One decoder for the whole test program, reading test_input(); until a test sets its own
// context: the C library's heap and a reporter of no one's.
inline Decoder& test_decoder() {
    static Memory default_memory;
    static Reporter default_reporter;
    static Decoder decoder;
    if (!decoder.inflate_context.memory) {
        decoder.inflate_context = InflateContext{&default_memory, &default_reporter};
        decoder.input = &test_input();
    }
    return decoder;
}
inline InflateContext& test_inflate_context() {
    return test_decoder().inflate_context;
}

struct ScopedInflateContext {
    Reporter reporter;
    Memory memory;
    FailingAllocator allocator;
    InflateContext saved;

    // allocations: how many succeed before every further one fails (-1: none fails).
    explicit ScopedInflateContext(long allocations = -1) : saved(test_inflate_context()) {
        allocator.allocations_left = allocations;
        use_failing_allocator(memory, allocator);
        test_inflate_context() = InflateContext{&memory, &reporter};
    }
    ~ScopedInflateContext() { test_inflate_context() = saved; }
    ScopedInflateContext(const ScopedInflateContext&) = delete;
    ScopedInflateContext& operator=(const ScopedInflateContext&) = delete;
};
