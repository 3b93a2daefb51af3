// The granite_speech5_ctc tensor table and the batch-norm folding.
#include "arch/granite_speech5_ctc/model.h"

#include "blocks/encdec_net.h"

namespace transcribe::granite5_ctc {

namespace {

// Maps the model file's tensors to the weight struct, checking names, types and shapes against the
// hyperparameters, and folds the batch norms of the bound blocks. Binding has to come first,
// because folding works on the blocks it collects.
constexpr const char *kBlocks = "enc.blocks";

// Shapes list the input size first, in ggml's order. With hidden 512, 8 heads of 64 and expansion
// 2, A is 512 and E is 1024, so attn.kv puts out 1024 values, keys and values together, and
// pointwise1 puts out 2048 channels.
void bind_block(encdec::TensorBinder &b, const Granite5CtcHParams &hp, int i, Granite5CtcEncBlock &k) {
    const int64_t H = hp.hidden, A = int64_t{hp.n_heads} * hp.head_dim, E = H * hp.conv_expansion;
    const int64_t I = hp.intermediate;
    const auto &M = encdec::kMatrixTypes;
    b.norm(kBlocks, i, "norm_ff1", H, k.norm_ff1_w, k.norm_ff1_b);
    b.linear(kBlocks, i, "ff1.linear1", H, I, k.ff1_up_w, k.ff1_up_b);
    b.linear(kBlocks, i, "ff1.linear2", I, H, k.ff1_down_w, k.ff1_down_b);
    b.norm(kBlocks, i, "norm_attn", H, k.norm_attn_w, k.norm_attn_b);
    k.attn_q_w = b.layer(kBlocks, i, "attn.q.weight", M, {H, A});
    k.attn_kv_w = b.layer(kBlocks, i, "attn.kv.weight", M, {H, 2 * A});
    b.linear(kBlocks, i, "attn.out", A, H, k.attn_out_w, k.attn_out_b);
    // One row for each distance from -max_pos_emb to +max_pos_emb, zero included: a maximum of 4
    // needs 9 rows.
    k.attn_rel_pos_emb = b.layer(kBlocks, i, "attn.rel_pos_emb.weight", M, {hp.head_dim, 2 * int64_t{hp.max_pos_emb} + 1});
    b.norm(kBlocks, i, "norm_conv", H, k.norm_conv_w, k.norm_conv_b);
    b.linear(kBlocks, i, "conv.pointwise1", H, 2 * E, k.pw1_w, k.pw1_b);
    // The middle size of 1 makes this a depthwise kernel, one filter for each of the E channels.
    k.dw_w = b.layer(kBlocks, i, "conv.depthwise.weight", encdec::kConvTypes, {hp.conv_kernel_size, 1, E});
    k.bn_w = b.layer(kBlocks, i, "conv.bn.weight", encdec::kF32Types, {E});
    k.bn_b = b.layer(kBlocks, i, "conv.bn.bias", encdec::kF32Types, {E});
    k.bn_mean = b.layer(kBlocks, i, "conv.bn.running_mean", encdec::kF32Types, {E});
    k.bn_var = b.layer(kBlocks, i, "conv.bn.running_var", encdec::kF32Types, {E});
    b.linear(kBlocks, i, "conv.pointwise2", E, H, k.pw2_w, k.pw2_b);
    b.norm(kBlocks, i, "norm_ff2", H, k.norm_ff2_w, k.norm_ff2_b);
    b.linear(kBlocks, i, "ff2.linear1", H, I, k.ff2_up_w, k.ff2_up_b);
    b.linear(kBlocks, i, "ff2.linear2", I, H, k.ff2_down_w, k.ff2_down_b);
    b.norm(kBlocks, i, "norm_out", H, k.norm_post_w, k.norm_post_b);
}

} // namespace

int build_granite5_ctc_weights(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    encdec::TensorBinder b{ctx, kTag};
    const int64_t H = hp.hidden, V = hp.output_dim;
    const auto &M = encdec::kMatrixTypes, &F = encdec::kF32Types;
    // Starts from empty weights, so binding again doesn't append to the blocks of an earlier call.
    w = Granite5CtcWeights{};
    w.input_linear_w = b.get("enc.input_linear.weight", M, {hp.input_dim, H});
    w.input_linear_b = b.get("enc.input_linear.bias", F, {H});
    w.ctc_proj_w = b.get("enc.ctc_proj.weight", M, {H, V});
    w.ctc_proj_b = b.get("enc.ctc_proj.bias", F, {V});
    // Runs opposite to ctc_proj, from the vocabulary back to the hidden size, to feed the
    // intermediate CTC distribution into the hidden stream.
    w.ctc_bypass_w = b.get("enc.ctc_bypass.weight", M, {V, H});
    w.ctc_bypass_b = b.get("enc.ctc_bypass.bias", F, {H});
    // Block by block, so that a block count the file's tensors do not back stops at the first gap
    // instead of reserving room for it.
    for (int i = 0; i < hp.n_layers && b.ok; ++i) {
        Granite5CtcEncBlock k;
        bind_block(b, hp, i, k);
        w.blocks.push_back(k);
    }
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, so 512 points need 257 weights per mel
    // band.
    w.mel_filterbank = b.get("frontend.mel_filterbank", F, {int64_t{hp.n_fft} / 2 + 1, hp.num_mels});
    w.window = b.get("frontend.window", F, {hp.win_length});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

int fuse_batch_norm(Granite5CtcModel &m) {
    // Without blocks there is nothing to fold, so this succeeds even when the plan has no backend.
    if (m.w.blocks.empty()) return TRANSCRIBE_OK;
    if (m.plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
    // The channel count must equal E in bind_block. The last backend of the plan is used, and the
    // model owns bn_ctx and bn_buffer, which its destructor releases.
    return granite_conformer::fuse_batch_norm(m.w.blocks, int64_t{m.hp.hidden} * m.hp.conv_expansion,
                                              m.plan.backends.back(), m.bn_ctx, m.bn_buffer, kTag);
}

} // namespace transcribe::granite5_ctc
