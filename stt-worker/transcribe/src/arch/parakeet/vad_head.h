// The voice-activity head: the encoder's subsampling front, a projection, a context convolution and
// one speech probability per encoder frame. The long-form segmenter scans recordings with it.
#pragma once

#include <array>

#include "arch/parakeet/model.h"
#include "ggml.h"

namespace transcribe::parakeet {

struct VadBuild {
    ggml_tensor *mel_in = nullptr; // "vad.mel.in" [N, M, 1, 1]
    // Valid masks after stages 1, 2, 3; extent masks after stages 2, 3 (length-masking models only).
    std::array<ggml_tensor *, 5> pre_encode_masks{};
    ggml_tensor *pre_encode_out = nullptr;
    ggml_tensor *proj = nullptr; // "vad.proj" [H, T]
    ggml_tensor *ctx = nullptr;  // "vad.ctx" [H, T]
    ggml_tensor *prob = nullptr; // "vad.prob" [1, T]
    ggml_cgraph *graph = nullptr; // null: the build failed
};

VadBuild build_vad_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int n_mel_frames,
                         const char *backend_name);

} // namespace transcribe::parakeet
