// The gigaam multi-rate encoder graph: a causal 2-D convolutional front end with a ConvNeXt block, then
// stages that run their layers at a frame rate reduced by their downsampling factor, each layer with
// gated attention over per-frame rotation matrices, an optional convolution module with a global-mean
// term, a fixed bypass, RMS norms and optional FiLM language modulation; then the output norm and the
// optional language fusion. One utterance per graph.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/gigaam/encoder.h"
#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "ggml-backend.h"

namespace transcribe::gigaam {

namespace {

// Describes the encoder as a ggml graph from mel rows to "rnnt.encoded", and computes the rotation
// matrices that graph reads. build_zapformer_graph sends the front end's frames through the
// stages, padding them to a length the stages can divide and trimming them again before the output
// norm. ZapInputs carries the masks, the language vector and the switches down to the layers.
// Building only records operations: the caller must allocate the graph, then fill its inputs,
// including fill_zapformer_rope_tables, and then compute.
constexpr int kZapGraphSize = 8192;
constexpr float kZapRmsEps = 1e-6f;
constexpr float kBypass = 0.25f;

// The input flag makes ggml's graph allocator place the tensor up front, apart from the others, so
// it can be filled after allocation and before compute.
ggml_tensor *zap_input(ggml_context *ctx, ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The coefficients k matter only when swish is set. Otherwise act_a and act_b are the same plain
// SiLU.
ggml_tensor *zap_act(ggml_context *ctx, ggml_tensor *x, bool swish, const float (&k)[4]) {
    return swish ? zapformer_swish(ctx, x, k) : ggml_silu(ctx, x);
}

ggml_tensor *act_a(ggml_context *ctx, ggml_tensor *x, bool swish) { return zap_act(ctx, x, swish, kSwishA); }
// Used only between the two 1x1 convolutions of the ConvNeXt block; the other activations go
// through act_a.
ggml_tensor *act_b(ggml_context *ctx, ggml_tensor *x, bool swish) { return zap_act(ctx, x, swish, kSwishB); }

// A 3x3 (or 1x1) front-end convolution: ggml's direct kernel when allowed for the weight's type,
// else im2col.
ggml_tensor *zap_conv(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int s, int p0, int p1, bool direct) {
    if (direct && (kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16)) {
        return ggml_conv_2d_direct(ctx, kernel, x, s, s, p0, p1, 1, 1);
    }
    return conformer::conv_2d_f32(ctx, kernel, x, s, s, p0, p1, 1, 1);
}

// What the layers of one graph share. The masks stay null when no padding was added, and the F16
// mask also needs a backend that allows flash attention, so code that reads them must first test
// masked. flash speaks for the backend alone; zap_attention adds its own condition.
struct ZapInputs {
    ggml_tensor *valid_mask = nullptr; // [1, Tp, 1]
    // Added to the scores before the softmax, so a hidden frame needs a large negative value and a
    // valid one 0. The valid mask, by contrast, is multiplied in and needs 0 and 1.
    ggml_tensor *attn_mask = nullptr;  // [Tp, 1, 1, 1]
    ggml_tensor *attn_mask_f16 = nullptr;
    ggml_tensor *language = nullptr; // [L, 1]
    int64_t valid = 0;               // Te
    bool flash = false;
    bool swish = false;
};

// Gated attention of one layer: queries and keys from the normed layer input, rotated per frame; values
// and both gates from y.
ggml_tensor *zap_attention(ggml_context *ctx, ggml_tensor *u, ggml_tensor *y, ggml_tensor *rope,
                           const ZapformerLayerWeights &k, const ZapformerStageHParams &st, const ZapInputs &in,
                           bool masked) {
    const int64_t Ts = u->ne[1], H = st.heads, qd = st.qdim, vd = st.vdim;
    ggml_tensor *z = encoder_linear(ctx, k.qk_in_w, k.qk_in_b,
                                ggml_mul(ctx, ggml_rms_norm(ctx, u, kZapRmsEps), k.attn_in_norm_w)); // [2Hq, Ts]
    // Along the middle axis the first H vectors are queries and the next H are keys, so a single
    // product rotates both.
    z = ggml_reshape_3d(ctx, z, qd, 2 * H, Ts);
    // The frame axis is the batch axis of this product. Turning the query and the key by their own
    // frame's angle makes their dot product depend on the distance between the frames, not on
    // their absolute positions.
    ggml_tensor *rz = ggml_mul_mat(ctx, rope, z); // [qd, 2H, Ts]: each frame's vectors times its matrix
    ggml_prec_set_acc(rz, GGML_PREC_F32);
    // Byte offset of the first key: H = 4, qd = 32 and 4-byte floats give 512. The views keep the
    // strides of rz, so each takes its H of the 2H vectors in every frame.
    const size_t half = static_cast<size_t>(H * qd) * ggml_element_size(rz);
    ggml_tensor *q = ggml_view_3d(ctx, rz, qd, H, Ts, rz->nb[1], rz->nb[2], 0);
    ggml_tensor *kk = ggml_view_3d(ctx, rz, qd, H, Ts, rz->nb[1], rz->nb[2], half);
    q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [qd, Ts, H]
    kk = ggml_permute(ctx, kk, 0, 2, 1, 3); // [qd, Ts, H]

    ggml_tensor *vg = encoder_linear(ctx, k.vg_in_w, k.vg_in_b, y); // [3 H vd, Ts]
    const int64_t Hv = H * vd;
    const size_t es = ggml_element_size(vg);
    // The projection holds values, a first gate and a second gate, each Hv wide. The first gate
    // scales the values before frames are mixed, and the second scales the attention result.
    ggml_tensor *v = ggml_view_2d(ctx, vg, Hv, Ts, vg->nb[1], 0);
    ggml_tensor *g1 = ggml_view_2d(ctx, vg, Hv, Ts, vg->nb[1], static_cast<size_t>(Hv) * es);
    ggml_tensor *g2 = ggml_view_2d(ctx, vg, Hv, Ts, vg->nb[1], static_cast<size_t>(2 * Hv) * es);
    v = ggml_mul(ctx, v, ggml_sigmoid(ctx, g1));
    ggml_tensor *v3 = ggml_reshape_3d(ctx, ggml_cont(ctx, v), vd, H, Ts);
    const float scale = 1.0f / std::sqrt(static_cast<float>(qd));
    ggml_tensor *o;
    // The fused operation is used only when query and value heads have equal size. The other
    // branch handles any sizes and ends in the same [Hv, Ts] layout.
    if (in.flash && qd == vd) {
        // The casts also write the permuted views out as contiguous tensors. The queries stay in
        // F32.
        ggml_tensor *kf = ggml_cast(ctx, kk, GGML_TYPE_F16);
        ggml_tensor *vf = ggml_cast(ctx, ggml_permute(ctx, v3, 0, 2, 1, 3), GGML_TYPE_F16);
        ggml_tensor *mask = masked ? in.attn_mask_f16 : nullptr;
        o = ggml_flash_attn_ext(ctx, q, kf, vf, mask, scale, 0.0f, 0.0f); // [vd, H, Ts]
        ggml_prec_set_acc(o, GGML_PREC_F32);
        o = ggml_reshape_2d(ctx, o, Hv, Ts);
    } else {
        ggml_tensor *s = ggml_mul_mat(ctx, kk, q); // [Ts_k, Ts_q, H]
        // The mask has one row, which ggml_add broadcasts over queries and heads, while
        // ggml_soft_max_ext expects a row for each query. Scaling comes first so that the mask
        // values are not scaled down with the scores.
        if (masked) {
            s = ggml_add(ctx, ggml_scale(ctx, s, scale), in.attn_mask);
            s = ggml_soft_max(ctx, s);
        } else {
            s = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        }
        // Moving time to the innermost axis lets the matrix product sum over the key frames,
        // giving the weighted values for each query frame.
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v3, 1, 2, 0, 3)); // [Ts, vd, H]
        o = ggml_mul_mat(ctx, vt, s);                                          // [vd, Ts_q, H]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));                  // [vd, H, Ts]
        o = ggml_reshape_2d(ctx, o, Hv, Ts);
    }
    o = ggml_mul(ctx, o, ggml_sigmoid(ctx, g2));
    return encoder_linear(ctx, k.attn_out_w, k.attn_out_b, o);
}

// The convolution module: value half c and gate half g of conv_in, a global mean term over the valid
// frames, a non-causal depth-wise convolution along time, the gate, the activation and conv_out.
ggml_tensor *zap_conv_module(ggml_context *ctx, ggml_tensor *n, const ZapformerLayerWeights &k,
                             const ZapformerStageHParams &st, const ZapInputs &in, bool masked) {
    const int64_t d = st.dim, Ts = n->ne[1], K = st.conv_kernel;
    ggml_tensor *ci = encoder_linear(ctx, k.conv_in_w, k.conv_in_b, n); // [2d, Ts]
    const size_t es = ggml_element_size(ci);
    ggml_tensor *c = ggml_view_2d(ctx, ci, d, Ts, ci->nb[1], 0);
    ggml_tensor *g = ggml_view_2d(ctx, ci, d, Ts, ci->nb[1], static_cast<size_t>(d) * es);
    // Padded frames are zeroed before both the mean and the convolution. Otherwise the mean would
    // include them and the kernel would carry them into the last valid frames.
    c = masked ? ggml_mul(ctx, c, in.valid_mask) : ggml_cont(ctx, c);
    ggml_tensor *ct = ggml_cont(ctx, ggml_transpose(ctx, c)); // [Ts, d]
    const int64_t N = std::max<int64_t>(1, masked ? in.valid : Ts);
    // ggml_mean divides by all Ts frames, padding included, and the factor Ts / N corrects that.
    // With 8 frames, 6 of them valid and summing to 12, the mean is 1.5, and 1.5 * 8 / 6 = 2 = 12
    // / 6. N is at least 1, so the division is defined.
    ggml_tensor *mean = ggml_scale(ctx, ggml_mean(ctx, ct), static_cast<float>(Ts) / static_cast<float>(N)); // [1, d]
    mean = ggml_mul(ctx, ggml_reshape_2d(ctx, mean, d, 1), k.conv_mean_w);                                 // [d, 1]
    // The kernel and the data are reshaped so that each channel has its own filter and time is the
    // width. Padding by (K - 1) / 2 keeps the length for odd K: 15 on each side for K = 31.
    ggml_tensor *dw = conformer::conv_2d_dw_direct_f32(ctx, ggml_reshape_4d(ctx, k.conv_dw_w, K, 1, 1, d),
                                                       ggml_reshape_4d(ctx, ct, Ts, 1, d, 1), 1, 1,
                                                       static_cast<int>((K - 1) / 2), 0, 1, 1); // [Ts, 1, d, 1]
    ggml_tensor *w = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, dw), Ts, d))); // [d, Ts]
    // The mean is a single column that broadcasts over time, so every frame gets the same
    // per-channel offset. It goes in before the gate, which can therefore suppress it frame by
    // frame.
    w = ggml_add(ctx, ggml_add(ctx, w, k.conv_dw_b), mean);
    w = ggml_mul(ctx, w, ggml_sigmoid(ctx, g));
    w = act_a(ctx, w, in.swish);
    return encoder_linear(ctx, k.conv_out_w, k.conv_out_b, w);
}

