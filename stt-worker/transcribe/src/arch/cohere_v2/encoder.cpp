/*
 * Describes the speech encoder as a ggml compute graph and uploads the inputs that depend only on
 * its shape. build_encoder_graph() runs a Builder, which subsamples the mel frames, passes them
 * through the conformer blocks, projects the result to the decoder width and, on request, adds a
 * CTC head and a boundary head fed from chosen blocks. Nothing is computed here: the caller
 * allocates the graph, writes the mel input, calls fill_encoder_inputs() for masks and rotary
 * tables, then runs it. Two lengths travel together throughout, the full frame count and the valid
 * one, and masks exist only where they differ. The CPU, GPU and Metal branches are different node
 * layouts for the same arithmetic.
 */
#include "arch/cohere_v2/encoder.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/conformer_prims.h"
#include "blocks/rotary.h"
#include "blocks/subsampling.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::cohere_v2 {

namespace {

// Rounds towards minus infinity, where C++ division truncates towards zero. It matters for very
// short inputs: floor_div(-1, 2) is -1 here, while -1 / 2 is 0, which would turn an empty input
// into one frame in subsample_stage().
int floor_div(int a, int b) {
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Returns the tensor itself when it is already f32, so the graph gains a cast node only for other
// weight types.
ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// A null bias means the weights carry none; the product then passes through without an extra node.
ggml_tensor *add_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *bias) {
    return bias != nullptr ? ggml_add(ctx, x, bias) : x;
}

// Holds references to the caller's weights, parameters, config and result, so it must not outlive
// them; it is meant for one build() call. The methods communicate through g_: subsample() sets the
// lengths, build() then creates the rotary and mask inputs, and attention() and conv_module() read
// them.
class Builder {
public:
    Builder(ggml_context *ctx, const Weights &w, const HParams &hp, const EncoderConfig &cfg, EncoderGraph &g)
        : ctx_(ctx), w_(w), hp_(hp), cfg_(cfg), g_(g) {}

    void build();

private:
    // Picks the blocks worth inspecting: the first, the last and the two that feed the heads. At
    // dump level 2 only these list their output, and at level 3 only these list their inner steps.
    bool marked(int block) const {
        return block == 0 || block == hp_.ctc_layer || block == hp_.boundary_layer || block == hp_.enc_n_layers - 1;
    }
    void dump(bool when, const std::string &name, ggml_tensor *t) {
        if (!when || t == nullptr) return;
        debug::mark_tensor_for_dump(t);
        ggml_set_output(t); // a listed tensor is read after the graph ran, dumps switched on or not
        g_.dumps.emplace_back(name, t);
    }
    ggml_tensor *norm(ggml_tensor *x, ggml_tensor *weight) {
        return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, hp_.enc_rms_norm_eps), weight);
    }
    // Records the valid length even when no mask is needed, so sub_valid is filled for each point
    // visited while sub_masks stays null there. The mask is [1, length]: one factor per frame,
    // broadcast over the other axis. fill_encoder_inputs() later writes the ones and zeros.
    ggml_tensor *sub_mask(int index, int length, int valid) {
        g_.sub_valid[static_cast<size_t>(index)] = valid;
        if (valid >= length) return nullptr;
        ggml_tensor *m = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1, length);
        char name[32];
        std::snprintf(name, sizeof(name), "enc.sub_mask.%d", index);
        ggml_set_name(m, name);
        ggml_set_input(m);
        g_.sub_masks[static_cast<size_t>(index)] = m;
        return m;
    }
    ggml_tensor *subsample(ggml_tensor *mel);
    ggml_tensor *ffn(ggml_tensor *x, const std::array<ggml_tensor *, E_SLOTS> &s, bool second, const std::string &prefix,
                     bool inner);
    ggml_tensor *attention(ggml_tensor *a, const std::array<ggml_tensor *, E_SLOTS> &s);
    ggml_tensor *conv_module(ggml_tensor *c, const std::array<ggml_tensor *, E_SLOTS> &s);
    void heads(ggml_tensor *ctc_in, ggml_tensor *boundary_in);

    ggml_context *ctx_;
    const Weights &w_;
    const HParams &hp_;
    const EncoderConfig &cfg_;
    EncoderGraph &g_;
    ggml_tensor *attn_mask_f16_ = nullptr; // the fused attention takes its mask in f16, converted once
};

