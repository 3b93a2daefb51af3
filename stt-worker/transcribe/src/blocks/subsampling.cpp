/*
 * Builds, but does not compute, the ggml graph that shortens a mel spectrogram in time and
 * frequency ahead of an encoder. The general builder makes bands the width and time the height,
 * runs one full convolution and a loop of depth-wise plus pointwise stages, then flattens channels
 * into features and projects them. At numbered points on the way it asks a callback for a mask.
 * The fixed two-stage front maps its tensors onto that builder and supplies a callback that
 * creates the masks as graph inputs, which the caller fills before computing.
 */
#include "blocks/subsampling.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/log.h"

namespace transcribe::conformer {

namespace {

// Returns the tensor it names, so calls can nest inside graph expressions. A null prefix or tensor
// passes through unnamed. ggml copies the name, so the local buffer is enough; snprintf cuts names
// at 63 characters.
struct Namer {
    const char *prefix;
    ggml_tensor *operator()(ggml_tensor *t, const char *step) const {
        if (prefix && t) {
            char buf[64];
            snprintf(buf, sizeof buf, "%s.%s", prefix, step);
            ggml_set_name(t, buf);
        }
        return t;
    }
};

ggml_tensor *mask_input(ggml_context *ctx, int64_t T, int64_t B, const char *name) {
    ggml_tensor *m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, T, 1, B);
    ggml_set_name(m, name);
    ggml_set_input(m);
    return m;
}

// Zeroes one extra last column and/or row of x [W, H, C, N] beyond the expected size.
ggml_tensor *zero_extra(ggml_context *ctx, ggml_tensor *x, int64_t ew, int64_t eh) {
    // With k = 3 and stride 2, causal padding of 2 on both sides turns 5 into (5 + 4 - 3) / 2 + 1
    // = 4 where 5 / 2 + 1 = 3 is expected, while 4 gives 3 either way.
    const int64_t cx = x->ne[0] == ew + 1 ? 1 : 0, cy = x->ne[1] == eh + 1 ? 1 : 0;
    if (!cx && !cy) return x;
    // Ones at the expected size, padded with zeros to the real size, broadcast over channels and
    // sequences. The shape of x is kept; only the surplus values vanish.
    ggml_tensor *ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, x->ne[0] - cx, x->ne[1] - cy, 1, 1), 1.0f);
    ones = ggml_pad_ext(ctx, ones, 0, (int)cx, 0, (int)cy, 0, 0, 0, 0);
    return ggml_mul(ctx, x, ones);
}

ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Columns as the first operand: f32 columns meet the kernel cast to f32 on every backend.
ggml_tensor *conv0_f32(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, int s, int p) {
    const int64_t KK = k->ne[0] * k->ne[1], C = k->ne[3], B = x->ne[3];
    ggml_tensor *cols = ggml_im2col(ctx, k, x, s, s, p, p, 1, 1, true, GGML_TYPE_F32); // [KK, F, T, B]
    const int64_t F = cols->ne[1], T = cols->ne[2];
    ggml_tensor *kernel = ggml_reshape_2d(ctx, as_f32(ctx, k), KK, C);
    // Each value is one patch times one channel's kernel, which leaves channels last and the batch
    // before them. With one sequence a reshape already gives [F, T, C, 1]; otherwise the two must
    // be swapped, at the price of a copy.
    ggml_tensor *y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, KK, F * T * B), kernel); // [F*T*B, C]
    if (B == 1) return ggml_reshape_4d(ctx, y, F, T, C, 1);
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, F, T, B, C), 0, 1, 3, 2));
}

ggml_tensor *conv0(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, int s, int p, const ConvPolicy &policy,
                   const SubsamplingParams &params) {
    if (params.conv0_f32) return conv0_f32(ctx, k, x, s, p);
    return policy.direct_conv0 ? ggml_conv_2d_direct(ctx, k, x, s, s, p, p, 1, 1)
                               : ggml_conv_2d(ctx, k, x, s, s, p, p, 1, 1);
}

