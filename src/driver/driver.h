// driver.h: the command-line driver: argument check, choice between the gzip, the library
// (zstd, xz, bzip2) and the plain tar path, the wiring of the stages, exit status.
#pragma once

#include "common/memory.h"
#include "common/report.h"
#include "gzip/crc32.h"
#include "inflate/context.h"
#include "tar/entry_output.h"
#include "tar/tar_consumer.h"
#include "tar/threaded_output.h"

#include <cstdint>

// The stages of one run and what they share, created by vorlix_main.
struct Run {
    Reporter reporter;
    Memory memory;
    FileOutput output{reporter};
    // The output with writer threads, over output: the tar walker's sink when files go to
    // writers (use_writers), else only what finishes output.
    ThreadedOutput threaded{output, reporter, memory};
    TarState tar;
    Crc32 crc;           // over the decoded bytes of the current gzip member
    InputStream input{}; // the archive, opened by the run and closed at its end
    Decoder decoder; // reads input; its staging buffer is taken from memory, released at the end
    unsigned threads = 1;     // the threads the run may use (pipeline_threads); 1: no pipeline
    bool threads_set = false; // VORLIX_THREADS gave them: writers as asked, not as measured
};

// The whole program; returns the exit status (0, 1, 2, or -1 which the shell sees as 255).
// "--help" or "-h" prints the usage banner, "--version" or "-V" the version line (status
// 0, nothing extracted); otherwise each argument is an archive, extracted in turn by a run
// of its own, and the status is the worst of the runs' (-1, then 2, then 1, then 0).
int vorlix_main(int argc, char** argv);
// The same with the heap seam given (tests and fuzz targets put their allocators behind it);
// when reported is given, it receives the number of lines reported by all the runs.
// reference: the gzip path decodes with the reference decoder (always in a reference-only
// build).
int vorlix_main_with(int argc, char** argv, const Memory& memory, unsigned* reported = nullptr,
                     bool reference = false);

// Reads run.input to its end into the tar consumer, straight from the input buffer (or,
// with three threads or more, through the pipeline in chunks of PLAIN_CHUNK_SIZE); 1 when
// a write failed (reported), else 0.
constexpr uint32_t PLAIN_CHUNK_SIZE = 64 * 1024;
int extract_plain_tar(Run& run);

// What the input is, judged from its first bytes while they are held in the input buffer,
// before anything is read from it: nothing seeks back, so any input that can be read once
// works (a pipe, a FIFO, a device, a socket).
enum InputKind : int {
    INPUT_GZIP,    // begins with the gzip magic bytes
    INPUT_ZSTD,    // begins with a zstd frame or a skippable frame
    INPUT_XZ,      // begins with the xz stream header's magic bytes
    INPUT_BZIP2,   // begins with "BZh" and a block size digit
    INPUT_TAR,     // the first block is a valid header, or a whole zero block
    INPUT_NEITHER, // anything else, including an empty input and zero bytes short of a block
};
InputKind input_kind_of(const uint8_t* bytes, size_t n);

enum GzipOutcome : int {
    GZIP_DECLINED, // not gzip: the plain tar path follows
    GZIP_FAILED,   // a member refused or memory short (reported): status STATUS_REFUSED
    GZIP_DONE,     // every member decoded (problems reported on the way)
    GZIP_STOPPED,  // the input ended inside compressed data, or a write failed (reported):
                   // the run ends at once with STATUS_FATAL
};
// Extracts every gzip member at the start of run.input into the tar consumer.
int extract_gzip(Run& run);

// Extracts the zstd frames, xz or bzip2 streams at the start of run.input into the tar
// consumer; returns a GzipOutcome as extract_gzip does, GZIP_DECLINED for a format the build
// leaves out (library_path.cpp).
int extract_library(Run& run, InputKind kind);

// The formats this build reads, for people: "tar, gzip" and those of the libraries it was
// built with (", zstd, xz, bzip2"); the usage banner and --version give them.
#if VORLIX_HAVE_ZSTD
#define VORLIX_ZSTD_NAME ", zstd"
#else
#define VORLIX_ZSTD_NAME ""
#endif
#if VORLIX_HAVE_XZ
#define VORLIX_XZ_NAME ", xz"
#else
#define VORLIX_XZ_NAME ""
#endif
#if VORLIX_HAVE_BZIP2
#define VORLIX_BZIP2_NAME ", bzip2"
#else
#define VORLIX_BZIP2_NAME ""
#endif
#define VORLIX_FORMATS "tar, gzip" VORLIX_ZSTD_NAME VORLIX_XZ_NAME VORLIX_BZIP2_NAME
const char* supported_formats();

// The usage banner, printed without an argument and for "--help".
extern const char USAGE_BANNER[];
// The program's name and version on one line, printed for "--version".
extern const char VERSION_LINE[];
