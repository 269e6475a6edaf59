// directory_fixups.h: the bits and times directories get once extraction is done with them,
// in one list. A directory entry's POSIX ustar mode and mtime fields (or a pax "mtime") are
// applied when the walk leaves the directory, so that making its entries does not change
// them again; in a GNU incremental dump, which lists every directory before any file, they
// are applied at the end of the run, deepest first.
//
// The list holds the at-end records first, in the order they were recorded, then the
// on-leaving ones, which are the last entry and its ancestors, shallowest first: the walk
// leaves them from the top. A record names its directory by the first `end` bytes of the
// current path (on leaving: the walk is still inside it) or by its whole path (at the end).
#pragma once

#include "common/memory.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

enum FixupWhen : uint8_t {
    FIXUP_ON_LEAVING, // when the walk leaves the directory
    FIXUP_AT_END,     // at the end of the run
};

struct DirectoryFixup {
    FixupWhen when;
    size_t end;    // FIXUP_ON_LEAVING: the first `end` bytes of the current path
    char* path;    // FIXUP_AT_END: the whole path (heap, the list's)
    uint32_t mode; // permission bits, the umask applied, when set_mode
    bool set_mode;
    bool set_time;
    timespec mtime;
};

// The on-leaving records and the at-end count of a list at one moment (see mark/restore).
struct FixupMark {
    DirectoryFixup* leaving = nullptr; // copies (heap, the mark's)
    size_t leaving_count = 0;
    size_t leaving_capacity = 0;
    size_t at_end_count = 0;
    DirectoryFixup at_end_last{}; // the last at-end record, which a later one may replace
    bool deferring = false;
};

class DirectoryFixups {
  public:
    explicit DirectoryFixups(Memory& memory) : memory_(memory) {}
    DirectoryFixups(const DirectoryFixups&) = delete;
    DirectoryFixups& operator=(const DirectoryFixups&) = delete;
    ~DirectoryFixups() { clear(); }

    // Records the fix-up of the directory that the first `end` bytes of path name; one
    // recorded just before for the same directory is replaced. A record that sets
    // nothing only drops that one. False when the heap refuses.
    bool record(const char* path, size_t end, const DirectoryFixup& fixup);
    // From now on every record waits for the end of the run; the on-leaving ones (named by
    // path) wait too. False when the heap refuses (the records that could not move are
    // dropped).
    bool defer_all(const char* path);
    bool deferring() const { return deferring_; }

    // The deepest on-leaving record whose directory is not within the first `common` bytes
    // of the path, taken off the list (*out); false when there is none.
    bool take_left(size_t common, DirectoryFixup* out);
    // Whether the deepest on-leaving record is for the first `end` bytes of the path.
    bool leaving_at(size_t end) const;
    // The next record to apply at the end of the run: on-leaving ones from the deepest,
    // then at-end ones, the deepest first (the later first among equals); false when
    // none is left. The caller releases out->path (release_path).
    bool take_at_end(DirectoryFixup* out);
    void release_path(char* path) { release(memory_, path); }

    // Everything dropped.
    void clear();

    // The list as it stands, into mark (whose copies grow on the heap); false when the heap
    // refuses. restore() puts the list back as it stood then: at-end records recorded since
    // go, the on-leaving ones are the mark's again.
    bool mark(FixupMark& mark) const;
    void restore(const FixupMark& mark);
    void release_mark(FixupMark& mark);

  private:
    bool room(size_t count);

    Memory& memory_;
    DirectoryFixup* records_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    size_t at_end_ = 0; // records_[0 .. at_end_) wait for the end; the rest are on leaving
    bool deferring_ = false;
    bool sorted_ = false; // the at-end records are in the order take_at_end takes them
};
