// tar_consumer.cpp: the tar stream consumer (POSIX ustar, GNU long names, pax headers).
// State lives in one struct; a header split across chunks is gathered in header_block,
// the padding after an entry's data is skipped by count, so any chunking gives the same
// entries. Extension data (GNU "L", pax "x") is gathered in a heap buffer that grows only
// as the data arrives, up to EXTENDED_DATA_LIMIT.
#include "tar/tar_consumer.h"

#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "tar/pax.h"
#include "tar/tar_format.h"

#include <cstring>

// Releases what the walker holds on the heap.
static void release_held(TarState& tar) {
    if (!tar.memory) return;
    release(*tar.memory, tar.extended);
    release(*tar.memory, tar.long_name);
    release(*tar.memory, tar.long_link);
    release(*tar.memory, tar.pax_records);
    sparse_reset(tar.sparse, *tar.memory);
}

void tar_start(TarState& tar, Reporter* reporter, Memory* memory, EntrySink* sink) {
    if (tar.kind == ENTRY_FILE && tar.entry_written != AWAITING_HEADER) tar.sink->abandon_entry();
    release_held(tar);
    tar = TarState{};
    tar.reporter = reporter;
    tar.memory = memory;
    tar.sink = sink;
}

// ResumePoint::walker: [0] the invalid blocks before the header, [1] these flags.
constexpr uint64_t RESUME_VALID_SEEN = 1, RESUME_NONZERO_SEEN = 2, RESUME_END_SEEN = 4;

void tar_resume(TarState& tar, const ResumePoint& point) {
    release_held(tar);
    TarState fresh;
    fresh.reporter = tar.reporter;
    fresh.memory = tar.memory;
    fresh.sink = tar.sink;
    fresh.consumed = point.offset;
    fresh.invalid_blocks = point.walker[0];
    fresh.valid_header_seen = point.walker[1] & RESUME_VALID_SEEN;
    fresh.nonzero_seen = point.walker[1] & RESUME_NONZERO_SEEN;
    fresh.end_seen = point.walker[1] & RESUME_END_SEEN;
    tar = fresh;
}

// Takes the gathered extension data out of tar.extended, zero-terminated.
static char* take_extended(TarState& tar) {
    char* data = tar.extended;
    if (!data) {
        data = static_cast<char*>(allocate(*tar.memory, 1));
        if (!data) return nullptr;
    }
    data[tar.extended_fill] = '\0';
    tar.extended = nullptr;
    tar.extended_fill = 0;
    tar.extended_capacity = 0;
    return data;
}

static void refuse_extension(TarState& tar, Message why) {
    report(*tar.reporter, why, tar.header_name);
    tar.refuse_next = true;
}

static bool gather_extended(TarState& tar, const uint8_t* data, uint32_t n) {
    size_t need = tar.extended_fill + n + 1;
    if (need > tar.extended_capacity) {
        size_t capacity = tar.extended_capacity ? tar.extended_capacity : 1024;
        while (capacity < need) capacity *= 2;
        char* grown = static_cast<char*>(reallocate(*tar.memory, tar.extended, capacity));
        if (!grown) return false;
        tar.extended = grown;
        tar.extended_capacity = capacity;
    }
    std::memcpy(tar.extended + tar.extended_fill, data, n);
    tar.extended_fill += n;
    return true;
}

static bool write_at(void* context, uint64_t offset, const uint8_t* data, size_t n) {
    auto& tar = *static_cast<TarState*>(context);
    return tar.sink->write_data(offset, data, n) == OUTPUT_OK;
}

static void write_entry_data(TarState& tar, const uint8_t* data, size_t n) {
    // A sparse file: the stored regions go to their offsets, the holes are left unwritten.
    bool written = tar.sparse.active ? sparse_feed(tar.sparse, data, n, write_at, &tar)
                                     : write_at(&tar, tar.entry_written, data, n);
    if (!written) tar.write_failed = true;
}

static void forget_overrides(TarState& tar) {
    release(*tar.memory, tar.long_name);
    release(*tar.memory, tar.long_link);
    release(*tar.memory, tar.pax_records);
    tar.long_name = nullptr;
    tar.long_link = nullptr;
    tar.pax_records = nullptr;
    tar.refuse_next = false;
    tar.extension_pending = false;
}

