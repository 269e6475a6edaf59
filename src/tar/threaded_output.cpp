// threaded_output.cpp: handing files on to writers, checkpoints, the journal of namespace
// steps, held diagnostics, retirement in order, and the squash after a failure.
#include "tar/threaded_output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool for_lack_of_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// A piece copied from the archive into the file, in the kernel where the file systems
// allow it (copy_file_range), else read and written; a short copy is taken up where it
// stopped. The archive ending before the piece does is a failed write: its bytes cannot
// be had.
bool copy_piece(const WriteJob& job, int* error) {
    auto from = static_cast<off_t>(job.source_offset);
    auto to = static_cast<off_t>(job.offset);
    size_t left = job.length;
    while (left > 0) {
        ssize_t copied = copy_file_range(job.source_fd, &from, job.fd, &to, left, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                           errno == ENOSYS || errno == EBADF))
            break; // not between these file systems: read and write it below
        if (copied <= 0) {
            *error = copied < 0 ? errno : EIO;
            return false;
        }
        left -= static_cast<size_t>(copied);
    }
    uint8_t buffer[64 * 1024];
    while (left > 0) {
        size_t want = left < sizeof buffer ? left : sizeof buffer;
        ssize_t got = pread(job.source_fd, buffer, want, from);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *error = got < 0 ? errno : EIO;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t written = pwrite(job.fd, buffer + done, static_cast<size_t>(got - done), to);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                *error = written < 0 ? errno : EIO;
                return false;
            }
            done += written;
            to += written;
        }
        from += got;
        left -= static_cast<size_t>(got);
    }
    return true;
}

// A held diagnostic: its message, the length of its name (NO_NAME: none), the bytes cut
// from it, then the name's bytes.
struct HeldHeader {
    uint8_t message;
    uint32_t name_length;
    uint64_t more;
};
constexpr uint32_t NO_NAME = UINT32_MAX;

// The largest copy from the archive one job makes: a large file's copy begins while the
// walker still walks its data, and a writer does not hold it all at once.
constexpr uint32_t COPY_PIECE = 1024 * 1024;

// Files with content before any goes to a writer.
constexpr unsigned WRITERS_AFTER_FILES = 16;

} // namespace

ThreadedOutput::ThreadedOutput(FileOutput& inner, Reporter& reporter, Memory& memory)
    : inner_(inner), reporter_(reporter), memory_(memory) {}

ThreadedOutput::~ThreadedOutput() {
    finish();
}

// A writer's job: the piece at its offset (a short write taken up where it stopped), then
// for the last the file's size, its times and the close, in the order a single-threaded
// run does them. Cancelled (a job before it failed): only the close. A failure for lack of
// room is remembered: the squash then writes the file again (see squash).
bool ThreadedOutput::run_job(void* context, WriteJob& job, uint64_t number, bool cancelled) {
    auto& out = *static_cast<ThreadedOutput*>(context);
    bool ok = true;
    int error = 0;
    if (!cancelled && job.source_fd >= 0) {
        ok = copy_piece(job, &error);
    } else if (!cancelled) {
        const uint8_t* data = job.data;
        size_t left = job.length;
        auto at = static_cast<off_t>(job.offset);
        while (left > 0) {
            ssize_t written = pwrite(job.fd, data, left, at);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                error = written < 0 ? errno : EIO;
                ok = false;
                break;
            }
            data += written;
            left -= static_cast<size_t>(written);
            at += written;
        }
    }
    if (job.slot != NO_SLOT) out.window_->release(job.slot);
    if (job.last) {
        if (!cancelled && ok) {
            if (job.truncate_to && ftruncate(job.fd, static_cast<off_t>(job.truncate_to)) != 0) {
                error = errno;
                ok = false;
            } else if (job.set_times) {
                futimens(job.fd, job.times);
            }
        }
        // A file system may report a failed write only at the close: the data is as lost as
        // at a failed write. EINTR leaves the descriptor closed on Linux.
        if (close(job.fd) != 0 && errno != EINTR && !cancelled && ok) {
            error = errno;
            ok = false;
        }
    }
    if (!ok && for_lack_of_room(error)) {
        uint64_t first = out.room_failed_job_.load(std::memory_order_relaxed);
        while (number < first && !out.room_failed_job_.compare_exchange_weak(first, number))
            ;
    }
    return ok;
}

