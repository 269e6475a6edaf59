// pax.cpp: parsing pax extended header records.
#include "tar/pax.h"

#include "tar/tar_format.h"

#include <cstdio>
#include <cstring>

// Leading zeros do not count toward the 19 digits of a 63-bit value.

// "[-]SECONDS[.FRACTION]" (POSIX pax mtime): whole seconds and nanoseconds, the time
// rounded down (-1.25 is 1.75 before -0: seconds -2, nanoseconds 750000000). Digits of
// the fraction past the ninth are dropped.
static bool parse_time(const char* text, size_t length, int64_t* seconds, uint32_t* nanoseconds) {
    // The sign is looked at apart from the number, because a time such as -0.5 has whole seconds
    // of 0 and the value alone would lose it.
    bool negative = length > 0 && text[0] == '-';
    size_t at = negative ? 1 : 0;
    size_t whole = at;
    while (whole < length && text[whole] != '.') ++whole;
    uint64_t value;
    if (!parse_decimal(text + at, whole - at, &value)) return false;
    uint32_t fraction = 0;
    if (whole < length) {
        // The first fraction digit counts 100000000 ns and each next one a tenth of that, so ".25"
        // gives 200000000 + 50000000. After nine digits scale is 0: later digits add nothing but
        // must still be digits.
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
        // Nanoseconds count upward from the whole second, so -0.5 becomes seconds -1 and
        // nanoseconds 500000000. A zero fraction must skip this step: its complement would be
        // 1000000000, outside the range.
        if (fraction) {
            s -= 1;
            fraction = 1000000000u - fraction;
        }
    }
    *seconds = s;
    *nanoseconds = fraction;
    return true;
}

// The pointers put in out lead into data, so data has to outlive them. On false, out may be partly
// filled and is not to be used. A second run over the same data fails at a record whose "\n" was
// already replaced by a zero byte. When a key is repeated, the later record wins.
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
        while (digits < left && record[digits] >= '0' && record[digits] <= '9') ++digits;
        uint64_t record_length;
        // record_length is compared with left before it serves as an index. The least it may be is
        // the digits plus a space, "=" and "\n"; the empty key this would still allow is refused
        // below.
        if (digits == 0 || digits >= left || record[digits] != ' ' ||
            !parse_decimal(record, digits, &record_length) || record_length > left ||
            record_length < digits + 3 || record[record_length - 1] != '\n')
            return false;
        char* key = record + digits + 1;
        char* end = record + record_length - 1; // the "\n"
        // The first "=" ends the key. A value may hold further "=" or "\n" bytes, since the
        // record's length alone marks its end.
        char* equals = static_cast<char*>(std::memchr(key, '=', static_cast<size_t>(end - key)));
        if (!equals || equals == key) return false;
        size_t key_length = static_cast<size_t>(equals - key);
        char* value = equals + 1;
        size_t value_length = static_cast<size_t>(end - value);
        // An empty value removes the keyword: the header's own field applies again.
        if (key_length == 4 && std::memcmp(key, "path", 4) == 0) {
            // A zero byte inside the value would cut the string short, and the path used would
            // differ from the one recorded.
            if (std::memchr(value, '\0', value_length)) return false;
            *end = '\0';
            out->path = value_length ? value : nullptr;
        } else if (key_length == 15 && std::memcmp(key, "GNU.sparse.name", 15) == 0) {
            if (std::memchr(value, '\0', value_length)) return false;
            *end = '\0';
            out->sparse_name = value_length ? value : nullptr;
        } else if (key_length == 8 && std::memcmp(key, "linkpath", 8) == 0) {
            if (std::memchr(value, '\0', value_length)) return false;
            *end = '\0';
            out->linkpath = value_length ? value : nullptr;
        } else if (key_length == 5 && std::memcmp(key, "mtime", 5) == 0) {
            // An empty value clears only the flag; mtime keeps what an earlier record set, so
            // has_mtime must be tested before it is read. The same goes for has_size and size.
            out->has_mtime = value_length != 0;
            if (value_length &&
                !parse_time(value, value_length, &out->mtime, &out->mtime_nanoseconds))
                return false;
        } else if (key_length == 11 && std::memcmp(key, "GNU.dumpdir", 11) == 0) {
            // The presence of the key is enough: its value is not looked at, and an empty one does
            // not take the flag back.
            out->dumpdir = true;
        } else if (key_length == 4 && std::memcmp(key, "size", 4) == 0) {
            out->has_size = value_length != 0;
            if (value_length && !parse_decimal(value, value_length, &out->size)) return false;
        }
        at += record_length;
    }
    return true;
}

static bool key_is_kept(const char* key, size_t length) {
    // Every key parse_pax_records applies must be here or start with the prefix below, which also
    // covers the keys sparse_from_pax reads. A key handled there but not let through here is
    // dropped by pax_scan.
    static constexpr const char* KEPT[] = {"path", "linkpath", "size", "mtime", "GNU.dumpdir"};
    for (const char* k : KEPT)
        if (std::strlen(k) == length && std::memcmp(k, key, length) == 0) return true;
    static constexpr char SPARSE[] = "GNU.sparse.";
    return length >= sizeof SPARSE - 1 && std::memcmp(key, SPARSE, sizeof SPARSE - 1) == 0;
}

static int scan_fail(PaxScan& scan, int result) {
    scan.result = result;
    return result;
}

