// The funasr_nano audio graphs: the SANM encoder over stacked filterbank frames, and the adaptor that
// carries each encoder frame into the language model's width. Neither changes the number of frames.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arch/funasr_nano/model.h"
#include "ggml.h"

namespace transcribe::funasr_nano {

using Taps = std::vector<std::pair<std::string, ggml_tensor *>>;

struct EncoderGraph {
    ggml_tensor *features = nullptr;  // F32 [d_input, T]
    ggml_tensor *positions = nullptr; // F32 [d_input, T], "pe.in"
    ggml_tensor *output = nullptr;    // F32 [d_model, T]
    Taps taps;                        // the tensors kept for the debug dumps, in graph order
    ggml_cgraph *graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor *input = nullptr;  // F32 [encoder_dim, T], "adaptor.enc_in"
    ggml_tensor *output = nullptr; // F32 [llm_dim, T], "adaptor.out"
    Taps taps;
    ggml_cgraph *graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, int T);

AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, int T);

} // namespace transcribe::funasr_nano
