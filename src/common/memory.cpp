// memory.cpp: heap allocation through the seam, and the failing allocator of the tests.
#include "common/memory.h"

#include <cstdlib>

// Every failure is remembered on the Memory itself.
static void* noted(Memory& memory, void* block) {
    // The flag is only ever set here, so a later success does not clear an earlier failure.
    if (!block) memory.failed = true;
    return block;
}

void* allocate(Memory& memory, size_t size) {
    void* block =
        memory.allocate_block ? memory.allocate_block(memory.context, size) : std::malloc(size);
    return noted(memory, block);
}

void* reallocate(Memory& memory, void* block, size_t size) {
    void* grown = memory.reallocate_block ? memory.reallocate_block(memory.context, block, size)
                                          : std::realloc(block, size);
    // With the C library's realloc, a null result leaves the old block allocated, and the caller
    // still has to release it.
    return noted(memory, grown);
}

void release(Memory& memory, void* block) {
    if (memory.release_block)
        memory.release_block(memory.context, block);
    else
        std::free(block);
}

// Allocations and reallocations draw on one count: starting from 2, two calls pass, the third
// finds 0 and fails, and so does each one after it, since 0 is not decremented.
static bool allocation_allowed(void* context) {
    FailingAllocator& allocator = *static_cast<FailingAllocator*>(context);
    if (allocator.allocations_left < 0) return true;
    if (allocator.allocations_left == 0) return false;
    --allocator.allocations_left;
    return true;
}

// Only the allocator's address is stored, so it must outlive the Memory and its copies, which all
// share its count.
void use_failing_allocator(Memory& memory, FailingAllocator& allocator) {
    memory.allocate_block = [](void* context, size_t size) -> void* {
        return allocation_allowed(context) ? std::malloc(size) : nullptr;
    };
    memory.reallocate_block = [](void* context, void* block, size_t size) -> void* {
        return allocation_allowed(context) ? std::realloc(block, size) : nullptr;
    };
    // Releasing does not raise the count again.
    memory.release_block = [](void*, void* block) { std::free(block); };
    memory.context = &allocator;
}
