// The medasr encoder graph: subsampling, the conformer blocks and the CTC head.
#pragma once

#include <vector>

#include "arch/medasr/model.h"
#include "ggml.h"

namespace transcribe::medasr {

struct EncoderBuild {
    ggml_tensor *mel_in = nullptr;    // "mel.in" [num_mels, T, 1, B]
    ggml_tensor *positions = nullptr; // "enc.positions" i32 [T2]
    std::vector<ggml_tensor *> bn_scale, bn_shift; // "enc.block.%d.conv_bn.scale" / ".bias" [H]
    ggml_tensor *attn_pad_mask = nullptr; // "enc.attn_pad_mask" [T2, 1, 1, B], batches with masks only
    ggml_tensor *conv_pad_mask = nullptr; // "enc.conv_pad_mask" [T2, 1, B, 1]
    ggml_tensor *output = nullptr;        // the raw logits
    ggml_cgraph *graph = nullptr;
    ggml_tensor *subsampling_out = nullptr;
    ggml_tensor *sub_dense_0 = nullptr, *sub_conv_0 = nullptr, *sub_conv_1 = nullptr;
    ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
    std::vector<ggml_tensor *> block_out;
    ggml_tensor *out_norm = nullptr;
    ggml_tensor *logits_raw = nullptr; // "enc.ctc_logits.raw" [vocab, T2, B]
    ggml_tensor *logits = nullptr;     // "enc.ctc_logits" [T2, vocab, B]
    int32_t t_enc = 0;
};

// The graph over n_mel_frames frames of n_batch utterances; with batch_masks (and more than one
// utterance) the two padding masks are inputs. `flash` allows fused attention where no mask is used.
// A record without graph when it cannot be built (logged).
EncoderBuild build_encoder_graph(ggml_context *ctx, const MedAsrWeights &w, const MedAsrHParams &hp, int n_mel_frames,
                                 const char *backend_name, int n_batch, bool batch_masks, bool flash = true);

} // namespace transcribe::medasr
