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

// Ties the encoder and head fields to named tensors of a ggml context, giving the binder a type
// set and a shape for each, then copies the head's tensors into host float vectors.
// build_gigaam_weights runs first and picks one of two encoder layouts and one of two heads from
// the hyperparameters. The helpers share one TensorBinder and test its ok flag after a group of
// binds, so a failure inside a group surfaces at the group's end. build_host_decoder_weights then
// reads the fields that were bound, so it has to run second.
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

int bind_zapformer_frontend(encdec::TensorBinder &b, const GigaamHParams &hp, GigaamWeights &w) {
    const int64_t D = hp.d_model, c0 = hp.frontend_channels[0], c1 = hp.frontend_channels[1],
                  c2 = hp.frontend_channels[2];
    // Mel positions left after the two stride-2 convolutions, which do not pad that axis. 80 bins
    // give (80 - 1) / 2 = 39, then (39 - 1) / 2 = 19. zap_frontend's convolutions must produce the
    // same number, or the flattened frame will not fit fe_out_w.
    const int64_t Fr = ((int64_t{hp.feat_in} - 1) / 2 - 1) / 2;
    const int64_t ins[3] = {1, c0, c1}, outs[3] = {c0, c1, c2};
    for (int i = 0; i < 3; ++i) {
        w.fe_conv_w[i] = b.layer("enc.frontend.conv", i, "weight", kConvTypes, {3, 3, ins[i], outs[i]});
        w.fe_conv_b[i] = b.layer("enc.frontend.conv", i, "bias", kF32Types, {outs[i]});
    }
    // ConvNeXt block: one 3x3 filter per channel, then 1x1 convolutions that widen to 3 * c2 and
    // return to c2. The return to c2 is what lets zap_frontend add the block's input to its
    // output.
    w.fe_dw_w = b.get("enc.frontend.convnext.conv.dw.weight", kConvTypes, {3, 3, 1, c2});
    w.fe_dw_b = b.get("enc.frontend.convnext.conv.dw.bias", kF32Types, {c2});
    w.fe_pw1_w = b.get("enc.frontend.convnext.conv.pw1.weight", kConvTypes, {1, 1, c2, 3 * c2});
    w.fe_pw1_b = b.get("enc.frontend.convnext.conv.pw1.bias", kF32Types, {3 * c2});
    w.fe_pw2_w = b.get("enc.frontend.convnext.conv.pw2.weight", kConvTypes, {1, 1, 3 * c2, c2});
    w.fe_pw2_b = b.get("enc.frontend.convnext.conv.pw2.bias", kF32Types, {c2});
    w.fe_out_w = b.get("enc.frontend.out.weight", kMatrixTypes, {c2 * Fr, D});
    w.fe_out_b = b.get("enc.frontend.out.bias", kF32Types, {D});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Binds one layer. j numbers the layer inside its stage and goes into the ordinary tensor names,
// while global numbers it across all stages and is used only for the FiLM names. Weights of a part
// the layer does not have stay unset, and zap_layer recognises a layer without FiLM by film_w
// being null.
void bind_zapformer_layer(encdec::TensorBinder &b, const std::string &prefix, int j, const ZapformerStageHParams &st,
                          bool film, int global, int64_t L, ZapformerLayerWeights &k) {
    const int64_t d = st.dim, h = st.heads, q = st.qdim, v = st.vdim, f = int64_t{st.ff_mult} * st.dim;
    const char *p = prefix.c_str();
    b.linear(p, j, "ff1.in", d, f, k.ff1_in_w, k.ff1_in_b);
    b.linear(p, j, "ff1.out", f, d, k.ff1_out_w, k.ff1_out_b);
    k.attn_in_norm_w = b.layer(p, j, "attn.in_norm.weight", kF32Types, {d});
    // One matrix yields queries and keys for all heads, and the next one values and two gates.
    // With h = 4, q = 32 and v = 12 they are 256 and 144 wide. zap_attention cuts them apart by
    // offset, so the order inside them is part of the file format.
    b.linear(p, j, "attn.qk_in", d, 2 * h * q, k.qk_in_w, k.qk_in_b);
    b.linear(p, j, "attn.vg_in", d, 3 * h * v, k.vg_in_w, k.vg_in_b);
    b.linear(p, j, "attn.out", h * v, d, k.attn_out_w, k.attn_out_b);
    // A kernel size of 0 removes the convolution module and the second feed-forward together.
    // zap_layer makes the same test, so the two conditions have to change together.
    if (st.conv_kernel > 0) {
        b.linear(p, j, "conv_in", d, 2 * d, k.conv_in_w, k.conv_in_b);
        k.conv_dw_w = b.layer(p, j, "conv.dw.weight", kConvTypes, {st.conv_kernel, 1, d});
        k.conv_dw_b = b.layer(p, j, "conv.dw.bias", kF32Types, {d});
        k.conv_mean_w = b.layer(p, j, "conv.weighted_mean.weight", kF32Types, {d});
        b.linear(p, j, "conv_out", d, d, k.conv_out_w, k.conv_out_b);
        b.linear(p, j, "ff2.in", d, f, k.ff2_in_w, k.ff2_in_b);
        b.linear(p, j, "ff2.out", f, d, k.ff2_out_w, k.ff2_out_b);
    }
    k.out_norm_w = b.layer(p, j, "out_norm.weight", kF32Types, {d});
    if (film) {
        k.film_w = b.layer("lang.film", global, "weight", kMatrixTypes, {L, 2 * d});
        k.film_b = b.layer("lang.film", global, "bias", kF32Types, {2 * d});
    }
}

// Binds the front end, the stages and, when the file declares language codes, the embedding and
// fusion tensors. Without codes it succeeds early and leaves lang_embed null, which makes the
// graph builder skip language conditioning.
int bind_zapformer(encdec::TensorBinder &b, const GigaamHParams &hp, GigaamWeights &w) {
    if (int st = bind_zapformer_frontend(b, hp, w)) return st;
    const int64_t D = hp.d_model, L = hp.language_embedding_dim;
    // Cursor into film_layers, compared with the running layer index. The list must be strictly
    // ascending, because an entry below the current index never matches and holds up those after
    // it. With two stages of two layers and the list {1, 3}, the second layer of each stage gets
    // FiLM.
    size_t next_film = 0;
    int global = 0;
    for (size_t i = 0; i < hp.stages.size() && b.ok; ++i) {
        const ZapformerStageHParams &st = hp.stages[i];
        ZapformerStageWeights &sw = w.stages.emplace_back();
        // A stage reads this many neighbouring frames joined into one vector: D = 256 with
        // downsampling 4 gives 1024 inputs. Both projections are bound without a bias, and the
        // graph passes nullptr for it.
        const int64_t De = D * st.downsampling;
        sw.proj_w = b.layer("enc.stages", static_cast<int>(i), "proj.weight", kMatrixTypes, {De, st.dim});
        sw.proj_out_w = b.layer("enc.stages", static_cast<int>(i), "proj_out.weight", kMatrixTypes, {st.dim, De});
        const std::string prefix = "enc.stages." + std::to_string(i) + ".layers";
        for (int j = 0; j < st.layers && b.ok; ++j, ++global) {
            const bool film = next_film < hp.film_layers.size() && hp.film_layers[next_film] == global;
            if (film) ++next_film;
            bind_zapformer_layer(b, prefix, j, st, film, global, L, sw.layers.emplace_back());
        }
    }
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    if (hp.language_codes.empty()) return TRANSCRIBE_OK;
    // The row count and the fusion width are not in the hyperparameters, so both tensors are
    // looked up directly first and their sizes then serve as the expected shapes.
    ggml_tensor *embed = ggml_get_tensor(b.ctx, "lang.embed.weight");
    ggml_tensor *fusion_bias = ggml_get_tensor(b.ctx, "lang.fusion.0.bias");
    // The embedding needs at least one row more than there are codes: 3 codes require 4 rows or
    // more. The null tests come first so that the size reads are never reached without a tensor.
    if (embed == nullptr || embed->ne[1] <= static_cast<int64_t>(hp.language_codes.size()) ||
        fusion_bias == nullptr || ggml_nelements(fusion_bias) < 1) {
        return reject_file("gigaam: missing or incomplete language embedding or fusion bias");
    }
    const int64_t R = embed->ne[1], G = fusion_bias->ne[0];
    w.lang_embed = b.get("lang.embed.weight", kF32Types, {L, R});
    w.fusion0_w = b.get("lang.fusion.0.weight", kMatrixTypes, {D, G});
    w.fusion0_emb_w = b.get("lang.fusion.0.emb.weight", kMatrixTypes, {L, G});
    w.fusion0_b = b.get("lang.fusion.0.bias", kF32Types, {G});
    w.fusion1_w = b.get("lang.fusion.1.weight", kMatrixTypes, {G, D});
    w.fusion1_b = b.get("lang.fusion.1.bias", kF32Types, {D});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

} // namespace

// Resets w, then binds the mel front end, the encoder and the head. The fields are pointers to
// tensors of ctx, so ctx must outlive w. After a non-OK return w may be partly filled and should
// not be used.
int build_gigaam_weights(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    w = GigaamWeights{};
    encdec::TensorBinder b{ctx, "gigaam"};
    const int64_t D = hp.d_model, M = hp.num_mels, Ks = hp.subs_kernel_size;
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, for example 161 for 320, so each
    // mel filter has that many weights.
    w.mel_filterbank = b.get("frontend.mel_filterbank", kF32Types, {hp.n_fft / 2 + 1, M});
    w.window = b.get("frontend.window", kF32Types, {hp.win_length});
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    if (hp.zapformer()) {
        if (int st = bind_zapformer(b, hp, w)) return st;
    } else {
        // Shapes list the innermost dimension first: kernel length, input channels, output
        // channels. The first convolution takes the mel features to D and the second keeps D.
        w.sub_conv0_w = b.get("enc.pre_encode.conv.0.weight", kConvTypes, {Ks, hp.feat_in, D});
        w.sub_conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32Types, {D});
        w.sub_conv2_w = b.get("enc.pre_encode.conv.2.weight", kConvTypes, {Ks, D, D});
        w.sub_conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32Types, {D});
        // Grown one bound layer at a time: a layer count from a damaged file must not size anything.
        for (int i = 0; i < hp.n_layers && b.ok; ++i) {
            bind_block(b, i, D, hp.d_ff, hp.conv_kernel, w.blocks.emplace_back());
        }
        if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    }
    // Reverse of the check in bind_zapformer, which returns before looking at the embedding when
    // no codes are declared. It applies to both encoder layouts, and turns down a file whose
    // language tensors would otherwise be ignored.
    if (hp.language_codes.empty() && ggml_get_tensor(ctx, "lang.embed.weight") != nullptr) {
        return reject_file("gigaam: language embedding present without conditioning metadata");
    }
    // The CTC head is a single convolution of kernel length 1, in effect a linear map from D to
    // the class scores of one frame. It has no prediction or joint network, so the function ends
    // here.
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
        // Wx, Wh and the bias each cover the four parts of an LSTM step in one tensor, hence 4 * H
        // outputs. Input and state are both H wide, so layers stack without a projection and the
        // embedding above must be H wide too.
        l.wx = b.layer("pred.lstm", i, "Wx", kMatrixTypes, {H, 4 * H});
        l.wh = b.layer("pred.lstm", i, "Wh", kMatrixTypes, {H, 4 * H});
        l.bias = b.layer("pred.lstm", i, "bias", kF32Types, {4 * H});
    }
    // Encoder and prediction outputs are both brought to J values so that they can be combined,
    // then mapped to V scores, the same V as the rows of the embedding.
    w.joint_enc_w = b.get("joint.enc.weight", kMatrixTypes, {D, J});
    w.joint_enc_b = b.get("joint.enc.bias", kF32Types, {J});
    w.joint_pred_w = b.get("joint.pred.weight", kMatrixTypes, {H, J});
    w.joint_pred_b = b.get("joint.pred.bias", kF32Types, {J});
    w.joint_out_w = b.get("joint.out.weight", kMatrixTypes, {J, V});
    w.joint_out_b = b.get("joint.out.bias", kF32Types, {V});
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Copies a tensor to host memory as floats. The output is cleared first and stays empty for a null
// tensor or a type that cannot be converted. There is no status, so an empty vector is what tells
// the caller.
void readback_f32(const ggml_tensor *t, std::vector<float> &out) {
    out.clear();
    if (t == nullptr) return;
    const size_t n = static_cast<size_t>(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        out.resize(n);
        // The data may live in device memory, so it is fetched through the backend and not through
        // the tensor's data pointer.
        ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
        return;
    }
    const ggml_type_traits *traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
                ggml_type_name(t->type));
        return;
    }
    // The byte size comes from ggml because quantised types pack values in blocks: 64 values of
    // Q8_0 take 68 bytes, yet expand to 64 floats.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    out.resize(n);
    traits->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
}

// Replaces host with copies of the tensors that the chosen head uses and leaves the other head's
// vectors empty. The copies own their memory, so later reads of them need no backend call.
int build_host_decoder_weights(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &host) {
    host = HostDecoderWeights{};
    if (!hp.rnnt()) {
        readback_f32(w.ctc_w, host.ctc_w);
        readback_f32(w.ctc_b, host.ctc_b);
        return TRANSCRIBE_OK;
    }
    readback_f32(w.pred_embed, host.pred_embed);
    // The number of LSTM layers is taken from what was bound, so the three lists stay equal in
    // length and index i means the same layer in each.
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