ggml_tensor *pointwise(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, const ConvPolicy &policy,
                       const SubsamplingParams &params) {
    // A 1 x 1 convolution is a matrix product over channels at each position, so channels move to
    // dimension 0, where ggml_mul_mat contracts. The C x C reshape requires as many output as
    // input channels.
    if (params.pointwise_mul) {
        const int64_t F = x->ne[0], T = x->ne[1], C = x->ne[2], B = x->ne[3];
        ggml_tensor *cf = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3)); // [C, F, T, B]
        ggml_tensor *y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, as_f32(ctx, k), C, C),
                                      ggml_reshape_2d(ctx, cf, C, F * T * B)); // [C, F*T*B]
        y = ggml_reshape_4d(ctx, y, C, F, T, B);
        return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3)); // [F, T, C, B]
    }
    return policy.pw_pre_im2col ? conv_2d_f32(ctx, k, x, 1, 1, 0, 0, 1, 1) : ggml_conv_2d(ctx, k, x, 1, 1, 0, 0, 1, 1);
}

ggml_tensor *depthwise(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, int s, int p, bool direct) {
    return direct ? conv_2d_dw_direct_f32(ctx, k, x, s, s, p, p, 1, 1) : conv_2d_dw_f32(ctx, k, x, s, s, p, p, 1, 1);
}

ggml_tensor *activate(ggml_context *ctx, ggml_tensor *x, SubsamplingActivation a) {
    return a == SubsamplingActivation::Silu ? ggml_silu(ctx, x) : ggml_relu(ctx, x);
}

// Step names follow the tensor numbering of the conformer front: conv0, then conv(3j - 1) and conv(3j).
std::string step(const char *what, size_t index) { return what + std::to_string(index); }

} // namespace

ggml_tensor *build_subsampling(ggml_context *ctx, const SubsamplingView &view, ggml_tensor *mel,
                               const SubsamplingParams &params, const ConvPolicy &policy, const char *name_prefix,
                               const char *family_tag, const SubsamplingMasks &masks) {
    const Namer name{name_prefix};
    const bool causal = policy.causal_pre != 0;
    // The stages reuse this padding, so their kernels must be as large as the first. For k = 3 and
    // stride 2, causal padding is 2 and output t sees inputs 2t - 2 to 2t; otherwise it is 1,
    // centred.
    const int k = static_cast<int>(view.conv0_w->ne[0]), st = params.stride;
    const int p = causal ? k - 1 : (k - 1) / 2;
    const int64_t B = mel->ne[3];
    const char *act = params.activation == SubsamplingActivation::Silu ? "silu" : "relu";
    auto mask = [&](ggml_tensor *y, int point) {
        ggml_tensor *m = masks ? masks(point, y->ne[1]) : nullptr;
        return m != nullptr ? ggml_mul(ctx, y, m) : y;
    };
    ggml_tensor *x = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t"); // [n_mels, T, 1, B]
    int64_t ew = x->ne[0], eh = x->ne[1]; // expected sizes under causal padding
    auto expect = [&] { ew = ew / 2 + 1, eh = eh / 2 + 1; };

    ggml_tensor *y = conv0(ctx, view.conv0_w, x, st, p, policy, params);
    y = name(add_conv_bias(ctx, y, view.conv0_b), "conv0");
    y = mask(name(activate(ctx, y, params.activation), step(act, 0).c_str()), 0);
    // The surplus is cleared before the next convolution can spread it into the outputs that are
    // kept.
    if (causal) expect(), y = zero_extra(ctx, y, ew, eh);

    for (size_t j = 1; j <= view.stages.size(); ++j) {
        const SubsamplingStage &s = view.stages[j - 1];
        y = depthwise(ctx, s.dw_w, y, st, p, policy.direct_dw_pre != 0);
        // Naming tolerates a null tensor but the mask step reads its shape, so a failed build has
        // to end here.
        if (!y) return nullptr;
        y = mask(name(add_conv_bias(ctx, y, s.dw_b), step("conv", 3 * j - 1).c_str()), static_cast<int>(2 * j - 1));
        y = name(add_conv_bias(ctx, pointwise(ctx, s.pw_w, y, policy, params), s.pw_b), step("conv", 3 * j).c_str());
        y = mask(name(activate(ctx, y, params.activation), step(act, 3 * j).c_str()), static_cast<int>(2 * j));
        if (causal) {
            expect();
            // Between stages the surplus is only zeroed; after the last it is cut off, because the
            // flattened width must match the projection. With k = 3 and stride 2, 80 bands become
            // 41, 22 and 12 against 41, 21 and 11 expected, so the cut drops one.
            if (j < view.stages.size()) {
                y = zero_extra(ctx, y, ew, eh);
            } else if (y->ne[0] > ew || y->ne[1] > eh) {
                const int64_t w = std::min(y->ne[0], ew), hgt = std::min(y->ne[1], eh);
                y = ggml_cont(ctx, ggml_view_4d(ctx, y, w, hgt, y->ne[2], y->ne[3], y->nb[1], y->nb[2], y->nb[3], 0));
            }
        }
    }

    // Flatten [F'', T'', C, B] -> [F''*C, T'', B] (feature = channel * F'' + frequency).
    const int64_t Fq = y->ne[0], Tq = y->ne[1], C = y->ne[2];
    y = name(ggml_permute(ctx, y, 0, 2, 1, 3), "permuted");
    y = name(ggml_cont(ctx, y), "flat_pre");
    y = name(ggml_reshape_3d(ctx, y, Fq * C, Tq, B), "flat");
    // ggml_mul_mat aborts on mismatched shapes, so a model that does not fit the band count is
    // reported here instead.
    if (view.out_w && view.out_w->ne[0] != Fq * C) {
        log_msg(3, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                family_tag ? family_tag : "conformer", (long long)(Fq * C), (long long)view.out_w->ne[0]);
        return nullptr;
    }
    if (!view.out_w) return name(y, "out");
    ggml_tensor *o = ggml_mul_mat(ctx, view.out_w, y);
    if (view.out_w->type == GGML_TYPE_F16) ggml_prec_set_acc(o, GGML_PREC_F32);
    o = name(o, "linear");
    if (view.out_b) o = ggml_add(ctx, o, view.out_b);
    return name(o, "out");
}

