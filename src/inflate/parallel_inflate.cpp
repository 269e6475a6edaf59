// parallel_inflate.cpp: the store of compressed input, the input stream over it, the
// chunks handed to the workers, and the driver's side: the first chunk and every stretch
// no chunk covers decoded serially with the fast decoder (through the input stream over
// the store), the chunks whose start is confirmed taken in order, markers replaced from
// the true window.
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
#include <sys/types.h>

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
    Memory* memory;
    Store store;
    uint64_t cursor;           // offset of the next byte the input stream over the store reads
    InputStream* member_input; // over the store (parallel_input)
    TaskPool pool;
    unsigned workers; // threads; worker_states has one more (take() runs tasks too)
    ChunkWorker* worker_states;
    Slot* slots;
    unsigned slot_count;
    uint64_t submitted; // chunks submitted in this stream (slot = submitted % slot_count)
    size_t chunk;
    ParallelStats stats;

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
    uint16_t* markers;
    uint8_t* bytes;
    uint8_t* resolved;
};

// Output a chunk may hold: decoding stops at the block boundary after `soft`; a block
// that goes past `hard` makes the chunk unusable (that stretch is decoded serially).
size_t soft_output(size_t chunk) {
    return 6 * chunk;
}
size_t hard_output(size_t chunk) {
    return 8 * chunk + 2 * WINDOW_SIZE;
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
    while (s.base + s.length < end && !s.ended) {
        if (s.length == s.capacity && !store_make_room(p)) {
            s.ended = s.failed = true; // memory short: as a failed read, the stream ends here
            return;
        }
        size_t want = static_cast<size_t>(end - (s.base + s.length));
        want = (want + INPUT_BUFFER_SIZE - 1) / INPUT_BUFFER_SIZE * INPUT_BUFFER_SIZE;
        if (want > s.capacity - s.length) want = s.capacity - s.length;
        size_t got = input_read_through(*p.source, s.data + s.length, want);
        s.length += got;
        if (got < want) {
            s.ended = true;
            s.failed = p.source->failed;
        }
    }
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
    decode_speculative_chunk(slot.owner->worker_states[worker], slot.job);
}

// Submits chunks while slots are free and the input has more.
void submit_chunks(ParallelInflate& p, int64_t true_bit) {
    Store& s = p.store;
    while (p.pool.pending() < p.slot_count) {
        uint64_t offset = p.next_chunk * p.chunk;
        uint64_t at = p.stream_start + offset;
        // A chunk that begins behind what the serial decoder has passed is of no use.
        if (at < s.keep_from || static_cast<int64_t>((offset + p.chunk) * 8) <= true_bit) {
            ++p.next_chunk;
            continue;
        }
        store_fill_to(p, at + 2 * p.chunk);
        if (at >= s.base + s.length) return; // no more input
        if (p.pool.workers() == 0 && !p.pool.start(p.workers, p.slot_count)) {
            // No thread could be started: take() runs the chunks on this thread.
        }
        Slot& slot = p.slots[p.submitted % p.slot_count];
        size_t size = s.base + s.length - at < 2 * p.chunk
                          ? static_cast<size_t>(s.base + s.length - at)
                          : 2 * p.chunk;
        std::memcpy(slot.input, s.data + (at - s.base), size);
        std::memset(slot.input + size, 0, CHUNK_INPUT_PADDING);
        ChunkJob& job = slot.job;
        job.data = slot.input;
        job.size = size;
        job.search_end = static_cast<int64_t>(p.chunk) * 8;
        // The last chunk decodes to the end of the stream, the others to the next's start.
        job.stop_bit = size > p.chunk ? static_cast<int64_t>(p.chunk) * 8 : INT64_MAX;
        job.markers = slot.markers;
        job.marker_room = marker_room(p.chunk);
        job.bytes = slot.bytes;
        job.byte_room = hard_output(p.chunk);
        job.soft_output = soft_output(p.chunk);
        slot.offset = offset;
        if (!p.pool.submit(run_chunk, &slot)) return;
        ++p.submitted;
        ++p.next_chunk;
    }
}

// The state of one stream's decoding on the driver's thread.
struct Stream {
    ParallelInflate& p;
    FastState& fast;
    int64_t bit;     // stream bits decoded and handed on (a block boundary)
    bool positioned; // the fast decoder's input stands at `bit`
    bool done;       // the last block has been decoded
};

// Decodes serially from `bit` up to the first block boundary at or after target, or the
// end of the stream. A failure is the serial decoder's own (windows and input position).
int serial_until(Stream& st, int64_t target) {
    if (!st.positioned) {
        reposition(st.p, static_cast<uint64_t>(st.bit / 8));
        fast_seek(st.fast, st.bit / 8, static_cast<unsigned>(st.bit % 8));
        st.positioned = true;
    }
    for (;;) {
        int last = 0;
        int result = fast_decode_block(st.fast, &last);
        if (result != DECODE_OK) return result;
        ++st.p.stats.serial_blocks;
        st.bit = fast_bits_consumed(st.fast);
        if (last) {
            st.done = true;
            return fast_end(st.fast);
        }
        if (st.bit >= target) return DECODE_OK;
    }
}

