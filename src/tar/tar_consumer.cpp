// tar_consumer.cpp: the tar stream consumer (POSIX ustar, GNU long names, pax headers).
// State lives in one struct; a header split across chunks is gathered in header_block,
// the padding after an entry's data is skipped by count, so any chunking gives the same
// entries. Extension data (GNU "L", pax "x") is gathered in a heap buffer that grows only
// as the data arrives, up to EXTENDED_DATA_LIMIT.
#include "tar/tar_consumer.h"

#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "tar/entry_output.h"
#include "tar/pax.h"
#include "tar/tar_format.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

enum EntryKind : int {
    ENTRY_FILE,      // data written to fd
    ENTRY_DISCARD,   // data read and dropped (directory, skipped file, "K", "g", "V")
    ENTRY_LONG_NAME, // GNU "L": data is the next entry's name
    ENTRY_PAX,       // pax "x": data is records for the next entry
};

struct TarState {
    uint64_t entry_written = AWAITING_HEADER; // data bytes of the entry consumed so far
    uint64_t entry_size = 0;                  // entry_written <= entry_size inside an entry
    EntryKind kind = ENTRY_DISCARD;
    int entry_fd = -1;         // open while kind == ENTRY_FILE and inside the entry
    uint32_t padding_left = 0; // bytes of the current 512-byte block still to skip, < 512
    uint32_t header_fill = 0;  // bytes of a header gathered in header_block, < 512
    uint8_t header_block[TAR_BLOCK_SIZE] = {};

    char* extended = nullptr; // gathered "L" or "x" data (heap), extended_fill < capacity
    size_t extended_fill = 0;
    size_t extended_capacity = 0;
    char header_name[TAR_NAME_MAX] = {}; // own name of the extension header being gathered

    char* long_name = nullptr;   // from a GNU "L" header, for the next entry (heap)
    char* pax_records = nullptr; // data of a pax "x" header for the next entry (heap)
    PaxOverrides pax = {};       // parsed from pax_records; meaningful while it is set
    bool refuse_next = false;    // the next entry's extension header was refused: skip it

    uint64_t invalid_blocks = 0; // blocks failing the checksum since the last valid header
    bool valid_header_seen = false;
    bool nonzero_seen = false; // some block did not begin with a zero byte
    bool end_seen = false;     // zero blocks followed the last entry with no damage between
};

static TarState tar;

void tar_reset() {
    if (tar.entry_fd >= 0) close(tar.entry_fd);
    release(tar.extended);
    release(tar.long_name);
    release(tar.pax_records);
    tar = TarState{};
}

// Takes the gathered extension data out of tar.extended, zero-terminated.
static char* take_extended() {
    char* data = tar.extended;
    if (!data) {
        data = static_cast<char*>(allocate(1));
        if (!data) return nullptr;
    }
    data[tar.extended_fill] = '\0';
    tar.extended = nullptr;
    tar.extended_fill = 0;
    tar.extended_capacity = 0;
    return data;
}

static void refuse_extension(const char* why) {
    report(why);
    report_name(tar.header_name);
    tar.refuse_next = true;
}

static bool gather_extended(const uint8_t* data, uint32_t n) {
    size_t need = tar.extended_fill + n + 1;
    if (need > tar.extended_capacity) {
        size_t capacity = tar.extended_capacity ? tar.extended_capacity : 1024;
        while (capacity < need) capacity *= 2;
        char* grown = static_cast<char*>(reallocate(tar.extended, capacity));
        if (!grown) return false;
        tar.extended = grown;
        tar.extended_capacity = capacity;
    }
    std::memcpy(tar.extended + tar.extended_fill, data, n);
    tar.extended_fill += n;
    return true;
}

static void write_entry_data(const uint8_t* data, uint32_t n) {
    while (n > 0) {
        ssize_t written = write(tar.entry_fd, data, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) fatal_stop("vorlix: error - can't write file, disk full?");
        data += written;
        n -= static_cast<uint32_t>(written);
    }
}

static void forget_overrides() {
    release(tar.long_name);
    release(tar.pax_records);
    tar.long_name = nullptr;
    tar.pax_records = nullptr;
    tar.refuse_next = false;
}

