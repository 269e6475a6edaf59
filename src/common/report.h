// report.h: the program's only output channel and what the run has reported.
// Stages report diagnostics (a message code and the name it concerns) to the run's
// Reporter; print_diagnostic is the one place that writes them to standard output, and
// the Reporter counts them so that the driver can choose the exit status at the end of
// the run.
#pragma once

#include "common/messages.h"

#include <cstddef>

// Where a threaded run's diagnostics go instead of standard output: they are printed
// (print_diagnostic) in the order of the archive once what came before them is done.
class DiagnosticSink {
  public:
    // name, detail: null for none; they last only for the call.
    virtual void take(Message message, const char* name, const char* detail) = 0;

  protected:
    ~DiagnosticSink() = default;
};

// What the run has seen so far. The driver creates one for the run; every stage that
// reports holds a pointer to it.
struct Reporter {
    unsigned reported = 0;          // diagnostics printed (banner and name lines not counted)
    bool not_an_archive = false;    // the input (or a gzip member's data) is not a tar archive
    DiagnosticSink* sink = nullptr; // null: diagnostics are printed at once
};

// Reports a diagnostic: the message's line, then, for a message that takes a name, the
// name's line (name may be null for none: an empty line). A detail, when given, ends the
// name's line after ": " (why an input could not be opened).
void report(Reporter& reporter, Message message, const char* name = nullptr,
            const char* detail = nullptr);

// Prints a diagnostic and counts it: the one place that writes diagnostics. A name cut to
// its first REPORTED_NAME_LIMIT bytes before it was kept is printed with the count of
// the bytes cut (more).
void print_diagnostic(Reporter& reporter, Message message, const char* name = nullptr,
                      const char* detail = nullptr, size_t more = 0);

// Writes a name on a line of its own, with control bytes (below 0x20 and 0x7F) shown as
// a backslash and three octal digits so an archive cannot drive the terminal. A name
// longer than REPORTED_NAME_LIMIT bytes is shown by its first REPORTED_NAME_LIMIT bytes
// and "... (N more bytes)", N counting the bytes left out. A detail, when given, follows
// as it is, after ": ".
constexpr size_t REPORTED_NAME_LIMIT = 1024;
void print_name(const char* name, const char* detail = nullptr, size_t more = 0);

// Writes text without counting it as a problem (the usage banner).
void print_line(const char* text);

// Exit statuses.
constexpr int STATUS_OK = 0;
constexpr int STATUS_USAGE = 1;    // no argument, unreadable input, not an archive
constexpr int STATUS_FATAL = 2;    // anything reported during the run; a run cut short
constexpr int STATUS_REFUSED = -1; // refused gzip member, failed allocation (seen as 255)
