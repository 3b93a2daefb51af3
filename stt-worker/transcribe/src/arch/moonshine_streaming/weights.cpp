// The moonshine_streaming tensor table: the framed front end, the encoder layers, the adapter, the
// token table, the final norm and the separate output head, then the decoder layers; no attention and
// no norm has a bias.
#include "arch/moonshine_streaming/model.h"
#include "blocks/encdec_net.h"

namespace transcribe::moonshine_streaming {

namespace {

using encdec::kConvTypes;
using encdec::kF32Types;
using encdec::kMatrixTypes;
using Binder = encdec::TensorBinder;

// E is the encoder width and H the total width of the attention heads. The two may differ, so the
// queries, keys and values map E to H and the output matrix maps H back to E. Shapes are given
// with the input width first, as ggml stores a matrix for ggml_mul_mat.
void bind_encoder_layer(Binder &b, int i, int64_t E, int64_t H, int64_t F, MoonshineStreamingEncBlock &k) {
    const char *p = "enc.blocks";
    k.norm_attn_w = b.layer(p, i, "norm_attn.weight", kF32Types, {E});
    k.q_w = b.layer(p, i, "attn.q.weight", kMatrixTypes, {E, H});
    k.k_w = b.layer(p, i, "attn.k.weight", kMatrixTypes, {E, H});
    k.v_w = b.layer(p, i, "attn.v.weight", kMatrixTypes, {E, H});
    k.out_w = b.layer(p, i, "attn.out.weight", kMatrixTypes, {H, E});
    k.norm_ffn_w = b.layer(p, i, "norm_ffn.weight", kF32Types, {E});
    b.linear(p, i, "ffn.fc1", E, F, k.fc1_w, k.fc1_b);
    b.linear(p, i, "ffn.fc2", F, E, k.fc2_w, k.fc2_b);
}

// The decoder has no separate head width: its attention matrices are all square, {D, D}. Names and
// slots sit in one table, so a further bias-free tensor of either shape needs only a new row
// there.
void bind_decoder_layer(Binder &b, int i, int64_t D, int64_t G, MoonshineStreamingDecBlock &k) {
    const char *p = "dec.blocks";
    const std::pair<const char *, ggml_tensor **> attention[] = {
        {"norm_self.weight", &k.norm_self_w},      {"self_attn.q.weight", &k.self_q_w},
        {"self_attn.k.weight", &k.self_k_w},       {"self_attn.v.weight", &k.self_v_w},
        {"self_attn.out.weight", &k.self_out_w},   {"norm_cross.weight", &k.norm_cross_w},
        {"cross_attn.q.weight", &k.cross_q_w},     {"cross_attn.k.weight", &k.cross_k_w},
        {"cross_attn.v.weight", &k.cross_v_w},     {"cross_attn.out.weight", &k.cross_out_w},
        {"norm_ffn.weight", &k.norm_ffn_w}};
    for (const auto &[name, slot] : attention) {
        // The first letter picks type and shape: names starting with "norm_" are F32 vectors of D,
        // while "self_attn" and "cross_attn" names are matrices. A matrix whose name began with n
        // would be bound with the wrong shape.
        const bool is_norm = name[0] == 'n';
        *slot = is_norm ? b.layer(p, i, name, kF32Types, {D}) : b.layer(p, i, name, kMatrixTypes, {D, D});
    }
    // fc1 yields twice the width that fc2 takes, so the forward pass has to bring 2 * G values
    // down to G in between. With G = 1024, fc1 gives 2048 values and fc2 reads 1024.
    b.linear(p, i, "ffn.fc1", D, 2 * G, k.fc1_w, k.fc1_b);
    b.linear(p, i, "ffn.fc2", G, D, k.fc2_w, k.fc2_b);
}

} // namespace

int build_moonshine_streaming_weights(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                      MoonshineStreamingWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Start from an empty table, since adapter_proj_w is assigned only for models that have the
    // projection and must not keep a pointer from an earlier load.
    w = MoonshineStreamingWeights{};
    Binder b{ctx, kTag};
    const int64_t E = hp.enc_d_model, H = int64_t{hp.enc_n_heads} * hp.enc_head_dim, D = hp.dec_d_model;
    w.comp_log_k = b.get("enc.embedder.comp.log_k", kF32Types, {1});
    w.embed_linear_w = b.get("enc.embedder.linear.weight", kMatrixTypes, {hp.frame_len, E});
    // Both kernels are 5 wide. The channels go from E to 2 * E and back to E, so the encoder
    // layers receive rows of width E.
    w.conv1_w = b.get("enc.embedder.conv1.weight", kConvTypes, {5, E, 2 * E});
    w.conv1_b = b.get("enc.embedder.conv1.bias", kF32Types, {2 * E});
    w.conv2_w = b.get("enc.embedder.conv2.weight", kConvTypes, {5, 2 * E, E});
    w.conv2_b = b.get("enc.embedder.conv2.bias", kF32Types, {E});
    w.enc_final_norm_w = b.get("enc.final_norm.weight", kF32Types, {E});
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineStreamingEncBlock{});
    // A failed lookup ends the loop early and leaves the remaining blocks empty; the caller learns
    // of it only through the final status.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        bind_encoder_layer(b, i, E, H, hp.enc_ffn_dim, w.enc_blocks[static_cast<size_t>(i)]);
    }
    w.pos_emb = b.get("adapter.pos_emb.weight", kMatrixTypes, {E, hp.max_position});
    // Without the projection the adapted rows keep width E, which fits the {D, D} cross-attention
    // matrices only when E equals D.
    if (hp.adapter_has_proj) w.adapter_proj_w = b.get("adapter.proj.weight", kMatrixTypes, {E, D});
    w.token_embedding = b.get("dec.token_embd.weight", kMatrixTypes, {D, hp.vocab_size});
    w.dec_final_norm_w = b.get("dec.final_norm.weight", kF32Types, {D});
    w.lm_head = b.get("dec.lm_head.weight", kMatrixTypes, {D, hp.vocab_size});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineStreamingDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        bind_decoder_layer(b, i, D, hp.dec_ffn_dim, w.dec_blocks[static_cast<size_t>(i)]);
    }
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

} // namespace transcribe::moonshine_streaming
