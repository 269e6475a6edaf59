// sparse.h: GNU sparse files. The archive stores only the regions of a file that hold
// data, and a map of where they lie in the file; the holes between them are zeros. The map
// comes from an old GNU header (typeflag "S": four regions in the header, 21 in each
// extension block that follows it), from pax records (GNU.sparse.offset/numbytes pairs in
// 0.0, GNU.sparse.map in 0.1), or from decimal lines at the start of the data (1.0). Each
// region's data is stored padded to whole 512-byte blocks, one region after the other.
#pragma once

#include "common/memory.h"

#include <cstddef>
#include <cstdint>

struct SparseRegion {
    uint64_t offset; // where the region starts in the file
    uint64_t size;   // its bytes of data
};

// Maps of more regions are refused, so that memory stays bounded (1 MiB of regions).
constexpr size_t SPARSE_REGION_LIMIT = 65536;

enum SparseMapPhase : int {
    SPARSE_MAP_TEXT,    // 1.0: reading the map's decimal lines at the start of the data
    SPARSE_MAP_PADDING, // 1.0: the zero bytes after them, up to the next 512-byte block
    SPARSE_DATA,        // the regions' data, one after the other
};

// One sparse entry's map and where its data stands. Regions ascend and do not overlap
// once sparse_map_valid has passed.
struct SparseState {
    bool active = false;             // the entry being read is a sparse file
    SparseRegion* regions = nullptr; // heap, count <= capacity <= SPARSE_REGION_LIMIT
    size_t count = 0;
    size_t capacity = 0;
    uint64_t real_size = 0; // the file's size as the archive records it
    SparseMapPhase phase = SPARSE_DATA;
    uint64_t data_seen = 0; // bytes of the entry's data consumed
    // 1.0 map text: numbers so far (the first is the count of regions)
    uint64_t number = 0;
    size_t number_digits = 0;
    uint64_t numbers_read = 0;
    uint64_t numbers_wanted = 0; // 1 + 2 * regions once the count is known
    // Where the first region's data starts in the entry's data: 0, or for 1.0 the map
    // text's length rounded up to whole blocks, once the map is read.
    uint64_t regions_start = 0;
    // SPARSE_DATA: the region being read and how much of its padded span is consumed
    size_t region = 0;
    uint64_t region_done = 0;
};

// Forgets the map (releasing it) and makes the state inactive.
void sparse_reset(SparseState& sparse, Memory& memory);

// Appends a region; false when memory fails or the map would pass SPARSE_REGION_LIMIT.
bool sparse_add(SparseState& sparse, Memory& memory, uint64_t offset, uint64_t size);

// True when the regions ascend, do not overlap and end within the real size.
bool sparse_map_valid(const SparseState& sparse);

// True when the data of every region, each starting at a new 512-byte block from
// regions_start on, ends within the entry's first data_size bytes of data: a map that needs
// more is malformed, since an entry's data never runs on past its size field.
bool sparse_map_fits(const SparseState& sparse, uint64_t data_size);

// The regions of an old GNU header (count entries of 24 bytes from field: 12 octal bytes
// of offset, 12 of size; an entry of offset and size zero ends the list). False for a
// malformed number or when sparse_add fails.
bool sparse_add_gnu_entries(SparseState& sparse, Memory& memory, const uint8_t* field,
                            size_t count);

// The GNU.sparse.* records of a pax header (the records as the scanner kept them): the
// real size, the map of 0.0 or 0.1, whether the map opens the data (1.0). Returns 1 for a
// sparse entry, 0 when no record makes the entry sparse, -1 for a malformed map.
int sparse_from_pax(SparseState& sparse, Memory& memory, const char* records, size_t length);

// Results of sparse_read_map.
enum SparseMapResult : int {
    SPARSE_MAP_MORE = 0,      // every byte taken, the map goes on
    SPARSE_MAP_DONE = 1,      // the map is complete and valid (phase no longer SPARSE_MAP_TEXT)
    SPARSE_MAP_MALFORMED = 2, // a bad number, too many regions, or a map sparse_map_valid refuses
};

// Reads the 1.0 map text at the start of the entry's data from n bytes, up to the map's
// end; *used receives the bytes it took (the rest belongs to the padding and the regions).
int sparse_read_map(SparseState& sparse, Memory& memory, const uint8_t* data, size_t n,
                    size_t* used);

// Receives a piece of the file's content at a file offset (ascending).
using SparseWrite = bool (*)(void* context, uint64_t offset, const uint8_t* data, size_t length);

// Consumes n bytes of the entry's data once the map is known (after sparse_read_map for
// 1.0): the padding after a 1.0 map, then the regions' data, handed to write at their file
// offsets. False when write failed.
bool sparse_feed(SparseState& sparse, const uint8_t* data, size_t n, SparseWrite write,
                 void* context);
