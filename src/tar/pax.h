// pax.h: the records of a pax extended header (POSIX.1-2001 pax format),
// "LENGTH KEY=VALUE\n" where LENGTH counts the whole record in decimal.
#pragma once

#include <cstddef>
#include <cstdint>

struct PaxOverrides {
    char* path = nullptr; // into the parsed data, zero-terminated in place; nullptr if absent
    bool has_size = false;
    uint64_t size = 0;
    char* linkpath = nullptr; // a link's target, as path; nullptr if absent
    bool has_mtime = false;
    int64_t mtime = 0;              // seconds since the epoch, negative before 1970
    uint32_t mtime_nanoseconds = 0; // 0 .. 999999999, the fraction of the record
    bool dumpdir = false;           // "GNU.dumpdir": a directory of a GNU incremental dump
};

// Parses data[0..length) in place (each value is zero-terminated where its "\n" stood).
// Applies the keys "path", "linkpath", "size", "mtime" and "GNU.dumpdir" (an empty value removes an
// earlier one, so the header's own field applies); others are ignored. Returns false for a
// malformed record: a bad length, a missing "=", a zero byte in a path, a size that is not
// a decimal number of at most 63 bits, an mtime that is not "[-]SECONDS[.FRACTION]".
bool parse_pax_records(char* data, size_t length, PaxOverrides* out);