void ThreadedOutput::use_writers(StreamWindow* window, unsigned writers) {
    window_ = window;
    writers_ = window && writers <= LANES_MAX ? writers : 0;
    files_seen_ = 0;
    single_ = false;
    // Diagnostics wait for what comes before them from the first entry on: the first file
    // handed on may be the one whose headers a diagnostic came with.
    if (writers_ > 0) {
        reporter_.sink = this;
        checkpoint_limit_ = reserve_descriptors();
    } else if (reporter_.sink == this) {
        reporter_.sink = nullptr;
    }
}

// Every file in flight holds a descriptor, and so does every directory the journal keeps:
// the files in flight at most are what the descriptor limit leaves beside what the walking
// thread needs itself. The soft limit is raised as far as the hard one allows (to a point):
// it is the process's own. And the kernel's table of descriptors is grown now to what the
// run may use, while the process has one thread: grown later, with threads sharing it, each
// doubling waits for an RCU grace period (a few milliseconds each, several per run).
uint32_t ThreadedOutput::reserve_descriptors() {
    constexpr rlim_t WANTED = 2 * OUTPUT_CHECKPOINTS + OUTPUT_HANDLES + 768;
    constexpr rlim_t SPARE = 512; // the walking thread's directories and files
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < WANTED) {
        rlimit raised = files;
        raised.rlim_cur =
            files.rlim_max == RLIM_INFINITY || files.rlim_max > WANTED ? WANTED : files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    rlim_t room =
        files.rlim_cur == RLIM_INFINITY || files.rlim_cur > WANTED ? WANTED : files.rlim_cur;
    int highest = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(room) - 1);
    if (highest >= 0) close(highest);
    uint32_t limit =
        room > SPARE + OUTPUT_HANDLES ? static_cast<uint32_t>((room - SPARE - OUTPUT_HANDLES)) : 0;
    return limit < OUTPUT_CHECKPOINTS ? limit : OUTPUT_CHECKPOINTS;
}

// The checkpoints, journal, handles and held diagnostics given back.
void ThreadedOutput::release_tables() {
    release(memory_, checkpoints_);
    release(memory_, journal_);
    release(memory_, leaves_);
    release(memory_, handles_);
    release(memory_, held_);
    checkpoints_ = nullptr;
    journal_ = nullptr;
    leaves_ = nullptr;
    handles_ = nullptr;
    held_ = nullptr;
}

// The buffers, the writer threads and the log; false when any cannot be had (the rest of
// the run is then single-threaded).
bool ThreadedOutput::start_writers() {
    writers_started_ = true;
    if (checkpoint_limit_ < 2 * OUTPUT_WAKE_JOBS) {
        single_ = true;
        return false;
    }
    Memory probe = memory_; // failing here means one thread, not a run short of memory
    probe.failed = false;
    checkpoints_ =
        static_cast<Checkpoint*>(allocate(probe, OUTPUT_CHECKPOINTS * sizeof(Checkpoint)));
    journal_ =
        static_cast<JournalEntry*>(allocate(probe, OUTPUT_JOURNAL_ENTRIES * sizeof(JournalEntry)));
    leaves_ = static_cast<char*>(allocate(probe, OUTPUT_JOURNAL_BYTES));
    handles_ = static_cast<Handle*>(allocate(probe, OUTPUT_HANDLES * sizeof(Handle)));
    held_ = static_cast<uint8_t*>(allocate(probe, OUTPUT_DIAGNOSTIC_BYTES));
    if (checkpoints_ && journal_ && leaves_ && handles_ && held_ &&
        lanes_.start(writers_, OUTPUT_LANE_JOBS, OUTPUT_WAKE_JOBS, run_job, this, memory_,
                     "vorlix writer")) {
        for (uint32_t i = 0; i < OUTPUT_CHECKPOINTS; ++i) new (&checkpoints_[i]) Checkpoint{};
        for (uint32_t i = 0; i < OUTPUT_HANDLES; ++i) handles_[i] = Handle{};
        inner_.set_log(this);
        wired_ = true;
        return true;
    }
    release_tables();
    single_ = true;
    return false;
}

// Whether the entry's content goes to a writer: a regular file with content, once the
// archive has shown a few (an archive of a few files is not worth the writers' start), small
// enough that the window holds it with room to spare (any size when the archive is read
// again from its file). A small file costs the walker about as much to hand on as to write,
// but its write then runs beside the walker's next steps.
bool ThreadedOutput::hand_on(const EntryFacts& facts) {
    if (facts.type != ENTRY_TYPE_FILE || facts.size == 0 || !candidate_live_) return false;
    if (!rereadable() && facts.size > uint64_t{window_->slot_size()} * window_->slot_count() / 4)
        return false;
    if (files_seen_ < WRITERS_AFTER_FILES && ++files_seen_ < WRITERS_AFTER_FILES) return false;
    return writers_started_ ? !single_ : start_writers();
}

