// The granite_speech_nar tensor table and the folded batch norm of the encoder's convolution modules.
#include <string>

#include "arch/granite_speech_nar/model.h"
#include "blocks/encdec_net.h"
#include "core/loader.h"

namespace transcribe::granite_nar {

namespace {

// Resolves the model's tensors by name into the weight record, then prepares two groups of them
// for inference. build_granite_nar_weights has to come first: it fills the encoder, projector and
// text decoder pointers through one shared TensorBinder, whose ok flag ends the block loops and
// decides the returned status. fuse_batch_norm and pack_text_gate_up then work on the block lists
// it left in the model. Shapes are given in ggml order, so a matrix {H, O} takes H values in and
// gives O out.
constexpr const char *kPrj = "prj.blocks";
constexpr const char *kDec = "dec.blocks";

// In this file only prj.query and prj.window_positions are bound with this list; the other tensors
// bound here use the shared matrix and F32 lists.
const std::vector<ggml_type> kTableTypes = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};

// Queries, keys, values and the output all keep width P, so whatever the block attends to must
// already have been brought to P. The feed-forward widens by the ratio and comes back: P = 1024
// with a ratio of 2 gives fc1 1024 to 2048 and fc2 2048 to 1024.
void bind_projector_block(encdec::TensorBinder &b, const GraniteNarHParams &hp, int i, GraniteNarProjBlock &k) {
    const int64_t P = hp.prj_hidden, M = P * hp.prj_mlp_ratio;
    b.norm(kPrj, i, "norm_attn", P, k.norm_attn_w, k.norm_attn_b);
    b.norm(kPrj, i, "norm_ffn", P, k.norm_ffn_w, k.norm_ffn_b);
    b.linear(kPrj, i, "cross_attn_q", P, P, k.q_w, k.q_b);
    b.linear(kPrj, i, "cross_attn_k", P, P, k.k_w, k.k_b);
    b.linear(kPrj, i, "cross_attn_v", P, P, k.v_w, k.v_b);
    b.linear(kPrj, i, "cross_attn_o", P, P, k.o_w, k.o_b);
    b.linear(kPrj, i, "ffn_fc1", P, M, k.fc1_w, k.fc1_b);
    b.linear(kPrj, i, "ffn_fc2", M, P, k.fc2_w, k.fc2_b);
}

void bind_text_block(encdec::TensorBinder &b, const GraniteNarHParams &hp, int i, GraniteNarDecBlock &k) {
    const int64_t D = hp.dec_hidden, I = hp.dec_intermediate;
    // The head width is a key of its own, so Dq need not equal D. With 16 heads, 4 key/value heads
    // and a head width of 64, q maps D to 1024 while k and v map D to 256. Widening before the
    // multiplication keeps the product in 64 bits.
    const int64_t Dq = int64_t{hp.dec_n_heads} * hp.dec_head_dim, Dkv = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    const auto &M = encdec::kMatrixTypes, &V = encdec::kF32Types;
    k.norm_attn = b.layer(kDec, i, "norm_attn.weight", V, {D});
    k.norm_ffn = b.layer(kDec, i, "norm_ffn.weight", V, {D});
    k.q = b.layer(kDec, i, "attn.q.weight", M, {D, Dq});
    k.k = b.layer(kDec, i, "attn.k.weight", M, {D, Dkv});
    k.v = b.layer(kDec, i, "attn.v.weight", M, {D, Dkv});
    k.o = b.layer(kDec, i, "attn.o.weight", M, {Dq, D});
    k.gate = b.layer(kDec, i, "ffn.gate.weight", M, {D, I});
    k.up = b.layer(kDec, i, "ffn.up.weight", M, {D, I});
    k.down = b.layer(kDec, i, "ffn.down.weight", M, {I, D});
}

} // namespace

// The values are matched to ShawLayerDims by position, so their order must follow that struct's
// fields.
granite_conformer::ShawLayerDims encoder_dims(const GraniteNarHParams &hp) {
    return {hp.enc_hidden,        hp.enc_n_heads,        hp.enc_head_dim,   hp.enc_ff_mult,
            hp.enc_conv_kernel,   hp.enc_conv_expansion, hp.enc_max_pos_emb};
}

