// tar_consumer.h: walks a tar archive that arrives in chunks of any length and extracts
// its entries. The outcome does not depend on how the archive is cut into chunks.
#pragma once

#include <cstdint>

constexpr uint64_t AWAITING_HEADER = UINT64_MAX;

// Starts a new archive: forgets any entry in progress (the program calls it once; tests
// and fuzzers between runs). Releases the buffers of extended headers.
void tar_reset();

// Processes length bytes of the archive (length may be 0).
void tar_consume(const uint8_t* chunk, uint32_t length);

// Ends the archive: an entry still short of its size, or input that failed to read, is
// reported as an unexpected end of file (the short file is closed). Returns true when the bytes
// held no valid header but were not all zero (the input is not a tar archive).
bool tar_finish(bool input_failed);

// True when the first block of input_stream is a valid header; the stream is then back at
// offset 0. A file shorter than one block is judged with the missing bytes taken as zero.
bool looks_like_tar();
