// tar_builder.h: hand-made tar archives for tests. TarHeader writes every field of a
// 512-byte header block raw or in its usual form (octal, base-256, POSIX or GNU magic,
// checksum as unsigned or signed sum or deliberately wrong); the free functions build
// whole entries and archives as strings. Also: feeding an archive to the tar consumer
// in-process, in chunks, inside a temporary directory.
#pragma once

#include "common/memory.h"
#include "support/patterns.h" // byte_pattern
#include "support/run_vorlix.h"
#include "tar/path_resolver.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t TAR_BLOCK_BYTES = 512;

// How TarHeader::block() fills the chksum field (offset 148, 8 bytes).
enum ChecksumForm : int {
    CHECKSUM_UNSIGNED, // sum of the bytes taken unsigned, "%06o\0 " as POSIX archivers write it
    CHECKSUM_SIGNED,   // sum of the bytes taken as signed chars, as some old archivers wrote it
    CHECKSUM_BAD,      // the unsigned sum plus one
    CHECKSUM_AS_SET,   // leave the field as set with raw()
};

// The fields of a POSIX ustar header (offset, width), written out here rather than taken
// from the reader, so that headers are built to the format and not to the code under test.
struct HeaderField {
    size_t offset;
    size_t width;
};
namespace tar_fields {
constexpr HeaderField name{0, 100}, mode{100, 8}, uid{108, 8}, gid{116, 8}, size{124, 12},
    mtime{136, 12}, chksum{148, 8}, typeflag{156, 1}, linkname{157, 100}, magic{257, 6},
    version{263, 2}, uname{265, 32}, gname{297, 32}, devmajor{329, 8}, devminor{337, 8},
    prefix{345, 155};
} // namespace tar_fields

class TarHeader {
  public:
    // A POSIX ustar header ("ustar\0" "00") for a regular file of the given name and size,
    // mode 0644, owner 0, mtime 0.
    explicit TarHeader(std::string_view name = "", uint64_t size = 0, char typeflag = '0');

    // Writes bytes at a field's start and zero-fills the rest of the field; bytes longer
    // than the field are cut to its width.
    TarHeader& field(HeaderField f, std::string_view bytes);
    // Writes bytes at any offset, touching nothing else.
    TarHeader& raw(size_t offset, std::string_view bytes);

    TarHeader& name(std::string_view n) { return field(tar_fields::name, n); }
    TarHeader& prefix(std::string_view p) { return field(tar_fields::prefix, p); }
    TarHeader& linkname(std::string_view l) { return field(tar_fields::linkname, l); }
    TarHeader& typeflag(char t) { return raw(tar_fields::typeflag.offset, std::string(1, t)); }
    // The size as 11 octal digits and a zero byte.
    TarHeader& size(uint64_t value);
    // The size in base-256: 0x80 then the value big-endian in the remaining 11 bytes.
    TarHeader& size_base256(uint64_t value);
    // A negative size in base-256 (two's complement over the 12 bytes, first byte 0xFF).
    TarHeader& size_base256_negative(int64_t value);

    TarHeader& magic_posix(); // "ustar\0" "00": the prefix field is part of the name
    TarHeader& magic_gnu();   // "ustar  \0": the prefix bytes hold other things
    TarHeader& magic_none();  // old v7 header: magic and everything after it zero

    TarHeader& checksum(ChecksumForm form) {
        form_ = form;
        return *this;
    }

    // The finished 512-byte block.
    std::string block() const;

  private:
    std::string bytes_;
    ChecksumForm form_ = CHECKSUM_UNSIGNED;
};

// The checksum of a block: its bytes summed unsigned or as signed chars, the chksum field
// counted as eight spaces.
int64_t checksum_of(const std::string& block, bool signed_bytes);

// Octal digits of value, zero-padded to width digits.
std::string octal(uint64_t value, size_t width);

// Zero bytes up to the next multiple of 512 after length bytes.
std::string padding_after(size_t length);
// count blocks of zero bytes (two of them end an archive).
std::string zero_blocks(size_t count);

// A header followed by data and the padding of its last block. The header's size field
// is left as the caller set it, so that it may disagree with the data on purpose.
std::string tar_entry(const TarHeader& header, std::string_view data);
// A regular file entry (typeflag "0") with the data's length as its size.
std::string file_entry(std::string_view name, std::string_view data);
// A directory entry (typeflag "5", size 0).
std::string dir_entry(std::string_view name);

// A GNU long-name ("L") or long-link ("K") header under the name "././@LongLink", GNU
// magic, whose data is text and a terminating zero byte.
std::string gnu_long_header(std::string_view text, char typeflag = 'L');

// One pax record, "LENGTH KEY=VALUE\n", LENGTH counting the whole record including itself.
std::string pax_record(std::string_view key, std::string_view value);
// A pax extended ("x") or global ("g") header carrying the given records as its data.
std::string pax_header(std::string_view records, char typeflag = 'x',
                       std::string_view name = "PaxHeader/entry");

// What one in-process run of the tar consumer left behind.
struct ConsumeResult {
    std::vector<std::string> lines; // standard output, one entry per line
    unsigned reported;              // lines reported, after tar_finish
    bool not_tar;                   // what tar_finish returned
    Tree tree;                      // the directory's contents afterwards
};

// Runs tar_start, tar_consume over the archive cut at the given offsets (ascending,
// each within the archive; empty for one whole chunk), and tar_finish(false), with dir as
// the current directory (restored afterwards) and standard output captured. memory, when
// given, is the heap seam of the run (a failing allocator, say).
// method chooses how the file output resolves paths beneath dir.
ConsumeResult consume_split(const TempDir& dir, const std::string& archive,
                            const std::vector<size_t>& cuts, Memory* memory = nullptr,
                            ResolveMethod method = BENEATH_AUTO);
// The same with chunks of chunk_size bytes (the last one shorter); 0 means one chunk.
ConsumeResult consume_chunked(const TempDir& dir, const std::string& archive, size_t chunk_size,
                              Memory* memory = nullptr, ResolveMethod method = BENEATH_AUTO);
// One whole chunk, in a fresh temporary directory.
ConsumeResult consume_fresh(const std::string& archive);

// Removes everything inside path, leaving path itself (so one directory serves many runs).
void empty_directory(const std::string& path);

// Checks a run against the tree and output lines wanted, and that the reported count
// counts every message line (those beginning "vorlix: "); what names the case.
void check_outcome(const std::string& what, const ConsumeResult& got, const Tree& want_tree,
                   const std::vector<std::string>& want_lines);

// A relative path of exactly length bytes made of directory names of at most 200 bytes
// (so that each fits NAME_MAX), ending in a file name.
std::string long_path(size_t length, char fill = 'p');

// Standard output lines of a run, joined for failure messages.
std::string joined_lines(const std::vector<std::string>& lines);
// A tree in one line per path, for failure messages.
std::string describe_tree(const Tree& tree);
