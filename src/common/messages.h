// messages.h: every message the program prints, by code, and its text: the one table the
// program prints from and the tests check against. A message that concerns a name (an
// entry's, a directory's, the archive's path) is followed by a line holding that name
// (print_name's form); for an archive that cannot be opened, the line goes on with ": "
// and the reason (strerror's text).
#pragma once

#include <cstddef>
#include <cstdint>

enum class Message : uint8_t {
    CANT_OPEN_INPUT,        // the archive cannot be opened (its path and why follow)
    NOT_AN_ARCHIVE,         // none of the formats read, or compressed data that is not tar
    NO_MEMORY,              // a buffer could not be allocated
    NO_MEMORY_WRITE_BUFFER, // the decoder's staging buffer could not be allocated
    BAD_COMPRESSED_DATA,    // invalid DEFLATE, zstd, xz or bzip2 data
    CANT_HANDLE_GZ,         // a gzip member refused (flags, method, header CRC)
    UNEXPECTED_END,         // the input ended inside compressed data or the archive
    CANT_READ_CRC,          // the gzip trailer is missing or cut short
    CRC_ERROR,              // the stored CRC-32 differs from the data's
    INFLATE_NO_MEMORY,      // a decoding table could not be allocated
    WRITE_FAILED,           // a write to an extracted file failed
    NO_DIRECTORY,           // a directory could not be made (its name follows)
    CANT_CREATE,            // a file, link or FIFO could not be made (its name follows)
    UNSAFE_PATH,            // a name leading outside the current directory (name follows)
    DAMAGED,                // blocks with bad checksums were skipped
    BAD_EXTENDED_HEADER,    // a malformed pax record or sparse map (name follows)
    EXTENDED_TOO_LONG,      // an extended header over its limit (name follows)
    XXH64_ERROR,            // a zstd frame's content checksum differs from the data's
    ZSTD_WINDOW_TOO_LARGE,  // a zstd frame asks for a window over the limit
    XZ_MEMORY_LIMIT,        // an xz stream needs more memory than the limit
};

struct MessageInfo {
    const char* text;
    bool takes_name; // a line with the name concerned follows
};

// Indexed by Message.
inline constexpr MessageInfo MESSAGES[] = {
    {"vorlix: error - can't open input file", true},
    {"vorlix: error - not a supported archive type", false},
    {"vorlix: error - can't allocate memory", false},
    {"vorlix: error - can't allocate memory for write buffer", false},
    {"vorlix: bad compressed data", false},
    {"vorlix: error - can't handle this type of .gz file", false},
    {"vorlix: error - unexpected end of file", false},
    {"vorlix: error - can't read stored crc", false},
    {"vorlix: error - broken file(s), crc32 error!", false},
    {"vorlix: error - inflate out of memory", false},
    {"vorlix: error - can't write file, disk full?", false},
    {"vorlix: error - unable to create directory", true},
    {"vorlix: error - can't create file, skipping file:", true},
    {"vorlix: error - unsafe path, skipping file:", true},
    {"vorlix: error - damaged archive, skipping to next header", false},
    {"vorlix: error - bad extended header, skipping file:", true},
    {"vorlix: error - extended header too long, skipping file:", true},
    {"vorlix: error - broken file(s), xxh64 error!", false},
    {"vorlix: error - zstd frame needs a window over 128 MiB", false},
    {"vorlix: error - xz stream needs over 256 MiB of memory", false},
};
inline constexpr size_t MESSAGE_COUNT = sizeof MESSAGES / sizeof MESSAGES[0];
static_assert(MESSAGE_COUNT == static_cast<size_t>(Message::XZ_MEMORY_LIMIT) + 1,
              "one text for every message");

inline const MessageInfo& message_info(Message message) {
    return MESSAGES[static_cast<size_t>(message)];
}
