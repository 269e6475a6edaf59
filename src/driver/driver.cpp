// driver.cpp: main's logic, the plain tar path, and the exit status of the run.
#include "driver/driver.h"

#include "codecs/codec.h"
#include "common/input.h"
#include "common/memory.h"
#include "common/report.h"
#include "driver/pipeline.h"
#include "gzip/gzip_member.h"
#include "inflate/context.h"
#include "inflate/inflate.h"
#include "tar/tar_consumer.h"
#include "version.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

const char USAGE_BANNER[] =
    "VORLIX " VORLIX_VERSION " - TAR/TGZ decompression utility\n"
    "Written by the vorlix developers.\n"
    "Carries its own DEFLATE decoder, CRC-32 and tar reader.\n"
    "USAGE: vorlix <filename> to extract from TGZ/TAR archive\n"
    "Formats: " VORLIX_FORMATS "\n"
    " This program is free software: it may be copied and given away freely.\n"
    " It comes with no warranty of any kind.\n"
    "\n";

// --version: the name and version, then the formats this build reads.
const char VERSION_LINES[] = "vorlix " VORLIX_VERSION "\nFormats: " VORLIX_FORMATS;

// With two threads or more the driver's thread reads the input into the pipeline's window
// and the walker takes it on a thread of its own, handing files on to the writers (the
// threads past two). False when the pipeline could not start (the run reads and walks on
// one thread).
static bool read_into_pipeline(Run& run, Pipeline& pipeline, bool* write_failed) {
    if (run.threads < 2) return false;
    unsigned writers = writer_threads(run.threads, 2, PLAIN_WRITERS_MAX);
    if (writers) {
        run.threaded.use_writers(&pipeline.window, writers);
        // From a regular file, the writers copy the files' content from the archive itself.
        if (input_source(run.input, &pipeline.source_fd, &pipeline.source_base))
            run.threaded.use_source(pipeline.source_fd, pipeline.source_base);
        run.tar.sink = &run.threaded;
    }
    if (!pipeline_start(pipeline, run, PLAIN_CHUNK_SIZE, PLAIN_PIPELINE_SLOTS)) {
        run.tar.sink = &run.output;
        return false;
    }
    InputStream& input_stream = run.input;
    for (;;) {
        uint8_t* slot = pipeline_slot(pipeline);
        if (!slot) break; // the walk is over (a write failed, or it read the rest itself)
        size_t got = input_read_through(input_stream, slot, PLAIN_CHUNK_SIZE);
        if (got == 0) break;
        pipeline_publish(pipeline, static_cast<uint32_t>(got));
    }
    *write_failed = pipeline_stop(pipeline);
    if (pipeline.source_failed.load()) run.input.failed = true;
    return true;
}

int extract_plain_tar(Run& run) {
    Pipeline pipeline;
    bool write_failed = false;
    if (read_into_pipeline(run, pipeline, &write_failed)) {
        if (write_failed) return 1;
    } else {
        // The tar walker takes any chunking, so it reads the input buffer where it lies: no
        // copy of the archive's bytes on the way.
        InputStream& input_stream = run.input;
        for (;;) {
            size_t have = input_fill(input_stream);
            if (have == 0) break;
            const uint8_t* chunk = input_stream.data + input_stream.pos;
            input_stream.pos += have;
            if (tar_consume(run.tar, chunk, static_cast<uint32_t>(have)) != TAR_OK) return 1;
        }
    }
    InputStream& input_stream = run.input;
    // A read error ends the input as the end of the file would; it is never success.
    // looks_like_tar judged only the first block, with missing bytes taken as zero: when the
    // consumer found no header in the whole input (the file ends inside that block), it is
    // no tar archive, as the gzip path decides for the same bytes.
    if (tar_finish(run.tar, input_stream.failed)) {
        report(run.reporter, Message::NOT_AN_ARCHIVE);
        run.reporter.not_an_archive = true;
    }
    return 0;
}

InputKind input_kind_of(const uint8_t* bytes, size_t n) {
    if (n >= 2 && bytes[0] == GZIP_ID1 && bytes[1] == GZIP_ID2) return INPUT_GZIP;
    if (zstd_frame_begins(bytes, n)) return INPUT_ZSTD;
    if (xz_stream_begins(bytes, n)) return INPUT_XZ;
    if (bzip2_stream_begins(bytes, n)) return INPUT_BZIP2;
    uint8_t block[TAR_BLOCK_SIZE] = {}; // bytes past the end of the input read as zero
    std::memcpy(block, bytes, n < TAR_BLOCK_SIZE ? n : TAR_BLOCK_SIZE);
    if (header_valid(block)) return INPUT_TAR;
    // An archive without entries is zero blocks only (as `tar -cf x.tar -T /dev/null`
    // writes); the tar walker judges what follows its first block. Zero bytes that do not
    // fill a block are no block at all.
    bool zero = n >= TAR_BLOCK_SIZE;
    for (uint32_t i = 0; i < TAR_BLOCK_SIZE; ++i) zero = zero && block[i] == 0;
    return zero ? INPUT_TAR : INPUT_NEITHER;
}

// Opens the input: "-" is standard input (a file of that name is "./-"). Returns 0 or the
// errno value that says why it cannot be opened.
static int open_input(InputStream& input_stream, const char* path) {
    return std::strcmp(path, "-") == 0 ? input_open_stdin(input_stream)
                                       : input_open(input_stream, path);
}

