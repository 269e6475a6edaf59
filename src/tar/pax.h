// pax.h: the records of a pax extended header (POSIX.1-2001 pax format),
// "LENGTH KEY=VALUE\n" where LENGTH counts the whole record in decimal.
#pragma once

#include <cstddef>
#include <cstdint>

struct PaxOverrides {
    char* path; // into the parsed data, zero-terminated in place; nullptr if absent
    bool has_size;
    uint64_t size;
};

// Parses data[0..length) in place (each value is zero-terminated where its "\n" stood).
// Applies the keys "path" and "size" (an empty value removes an earlier one, so the
// header's own field applies); others are ignored. Returns false for a malformed
// record: a bad length, a missing "=", a zero byte in a path, a size that is not a
// decimal number of at most 63 bits.
bool parse_pax_records(char* data, size_t length, PaxOverrides* out);