// Returns only the feed-forward branch; the caller adds the residual.
ggml_tensor *zap_ff(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w1, ggml_tensor *b1, ggml_tensor *w2,
                    ggml_tensor *b2, bool swish) {
    return encoder_linear(ctx, w2, b2, act_a(ctx, encoder_linear(ctx, w1, b1, x), swish));
}

// Runs one layer: feed-forward, attention and the optional convolution part each add to a running
// sum. Attention takes u as well as y because its weights come from the untouched layer input. The
// sum is then blended with u, normalised and, for FiLM layers, modulated by language.
ggml_tensor *zap_layer(ggml_context *ctx, ggml_tensor *u, ggml_tensor *rope, const ZapformerLayerWeights &k,
                       const ZapformerStageHParams &st, const ZapInputs &in, bool masked) {
    ggml_tensor *y = ggml_add(ctx, u, zap_ff(ctx, u, k.ff1_in_w, k.ff1_in_b, k.ff1_out_w, k.ff1_out_b, in.swish));
    ggml_tensor *n = ggml_add(ctx, y, zap_attention(ctx, u, y, rope, k, st, in, masked));
    if (st.conv_kernel > 0) {
        n = ggml_add(ctx, n, zap_conv_module(ctx, n, k, st, in, masked));
        n = ggml_add(ctx, n, zap_ff(ctx, n, k.ff2_in_w, k.ff2_in_b, k.ff2_out_w, k.ff2_out_b, in.swish));
    }
    // Keeps three quarters of the layer's input and takes one quarter of its result: u = 2 and n =
    // 6 give 2 + 0.25 * 4 = 3.
    ggml_tensor *r = ggml_add(ctx, u, ggml_scale(ctx, ggml_sub(ctx, n, u), kBypass));
    ggml_tensor *p = ggml_mul(ctx, ggml_rms_norm(ctx, r, kZapRmsEps), k.out_norm_w);
    // Computes p * (1 + scale) + shift, so a FiLM output of zero leaves p unchanged. For p = 2,
    // scale = 0.5 and shift = 1 the result is 4. Both halves are single columns that apply to all
    // frames.
    if (k.film_w != nullptr && in.language != nullptr) {
        const int64_t d = st.dim;
        ggml_tensor *f = encoder_linear(ctx, k.film_w, k.film_b, in.language); // [2d, 1]
        ggml_tensor *scale = ggml_view_2d(ctx, f, d, 1, f->nb[1], 0);
        ggml_tensor *shift = ggml_view_2d(ctx, f, d, 1, f->nb[1], static_cast<size_t>(d) * ggml_element_size(f));
        p = ggml_add(ctx, ggml_add(ctx, p, ggml_mul(ctx, p, scale)), shift);
    }
    return p;
}