// A regular entry (file, directory, or anything else) under its final name and size.
static void start_entry(const uint8_t* block, char* name) {
    tar.kind = ENTRY_DISCARD;
    if (tar.refuse_next) return;
    char* usable;
    NameCheck check = check_entry_name(name, &usable);
    if (check == NAME_EMPTY) return;
    if (check == NAME_UNSAFE) {
        report("vorlix: error - unsafe path, skipping file:");
        report_name(name);
        return;
    }
    size_t length = std::strlen(usable);
    if (*tar_field(block, TAR_TYPEFLAG) == TYPE_DIRECTORY || usable[length - 1] == '/') {
        make_directory(usable, true);
        return;
    }
    tar.entry_fd = open_output_file(usable);
    if (tar.entry_fd >= 0) tar.kind = ENTRY_FILE;
}

static void start_extension(const uint8_t* block, char typeflag) {
    header_name(block, tar.header_name);
    tar.kind = ENTRY_DISCARD;
    if (typeflag != TYPE_GNU_LONG_NAME && typeflag != TYPE_PAX_EXTENDED) return;
    if (tar.entry_size > EXTENDED_DATA_LIMIT) {
        refuse_extension("vorlix: error - extended header too long, skipping file:");
        return;
    }
    tar.kind = typeflag == TYPE_GNU_LONG_NAME ? ENTRY_LONG_NAME : ENTRY_PAX;
}

static bool all_zero(const uint8_t* block) {
    for (uint32_t i = 0; i < TAR_BLOCK_SIZE; ++i)
        if (block[i]) return false;
    return true;
}

static void report_damage() {
    report("vorlix: error - damaged archive, skipping to next header");
    tar.invalid_blocks = 0;
}

static void process_header(const uint8_t* block) {
    if (block[0] == 0) {
        // A zero block (or a valid header with an empty name field): skipped on its own.
        // Other blocks that begin with a zero byte are damage, such as a header whose
        // first byte was lost. Damage skipped since the last header is reported here too,
        // once a header has been seen, so that a damaged last entry is not lost silently.
        if (all_zero(block) || header_valid(block)) {
            if (tar.invalid_blocks && tar.valid_header_seen && !tar.end_seen) report_damage();
            // Zero blocks with no damage before them are the archive's end: junk after
            // them (even when more zero padding follows) lies outside the archive.
            if (tar.invalid_blocks == 0) tar.end_seen = true;
            return;
        }
        tar.nonzero_seen = true;
        ++tar.invalid_blocks;
        return;
    }
    tar.nonzero_seen = true;
    if (!header_valid(block)) {
        ++tar.invalid_blocks;
        return;
    }
    if (tar.invalid_blocks) report_damage();
    tar.valid_header_seen = true;
    tar.end_seen = false;
    uint64_t size;
    parse_number(tar_field(block, TAR_SIZE), TAR_FIELDS[TAR_SIZE].length, &size);
    tar.entry_size = size;
    tar.entry_written = 0;

    char typeflag = static_cast<char>(*tar_field(block, TAR_TYPEFLAG));
    switch (typeflag) {
    case TYPE_GNU_LONG_NAME:
    case TYPE_GNU_LONG_LINK:
    case TYPE_PAX_EXTENDED:
    case TYPE_PAX_GLOBAL:
    case TYPE_GNU_VOLUME:
        start_extension(block, typeflag);
        return;
    default:
        break;
    }

    char name_buffer[TAR_NAME_MAX];
    char* name = name_buffer;
    header_name(block, name_buffer);
    if (tar.long_name) name = tar.long_name;
    if (tar.pax_records) {
        if (tar.pax.path) name = tar.pax.path;
        if (tar.pax.has_size) tar.entry_size = tar.pax.size;
    }
    start_entry(block, name);
    forget_overrides();
}

