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

// The per-layer caches one streaming step reads and writes. Plain cache mode keeps each layer's
// normalised attention input of the last C frames; key/value cache mode keeps their projected keys
// and values instead, so cached frames are not projected again.
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor *> channel_in, time_in;   // D x C, K x D
    std::vector<ggml_tensor *> channel_out, time_out; // "stream.cache_ch_out.<l>", "stream.cache_tm_out.<l>"
    std::vector<ggml_tensor *> key_in, value_in;      // D x C
    std::vector<ggml_tensor *> key_out, value_out;    // "stream.cache_k_out.<l>", "stream.cache_v_out.<l>"
    std::vector<ggml_tensor *> pos_proj_in;           // (D / heads) x P x heads, valid for pos_proj_len
    int32_t pos_proj_len = -1;
};

// Whether the convolution module reads earlier frames from its time cache: only a convolution whose
// context is split into a left and a different right part.
bool conv_cache_used(const ParakeetHParams &hp);

// One step of the cache-aware streaming encoder over a chunk of mel frames: `drop` leading
// subsampled frames are discarded, the blocks attend over the cached frames and the chunk through
// "stream.attn.chunked_mask.in" ((C + T) x T), and the next caches are written to the outputs of `io`.
EncoderBuild build_encoder_graph_streaming(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp,
                                           int n_mel_chunk_frames, int drop, StreamingEncoderCacheIO &io,
                                           ggml_type att_type, const char *backend_name, bool speaker_mode);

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
