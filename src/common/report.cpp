// report.cpp: message output and the count of what the run has reported.
#include "common/report.h"

#include <cstdio>
#include <cstring>

void print_line(const char* text) {
    std::puts(text);
}

void report(Reporter& reporter, Message message, const char* name, const char* detail) {
    if (reporter.sink)
        reporter.sink->take(message, name, detail);
    else
        print_diagnostic(reporter, message, name, detail);
}

void print_diagnostic(Reporter& reporter, Message message, const char* name, const char* detail,
                      size_t more) {
    const MessageInfo& info = message_info(message);
    ++reporter.reported;
    std::puts(info.text);
    if (info.takes_name) print_name(name ? name : "", detail, more);
}

// Ends a name's line: the detail after ": ", if any, then the line feed.
static void end_name_line(const char* detail) {
    if (detail) std::printf(": %s", detail);
    std::putchar('\n');
}

void print_name(const char* name, const char* detail, size_t more) {
    // Worst case four output bytes per input byte; long names are written in pieces.
    char line[1024];
    size_t fill = 0;
    size_t shown = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    for (; *p && shown < REPORTED_NAME_LIMIT; ++p, ++shown) {
        if (fill + 5 > sizeof line) {
            std::fwrite(line, 1, fill, stdout);
            fill = 0;
        }
        unsigned char c = *p;
        if (c < 0x20 || c == 0x7F) {
            line[fill++] = '\\';
            line[fill++] = static_cast<char>('0' + ((c >> 6) & 7));
            line[fill++] = static_cast<char>('0' + ((c >> 3) & 7));
            line[fill++] = static_cast<char>('0' + (c & 7));
        } else {
            line[fill++] = static_cast<char>(c);
        }
    }
    std::fwrite(line, 1, fill, stdout);
    // The rest is left out, and said so, so that a name cannot flood the output.
    if (*p != '\0' || more > 0)
        std::printf("... (%zu more bytes)", std::strlen(reinterpret_cast<const char*>(p)) + more);
    end_name_line(detail);
}
