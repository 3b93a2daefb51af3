// The moonshine tensor table: the stem, the encoder layers, the tied token table and the decoder
// layers, looked up in that order; no norm and no attention projection has a bias.
#include "arch/moonshine/model.h"
#include "blocks/encdec_net.h"

namespace transcribe::moonshine {

namespace {

using encdec::kConvTypes;
using encdec::kF32Types;
using encdec::kMatrixTypes;
using Binder = encdec::TensorBinder;

// Binds one encoder layer's tensors by prefix, index and suffix, and gives the expected shape with
// each lookup. Shapes are in ggml order, input width first, so fc1 {E, F} widens and fc2 {F, E}
// narrows back. A failed lookup does not stop the binding; the caller reads the verdict from
// `b.ok`.
void bind_encoder_layer(Binder &b, int i, int64_t E, int64_t F, MoonshineEncBlock &k) {
    const char *p = "enc.blocks";
    k.norm_attn_w = b.layer(p, i, "norm_attn.weight", kF32Types, {E});
    k.q_w = b.layer(p, i, "attn.q.weight", kMatrixTypes, {E, E});
    k.k_w = b.layer(p, i, "attn.k.weight", kMatrixTypes, {E, E});
    k.v_w = b.layer(p, i, "attn.v.weight", kMatrixTypes, {E, E});
    k.out_w = b.layer(p, i, "attn.out.weight", kMatrixTypes, {E, E});
    k.norm_ffn_w = b.layer(p, i, "norm_ffn.weight", kF32Types, {E});
    b.linear(p, i, "ffn.fc1", E, F, k.fc1_w, k.fc1_b);
    b.linear(p, i, "ffn.fc2", F, E, k.fc2_w, k.fc2_b);
}

// Here fc1 emits 2 * G values while fc2 accepts G, so the decoder graph has to fold the two halves
// into one between them. With G = 1000, fc1 ends in 2000 outputs and fc2 starts from 1000 inputs.
void bind_decoder_layer(Binder &b, int i, int64_t D, int64_t G, MoonshineDecBlock &k) {
    const char *p = "dec.blocks";
    k.norm_self_w = b.layer(p, i, "norm_self.weight", kF32Types, {D});
    k.norm_cross_w = b.layer(p, i, "norm_cross.weight", kF32Types, {D});
    k.norm_ffn_w = b.layer(p, i, "norm_ffn.weight", kF32Types, {D});
    // Both attentions project D to D, so their eight matrices share one type set and one shape and
    // can be bound from a table of names and slot addresses.
    const std::pair<const char *, ggml_tensor **> projections[] = {
        {"self_attn.q.weight", &k.self_q_w},   {"self_attn.k.weight", &k.self_k_w},
        {"self_attn.v.weight", &k.self_v_w},   {"self_attn.out.weight", &k.self_out_w},
        {"cross_attn.q.weight", &k.cross_q_w}, {"cross_attn.k.weight", &k.cross_k_w},
        {"cross_attn.v.weight", &k.cross_v_w}, {"cross_attn.out.weight", &k.cross_out_w}};
    for (const auto &[name, slot] : projections) *slot = b.layer(p, i, name, kMatrixTypes, {D, D});
    b.linear(p, i, "ffn.fc1", D, 2 * G, k.fc1_w, k.fc1_b);
    b.linear(p, i, "ffn.fc2", G, D, k.fc2_w, k.fc2_b);
}

} // namespace

// A null context is refused before `w` is touched. After that `w` is reset, so no pointer from an
// earlier bind survives. Success is judged once at the end, which means that on
// TRANSCRIBE_ERR_GGUF `w` may be partly filled and must not be used.
int build_moonshine_weights(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    w = MoonshineWeights{};
    Binder b{ctx, kTag};
    const int64_t E = hp.enc_d_model, D = hp.dec_d_model;
    const auto &c = hp.stem_channels, &k = hp.stem_kernels;
    // Convolution kernels are {kernel, channels in, channels out}. The stem starts from one
    // channel of samples, and each later kernel takes the channel count that the one before it
    // produced.
    w.conv0_w = b.get("enc.conv.0.weight", kConvTypes, {k[0], 1, c[0]});
    w.conv1_w = b.get("enc.conv.1.weight", kConvTypes, {k[1], c[0], c[1]});
    w.conv1_b = b.get("enc.conv.1.bias", kF32Types, {c[1]});
    w.conv2_w = b.get("enc.conv.2.weight", kConvTypes, {k[2], c[1], c[2]});
    w.conv2_b = b.get("enc.conv.2.bias", kF32Types, {c[2]});
    w.groupnorm_w = b.get("enc.conv.norm.weight", kF32Types, {E});
    w.groupnorm_b = b.get("enc.conv.norm.bias", kF32Types, {E});
    w.enc_final_norm_w = b.get("enc.final_norm.weight", kF32Types, {E});
    // The vector gets its final size before the loop, so the reference passed for each layer stays
    // valid while it is filled.
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncBlock{});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        bind_encoder_layer(b, i, E, hp.enc_ffn_dim, w.enc_blocks[static_cast<size_t>(i)]);
    }
    // One row of width D per token. The table is tied, so no separate output head is looked up.
    w.token_embedding = b.get("dec.token_embd.weight", kMatrixTypes, {D, hp.vocab_size});
    w.dec_final_norm_w = b.get("dec.final_norm.weight", kF32Types, {D});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecBlock{});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        bind_decoder_layer(b, i, D, hp.dec_ffn_dim, w.dec_blocks[static_cast<size_t>(i)]);
    }
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

} // namespace transcribe::moonshine
