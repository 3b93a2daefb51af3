// The cohere_v2 model of the benchmarks at a realistic size: a Q8_0 model of about 500 M parameters
// (a 16-layer, 1024-wide conformer encoder and a 6-layer decoder over 16,384 tokens) with seeded
// values. Its tokens are the prompt's specials and synthetic word pieces.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_model.h"

namespace bench_model::cohere_v2 {

// Model dimensions.
constexpr int kSubChannels = 256, kSubFactor = 8;
// Eight heads of 128 make 1024, which has to equal kE because the encoder's attention matrices are
// written as kE by kE squares and the head size is stored as a key of its own.
constexpr int kE = 1024, kEncLayers = 16, kEncHeads = 8, kEncHeadDim = 128, kEncFf = 2816, kConvKernel = 9;
// The decoder has fewer key/value heads than query heads, so 8 / 4 = 2 query heads share each
// key/value head in self-attention. kDecHeads must stay a multiple of kDecKvHeads.
constexpr int kD = 1024, kDecLayers = 6, kDecHeads = 8, kDecKvHeads = 4, kDecHeadDim = 128, kDecFf = 2816;
// kVocab also sizes the token embedding and must be at least the eight hand-written tokens, since
// the filler loop only ever adds. kBoundary is the width of the boundary head and is unrelated to
// kCtcClasses, although both are 64.
constexpr int kVocab = 16384, kCtcClasses = 64, kBoundary = 64;

// `edit` (may be empty) changes tensors' values before they are stored.
inline int64_t write_cohere_v2_model(const std::string &path,
                                     std::function<void(const std::string &, std::vector<float> &)> edit = {}) {
    ModelWriter w(path);
    // Set before the first tensor is handed over, so that the callback covers the whole model.
    w.edit = std::move(edit);
    w.str("general.architecture", "cohere_v2");
    w.u32("stt.cohere_v2.encoder.n_layers", kEncLayers);
    w.u32("stt.cohere_v2.encoder.d_model", kE);
    w.u32("stt.cohere_v2.encoder.n_heads", kEncHeads);
    w.u32("stt.cohere_v2.encoder.head_dim", kEncHeadDim);
    w.u32("stt.cohere_v2.encoder.d_ff", kEncFf);
    // The bias flags have to agree with the tensors written further down: here no feed-forward
    // bias exists, while attention_output_bias is true and each encoder block therefore has a
    // linear_out.bias.
    w.boolean("stt.cohere_v2.encoder.mlp_bias", false);
    w.f32("stt.cohere_v2.encoder.ffn_residual_scale", 0.5f);
    w.f32("stt.cohere_v2.encoder.rms_norm_eps", 1e-5f);
    w.boolean("stt.cohere_v2.encoder.attention_output_bias", true);
    w.f32("stt.cohere_v2.encoder.rope_theta", 10000.0f);
    w.u32("stt.cohere_v2.encoder.max_position_embeddings", 5000);
    w.u32("stt.cohere_v2.encoder.conv_kernel", kConvKernel);
    w.boolean("stt.cohere_v2.encoder.conv_bias", true);
    w.f32("stt.cohere_v2.encoder.conv_bn_eps", 1e-5f);
    // The factor 8 comes from three convolutions of stride 2 (2 * 2 * 2), the ones stored as
    // conv.0, conv.2 and conv.5. Changing it alone would leave keys and tensors in disagreement.
    w.u32("stt.cohere_v2.encoder.subsampling_factor", kSubFactor);
    w.u32("stt.cohere_v2.encoder.subsampling_channels", kSubChannels);
    w.u32("stt.cohere_v2.encoder.subsampling_kernel", 3);
    w.u32("stt.cohere_v2.encoder.subsampling_stride", 2);
    w.u32("stt.cohere_v2.encoder.num_mel_bins", kMels);
    w.str("stt.cohere_v2.encoder.ffn_act", "swiglu_silu");
    w.str("stt.cohere_v2.encoder.norm", "rms_norm");
    w.str("stt.cohere_v2.encoder.rope_style", "neox");
    w.str("stt.cohere_v2.encoder.conv_act", "silu");
    w.str("stt.cohere_v2.encoder.subsampling_act", "silu");
    w.boolean("stt.cohere_v2.encoder.attention_bias", false);
    w.boolean("stt.cohere_v2.encoder.qk_norm", true);
    w.u32("stt.cohere_v2.decoder.n_layers", kDecLayers);
    w.u32("stt.cohere_v2.decoder.d_model", kD);
    w.u32("stt.cohere_v2.decoder.n_heads", kDecHeads);
    w.u32("stt.cohere_v2.decoder.n_kv_heads", kDecKvHeads);
    w.u32("stt.cohere_v2.decoder.head_dim", kDecHeadDim);
    w.u32("stt.cohere_v2.decoder.d_ff", kDecFf);
    w.f32("stt.cohere_v2.decoder.rms_norm_eps", 1e-5f);
    w.f32("stt.cohere_v2.decoder.rope_theta", 10000.0f);
    w.u32("stt.cohere_v2.decoder.max_position_embeddings", 1024);
    w.u32("stt.cohere_v2.decoder.vocab_size", kVocab);
    w.u32("stt.cohere_v2.decoder.cross_n_heads", kDecHeads);
    w.u32("stt.cohere_v2.decoder.encoder_d_model", kE);
    w.boolean("stt.cohere_v2.decoder.mlp_bias", false);
    w.boolean("stt.cohere_v2.decoder.attention_bias", false);
    w.boolean("stt.cohere_v2.decoder.tied_head", true);
    w.str("stt.cohere_v2.decoder.rope_style", "neox");
    // Start, end and beginning of text all use id 1, the <|eot|> entry of the token list below.
    w.u32("stt.cohere_v2.decoder_start_token_id", 1);
    w.u32("stt.cohere_v2.generation.max_length", 448);
    w.u32("tokenizer.ggml.eos_token_id", 1);
    w.i32("tokenizer.ggml.bos_token_id", 1);
    w.u32("tokenizer.ggml.padding_token_id", 0);
    // The prompt ids are positions in the token list built below, so reordering that list means
    // changing them too. Here 1 is <|eot|> and 2 is the bare word-start mark.
    w.i32s("stt.cohere_v2.prompt.prefix_token_ids", {1, 2});
    w.strs("stt.cohere_v2.prompt.languages", {"en", "de"});
    // Runs parallel to the languages above: en is id 3 and de is id 4. Both lists need the same
    // length.
    w.i32s("stt.cohere_v2.prompt.language_token_ids", {3, 4});
    w.u32("stt.cohere_v2.prompt.auto_language_token_id", 5);
    w.strs("stt.cohere_v2.prompt.transcript_styles", {"clean", "verbatim"});
    // Parallel to the styles above: clean is 6 and verbatim is 7.
    w.i32s("stt.cohere_v2.prompt.transcript_style_token_ids", {6, 7});
    w.str("stt.cohere_v2.prompt.default_transcript_style", "clean");
    w.strs("stt.cohere_v2.no_space_languages", {"ja", "zh"});
    w.f32("stt.cohere_v2.chunk.max_audio_clip_s", 35.0f);
    w.f32("stt.cohere_v2.chunk.overlap_s", 5.0f);
    w.u32("stt.cohere_v2.chunk.energy_window_samples", 1600);
    // The timestamp heads read from inside the encoder: with 16 layers this gives 8, and the
    // boundary head's key gives 14. Both follow kEncLayers, so they stay within range when the
    // depth changes.
    w.u32("stt.cohere_v2.ts.ctc.layer", kEncLayers / 2);
    w.u32("stt.cohere_v2.ts.ctc.n_classes", kCtcClasses);
    w.u32("stt.cohere_v2.ts.boundary.layer", kEncLayers - 2);
    w.u32("stt.cohere_v2.ts.boundary.hidden_size", kBoundary);
    w.u32("stt.cohere_v2.ts.boundary.kernel_size", 3);
    // One dilation per boundary block, so the list length must match the two blocks written at the
    // end of this function.
    w.i32s("stt.cohere_v2.ts.boundary.dilations", {1, 2});
    w.u32("stt.cohere_v2.ts.boundary.mel_proj_kernel", 3);
    w.f32("stt.cohere_v2.ts.boundary.group_norm_eps", 1e-5f);
    w.u32("stt.cohere_v2.ts.subsampling_factor", kSubFactor);
    w.u32("stt.cohere_v2.ts.window_frames", 8);
    w.u32("stt.cohere_v2.ts.min_duration_frames", 1);
    w.f32("stt.cohere_v2.ts.penalty", 0.1f);
    w.u32("stt.cohere_v2.ts.boundary.group_norm_groups", 1);
    w.str("stt.cohere_v2.ts.boundary.act", "gelu_erf");
    // The blank is the last class, 63 of 0 to 63.
    w.u32("stt.cohere_v2.ctc.blank_id", kCtcClasses - 1);
    write_frontend_keys(w, {"mel", kMels, kNfft, kWin, kHop, "hann", "per_feature"});
    write_mel_band_keys(w, 0.97f);
    w.str("stt.frontend.pad_mode", "constant");

    // Tokens: the specials the prompt uses, then distinct synthetic pieces.
    std::vector<std::string> tokens = {"<unk>", "<|eot|>", "\xE2\x96\x81", "<en>", "<de>", "<auto>", "<clean>",
                                       "<verbatim>"};
    // One type per token above, in the same order: 2 marks the unknown token, 3 a control token
    // and 1 an ordinary piece.
    std::vector<int32_t> types = {2, 3, 1, 3, 3, 3, 3, 3};
    // The current size, which is also the new token's id, goes into the text and keeps the pieces
    // distinct: the first added is w8 and the last w16383, each behind the word-start mark. Types
    // grow in step.
    while (tokens.size() < static_cast<size_t>(kVocab)) {
        tokens.push_back("\xE2\x96\x81w" + std::to_string(tokens.size()));
        types.push_back(1);
    }
    // Built after the filler loop so that it has an entry for all 16,384 tokens. Each is -1, so no
    // token maps to a CTC class.
    std::vector<int32_t> labels(tokens.size(), -1);
    w.strs("tokenizer.ggml.tokens", tokens);
    w.i32s("tokenizer.ggml.token_type", types);
    w.i32s("stt.cohere_v2.ctc.token_to_label", labels);
    w.u32("tokenizer.ggml.unknown_token_id", 0);
    w.bytes("tokenizer.ggml.precompiled_charsmap", {4, 0, 0, 0, 0, 0, 0, 0}); // a trie without entries
    w.strs("tokenizer.ggml.merges", {});

    // Mel bins left after the frequency axis has been halved three times. The output projection
    // takes every channel at every remaining bin, hence its input width of kSubChannels * F.
    const int F = kMels / kSubFactor;
    w.tensor_values("frontend.mel_filterbank", {kNfft / 2 + 1, kMels}, mel_filterbank());
    w.tensor_values("frontend.window", {kWin}, hann_window());
    w.tensor("enc.pre_encode.conv.0.weight", {3, 3, 1, kSubChannels}, 'c', 0.3f);
    w.tensor("enc.pre_encode.conv.0.bias", {kSubChannels}, 'f');
    for (int s = 1; s < 3; ++s) {
        // Each later stage is a depthwise and a pointwise convolution. Stage 1 gives indices 2 and
        // 3, stage 2 gives 5 and 6; indices 1 and 4 have no tensors.
        const int dw = 3 * s - 1, pw = 3 * s;
        w.tensor("enc.pre_encode.conv." + std::to_string(dw) + ".weight", {3, 3, 1, kSubChannels}, 'c', 0.3f);
        w.tensor("enc.pre_encode.conv." + std::to_string(dw) + ".bias", {kSubChannels}, 'f');
        // The 1x1 kernel mixes channels, which the depthwise convolution before it keeps apart.
        w.tensor("enc.pre_encode.conv." + std::to_string(pw) + ".weight", {1, 1, kSubChannels, kSubChannels}, 'c',
                 0.06f);
        w.tensor("enc.pre_encode.conv." + std::to_string(pw) + ".bias", {kSubChannels}, 'f');
    }
    w.tensor("enc.pre_encode.out.weight", {kSubChannels * F, kE}, 'm');
    w.tensor("enc.pre_encode.out.bias", {kE}, 'f');
    for (int i = 0; i < kEncLayers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char *ff : {"ff1", "ff2"}) {
            w.tensor(p + "norm_" + ff + ".weight", {kE}, 'f', 0.1f, 1.0f);
            // The gated feed-forward needs two projections up to kEncFf, one multiplied by the
            // activated other, and one back down to kE.
            w.tensor(p + ff + ".gate_proj.weight", {kE, kEncFf}, 'm');
            w.tensor(p + ff + ".up_proj.weight", {kE, kEncFf}, 'm');
            w.tensor(p + ff + ".down_proj.weight", {kEncFf, kE}, 'm');
        }
        w.tensor(p + "norm_attn.weight", {kE}, 'f', 0.1f, 1.0f);
        for (const char *m : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.tensor(p + "attn." + m + ".weight", {kE, kE}, 'm');
        }
        w.tensor(p + "attn.linear_out.bias", {kE}, 'f');
        // Sized by one head, not by the model width: queries and keys are normalised after the
        // split into heads, with the same 128 weights for each head.
        w.tensor(p + "attn.q_norm.weight", {kEncHeadDim}, 'f', 0.1f, 1.0f);
        w.tensor(p + "attn.k_norm.weight", {kEncHeadDim}, 'f', 0.1f, 1.0f);
        w.tensor(p + "norm_conv.weight", {kE}, 'f', 0.1f, 1.0f);
        // Twice the width because a gated linear unit follows: 2048 channels become 1024, which is
        // what the depthwise convolution expects.
        w.tensor(p + "conv.pointwise1.weight", {kE, 2 * kE}, 'm');
        w.tensor(p + "conv.depthwise.weight", {kConvKernel, 1, kE}, 'c', 0.2f);
        w.tensor(p + "conv.pointwise2.weight", {kE, kE}, 'm');
        w.tensor(p + "conv.pointwise1.bias", {2 * kE}, 'f');
        w.tensor(p + "conv.depthwise.bias", {kE}, 'f');
        w.tensor(p + "conv.pointwise2.bias", {kE}, 'f');
        w.tensor(p + "conv.bn.weight", {kE}, 'f', 0.1f, 1.0f);
        w.tensor(p + "conv.bn.bias", {kE}, 'f');
        w.tensor(p + "conv.bn.running_mean", {kE}, 'f');
        w.tensor(p + "conv.bn.running_var", {kE}, 'f', 0.1f, 1.0f);
    }
    w.tensor("enc.final_norm.weight", {kE}, 'f', 0.1f, 1.0f);
    w.tensor("enc_dec_proj.weight", {kE, kD}, 'm');
    // Also serves as the output matrix, since tied_head is true; no separate head tensor is
    // written.
    w.tensor("dec.embed.token.weight", {kD, kVocab}, 'm', 0.05f);
    // Total widths over the heads: Hh = 8 * 128 = 1024 for queries, Gh = 4 * 128 = 512 for the
    // shared keys and values of self-attention.
    const int Hh = kDecHeads * kDecHeadDim, Gh = kDecKvHeads * kDecHeadDim;
    for (int i = 0; i < kDecLayers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        w.tensor(p + "norm_self.weight", {kD}, 'f', 0.1f, 1.0f);
        w.tensor(p + "self_attn.q.weight", {kD, Hh}, 'm');
        w.tensor(p + "self_attn.k.weight", {kD, Gh}, 'm');
        w.tensor(p + "self_attn.v.weight", {kD, Gh}, 'm');
        w.tensor(p + "self_attn.out.weight", {Hh, kD}, 'm');
        w.tensor(p + "self_attn.q_norm.weight", {kDecHeadDim}, 'f', 0.1f, 1.0f);
        w.tensor(p + "self_attn.k_norm.weight", {kDecHeadDim}, 'f', 0.1f, 1.0f);
        w.tensor(p + "norm_cross.weight", {kD}, 'f', 0.1f, 1.0f);
        // Cross-attention does not share key/value heads, so all three use Hh. Keys and values
        // start from kD rather than kE because enc_dec_proj has already brought the encoder output
        // to the decoder's width.
        for (const char *m : {"q", "k", "v"}) w.tensor(p + "cross_attn." + m + ".weight", {kD, Hh}, 'm');
        w.tensor(p + "cross_attn.out.weight", {Hh, kD}, 'm');
        w.tensor(p + "cross_attn.q_norm.weight", {kDecHeadDim}, 'f', 0.1f, 1.0f);
        w.tensor(p + "cross_attn.k_norm.weight", {kDecHeadDim}, 'f', 0.1f, 1.0f);
        w.tensor(p + "norm_ff.weight", {kD}, 'f', 0.1f, 1.0f);
        w.tensor(p + "ffn.gate_proj.weight", {kD, kDecFf}, 'm');
        w.tensor(p + "ffn.up_proj.weight", {kD, kDecFf}, 'm');
        w.tensor(p + "ffn.down_proj.weight", {kDecFf, kD}, 'm');
    }
    w.tensor("dec.final_norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("ts.ctc.weight", {kE, kCtcClasses}, 'f');
    w.tensor("ts.ctc.bias", {kCtcClasses}, 'f');
    w.tensor("ts.boundary.enc_proj.weight", {kE, kBoundary}, 'f');
    w.tensor("ts.boundary.enc_proj.bias", {kBoundary}, 'f');
    // One vector for each of the 8 mel-rate positions inside an encoder frame, which lets the
    // boundary head tell apart positions that share the same encoder output.
    w.tensor("ts.boundary.subframe_emb", {kBoundary, kSubFactor}, 'f');
    w.tensor("ts.boundary.mel_proj.weight", {3, kMels, kBoundary}, 'f');
    w.tensor("ts.boundary.mel_proj.bias", {kBoundary}, 'f');
    // The count matches the two dilations stored above, and the kernel width 3 matches the
    // boundary kernel_size key.
    for (int j = 0; j < 2; ++j) {
        const std::string p = "ts.boundary.blocks." + std::to_string(j) + ".";
        w.tensor(p + "norm.weight", {kBoundary}, 'f', 0.1f, 1.0f);
        w.tensor(p + "norm.bias", {kBoundary}, 'f');
        w.tensor(p + "conv.weight", {3, kBoundary, kBoundary}, 'f');
        w.tensor(p + "conv.bias", {kBoundary}, 'f');
        w.tensor(p + "pw.weight", {kBoundary, kBoundary}, 'f');
        w.tensor(p + "pw.bias", {kBoundary}, 'f');
    }
    w.tensor("ts.boundary.classifier.weight", {kBoundary, 2}, 'f');
    w.tensor("ts.boundary.classifier.bias", {2}, 'f');
    // Comes last, once every key and tensor has been handed to the writer.
    w.write();
    return w.parameters();
}

} // namespace bench_model::cohere_v2
