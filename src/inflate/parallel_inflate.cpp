// parallel_inflate.cpp: the store of compressed input, the input stream over it, the
// chunks handed to the workers, and the driver's side. Chunks pass through three hands:
// a worker decodes one (the decoding pool), the driver's thread confirms its start and
// gives it the window before it, a worker replaces its markers (the resolving pool), and
// the driver's thread hands its output on, in order. The first chunk and every stretch no
// confirmed chunk covers are decoded serially on the driver's thread with the fast decoder,
// through the input stream over the store, once every chunk before them is handed on.
#include "inflate/parallel_inflate.h"

#include "common/result.h"
#include "inflate/fast_inflate.h"
#include "inflate/inflate.h"
#include "inflate/speculative_chunk.h"
#include "parallel/task_pool.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The compressed input read so far and not yet given up: bytes [base, base + length) of the
// input (offset 0 = the first byte after the gzip header the parallel decoder began at).
struct Store {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    uint64_t base = 0;
    size_t length = 0;
    uint64_t keep_from = 0; // bytes before this offset may be given up
    bool ended = false;     // the source has ended (or failed)
    bool failed = false;    // a read of the source failed
};

struct Slot;

} // namespace

struct ParallelInflate {
    InputStream* source;
    // A regular file is read at offsets (pread) by whoever needs its bytes: the store, and
    // each worker its chunk's. file_base is the file offset of store offset 0, file_end
    // the store offset of the file's end when the decoder began. file_fd < 0: a pipe (or
    // a FILE without a descriptor), read in order into the store only.
    int file_fd;
    uint64_t file_base;
    uint64_t file_end;
    Memory* memory;
    Store store;
    uint64_t cursor;           // offset of the next byte the input stream over the store reads
    InputStream* member_input; // over the store (parallel_input)
    TaskPool decoding;         // decode_speculative_chunk on a chunk
    TaskPool resolving;        // markers replaced in a confirmed chunk
    bool no_threads;           // no thread could be started: everything is decoded serially
    unsigned workers;          // threads of each pool; worker_states has one more (take())
    ChunkWorker* worker_states;
    Slot* slots;
    unsigned slot_count;
    unsigned* free_slots; // a stack of the slots no pool holds
    unsigned free_count;
    // The slots submitted for decoding and not yet confirmed or dropped, in stream order
    // (a chunk's continuation right after it).
    Slot** order;
    unsigned order_count;
    size_t chunk;
    ParallelStats stats;
    uint8_t window[WINDOW_SIZE]; // the stream's window while chunks wait to be handed on

    // The stream being decoded.
    uint64_t stream_start; // store offset of its first byte
    uint64_t next_chunk;   // index of the next chunk to submit (chunk i starts i * chunk in)
};