ggml_tensor *build_pre_encode(ggml_context *ctx, const PreEncodeView &view, ggml_tensor *mel, const ConvPolicy &policy,
                              const char *name_prefix, const char *family_tag, PreEncodeValidMasks *masks) {
    const SubsamplingView front{.conv0_w = view.conv0_w,
                                .conv0_b = view.conv0_b,
                                .stages = {{view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b},
                                           {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b}},
                                .out_w = view.out_w,
                                .out_b = view.out_b};
    if (!masks) return build_subsampling(ctx, front, mel, {}, policy, name_prefix, family_tag, nullptr);
    const int64_t B = mel->ne[3];
    const bool stage_masks = policy.stage_masks != 0;
    ggml_tensor **valid[3] = {&masks->valid_s1, &masks->valid_s2, &masks->valid_s3};
    // The null entry is not dereferenced, since point 0 returns before this table is used.
    ggml_tensor **extent[3] = {nullptr, &masks->extent_s2, &masks->extent_s3};
    // Stage s (1 to 3) masks its output with valid_s; with stage masks the depth-wise output takes
    // valid_s and the stage's output extent_s instead.
    const SubsamplingMasks hook = [&](int point, int64_t frames) -> ggml_tensor * {
        const int stage = (point + 1) / 2; // 0 for the first convolution
        const std::string s = std::to_string(stage + 1);
        if (point == 0) return *valid[0] = mask_input(ctx, frames, B, "pre_encode.valid_mask.s1");
        // The input is created at the depth-wise point even if it is applied only after the
        // activation. The pointwise convolution keeps the frame count, so it fits both places.
        if (point % 2 == 1) {
            *valid[stage] = mask_input(ctx, frames, B, ("pre_encode.valid_mask.s" + s).c_str());
            return stage_masks ? *valid[stage] : nullptr;
        }
        // Relies on the builder asking for a stage's odd point before its even one, which is when
        // this tensor was created.
        if (!stage_masks) return *valid[stage];
        return *extent[stage] = mask_input(ctx, frames, B, ("pre_encode.extent_mask.s" + s).c_str());
    };
    return build_subsampling(ctx, front, mel, {}, policy, name_prefix, family_tag, hook);
}

} // namespace transcribe::conformer