// A regular file whose name ends in "/" is a directory, as old archivers mark them; an
// entry of any other typeflag is what its typeflag says whatever its name.
static bool marks_directory(char typeflag, const char* name) {
    size_t length = std::strlen(name);
    bool regular =
        typeflag == TYPE_REGULAR || typeflag == TYPE_REGULAR_OLD || typeflag == TYPE_CONTIGUOUS;
    return regular && length > 0 && name[length - 1] == '/';
}

static EntryType entry_type(char typeflag, const char* name) {
    if (marks_directory(typeflag, name)) return ENTRY_TYPE_DIRECTORY;
    switch (typeflag) {
    case TYPE_HARD_LINK:
        return ENTRY_TYPE_HARDLINK;
    case TYPE_SYMBOLIC_LINK:
        return ENTRY_TYPE_SYMLINK;
    case TYPE_CHARACTER_DEVICE:
        return ENTRY_TYPE_CHAR_DEVICE;
    case TYPE_BLOCK_DEVICE:
        return ENTRY_TYPE_BLOCK_DEVICE;
    case TYPE_DIRECTORY:
    case TYPE_GNU_DUMPDIR:
        return ENTRY_TYPE_DIRECTORY;
    case TYPE_FIFO:
        return ENTRY_TYPE_FIFO;
    default:
        return ENTRY_TYPE_FILE;
    }
}

// The mtime field: octal, or base-256 in two's complement (negative times before 1970).
static bool header_mtime(const uint8_t* block, int64_t* mtime) {
    const uint8_t* field = tar_field(block, TAR_MTIME);
    const size_t width = TAR_FIELDS[TAR_MTIME].length;
    if (!(field[0] & 0x80)) {
        uint64_t value;
        bool valid = parse_number(field, width, &value);
        *mtime = static_cast<int64_t>(value);
        return valid;
    }
    // The first byte's low 7 bits are the top of the value, bit 6 its sign.
    int64_t value = (field[0] & 0x7F) - ((field[0] & 0x40) ? 128 : 0);
    for (size_t i = 1; i < width; ++i) {
        if (value > INT64_MAX / 256 || value < INT64_MIN / 256) return false;
        value = value * 256 + field[i];
    }
    *mtime = value;
    return true;
}

// A regular entry (file, directory, link or anything else) under its final name and size:
// its facts go to the sink, which creates it. Link targets and times come, as names do,
// from a pax record first, then from a GNU "K" header, then from the header itself.
static void start_entry(TarState& tar, const uint8_t* block, char* name) {
    tar.kind = ENTRY_DISCARD;
    if (tar.refuse_next) return;
    EntryFacts facts{};
    // A link entry's name with a trailing "/" is a link all the same.
    facts.type = entry_type(static_cast<char>(*tar_field(block, TAR_TYPEFLAG)), name);
    facts.name = name;
    header_link_name(block, tar.link_name);
    facts.link_target = tar.link_name;
    if (tar.long_link) facts.link_target = tar.long_link;
    if (tar.pax_records && tar.pax.linkpath) facts.link_target = tar.pax.linkpath;
    uint64_t value;
    facts.mode_valid =
        parse_number_strict(tar_field(block, TAR_MODE), TAR_FIELDS[TAR_MODE].length, &value);
    facts.mode = static_cast<uint32_t>(value & 07777);
    facts.mtime_valid = header_mtime(block, &facts.mtime);
    if (tar.pax_records && tar.pax.has_mtime) {
        facts.mtime = tar.pax.mtime;
        facts.mtime_nanoseconds = tar.pax.mtime_nanoseconds;
        facts.mtime_valid = true;
    }
    facts.size = tar.sparse.active ? tar.sparse.real_size : tar.entry_size;
    facts.incremental =
        *tar_field(block, TAR_TYPEFLAG) == TYPE_GNU_DUMPDIR || (tar.pax_records && tar.pax.dumpdir);
    OutputResult begun = tar.sink->begin_entry(facts);
    if (begun == OUTPUT_OK && facts.type != ENTRY_TYPE_DIRECTORY) tar.kind = ENTRY_FILE;
    if (begun == OUTPUT_FAILED) tar.write_failed = true; // the sink ended the run here
}

