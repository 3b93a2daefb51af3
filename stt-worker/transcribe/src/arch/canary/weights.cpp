// The canary tensor table and the preparation of loaded weights: batch norm folded into a scale and
// a shift, and 16-bit pointwise convolutions widened on the CPU.
#include <cstdio>
#include <string>

#include "arch/canary/model.h"
#include "core/log.h"

namespace transcribe::canary {

namespace {

using encdec::kF32Types;
using encdec::kMatrixTypes;
using Binder = encdec::TensorBinder;

// Name parts for the decoder tensors. bind_decoder_layer combines them with the layer index, so a
// spelling changed here must match the names in the model file.
const encdec::DecoderLayerNames kDecoderNames{
    .prefix = "dec.layer", .norms = {"norm1", "norm2", "norm3"}, .attn_out = "o", .ff_in = "ffn.up", .ff_out = "ffn.down"};

// Looks the embedding up directly instead of through the binder, so it logs the found and expected
// shapes itself. It checks the shape but not the element type, and w.token_embedding is set only
// once the shape fits.
int bind_token_embedding(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w) {
    ggml_tensor *t = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (t == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
        return TRANSCRIBE_ERR_GGUF;
    }
    // ggml lists the fastest-running dimension first, so one token's vector is ne[0] and the
    // vocabulary is ne[1]. The two outer extents must be 1, which keeps out a tensor of higher
    // rank.
    if (t->ne[0] != hp.dec_d_model || t->ne[1] != hp.vocab_size || t->ne[2] != 1 || t->ne[3] != 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
                static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                static_cast<long long>(hp.dec_d_model), static_cast<long long>(hp.vocab_size));
        return TRANSCRIBE_ERR_GGUF;
    }
    w.token_embedding = t;
    return TRANSCRIBE_OK;
}

} // namespace

// Fills w with pointers to tensors that ctx owns, so ctx has to outlive w. The single lookups are
// not tested one by one: failures gather in b.ok, which is read before the embedding, in the layer
// loop and at the end.
int build_canary_weights(ggml_context *ctx, const CanaryHParams &hp, CanaryWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Starting from an empty record keeps pointers of an earlier call from surviving a failed one.
    w = CanaryWeights{};
    Binder b{ctx, kTag};
    const int64_t E = hp.enc_d_model, D = hp.dec_d_model;
    // The subsampler shrinks the frequency axis by the same factor as time: 128 mel bins with a
    // factor of 8 leave 16.
    const encdec::EncoderDims dims{.channels = hp.subsampling_channels,
                                   .freq_bins = hp.num_mels / hp.subsampling_factor,
                                   .d_model = hp.enc_d_model,
                                   .d_ff = hp.enc_d_ff,
                                   .kernel = hp.enc_conv_kernel,
                                   .heads = hp.enc_n_heads,
                                   .n_layers = hp.enc_n_layers};
    encdec::bind_encoder(b, dims, w);
    if (hp.encoder_decoder_proj) {
        w.proj_w = b.get("enc.proj.weight", kMatrixTypes, {E, D});
        w.proj_b = b.get("enc.proj.bias", kF32Types, {D});
    }
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    if (int st = bind_token_embedding(ctx, hp, w)) return st;
    w.pos_table = b.get("dec.embed.pos_enc", kF32Types, {D, hp.max_position});
    w.embed_norm_w = b.get("dec.embed.norm.weight", kF32Types, {D});
    w.embed_norm_b = b.get("dec.embed.norm.bias", kF32Types, {D});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), CanaryDecBlock{});
    // Stops after the first layer that fails to bind, so one bad layer is not followed by errors
    // for the rest.
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        encdec::bind_decoder_layer(b, kDecoderNames, i, D, hp.dec_d_ff, w.dec_blocks[static_cast<size_t>(i)]);
    }
    w.final_norm_w = b.get("dec.norm.weight", kF32Types, {D});
    w.final_norm_b = b.get("dec.norm.bias", kF32Types, {D});
    w.head_w = b.get("dec.head.weight", kMatrixTypes, {D, hp.vocab_size});
    w.head_bias = b.get("dec.head.bias", kF32Types, {hp.vocab_size});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

int fuse_batch_norm(CanaryModel &m) {
    return encdec::fuse_batch_norm(m.w.enc_blocks, m.hp.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

int promote_conv_pw_to_f32_on_cpu(CanaryModel &m) {
    return encdec::promote_pointwise_to_f32_on_cpu(m.w.enc_blocks, m.plan, kTag, &m.promote_ctx, &m.promote_buffer);
}

} // namespace transcribe::canary
