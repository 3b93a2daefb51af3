// The granite_speech tensor table and the two load-time weight transformations: folded batch norm of
// the encoder's convolution modules and the decoder's packed gate/up matrices.
#include <cstdio>
#include <string>

#include "arch/granite_speech/model.h"
#include "blocks/encdec_net.h"
#include "core/loader.h"

namespace transcribe::granite {

namespace {

// Looks up the tensors of a granite_speech file by name, type and shape and stores them in
// GraniteWeights. build_granite_weights sends the encoder, the projector and the decoder in that
// order through one TensorBinder, whose ok flag ends the block loops and decides the returned
// status. fuse_batch_norm then works on the encoder blocks bound there, so it comes after the
// binding, and it needs a plan that already holds a backend.
constexpr const char *kProj = "proj.qformer.blocks";
constexpr const char *kDec = "dec.blocks";

// Shapes are given input width first. Cross-attention is where the two widths meet: queries have
// the projector width P, while keys and values are read from encoder frames of width EH and mapped
// to P.
void bind_projector_block(encdec::TensorBinder &b, const GraniteHParams &hp, int i, GraniteProjBlock &k) {
    const int64_t P = hp.prj_hidden, EH = hp.prj_encoder_hidden, I = hp.prj_intermediate;
    b.linear(kProj, i, "self_attn.q", P, P, k.sa_q_w, k.sa_q_b);
    b.linear(kProj, i, "self_attn.k", P, P, k.sa_k_w, k.sa_k_b);
    b.linear(kProj, i, "self_attn.v", P, P, k.sa_v_w, k.sa_v_b);
    b.linear(kProj, i, "self_attn.out", P, P, k.sa_out_w, k.sa_out_b);
    b.norm(kProj, i, "norm_self_attn", P, k.norm_sa_w, k.norm_sa_b);
    b.linear(kProj, i, "cross_attn.q", P, P, k.ca_q_w, k.ca_q_b);
    b.linear(kProj, i, "cross_attn.k", EH, P, k.ca_k_w, k.ca_k_b);
    b.linear(kProj, i, "cross_attn.v", EH, P, k.ca_v_w, k.ca_v_b);
    b.linear(kProj, i, "cross_attn.out", P, P, k.ca_out_w, k.ca_out_b);
    b.norm(kProj, i, "norm_cross_attn", P, k.norm_ca_w, k.norm_ca_b);
    b.linear(kProj, i, "ffn.up", P, I, k.ffn_up_w, k.ffn_up_b);
    b.linear(kProj, i, "ffn.down", I, P, k.ffn_down_w, k.ffn_down_b);
    b.norm(kProj, i, "norm_ffn", P, k.norm_ffn_w, k.norm_ffn_b);
}

void bind_decoder_block(encdec::TensorBinder &b, const GraniteHParams &hp, int i, GraniteDecBlock &k) {
    const int64_t D = hp.dec_hidden, I = hp.dec_intermediate;
    // Query and key/value widths differ when heads share keys and values: 16 heads and 4 key/value
    // heads of 128 give QH 2048 and KH 512. The products are widened to 64 bits before
    // multiplying.
    const int64_t QH = int64_t{hp.dec_n_heads} * hp.dec_head_dim, KH = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    const auto &M = encdec::kMatrixTypes, &V = encdec::kF32Types;
    k.norm_attn = b.layer(kDec, i, "norm_attn.weight", V, {D});
    k.norm_ffn = b.layer(kDec, i, "norm_ffn.weight", V, {D});
    k.q = b.layer(kDec, i, "attn.q.weight", M, {D, QH});
    k.k = b.layer(kDec, i, "attn.k.weight", M, {D, KH});
    k.v = b.layer(kDec, i, "attn.v.weight", M, {D, KH});
    k.o = b.layer(kDec, i, "attn.o.weight", M, {QH, D});
    k.gate = b.layer(kDec, i, "ffn.gate.weight", M, {D, I});
    k.up = b.layer(kDec, i, "ffn.up.weight", M, {D, I});
    k.down = b.layer(kDec, i, "ffn.down.weight", M, {I, D});
}

} // namespace

granite_conformer::ShawLayerDims encoder_dims(const GraniteHParams &hp) {
    // The values are matched by position, so their order must follow the members of ShawLayerDims;
    // two swapped integers would still compile.
    return {hp.enc_hidden,        hp.enc_n_heads,        hp.enc_head_dim,   hp.enc_ff_mult,
            hp.enc_conv_kernel,   hp.enc_conv_expansion, hp.enc_max_pos_emb};
}

int build_granite_weights(ggml_context *ctx, const GraniteHParams &hp, GraniteWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    encdec::TensorBinder b{ctx, kTag};
    const auto &M = encdec::kMatrixTypes, &V = encdec::kF32Types;
    const int64_t H = hp.enc_hidden, O = hp.enc_output_dim, P = hp.prj_hidden, D = hp.dec_hidden;
    // Starting from an empty struct keeps the push_back calls below from appending to blocks of an
    // earlier call, and leaves optional tensors unset.
    w = GraniteWeights{};
    w.input_linear_w = b.get("enc.input_linear.weight", M, {hp.enc_input_dim, H});
    w.input_linear_b = b.get("enc.input_linear.bias", V, {H});
    w.ctc_proj_w = b.get("enc.ctc_proj.weight", M, {H, O});
    w.ctc_proj_b = b.get("enc.ctc_proj.bias", V, {O});
    w.ctc_bypass_w = b.get("enc.ctc_bypass.weight", M, {O, H});
    w.ctc_bypass_b = b.get("enc.ctc_bypass.bias", V, {H});
    // Block by block, so that a count the file's tensors do not back stops at the first gap instead of
    // reserving room for it.
    for (int i = 0; i < hp.enc_n_layers && b.ok; ++i) {
        GraniteEncBlock k;
        granite_conformer::bind_shaw_conformer_layer(b, '.', encoder_dims(hp), i, k);
        w.enc_blocks.push_back(k);
    }
    // Three learned query rows of width P, with a trailing batch dimension of one.
    w.proj_query = b.get("proj.query", M, {P, 3, 1});
    w.proj_linear_w = b.get("proj.linear.weight", M, {P, D});
    w.proj_linear_b = b.get("proj.linear.bias", V, {D});
    w.qformer_norm_w = b.get("proj.qformer.final_norm.weight", V, {P});
    w.qformer_norm_b = b.get("proj.qformer.final_norm.bias", V, {P});
    for (int i = 0; i < hp.prj_n_layers && b.ok; ++i) {
        GraniteProjBlock k;
        bind_projector_block(b, hp, i, k);
        w.proj_blocks.push_back(k);
    }
    w.token_embd = b.get("dec.token_embd.weight", M, {D, hp.dec_vocab_size});
    for (int i = 0; i < hp.dec_n_layers && b.ok; ++i) {
        GraniteDecBlock k;
        bind_decoder_block(b, hp, i, k);
        // b.ok is tested first because the pointers are only usable after successful lookups. Both
        // matrices must share a type since one packed tensor can hold only one.
        if (b.ok && k.gate->type != k.up->type) {
            return reject_file("granite: ffn gate/up dtype mismatch at dec layer %d", i);
        }
        w.dec_blocks.push_back(k);
    }
    w.output_norm = b.get("dec.output_norm.weight", V, {D});
    // With tied embeddings the file needs no output matrix, and w.output stays as the reset above
    // left it.
    if (!hp.dec_tie_embeddings) w.output = b.get("dec.output.weight", M, {D, hp.dec_vocab_size});
    // The single lookups are not checked one by one; a failure in any of them shows up here.
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

int fuse_batch_norm(GraniteModel &m) {
    // Without encoder blocks there is nothing to fold, which counts as success even when the plan
    // has no backend.
    if (m.w.enc_blocks.empty()) return TRANSCRIBE_OK;
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    // The channel count is the expanded width inside the convolution module, for example 1024 * 2
    // = 2048. The check above is needed because back() on an empty vector is undefined.
    return granite_conformer::fuse_batch_norm(m.w.enc_blocks, int64_t{m.hp.enc_hidden} * m.hp.enc_conv_expansion,
                                              m.plan.backends.back(), m.bn_ctx, m.bn_buffer, kTag);
}

} // namespace transcribe::granite
