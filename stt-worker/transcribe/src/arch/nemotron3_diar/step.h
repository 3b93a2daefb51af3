// One step of the diarizer: [speaker cache | FIFO | new stacked mel frames] through the encoder and
// the head, on the session's scheduler.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/nemotron3_diar/model.h"

namespace transcribe::nemotron3_diar {

// Host buffers of a step, resized every step and reused.
struct StepBuffers {
    std::vector<float> mel_in;        // T stacked frames of feat_in × subsampling_factor values
    std::vector<float> prev_in;       // P rows of d_model: the cache, then the FIFO
    std::vector<int32_t> positions;   // 0 … N − 1
    std::vector<float> new_embs;      // T rows of d_model
    std::vector<float> frame_probs;   // U·N rows of max_speakers
    std::vector<float> pooled;        // N rows of max_speakers
};

// Stacks mel frames [start, end) (frame-major rows of num_mels at `mel`, whose first row is frame
// `mel_base`) into T encoder frames, zero past `end`. Returns T.
int stack_mel_window(const Nemotron3DiarHParams &hp, const float *mel, int64_t mel_base, int64_t start, int64_t end,
                     std::vector<float> &out);

// Runs one step over T stacked frames behind P previous embeddings (both filled by the caller):
// 0, or 8 for a context, scheduler, allocation or compute failure. `dump` marks the stages for the
// debug dump.
int run_step(SessionCore &session, const Nemotron3DiarModel &m, StepBuffers &b, int T, int P, bool dump);

} // namespace transcribe::nemotron3_diar