ggml_tensor *Builder::subsample(ggml_tensor *mel) {
    conformer::SubsamplingView view{.conv0_w = w_.pre_conv0_w, .conv0_b = w_.pre_conv0_b,
                                    .out_w = w_.pre_out_w, .out_b = w_.pre_out_b};
    // The depthwise weight list sets the number of stages; the other three lists are indexed
    // alongside it and need at least as many entries.
    for (size_t j = 0; j < w_.pre_dw_w.size(); ++j) {
        view.stages.push_back({w_.pre_dw_w[j], w_.pre_dw_b[j], w_.pre_pw_w[j], w_.pre_pw_b[j]});
    }
    const conformer::SubsamplingParams params{.stride = hp_.subsampling_stride,
                                              .activation = conformer::SubsamplingActivation::Silu,
                                              .conv0_f32 = true,
                                              .pointwise_mul = cfg_.gpu};
    conformer::ConvPolicy policy;
    policy.direct_dw_pre = cfg_.direct_dw || cfg_.gpu;
    policy.pw_pre_im2col = !cfg_.gpu;
    // Each convolution shortens the valid frames as it shortens the whole; a mask only where they differ.
    int valid = cfg_.n_valid_frames;
    // Point 0 and the odd points follow a convolution that strides, so the valid length shrinks
    // there; the later even points keep it. The count accumulates in the captured variable, so the
    // points must be visited in ascending order, once each. With kernel 3 and stride 2, 100 valid
    // frames become 50, then 25, then 13.
    const conformer::SubsamplingMasks masks = [&](int point, int64_t frames) {
        if (point == 0 || point % 2 == 1) valid = subsample_stage(valid, hp_);
        return sub_mask(point, static_cast<int>(frames), valid);
    };
    ggml_tensor *x = conformer::build_subsampling(ctx_, view, mel, params, policy, nullptr, kTag, masks);
    if (x == nullptr) return nullptr;
    g_.n_enc = static_cast<int>(x->ne[1]);
    // Read only after build_subsampling() has returned, because its mask callbacks are what bring
    // the count down to encoder frames.
    g_.n_enc_valid = valid;
    return ggml_reshape_2d(ctx_, x, x->ne[0], x->ne[1]);
}

// Gated feed-forward: SiLU of the gate half times the other half, then a projection back. The
// weights come either as one fused gate-and-up matrix or as two. ggml_swiglu() applies SiLU to the
// first half of each column, so a fused matrix must hold the gate rows first. The remaining slots
// are found by offset from the base: gate, up and down, each followed by its bias, so the order of
// the slot enum matters.
ggml_tensor *Builder::ffn(ggml_tensor *x, const std::array<ggml_tensor *, E_SLOTS> &s, bool second,
                          const std::string &prefix, bool inner) {
    const size_t gate_up = second ? E_FF2_GATE_UP : E_FF1_GATE_UP;
    const size_t base = second ? E_FF2_GATE : E_FF1_GATE;
    ggml_tensor *h;
    if (s[gate_up] != nullptr) {
        h = add_bias(ctx_, ggml_mul_mat(ctx_, s[gate_up], x), s[gate_up + 1]);
        h = ggml_swiglu(ctx_, h);
    } else {
        ggml_tensor *gate = add_bias(ctx_, ggml_mul_mat(ctx_, s[base], x), s[base + 1]);
        ggml_tensor *up = add_bias(ctx_, ggml_mul_mat(ctx_, s[base + 2], x), s[base + 3]);
        h = ggml_swiglu_split(ctx_, gate, up);
    }
    dump(inner, prefix + ".swiglu", h);
    ggml_tensor *y = add_bias(ctx_, ggml_mul_mat(ctx_, s[base + 4], h), s[base + 5]);
    dump(inner, prefix + ".out", y);
    return y;
}

