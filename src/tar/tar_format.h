// tar_format.h: the 512-byte tar header block (POSIX ustar, with the GNU and pax
// typeflags this program understands) and the readers of its numeric fields.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t TAR_BLOCK_SIZE = 512;

// Header fields, offset and width in bytes (POSIX.1 ustar header).
struct TarFieldSpan {
    uint16_t offset;
    uint16_t length;
};
enum TarField : int {
    TAR_NAME,
    TAR_MODE,
    TAR_UID,
    TAR_GID,
    TAR_SIZE,
    TAR_MTIME,
    TAR_CHKSUM,
    TAR_TYPEFLAG,
    TAR_LINKNAME,
    TAR_MAGIC,
    TAR_VERSION,
    TAR_UNAME,
    TAR_GNAME,
    TAR_DEVMAJOR,
    TAR_DEVMINOR,
    TAR_PREFIX,
    TAR_FIELD_COUNT
};
constexpr TarFieldSpan TAR_FIELDS[TAR_FIELD_COUNT] = {
    {0, 100},   // name
    {100, 8},   // mode
    {108, 8},   // uid
    {116, 8},   // gid
    {124, 12},  // size
    {136, 12},  // mtime
    {148, 8},   // chksum
    {156, 1},   // typeflag
    {157, 100}, // linkname
    {257, 6},   // magic: "ustar\0" (POSIX) or "ustar " + " \0" (GNU)
    {263, 2},   // version
    {265, 32},  // uname
    {297, 32},  // gname
    {329, 8},   // devmajor
    {337, 8},   // devminor
    {345, 155}, // prefix (ustar only)
};

inline const uint8_t* tar_field(const uint8_t* block, TarField field) {
    return block + TAR_FIELDS[field].offset;
}

// Typeflags with a meaning here; every other value is extracted as a regular file.
constexpr char TYPE_REGULAR = '0';
constexpr char TYPE_REGULAR_OLD = '\0'; // v7 and other old archivers
constexpr char TYPE_CONTIGUOUS = '7';   // a regular file that its system stored contiguously
constexpr char TYPE_HARD_LINK = '1';
constexpr char TYPE_SYMBOLIC_LINK = '2';
constexpr char TYPE_CHARACTER_DEVICE = '3';
constexpr char TYPE_BLOCK_DEVICE = '4';
constexpr char TYPE_DIRECTORY = '5';
constexpr char TYPE_FIFO = '6';
constexpr char TYPE_GNU_LONG_NAME = 'L';
constexpr char TYPE_GNU_LONG_LINK = 'K';
constexpr char TYPE_GNU_VOLUME = 'V';
constexpr char TYPE_GNU_SPARSE = 'S';  // old GNU sparse file: the map in the header
constexpr char TYPE_GNU_DUMPDIR = 'D'; // GNU incremental directory: data lists its names
constexpr char TYPE_PAX_EXTENDED = 'x';
constexpr char TYPE_PAX_GLOBAL = 'g';
constexpr char TYPE_SOLARIS_EXTENDED = 'X'; // Solaris tar: pax records, read as "x"
constexpr char TYPE_SOLARIS_ACL = 'A';      // Solaris tar: the next entry's ACL text as data

// The old GNU sparse header (typeflag "S", GNU magic): four map entries of 24 bytes (12
// octal bytes of offset, 12 of size), a flag saying that extension blocks follow, the real
// size. Each extension block holds 21 entries and the same flag after them.
constexpr size_t GNU_SPARSE_MAP = 386;
constexpr size_t GNU_SPARSE_MAP_ENTRIES = 4;
constexpr size_t GNU_SPARSE_IS_EXTENDED = 482;
constexpr size_t GNU_SPARSE_REAL_SIZE = 483;
constexpr size_t GNU_SPARSE_EXTENSION_ENTRIES = 21;
constexpr size_t GNU_SPARSE_EXTENSION_IS_EXTENDED = 504;

// Names of up to this length are taken from GNU long-name and pax headers.
constexpr size_t EXTENDED_DATA_LIMIT = 1024 * 1024;

// Reads a numeric field within its width: leading spaces allowed, octal digits up to the
// first zero byte, space or other byte; or, when the first byte has its high bit set, the
// big-endian base-256 form. Returns false for a negative base-256 value or one that does
// not fit in 63 bits.
bool parse_number(const uint8_t* field, size_t width, uint64_t* value);

// The same for a field that must hold a number (the mode): false also when the octal
// digits are ended within the width by a byte other than a space or a zero byte ("zzzzzzz",
// "644z"). A field of spaces or zero bytes only is 0, as archivers write and read it.
bool parse_number_strict(const uint8_t* field, size_t width, uint64_t* value);

// Octal value of a field within its width (0 when it does not start with digits).
uint64_t parse_octal(const uint8_t* field, size_t width);

// True when the stored checksum equals the sum of the block's bytes with the chksum
// field counted as eight spaces, taking the bytes unsigned or (as old archivers did) signed.
bool header_checksum_ok(const uint8_t* block, uint64_t stored);

// True for a block that is a valid header (checksum and size field both good).
bool header_valid(const uint8_t* block);

// The entry name of a header: the ustar prefix joined with "/" in front of the name when
// the magic is POSIX "ustar\0" and the prefix is not empty; each field ends at its first
// zero byte or its width. out must hold TAR_NAME_MAX bytes.
constexpr size_t TAR_NAME_MAX = 155 + 1 + 100 + 1;
void header_name(const uint8_t* block, char* out);

// The linkname field, up to its first zero byte or its width. out must hold
// TAR_LINK_NAME_MAX bytes.
constexpr size_t TAR_LINK_NAME_MAX = 100 + 1;
void header_link_name(const uint8_t* block, char* out);

// A decimal number of at most 63 bits in text[0..length) (pax records, GNU sparse maps):
// digits only, at least one; leading zeros do not count toward the limit.
bool parse_decimal(const char* text, size_t length, uint64_t* value);
