// pax.cpp: parsing pax extended header records.
#include "tar/pax.h"

#include <cstring>

static bool parse_decimal(const char* text, size_t length, uint64_t* value) {
    if (length == 0 || length > 19) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v >> 63) return false;
    *value = v;
    return true;
}

// "[-]SECONDS[.FRACTION]" (POSIX pax mtime): whole seconds and nanoseconds, the time
// rounded down (-1.25 is 1.75 before -0: seconds -2, nanoseconds 750000000). Digits of
// the fraction past the ninth are dropped.
static bool parse_time(const char* text, size_t length, int64_t* seconds, uint32_t* nanoseconds) {
    bool negative = length > 0 && text[0] == '-';
    size_t at = negative ? 1 : 0;
    size_t whole = at;
    while (whole < length && text[whole] != '.') ++whole;
    uint64_t value;
    if (!parse_decimal(text + at, whole - at, &value)) return false;
    uint32_t fraction = 0;
    if (whole < length) {
        uint32_t scale = 100000000;
        for (size_t i = whole + 1; i < length; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            fraction += static_cast<uint32_t>(text[i] - '0') * scale;
            scale /= 10;
        }
    }
    int64_t s = static_cast<int64_t>(value);
    if (negative) {
        s = -s;
        if (fraction) {
            s -= 1;
            fraction = 1000000000u - fraction;
        }
    }
    *seconds = s;
    *nanoseconds = fraction;
    return true;
}

bool parse_pax_records(char* data, size_t length, PaxOverrides* out) {
    *out = PaxOverrides{};
    size_t at = 0;
    while (at < length) {
        // Zero bytes after the last record are padding, not a record.
        if (data[at] == '\0') {
            for (size_t i = at; i < length; ++i)
                if (data[i] != '\0') return false;
            break;
        }
        char* record = data + at;
        size_t left = length - at;
        size_t digits = 0;
        while (digits < left && digits < 20 && record[digits] >= '0' && record[digits] <= '9')
            ++digits;
        uint64_t record_length;
        if (digits == 0 || digits >= left || record[digits] != ' ' ||
            !parse_decimal(record, digits, &record_length) || record_length > left ||
            record_length < digits + 3 || record[record_length - 1] != '\n')
            return false;
        char* key = record + digits + 1;
        char* end = record + record_length - 1; // the "\n"
        char* equals = static_cast<char*>(std::memchr(key, '=', static_cast<size_t>(end - key)));
        if (!equals || equals == key) return false;
        size_t key_length = static_cast<size_t>(equals - key);
        char* value = equals + 1;
        size_t value_length = static_cast<size_t>(end - value);
        // An empty value removes the keyword: the header's own field applies again.
        if (key_length == 4 && std::memcmp(key, "path", 4) == 0) {
            if (std::memchr(value, '\0', value_length)) return false;
            *end = '\0';
            out->path = value_length ? value : nullptr;
        } else if (key_length == 8 && std::memcmp(key, "linkpath", 8) == 0) {
            if (std::memchr(value, '\0', value_length)) return false;
            *end = '\0';
            out->linkpath = value_length ? value : nullptr;
        } else if (key_length == 5 && std::memcmp(key, "mtime", 5) == 0) {
            out->has_mtime = value_length != 0;
            if (value_length &&
                !parse_time(value, value_length, &out->mtime, &out->mtime_nanoseconds))
                return false;
        } else if (key_length == 11 && std::memcmp(key, "GNU.dumpdir", 11) == 0) {
            out->dumpdir = true;
        } else if (key_length == 4 && std::memcmp(key, "size", 4) == 0) {
            out->has_size = value_length != 0;
            if (value_length && !parse_decimal(value, value_length, &out->size)) return false;
        }
        at += record_length;
    }
    return true;
}