static void start_extension(TarState& tar, const uint8_t* block, char typeflag) {
    header_name(block, tar.header_name);
    tar.kind = ENTRY_DISCARD;
    if (typeflag == TYPE_PAX_EXTENDED || typeflag == TYPE_SOLARIS_EXTENDED) {
        // Read record by record whatever its length: only the records used are kept.
        tar.pax_scan = PaxScan{};
        tar.kind = ENTRY_PAX;
        return;
    }
    if (typeflag != TYPE_GNU_LONG_NAME && typeflag != TYPE_GNU_LONG_LINK) return;
    if (tar.entry_size > EXTENDED_DATA_LIMIT) {
        refuse_extension(tar, Message::EXTENDED_TOO_LONG);
        return;
    }
    tar.kind = typeflag == TYPE_GNU_LONG_NAME ? ENTRY_LONG_NAME : ENTRY_LONG_LINK;
}

static bool all_zero(const uint8_t* block) {
    for (uint32_t i = 0; i < TAR_BLOCK_SIZE; ++i)
        if (block[i]) return false;
    return true;
}

static void report_damage(TarState& tar) {
    report(*tar.reporter, Message::DAMAGED);
    tar.invalid_blocks = 0;
}

static void begin_regular_entry(TarState& tar, const uint8_t* block);

static void process_header(TarState& tar, const uint8_t* block) {
    bool nonzero_before = tar.nonzero_seen;
    if (all_zero(block)) {
        // Only a block of 512 zero bytes is a zero block. Damage skipped since the last
        // header is reported here, once a header has been seen, so that a damaged last
        // entry is not lost silently.
        if (tar.invalid_blocks && tar.valid_header_seen && !tar.end_seen) report_damage(tar);
        // Zero blocks with no damage before them are the archive's end: junk after them
        // (even when more zero padding follows) lies outside the archive.
        if (tar.invalid_blocks == 0) tar.end_seen = true;
        return;
    }
    tar.nonzero_seen = true;
    if (!header_valid(block)) {
        ++tar.invalid_blocks;
        return;
    }
    // A valid header that no extension header came before begins an entry's headers: the
    // walk can be taken up again here.
    if (!tar.extension_pending) {
        uint64_t flags = (tar.valid_header_seen ? RESUME_VALID_SEEN : 0) |
                         (nonzero_before ? RESUME_NONZERO_SEEN : 0) |
                         (tar.end_seen ? RESUME_END_SEEN : 0);
        tar.sink->entry_headers(ResumePoint{tar.block_offset, {tar.invalid_blocks, flags}});
    }
    if (tar.invalid_blocks) report_damage(tar);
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
    case TYPE_SOLARIS_EXTENDED:
        tar.extension_pending = true;
        [[fallthrough]];
    case TYPE_PAX_GLOBAL:
    case TYPE_GNU_VOLUME:
    case TYPE_SOLARIS_ACL: // metadata of the entry after it, consumed by its own size
        start_extension(tar, block, typeflag);
        return;
    case TYPE_GNU_SPARSE:
        sparse_reset(tar.sparse, *tar.memory);
        tar.sparse.active = true;
        tar.sparse_malformed =
            !parse_number(block + GNU_SPARSE_REAL_SIZE, 12, &tar.sparse.real_size) ||
            !sparse_add_gnu_entries(tar.sparse, *tar.memory, block + GNU_SPARSE_MAP,
                                    GNU_SPARSE_MAP_ENTRIES);
        if (block[GNU_SPARSE_IS_EXTENDED]) { // the entry starts after its extension blocks
            std::memcpy(tar.held_header, block, TAR_BLOCK_SIZE);
            tar.sparse_extensions = true;
            tar.entry_written = AWAITING_HEADER;
            return;
        }
        break;
    default:
        break;
    }
    begin_regular_entry(tar, block);
}

