// window.cpp: draining the window into the staging buffer and flushing it.
#include "inflate/window.h"

#include "common/result.h"

#include <cstring>

void set_chunk_sink(StageState& stage, ChunkSink sink, void* context) {
    stage.sink = sink;
    stage.sink_context = context;
    stage.failed = false;
}

static int hand_on(StageState& stage, const uint8_t* chunk, uint32_t length) {
    if (stage.sink(stage.sink_context, chunk, length) != 0) stage.failed = true;
    return stage.failed ? DECODE_OUTPUT_FAILED : DECODE_OK;
}

int flush_stage(StageState& stage) {
    if (stage.failed) return DECODE_OUTPUT_FAILED;
    if (stage.stage_fill == 0) return DECODE_OK;
    int result = hand_on(stage, stage.stage_buffer, stage.stage_fill);
    stage.stage_fill = 0;
    return result;
}

int stage_bytes(StageState& stage, const uint8_t* source, uint32_t count) {
    if (stage.failed) return DECODE_OUTPUT_FAILED;
    while (count) {
#ifndef VORLIX_REFERENCE_ONLY
        // A whole chunk with nothing staged goes on from where it lies: the same bytes in
        // the same chunks as through the staging buffer, without the copy.
        if (stage.stage_fill == 0 && count >= STAGE_SIZE) {
            if (hand_on(stage, source, STAGE_SIZE) != DECODE_OK) return DECODE_OUTPUT_FAILED;
            source += STAGE_SIZE;
            count -= STAGE_SIZE;
            continue;
        }
#endif
        uint32_t piece = STAGE_SIZE - stage.stage_fill;
        if (piece > count) piece = count;
        std::memcpy(stage.stage_buffer + stage.stage_fill, source, piece);
        stage.stage_fill += piece;
        if (stage.stage_fill == STAGE_SIZE && flush_stage(stage) != DECODE_OK)
            return DECODE_OUTPUT_FAILED;
        source += piece;
        count -= piece;
    }
    return DECODE_OK;
}

int drain_window(const WindowState& win, StageState& stage, uint32_t count) {
    return stage_bytes(stage, win.window, count);
}