// Self-attention over all T frames with normalised queries and keys, rotary positions and
// 1/sqrt(He) scaling. The fused weight layout expects query, key and value rows in that order, and
// Ht * He must equal E for the views and the final reshape to fit.
ggml_tensor *Builder::attention(ggml_tensor *a, const std::array<ggml_tensor *, E_SLOTS> &s) {
    const int64_t He = hp_.enc_head_dim, Ht = hp_.enc_n_heads, E = hp_.enc_d_model, T = a->ne[1];
    ggml_tensor *q, *k, *v;
    if (s[E_QKV] != nullptr) {
        // Views of the one product: the norms and the value permutation read strided rows.
        ggml_tensor *qkv = ggml_mul_mat(ctx_, s[E_QKV], a); // [3E, T]
        const size_t es = ggml_element_size(qkv);
        v = ggml_view_3d(ctx_, qkv, He, Ht, T, He * es, qkv->nb[1], 2 * E * es);
        // Queries and keys lie side by side in each column: one norm (its two weights side by side
        // along the third extent) and one rotation serve both, half the nodes and barriers.
        ggml_tensor *qk = ggml_view_4d(ctx_, qkv, He, Ht, 2, T, He * es, E * es, qkv->nb[1], 0);
        ggml_tensor *w = ggml_concat(ctx_, ggml_reshape_3d(ctx_, s[E_Q_NORM], He, 1, 1),
                                     ggml_reshape_3d(ctx_, s[E_K_NORM], He, 1, 1), 2); // [He, 1, 2]
        qk = ggml_mul(ctx_, ggml_rms_norm(ctx_, qk, hp_.enc_rms_norm_eps), w);     // [He, Ht, 2, T]
        // Folding the pair into 2 * Ht heads lets the [He, 1, T] tables broadcast over both.
        // Afterwards rows 0 to Ht - 1 of each frame are queries and rows Ht to 2 * Ht - 1 are
        // keys, which is what the two views below cut out.
        qk = apply_rope_tables(ctx_, ggml_reshape_3d(ctx_, qk, He, 2 * Ht, T), g_.rope_cos, g_.rope_sin);
        const size_t row = static_cast<size_t>(He) * ggml_element_size(qk);
        q = ggml_view_3d(ctx_, qk, He, Ht, T, row, qk->nb[2], 0);
        k = ggml_view_3d(ctx_, qk, He, Ht, T, row, qk->nb[2], static_cast<size_t>(Ht) * row);
    } else {
        q = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[E_Q], a), He, Ht, T);
        k = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[E_K], a), He, Ht, T);
        v = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[E_V], a), He, Ht, T);
        q = apply_rope_tables(ctx_, norm(q, s[E_Q_NORM]), g_.rope_cos, g_.rope_sin);
        k = apply_rope_tables(ctx_, norm(k, s[E_K_NORM]), g_.rope_cos, g_.rope_sin);
    }
    // For example, a head dimension of 64 gives 0.125.
    const float scale = static_cast<float>(std::pow(static_cast<double>(He), -0.5));
    if (!cfg_.gpu) {
        // On the CPU the fused operation reads the permuted views in place and keeps keys and values
        // in f32: one node instead of three copies, two products and a softmax, each a thread barrier.
        ggml_tensor *o = ggml_flash_attn_ext(ctx_, ggml_permute(ctx_, q, 0, 2, 1, 3), ggml_permute(ctx_, k, 0, 2, 1, 3),
                                             ggml_permute(ctx_, v, 0, 2, 1, 3), attn_mask_f16_, scale, 0.0f, 0.0f);
        return add_bias(ctx_, ggml_mul_mat(ctx_, s[E_OUT], ggml_reshape_2d(ctx_, o, E, T)), s[E_OUT_B]); // o: [He, Ht, T]
    }
    // ggml_mul_mat() needs the heads on the outer axis, so frames and heads swap places. Values
    // are also transposed to have frames first, since the second product sums over keys.
    ggml_tensor *qh = ggml_cont(ctx_, ggml_permute(ctx_, q, 0, 2, 1, 3)); // [He, T, Ht]
    ggml_tensor *kh = ggml_cont(ctx_, ggml_permute(ctx_, k, 0, 2, 1, 3));
    ggml_tensor *vt = ggml_cont(ctx_, ggml_permute(ctx_, v, 1, 2, 0, 3)); // [T, He, Ht]
    ggml_tensor *scores = ggml_mul_mat(ctx_, kh, qh);                     // [T keys, T queries, Ht]
    // The softmax runs along the first axis, the keys. The scale is applied before the mask is
    // added, so masked keys stay at minus infinity and get zero weight. A null mask means that all
    // keys take part.
    scores = ggml_soft_max_ext(ctx_, scores, g_.attn_mask, scale, 0.0f);
    ggml_tensor *o = ggml_mul_mat(ctx_, vt, scores); // [He, T, Ht]
    o = ggml_cont(ctx_, ggml_permute(ctx_, o, 0, 2, 1, 3));
    o = ggml_reshape_2d(ctx_, o, E, T);
    return add_bias(ctx_, ggml_mul_mat(ctx_, s[E_OUT], o), s[E_OUT_B]);
}

