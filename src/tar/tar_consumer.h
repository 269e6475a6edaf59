// tar_consumer.h: walks a tar archive that arrives in chunks of any length and hands its
// entries to an EntrySink. The outcome does not depend on how the archive is cut into chunks.
#pragma once

#include "common/entry_sink.h"
#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "tar/pax.h"
#include "tar/sparse.h"
#include "tar/tar_format.h"

#include <cstdint>

constexpr uint64_t AWAITING_HEADER = UINT64_MAX;

enum EntryKind : int {
    ENTRY_FILE,       // data goes to the sink
    ENTRY_DISCARD,    // data read and dropped (directory, skipped file, "g", "V")
    ENTRY_LONG_NAME,  // GNU "L": data is the next entry's name
    ENTRY_LONG_LINK,  // GNU "K": data is the next entry's link target
    ENTRY_PAX,        // pax "x" (or Solaris "X"): data is records for the next entry
    ENTRY_SPARSE_MAP, // a pax 1.0 sparse file whose map, at the start of its data, is being
                      // read: the file is made once the map is known to be sound
};

// The walker's state for one archive. The driver creates it and wires it with tar_start.
struct TarState {
    Reporter* reporter = nullptr;
    Memory* memory = nullptr;
    EntrySink* sink = nullptr;

    uint64_t entry_written = AWAITING_HEADER; // data bytes of the entry consumed so far
    uint64_t entry_size = 0;                  // entry_written <= entry_size inside an entry
    EntryKind kind = ENTRY_DISCARD;
    uint32_t padding_left = 0; // bytes of the current 512-byte block still to skip, < 512
    uint32_t header_fill = 0;  // bytes of a header gathered in header_block, < 512
    uint8_t header_block[TAR_BLOCK_SIZE] = {};

    char* extended = nullptr; // gathered "L" or "x" data (heap), extended_fill < capacity
    size_t extended_fill = 0;
    size_t extended_capacity = 0;
    char header_name[TAR_NAME_MAX] = {};    // own name of the extension header being gathered
    char link_name[TAR_LINK_NAME_MAX] = {}; // linkname field of the entry being started

    char* long_name = nullptr;   // from a GNU "L" header, for the next entry (heap)
    char* long_link = nullptr;   // from a GNU "K" header, for the next entry (heap)
    char* pax_records = nullptr; // data of a pax "x" header for the next entry (heap)
    PaxOverrides pax = {};       // parsed from pax_records; meaningful while it is set
    PaxScan pax_scan = {};       // the records of the pax header being read (ENTRY_PAX)
    size_t pax_length = 0;       // bytes at pax_records

    SparseState sparse = {};        // the map of the sparse file being read (heap)
    bool sparse_extensions = false; // old GNU sparse extension blocks come next
    bool sparse_malformed = false;  // one of them held a bad entry or too many
    // The header of an entry begun later: an "S" header while its extension blocks come,
    // a 1.0 sparse file's header while its map is read (ENTRY_SPARSE_MAP; the extension
    // headers before it are kept until then too).
    uint8_t held_header[TAR_BLOCK_SIZE] = {};
    bool refuse_next = false;       // the next entry's extension header was refused: skip it
    bool extension_pending = false; // an "L", "K" or "x" header came, its entry not yet

    uint64_t consumed = 0;       // bytes of the archive taken before the current chunk's
    uint64_t block_offset = 0;   // where the header block being read begins in the archive
    uint64_t invalid_blocks = 0; // blocks failing the checksum since the last valid header
    bool valid_header_seen = false;
    bool nonzero_seen = false; // some block did not begin with a zero byte
    bool end_seen = false;     // zero blocks followed the last entry with no damage between
    bool write_failed = false; // the sink failed a write: nothing more is consumed
};

// Results of tar_consume.
enum TarResult : int {
    TAR_OK = 0,
    TAR_WRITE_FAILED = 1, // the sink could not write an entry's data (reported); stop the run
};

// Starts a new archive with the given wiring: forgets any entry in progress (abandoning it
// at the sink) and releases the buffers of extended headers.
void tar_start(TarState& tar, Reporter* reporter, Memory* memory, EntrySink* sink);

// Processes length bytes of the archive (length may be 0).
int tar_consume(TarState& tar, const uint8_t* chunk, uint32_t length);

// Takes the archive up again from a point the sink was given (EntrySink::entry_headers):
// whatever the walker was doing is dropped (the sink is not told: it has undone it), and
// the next byte consumed is the one at point.offset.
void tar_resume(TarState& tar, const ResumePoint& point);

// Ends the archive: an entry still short of its size, input cut inside the padding after
// an entry's data or inside a header (or a partial block before the end's zero block),
// an extension header whose entry never came, or input that failed to read, is reported
// as an unexpected end of file (the short entry is abandoned at the sink); blocks that
// failed the checksum at the very end are reported as damage. Returns
// true when the bytes held no valid header but were not all zero (the input is not a tar
// archive).
bool tar_finish(TarState& tar, bool input_failed);

// True when the first block of input_stream is a valid header; the stream is then back at
// offset 0. A file shorter than one block is judged with the missing bytes taken as zero.
bool looks_like_tar(InputStream& input_stream);