// An old GNU sparse extension block: more of the map of the "S" header before it.
static void sparse_extension(TarState& tar, const uint8_t* block) {
    if (!sparse_add_gnu_entries(tar.sparse, *tar.memory, block, GNU_SPARSE_EXTENSION_ENTRIES))
        tar.sparse_malformed = true;
    if (block[GNU_SPARSE_EXTENSION_IS_EXTENDED]) return;
    tar.sparse_extensions = false;
    tar.entry_written = 0;
    begin_regular_entry(tar, tar.held_header);
}

// An entry's name: the header's (ustar prefix and name), else a GNU long name, else a pax
// path, else for a pax sparse file its GNU.sparse.name. buffer holds TAR_NAME_MAX bytes.
static char* entry_name(TarState& tar, const uint8_t* block, char* buffer, bool pax_sparse) {
    header_name(block, buffer);
    char* name = buffer;
    if (tar.long_name) name = tar.long_name;
    if (tar.pax_records && tar.pax.path) name = tar.pax.path;
    if (pax_sparse && tar.pax.sparse_name) name = tar.pax.sparse_name;
    return name;
}

// The 1.0 sparse file held while its map was read: made now, unless the map is malformed
// or needs more data than the entry holds (then nothing is made at its name).
static void begin_held_entry(TarState& tar, bool map_read) {
    char name_buffer[TAR_NAME_MAX];
    char* name = entry_name(tar, tar.held_header, name_buffer, true);
    if (map_read && sparse_map_fits(tar.sparse, tar.entry_size)) {
        start_entry(tar, tar.held_header, name);
    } else {
        report(*tar.reporter, Message::BAD_EXTENDED_HEADER, name);
        tar.kind = ENTRY_DISCARD;
    }
    if (tar.kind != ENTRY_FILE) sparse_reset(tar.sparse, *tar.memory);
    forget_overrides(tar);
}

// The entry of a header that is no extension header, once every header before its data
// is read: its name, size and map come from the header and the extension headers before.
static void begin_regular_entry(TarState& tar, const uint8_t* block) {
    char typeflag = static_cast<char>(*tar_field(block, TAR_TYPEFLAG));
    bool refused_map = tar.sparse.active && tar.sparse_malformed;
    bool pax_sparse = false;
    if (tar.pax_records) {
        if (tar.pax.has_size) tar.entry_size = tar.pax.size;
        if (!tar.sparse.active) {
            int sparse = sparse_from_pax(tar.sparse, *tar.memory, tar.pax_records, tar.pax_length);
            if (sparse < 0) refused_map = true;
            pax_sparse = sparse != 0;
        }
    }
    char name_buffer[TAR_NAME_MAX];
    char* name = entry_name(tar, block, name_buffer, pax_sparse);
    // A map that is out of order, overlapping, beyond the real size or that needs more data
    // than the entry holds refuses the entry.
    if (tar.sparse.active && tar.sparse.phase == SPARSE_DATA &&
        (!sparse_map_valid(tar.sparse) || !sparse_map_fits(tar.sparse, tar.entry_size)))
        refused_map = true;
    // Links, devices, directories and FIFOs carry no data, whatever their size field (or a
    // pax size) says, nor does a regular file marked as a directory. Every other typeflag
    // keeps its data whatever its name: a GNU incremental directory carries the list of its
    // names, an entry of a typeflag unknown here its content.
    if ((typeflag >= TYPE_HARD_LINK && typeflag <= TYPE_FIFO) || marks_directory(typeflag, name))
        tar.entry_size = 0;
    if (*name == '\0' && !tar.refuse_next) {
        // No name at all (empty name field and prefix, no long name): nothing can be made
        // of it, and its data is consumed by its size like that of any refused entry.
        report(*tar.reporter, Message::UNSAFE_PATH, name);
        tar.kind = ENTRY_DISCARD;
    } else if (refused_map && !tar.refuse_next) {
        report(*tar.reporter, Message::BAD_EXTENDED_HEADER, name);
        tar.kind = ENTRY_DISCARD;
    } else if (tar.sparse.active && tar.sparse.phase == SPARSE_MAP_TEXT && !tar.refuse_next &&
               entry_type(typeflag, name) == ENTRY_TYPE_FILE) {
        // A 1.0 map opens the data: the file is made once it is read (begin_held_entry), so
        // that a malformed map leaves nothing at the entry's name.
        std::memcpy(tar.held_header, block, TAR_BLOCK_SIZE);
        tar.kind = ENTRY_SPARSE_MAP;
        tar.extension_pending = false;
        return;
    } else {
        start_entry(tar, block, name);
    }
    if (tar.kind != ENTRY_FILE) sparse_reset(tar.sparse, *tar.memory);
    forget_overrides(tar);
}