// The causal front end: [T, M] mel rows to [D, Te] frames.
ggml_tensor *zap_frontend(ggml_context *ctx, ggml_tensor *mel, const GigaamWeights &w, const GigaamHParams &hp,
                          bool direct) {
    const int64_t T = mel->ne[0], M = mel->ne[1];
    // The convolutions take mel position as width and time as height, so the mel rows are
    // transposed first.
    ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, mel, T, M))); // [M, T]
    x = ggml_reshape_4d(ctx, x, M, T, 1, 1);
    // Two zero frames go in front of the time axis and none behind, so the 3-frame kernel sees the
    // current frame and the two before it while the length stays T. The mel axis is padded by 1 on
    // both sides in the convolution itself.
    x = ggml_pad_ext(ctx, x, 0, 0, 2, 0, 0, 0, 0, 0);
    x = conformer::conv_2d_f32(ctx, w.fe_conv_w[0], x, 1, 1, 1, 0, 1, 1);
    x = act_a(ctx, conformer::add_conv_bias(ctx, x, w.fe_conv_b[0]), hp.swish);
    for (int i = 1; i < 3; ++i) {
        // Each pass halves the frame rate, rounding up because time is padded by 1: 101 frames
        // become 51, then 26. The mel axis has no padding and goes from 80 to 39 to 19, the Fr
        // that the weight shapes assume.
        x = zap_conv(ctx, w.fe_conv_w[i], x, 2, 0, 1, direct);
        x = act_a(ctx, conformer::add_conv_bias(ctx, x, w.fe_conv_b[i]), hp.swish);
    }
    ggml_tensor *b = x; // [Fr, Te, c2, 1]
    x = ggml_pad_ext(ctx, b, 0, 0, 2, 0, 0, 0, 0, 0);
    x = conformer::add_conv_bias(ctx, conformer::conv_2d_dw_direct_f32(ctx, w.fe_dw_w, x, 1, 1, 1, 0, 1, 1), w.fe_dw_b);
    x = act_b(ctx, conformer::add_conv_bias(ctx, zap_conv(ctx, w.fe_pw1_w, x, 1, 0, 0, direct), w.fe_pw1_b), hp.swish);
    x = conformer::add_conv_bias(ctx, zap_conv(ctx, w.fe_pw2_w, x, 1, 0, 0, direct), w.fe_pw2_b);
    x = ggml_add(ctx, x, b);
    const int64_t Fr = x->ne[0], Te = x->ne[1], C = x->ne[2];
    // fe_out_w expects the mel positions of one channel side by side, then the next channel. The
    // other order would have the same size and raise no error, but would feed each weight the
    // wrong feature.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)); // [Fr, C, Te]: the mel position innermost
    x = ggml_reshape_2d(ctx, x, Fr * C, Te);
    return encoder_linear(ctx, w.fe_out_w, w.fe_out_b, x);
}

} // namespace

