// The moss audio encoder: fixed chunks of audio, each a log-mel spectrogram through the Whisper-style
// encoder, the frames that cover real audio kept, and one adaptor graph that merges every `merge`
// frames and projects them to the decoder's width. Also the session's scheduler and the per-operation
// profiler.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::moss {

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr; // "enc.mel.in" F32 [frames, mels], band after band
    ggml_tensor *output = nullptr; // "enc.ln_post.out" F32 [d, frames / 2]
    ggml_tensor *pos_add = nullptr, *block_first = nullptr, *block_last = nullptr, *ln_post = nullptr;
    ggml_cgraph *graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor *input = nullptr;  // "enc.merge.in" F32 [d, T_trim]
    ggml_tensor *output = nullptr; // "enc.adaptor.out" F32 [H, n_tokens]
    ggml_tensor *merge = nullptr, *adaptor = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t n_tokens = 0;
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int n_mel_frames,
                                 bool flash);
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int T_trim);

// The session's scheduler over the model's backends (first use only): 0, or 8.
int ensure_sched(MossSession &s, const MossModel &m);

// One utterance into n_tokens x H audio embeddings; `mel_us` and `encode_us` are added to.
int encode_one(MossSession &s, const MossModel &m, const float *pcm, int64_t n_samples, bool dumps,
               std::vector<float> &embd, int32_t &n_tokens, int64_t &mel_us, int64_t &encode_us);

// Wall time and calls per ggml operation, gathered node by node when profiling.
struct OpProf {
    int64_t time_us[101] = {};
    int64_t count[101] = {};
    int64_t start_us = 0;
};
bool op_prof_eval_cb(ggml_tensor *t, bool ask, void *user_data);
void op_prof_report(const char *section, const OpProf &prof);

} // namespace transcribe::moss
