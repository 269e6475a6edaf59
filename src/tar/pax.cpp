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

bool parse_pax_records(char* data, size_t length, PaxOverrides* out) {
    *out = PaxOverrides{nullptr, false, 0};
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
        } else if (key_length == 4 && std::memcmp(key, "size", 4) == 0) {
            out->has_size = value_length != 0;
            if (value_length && !parse_decimal(value, value_length, &out->size)) return false;
        }
        at += record_length;
    }
    return true;
}
