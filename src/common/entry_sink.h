// entry_sink.h: how the tar walker hands entries to the stage that writes them to the file
// system. The walker knows the archive format; the sink knows the file system. The driver
// connects one to the other.
#pragma once

#include <cstddef>
#include <cstdint>

// What an entry is, from its header's typeflag (POSIX ustar, GNU) and its name.
enum EntryType : int {
    ENTRY_TYPE_FILE,         // "0", NUL, "7", and typeflags without a meaning of their own
    ENTRY_TYPE_DIRECTORY,    // "5", or a name ending in "/"
    ENTRY_TYPE_SYMLINK,      // "2"
    ENTRY_TYPE_HARDLINK,     // "1"
    ENTRY_TYPE_FIFO,         // "6"
    ENTRY_TYPE_CHAR_DEVICE,  // "3"
    ENTRY_TYPE_BLOCK_DEVICE, // "4"
};

// The facts of one entry, once its header and any extended headers before it are read.
struct EntryFacts {
    EntryType type;
    char* name;                 // as the archive gives it, zero-terminated; the sink may edit it
    const char* link_target;    // symbolic and hard links: the target as stored; else nullptr
    uint32_t mode;              // the mode field's bits (mode & 07777) when mode_valid
    bool mode_valid;            // the mode field holds a valid number
    int64_t mtime;              // seconds since the epoch (negative before 1970) when mtime_valid
    uint32_t mtime_nanoseconds; // 0 .. 999999999 (a pax mtime's fraction)
    bool mtime_valid;
    uint64_t size; // bytes of content that follow in write_data calls (a sparse file's real size)
    // A directory of a GNU incremental dump ("D"). Such archives list every directory
    // before any file, so directory times can only be set once the run ends.
    bool incremental;
};

// Where the headers of an entry begin in the archive, with what the walker had seen there:
// enough for the walker to take the archive up again from that point (tar_resume). Sinks
// keep it without looking inside.
struct ResumePoint {
    uint64_t offset;    // of the entry's first header block in the archive's byte stream
    uint64_t walker[2]; // the walker's own
};

enum OutputResult : int {
    OUTPUT_OK = 0,      // go on
    OUTPUT_SKIPPED = 1, // begin_entry created nothing (reported, or silently for an empty
                        // name); the walker consumes the entry's data and drops it
    OUTPUT_FAILED = 2,  // a write failed (reported): the run ends with status 2
};

class EntrySink {
  public:
    // The headers of the next entry begin here (before anything of them is reported).
    virtual void entry_headers(const ResumePoint& point) { (void)point; }
    // A new entry. After OUTPUT_OK its content (if any) arrives through write_data, then
    // end_entry or abandon_entry follows.
    virtual OutputResult begin_entry(EntryFacts& facts) = 0;
    // length bytes of the entry's content starting at byte `offset`. Offsets ascend; a gap
    // between the end of one call and the offset of the next is a hole (zeros).
    virtual OutputResult write_data(uint64_t offset, const uint8_t* data, size_t length) = 0;
    // All content given: the entry is completed (its size, times and mode applied, closed).
    virtual OutputResult end_entry() = 0;
    // The archive ended inside the entry: close what is open, keep what was written.
    virtual void abandon_entry() = 0;
    // The run ends, normally or after an error: work held back until now is done.
    virtual void finish() = 0;

  protected:
    ~EntrySink() = default;
};
