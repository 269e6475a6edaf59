// window.cpp: draining the window into the staging buffer and flushing it.
#include "inflate/window.h"

#include "gzip/crc32.h"
#include "tar/tar_consumer.h"

#include <cstring>

WindowState win;
StageState stage;

static ChunkSink chunk_sink = tar_consume;

void set_chunk_sink(ChunkSink sink) {
    chunk_sink = sink ? sink : tar_consume;
}

void flush_stage() {
    if (stage.stage_fill == 0) return;
    crc_feed(stage.stage_buffer, stage.stage_fill);
    chunk_sink(stage.stage_buffer, stage.stage_fill);
    stage.stage_fill = 0;
}

void stage_bytes(const uint8_t* source, uint32_t count) {
    while (count) {
#ifndef VORLIX_REFERENCE_ONLY
        // A whole chunk with nothing staged goes on from where it lies: the same bytes in
        // the same chunks as through the staging buffer, without the copy.
        if (stage.stage_fill == 0 && count >= STAGE_SIZE) {
            crc_feed(source, STAGE_SIZE);
            chunk_sink(source, STAGE_SIZE);
            source += STAGE_SIZE;
            count -= STAGE_SIZE;
            continue;
        }
#endif
        uint32_t piece = STAGE_SIZE - stage.stage_fill;
        if (piece > count) piece = count;
        std::memcpy(stage.stage_buffer + stage.stage_fill, source, piece);
        stage.stage_fill += piece;
        if (stage.stage_fill == STAGE_SIZE) flush_stage();
        source += piece;
        count -= piece;
    }
}

void drain_window(uint32_t count) {
    stage_bytes(win.window, count);
}
