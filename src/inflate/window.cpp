// window.cpp: draining the window into the staging buffer and flushing it.
#include "inflate/window.h"

#include "gzip/crc32.h"

#include <cstring>

WindowState win;
StageState stage;

void set_chunk_sink(ChunkSink sink, void* context) {
    stage.sink = sink;
    stage.sink_context = context;
}

void flush_stage() {
    if (stage.stage_fill == 0) return;
    crc_feed(stage.stage_buffer, stage.stage_fill);
    stage.sink(stage.sink_context, stage.stage_buffer, stage.stage_fill);
    stage.stage_fill = 0;
}

void stage_bytes(const uint8_t* source, uint32_t count) {
    while (count) {
#ifndef VORLIX_REFERENCE_ONLY
        // A whole chunk with nothing staged goes on from where it lies: the same bytes in
        // the same chunks as through the staging buffer, without the copy.
        if (stage.stage_fill == 0 && count >= STAGE_SIZE) {
            crc_feed(source, STAGE_SIZE);
            stage.sink(stage.sink_context, source, STAGE_SIZE);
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