// Starts passing on a kept record: its length (recounted without leading zeros), a space,
// the key and "=".
static int keep_record_head(PaxScan& scan, PaxKeep keep, void* context) {
    uint64_t digits = 0;
    for (uint64_t v = scan.length; v; v /= 10) ++digits;
    uint64_t value_and_newline = scan.length - scan.seen; // after the "="
    uint64_t rest = 1 + scan.key_fill + 1 + value_and_newline;
    // Leading zeros may make the first guess too long. "010 size=\n" has rest 7 and a length of 2
    // digits, so the guess is 9; that has one digit, which gives 8, and 7 + 1 is 8 again: the head
    // becomes "8 size=".
    uint64_t length = rest + digits;
    for (;;) { // the length's own digits count in it
        uint64_t d = 0;
        for (uint64_t v = length; v; v /= 10) ++d;
        if (rest + d == length) break;
        length = rest + d;
    }
    // Testing the limits here refuses a long record before any of its value is passed on. It also
    // bounds head: a length of at most 1048576 takes 7 digits, and with the space, 64 key bytes
    // and "=" that is 73 of the 88 bytes.
    if (length > PAX_KEPT_RECORD_LIMIT || scan.kept_total + length > PAX_KEPT_TOTAL_LIMIT)
        return scan_fail(scan, PAX_SCAN_TOO_LONG);
    scan.kept_total += length;
    char head[24 + PAX_KEY_MAX];
    int n = std::snprintf(head, 24, "%llu ", static_cast<unsigned long long>(length));
    std::memcpy(head + n, scan.key, scan.key_fill);
    size_t fill = static_cast<size_t>(n) + scan.key_fill;
    head[fill++] = '=';
    if (!keep(context, head, fill)) return scan_fail(scan, PAX_SCAN_NO_MEMORY);
    return PAX_SCAN_OK;
}

// All progress is kept in scan, so the data may be cut into pieces at any byte. keep() gets the
// head of a record first, then its value and "\n" in one or more pieces, to be joined in order. A
// failure can come after part of a record was handed over, so the kept bytes count only when the
// result is still OK at the end.
int pax_scan(PaxScan& scan, const char* data, size_t length, PaxKeep keep, void* context) {
    size_t at = 0;
    while (at < length && scan.result == PAX_SCAN_OK) {
        char c = data[at];
        switch (scan.phase) {
        case PAX_LENGTH:
            // The zero byte is not consumed; the loop sees it again in the padding phase. After a
            // digit, a zero byte is malformed instead.
            if (!scan.digits_seen && c == '\0') {
                scan.phase = PAX_PADDING;
                break;
            }
            ++at;
            ++scan.seen;
            if (c >= '0' && c <= '9') {
                // With length at most 2^62 / 10 before the step, the result stays below 2^63 and
                // cannot wrap.
                if (scan.length > (UINT64_C(1) << 62) / 10)
                    return scan_fail(scan, PAX_SCAN_MALFORMED);
                scan.length = scan.length * 10 + static_cast<uint64_t>(c - '0');
                scan.digits_seen = true;
            } else if (c == ' ' && scan.digits_seen && scan.length >= scan.seen + 2) {
                scan.phase = PAX_KEY; // at least "=" and "\n" follow
                scan.key_fill = 0;
                scan.key_too_long = false;
            } else {
                return scan_fail(scan, PAX_SCAN_MALFORMED);
            }
            break;
        case PAX_KEY:
            ++at;
            ++scan.seen;
            if (c == '=') {
                // A record that is used up at its "=" has no room for the "\n". Refusing it keeps
                // left at 1 or more in the value phases.
                if ((scan.key_fill == 0 && !scan.key_too_long) || scan.seen >= scan.length)
                    return scan_fail(scan, PAX_SCAN_MALFORMED);
                if (!scan.key_too_long && key_is_kept(scan.key, scan.key_fill)) {
                    if (keep_record_head(scan, keep, context) != PAX_SCAN_OK) return scan.result;
                    scan.phase = PAX_KEPT;
                } else {
                    scan.phase = PAX_SKIPPED;
                }
            } else if (scan.seen >= scan.length) { // the record ends before its "="
                return scan_fail(scan, PAX_SCAN_MALFORMED);
            } else if (scan.key_fill < PAX_KEY_MAX) {
                scan.key[scan.key_fill++] = c;
            } else {
                // Without this flag the first PAX_KEY_MAX bytes of a longer key could pass for a
                // kept "GNU.sparse." key.
                scan.key_too_long = true;
            }
            break;
        case PAX_KEPT:
        case PAX_SKIPPED: {
            uint64_t left = scan.length - scan.seen; // value bytes and the "\n", >= 1
            size_t n = length - at < left ? length - at : static_cast<size_t>(left);
            // Only the piece that completes the record is tested for "\n", and before keep() sees
            // it.
            if (n == left && data[at + n - 1] != '\n') return scan_fail(scan, PAX_SCAN_MALFORMED);
            if (scan.phase == PAX_KEPT && !keep(context, data + at, n))
                return scan_fail(scan, PAX_SCAN_NO_MEMORY);
            at += n;
            scan.seen += n;
            if (scan.seen == scan.length) {
                scan.phase = PAX_LENGTH;
                // kept_total is left alone, since its limit spans all records of the header.
                scan.length = scan.seen = 0;
                scan.digits_seen = false;
            }
            break;
        }
        case PAX_PADDING:
            if (c != '\0') return scan_fail(scan, PAX_SCAN_MALFORMED);
            ++at;
            break;
        }
    }
    return scan.result;
}

int pax_scan_end(PaxScan& scan) {
    // The data may end in padding or exactly between two records, and empty data is fine too.
    // Ending after "12" leaves the length phase with seen at 2, which is malformed.
    if (scan.result == PAX_SCAN_OK && scan.phase != PAX_PADDING &&
        (scan.phase != PAX_LENGTH || scan.seen != 0))
        scan.result = PAX_SCAN_MALFORMED;
    return scan.result;
}