static void finish_entry(TarState& tar) {
    switch (tar.kind) {
    case ENTRY_SPARSE_MAP: // the data ended inside the map
        begin_held_entry(tar, false);
        break;
    case ENTRY_FILE:
        if (tar.sink->end_entry() != OUTPUT_OK) tar.write_failed = true;
        sparse_reset(tar.sparse, *tar.memory);
        break;
    case ENTRY_LONG_NAME:
    case ENTRY_LONG_LINK: {
        char* name = take_extended(tar);
        if (!name) {
            refuse_extension(tar, Message::NO_MEMORY);
            break;
        }
        char*& kept = tar.kind == ENTRY_LONG_NAME ? tar.long_name : tar.long_link;
        release(*tar.memory, kept);
        kept = name;
        if (*name == '\0') { // an empty long name: the entry keeps its own header field
            release(*tar.memory, name);
            kept = nullptr;
        }
        break;
    }
    case ENTRY_PAX: {
        if (pax_scan_end(tar.pax_scan) != PAX_SCAN_OK) {
            release(*tar.memory, tar.extended);
            tar.extended = nullptr;
            tar.extended_fill = tar.extended_capacity = 0;
            release(*tar.memory, tar.pax_records);
            tar.pax_records = nullptr;
            report(*tar.reporter, Message::BAD_EXTENDED_HEADER, tar.header_name);
            break;
        }
        size_t length = tar.extended_fill;
        char* records = take_extended(tar);
        if (!records) {
            refuse_extension(tar, Message::NO_MEMORY);
            break;
        }
        release(*tar.memory, tar.pax_records);
        tar.pax_records = nullptr;
        if (!parse_pax_records(records, length, &tar.pax)) {
            report(*tar.reporter, Message::BAD_EXTENDED_HEADER, tar.header_name);
            release(*tar.memory, records);
            tar.pax = PaxOverrides{};
            break;
        }
        tar.pax_records = records;
        tar.pax_length = length;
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

// The kept records of a pax header go where long names are gathered.
static bool keep_pax_bytes(void* context, const char* bytes, size_t length) {
    return gather_extended(*static_cast<TarState*>(context),
                           reinterpret_cast<const uint8_t*>(bytes), static_cast<uint32_t>(length));
}

// Gives up the extension header being gathered: reported, and its entry skipped.
static void drop_extended(TarState& tar, Message why) {
    release(*tar.memory, tar.extended);
    tar.extended = nullptr;
    tar.extended_fill = tar.extended_capacity = 0;
    refuse_extension(tar, why);
    tar.kind = ENTRY_DISCARD;
}

static void consume_data(TarState& tar, const uint8_t* data, uint32_t n) {
    switch (tar.kind) {
    case ENTRY_FILE:
        write_entry_data(tar, data, n);
        break;
    case ENTRY_SPARSE_MAP: {
        size_t used = 0;
        int map = sparse_read_map(tar.sparse, *tar.memory, data, n, &used);
        if (map == SPARSE_MAP_MORE) break;
        begin_held_entry(tar, map == SPARSE_MAP_DONE);
        if (tar.kind == ENTRY_FILE && used < n) write_entry_data(tar, data + used, n - used);
        break;
    }
    case ENTRY_PAX:
        switch (
            pax_scan(tar.pax_scan, reinterpret_cast<const char*>(data), n, keep_pax_bytes, &tar)) {
        case PAX_SCAN_TOO_LONG:
            drop_extended(tar, Message::EXTENDED_TOO_LONG);
            break;
        case PAX_SCAN_NO_MEMORY:
            drop_extended(tar, Message::NO_MEMORY);
            break;
        default: // a malformed record is reported once the header's data is through
            break;
        }
        break;
    case ENTRY_LONG_NAME:
    case ENTRY_LONG_LINK:
        if (!gather_extended(tar, data, n)) {
            release(*tar.memory, tar.extended);
            tar.extended = nullptr;
            tar.extended_fill = tar.extended_capacity = 0;
            refuse_extension(tar, Message::NO_MEMORY);
            tar.kind = ENTRY_DISCARD;
        }
        break;
    case ENTRY_DISCARD:
        break;
    }
}

int tar_consume(TarState& tar, const uint8_t* chunk, uint32_t length) {
    uint64_t base = tar.consumed;
    tar.consumed += length;
    uint32_t offset = 0;
    while (offset < length && !tar.write_failed) {
        uint32_t left = length - offset;
        if (tar.padding_left) {
            uint32_t n = left < tar.padding_left ? left : tar.padding_left;
            tar.padding_left -= n;
            offset += n;
            continue;
        }
        if (tar.entry_written == AWAITING_HEADER) {
            const uint8_t* block;
            tar.block_offset = base + offset - tar.header_fill;
            if (tar.header_fill == 0 && left >= TAR_BLOCK_SIZE) {
                block = chunk + offset;
                offset += TAR_BLOCK_SIZE;
            } else {
                uint32_t n = TAR_BLOCK_SIZE - tar.header_fill;
                if (n > left) n = left;
                std::memcpy(tar.header_block + tar.header_fill, chunk + offset, n);
                tar.header_fill += n;
                offset += n;
                if (tar.header_fill < TAR_BLOCK_SIZE) return TAR_OK;
                tar.header_fill = 0;
                block = tar.header_block;
            }
            if (tar.sparse_extensions)
                sparse_extension(tar, block);
            else
                process_header(tar, block);
            if (tar.entry_written == 0 && tar.entry_size == 0) finish_entry(tar);
            continue;
        }
        uint64_t remaining = tar.entry_size - tar.entry_written;
        uint32_t n = remaining < left ? static_cast<uint32_t>(remaining) : left;
        consume_data(tar, chunk + offset, n);
        tar.entry_written += n;
        offset += n;
        // A file whose data could not be written is never completed (its time and mode
        // would make it look whole); it is left to be abandoned.
        if (tar.entry_written == tar.entry_size && !tar.write_failed) finish_entry(tar);
    }
    return tar.write_failed ? TAR_WRITE_FAILED : TAR_OK;
}

bool tar_finish(TarState& tar, bool input_failed) {
    // Blocks that failed the checksum after the last header, with no zero block after
    // them, are the damaged last entry (or junk where the rest of the archive should be).
    if (tar.invalid_blocks && tar.valid_header_seen && !tar.end_seen) report_damage(tar);
    // A partial block at the end is harmless only when it is all zero and follows the
    // zero block that ends the archive; before any header, the input is no tar at all.
    bool cut_header = false;
    for (uint32_t i = 0; i < tar.header_fill; ++i) cut_header |= tar.header_block[i] != 0;
    if (cut_header && !tar.valid_header_seen) tar.nonzero_seen = true;
    cut_header = tar.valid_header_seen && tar.header_fill && (cut_header || !tar.end_seen);
    tar.header_fill = 0;
    // Cut inside the padding after an entry's data, or after an extension header whose
    // entry never came: the rest of the archive is lost all the same.
    bool cut_between =
        tar.padding_left || (tar.extension_pending && !tar.end_seen) || tar.sparse_extensions;
    tar.sparse_extensions = false;
    if (tar.entry_written != AWAITING_HEADER || input_failed || cut_header || cut_between) {
        report(*tar.reporter, Message::UNEXPECTED_END);
        if (tar.kind == ENTRY_FILE) tar.sink->abandon_entry();
        tar.kind = ENTRY_DISCARD;
        tar.entry_written = AWAITING_HEADER;
    }
    tar.padding_left = 0;
    tar.extension_pending = false;
    return !tar.valid_header_seen && tar.nonzero_seen;
}

bool looks_like_tar(InputStream& input_stream) {
    uint8_t block[TAR_BLOCK_SIZE] = {};
    input_read(input_stream, block, TAR_BLOCK_SIZE);
    if (!header_valid(block)) return false;
    return input_rewind(input_stream);
}
