// The granite_speech_nar audio side: the conformer encoder with its mid-depth CTC head and the BPE
// window head that reads the first token hypothesis, and the windowed query projector that turns the
// chosen encoder layers into language-model embeddings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/granite_speech_nar/model.h"
#include "ggml.h"

namespace transcribe::granite_nar {

// Windows of the BPE head scored per product, so that no [classes x all windows] matrix is formed.
inline constexpr int64_t k_argmax_chunk = 256;

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;          // "enc.mel_in" F32 [input_dim, T]
    ggml_tensor *pos_rows = nullptr;        // "enc.pos_rows" I32 [2C - 1]
    ggml_tensor *last_block_mask = nullptr; // "enc.last_block_mask" F32 [C, C, nb]
    ggml_tensor *zero_pad = nullptr;        // "enc.zero_pad" F32 [H, nb C - T], only when T < nb C
    ggml_tensor *cat_out = nullptr;         // "enc.cat_out" [H x len(layer_indices), T]
    ggml_tensor *ctc_logits = nullptr;      // "enc.ctc_logits" [output_dim, T]; null with one block
    ggml_tensor *mid_blank_probs = nullptr; // "enc.mid_blank_probs" [T]; null with one block
    ggml_tensor *bpe_window_mass = nullptr; // "enc.bpe_window_mass" [n_windows]; null without a BPE head
    ggml_tensor *bpe_pooled = nullptr;      // "enc.bpe_pooled" [H, n_windows]: each window's weighted frames
    std::vector<ggml_tensor *> bpe_argmax;  // I32, one per window, chunks of up to k_argmax_chunk windows
    int32_t n_windows = 0;
    int32_t n_blocks = 0;       // attention blocks nb
    int32_t last_block_len = 0; // frames r in the last block
    ggml_cgraph *graph = nullptr; // null when building failed
    // Marked for the debug dump: "enc.input_linear.out", block 0's "enc.block.0.post_ff1", ".post_attn",
    // ".post_conv", ".post_ff2", the outputs "enc.block.%d.out" of block 0, of the blocks either side
    // of the mid-depth head (the first before the bypass) and of the last, and "enc.ctc_logits".
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

struct ProjectorBuild {
    ggml_tensor *enc_in = nullptr;      // "proj.enc_in" F32 [encoder_dim x L, T]
    ggml_tensor *t_pad_zero = nullptr;  // "proj.t_pad_zero" F32 [Hp, pad], only with a partial last window
    ggml_tensor *out = nullptr;         // "proj.out" [llm_dim, n_tokens]
    ggml_tensor *qformer_out = nullptr; // "proj.qformer.out" [Hp, B / downsample_rate, n_windows]
    int32_t n_tokens = 0;
    ggml_cgraph *graph = nullptr;
};

// T stacked frames. `flash` is the session's encoder switch; block attention has no flash form.
EncoderBuild build_encoder_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                 int32_t T, bool flash);

// T encoder frames of the concatenated layers.
ProjectorBuild build_projector_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                     int32_t T);

// Fills an allocated encoder graph's inputs from the stacked mel frames (input_dim values per frame).
void upload_encoder_inputs(const EncoderBuild &b, const GraniteNarHParams &hp, const std::vector<float> &stacked);

// After compute: the window masses and the BPE head's class of every window, in window order. Both
// empty when the graph has no BPE windows.
void read_window_hypothesis(const EncoderBuild &b, std::vector<float> &masses, std::vector<int32_t> &ids);

// After compute: "enc.cat_out", frame by frame ([H L, T]).
void read_encoder_layers(const EncoderBuild &b, std::vector<float> &out);

// Fills an allocated projector graph's inputs from the concatenated encoder layers ([H L, T]).
void upload_projector_inputs(const ProjectorBuild &b, const std::vector<float> &encoder_layers);

// After compute: the first n_audio (at most n_tokens) embeddings of "proj.out", llm_dim values each.
void read_audio_embeddings(const ProjectorBuild &b, int32_t n_audio, std::vector<float> &out);

} // namespace transcribe::granite_nar
