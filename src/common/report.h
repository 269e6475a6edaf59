// report.h: the program's only output channel, the fatal stop, and the run's outcome.
// Every line the program prints goes through report(); run_state remembers what was
// reported so that the driver can choose the exit status at the end of the run.
#pragma once

#include <cstddef>

// What the run has seen so far; reset by run_state_reset() at the start of a run.
struct RunState {
    unsigned reported;   // lines reported as problems (banner not counted)
    bool not_an_archive; // the input (or a gzip member's data) is not a tar archive
    bool out_of_memory;  // an allocation failed (the run ends with STATUS_REFUSED)
};

extern RunState run_state;

void run_state_reset();

// Writes text and a line feed to standard output (puts) and counts it as a problem.
void report(const char* text);

// Writes a name on a line of its own, with control bytes (below 0x20 and 0x7F) shown as
// a backslash and three octal digits so an archive cannot drive the terminal.
void report_name(const char* name);

// Writes text without counting it as a problem (the usage banner).
void print_line(const char* text);

// Reports the message and ends the process with status 2. Output still buffered is
// flushed; open files are closed by the system. The end itself goes through a hook so
// that fuzz targets and tests can catch it.
[[noreturn]] void fatal_stop(const char* message);

using FatalHook = void (*)(int status);
// Replaces the exit at the end of fatal_stop (the hook must not return). nullptr restores
// the default, which is exit(2).
void set_fatal_hook(FatalHook hook);

// Exit statuses.
constexpr int STATUS_OK = 0;
constexpr int STATUS_USAGE = 1;    // no argument, unreadable input, not an archive
constexpr int STATUS_FATAL = 2;    // fatal stop, or anything reported during the run
constexpr int STATUS_REFUSED = -1; // refused gzip member, failed allocation (seen as 255)