// Computes silu(k0 * x - k1) - k2 * x + k3, so x = 0 gives silu(-k1) + k3. The second and third
// coefficients are negated here and must be passed with that in mind.
ggml_tensor *zapformer_swish(ggml_context *ctx, ggml_tensor *x, const float (&k)[4]) {
    ggml_tensor *s = ggml_silu(ctx, ggml_scale_bias(ctx, x, k[0], -k[1]));
    return ggml_add(ctx, s, ggml_scale_bias(ctx, x, -k[2], k[3]));
}

// Builds the graph for T mel frames. If the input tensor cannot be created, the build comes back
// before a graph is attached, so callers must check for that.
EncoderBuild build_zapformer_graph(ggml_context *ctx, const GigaamWeights &w, const GigaamHParams &hp, int32_t T,
                                   const char *backend_name) {
    EncoderBuild g;
    const int64_t M = hp.num_mels, D = hp.d_model;
    ggml_tensor *mel = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, M, 1);
    if (mel == nullptr) return g;
    zap_input(ctx, mel, "mel.in");
    debug::mark_tensor_for_dump(mel);
    const bool flash_ok = backend_allows_flash(backend_name);
    ggml_tensor *x = zap_frontend(ctx, mel, w, hp, conformer::detect_direct_pw(backend_name));
    g.subsample_out = mark_encoder_tap(ctx, x, "enc.subsample.out");
    // Rounds the frame count up to a multiple of the largest downsampling: Te = 101 and m = 4 give
    // 104, three frames of padding. Each stage's factor must divide Tp, since the frames are
    // folded into Tp / e groups.
    const int64_t Te = x->ne[1], m = hp.max_downsampling, Tp = (Te + m - 1) / m * m;
    g.valid_frames = static_cast<int32_t>(Te);
    ZapInputs in;
    in.valid = Te;
    in.swish = hp.swish;
    in.flash = flash_ok;
    const bool padded = Tp > Te;
    if (padded) {
        x = ggml_pad(ctx, x, 0, static_cast<int>(Tp - Te), 0, 0);
        g.valid_mask = in.valid_mask = zap_input(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, 1), "zap.valid_mask");
        g.attn_mask = in.attn_mask =
            zap_input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, 1), "zap.attn_mask");
        // Flash attention gets a full query-by-key mask in F16, so the single row is repeated Tp
        // times before the cast.
        if (flash_ok) {
            in.attn_mask_f16 = ggml_cast(ctx, ggml_repeat_4d(ctx, in.attn_mask, Tp, Tp, 1, 1), GGML_TYPE_F16);
        }
    }
    // All stages read the same rotation table, so they must share the first stage's qdim.
    const int64_t q = hp.stages.empty() ? 2 : hp.stages[0].qdim;
    g.rope = zap_input(ctx, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, q, q, Tp), "zap.rope");
    if (w.lang_embed != nullptr) {
        g.language_slot = zap_input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "zap.language_slot");
        in.language = ggml_get_rows(ctx, w.lang_embed, g.language_slot); // [L, 1]
    }
    char name[64];
    for (size_t s = 0; s < hp.stages.size(); ++s) {
        const ZapformerStageHParams &st = hp.stages[s];
        const ZapformerStageWeights &sw = w.stages[s];
        const int64_t e = st.downsampling, Ts = Tp / e;
        ggml_tensor *xin = x;
        if (e > 1) {
            // The previous stage may have left values in the padded frames. They are cleared here
            // because the folded stages run without a mask.
            if (in.valid_mask != nullptr) xin = ggml_mul(ctx, xin, ggml_reshape_2d(ctx, in.valid_mask, 1, Tp));
            // Joins e neighbouring frames into one vector: 104 frames of 256 values become 26 of
            // 1024 for e = 4.
            xin = ggml_reshape_2d(ctx, ggml_cont(ctx, xin), D * e, Ts);
        }
        // Takes the first Ts matrices, so a position counts the stage's own frames and not the
        // full-rate ones.
        ggml_tensor *rope = ggml_view_3d(ctx, g.rope, q, q, Ts, g.rope->nb[1], g.rope->nb[2], 0);
        // Only a full-rate stage can use the per-frame masks. In a folded stage one group can mix
        // both kinds: with 101 valid frames and e = 4, the last group holds one valid frame and
        // three zeros.
        const bool masked = e == 1 && padded;
        ggml_tensor *h = encoder_linear(ctx, sw.proj_w, nullptr, xin);
        // The stage's result is a weighted sum of its projected input and the output of each
        // layer, so residual_scales must hold one entry more than there are layers.
        ggml_tensor *acc = ggml_scale(ctx, h, st.residual_scales[0]);
        ggml_tensor *u = ggml_scale(ctx, h, st.input_scale);
        for (size_t j = 0; j < sw.layers.size(); ++j) {
            u = zap_layer(ctx, u, rope, sw.layers[j], st, in, masked);
            acc = ggml_add(ctx, acc, ggml_scale(ctx, u, st.residual_scales[j + 1]));
        }
        ggml_tensor *out = ggml_add(ctx, xin, encoder_linear(ctx, sw.proj_out_w, nullptr, acc));
        std::snprintf(name, sizeof name, "enc.stage.%zu.out", s);
        g.stage_outs.push_back(mark_encoder_tap(ctx, out, name));
        x = e > 1 ? ggml_reshape_2d(ctx, out, D, Tp) : out;
    }
    if (padded) x = ggml_view_2d(ctx, x, D, Te, x->nb[1], 0);
    // ggml_rms_norm adds its epsilon to the mean square, under the root. Squaring turns an epsilon
    // given on the scale of the root into one that fits there.
    x = ggml_rms_norm(ctx, x, hp.out_norm_eps * hp.out_norm_eps);
    x = ggml_scale(ctx, x, hp.out_norm_scale);
    if (in.language != nullptr) {
        // The language term is a single column added to each frame's projection before the ReLU.
        // The result goes through the second projection and is added to x as a residual.
        ggml_tensor *gate = ggml_add(ctx, encoder_linear(ctx, w.fusion0_w, w.fusion0_b, x),
                                     ggml_mul_mat(ctx, w.fusion0_emb_w, in.language));
        x = ggml_add(ctx, x, encoder_linear(ctx, w.fusion1_w, w.fusion1_b, ggml_relu(ctx, gate)));
    }
    g.encoded = ggml_reshape_3d(ctx, ggml_cont(ctx, x), D, Te, 1);
    ggml_set_name(g.encoded, "rnnt.encoded");
    // The output flag stops the allocator from reusing this memory for later nodes, so the values
    // can still be read after the compute.
    ggml_set_output(g.encoded);
    g.root = g.encoded;
    if (debug::enabled()) {
        g.debug_out = mark_encoder_tap(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.encoded)), "enc.out");
        g.root = g.debug_out;
    }
    // The node capacity is fixed here. A configuration with many more layers could exceed it, and
    // ggml aborts when a graph is full.
    g.graph = ggml_new_graph_custom(ctx, kZapGraphSize, false);
    ggml_build_forward_expand(g.graph, g.root);
    if (g.root != g.encoded) ggml_build_forward_expand(g.graph, g.encoded);
    g.mel_in = mel;
    return g;
}

