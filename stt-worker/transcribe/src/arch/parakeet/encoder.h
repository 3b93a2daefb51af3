// The whole-utterance FastConformer encoder graph of a parakeet model, for one utterance or a padded
// batch: the subsampling front, speaker-kernel injection, the conformer blocks with the attention
// geometry of the model's window, and the optional language-prompt conditioning. The builder only
// declares tensors in a no-alloc context; the caller allocates, fills the named inputs and computes.
// The sortformer diarizer builds its encoder with it too.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "arch/parakeet/masks.h"
#include "arch/parakeet/model.h"
#include "blocks/conformer_prims.h"
#include "blocks/subsampling.h"
#include "ggml.h"

namespace transcribe::parakeet {

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;       // "mel.in" [N, M, 1, B]
    ggml_tensor *pos_emb_in = nullptr;   // "pos_emb.in" [D, P]
    ggml_tensor *att_mask_in = nullptr;  // "attn.chunked_mask.in"
    uint32_t block_len = 0, block_left = 0, block_span = 0;
    bool window_covers_all = false;
    int64_t pos_center = 0;              // the relative distance of row 0 of "pos_emb.in"
    ggml_tensor *conv_pad_mask_in = nullptr; // "conv.pad_mask.in" or "conv.pad_mask.batch.in"
    ggml_tensor *att_pad_mask_in = nullptr;  // "attn.pad_mask.in"
    ggml_tensor *prompt_in = nullptr;        // "prompt.one_hot.in"
    // Valid masks after stages 1, 2, 3; extent masks after stages 2, 3.
    std::array<ggml_tensor *, 5> pre_encode_masks{};
    ggml_tensor *spk_mask_in = nullptr, *bg_mask_in = nullptr, *keep_in = nullptr;
    ggml_tensor *output = nullptr;
    ggml_tensor *pre_encode_out = nullptr;
    std::array<ggml_tensor *, 5> block0_taps{};
    ggml_tensor *mid_block_out = nullptr, *last_block_out = nullptr;
    int32_t mid_block_index = -1, last_block_index = -1;
    ggml_tensor *encoded = nullptr;  // "enc.final"
    ggml_tensor *prompted = nullptr; // "enc.prompted"
    ggml_cgraph *graph = nullptr;    // null: the build failed
};

// att_type: GGML_TYPE_F32, GGML_TYPE_F16, or GGML_TYPE_COUNT (chosen by the projection weights).
// A batch below 2 counts as 1. Length masks are built when asked and either the batch has two or
// more utterances or the model masks lengths; speaker mode is honoured for one utterance only.
EncoderBuild build_encoder_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                                 int n_mel_frames, ggml_type att_type, const char *backend_name,
                                 const BufferedStreamMaskOverride *override, int batch, bool length_masks,
                                 bool speaker_mode, int keep);

// Names a graph tensor and keeps its data after the compute, for the tensor dumps.
ggml_tensor *dump_candidate(ggml_tensor *t, const char *name);

// The convolution choices of an offline pass on this backend, and the subsampling front's weights.
conformer::ConvPolicy conv_policy(const ParakeetHParams &hp, const char *backend_name);
conformer::PreEncodeView pre_encode_view(const ParakeetWeights &w);

// The positional rows "pos_emb.in" needs, D per row.
void fill_encoder_positions(const EncoderBuild &b, int d_model, std::vector<float> &table);

// Uploads the length masks of an allocated build: per utterance its four stage lengths and its mel
// frame count; `valid` gets each utterance's valid encoder length (at most t_enc).
void fill_length_masks(const EncoderBuild &b, const std::vector<std::array<int32_t, 4>> &stages,
                       const std::vector<int32_t> &mel_frames, int32_t t_enc, std::vector<int> &valid);

} // namespace transcribe::parakeet
