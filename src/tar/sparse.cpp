// sparse.cpp: the map of a GNU sparse file and the routing of its stored data to the
// offsets of the file it describes.
#include "tar/sparse.h"

#include "tar/tar_format.h"

#include <cstring>

// Builds the region map of a sparse file and sends the stored data to the offsets it describes.
// The map comes from binary header entries, from pax records, or from text at the start of the
// data. In the text case the phase goes from map text through padding to data, and sparse_read_map
// hands over to sparse_feed at the byte where the map ends. Both advance data_seen, which places
// the block boundaries. sparse_map_valid must pass before sparse_map_fits, whose sums rely on it.
void sparse_reset(SparseState& sparse, Memory& memory) {
    release(memory, sparse.regions);
    sparse = SparseState{};
}

bool sparse_add(SparseState& sparse, Memory& memory, uint64_t offset, uint64_t size) {
    if (sparse.count == sparse.capacity) {
        // The limit is tested only when the array is full, so it bounds growth rather than each
        // single addition.
        if (sparse.capacity >= SPARSE_REGION_LIMIT) return false;
        size_t capacity = sparse.capacity ? sparse.capacity * 2 : 16;
        auto* grown = static_cast<SparseRegion*>(
            reallocate(memory, sparse.regions, capacity * sizeof(SparseRegion)));
        if (!grown) return false;
        // Pointer and capacity change only after success, so a refusal leaves the map as it was.
        sparse.regions = grown;
        sparse.capacity = capacity;
    }
    sparse.regions[sparse.count++] = SparseRegion{offset, size};
    return true;
}

bool sparse_map_valid(const SparseState& sparse) {
    uint64_t end = 0;
    for (size_t i = 0; i < sparse.count; ++i) {
        const SparseRegion& r = sparse.regions[i];
        // The size is tested before it is subtracted, so the difference cannot wrap. With
        // real_size 100, a region of 10 may start at 90 but not at 91. Starting before the
        // previous end means overlap or wrong order.
        if (r.offset < end || r.size > sparse.real_size || r.offset > sparse.real_size - r.size)
            return false;
        end = r.offset + r.size;
    }
    return true;
}

