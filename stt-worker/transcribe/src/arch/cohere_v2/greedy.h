// Batched greedy decoding of encoded pieces: one stream per piece, all advanced by one graph per step.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "arch/cohere_v2/decoder.h"

namespace transcribe::cohere_v2 {

// One encoded piece.
struct Encoded {
    int32_t n_frames = 0;
    int32_t n_enc = 0;
    int32_t n_mem = 0;
    std::vector<float> enc_out;         // n_mem rows of decoder d_model values
    std::vector<float> ctc_logits;      // n_enc rows of CTC classes
    std::vector<float> boundary_logits; // n_frames rows of 2 values
    uint64_t mel_us = 0;
    uint64_t encode_us = 0;
};

struct DecodeRequest {
    const std::vector<int32_t> &prompt_ids;
    int32_t n_ctx = 0;
    int32_t cache_type = 0; // 0 F32, 1 F16
    int32_t dump_level = 0;
    bool long_form = false;
    // Test seam: take the static step graphs of the GPU backends on any backend.
    bool force_static_steps = false;
};

struct StreamOut {
    std::vector<int32_t> generated; // without the prompt and without end-of-text
    bool ended = false;
    bool capped = false;
};

int decode_streams(CohereV2Session &session, const CohereV2Model &model, const std::vector<const Encoded *> &pieces,
                   const DecodeRequest &request, std::vector<StreamOut> &out);

// Whether the CPU backend reports the LLAMAFILE feature; computed once per process.
bool cpu_has_llamafile();

} // namespace transcribe::cohere_v2