// Fills P matrices of Q x Q, one per position, each turning Q / 2 pairs of values. Position 0
// gives the identity, and without stages the table is empty.
void zapformer_rope_table(const GigaamHParams &hp, int64_t P, std::vector<float> &table) {
    const int64_t Q = hp.stages.empty() ? 0 : hp.stages[0].qdim;
    table.assign(static_cast<size_t>(Q * Q * P), 0.0f);
    const int64_t pairs = Q / 2;
    for (int64_t i = 0; i < pairs; ++i) {
        // Later pairs turn more slowly. With base 10000 and Q = 4 the first pair turns by 1 radian
        // per frame and the second by 0.01.
        const double theta = 1.0 / std::pow(static_cast<double>(hp.rope_base),
                                             static_cast<double>(2 * i) / static_cast<double>(2 * pairs));
        for (int64_t t = 0; t < P; ++t) {
            // Sine and cosine are rounded to half precision but stored as 32-bit floats, so 0.1
            // would be kept as about 0.09998.
            const float c = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(std::cos(t * theta))));
            const float s = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(std::sin(t * theta))));
            float *m = table.data() + t * Q * Q; // element (row, column) at column + Q * row
            const int64_t a = 2 * i, b = 2 * i + 1;
            // The product in zap_attention sums over the columns of a row, so the pair becomes (c
            // * za - s * zb, s * za + c * zb). Swapping the signs would reverse the rotation.
            m[a + Q * a] = c;
            m[b + Q * a] = -s;
            m[a + Q * b] = s;
            m[b + Q * b] = c;
        }
    }
}

// Does nothing while the table has no backend buffer, so it must be called after the graph is
// allocated. The number of positions is read from the tensor and therefore includes the padding.
void fill_zapformer_rope_tables(const EncoderBuild &g, const GigaamHParams &hp) {
    if (g.rope == nullptr || g.rope->buffer == nullptr) return;
    std::vector<float> table;
    zapformer_rope_table(hp, g.rope->ne[2], table);
    ggml_backend_tensor_set(g.rope, table.data(), 0, table.size() * sizeof(float));
}

} // namespace transcribe::gigaam
