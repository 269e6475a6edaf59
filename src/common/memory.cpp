// memory.cpp: heap allocation with an injectable failure for tests.
#include "common/memory.h"

#include "common/report.h"

#include <cstdlib>

static long allocations_left = -1; // -1: never fail

static bool allocation_allowed() {
    if (allocations_left < 0) return true;
    if (allocations_left == 0) return false;
    --allocations_left;
    return true;
}

// Every failure is remembered: whatever the caller does next, the run cannot end well.
static void* noted(void* block) {
    if (!block) run_state.out_of_memory = true;
    return block;
}

void* allocate(size_t size) {
    return noted(allocation_allowed() ? std::malloc(size) : nullptr);
}

void* reallocate(void* block, size_t size) {
    return noted(allocation_allowed() ? std::realloc(block, size) : nullptr);
}

void release(void* block) {
    std::free(block);
}

void fail_allocations_after(long count) {
    allocations_left = count;
}
