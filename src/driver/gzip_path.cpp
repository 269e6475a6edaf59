// gzip_path.cpp: extracting gzip members (RFC 1952), one after another, into one tar
// stream: header, DEFLATE data through the staging buffer, flush, trailer check.
#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "common/result.h"
#include "driver/driver.h"
#include "driver/pipeline.h"
#include "gzip/crc32.h"
#include "gzip/gzip_member.h"
#include "inflate/inflate.h"
#include "inflate/parallel_inflate.h"
#include "inflate/window.h"
#include "tar/tar_consumer.h"

#include <sys/stat.h>

// True when the input continues with the gzip magic bytes (which are left unread).
static bool another_member_follows(InputStream& input_stream) {
    uint8_t magic[2];
    size_t got = input_read(input_stream, magic, 2);
    input_unread(input_stream, got);
    return got == 2 && magic[0] == GZIP_ID1 && magic[1] == GZIP_ID2;
}

// The staged chunks go through the CRC register, then the tar consumer; a failed write
// (reported there) stops the decoder.
static int tar_chunk_sink(void* context, const uint8_t* chunk, uint32_t length) {
    Run& run = *static_cast<Run*>(context);
    crc_feed(run.crc, chunk, length);
    return tar_consume(run.tar, chunk, length) == TAR_OK ? 0 : 1;
}

// In a pipelined run the chunks go to the walker's thread, which joins their CRCs into the
// register before the tar consumer takes them and compares the register with each member's
// stored CRC-32 once it has consumed the member. The CRC of a chunk is computed on the
// thread with time to spare: on the walker's, unless the walker is behind (the decoding
// thread would soon wait for it), when the decoding thread computes it and sends it with
// the chunk. Once the walk has ended at a failed write (reported there), the decoder stops
// as above.
constexpr uint32_t CRC_ON_DECODER_BACKLOG = GZIP_PIPELINE_SLOTS * 3 / 4;
constexpr uint64_t CRC_COMPUTED = uint64_t{1} << 32; // note: the chunk's CRC in the low bits

static int pipeline_chunk_sink(void* context, const uint8_t* chunk, uint32_t length) {
    Pipeline& pipeline = *static_cast<Pipeline*>(context);
    uint64_t note = 0;
    if (pipeline_backlog(pipeline) >= CRC_ON_DECODER_BACKLOG) {
        Crc32 piece{0}; // from a register of zero, to be joined by crc_shift
        crc_feed(piece, chunk, length);
        note = CRC_COMPUTED | piece.reg;
    }
    return pipeline_push(pipeline, chunk, length, note);
}

// The note of chunks gathered into one slot: their CRCs joined when the decoding thread
// computed both, else none (the walker computes the slot's).
static uint64_t join_crc_notes(uint64_t first, uint64_t second, uint32_t second_length) {
    if (!(first & CRC_COMPUTED) || !(second & CRC_COMPUTED)) return 0;
    uint32_t joined =
        crc_shift(static_cast<uint32_t>(first), second_length) ^ static_cast<uint32_t>(second);
    return CRC_COMPUTED | joined;
}

static void crc_on_walker(void* context, const uint8_t* chunk, uint32_t length, uint64_t note) {
    Crc32& crc = static_cast<Run*>(context)->crc;
    if (note & CRC_COMPUTED)
        crc.reg = crc_shift(crc.reg, length) ^ static_cast<uint32_t>(note);
    else
        crc_feed(crc, chunk, length);
}

// The member's stored CRC-32 against the register, which then starts over for the next.
static uint32_t check_crc_on_walker(void* context, uint32_t stored) {
    Run& run = *static_cast<Run*>(context);
    bool matches = gzip_crc_matches(stored, run.crc);
    crc_feed(run.crc, nullptr, 0);
    return matches ? STEP_NOTHING : 1 + static_cast<uint32_t>(Message::CRC_ERROR);
}

// Writers for the tar walker of a pipelined run. Unless VORLIX_THREADS asks for them, small
// files go to writers only once the walker is seen to hold the decoding back, and then the
// decoding thread's CPU has time to spare: on two CPUs one writer takes it.
static void plan_writers(Run& run, Pipeline& pipeline) {
    unsigned writers = writer_threads(run.threads, 2, GZIP_WRITERS_MAX);
    if (!run.threads_set && run.threads == 2) writers = 1;
    if (writers == 0) return;
    run.threaded.use_writers(&pipeline.window, writers);
    run.tar.sink = &run.threaded;
}

// The threads a run must have for the parallel decoder: below six, its workers take the
// CPUs the walker and the writers need, and archives of many files extract slower than
// with the serial decoder (docs/design.md).
constexpr unsigned PARALLEL_MIN_THREADS = 6;