namespace {

struct Slot {
    ParallelInflate* owner;
    ChunkJob job;
    uint64_t offset; // stream offset of job.data[0]
    uint8_t* input;
    uint64_t read_at;  // a file's chunk: the file offset the worker reads job.size bytes from
    uint16_t* markers; // replaced in place: byte i of the resolved output at ((uint8_t*)markers)[i]
    uint8_t* bytes;
    uint8_t window[WINDOW_SIZE]; // the 32 KiB before the chunk, once confirmed
    bool decoded;                // the decoding pool has given it back
    bool wants_next; // decoded and found: whether its end needs a continuation is to be seen
};

// Output a chunk may hold: decoding stops at the first block boundary past `soft` bytes of
// memory (a value with markers takes two), and a block that goes on past `hard` values
// (room for one more large block) makes the chunk unusable (that stretch is then decoded
// from the true position). Pages of the room a chunk does not reach are never touched.
size_t soft_output(size_t chunk) {
    return 12 * chunk;
}
size_t hard_output(size_t chunk) {
    size_t reserve = 64 * chunk < 1024 * 1024 ? 64 * chunk : 1024 * 1024;
    return soft_output(chunk) + reserve;
}
size_t marker_room(size_t chunk) {
    return hard_output(chunk);
}

// Gives up the bytes before keep_from, then grows the buffer if it is still full.
bool store_make_room(ParallelInflate& p) {
    Store& s = p.store;
    if (s.keep_from > s.base) {
        size_t drop =
            s.keep_from - s.base < s.length ? static_cast<size_t>(s.keep_from - s.base) : s.length;
        std::memmove(s.data, s.data + drop, s.length - drop);
        s.length -= drop;
        s.base += drop;
    }
    if (s.length < s.capacity) return true;
    size_t capacity = s.capacity * 2;
    uint8_t* data = static_cast<uint8_t*>(reallocate(*p.memory, s.data, capacity));
    if (!data) return false;
    s.data = data;
    s.capacity = capacity;
    return true;
}

// Reads the source until the store holds bytes up to offset `end`, or the source ends.
void store_fill_to(ParallelInflate& p, uint64_t end) {
    Store& s = p.store;
    if (p.file_fd >= 0 && s.base + s.length < s.keep_from) {
        // Bytes no one needs are not read at all.
        s.base = s.keep_from;
        s.length = 0;
    }
    while (s.base + s.length < end && !s.ended) {
        if (s.length == s.capacity && !store_make_room(p)) {
            s.ended = s.failed = true; // memory short: as a failed read, the stream ends here
            return;
        }
        size_t want = static_cast<size_t>(end - (s.base + s.length));
        want = (want + INPUT_BUFFER_SIZE - 1) / INPUT_BUFFER_SIZE * INPUT_BUFFER_SIZE;
        if (want > s.capacity - s.length) want = s.capacity - s.length;
        size_t got = 0;
        if (p.file_fd >= 0) {
            ssize_t n = pread(p.file_fd, s.data + s.length, want,
                              static_cast<off_t>(p.file_base + s.base + s.length));
            if (n < 0) {
                s.ended = s.failed = true;
                return;
            }
            got = static_cast<size_t>(n);
        } else {
            got = input_read_through(*p.source, s.data + s.length, want);
        }
        s.length += got;
        if (got < want) {
            s.ended = true;
            s.failed = p.file_fd < 0 && p.source->failed;
        }
    }
}

// The store offset where the input ends as far as is known: a file's size, or for a pipe
// the end of what the store has read once it has tried to read up to `wanted`.
uint64_t input_end(ParallelInflate& p, uint64_t wanted) {
    if (p.file_fd >= 0) return p.file_end;
    store_fill_to(p, wanted);
    return p.store.base + p.store.length;
}

// The input stream over the store reads here.
ssize_t store_read(void* cookie, char* buffer, size_t size) {
    ParallelInflate& p = *static_cast<ParallelInflate*>(cookie);
    Store& s = p.store;
    if (p.cursor >= s.base + s.length) store_fill_to(p, p.cursor + (size < 4096 ? 4096 : size));
    if (p.cursor < s.base) return -1; // given up: cannot happen while keep_from is kept right
    uint64_t held_end = s.base + s.length;
    if (p.cursor >= held_end) return s.failed ? -1 : 0;
    size_t n = held_end - p.cursor < size ? static_cast<size_t>(held_end - p.cursor) : size;
    std::memcpy(buffer, s.data + (p.cursor - s.base), n);
    p.cursor += n;
    // The input stream holds at most its buffer behind the cursor: nothing before that is
    // read again (a serial stretch resumes only at or after the bits it consumed).
    uint64_t behind = 2 * (INPUT_BUFFER_SIZE + INPUT_KEEP);
    if (p.cursor > behind && p.cursor - behind > s.keep_from) s.keep_from = p.cursor - behind;
    return static_cast<ssize_t>(n);
}

// The input stream over the store, emptied, reads next at stream offset `offset`.
void reposition(ParallelInflate& p, uint64_t offset) {
    InputStream& in = *p.member_input;
    in.start = in.pos = in.end = INPUT_KEEP;
    in.at_end = in.failed = false;
    std::clearerr(in.file);
    p.cursor = p.stream_start + offset;
}

void run_chunk(void* context, unsigned worker) {
    Slot& slot = *static_cast<Slot*>(context);
    ParallelInflate& p = *slot.owner;
    if (p.file_fd >= 0) {
        size_t got = 0;
        while (got < slot.job.size) {
            ssize_t n = pread(p.file_fd, slot.input + got, slot.job.size - got,
                              static_cast<off_t>(slot.read_at + got));
            if (n <= 0) break; // the file ended early, or failed: decode what there is
            got += static_cast<size_t>(n);
        }
        slot.job.size = got;
        std::memset(slot.input + got, 0, CHUNK_INPUT_PADDING);
    }
    decode_speculative_chunk(p.worker_states[worker], slot.job);
}

// Markers replaced by the window's bytes, in place (byte i is written at or before where
// value i was read, so nothing is overwritten before it is read). A value is a byte (below
// 256) or MARKER_FLAG | index: one table holds both, bytes first, then the window.
void resolve_chunk(void* context, unsigned) {
    Slot& slot = *static_cast<Slot*>(context);
    uint8_t table[256 + WINDOW_SIZE];
    for (unsigned b = 0; b < 256; ++b) table[b] = static_cast<uint8_t>(b);
    std::memcpy(table + 256, slot.window, WINDOW_SIZE);
    const uint16_t* values = slot.markers;
    uint8_t* out = reinterpret_cast<uint8_t*>(slot.markers);
    for (size_t i = 0; i < slot.job.marker_count; ++i) {
        uint32_t v = values[i];
        out[i] = table[(v & (WINDOW_SIZE - 1)) + ((v >> 15) << 8)];
    }
}

// Pages of a slot's output room past this many bytes are given back to the system when the
// slot is freed, so that the few chunks with long output do not leave every slot holding
// as much (the room's pages are only touched as far as a chunk writes).
constexpr size_t SLOT_KEPT_OUTPUT = 1024 * 1024;

void give_back_pages(uint8_t* start, size_t used) {
    if (used <= SLOT_KEPT_OUTPUT) return;
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t from = reinterpret_cast<uintptr_t>(start) + SLOT_KEPT_OUTPUT;
    from = (from + static_cast<uintptr_t>(page) - 1) & ~static_cast<uintptr_t>(page - 1);
    uintptr_t to = reinterpret_cast<uintptr_t>(start) + used;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void free_slot(ParallelInflate& p, Slot& slot) {
    if (slot.job.found) {
        give_back_pages(reinterpret_cast<uint8_t*>(slot.markers),
                        slot.job.marker_count * sizeof(uint16_t));
        give_back_pages(slot.bytes, slot.job.byte_count);
    }
    p.free_slots[p.free_count++] = static_cast<unsigned>(&slot - p.slots);
}

// Copies the input of a piece starting at stream offset `offset` (size bytes) into a free
// slot and fills in what every job has; nullptr when no slot is free or the bytes have
// been given up.
Slot* prepare_slot(ParallelInflate& p, uint64_t offset, size_t size) {
    Store& s = p.store;
    uint64_t at = p.stream_start + offset;
    if (!p.free_count) return nullptr;
    if (p.file_fd < 0 && (at < s.base || at + size > s.base + s.length)) return nullptr;
    Slot& slot = p.slots[p.free_slots[--p.free_count]];
    if (p.file_fd >= 0) {
        slot.read_at = p.file_base + at; // the worker reads them
    } else {
        std::memcpy(slot.input, s.data + (at - s.base), size);
        std::memset(slot.input + size, 0, CHUNK_INPUT_PADDING);
    }
    ChunkJob& job = slot.job;
    job.data = slot.input;
    job.size = size;
    job.start_known = false;
    job.known_start = 0;
    job.history = nullptr;
    job.markers = slot.markers;
    job.marker_room = marker_room(p.chunk);
    job.bytes = slot.bytes;
    job.byte_room = hard_output(p.chunk);
    job.soft_output = soft_output(p.chunk);
    slot.offset = offset;
    slot.decoded = false;
    slot.wants_next = false;
    return &slot;
}

bool start_threads(ParallelInflate& p) {
    if (p.decoding.workers()) return true;
    if (p.decoding.start(p.workers, p.slot_count) && p.resolving.start(p.workers, p.slot_count))
        return true;
    p.no_threads = true; // a task waiting for a thread would wait for ever
    p.decoding.stop();
    p.resolving.stop();
    return false;
}

// Absolute stream bits of a slot's job positions.
int64_t stream_bit(const Slot& slot, int64_t bit) {
    return static_cast<int64_t>(slot.offset) * 8 + bit;
}

// A decoded piece whose end the next piece in stream order does not start at (that one
// stopped for its output's size, found no start, or guessed another) goes on in a
// continuation from its end: a block boundary if the piece's start was one. It decodes to
// the stop of the piece whose stretch it covers (the parent's own when the parent stopped
// early, else the next one's), from the same input.
void submit_continuations(ParallelInflate& p) {
    for (unsigned k = 0; k < p.order_count && p.free_count; ++k) {
        Slot& parent = *p.order[k];
        if (!parent.decoded || !parent.wants_next || parent.job.final_block) continue;
        const Slot* cover = &parent;
        if (!parent.job.stopped_early) {
            if (k + 1 >= p.order_count || !p.order[k + 1]->decoded) continue;
            const Slot& next = *p.order[k + 1];
            int64_t end = stream_bit(parent, parent.job.end_bit);
            parent.wants_next = false;
            if (next.job.found && end >= stream_bit(next, next.job.start_lo) &&
                end <= stream_bit(next, next.job.start_hi))
                continue; // the chain holds
            cover = &next;
        }
        parent.wants_next = false;
        int64_t start = stream_bit(parent, parent.job.end_bit);
        uint64_t offset = static_cast<uint64_t>(start / 8);
        uint64_t end = cover->offset + cover->job.size;
        if (end <= offset + 1) continue;
        Slot* slot = prepare_slot(p, offset, static_cast<size_t>(end - offset));
        if (!slot) continue;
        ChunkJob& job = slot->job;
        job.start_known = true;
        job.known_start = start % 8;
        job.search_end = 0;
        job.stop_bit = cover->job.stop_bit == INT64_MAX ? INT64_MAX
                                                        : stream_bit(*cover, cover->job.stop_bit) -
                                                              static_cast<int64_t>(offset) * 8;
        for (unsigned m = p.order_count; m > k + 1; --m) p.order[m] = p.order[m - 1];
        p.order[k + 1] = slot;
        ++p.order_count;
        p.decoding.submit(run_chunk, slot); // a free slot means room in the pool
    }
}

// Submits chunks while slots are free and the input has more (continuations first).
void submit_chunks(ParallelInflate& p, int64_t true_bit) {
    Store& s = p.store;
    if (p.no_threads) return;
    submit_continuations(p);
    // One slot is kept for continuations, which come before every later chunk.
    while (p.free_count > 1) {
        uint64_t offset = p.next_chunk * p.chunk;
        uint64_t at = p.stream_start + offset;
        // A chunk that ends behind the true position is of no use (nor one whose bytes the
        // serial decoder has made the store give up).
        if (static_cast<int64_t>((offset + p.chunk) * 8) <= true_bit ||
            (p.file_fd < 0 && at < s.base)) {
            ++p.next_chunk;
            continue;
        }
        uint64_t end = input_end(p, at + 2 * p.chunk);
        if (at >= end) return; // no more input
        if (!start_threads(p)) return;
        size_t size = end - at < 2 * p.chunk ? static_cast<size_t>(end - at) : 2 * p.chunk;
        Slot* slot = prepare_slot(p, offset, size);
        if (!slot) return;
        ChunkJob& job = slot->job;
        job.search_end = static_cast<int64_t>(p.chunk) * 8;
        // The last chunk decodes to the end of the stream, the others to the next's start.
        job.stop_bit = size > p.chunk ? static_cast<int64_t>(p.chunk) * 8 : INT64_MAX;
        p.order[p.order_count++] = slot;
        p.decoding.submit(run_chunk, slot); // a free slot means room in the pool
        ++p.next_chunk;
    }
}

// The decoding pool gave a slot back.
void mark_decoded(void* context) {
    Slot& slot = *static_cast<Slot*>(context);
    slot.decoded = true;
    slot.wants_next = slot.job.found; // until its continuation is known not to be needed
}

// The state of one stream's decoding on the driver's thread.
struct Stream {
    ParallelInflate& p;
    FastState& fast;
    int64_t bit;     // stream bits decoded (a block boundary): by the chunks confirmed so far
    bool positioned; // the fast decoder's input stands at `bit`
    bool done;       // the last block has been decoded
    // The 32 KiB before `bit` (window[WINDOW_SIZE - known ..] when the stream has fewer),
    // while confirmed chunks wait to be handed on; otherwise the fast decoder's output has it.
    uint8_t* window; // WINDOW_SIZE bytes (the parallel decoder's)
    uint32_t known;  // bytes of stream before `bit`, up to WINDOW_SIZE
    int64_t gap_at;  // where the last gap piece began: a gap piece that failed is not tried again
};

// Hands on the oldest resolved chunk (waiting for it when `wait`); false when none was.
int hand_on_chunk(Stream& st, bool wait, bool* handed) {
    ParallelInflate& p = st.p;
    *handed = false;
    void* context = wait ? p.resolving.take() : p.resolving.take_if_done();
    if (!context) return DECODE_OK;
    *handed = true;
    Slot& slot = *static_cast<Slot*>(context);
    int result = fast_append_output(st.fast, reinterpret_cast<uint8_t*>(slot.markers),
                                    slot.job.marker_count);
    if (result == DECODE_OK)
        result = fast_append_output(st.fast, slot.job.bytes, slot.job.byte_count);
    free_slot(p, slot);
    return result;
}

// Hands on every confirmed chunk: the fast decoder's output then ends at `bit`.
int hand_on_all(Stream& st) {
    for (bool handed = true; handed;) {
        int result = hand_on_chunk(st, true, &handed);
        if (result != DECODE_OK) return result;
    }
    return DECODE_OK;
}

// Decodes serially from `bit` up to the first block boundary at or after target, or the
// end of the stream. A failure is the serial decoder's own (windows and input position).
int serial_until(Stream& st, int64_t target) {
    int result = hand_on_all(st);
    if (result != DECODE_OK) return result;
    if (!st.positioned) {
        reposition(st.p, static_cast<uint64_t>(st.bit / 8));
        fast_seek(st.fast, st.bit / 8, static_cast<unsigned>(st.bit % 8));
        st.positioned = true;
    }
    for (;;) {
        int last = 0;
        result = fast_decode_block(st.fast, &last);
        if (result != DECODE_OK) return result;
        ++st.p.stats.serial_blocks;
        st.bit = fast_bits_consumed(st.fast);
        if (last) {
            st.done = true;
            return fast_end(st.fast);
        }
        if (st.bit >= target) break;
    }
    // The window for the chunks confirmed next: the fast decoder's output holds it (below
    // 32 KiB of output, output_pos is the stream offset).
    FastState& fast = st.fast;
    st.known = fast.output_pos < WINDOW_SIZE ? fast.output_pos : WINDOW_SIZE;
    std::memcpy(st.window + WINDOW_SIZE - st.known, fast.output + fast.output_pos - st.known,
                st.known);
    return DECODE_OK;
}

// The window after a confirmed chunk: the last 32 KiB of the window before it and of its
// output (its markers replaced here for that part only).
void advance_window(Stream& st, const Slot& slot) {
    const ChunkJob& job = slot.job;
    size_t length = job.marker_count + job.byte_count;
    uint8_t next[WINDOW_SIZE];
    size_t keep = length < WINDOW_SIZE ? WINDOW_SIZE - length : 0; // bytes of the old window
    std::memcpy(next, st.window + WINDOW_SIZE - keep, keep);
    size_t from = length - (WINDOW_SIZE - keep); // first output byte in the new window
    for (size_t i = from, at = keep; i < length; ++i, ++at) {
        if (i >= job.marker_count) {
            std::memcpy(next + at, job.bytes + (i - job.marker_count), length - i);
            break;
        }
        uint16_t v = job.markers[i];
        next[at] = (v & MARKER_FLAG) ? st.window[v & (WINDOW_SIZE - 1)] : static_cast<uint8_t>(v);
    }
    std::memcpy(st.window, next, WINDOW_SIZE);
    st.known =
        st.known + length < WINDOW_SIZE ? static_cast<uint32_t>(st.known + length) : WINDOW_SIZE;
}

// A decoded chunk: confirmed and sent to be resolved when its start is where the stream
// before it ends, dropped otherwise (then a serial stretch covers it).
int confirm_chunk(Stream& st, Slot& slot) {
    ParallelInflate& p = st.p;
    const ChunkJob& job = slot.job;
    if (!job.found) {
        ++p.stats.chunks_unused;
        free_slot(p, slot);
        return DECODE_OK;
    }
    int64_t lo = static_cast<int64_t>(slot.offset) * 8 + job.start_lo;
    int64_t hi = static_cast<int64_t>(slot.offset) * 8 + job.start_hi;
    if (st.bit < lo) {
        int result = serial_until(st, lo);
        if (result != DECODE_OK || st.done) {
            free_slot(p, slot);
            return result;
        }
    }
    // Markers must not reach before the stream's start.
    if (st.bit < lo || st.bit > hi || job.least_index < WINDOW_SIZE - st.known) {
        ++p.stats.chunks_unused;
        free_slot(p, slot);
        return DECODE_OK;
    }
    ++p.stats.chunks_used;
    std::memcpy(slot.window, st.window, WINDOW_SIZE);
    advance_window(st, slot);
    p.resolving.submit(resolve_chunk, &slot);
    st.bit = static_cast<int64_t>(slot.offset) * 8 + job.end_bit;
    st.positioned = false;
    uint64_t keep = p.stream_start + static_cast<uint64_t>(st.bit / 8);
    if (keep > p.store.keep_from) p.store.keep_from = keep;
    if (!job.final_block) return DECODE_OK;
    // The last block: every chunk handed on, the input after the stream at the byte after
    // its last bit.
    st.done = true;
    int result = hand_on_all(st);
    if (result != DECODE_OK) return result;
    uint64_t end = static_cast<uint64_t>(st.bit + 7) / 8;
    reposition(p, end);
    fast_seek(st.fast, static_cast<int64_t>(end), 0);
    return fast_end(st.fast);
}

// A gap between the true position and the next piece's start at least this long (bits) is
// decoded by a worker from the known window rather than on the driver's thread, which
// meanwhile hands on what is resolved and reads ahead.
constexpr int64_t GAP_FOR_A_WORKER = 16 * 1024 * 8;

// Puts a piece from the true position, with the window before it, at the front: it
// decodes to the stop of the chunk the position is in. False when the window is not whole
// (near the stream's start), no slot is free, or the input is given up.
bool submit_gap(Stream& st) {
    ParallelInflate& p = st.p;
    if (st.known < WINDOW_SIZE || !p.free_count || p.no_threads || st.gap_at == st.bit)
        return false;
    uint64_t offset = static_cast<uint64_t>(st.bit / 8);
    uint64_t chunk_start = offset / p.chunk * p.chunk;
    uint64_t held = input_end(p, p.stream_start + chunk_start + 2 * p.chunk) - p.stream_start;
    uint64_t end = chunk_start + 2 * p.chunk < held ? chunk_start + 2 * p.chunk : held;
    if (end <= offset + 1) return false;
    Slot* slot = prepare_slot(p, offset, static_cast<size_t>(end - offset));
    if (!slot) return false;
    ChunkJob& job = slot->job;
    job.start_known = true;
    job.known_start = st.bit % 8;
    job.search_end = 0;
    job.stop_bit = end - chunk_start > p.chunk
                       ? static_cast<int64_t>(chunk_start + p.chunk - offset) * 8
                       : INT64_MAX;
    std::memcpy(slot->window, st.window, WINDOW_SIZE);
    job.history = slot->window;
    for (unsigned m = p.order_count; m > 0; --m) p.order[m] = p.order[m - 1];
    p.order[0] = slot;
    ++p.order_count;
    p.decoding.submit(run_chunk, slot, true); // the front piece begins next
    st.gap_at = st.bit;
    return true;
}

int decode_stream(Stream& st) {
    ParallelInflate& p = st.p;
    for (;;) {
        submit_chunks(p, st.bit);
        bool progress = false;
        // Every decoded piece marked, those at the front confirmed in stream order, every
        // resolved one handed on, without waiting.
        while (void* context = p.decoding.take_if_done()) {
            mark_decoded(context);
            progress = true;
        }
        while (p.order_count && p.order[0]->decoded) {
            Slot& slot = *p.order[0];
            if (slot.job.found &&
                stream_bit(slot, slot.job.start_lo) - st.bit >= GAP_FOR_A_WORKER && submit_gap(st))
                break; // the gap is the front piece now

            --p.order_count;
            for (unsigned m = 0; m < p.order_count; ++m) p.order[m] = p.order[m + 1];
            progress = true;
            int result = confirm_chunk(st, slot);
            if (result != DECODE_OK || st.done) return result;
        }
        for (bool handed = true; handed;) {
            int result = hand_on_chunk(st, false, &handed);
            if (result != DECODE_OK) return result;
            progress = progress || handed;
        }
        if (progress) continue;
        // Nothing ready: wait for the oldest resolved chunk, else the oldest decoded one.
        if (p.resolving.pending()) {
            bool handed = false;
            int result = hand_on_chunk(st, true, &handed);
            if (result != DECODE_OK) return result;
        } else if (p.decoding.pending()) {
            mark_decoded(p.decoding.take());
        } else {
            break;
        }
    }
    return serial_until(st, INT64_MAX);
}

} // namespace

ParallelInflate* parallel_inflate_open(InputStream& source, Memory& memory, unsigned workers,
                                       size_t chunk_size) {
    void* block = allocate(memory, sizeof(ParallelInflate));
    if (!block) return nullptr;
    ParallelInflate* p = new (block) ParallelInflate{};
    p->source = &source;
    p->memory = &memory;
    p->file_fd = -1;
    int fd = -1;
    uint64_t offset = 0;
    struct stat info;
    if (input_source(source, &fd, &offset) && fstat(fd, &info) == 0 &&
        static_cast<uint64_t>(info.st_size) >= offset) {
        p->file_fd = fd;
        p->file_base = offset;
        p->file_end = static_cast<uint64_t>(info.st_size) - offset;
    }
    p->workers = workers;
    p->chunk = chunk_size;
    p->slot_count = workers + 2;
    bool good = true;
    // Twice what the chunks in flight hold, so that giving up the bytes before the true
    // position moves at most as much as it makes room for.
    p->store.capacity = 2 * (p->slot_count + 4) * chunk_size;
    p->store.data = static_cast<uint8_t*>(allocate(memory, p->store.capacity));
    p->member_input = static_cast<InputStream*>(allocate(memory, sizeof(InputStream)));
    if (p->member_input) std::memset(p->member_input, 0, sizeof(InputStream));
    p->worker_states =
        static_cast<ChunkWorker*>(allocate(memory, sizeof(ChunkWorker) * (workers + 1)));
    p->slots = static_cast<Slot*>(allocate(memory, sizeof(Slot) * p->slot_count));
    p->free_slots = static_cast<unsigned*>(allocate(memory, sizeof(unsigned) * p->slot_count));
    p->order = static_cast<Slot**>(allocate(memory, sizeof(Slot*) * p->slot_count));
    good = p->store.data && p->member_input && p->worker_states && p->slots && p->free_slots &&
           p->order;
    if (p->slots)
        for (unsigned i = 0; i < p->slot_count; ++i) {
            Slot& slot = p->slots[i];
            slot = Slot{};
            slot.owner = p;
            slot.input =
                static_cast<uint8_t*>(allocate(memory, 2 * chunk_size + CHUNK_INPUT_PADDING));
            slot.markers = static_cast<uint16_t*>(allocate(memory, marker_room(chunk_size) * 2));
            slot.bytes = static_cast<uint8_t*>(allocate(memory, hard_output(chunk_size)));
            good = good && slot.input && slot.markers && slot.bytes;
        }
    if (p->worker_states)
        for (unsigned i = 0; i <= workers; ++i) chunk_worker_init(p->worker_states[i]);
    cookie_io_functions_t functions{store_read, nullptr, nullptr, nullptr};
    FILE* file = good ? fopencookie(p, "r", functions) : nullptr;
    if (!file) {
        parallel_inflate_close(p, memory);
        return nullptr;
    }
    input_attach(*p->member_input, file);
    // An unbuffered stream over a cookie reads it a byte at a time: stdio gets a buffer as
    // large as the input stream's, so that each fill is one read of the store.
    std::setvbuf(file, nullptr, _IOFBF, INPUT_BUFFER_SIZE);
    return p;
}

int parallel_inflate_stream(ParallelInflate& p, Decoder& decoder) {
    InputStream& in = *p.member_input;
    // The stream begins at the input stream's next byte; what it holds after that is
    // read again from the store.
    p.stream_start = p.cursor - (in.end - in.pos);
    reposition(p, 0);
    if (p.store.keep_from < p.stream_start) p.store.keep_from = p.stream_start;
    p.next_chunk = 1;
    p.free_count = 0;
    for (unsigned i = 0; i < p.slot_count; ++i) p.free_slots[p.free_count++] = i;
    p.order_count = 0;
    inflate_start_stream(decoder);
    fast_begin(decoder.fast, in, decoder.stage);
    Stream st{p, decoder.fast, 0, true, false, p.window, 0, -1};
    int result = decode_stream(st);
    p.decoding.discard();
    p.resolving.discard();
    return result;
}

ParallelStats parallel_inflate_stats(const ParallelInflate& parallel) {
    return parallel.stats;
}

InputStream& parallel_input(ParallelInflate& parallel) {
    return *parallel.member_input;
}

void parallel_inflate_close(ParallelInflate* p, Memory& memory) {
    if (!p) return;
    p->decoding.stop();
    p->resolving.stop();
    if (p->member_input && p->member_input->file) input_close(*p->member_input);
    if (p->slots)
        for (unsigned i = 0; i < p->slot_count; ++i) {
            release(memory, p->slots[i].input);
            release(memory, p->slots[i].markers);
            release(memory, p->slots[i].bytes);
        }
    release(memory, p->slots);
    release(memory, p->free_slots);
    release(memory, p->order);
    release(memory, p->worker_states);
    release(memory, p->member_input);
    release(memory, p->store.data);
    p->~ParallelInflate();
    release(memory, p);
}

size_t parallel_chunk_setting() {
    const char* setting = std::getenv("VORLIX_INFLATE_CHUNK");
    if (!setting || !*setting) return 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(setting, &end, 10);
    if (*end != '\0' || value < 64 || value > (1ull << 30)) return 0;
    return static_cast<size_t>(value);
}
