// memory.h: the one place where the program takes memory from the heap.
// A test can make the n-th allocation from now fail, to exercise every out-of-memory path.
#pragma once

#include <cstddef>

void* allocate(size_t size);
void* reallocate(void* block, size_t size);
void release(void* block);

// After `count` more successful allocations, every further one fails until reset with -1.
void fail_allocations_after(long count);