static void finish_entry() {
    switch (tar.kind) {
    case ENTRY_FILE:
        close(tar.entry_fd);
        tar.entry_fd = -1;
        break;
    case ENTRY_LONG_NAME: {
        char* name = take_extended();
        if (!name) {
            refuse_extension("vorlix: error - can't allocate memory");
            break;
        }
        release(tar.long_name);
        tar.long_name = name;
        if (*name == '\0') { // an empty long name: the entry keeps its own name field
            release(name);
            tar.long_name = nullptr;
        }
        break;
    }
    case ENTRY_PAX: {
        size_t length = tar.extended_fill;
        char* records = take_extended();
        if (!records) {
            refuse_extension("vorlix: error - can't allocate memory");
            break;
        }
        release(tar.pax_records);
        tar.pax_records = nullptr;
        if (!parse_pax_records(records, length, &tar.pax)) {
            report("vorlix: error - bad extended header, skipping file:");
            report_name(tar.header_name);
            release(records);
            tar.pax = PaxOverrides{nullptr, false, 0};
            break;
        }
        tar.pax_records = records;
        break;
    }
    case ENTRY_DISCARD:
        break;
    }
    tar.kind = ENTRY_DISCARD;
    tar.entry_written = AWAITING_HEADER;
    tar.padding_left =
        static_cast<uint32_t>((TAR_BLOCK_SIZE - tar.entry_size % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE);
}

static void consume_data(const uint8_t* data, uint32_t n) {
    switch (tar.kind) {
    case ENTRY_FILE:
        write_entry_data(data, n);
        break;
    case ENTRY_LONG_NAME:
    case ENTRY_PAX:
        if (!gather_extended(data, n)) {
            release(tar.extended);
            tar.extended = nullptr;
            tar.extended_fill = tar.extended_capacity = 0;
            refuse_extension("vorlix: error - can't allocate memory");
            tar.kind = ENTRY_DISCARD;
        }
        break;
    case ENTRY_DISCARD:
        break;
    }
}

void tar_consume(const uint8_t* chunk, uint32_t length) {
    uint32_t offset = 0;
    while (offset < length) {
        uint32_t left = length - offset;
        if (tar.padding_left) {
            uint32_t n = left < tar.padding_left ? left : tar.padding_left;
            tar.padding_left -= n;
            offset += n;
            continue;
        }
        if (tar.entry_written == AWAITING_HEADER) {
            const uint8_t* block;
            if (tar.header_fill == 0 && left >= TAR_BLOCK_SIZE) {
                block = chunk + offset;
                offset += TAR_BLOCK_SIZE;
            } else {
                uint32_t n = TAR_BLOCK_SIZE - tar.header_fill;
                if (n > left) n = left;
                std::memcpy(tar.header_block + tar.header_fill, chunk + offset, n);
                tar.header_fill += n;
                offset += n;
                if (tar.header_fill < TAR_BLOCK_SIZE) return;
                tar.header_fill = 0;
                block = tar.header_block;
            }
            process_header(block);
            if (tar.entry_written == 0 && tar.entry_size == 0) finish_entry();
            continue;
        }
        uint64_t remaining = tar.entry_size - tar.entry_written;
        uint32_t n = remaining < left ? static_cast<uint32_t>(remaining) : left;
        consume_data(chunk + offset, n);
        tar.entry_written += n;
        offset += n;
        if (tar.entry_written == tar.entry_size) finish_entry();
    }
}

bool tar_finish(bool input_failed) {
    // A partial block at the end is harmless padding when it is all zero; otherwise the
    // archive was cut inside a header (or, before any header, the input is no tar at all).
    bool cut_header = false;
    for (uint32_t i = 0; i < tar.header_fill; ++i) cut_header |= tar.header_block[i] != 0;
    tar.header_fill = 0;
    if (cut_header && !tar.valid_header_seen) tar.nonzero_seen = true;
    cut_header = cut_header && tar.valid_header_seen;
    if (tar.entry_written != AWAITING_HEADER || input_failed || cut_header) {
        report("vorlix: error - unexpected end of file");
        if (tar.kind == ENTRY_FILE) close(tar.entry_fd);
        tar.entry_fd = -1;
        tar.kind = ENTRY_DISCARD;
        tar.entry_written = AWAITING_HEADER;
    }
    return !tar.valid_header_seen && tar.nonzero_seen;
}

bool looks_like_tar() {
    uint8_t block[TAR_BLOCK_SIZE] = {};
    input_read(block, TAR_BLOCK_SIZE);
    if (!header_valid(block)) return false;
    return input_rewind();
}
