// The gigaam tensor table, and the f32 host copies of the head that the greedy decoders read.
#include <string>

#include "arch/gigaam/model.h"
#include "blocks/encdec_net.h"
#include "core/loader.h"
#include "core/log.h"
#include "ggml-backend.h"

namespace transcribe::gigaam {

namespace {

using encdec::kConvTypes;
using encdec::kF32Types;
using encdec::kMatrixTypes;

void bind_block(encdec::TensorBinder &b, int i, int64_t D, int64_t F, int64_t K, GigaamBlock &k) {
    const char *p = "enc.blocks";
    b.norm(p, i, "norm_ff1", D, k.norm_ff1_w, k.norm_ff1_b);
    b.linear(p, i, "ff1.linear1", D, F, k.ff1_w1, k.ff1_b1);
    b.linear(p, i, "ff1.linear2", F, D, k.ff1_w2, k.ff1_b2);
    b.norm(p, i, "norm_conv", D, k.norm_conv_w, k.norm_conv_b);
    k.pw1_w = b.layer(p, i, "conv.pointwise1.weight", kConvTypes, {1, D, 2 * D});
    k.pw1_b = b.layer(p, i, "conv.pointwise1.bias", kF32Types, {2 * D});
    k.dw_w = b.layer(p, i, "conv.depthwise.weight", kConvTypes, {K, 1, D});
    k.dw_b = b.layer(p, i, "conv.depthwise.bias", kF32Types, {D});
    b.norm(p, i, "conv.ln", D, k.conv_ln_w, k.conv_ln_b);
    k.pw2_w = b.layer(p, i, "conv.pointwise2.weight", kConvTypes, {1, D, D});
    k.pw2_b = b.layer(p, i, "conv.pointwise2.bias", kF32Types, {D});
    b.norm(p, i, "norm_attn", D, k.norm_attn_w, k.norm_attn_b);
    b.linear(p, i, "attn.linear_q", D, D, k.q_w, k.q_b);
    b.linear(p, i, "attn.linear_k", D, D, k.k_w, k.k_b);
    b.linear(p, i, "attn.linear_v", D, D, k.v_w, k.v_b);
    b.linear(p, i, "attn.linear_out", D, D, k.out_w, k.out_b);
    b.norm(p, i, "norm_ff2", D, k.norm_ff2_w, k.norm_ff2_b);
    b.linear(p, i, "ff2.linear1", D, F, k.ff2_w1, k.ff2_b1);
    b.linear(p, i, "ff2.linear2", F, D, k.ff2_w2, k.ff2_b2);
    b.norm(p, i, "norm_out", D, k.norm_out_w, k.norm_out_b);
}

} // namespace

int build_gigaam_weights(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    w = GigaamWeights{};
    encdec::TensorBinder b{ctx, "gigaam"};
    const int64_t D = hp.d_model, M = hp.num_mels, Ks = hp.subs_kernel_size;
    w.mel_filterbank = b.get("frontend.mel_filterbank", kF32Types, {hp.n_fft / 2 + 1, M});
    w.window = b.get("frontend.window", kF32Types, {hp.win_length});
    w.sub_conv0_w = b.get("enc.pre_encode.conv.0.weight", kConvTypes, {Ks, hp.feat_in, D});
    w.sub_conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32Types, {D});
    w.sub_conv2_w = b.get("enc.pre_encode.conv.2.weight", kConvTypes, {Ks, D, D});
    w.sub_conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32Types, {D});
    // Grown one bound layer at a time: a layer count from a damaged file must not size anything.
    for (int i = 0; i < hp.n_layers && b.ok; ++i) {
        bind_block(b, i, D, hp.d_ff, hp.conv_kernel, w.blocks.emplace_back());
    }
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    if (ggml_get_tensor(ctx, "lang.embed.weight") != nullptr) {
        return reject_file("gigaam: language embedding present without conditioning metadata");
    }
    if (!hp.rnnt()) {
        const int64_t C = hp.ctc_num_classes;
        w.ctc_w = b.get("head.ctc.weight", kConvTypes, {1, D, C});
        w.ctc_b = b.get("head.ctc.bias", kF32Types, {C});
        return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
    }
    const int64_t H = hp.pred_hidden, V = hp.pred_vocab, J = hp.joint_hidden;
    w.pred_embed = b.get("pred.embed.weight", kMatrixTypes, {H, V});
    for (int i = 0; i < hp.pred_n_layers && b.ok; ++i) {
        LstmLayer &l = w.lstm.emplace_back();
        l.wx = b.layer("pred.lstm", i, "Wx", kMatrixTypes, {H, 4 * H});
        l.wh = b.layer("pred.lstm", i, "Wh", kMatrixTypes, {H, 4 * H});
        l.bias = b.layer("pred.lstm", i, "bias", kF32Types, {4 * H});
    }
    w.joint_enc_w = b.get("joint.enc.weight", kMatrixTypes, {D, J});
    w.joint_enc_b = b.get("joint.enc.bias", kF32Types, {J});
    w.joint_pred_w = b.get("joint.pred.weight", kMatrixTypes, {H, J});
    w.joint_pred_b = b.get("joint.pred.bias", kF32Types, {J});
    w.joint_out_w = b.get("joint.out.weight", kMatrixTypes, {J, V});
    w.joint_out_b = b.get("joint.out.bias", kF32Types, {V});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

void readback_f32(const ggml_tensor *t, std::vector<float> &out) {
    out.clear();
    if (t == nullptr) return;
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        out.resize(n);
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
        return;
    }
    const ggml_type_traits *traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                ggml_type_name(t->type));
        return;
    }
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    out.resize(n);
    traits->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
}

int build_host_decoder_weights(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &host) {
    host = HostDecoderWeights{};
    if (!hp.rnnt()) {
        readback_f32(w.ctc_w, host.ctc_w);
        readback_f32(w.ctc_b, host.ctc_b);
        return TRANSCRIBE_OK;
    }
    readback_f32(w.pred_embed, host.pred_embed);
    const size_t L = w.lstm.size();
    host.lstm_wx.resize(L);
    host.lstm_wh.resize(L);
    host.lstm_bias.resize(L);
    for (size_t i = 0; i < L; ++i) {
        readback_f32(w.lstm[i].wx, host.lstm_wx[i]);
        readback_f32(w.lstm[i].wh, host.lstm_wh[i]);
        readback_f32(w.lstm[i].bias, host.lstm_bias[i]);
    }
    readback_f32(w.joint_enc_w, host.joint_enc_w);
    readback_f32(w.joint_enc_b, host.joint_enc_b);
    readback_f32(w.joint_pred_w, host.joint_pred_w);
    readback_f32(w.joint_pred_b, host.joint_pred_b);
    readback_f32(w.joint_out_w, host.joint_out_w);
    readback_f32(w.joint_out_b, host.joint_out_b);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::gigaam
