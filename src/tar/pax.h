// pax.h: the records of a pax extended header (POSIX.1-2001 pax format),
// "LENGTH KEY=VALUE\n" where LENGTH counts the whole record in decimal.
#pragma once

#include <cstddef>
#include <cstdint>

struct PaxOverrides {
    char* path = nullptr; // into the parsed data, zero-terminated in place; nullptr if absent
    bool has_size = false;
    uint64_t size = 0;
    char* linkpath = nullptr;    // a link's target, as path; nullptr if absent
    char* sparse_name = nullptr; // GNU.sparse.name: a sparse file's real name, as path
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

// Reading the data of a pax header as it arrives, record by record, so that its length
// does not bound what can be read: the records whose keys the walker uses ("path",
// "linkpath", "size", "mtime", "GNU.dumpdir" and "GNU.sparse.*") are kept, rewritten
// without leading zeros in their length, for parse_pax_records; every other record is
// checked for its framing and skipped whatever its length.
constexpr size_t PAX_KEY_MAX = 64;                      // longer keys are never used ones
constexpr uint64_t PAX_KEPT_RECORD_LIMIT = 1024 * 1024; // one kept record, key and value
constexpr uint64_t PAX_KEPT_TOTAL_LIMIT = 4 * PAX_KEPT_RECORD_LIMIT; // all kept records

enum PaxScanPhase : int {
    PAX_LENGTH,  // reading the length digits of a record (or zero padding begins)
    PAX_KEY,     // reading the key, up to "="
    PAX_KEPT,    // passing on the value of a kept record
    PAX_SKIPPED, // skipping the value of a record not used
    PAX_PADDING, // zero bytes after the last record
};

enum PaxScanResult : int {
    PAX_SCAN_OK = 0,
    PAX_SCAN_MALFORMED = 1, // a record's framing is broken (length, space, "=", "\n")
    PAX_SCAN_TOO_LONG = 2,  // a kept record, or all of them, over the limits above
    PAX_SCAN_NO_MEMORY = 3, // keep() failed
};

struct PaxScan {
    PaxScanPhase phase = PAX_LENGTH;
    uint64_t length = 0;      // the record's length as its digits give it
    uint64_t seen = 0;        // bytes of the record seen so far, digits included
    bool digits_seen = false; // at least one length digit
    char key[PAX_KEY_MAX];    // the key so far, key_fill <= PAX_KEY_MAX
    size_t key_fill = 0;
    bool key_too_long = false; // more than PAX_KEY_MAX bytes: skipped
    uint64_t kept_total = 0;   // bytes handed to keep() for the whole header
    int result = PAX_SCAN_OK;  // once not OK, every further byte is ignored
};

// Receives bytes of kept records; returns false when it cannot take them.
using PaxKeep = bool (*)(void* context, const char* bytes, size_t length);

// Scans length bytes of the header's data; returns scan.result.
int pax_scan(PaxScan& scan, const char* data, size_t length, PaxKeep keep, void* context);
// The end of the header's data: PAX_SCAN_MALFORMED when it ends inside a record.
int pax_scan_end(PaxScan& scan);
