// fuzz_support.h: what the fuzz targets share. A private scratch directory, standard
// output captured in a file, every block the program allocates tracked (so that blocks
// leaked by a run are caught), and snapshots of directory trees.
#pragma once

#include "common/memory.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Sets everything up once: scratch directory, output capture. Idempotent.
void fuzz_setup();

// The process's scratch directory (removed at exit).
const std::string& fuzz_scratch();

// Standard output of the program: start_capture() empties the capture file,
// end_capture() flushes and returns what was written since.
void start_capture();
std::string end_capture();
std::vector<std::string> split_lines(const std::string& text);

// Allocation tracking. mark_persistent_blocks() declares every block now live as
// belonging to the process (the staging buffer, for instance). After a run,
// release_stranded_blocks() frees every other live block (a leak, which the targets
// report) and returns how many there were; leaked_blocks() counts them without freeing.
// tracking_memory() is the heap seam that tracks (every target gives it to the program).
Memory tracking_memory();
void mark_persistent_blocks();
size_t release_stranded_blocks();
size_t leaked_blocks();

// Entries under root by relative path: "d" directory, "l:" + target symbolic link,
// "f:" + content regular file, "p" FIFO, "?" anything else.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const std::string& root);
// Removes everything inside path (path itself stays).
void empty_directory(const std::string& path);
// Makes path and its missing parents.
void make_directories(const std::string& path);
void write_whole_file(const std::string& path, const uint8_t* data, size_t size);

// is_known_message and message_takes_name: the program's message lines, shared with the tests.
#include "support/messages.h"

// Ends the process with a finding: prints what and aborts (libFuzzer saves the input).
[[noreturn]] void finding(const std::string& what);