// Convolution module: a pointwise expansion to 2E, a gated linear unit, a depthwise convolution
// over time, a per-channel scale and shift, SiLU and a pointwise projection back. The scale and
// shift are stored weights, so no statistics are taken over the frames and the result does not
// depend on the batch or its length.
ggml_tensor *Builder::conv_module(ggml_tensor *c, const std::array<ggml_tensor *, E_SLOTS> &s) {
    const int64_t E = hp_.enc_d_model, T = c->ne[1];
    const int R = (hp_.enc_conv_kernel - 1) / 2;
    c = add_bias(ctx_, ggml_mul_mat(ctx_, s[E_PW1], c), s[E_PW1_B]); // [2E, T]
    const size_t es = ggml_element_size(c);
    // The CPU kernels read the two halves and the transposed activations through their strides, so
    // only GPU backends, whose kernels want contiguous inputs, get the copies (each a thread barrier here).
    const auto dense = [&](ggml_tensor *t) { return cfg_.gpu ? ggml_cont(ctx_, t) : t; };
    ggml_tensor *a = dense(ggml_view_2d(ctx_, c, E, T, c->nb[1], 0));
    ggml_tensor *gate = dense(ggml_view_2d(ctx_, c, E, T, c->nb[1], E * es));
    c = ggml_mul(ctx_, a, ggml_sigmoid(ctx_, gate));
    // Padding frames are zeroed before the depthwise step, the only one here that mixes frames;
    // otherwise their content would leak into the last valid frames.
    if (g_.conv_mask != nullptr) c = ggml_mul(ctx_, c, g_.conv_mask);
    // ggml_ssm_conv() consumes kernel - 1 extra frames and gives back T. Padding R on both sides
    // instead of all on the left centres the window, so the convolution sees past and future
    // alike. With kernel 9, R is 4, and T + 8 padded frames yield T outputs. This needs an odd
    // kernel.
    ggml_tensor *tm = ggml_pad_ext(ctx_, dense(ggml_transpose(ctx_, c)), R, R, 0, 0, 0, 0, 0, 0); // [T + 2R, E]
    ggml_tensor *kernel = ggml_reshape_2d(ctx_, as_f32(ctx_, s[E_DW]), hp_.enc_conv_kernel, E);
    c = ggml_ssm_conv(ctx_, ggml_reshape_3d(ctx_, tm, tm->ne[0], E, 1), kernel); // [E, T, 1]
    c = ggml_reshape_2d(ctx_, c, E, T);
    c = add_bias(ctx_, c, s[E_DW_B]);
    c = ggml_add(ctx_, ggml_mul(ctx_, c, s[E_BN_SCALE]), s[E_BN_SHIFT]);
    c = ggml_silu(ctx_, c);
    return add_bias(ctx_, ggml_mul_mat(ctx_, s[E_PW2], c), s[E_PW2_B]);
}

