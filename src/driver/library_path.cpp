// library_path.cpp: extracting zstd, xz and bzip2 data through the decoders built on their
// libraries (src/codecs), frame after frame (or stream after stream) into one tar stream,
// on the driver's thread, the tar walker on its own as on the gzip path. A build without a
// library leaves its format out: such input is not a supported archive type.
#include "codecs/codec.h"
#include "common/input.h"
#include "common/report.h"
#include "driver/driver.h"
#include "driver/pipeline.h"
#include "tar/tar_consumer.h"

#if VORLIX_HAVE_ZSTD
#include "codecs/zstd_stream.h"
#endif
#if VORLIX_HAVE_XZ
#include "codecs/xz_stream.h"
#endif
#if VORLIX_HAVE_BZIP2
#include "codecs/bzip2_stream.h"
#endif

const char* supported_formats() {
    return VORLIX_FORMATS;
}

static const Codec* codec_of(InputKind kind) {
    switch (kind) {
#if VORLIX_HAVE_ZSTD
    case INPUT_ZSTD:
        return &ZSTD_CODEC;
#endif
#if VORLIX_HAVE_XZ
    case INPUT_XZ:
        return &XZ_CODEC;
#endif
#if VORLIX_HAVE_BZIP2
    case INPUT_BZIP2:
        return &BZIP2_CODEC;
#endif
    default:
        return nullptr;
    }
}

static int tar_sink(void* context, const uint8_t* chunk, uint32_t length) {
    Run& run = *static_cast<Run*>(context);
    return tar_consume(run.tar, chunk, length) == TAR_OK ? 0 : 1;
}

static int pipeline_sink(void* context, const uint8_t* chunk, uint32_t length) {
    return pipeline_push(*static_cast<Pipeline*>(context), chunk, length);
}

// What the run does after a frame or stream that did not decode: GZIP_DONE when what was
// handed on is walked to its end as a whole archive (damaged or unverified data: reported,
// the tar walker says whether the archive ends there), else the run's outcome at once.
static int after_failure(Reporter& reporter, const Codec& codec, int result) {
    switch (result) {
    case CODEC_END_OF_INPUT:
        report(reporter, Message::UNEXPECTED_END);
        return GZIP_STOPPED;
    case CODEC_OUTPUT_FAILED:
        return GZIP_STOPPED;
    case CODEC_NO_MEMORY:
        report(reporter, Message::NO_MEMORY);
        return GZIP_FAILED;
    case CODEC_OVER_LIMIT:
        report(reporter, &codec == codec_of(INPUT_ZSTD) ? Message::ZSTD_WINDOW_TOO_LARGE
                                                        : Message::XZ_MEMORY_LIMIT);
        return GZIP_STOPPED;
    case CODEC_CHECK_FAILED:
        report(reporter, Message::XXH64_ERROR);
        return GZIP_DONE;
    default:
        report(reporter, Message::BAD_COMPRESSED_DATA);
        return GZIP_DONE;
    }
}

// Decodes every frame or stream from the input's position; the outcome (GZIP_DONE when the
// tar stream they hold is to be finished). What goes wrong is reported to reporter.
static int decode_frames(Run& run, Reporter& reporter, const Codec& codec, void* state,
                         CodecSink sink, void* sink_context) {
    for (;;) {
        int result = codec.decode(state, run.input, sink, sink_context);
        // After damage the end of the frame is unknown and nothing after it is trusted; the
        // same after a checksum that does not match, as the library may have kept back the
        // frame's last block.
        if (result != CODEC_OK) return after_failure(reporter, codec, result);
        // Input after the last frame that is not another frame is ignored, as after the
        // last gzip member.
        if (!codec.another_follows(run.input)) return GZIP_DONE;
    }
}

int extract_library(Run& run, InputKind kind) {
    const Codec* codec = codec_of(kind);
    if (!codec) return GZIP_DECLINED;
    void* state = codec->create(run.memory, run.threads);
    if (!state) {
        report(run.reporter, Message::NO_MEMORY);
        return GZIP_FAILED;
    }
    Pipeline pipeline; // stopped before this returns
    // Writers as on the gzip path (see extract_gzip), but started with the run: unlike the
    // gzip decoder, the libraries' decoding lost nothing to them, and the walker, not the
    // decoding, sets the pace of a multi-block xz stream's first block and of zstd (the
    // figures are in docs/design.md).
    unsigned writers = writer_threads(run.threads, 2, GZIP_WRITERS_MAX);
    if (!run.threads_set && run.threads == 2) writers = 1;
    bool pipelined = false;
    if (run.threads > 1) {
        if (writers) {
            run.threaded.use_writers(&pipeline.window, writers);
            run.tar.sink = &run.threaded;
        }
        pipelined = pipeline_start(pipeline, run, CODEC_CHUNK_SIZE, GZIP_PIPELINE_SLOTS);
        if (!pipelined) {
            run.threaded.use_writers(nullptr, 0);
            run.tar.sink = &run.output;
        }
    }
    int outcome = pipelined ? decode_frames(run, pipeline.driver_reporter, *codec, state,
                                            pipeline_sink, &pipeline)
                            : decode_frames(run, run.reporter, *codec, state, tar_sink, &run);
    // The library's threads end here, before the pipeline gives the run's seam back.
    codec->destroy(state);
    return finish_decoded_run(run, pipeline, outcome);
}
