#include "blocks/subsampling.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"

namespace transcribe::conformer {

namespace {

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
    const int64_t cx = x->ne[0] == ew + 1 ? 1 : 0, cy = x->ne[1] == eh + 1 ? 1 : 0;
    if (!cx && !cy) return x;
    ggml_tensor *ones = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, x->ne[0] - cx, x->ne[1] - cy, 1, 1), 1.0f);
    ones = ggml_pad_ext(ctx, ones, 0, (int)cx, 0, (int)cy, 0, 0, 0, 0);
    return ggml_mul(ctx, x, ones);
}

ggml_tensor *pointwise(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, bool im2col_f32) {
    return im2col_f32 ? conv_2d_f32(ctx, k, x, 1, 1, 0, 0, 1, 1) : ggml_conv_2d(ctx, k, x, 1, 1, 0, 0, 1, 1);
}

ggml_tensor *depthwise(ggml_context *ctx, ggml_tensor *k, ggml_tensor *x, int p, bool direct) {
    return direct ? conv_2d_dw_direct_f32(ctx, k, x, 2, 2, p, p, 1, 1) : conv_2d_dw_f32(ctx, k, x, 2, 2, p, p, 1, 1);
}

} // namespace

ggml_tensor *build_pre_encode(ggml_context *ctx, const PreEncodeView &view, ggml_tensor *mel, const ConvPolicy &policy,
                              const char *name_prefix, const char *family_tag, PreEncodeValidMasks *masks) {
    const Namer name{name_prefix};
    const bool causal = policy.causal_pre != 0, stage_masks = policy.stage_masks != 0;
    const int p = causal ? 2 : 1;
    const int64_t B = mel->ne[3];
    ggml_tensor *x = name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t"); // [n_mels, T, 1, B]
    int64_t ew = x->ne[0], eh = x->ne[1]; // expected sizes under causal padding
    auto expect = [&] { ew = ew / 2 + 1, eh = eh / 2 + 1; };

    // Stage 1.
    ggml_tensor *y = policy.direct_conv0 ? ggml_conv_2d_direct(ctx, view.conv0_w, x, 2, 2, p, p, 1, 1)
                                         : ggml_conv_2d(ctx, view.conv0_w, x, 2, 2, p, p, 1, 1);
    y = name(add_conv_bias(ctx, y, view.conv0_b), "conv0");
    y = name(ggml_relu(ctx, y), "relu0");
    if (masks) {
        masks->valid_s1 = mask_input(ctx, y->ne[1], B, "pre_encode.valid_mask.s1");
        y = ggml_mul(ctx, y, masks->valid_s1);
    }
    if (causal) expect(), y = zero_extra(ctx, y, ew, eh);

    // Stages 2 and 3.
    struct Stage {
        ggml_tensor *dw_w, *dw_b, *pw_w, *pw_b;
        const char *dw_name, *pw_name, *relu_name, *valid_name, *extent_name;
        ggml_tensor **valid, **extent;
    };
    ggml_tensor *unused_v = nullptr, *unused_e = nullptr, *unused_v3 = nullptr, *unused_e3 = nullptr;
    const Stage stages[2] = {
        {view.conv2_w, view.conv2_b, view.conv3_w, view.conv3_b, "conv2", "conv3", "relu3", "pre_encode.valid_mask.s2",
         "pre_encode.extent_mask.s2", masks ? &masks->valid_s2 : &unused_v, masks ? &masks->extent_s2 : &unused_e},
        {view.conv5_w, view.conv5_b, view.conv6_w, view.conv6_b, "conv5", "conv6", "relu6", "pre_encode.valid_mask.s3",
         "pre_encode.extent_mask.s3", masks ? &masks->valid_s3 : &unused_v3, masks ? &masks->extent_s3 : &unused_e3}};
    for (int si = 0; si < 2; ++si) {
        const Stage &s = stages[si];
        y = depthwise(ctx, s.dw_w, y, p, policy.direct_dw_pre != 0);
        if (!y) return nullptr;
        y = name(add_conv_bias(ctx, y, s.dw_b), s.dw_name);
        if (masks) *s.valid = mask_input(ctx, y->ne[1], B, s.valid_name);
        if (masks && stage_masks) y = ggml_mul(ctx, y, *s.valid);
        y = pointwise(ctx, s.pw_w, y, policy.pw_pre_im2col != 0);
        y = name(add_conv_bias(ctx, y, s.pw_b), s.pw_name);
        y = name(ggml_relu(ctx, y), s.relu_name);
        if (masks) {
            if (stage_masks) {
                *s.extent = mask_input(ctx, y->ne[1], B, s.extent_name);
                y = ggml_mul(ctx, y, *s.extent);
            } else {
                y = ggml_mul(ctx, y, *s.valid);
            }
        }
        if (causal) {
            expect();
            if (si == 0) {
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

} // namespace transcribe::conformer