// Adds the two heads on top of intermediate block outputs. The CTC head scores each encoder frame,
// padding included. The boundary head works at mel resolution and on valid frames only: it
// stretches encoder frames back to mel frames, adds a projection of the mel input and refines the
// sum through dilated residual blocks.
void Builder::heads(ggml_tensor *ctc_in, ggml_tensor *boundary_in) {
    const bool lf = cfg_.long_form;
    const int L = cfg_.dump_level;
    // Long-form runs list just the final results, and do so from level 1; other runs start at
    // level 2 and add inner steps at level 3.
    const bool outputs = (!lf && L >= 2) || (lf && L >= 1);
    const bool inner = !lf && L == 3;
    g_.ctc_logits = ggml_add(ctx_, ggml_mul_mat(ctx_, w_.ctc_w, ctc_in), w_.ctc_b);
    ggml_set_output(g_.ctc_logits);
    dump(outputs, "ctc.logits", g_.ctc_logits);

    const int64_t B = hp_.boundary_hidden_size, S = hp_.subsampling_factor, E = hp_.enc_d_model;
    const int64_t Tv = g_.n_enc_valid, V0 = cfg_.n_valid_frames, M = hp_.num_mel_bins;
    ggml_tensor *enc = ggml_view_2d(ctx_, boundary_in, E, Tv, boundary_in->nb[1], 0);
    ggml_tensor *e = ggml_add(ctx_, ggml_mul_mat(ctx_, w_.bnd_enc_proj_w, enc), w_.bnd_enc_proj_b); // [B, Tv]
    dump(inner, "wbh.enc_proj", e);
    // Each encoder frame is copied S times, and the embedding added next tells the S copies apart.
    // The new tensor only supplies the target shape to ggml_repeat().
    ggml_tensor *rep = ggml_repeat(ctx_, ggml_reshape_3d(ctx_, e, B, 1, Tv), ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, B, S, Tv));
    rep = ggml_add(ctx_, rep, ggml_reshape_3d(ctx_, w_.bnd_subframe_emb, B, S, 1));
    ggml_tensor *h = ggml_reshape_2d(ctx_, rep, B, S * Tv);
    // Rounding up in the subsampling can leave more rows than mel frames. With three stages of
    // kernel 3 and stride 2 and S = 8, 100 frames become 13, which expand to 104 rows and are cut
    // to 100. The row count must end up at V0 to match the mel projection.
    if (V0 < S * Tv) h = ggml_view_2d(ctx_, h, B, V0, h->nb[1], 0);

    // Rows of the mel input are n_frames apart, so taking the first V0 of each leaves gaps; the
    // copy closes them for the reshapes and convolutions that follow.
    ggml_tensor *mel = ggml_cont(ctx_, ggml_view_2d(ctx_, g_.mel, V0, M, g_.mel->nb[1], 0)); // [V0, M]
    const int pm = (hp_.boundary_mel_proj_kernel - 1) / 2;
    ggml_tensor *mp;
    if (cfg_.metal) {
        mp = conv1d_taps(ctx_, w_.bnd_mel_proj_w, ggml_cont(ctx_, ggml_transpose(ctx_, mel)), pm, 1); // [B, V0]
    } else {
        mp = conformer::conv_1d_f32(ctx_, w_.bnd_mel_proj_w, mel, 1, pm, 1); // [V0, B]
        mp = ggml_cont(ctx_, ggml_transpose(ctx_, ggml_reshape_2d(ctx_, mp, V0, B)));
    }
    mp = ggml_add(ctx_, mp, w_.bnd_mel_proj_b);
    dump(inner, "wbh.mel_proj", mp);
    h = ggml_add(ctx_, h, mp);

    const float eps = hp_.boundary_group_norm_eps;
    for (size_t j = 0; j < w_.bnd_blocks.size(); ++j) {
        const auto &s = w_.bnd_blocks[j];
        const int d = hp_.boundary_dilations[j];
        // Keeps the length at V0 for an odd kernel: kernel 3 with dilation 4 pads 4 on each side,
        // and the dilated kernel spans 8 frames beyond its first.
        const int pad = d * (hp_.boundary_kernel_size / 2);
        ggml_tensor *n;
        // Group normalisation with a single group, written out: one mean and one variance over all
        // B * V0 values, with eps added under the root. The other branch gets the same by
        // flattening the tensor before ggml_group_norm(). Since the statistics span time, padding
        // frames would shift every value, which is why h was cut to V0 first.
        if (cfg_.metal) {
            const float count = static_cast<float>(B * V0);
            ggml_tensor *flat = ggml_reshape_1d(ctx_, h, B * V0);
            ggml_tensor *mean = ggml_scale(ctx_, ggml_sum_rows(ctx_, flat), 1.0f / count);
            ggml_tensor *centred = ggml_sub(ctx_, h, mean);
            ggml_tensor *var = ggml_scale(ctx_, ggml_sum_rows(ctx_, ggml_reshape_1d(ctx_, ggml_sqr(ctx_, centred), B * V0)),
                                          1.0f / count);
            n = ggml_div(ctx_, centred, ggml_sqrt(ctx_, ggml_scale_bias(ctx_, var, 1.0f, eps)));
        } else {
            n = ggml_group_norm(ctx_, ggml_reshape_3d(ctx_, ggml_cont(ctx_, h), B * V0, 1, 1), 1, eps);
            n = ggml_reshape_2d(ctx_, n, B, V0);
        }
        n = ggml_add(ctx_, ggml_mul(ctx_, n, s[B_NORM_W]), s[B_NORM_B]);
        ggml_tensor *c;
        if (cfg_.metal) {
            c = conv1d_taps(ctx_, s[B_CONV_W], n, pad, d);
        } else {
            ggml_tensor *tm = ggml_cont(ctx_, ggml_transpose(ctx_, n)); // [V0, B]
            c = conformer::conv_1d_f32(ctx_, s[B_CONV_W], tm, 1, pad, d);
            c = ggml_cont(ctx_, ggml_transpose(ctx_, ggml_reshape_2d(ctx_, c, V0, B)));
        }
        c = ggml_gelu_erf(ctx_, ggml_add(ctx_, c, s[B_CONV_B]));
        c = ggml_add(ctx_, ggml_mul_mat(ctx_, s[B_PW_W], c), s[B_PW_B]);
        h = ggml_add(ctx_, h, c);
        dump(inner, "wbh.block." + std::to_string(j) + ".out", h);
    }
    g_.boundary_logits = ggml_add(ctx_, ggml_mul_mat(ctx_, w_.bnd_classifier_w, h), w_.bnd_classifier_b);
    ggml_set_output(g_.boundary_logits);
    dump(outputs, "wbh.logits", g_.boundary_logits);
}