// Takes a chunk whose start is confirmed: markers replaced from the window before it, then
// its output as if decoded here. *used false when its markers reach before the stream.
int take_chunk(Stream& st, Slot& slot, bool* used) {
    FastState& fast = st.fast;
    const ChunkJob& job = slot.job;
    *used = false;
    // Below 32 KiB of output, output_pos is the stream offset: markers must stay inside.
    if (fast.output_pos < WINDOW_SIZE && job.least_index < WINDOW_SIZE - fast.output_pos)
        return DECODE_OK;
    // Window byte i is output[output_pos - WINDOW_SIZE + i] (at or after output[0] for
    // every i a marker holds, by the check above).
    const int64_t window = static_cast<int64_t>(fast.output_pos) - WINDOW_SIZE;
    for (size_t i = 0; i < job.marker_count; ++i) {
        uint16_t v = job.markers[i];
        slot.resolved[i] = (v & MARKER_FLAG) ? fast.output[window + (v & (WINDOW_SIZE - 1))]
                                             : static_cast<uint8_t>(v);
    }
    *used = true;
    if (fast_append_output(fast, slot.resolved, job.marker_count) != DECODE_OK ||
        fast_append_output(fast, job.bytes, job.byte_count) != DECODE_OK)
        return DECODE_OUTPUT_FAILED;
    st.bit = static_cast<int64_t>(slot.offset) * 8 + job.end_bit;
    st.positioned = false;
    uint64_t keep = st.p.stream_start + static_cast<uint64_t>(st.bit / 8);
    if (keep > st.p.store.keep_from) st.p.store.keep_from = keep;
    if (job.final_block) {
        // The input after the stream: at the byte after its last bit.
        st.done = true;
        uint64_t end = static_cast<uint64_t>(st.bit + 7) / 8;
        reposition(st.p, end);
        fast_seek(fast, static_cast<int64_t>(end), 0);
        return fast_end(fast);
    }
    return DECODE_OK;
}

int decode_stream(Stream& st) {
    ParallelInflate& p = st.p;
    for (;;) {
        submit_chunks(p, st.bit);
        Slot* slot = static_cast<Slot*>(p.pool.take());
        if (!slot) break;
        const ChunkJob& job = slot->job;
        if (!job.found) {
            ++p.stats.chunks_unused;
            continue;
        }
        int64_t lo = static_cast<int64_t>(slot->offset) * 8 + job.start_lo;
        int64_t hi = static_cast<int64_t>(slot->offset) * 8 + job.start_hi;
        if (st.bit < lo) {
            int result = serial_until(st, lo);
            if (result != DECODE_OK || st.done) return result;
        }
        bool used = false;
        if (st.bit >= lo && st.bit <= hi) {
            int result = take_chunk(st, *slot, &used);
            if (result != DECODE_OK || st.done) return result;
        }
        ++(used ? p.stats.chunks_used : p.stats.chunks_unused);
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
    p->workers = workers;
    p->chunk = chunk_size;
    p->slot_count = workers + 2;
    bool good = true;
    p->store.capacity = (p->slot_count + 4) * chunk_size;
    p->store.data = static_cast<uint8_t*>(allocate(memory, p->store.capacity));
    p->member_input = static_cast<InputStream*>(allocate(memory, sizeof(InputStream)));
    if (p->member_input) std::memset(p->member_input, 0, sizeof(InputStream));
    p->worker_states =
        static_cast<ChunkWorker*>(allocate(memory, sizeof(ChunkWorker) * (workers + 1)));
    p->slots = static_cast<Slot*>(allocate(memory, sizeof(Slot) * p->slot_count));
    good = p->store.data && p->member_input && p->worker_states && p->slots;
    if (p->slots)
        for (unsigned i = 0; i < p->slot_count; ++i) {
            Slot& slot = p->slots[i];
            slot = Slot{};
            slot.owner = p;
            slot.input =
                static_cast<uint8_t*>(allocate(memory, 2 * chunk_size + CHUNK_INPUT_PADDING));
            slot.markers = static_cast<uint16_t*>(allocate(memory, marker_room(chunk_size) * 2));
            slot.bytes = static_cast<uint8_t*>(allocate(memory, hard_output(chunk_size)));
            slot.resolved = static_cast<uint8_t*>(allocate(memory, marker_room(chunk_size)));
            good = good && slot.input && slot.markers && slot.bytes && slot.resolved;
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
    inflate_start_stream(decoder);
    fast_begin(decoder.fast, in, decoder.stage);
    Stream st{p, decoder.fast, 0, true, false};
    int result = decode_stream(st);
    p.pool.discard();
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
    p->pool.stop();
    if (p->member_input && p->member_input->file) input_close(*p->member_input);
    if (p->slots)
        for (unsigned i = 0; i < p->slot_count; ++i) {
            release(memory, p->slots[i].input);
            release(memory, p->slots[i].markers);
            release(memory, p->slots[i].bytes);
            release(memory, p->slots[i].resolved);
        }
    release(memory, p->slots);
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