bool sparse_map_fits(const SparseState& sparse, uint64_t data_size) {
    // Regions ascend within the real size (sparse_map_valid), so no sum below can overflow:
    // the sizes add up to at most 2^63 and the padding to at most 511 bytes a region.
    uint64_t start = sparse.regions_start;
    for (size_t i = 0; i < sparse.count; ++i) {
        uint64_t size = sparse.regions[i].size;
        // Empty regions need no data, wherever they fall. The last region needs its content but
        // not its padding: sizes 100 and 600 from start 0 occupy 0 and 512, so 1112 bytes are
        // enough.
        if (size > 0 && (start > data_size || size > data_size - start)) return false;
        start += (size + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
    }
    return true;
}

bool sparse_add_gnu_entries(SparseState& sparse, Memory& memory, const uint8_t* field,
                            size_t count) {
    // Each entry is 24 bytes, a 12-byte offset and a 12-byte size; the caller must provide count
    // of them.
    for (size_t i = 0; i < count; ++i, field += 24) {
        uint64_t offset;
        uint64_t size;
        if (!parse_number(field, 12, &offset) || !parse_number(field + 12, 12, &size)) return false;
        if (field[0] == 0 && field[12] == 0) break; // an unused entry ends the list
        // False covers a full map or a refused allocation as well as a bad number.
        if (!sparse_add(sparse, memory, offset, size)) return false;
    }
    return true;
}

static bool key_is(const char* key, size_t length, const char* want) {
    // The key is not zero-terminated, so the length is compared first; this also rules out a match
    // on a mere prefix.
    return std::strlen(want) == length && std::memcmp(key, want, length) == 0;
}

// Returns 1 when the records describe a sparse file, 0 when they do not, and -1 when they are
// malformed or a region cannot be added. After -1, regions added so far remain until sparse_reset.
int sparse_from_pax(SparseState& sparse, Memory& memory, const char* records, size_t length) {
    bool sparse_seen = false;
    bool offset_pending = false;
    uint64_t pending_offset = 0;
    uint64_t major = 0;
    for (size_t at = 0; at < length;) {
        // Records as the scanner kept them: "LENGTH KEY=VALUE" and one byte ("\n", or the
        // zero byte parse_pax_records put in its place).
        const char* record = records + at;
        size_t space = 0;
        uint64_t record_length = 0;
        while (at + space < length && record[space] >= '0' && record[space] <= '9') ++space;
        if (record[0] == '\0' || !parse_decimal(record, space, &record_length) ||
            record_length == 0 || record_length > length - at)
            break; // padding (or nothing more of use)
        const char* key = record + space + 1;
        // In "22 GNU.sparse.major=1\n" the key starts at 3, the "=" is at 19 and end is 21, which
        // gives a key of 16 bytes and a value of 1.
        const char* end = record + record_length - 1;
        const char* equals = static_cast<const char*>(std::memchr(key, '=', end - key));
        // Moved on before the checks below, so that continue goes to the next record.
        at += record_length;
        if (!equals) continue;
        size_t key_length = static_cast<size_t>(equals - key);
        const char* value = equals + 1;
        size_t value_length = static_cast<size_t>(end - value);
        uint64_t number = 0;
        if (key_is(key, key_length, "GNU.sparse.size") ||
            key_is(key, key_length, "GNU.sparse.realsize")) {
            if (!parse_decimal(value, value_length, &sparse.real_size)) return -1;
            sparse_seen = true;
        } else if (key_is(key, key_length, "GNU.sparse.major")) {
            if (!parse_decimal(value, value_length, &major)) return -1;
            sparse_seen = true;
        } else if (key_is(key, key_length, "GNU.sparse.offset")) {
            // Offsets and sizes come as alternating records; a second offset before its numbytes
            // is refused.
            if (offset_pending || !parse_decimal(value, value_length, &pending_offset)) return -1;
            offset_pending = true;
            sparse_seen = true;
        } else if (key_is(key, key_length, "GNU.sparse.numbytes")) {
            if (!offset_pending || !parse_decimal(value, value_length, &number)) return -1;
            if (!sparse_add(sparse, memory, pending_offset, number)) return -1;
            offset_pending = false;
        } else if (key_is(key, key_length, "GNU.sparse.map")) {
            // "OFFSET,SIZE,OFFSET,SIZE,..."
            sparse_seen = true;
            size_t start = 0;
            bool have_offset = false;
            // Running to value_length inclusive lets the end of the value close the last number as
            // a comma would. "0,100,512,50" gives the regions (0, 100) and (512, 50).
            for (size_t i = 0; i <= value_length; ++i) {
                if (i < value_length && value[i] != ',') continue;
                if (!parse_decimal(value + start, i - start, &number)) return -1;
                if (have_offset && !sparse_add(sparse, memory, pending_offset, number)) return -1;
                pending_offset = number;
                have_offset = !have_offset;
                start = i + 1;
            }
            if (have_offset) return -1; // an offset without its size
        }
    }
    if (!sparse_seen) return 0;
    if (offset_pending) return -1;
    sparse.active = true;
    // From major version 1 on, the map is text at the head of the data; before that the records
    // hold it and data starts at once.
    sparse.phase = major >= 1 ? SPARSE_MAP_TEXT : SPARSE_DATA;
    return 1;
}

// Bytes of the 1.0 map text: decimal numbers, each ended by "\n".
static int feed_map_text(SparseState& sparse, Memory& memory, uint8_t c) {
    if (c >= '0' && c <= '9') {
        // Leading zeros do not use up digits: in "007" the count restarts at each step and ends at
        // 1.
        if (sparse.number_digits && sparse.number == 0) sparse.number_digits = 0; // a zero
        // 19 digits always fit in 64 bits, so the multiplication cannot overflow; values of 2^63
        // and more are refused at the newline.
        if (++sparse.number_digits > 19) return -1;
        sparse.number = sparse.number * 10 + static_cast<uint64_t>(c - '0');
        return 1;
    }
    if (c != '\n' || sparse.number_digits == 0 || (sparse.number >> 63)) return -1;
    uint64_t value = sparse.number;
    sparse.number = 0;
    sparse.number_digits = 0;
    // The first number is the count of regions, and an offset and a size follow for each. A count
    // of 0 wants 1 number, so the map ends right here.
    if (sparse.numbers_read++ == 0) {
        if (value > SPARSE_REGION_LIMIT) return -1;
        sparse.numbers_wanted = 1 + 2 * value;
    } else if (sparse.numbers_read % 2 == 0) {
        // Even positions are offsets: the region is added with size 0, and the next number fills
        // it in.
        if (!sparse_add(sparse, memory, value, 0)) return -1;
    } else {
        sparse.regions[sparse.count - 1].size = value;
    }
    if (sparse.numbers_read == sparse.numbers_wanted) {
        if (!sparse_map_valid(sparse)) return -1;
        // data_seen already includes this newline. A map of 20 bytes leaves padding and puts
        // regions_start at 512; one of exactly 512 bytes has no padding.
        sparse.phase = sparse.data_seen % TAR_BLOCK_SIZE ? SPARSE_MAP_PADDING : SPARSE_DATA;
        sparse.regions_start =
            (sparse.data_seen + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
    }
    return 1;
}

int sparse_read_map(SparseState& sparse, Memory& memory, const uint8_t* data, size_t n,
                    size_t* used) {
    size_t i = 0;
    // The phase is tested before each byte, so reading stops just after the last number's newline.
    // Bytes from *used on belong to sparse_feed; after SPARSE_MAP_MORE all n were taken.
    while (i < n && sparse.phase == SPARSE_MAP_TEXT) {
        ++sparse.data_seen;
        if (feed_map_text(sparse, memory, data[i++]) < 0) return SPARSE_MAP_MALFORMED;
    }
    *used = i;
    return sparse.phase == SPARSE_MAP_TEXT ? SPARSE_MAP_MORE : SPARSE_MAP_DONE;
}

bool sparse_feed(SparseState& sparse, const uint8_t* data, size_t n, SparseWrite write,
                 void* context) {
    // Pieces may be cut anywhere, since region and region_done carry the position from call to
    // call. The map text must be finished before the first call.
    while (n > 0) {
        if (sparse.phase == SPARSE_MAP_PADDING) {
            uint64_t left = TAR_BLOCK_SIZE - sparse.data_seen % TAR_BLOCK_SIZE;
            size_t take = n < left ? n : static_cast<size_t>(left);
            sparse.data_seen += take;
            data += take;
            n -= take;
            if (sparse.data_seen % TAR_BLOCK_SIZE == 0) sparse.phase = SPARSE_DATA;
            continue;
        }
        if (sparse.region >= sparse.count) return true; // data past the last region: dropped
        const SparseRegion& r = sparse.regions[sparse.region];
        // The region's stored size, rounded up to whole blocks: 600 bytes take 1024. region_done
        // counts through the padding as well.
        uint64_t span = (r.size + TAR_BLOCK_SIZE - 1) / TAR_BLOCK_SIZE * TAR_BLOCK_SIZE;
        uint64_t left = span - sparse.region_done;
        size_t take = n < left ? n : static_cast<size_t>(left);
        if (sparse.region_done < r.size) {
            uint64_t content = r.size - sparse.region_done;
            // Only content is written. With size 600 and 512 bytes done, a piece of 512 writes 88
            // and passes over 424 of padding.
            size_t give = take < content ? take : static_cast<size_t>(content);
            if (!write(context, r.offset + sparse.region_done, data, give)) return false;
        }
        sparse.region_done += take;
        sparse.data_seen += take;
        data += take;
        n -= take;
        // An empty region has span 0 and is passed here without using any data.
        if (sparse.region_done == span) {
            ++sparse.region;
            sparse.region_done = 0;
        }
    }
    return true;
}
