// entry_output.h: creating the directories and files that tar entries name, under the
// current directory, and the path rules that keep every entry inside it.
#pragma once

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
void make_directory(char* path, bool parents);

// Creates every directory named by a prefix of path that ends before a "/".
void make_parent_directories(char* path);

// Opens name for writing, creating missing parent directories, emptying an existing file
// and replacing an existing symbolic link rather than writing through it. Returns the
// descriptor, or -1 when the file could not be created (already reported with the name).
int open_output_file(char* name);