// The parallel decoder, for an input large enough (a regular file with at least
// PARALLEL_MIN_INPUT bytes left, or a pipe) when PARALLEL_MIN_THREADS threads or more may
// run: one decoding thread fewer than the run's, the driver's thread taking the chunks in
// order. nullptr: the serial decoder. A chunk size set in the environment waives the size
// and asks for three threads only (the tests' runs).
static ParallelInflate* start_parallel(Run& run) {
    if (run.decoder.reference_chosen || run.threads < 3) return nullptr;
    size_t chunk = parallel_chunk_setting();
    if (chunk == 0) {
        if (run.threads < PARALLEL_MIN_THREADS) return nullptr;
        chunk = PARALLEL_CHUNK_SIZE;
        int fd = -1;
        uint64_t offset = 0;
        struct stat info;
        if (input_source(run.input, &fd, &offset) && fstat(fd, &info) == 0 &&
            static_cast<uint64_t>(info.st_size) < offset + PARALLEL_MIN_INPUT)
            return nullptr;
    }
    return parallel_inflate_open(run.input, run.memory, run.threads - 1, chunk);
}

struct ParallelCloser {
    ParallelInflate* parallel;
    Memory& memory;
    ~ParallelCloser() { parallel_inflate_close(parallel, memory); }
};

int extract_gzip(Run& run) {
    InputStream& input_stream = run.input;
    StageState& stage = run.decoder.stage;
    int header = read_gzip_header(input_stream, run.reporter, run.crc);
    if (header == GZIP_NOT_GZIP) return GZIP_DECLINED;
    if (header == GZIP_REFUSED) return GZIP_FAILED;
    if (!stage.stage_buffer) {
        stage.stage_buffer = static_cast<uint8_t*>(allocate(run.memory, STAGE_SIZE));
        if (!stage.stage_buffer) {
            report(run.reporter, Message::NO_MEMORY_WRITE_BUFFER);
            return GZIP_FAILED;
        }
    }
    stage.stage_fill = 0;
    // The parallel decoder hands on whole chunks at a time: the walker gets more room to
    // even them out, in slots that gather several of the decoder's windows.
    ParallelCloser parallel{start_parallel(run), run.memory};
    Pipeline pipeline; // stopped when this returns
    bool pipelined = false;
    if (run.threads > 1) {
        plan_writers(run, pipeline);
        pipeline.chunk_step = crc_on_walker;
        pipeline.step = check_crc_on_walker;
        pipeline.step_context = &run;
        uint32_t slot_size = STAGE_SIZE;
        if (parallel.parallel) {
            pipeline.join_notes = join_crc_notes;
            slot_size = GZIP_PARALLEL_SLOT_SIZE;
        }
        pipelined = pipeline_start(pipeline, run, slot_size, GZIP_PIPELINE_SLOTS);
        if (!pipelined) {
            run.threaded.use_writers(nullptr, 0);
            run.tar.sink = &run.output;
        }
    }
    // While the walker runs, what this thread reports reaches it in order with the chunks.
    Reporter& reporter = pipelined ? pipeline.driver_reporter : run.reporter;
    Reporter* decoder_reporter = run.decoder.inflate_context.reporter;
    run.decoder.inflate_context.reporter = &reporter;
    // The headers of later members reset a register of their own: run.crc is the walker's.
    Crc32 header_crc;
    // After the first header everything is read through the parallel decoder's input.
    InputStream& member_input =
        parallel.parallel ? parallel_input(*parallel.parallel) : input_stream;
    if (pipelined)
        set_chunk_sink(stage, pipeline_chunk_sink, &pipeline);
    else
        set_chunk_sink(stage, tar_chunk_sink, &run);
    int outcome = GZIP_DONE;
    for (;;) {
        int result = parallel.parallel ? parallel_inflate_stream(*parallel.parallel, run.decoder)
                                       : decode_deflate_stream(run.decoder);
        // The input ending inside the data, or a failed write, ends the run at once: what
        // is staged is not handed on and no trailer is read.
        if (result == DECODE_END_OF_INPUT) {
            report(reporter, Message::UNEXPECTED_END);
            outcome = GZIP_STOPPED;
            break;
        }
        if (result == DECODE_OUTPUT_FAILED) {
            outcome = GZIP_STOPPED;
            break;
        }
        if (result != DECODE_OK) report(reporter, Message::BAD_COMPRESSED_DATA);
        if (flush_stage(stage) != DECODE_OK) {
            outcome = GZIP_STOPPED;
            break;
        }
        uint32_t stored = 0;
        if (!pipelined)
            verify_gzip_trailer(member_input, reporter, run.crc);
        else if (read_gzip_trailer(member_input, reporter, &stored) == 0 &&
                 pipeline_queue_step(pipeline, stored) != 0) {
            outcome = GZIP_STOPPED;
            break;
        }
        // After bad data the end of the member is unknown, so nothing after it is trusted.
        // Input after the last member that is not another member (padding) is ignored.
        if (result != DECODE_OK || !another_member_follows(member_input)) break;
        if (read_gzip_header(member_input, reporter, pipelined ? header_crc : run.crc) !=
            GZIP_ACCEPTED) {
            outcome = GZIP_FAILED;
            break;
        }
    }
    run.decoder.inflate_context.reporter = decoder_reporter;
    return finish_decoded_run(run, pipeline, outcome);
}