int build_granite_nar_weights(ggml_context *ctx, const GraniteNarHParams &hp, GraniteNarWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    encdec::TensorBinder b{ctx, kTag};
    const auto &M = encdec::kMatrixTypes, &V = encdec::kF32Types;
    const int64_t H = hp.enc_hidden, O = hp.enc_output_dim, P = hp.prj_hidden, D = hp.dec_hidden;
    const int64_t Ep = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers;
    // Starting from an empty record keeps a second call from appending to the old block lists, and
    // leaves the pointers of tensors that are not bound at null.
    w = GraniteNarWeights{};
    w.input_linear_w = b.get("enc.input_linear.weight", M, {hp.enc_input_dim, H});
    w.input_linear_b = b.get("enc.input_linear.bias", V, {H});
    w.ctc_proj_w = b.get("enc.ctc_proj.weight", M, {H, O});
    w.ctc_proj_b = b.get("enc.ctc_proj.bias", V, {O});
    // The bypass has the reversed shape of ctc_proj, so a vector of O outputs can be brought back
    // to the encoder width H.
    w.ctc_bypass_w = b.get("enc.ctc_bypass.weight", M, {O, H});
    w.ctc_bypass_b = b.get("enc.ctc_bypass.bias", V, {H});
    // The second CTC head is optional: with a width of 0 its two pointers stay null, and users of
    // the record must allow for that.
    if (hp.enc_bpe_output_dim > 0) {
        w.ctc_bpe_w = b.get("enc.ctc_bpe.weight", M, {H, hp.enc_bpe_output_dim});
        w.ctc_bpe_b = b.get("enc.ctc_bpe.bias", V, {hp.enc_bpe_output_dim});
    }
    // Block by block, so that a count the file's tensors do not back stops at the first gap instead of
    // reserving room for it.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        GraniteNarEncBlock k;
        granite_conformer::bind_shaw_conformer_layer(b, '_', encoder_dims(hp), i, k);
        w.enc_blocks.push_back(k);
    }
    // The input has room for L encoder layers of Ep values side by side: Ep = 1024 and L = 4 need
    // a matrix of 4096 inputs.
    w.prj_layer_projector_w = b.get("prj.layer_projector.weight", M, {Ep * L, P});
    w.prj_layer_projector_b = b.get("prj.layer_projector.bias", V, {P});
    w.prj_out_norm_w = b.get("prj.out_norm.weight", V, {P});
    w.prj_out_norm_b = b.get("prj.out_norm.bias", V, {P});
    w.prj_out_linear_w = b.get("prj.out_linear.weight", M, {P, hp.prj_llm_dim});
    w.prj_out_linear_b = b.get("prj.out_linear.bias", V, {hp.prj_llm_dim});
    // One query per downsampled position of a block: a block of 15 frames at rate 5 has 3 queries
    // of width P. The window positions below keep the full 15.
    w.prj_query = b.get("prj.query", kTableTypes, {P, hp.prj_block_size / hp.prj_downsample_rate, 1});
    w.prj_window_positions = b.get("prj.window_positions", kTableTypes, {P, hp.prj_block_size, 1});
    for (int i = 0; i < hp.prj_num_encoder_layers && b.ok; ++i) {
        w.prj_layer_norm_w.push_back(b.layer("prj.layer_norms", i, "weight", V, {Ep}));
        w.prj_layer_norm_b.push_back(b.layer("prj.layer_norms", i, "bias", V, {Ep}));
    }
    for (int i = 0; i < hp.prj_n_layers && b.ok; ++i) {
        GraniteNarProjBlock k;
        bind_projector_block(b, hp, i, k);
        w.prj_blocks.push_back(k);
    }
    w.token_embd = b.get("dec.token_embd.weight", M, {D, hp.dec_vocab_size});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        GraniteNarDecBlock k;
        bind_text_block(b, hp, i, k);
        w.dec_blocks.push_back(k);
    }
    w.output_norm = b.get("dec.output_norm.weight", V, {D});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// No encoder blocks means nothing to fold, which counts as success. The backend list is tested
// before back(), which is undefined on an empty vector. The channel count is the expanded width of
// the convolution module: 1024 hidden with an expansion of 2 gives 2048.
int fuse_batch_norm(GraniteNarModel &m) {
    if (m.w.enc_blocks.empty()) return TRANSCRIBE_OK;
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    return granite_conformer::fuse_batch_norm(m.w.enc_blocks, int64_t{m.hp.enc_hidden} * m.hp.enc_conv_expansion,
                                              m.plan.backends.back(), m.bn_ctx, m.bn_buffer, kTag);
}

// Hands the decoder blocks to the shared packing helper together with the widths that the gate and
// up matrices were bound with, so it needs the block list already filled.
int pack_text_gate_up(GraniteNarModel &m) {
    return causal_lm::pack_blocks_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate, m.w.dec_blocks,
                                          m.packed, kTag);
}

} // namespace transcribe::granite_nar