void Builder::build() {
    const bool lf = cfg_.long_form;
    const int L = cfg_.dump_level;
    const size_t n_masks = 2 * static_cast<size_t>(hp_.subsampling_stages);
    g_.sub_masks.assign(n_masks, nullptr);
    g_.sub_valid.assign(n_masks, 0);
    g_.graph = ggml_new_graph_custom(ctx_, kGraphSize, false);

    g_.mel = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, cfg_.n_frames, hp_.num_mel_bins);
    ggml_set_name(g_.mel, "enc.mel.in");
    ggml_set_input(g_.mel);
    ggml_tensor *x = subsample(g_.mel);
    if (x == nullptr) return;
    dump(!lf && L >= 2, "enc.pre_encode.out", x);

    const int64_t He = hp_.enc_head_dim, T = g_.n_enc, Tv = g_.n_enc_valid;
    g_.rope_cos = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, He, T);
    g_.rope_sin = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, He, T);
    ggml_set_name(g_.rope_cos, "enc.rope.cos");
    ggml_set_name(g_.rope_sin, "enc.rope.sin");
    ggml_set_input(g_.rope_cos);
    ggml_set_input(g_.rope_sin);
    // The reshape is a view of the named input, so writing through it fills the same memory. The
    // middle extent of 1 broadcasts one table row per frame over the heads.
    g_.rope_cos = ggml_reshape_3d(ctx_, g_.rope_cos, He, 1, T);
    g_.rope_sin = ggml_reshape_3d(ctx_, g_.rope_sin, He, 1, T);
    // Without padding both masks stay null and the blocks skip the masking nodes. The subsampling
    // masks are decided separately, at each point.
    if (Tv < T) {
        g_.attn_mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, T, T);
        ggml_set_name(g_.attn_mask, "enc.attn_mask");
        ggml_set_input(g_.attn_mask);
        g_.conv_mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1, T);
        ggml_set_name(g_.conv_mask, "enc.conv_mask");
        ggml_set_input(g_.conv_mask);
        if (!cfg_.gpu) attn_mask_f16_ = ggml_cast(ctx_, g_.attn_mask, GGML_TYPE_F16);
    }

    ggml_tensor *ctc_in = nullptr, *boundary_in = nullptr;
    const float ff_scale = hp_.enc_ffn_residual_scale;
    for (int i = 0; i < hp_.enc_n_layers; ++i) {
        const auto &s = w_.enc_blocks[static_cast<size_t>(i)];
        char prefix_buf[48];
        std::snprintf(prefix_buf, sizeof(prefix_buf), "enc.block.%d", i);
        const std::string prefix = prefix_buf;
        const bool inner = !lf && L == 3 && marked(i);

        // Each block adds four residuals in a fixed order: feed-forward, attention, convolution,
        // feed-forward. Every branch normalises its own input, and the two feed-forward branches
        // are scaled by ff_scale before they are added.
        ggml_tensor *n = norm(x, s[E_NORM_FF1]);
        dump(inner, prefix + ".ff1.norm", n);
        x = ggml_add(ctx_, x, ggml_scale(ctx_, ffn(n, s, false, prefix + ".ff1", inner), ff_scale));

        n = norm(x, s[E_NORM_ATTN]);
        dump(inner, prefix + ".attn.norm", n);
        ggml_tensor *a = attention(n, s);
        dump(inner, prefix + ".attn.out", a);
        x = ggml_add(ctx_, x, a);

        n = norm(x, s[E_NORM_CONV]);
        dump(inner, prefix + ".conv.norm", n);
        ggml_tensor *c = conv_module(n, s);
        dump(inner, prefix + ".conv.out", c);
        x = ggml_add(ctx_, x, c);

        n = norm(x, s[E_NORM_FF2]);
        dump(inner, prefix + ".ff2.norm", n);
        x = ggml_add(ctx_, x, ggml_scale(ctx_, ffn(n, s, true, prefix + ".ff2", inner), ff_scale));
        dump(!lf && (L == 3 || (L == 2 && marked(i))), prefix + ".out", x);

        // The heads take the block output before the final norm. With want_heads set, both layer
        // indices must lie in 0 to enc_n_layers - 1, or heads() would receive a null tensor.
        if (i == hp_.ctc_layer) ctc_in = x;
        if (i == hp_.boundary_layer) boundary_in = x;
    }

    ggml_tensor *fin = norm(x, w_.enc_final_norm);
    dump((!lf && L >= 2) || (lf && L >= 1), "enc.final", fin);
    g_.out = ggml_mul_mat(ctx_, w_.enc_dec_proj, fin);
    dump(!lf && L >= 2, "enc_dec_proj.out", g_.out);
    ggml_set_output(g_.out);
    ggml_build_forward_expand(g_.graph, g_.out);

    if (cfg_.want_heads) {
        heads(ctc_in, boundary_in);
        ggml_build_forward_expand(g_.graph, g_.ctc_logits);
        ggml_build_forward_expand(g_.graph, g_.boundary_logits);
    }
    // Makes sure listed tensors belong to the graph; those already reached from an output are not
    // added twice.
    for (const auto &d : g_.dumps) ggml_build_forward_expand(g_.graph, d.second);
}

} // namespace