void ThreadedOutput::entry_headers(const ResumePoint& point) {
    if (!threaded()) return;
    candidate_live_ = false; // the last entry's, if it never came to begin_entry
    print_held(printable_limit());
    candidate_ = point;
    candidate_diagnostics_ = diagnostics_;
    candidate_live_ = true;
}

bool ThreadedOutput::failed_now() const {
    return lanes_.running() && lanes_.first_failed() != NO_JOB;
}

OutputResult ThreadedOutput::begin_entry(EntryFacts& facts) {
    if (!threaded()) return inner_.begin_entry(facts);
    if (failed_now() || replay_needed_) return OUTPUT_FAILED;
    if (checkpoint_count_) retire();
    bool hand = hand_on(facts);
    if (hand && (!make_room_for_checkpoint() || !new_checkpoint())) hand = false;
    candidate_live_ = false;
    OutputResult result = inner_.begin_entry(facts);
    if (hand) {
        Checkpoint& c =
            checkpoints_[(checkpoint_head_ + checkpoint_count_ - 1) % OUTPUT_CHECKPOINTS];
        if (result == OUTPUT_OK && inner_.mark(c.made_mark) && inner_.take_file(&file_)) {
            c.made_journal = journal_end_;
            c.made_diagnostics = diagnostics_;
            handing_ = true;
            file_end_ = 0;
            piece_open_ = false;
            file_lane_ = choose_lane();
        } else {
            // Not made (or no room to remember it made): written here, as anything else.
            drop_newest_checkpoint();
        }
    }
    if (result == OUTPUT_FAILED) result = inner_failed(result);
    if (failed_now() || replay_needed_) result = OUTPUT_FAILED;
    print_held(printable_limit());
    return result;
}

// The lane of the next file: the last one until it has a batch of jobs waiting (a writer
// is woken once per batch, not per file), then the one with the fewest waiting.
unsigned ThreadedOutput::choose_lane() {
    if (lanes_.backlog(file_lane_) < OUTPUT_WAKE_JOBS) return file_lane_;
    unsigned lane = file_lane_;
    for (unsigned i = 0; i < lanes_.lanes(); ++i)
        if (lanes_.backlog(i) < lanes_.backlog(lane)) lane = i;
    return lane;
}

bool ThreadedOutput::new_checkpoint() {
    Checkpoint& c = checkpoints_[(checkpoint_head_ + checkpoint_count_) % OUTPUT_CHECKPOINTS];
    if (!inner_.mark(c.mark)) return false;
    c.point = candidate_;
    c.journal_at = journal_end_;
    c.diagnostics_at = candidate_diagnostics_;
    c.last_job = NO_JOB;
    ++checkpoint_count_;
    ++epoch_;
    return true;
}

// The entry of the checkpoint just made is not handed on after all.
void ThreadedOutput::drop_newest_checkpoint() {
    --checkpoint_count_;
    if (checkpoint_count_ == 0) forget_journal_before(journal_end_);
}

// Files in flight, journal and directories: room for one more checkpoint and what its
// entry may add, the oldest files retiring first when there is not. False when something
// failed meanwhile.
bool ThreadedOutput::make_room_for_checkpoint() {
    auto full = [&] {
        return checkpoint_count_ >= checkpoint_limit_ ||
               journal_end_ - journal_begin_ > OUTPUT_JOURNAL_ENTRIES / 2 ||
               leaves_end_ - leaves_begin_ > OUTPUT_JOURNAL_BYTES / 2;
    };
    while (full() && checkpoint_count_ > 0) {
        lanes_.wait_completed(checkpoints_[checkpoint_head_].last_job + 1);
        retire();
        if (failed_now()) return false;
    }
    return true;
}

// Retires the files whose last job is done, oldest first: their checkpoints go, and with
// them the journal before the oldest left and the diagnostics no checkpoint stands before.
void ThreadedOutput::retire() {
    if (!lanes_.running()) return;
    uint64_t done = lanes_.completed();
    uint64_t first_failed = lanes_.first_failed();
    bool retired = false;
    while (checkpoint_count_ > 0) {
        const Checkpoint& oldest = checkpoints_[checkpoint_head_];
        if (oldest.last_job == NO_JOB || oldest.last_job >= done || oldest.last_job >= first_failed)
            break;
        checkpoint_head_ = (checkpoint_head_ + 1) % OUTPUT_CHECKPOINTS;
        --checkpoint_count_;
        retired = true;
    }
    if (!retired) return;
    forget_journal_before(checkpoint_count_ ? checkpoints_[checkpoint_head_].journal_at
                                            : journal_end_);
    print_held(printable_limit());
}

