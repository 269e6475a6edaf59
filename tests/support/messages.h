// messages.h: every line vorlix prints as a message, for tests and fuzz targets that check
// that a run printed nothing else.
#pragma once

#include <string>

// Messages followed by a line holding a name.
inline bool message_takes_name(const std::string& line) {
    static const char* const named[] = {
        "vorlix: error - can't create file, skipping file:",
        "vorlix: error - unsafe path, skipping file:",
        "vorlix: error - bad extended header, skipping file:",
        "vorlix: error - extended header too long, skipping file:",
        "vorlix: error - unable to create directory", // the first directory it could not make
    };
    for (const char* m : named)
        if (line == m) return true;
    return false;
}

inline bool is_known_message(const std::string& line) {
    static const char* const plain[] = {
        "vorlix: error - can't open input file",
        "vorlix: error - not a supported archive type",
        "vorlix: error - can't allocate memory",
        "vorlix: error - can't allocate memory for write buffer",
        "vorlix: bad compressed data",
        "vorlix: error - can't handle this type of .gz file",
        "vorlix: error - unexpected end of file",
        "vorlix: error - can't read stored crc",
        "vorlix: error - broken file(s), crc32 error!",
        "vorlix: error - inflate out of memory",
        "vorlix: error - can't write file, disk full?",
        "vorlix: error - damaged archive, skipping to next header",
    };
    if (message_takes_name(line)) return true;
    for (const char* m : plain)
        if (line == m) return true;
    return false;
}