// Output length of one convolution with kernel k and (k - 1) / 2 padding on both sides. For kernel
// 3 and stride 2: 100 gives floor(99 / 2) + 1 = 50, and 0 gives floor(-1 / 2) + 1 = 0, so an empty
// input stays empty.
int subsample_stage(int length, const HParams &hp) {
    const int k = hp.subsampling_kernel, P = (k - 1) / 2;
    return floor_div(length + 2 * P - k, hp.subsampling_stride) + 1;
}

// Applies the stage formula once per stage, rounding each time; dividing once by the total stride
// could give a different count.
int subsample_length(int length, const HParams &hp) {
    for (int s = 0; s < hp.subsampling_stages; ++s) length = subsample_stage(length, hp);
    return length;
}

// One-dimensional convolution made of K matrix products, one per kernel tap, on input laid out
// [Cin, L]; the result is [Cout, L], so no transposes are needed around it. Output frame t sums
// tap i applied to input frame t + i * dilation - padding. The length is always L, so 2 * padding
// must be at least (K - 1) * dilation for the last window to fit.
ggml_tensor *conv1d_taps(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *x, int padding, int dilation) {
    const int64_t K = kernel->ne[0], Cin = kernel->ne[1], Cout = kernel->ne[2], L = x->ne[1];
    ggml_tensor *xp = padding > 0 ? ggml_pad_ext(ctx, x, 0, 0, padding, padding, 0, 0, 0, 0) : x;
    ggml_tensor *kr = ggml_cont(ctx, ggml_permute(ctx, as_f32(ctx, kernel), 2, 0, 1, 3)); // [Cin, Cout, K]
    ggml_tensor *sum = nullptr;
    for (int64_t i = 0; i < K; ++i) {
        ggml_tensor *tap = ggml_view_2d(ctx, kr, Cin, Cout, kr->nb[1], static_cast<size_t>(i) * kr->nb[2]);
        // With K = 3, dilation 4, padding 4 and L = 10, the padded input has 18 frames and the
        // windows start at 0, 4 and 8; the last covers frames 8 to 17.
        ggml_tensor *win = ggml_view_2d(ctx, xp, Cin, L, xp->nb[1], static_cast<size_t>(i * dilation) * xp->nb[1]);
        ggml_tensor *prod = ggml_mul_mat(ctx, tap, win); // [Cout, L]
        sum = sum == nullptr ? prod : ggml_add(ctx, sum, prod);
    }
    return sum;
}

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const EncoderConfig &cfg) {
    EncoderGraph g;
    Builder(ctx, w, hp, cfg, g).build();
    return g;
}

