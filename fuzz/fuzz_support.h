// fuzz_support.h: what the fuzz targets share. A private scratch directory, standard
// output captured in a file, the fatal stop caught with longjmp, every block the program
// allocates tracked (so that blocks stranded by a fatal stop are released and blocks
// leaked by a normal run are caught), and snapshots of directory trees.
#pragma once

#include "common/memory.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Sets everything up once: scratch directory, output capture, fatal hook. Idempotent.
void fuzz_setup();

// The process's scratch directory (removed at exit).
const std::string& fuzz_scratch();

// Standard output of the program: start_capture() empties the capture file,
// end_capture() flushes and returns what was written since.
void start_capture();
std::string end_capture();
std::vector<std::string> split_lines(const std::string& text);

// Runs body(context) with the fatal stop caught: returns true when it ended in the fatal
// stop (which had already reported its message).
bool run_catching_fatal(void (*body)(void* context), void* context);

// Allocation tracking. mark_persistent_blocks() declares every block now live as
// belonging to the process (the staging buffer, for instance). After a run,
// release_stranded_blocks() frees every other live block (after a fatal stop, whose
// longjmp skipped the code that would have released them) and returns how many there
// were; leaked_blocks() counts them without freeing.
// tracking_memory() is the heap seam that tracks (every target gives it to the program).
Memory tracking_memory();
void mark_persistent_blocks();
size_t release_stranded_blocks();
size_t leaked_blocks();

// Entries under root by relative path: "d" directory, "l:" + target symbolic link,
// "f:" + content regular file, "?" anything else.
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
