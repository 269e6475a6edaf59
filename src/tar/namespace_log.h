// namespace_log.h: what the file output tells of its steps on the file system's namespace
// (the directories it opens and changes, the names it makes, the steps that cannot be
// taken back), to whoever must be able to undo them. The single-threaded run gives no
// log; the threaded output keeps a journal of these steps while files before them are
// still being written (threaded_output.h).
//
// Directories are named by the descriptor the file output holds for them, from opened()
// to closing(); a descriptor number may come back for another directory after closing().
#pragma once

class NamespaceLog {
  public:
    // dir_fd now names a directory; fresh: the run has just made it (mkdir, 0777 less the
    // umask), so whatever is in it and its time are the run's.
    virtual void opened(int dir_fd, bool fresh) = 0;
    // dir_fd is about to be closed: true when the log keeps it instead (and closes it
    // itself), so that the caller must not.
    virtual bool closing(int dir_fd) = 0;
    // An entry is about to be made in dir_fd (or what stands at a name in it removed).
    virtual void changing(int dir_fd) = 0;
    // dir_fd's own bits and time are about to be set.
    virtual void fixing(int dir_fd) = 0;
    // Something new stands at leaf in dir_fd (a directory, or anything else).
    virtual void made(int dir_fd, const char* leaf, bool directory) = 0;
    // dir_fd has just been given its own bits and time.
    virtual void fixed(int dir_fd) = 0;
    // What stands at a name is about to be removed, which nothing can take back: false when
    // the entry must not go on (the run is to take up again from an earlier point).
    virtual bool irreversible() = 0;
    // Making something failed for lack of room (ENOSPC, EDQUOT).
    virtual void out_of_room() = 0;

  protected:
    ~NamespaceLog() = default;
};