// Writes the masks and rotary tables, but not the mel input. Call it after the graph's tensors
// have been allocated, since ggml_backend_tensor_set() writes to their backend memory, and before
// the graph is computed. The optional outputs receive the host copies of the tables.
void fill_encoder_inputs(const EncoderGraph &g, const HParams &hp, std::vector<float> *cos_out,
                         std::vector<float> *sin_out) {
    for (size_t i = 0; i < g.sub_masks.size(); ++i) {
        ggml_tensor *m = g.sub_masks[i];
        if (m == nullptr) continue;
        const int64_t n = ggml_nelements(m);
        std::vector<float> v(static_cast<size_t>(n), 0.0f);
        // Clamped so that a negative valid count gives an all-zero mask rather than an iterator
        // before the start.
        const int64_t ones = std::min<int64_t>(std::max(g.sub_valid[i], 0), n);
        std::fill(v.begin(), v.begin() + ones, 1.0f);
        ggml_backend_tensor_set(m, v.data(), 0, v.size() * sizeof(float));
    }
    const int T = g.n_enc, Tv = g.n_enc_valid;
    if (g.attn_mask != nullptr) {
        std::vector<float> v(static_cast<size_t>(T) * static_cast<size_t>(T), 0.0f);
        for (int r = 0; r < T; ++r) {
            // Columns are keys, rows are queries: with T = 4 and Tv = 3 each row is 0, 0, 0, -inf.
            // Rows of padding queries are masked the same way, so while Tv is at least 1 each
            // softmax row keeps a finite entry and no NaN arises.
            for (int c = Tv; c < T; ++c) v[static_cast<size_t>(r) * T + c] = -std::numeric_limits<float>::infinity();
        }
        ggml_backend_tensor_set(g.attn_mask, v.data(), 0, v.size() * sizeof(float));
    }
    if (g.conv_mask != nullptr) {
        std::vector<float> v(static_cast<size_t>(T), 0.0f);
        std::fill(v.begin(), v.begin() + std::max(0, std::min(Tv, T)), 1.0f);
        ggml_backend_tensor_set(g.conv_mask, v.data(), 0, v.size() * sizeof(float));
    }
    std::vector<float> cos, sin;
    rope_tables(hp.enc_rope_theta, hp.enc_head_dim, 0, T, cos, sin);
    ggml_backend_tensor_set(g.rope_cos, cos.data(), 0, cos.size() * sizeof(float));
    ggml_backend_tensor_set(g.rope_sin, sin.data(), 0, sin.size() * sizeof(float));
    // Moved out only after the upload, which still reads the vectors.
    if (cos_out != nullptr) *cos_out = std::move(cos);
    if (sin_out != nullptr) *sin_out = std::move(sin);
}

} // namespace transcribe::cohere_v2