void ThreadedOutput::wait_all() {
    if (lanes_.running()) lanes_.wait_completed(lanes_.published());
}

void ThreadedOutput::set_chunk(uint32_t slot, const uint8_t* data, size_t length, uint64_t offset) {
    chunk_slot_ = slot;
    chunk_begin_ = data;
    chunk_end_ = data + length;
    chunk_offset_ = offset;
}

void ThreadedOutput::publish_piece(bool last) {
    WriteJob& job = lanes_.next_job(file_lane_);
    if (piece_open_) {
        job = piece_;
    } else {
        job = WriteJob{};
        job.fd = file_.fd;
        job.slot = NO_SLOT;
        job.source_fd = -1;
    }
    job.last = last;
    if (last) {
        job.truncate_to = file_end_ < file_.size ? file_.size : 0;
        job.set_times = file_.set_times;
        job.times[0] = file_.times[0];
        job.times[1] = file_.times[1];
    }
    uint64_t number = lanes_.publish(file_lane_);
    piece_open_ = false;
    if (last && !unanchored_)
        checkpoints_[(checkpoint_head_ + checkpoint_count_ - 1) % OUTPUT_CHECKPOINTS].last_job =
            number;
}

// A failure of the FileOutput's own: a failed write (its errno tells whether for room), or
// a step it was refused.
OutputResult ThreadedOutput::inner_failed(OutputResult result) {
    if (walker_failure_ == WALKER_OK)
        walker_failure_ = for_lack_of_room(inner_.write_error()) ? WALKER_NO_ROOM : WALKER_FAILED;
    return result;
}

