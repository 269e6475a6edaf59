// entry_output.h: creating the directories, files, links and FIFOs that tar entries name,
// beneath the directory the run started in, with the permission bits and times the
// archive records. FileOutput is the EntrySink the driver gives the tar walker; it does
// everything on one thread, in archive order, and is the reference the threaded output
// (threaded_output.h) is built around.
//
// Its parts: the names and open directories (path_levels.h), the makers of each entry type
// (entry_makers.h) and the list of directory fix-ups (directory_fixups.h).
#pragma once

#include "common/entry_sink.h"
#include "common/memory.h"
#include "common/report.h"
#include "tar/directory_fixups.h"
#include "tar/namespace_log.h"
#include "tar/path_levels.h"
#include "tar/path_resolver.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

// A regular file taken over from the output once made (take_file): what end_entry would
// have done with it is the taker's to do.
struct TakenFile {
    int fd;
    uint64_t size;  // the size the file gets (a sparse file's real size)
    bool set_times; // times[] holds atime (now) and the entry's mtime
    timespec times[2];
};

// What the output holds between two entries, to be put back (FileOutput::restore).
struct OutputMark {
    PathBuffer path; // the last entry's path
    FixupMark fixups;
    bool set = false;
};

class FileOutput final : public EntrySink {
  public:
    // memory is the heap seam for the paths and records kept between entries (a seam of
    // its own when not given).
    explicit FileOutput(Reporter& reporter, Memory* memory = nullptr);
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    OutputResult begin_entry(EntryFacts& facts) override;
    OutputResult write_data(uint64_t offset, const uint8_t* data, size_t length) override;
    OutputResult end_entry() override;
    void abandon_entry() override;
    void finish() override;

    // How paths are resolved beneath the starting directory (tests run both methods).
    void set_resolve_method(ResolveMethod method) { levels_.resolver().method = method; }
    // Tells log of every step on the namespace from now on (null: nothing is told).
    void set_log(NamespaceLog* log);
    // The process's umask (& 0777), read once the output has started.
    uint32_t umask() const { return levels_.umask(); }

    // The regular file begin_entry has just made, taken over (true): the output forgets it,
    // and write_data and end_entry do nothing until the next entry.
    bool take_file(TakenFile* taken);
    // The errno of the last write that failed (write_data, end_entry).
    int write_error() const { return write_error_; }

    // Between two entries: the output's state into mark (false when the heap refuses), and
    // back to it. restore closes the open directories; the next entry opens what it needs.
    bool mark(OutputMark& mark);
    void restore(const OutputMark& mark);
    void release_mark(OutputMark& mark);

  private:
    OutputResult cannot_create();
    OutputResult begin_in_parent(int parent_fd, size_t parent_end, EntryFacts& facts);
    OutputResult make_hard_link(int parent_fd, const char* leaf, size_t parent_end,
                                const EntryFacts& facts);
    void leave_directories(size_t common);
    void apply_fixup(const DirectoryFixup& fixup);
    void apply_fixup_at(int fd, const DirectoryFixup& fixup);
    OutputResult write_failed();

    Reporter& reporter_;
    Memory own_memory_;
    Memory& memory_;
    NamespaceLog* log_ = nullptr;
    PathLevels levels_;
    DirectoryFixups fixups_;
    PathBuffer link_;        // a hard link's target, normalised
    const char* shown_ = ""; // the entry's name as reports show it (leading "/" removed)
    // The last entry made a directory of its own: where it ends in the path (SIZE_MAX: not),
    // so that an entry inside it opens a directory known to be fresh.
    size_t made_end_ = SIZE_MAX;

    // The regular file being written, between begin_entry and end_entry.
    int fd_ = -1;
    uint64_t file_size_ = 0;   // the size fd_ gets at end_entry (EntryFacts.size)
    uint64_t file_end_ = 0;    // the end of the last write to fd_
    timespec file_times_[2]{}; // atime and mtime for fd_, when file_times_valid_
    bool file_times_valid_ = false;
    int write_error_ = 0;
};