// The extraction itself: a status, or -2 when the run went to its end and what it reported
// decides.
constexpr int STATUS_BY_REPORTS = -2;
static int extract_input(Run& run, const char* path) {
    InputStream& input_stream = run.input;
    if (int error = open_input(input_stream, path); error != 0) {
        report(run.reporter, Message::CANT_OPEN_INPUT, path, std::strerror(error));
        return STATUS_USAGE;
    }
    input_peek(input_stream, TAR_BLOCK_SIZE);
    InputKind kind =
        input_kind_of(input_stream.data + input_stream.pos, input_stream.end - input_stream.pos);
    int outcome = kind == INPUT_GZIP                           ? extract_gzip(run)
                  : kind == INPUT_TAR || kind == INPUT_NEITHER ? GZIP_DECLINED
                                                               : extract_library(run, kind);
    switch (outcome) {
    case GZIP_FAILED:
        // In a pipelined run the decoder may have gone on past a write that failed.
        return run.tar.write_failed ? STATUS_FATAL : STATUS_REFUSED;
    case GZIP_STOPPED:
        return STATUS_FATAL;
    case GZIP_DONE:
        return STATUS_BY_REPORTS;
    default:
        if (kind != INPUT_TAR) {
            report(run.reporter, Message::NOT_AN_ARCHIVE);
            return STATUS_USAGE;
        }
        if (extract_plain_tar(run) != 0) return STATUS_FATAL; // a write failed (reported)
        return STATUS_BY_REPORTS;
    }
}

// The outcome of a run whose stages are wired in run.
static int run_archive(Run& run, const char* path) {
    int status = extract_input(run, path);
    // Every file written and every diagnostic printed before the status is known.
    run.threaded.finish(); // and the output under it
    run.tar.sink = &run.output;
    if (status != STATUS_BY_REPORTS) return status;
    if (run.memory.failed) return STATUS_REFUSED;
    if (run.reporter.not_an_archive && run.reporter.reported == 1) return STATUS_USAGE;
    return run.reporter.reported ? STATUS_FATAL : STATUS_OK;
}

// Faults of the machine are taken as failed calls, never as the end of the process:
// - SIGXFSZ ignored: a write past a file-size limit fails with EFBIG and takes the
//   disk-full path (status 2) instead of killing the process with a file left cut;
// - SIGPIPE ignored: a reader of the messages that goes away makes the message writes
//   fail with EPIPE; the extraction goes on and the status tells (see vorlix_main);
// - a standard descriptor the program was started without (`>&-`) is held by /dev/null
//   opened the other way round, so that using it fails as on a closed descriptor while
//   no file or archive the run opens can take its number (the messages would otherwise
//   be written into an extracted file).
static void prepare_process() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // Taken in order, each open gets the lowest free number: the one being filled.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
}

int vorlix_main(int argc, char** argv) {
    prepare_process();
    int status = vorlix_main_with(argc, argv, Memory{});
    // Messages that could not be written (standard output closed, a full device, a
    // reader gone) never end in status 0; a run that had nothing to print stays 0.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == STATUS_OK)
        status = STATUS_FATAL;
    return status;
}

// One archive, extracted by a run of its own: its stages are made for it and released at
// its end, so that what one archive leaves (a fatal error, directories still open, memory
// that ran short) ends with it. Returns the run's status; reported grows by its lines.
static int extract_archive(const char* path, const Memory& memory, unsigned& reported,
                           bool reference) {
    Run run;
    run.memory = memory;
    run.threads = pipeline_threads(&run.threads_set);
    tar_start(run.tar, &run.reporter, &run.memory, &run.output);
    // The decoder reads the run's input and takes its tables from the run.
    run.decoder.input = &run.input;
    run.decoder.inflate_context = InflateContext{&run.memory, &run.reporter};
    use_reference_decoder(run.decoder, reference);
    int status = run_archive(run, path);
    if (run.decoder.stage.stage_buffer) release(run.memory, run.decoder.stage.stage_buffer);
    input_close(run.input);
    tar_start(run.tar, &run.reporter, &run.memory, &run.output); // releases what it holds
    std::fflush(stdout);
    reported += run.reporter.reported;
    return status;
}

// The worse of two runs' statuses: refused (255) before fatal (2) before usage (1) before 0.
static int worse_status(int a, int b) {
    auto rank = [](int status) { return status == STATUS_REFUSED ? STATUS_FATAL + 1 : status; };
    return rank(b) > rank(a) ? b : a;
}

// What the arguments ask for. Any of the four option words, wherever it stands, asks for
// what it names instead of an extraction (the first of them decides); every other argument
// is an archive, "-" being standard input.
enum Request : int {
    REQUEST_EXTRACT, // the arguments are archives
    REQUEST_HELP,    // "--help" or "-h"
    REQUEST_VERSION, // "--version" or "-V"
};

static Request request_of(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return REQUEST_HELP;
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0)
            return REQUEST_VERSION;
    }
    return REQUEST_EXTRACT;
}

int vorlix_main_with(int argc, char** argv, const Memory& memory, unsigned* reported,
                     bool reference) {
    if (argc < 2) {
        print_line(USAGE_BANNER);
        return STATUS_USAGE;
    }
    switch (request_of(argc, argv)) {
    case REQUEST_HELP:
        print_line(USAGE_BANNER);
        return STATUS_OK;
    case REQUEST_VERSION:
        print_line(VERSION_LINES);
        return STATUS_OK;
    case REQUEST_EXTRACT:
        break;
    }
    // Each archive in turn, into the current directory.
    unsigned lines = 0;
    int status = STATUS_OK;
    for (int i = 1; i < argc; ++i)
        status = worse_status(status, extract_archive(argv[i], memory, lines, reference));
    if (reported) *reported = lines;
    return status;
}