OutputResult ThreadedOutput::write_data(uint64_t offset, const uint8_t* data, size_t length) {
    if (!handing_) {
        OutputResult result = inner_.write_data(offset, data, length);
        return result == OUTPUT_FAILED && threaded() ? inner_failed(result) : result;
    }
    if (failed_now()) return OUTPUT_FAILED;
    if (length == 0) return OUTPUT_OK;
    bool in_chunk = data >= chunk_begin_ && data + length <= chunk_end_ && chunk_slot_ != NO_SLOT;
    if (in_chunk && rereadable()) {
        // From the archive itself: pieces that follow each other there are one copy.
        uint64_t at = source_base_ + chunk_offset_ + static_cast<uint64_t>(data - chunk_begin_);
        if (piece_open_ && piece_.offset + piece_.length == offset &&
            piece_.source_offset + piece_.length == at && piece_.length + length <= COPY_PIECE) {
            piece_.length += static_cast<uint32_t>(length);
            file_end_ = offset + length;
            return OUTPUT_OK;
        }
        if (piece_open_) publish_piece(false);
        piece_ = WriteJob{};
        piece_.fd = file_.fd;
        piece_.slot = NO_SLOT;
        piece_.length = static_cast<uint32_t>(length);
        piece_.offset = offset;
        piece_.source_fd = source_fd_;
        piece_.source_offset = at;
        piece_open_ = true;
        file_end_ = offset + length;
        return OUTPUT_OK;
    }
    if (piece_open_ && piece_.source_fd < 0 && piece_.offset + piece_.length == offset &&
        piece_.data + piece_.length == data && in_chunk && piece_.slot == chunk_slot_) {
        piece_.length += static_cast<uint32_t>(length);
        file_end_ = offset + length;
        return OUTPUT_OK;
    }
    if (piece_open_) publish_piece(false);
    if (!in_chunk) {
        // Bytes that lie in no chunk of the window: written here, after the file's pieces.
        wait_all();
        if (failed_now()) return OUTPUT_FAILED;
        for (size_t done = 0; done < length;) {
            ssize_t written =
                pwrite(file_.fd, data + done, length - done, static_cast<off_t>(offset + done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                walker_failure_ =
                    for_lack_of_room(written < 0 ? errno : EIO) ? WALKER_NO_ROOM : WALKER_FAILED;
                report(reporter_, Message::WRITE_FAILED);
                return OUTPUT_FAILED;
            }
            done += static_cast<size_t>(written);
        }
        file_end_ = offset + length;
        return OUTPUT_OK;
    }
    window_->lease(chunk_slot_);
    piece_ = WriteJob{};
    piece_.fd = file_.fd;
    piece_.source_fd = -1;
    piece_.slot = chunk_slot_;
    piece_.data = data;
    piece_.length = static_cast<uint32_t>(length);
    piece_.offset = offset;
    piece_open_ = true;
    file_end_ = offset + length;
    return OUTPUT_OK;
}

OutputResult ThreadedOutput::end_entry() {
    if (!handing_) {
        OutputResult result = inner_.end_entry();
        return result == OUTPUT_FAILED && threaded() ? inner_failed(result) : result;
    }
    if (failed_now()) return OUTPUT_FAILED;
    publish_piece(true);
    handing_ = false;
    if (unanchored_) {
        // No checkpoint stands before this file: it is written before anything after it is
        // made, and a failure is the run's end.
        unanchored_ = false;
        wait_all();
        if (failed_now()) return OUTPUT_FAILED;
    }
    retire();
    return OUTPUT_OK;
}

void ThreadedOutput::abandon_entry() {
    if (!handing_) {
        inner_.abandon_entry();
        return;
    }
    // What came is kept, as it would be had it been written as it came; no times.
    if (piece_open_) publish_piece(false);
    file_.size = file_end_;
    file_.set_times = false;
    publish_piece(true);
    handing_ = false;
    unanchored_ = false;
}

bool ThreadedOutput::make_room() {
    if (!threaded() || checkpoint_count_ == 0) return true;
    if (handing_ && piece_open_) publish_piece(false);
    const Checkpoint& oldest = checkpoints_[checkpoint_head_];
    if (oldest.last_job != NO_JOB) {
        lanes_.wait_completed(oldest.last_job + 1);
        retire();
        return !failed_now() && !replay_needed_;
    }
    // The oldest is the file being handed on, and the window is full from its headers on.
    // Every file before it is done: its checkpoint is given up, and nothing after it is made
    // until it is written (end_entry), so that a failure of it is the run's end as it is
    // without threads.
    wait_all();
    if (failed_now() || replay_needed_) return false;
    checkpoint_count_ = 0;
    unanchored_ = true;
    forget_journal_before(journal_end_);
    print_held(printable_limit());
    return true;
}

bool ThreadedOutput::settle() {
    if (!threaded() || !lanes_.running()) return !replay_needed_;
    if (handing_ && piece_open_) publish_piece(false);
    wait_all();
    retire();
    return !failed_now() && !replay_needed_;
}

uint64_t ThreadedOutput::retain_offset() const {
    if (rereadable()) return UINT64_MAX; // the archive is read again where needed
    if (checkpoint_count_) return checkpoints_[checkpoint_head_].point.offset;
    // The headers of an entry that may yet become a checkpoint.
    return candidate_live_ ? candidate_.offset : UINT64_MAX;
}

// The checkpoint of the file whose jobs include `job`.
const ThreadedOutput::Checkpoint* ThreadedOutput::checkpoint_of_job(uint64_t job) const {
    for (uint32_t i = 0; i < checkpoint_count_; ++i) {
        const Checkpoint& c = checkpoints_[(checkpoint_head_ + i) % OUTPUT_CHECKPOINTS];
        if (c.last_job == NO_JOB || c.last_job >= job) return &c;
    }
    return nullptr;
}

// After a failure, every job done (those after the first failed one only closed their
// files):
// - a write that failed for lack of room, a creation short of room, or any record that
//   could not be kept: what a single-threaded run would have found depends on what came
//   after, so everything from the oldest checkpoint on is undone and the walk takes the
//   archive up again from there, on one thread;
// - a writer's write that failed otherwise: the run ends at that file, as it would have
//   without threads: what came after the file was made is undone, the file keeps what
//   was written, and the failed write is reported after what came before it;
// - the walking thread's own failed write, with every writer's file done: the run ends
//   there (everything before it is written, nothing after it made).
bool ThreadedOutput::squash(ResumePoint* point) {
    bool threaded_before = threaded() && checkpoint_count_ > 0;
    if (piece_open_) {
        if (piece_.slot != NO_SLOT) window_->release(piece_.slot);
        piece_open_ = false;
    }
    wait_all();
    if (handing_) close(file_.fd); // its last piece never went to a writer
    handing_ = false;
    bool unanchored = unanchored_;
    unanchored_ = false;
    uint64_t failed_job = lanes_.running() && !single_ ? lanes_.first_failed() : NO_JOB;
    bool writer_failed = failed_job != NO_JOB;
    bool resume = false;
    if (threaded_before && writer_failed && room_failed_job_.load() == failed_job) {
        resume = true;
    } else if (threaded_before && writer_failed && checkpoint_of_job(failed_job)) {
        const Checkpoint& file = *checkpoint_of_job(failed_job);
        inner_.abandon_entry();
        undo_journal(file.made_journal);
        print_held(file.made_diagnostics);
        drop_held_from(file.made_diagnostics);
        print_diagnostic(reporter_, Message::WRITE_FAILED);
        inner_.restore(file.made_mark);
    } else if (threaded_before && !writer_failed && walker_failure_ != WALKER_FAILED) {
        resume = true;
    } else {
        print_held(diagnostics_);
        // The file being handed on was the oldest, with nothing after it: the run ends at
        // its write.
        if (writer_failed && unanchored) print_diagnostic(reporter_, Message::WRITE_FAILED);
    }
    if (resume) {
        inner_.abandon_entry();
        const Checkpoint& oldest = checkpoints_[checkpoint_head_];
        undo_journal(oldest.journal_at);
        print_held(oldest.diagnostics_at);
        drop_held_from(oldest.diagnostics_at);
        inner_.restore(oldest.mark);
        *point = oldest.point;
    }
    checkpoint_count_ = 0;
    forget_journal_before(journal_end_);
    candidate_live_ = false;
    replay_needed_ = false;
    walker_failure_ = WALKER_OK;
    single_ = true;
    if (wired_) inner_.set_log(nullptr);
    wired_ = false;
    reporter_.sink = nullptr;
    return resume;
}

void ThreadedOutput::finish() {
    if (handing_) abandon_entry();
    wait_all();
    if (checkpoint_count_) retire();
    checkpoint_count_ = 0;
    lanes_.stop();
    if (held_) print_held(diagnostics_);
    if (journal_) forget_journal_before(journal_end_);
    if (wired_) inner_.set_log(nullptr);
    wired_ = false;
    if (reporter_.sink == this) reporter_.sink = nullptr;
    if (checkpoints_)
        for (uint32_t i = 0; i < OUTPUT_CHECKPOINTS; ++i) {
            inner_.release_mark(checkpoints_[i].mark);
            inner_.release_mark(checkpoints_[i].made_mark);
        }
    if (handles_)
        for (uint32_t i = 0; i < OUTPUT_HANDLES; ++i)
            if (handles_[i].used && handles_[i].adopted) close(handles_[i].fd);
    release_tables();
    writers_started_ = false;
    writers_ = 0;
    window_ = nullptr;
    source_fd_ = -1;
    inner_.finish();
}

// ---- the journal ----

uint32_t ThreadedOutput::handle_of(int dir_fd) {
    auto mine = [&](const Handle& h) { return h.used && !h.adopted && h.fd == dir_fd; };
    if (mine(handles_[last_handle_])) return last_handle_;
    uint32_t free_one = OUTPUT_HANDLES;
    for (uint32_t i = 0; i < OUTPUT_HANDLES; ++i) {
        if (mine(handles_[i])) return last_handle_ = i;
        if (!handles_[i].used && free_one == OUTPUT_HANDLES) free_one = i;
    }
    // A directory opened before the log was given, or no room: known nothing of.
    if (free_one == OUTPUT_HANDLES) {
        replay_needed_ = replay_needed_ || journaling();
        return OUTPUT_HANDLES;
    }
    handles_[free_one] = Handle{dir_fd, false, 0, false, false, 0, UINT64_MAX, true};
    return last_handle_ = free_one;
}

void ThreadedOutput::opened(int dir_fd, bool fresh) {
    uint32_t h = handle_of(dir_fd);
    if (h >= OUTPUT_HANDLES) return;
    handles_[h].dirty = fresh;
    handles_[h].mode_known = fresh;
    handles_[h].mode = 0777 & ~inner_.umask(); // as mkdir made it
}

bool ThreadedOutput::closing(int dir_fd) {
    for (uint32_t i = 0; i < OUTPUT_HANDLES; ++i) {
        Handle& handle = handles_[i];
        if (!handle.used || handle.adopted || handle.fd != dir_fd) continue;
        if (handle.refs > 0) {
            handle.adopted = true; // entries still name it: closed once they are gone
            return true;
        }
        handle = Handle{};
        return false;
    }
    return false;
}

void ThreadedOutput::unref(uint32_t h) {
    Handle& handle = handles_[h];
    if (--handle.refs > 0 || !handle.adopted) return;
    close(handle.fd);
    handle = Handle{};
}

bool ThreadedOutput::journal(JournalKind kind, uint32_t h, const char* leaf) {
    size_t leaf_length = leaf ? std::strlen(leaf) + 1 : 0;
    // Room: the oldest files retire first (never the entry being made, whose checkpoint is
    // the newest); failing that, the run is taken up again on one thread.
    while ((journal_end_ - journal_begin_ >= OUTPUT_JOURNAL_ENTRIES ||
            leaves_end_ - leaves_begin_ + leaf_length > OUTPUT_JOURNAL_BYTES) &&
           checkpoint_count_ > 1) {
        lanes_.wait_completed(checkpoints_[checkpoint_head_].last_job + 1);
        retire();
    }
    if (journal_end_ - journal_begin_ >= OUTPUT_JOURNAL_ENTRIES ||
        leaves_end_ - leaves_begin_ + leaf_length > OUTPUT_JOURNAL_BYTES) {
        replay_needed_ = true;
        return false;
    }
    JournalEntry& entry = journal_[journal_end_ % OUTPUT_JOURNAL_ENTRIES];
    entry.kind = kind;
    entry.handle = h;
    entry.leaf_at = leaves_end_;
    for (size_t i = 0; i < leaf_length; ++i)
        leaves_[(leaves_end_ + i) % OUTPUT_JOURNAL_BYTES] = leaf[i];
    leaves_end_ += leaf_length;
    ++handles_[h].refs;
    ++journal_end_;
    return true;
}

// Keeps the directory's bits and times as they are now, to be put back on a squash. A
// directory whose bits the run knows and whose time is the run's needs no look: its time
// put back is the time of the squash.
void ThreadedOutput::snapshot(uint32_t h) {
    Handle& handle = handles_[h];
    uint32_t mode = handle.mode;
    timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    if (!handle.dirty || !handle.mode_known) {
        struct stat info;
        if (fstat(handle.fd, &info) != 0) {
            replay_needed_ = true;
            return;
        }
        mode = info.st_mode & 07777;
        times[0] = info.st_atim;
        times[1] = info.st_mtim;
    }
    if (!journal(JOURNAL_RESTORE, h, nullptr)) return;
    JournalEntry& entry = journal_[(journal_end_ - 1) % OUTPUT_JOURNAL_ENTRIES];
    entry.mode = mode;
    entry.times[0] = times[0];
    entry.times[1] = times[1];
    handle.snapshot_epoch = epoch_;
}

void ThreadedOutput::changing(int dir_fd) {
    if (!journaling()) return;
    uint32_t h = handle_of(dir_fd);
    // A directory whose time is the run's already loses nothing that could be put back.
    if (h < OUTPUT_HANDLES && !handles_[h].dirty && handles_[h].snapshot_epoch != epoch_)
        snapshot(h);
}

void ThreadedOutput::fixing(int dir_fd) {
    if (!journaling()) return;
    uint32_t h = handle_of(dir_fd);
    if (h < OUTPUT_HANDLES && handles_[h].snapshot_epoch != epoch_) snapshot(h);
}

void ThreadedOutput::made(int dir_fd, const char* leaf, bool directory) {
    uint32_t h = handle_of(dir_fd);
    if (h >= OUTPUT_HANDLES) return;
    handles_[h].dirty = true;
    if (journaling()) journal(directory ? JOURNAL_RMDIR : JOURNAL_REMOVE, h, leaf);
}

void ThreadedOutput::fixed(int dir_fd) {
    uint32_t h = handle_of(dir_fd);
    if (h >= OUTPUT_HANDLES) return;
    handles_[h].dirty = false; // its time is the archive's
    handles_[h].mode_known = false;
}

bool ThreadedOutput::irreversible() {
    if (!journaling()) return true;
    // Only the entry being made may stand before the step: its own checkpoint, taken just
    // before, is taken up again by making the entry again, which finds nothing to remove.
    wait_all();
    retire();
    return !failed_now();
}

void ThreadedOutput::out_of_room() {
    // With files in flight the room left is not what a single-threaded run would have.
    if (journaling()) replay_needed_ = true;
}

void ThreadedOutput::forget_journal_before(uint64_t at) {
    for (; journal_begin_ < at; ++journal_begin_)
        unref(journal_[journal_begin_ % OUTPUT_JOURNAL_ENTRIES].handle);
    leaves_begin_ = journal_begin_ < journal_end_
                        ? journal_[journal_begin_ % OUTPUT_JOURNAL_ENTRIES].leaf_at
                        : leaves_end_;
}

// Undoes the steps from the latest back to entry `back_to`.
void ThreadedOutput::undo_journal(uint64_t back_to) {
    for (uint64_t n = journal_end_; n-- > back_to && n >= journal_begin_;) {
        const JournalEntry& entry = journal_[n % OUTPUT_JOURNAL_ENTRIES];
        int fd = handles_[entry.handle].fd;
        if (entry.kind == JOURNAL_RESTORE) {
            fchmod(fd, entry.mode);
            futimens(fd, entry.times);
            continue;
        }
        char leaf[4096];
        size_t i = 0;
        for (; i + 1 < sizeof leaf; ++i) {
            leaf[i] = leaves_[(entry.leaf_at + i) % OUTPUT_JOURNAL_BYTES];
            if (leaf[i] == '\0') break;
        }
        leaf[i] = '\0';
        unlinkat(fd, leaf, entry.kind == JOURNAL_RMDIR ? AT_REMOVEDIR : 0);
    }
}

// ---- diagnostics ----

uint64_t ThreadedOutput::printable_limit() const {
    if (checkpoint_count_) return checkpoints_[checkpoint_head_].diagnostics_at;
    if (candidate_live_) return candidate_diagnostics_;
    return diagnostics_;
}

void ThreadedOutput::take(Message message, const char* name, const char* detail) {
    uint64_t number = diagnostics_++;
    // A detail (why an archive could not be opened) comes only before the walk begins.
    if (detail || (held_begin_ == number && printable_limit() > number)) {
        print_held(number);
        print_diagnostic(reporter_, message, name, detail);
        held_begin_ = diagnostics_;
        return;
    }
    size_t length = name ? std::strlen(name) : 0;
    size_t kept = length < REPORTED_NAME_LIMIT ? length : REPORTED_NAME_LIMIT;
    size_t need = sizeof(HeldHeader) + kept;
    if (!held_ || held_bytes_end_ - held_bytes_begin_ + need > OUTPUT_DIAGNOSTIC_BYTES) {
        // No room to hold it: what comes before it is written first, and the entry whose
        // headers it came with goes to no writer.
        wait_all();
        retire();
        candidate_live_ = false;
        if (checkpoint_count_ == 0) {
            print_held(number);
            print_diagnostic(reporter_, message, name, detail);
            held_begin_ = diagnostics_;
            return;
        }
        replay_needed_ = true; // still no room: take it all up again on one thread
        return;
    }
    HeldHeader header;
    std::memset(&header, 0, sizeof header); // its padding too: it is copied byte by byte
    header.message = static_cast<uint8_t>(message);
    header.name_length = name ? static_cast<uint32_t>(kept) : NO_NAME;
    header.more = length - kept;
    auto put = [&](const void* from, size_t n) {
        const auto* bytes = static_cast<const uint8_t*>(from);
        for (size_t i = 0; i < n; ++i)
            held_[(held_bytes_end_ + i) % OUTPUT_DIAGNOSTIC_BYTES] = bytes[i];
        held_bytes_end_ += n;
    };
    put(&header, sizeof header);
    put(name, kept);
}

void ThreadedOutput::print_held(uint64_t limit) {
    char name[REPORTED_NAME_LIMIT + 1];
    while (held_begin_ < limit && held_begin_ < diagnostics_) {
        HeldHeader header{};
        auto get = [&](void* to, size_t n) {
            auto* bytes = static_cast<uint8_t*>(to);
            for (size_t i = 0; i < n; ++i)
                bytes[i] = held_[(held_bytes_begin_ + i) % OUTPUT_DIAGNOSTIC_BYTES];
            held_bytes_begin_ += n;
        };
        get(&header, sizeof header);
        bool named = header.name_length != NO_NAME;
        if (named) {
            get(name, header.name_length);
            name[header.name_length] = '\0';
        }
        print_diagnostic(reporter_, static_cast<Message>(header.message), named ? name : nullptr,
                         nullptr, header.more);
        ++held_begin_;
    }
}

void ThreadedOutput::drop_held_from(uint64_t at) {
    if (held_begin_ < at) return;
    held_bytes_begin_ = held_bytes_end_;
    held_begin_ = diagnostics_;
}
