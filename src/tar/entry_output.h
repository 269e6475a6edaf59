// entry_output.h: creating the directories and files that tar entries name, under the
// current directory, and the path rules that keep every entry inside it. FileOutput is the
// EntrySink the driver gives the tar walker.
#pragma once

#include "common/entry_sink.h"
#include "common/report.h"

// Result of checking an entry name before it reaches the file system.
enum NameCheck : int {
    NAME_USABLE = 0, // *usable points into the name: leading "/" characters removed
    NAME_EMPTY = 1,  // nothing is left once leading "/" are removed: skipped silently
    NAME_UNSAFE = 2, // a ".." path element: refused and reported with the name
};

// Removes leading "/" characters and refuses any ".." element.
NameCheck check_entry_name(char* name, char** usable);

// Creates one directory (a trailing "/" is ignored). An existing directory is not an
// error; any other failure is reported. With parents, missing parent directories are
// created first.
void make_directory(Reporter& reporter, char* path, bool parents);

// Creates every directory named by a prefix of path that ends before a "/".
void make_parent_directories(Reporter& reporter, char* path);

// Opens name for writing, creating missing parent directories, emptying an existing file
// and replacing an existing symbolic link rather than writing through it. Returns the
// descriptor, or -1 when the file could not be created (already reported with the name).
int open_output_file(Reporter& reporter, char* name);

// Writes entries into the current directory.
class FileOutput final : public EntrySink {
  public:
    explicit FileOutput(Reporter& reporter) : reporter_(reporter) {}
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput();

    OutputResult begin_entry(EntryFacts& facts) override;
    OutputResult write_data(uint64_t offset, const uint8_t* data, size_t length) override;
    OutputResult end_entry() override;
    void abandon_entry() override;
    void finish() override;

  private:
    Reporter& reporter_;
    int fd_ = -1; // the file being written, between begin_entry and end_entry
};
