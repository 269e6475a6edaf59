// memory.h: the one way the program takes memory from the heap. Every stage that allocates
// holds a Memory and calls through it, so that tests and fuzz targets can put their own
// allocator behind it (failing the n-th allocation, tracking what is left allocated).
#pragma once

#include <cstddef>

struct Memory {
    // The allocator behind the seam; null members mean the C library's malloc family.
    void* (*allocate_block)(void* context, size_t size) = nullptr;
    void* (*reallocate_block)(void* context, void* block, size_t size) = nullptr;
    void (*release_block)(void* context, void* block) = nullptr;
    void* context = nullptr;
    // Set by the first allocation that fails: whatever the caller does next, the run
    // cannot end well (the driver ends it with STATUS_REFUSED).
    bool failed = false;
};

void* allocate(Memory& memory, size_t size);
void* reallocate(Memory& memory, void* block, size_t size);
void release(Memory& memory, void* block);

// An allocator for tests: after `count` more successful allocations every further one
// fails (count < 0: never). Put it behind a Memory with use_failing_allocator.
struct FailingAllocator {
    long allocations_left = -1;
};
void use_failing_allocator(Memory& memory, FailingAllocator& allocator);
