/*
 * Computes the encoder stage by stage in double precision from weights stored as floats, giving
 * the tests values to hold the engine's graph against. Mel frames pass a dense layer, two stride-2
 * convolutions and a second dense layer; each block then adds a feed-forward, attention, a
 * convolution module and another feed-forward to the stream and normalises the result. A final
 * norm and the CTC projection give the logits. The small helpers return new sequences, so
 * reference_encoder can keep a copy of a stage before the stream moves on.
 */
#include "reference.h"

#include <cmath>

namespace tolva::test::medasr {

namespace ref = tolva::test::reference;

namespace {

using ref::Host;
using ref::Vec;
using Weights = std::map<std::string, TensorValues>;

std::string block(int i, const char *rest) { return "enc.blocks." + std::to_string(i) + "." + rest; }

// Normalises each frame over its channels, with a scale but no bias.
Seq norm(const Seq &x, const Host &w) {
    return ref::map_frames(x, x.C, [&](const Vec &f) { return ref::layer_norm(f, &w, nullptr, 1e-5); });
}

Seq relu(Seq x) {
    for (double &v : x.v) v = std::max(v, 0.0);
    return x;
}

// Residual sum w0 * x + w1 * f, element by element, so f must be as long as x. With weights 1 and
// 0.5, x = 2 and f = 3 give 3.5.
Seq weighted(const Seq &x, const Seq &f, double w0, double w1) {
    Seq y = x;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] = w0 * x.v[i] + w1 * f.v[i];
    return y;
}

// SiLU feed-forward without biases on the normalised stream.
Seq feed_forward(const Seq &x, const Host &norm_w, const Host &up, const Host &down) {
    // Returns only the branch output; the caller adds the residual through weighted.
    return ref::map_frames(x, x.C, [&](const Vec &f) {
        Vec h = ref::linear(up, nullptr, ref::layer_norm(f, &norm_w, nullptr, 1e-5));
        for (double &v : h) v = ref::silu(v);
        return ref::linear(down, nullptr, h);
    });
}

// Half-split rotation over each whole head: element i pairs with i + d/2, angle t * theta^(-2i/d).
ref::Rotate neox_rotary(int64_t heads, double theta) {
    // The captures are copies because the function is returned and called later, by the attention.
    // It rotates s in place and needs an even head width, since each element in the lower half has
    // a partner in the upper half.
    return [heads, theta](Seq &s) {
        const int64_t d = s.C / heads, half = d / 2;
        for (int64_t t = 0; t < s.T; ++t)
            for (int64_t h = 0; h < heads; ++h)
                for (int64_t i = 0; i < half; ++i) {
                    // For d = 4 and theta 10000 the angles are t for i = 0 and 0.01 * t for i = 1.
                    const double a = static_cast<double>(t) * std::pow(theta, -2.0 * static_cast<double>(i) / d);
                    double &x0 = s.at(h * d + i, t, 0), &x1 = s.at(h * d + i + half, t, 0);
                    // Both results are computed before either is stored, because x0 and x1 refer
                    // into s and the second formula still needs the old x0.
                    const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x1 * std::cos(a) + x0 * std::sin(a);
                    x0 = r0;
                    x1 = r1;
                }
    };
}

} // namespace

ReferenceStages reference_encoder(const Weights &weights, const Dims &d, const std::vector<float> &mel, int n_frames) {
    const ref::Lookup<Weights> w{weights};
    ReferenceStages r;
    Seq x = ref::zeros(d.num_mels, n_frames, 1);
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = mel[i];
    x = relu(ref::map_frames(x, d.hidden, [&](const Vec &f) {
        return ref::linear(w.at("enc.subsampling.dense_0.weight"), &w.at("enc.subsampling.dense_0.bias"), f);
    }));
    x = relu(ref::conv1d(x, w.at("enc.subsampling.conv_0.weight"), &w.at("enc.subsampling.conv_0.bias"), d.hidden,
                         d.sub_kernel, 2, 0));
    x = relu(ref::conv1d(x, w.at("enc.subsampling.conv_1.weight"), &w.at("enc.subsampling.conv_1.bias"),
                         d.sub_channels, d.sub_kernel, 2, 0));
    x = ref::map_frames(x, d.hidden, [&](const Vec &f) {
        return ref::linear(w.at("enc.subsampling.dense_1.weight"), &w.at("enc.subsampling.dense_1.bias"), f);
    });
    r.subsampling = x;
    for (int l = 0; l < d.layers; ++l) {
        // Finds a weight of this block by its short name, such as enc.blocks.1.attn_q.weight for
        // layer 1. It returns a reference, so the pointers taken below stay valid as long as the
        // caller's weights.
        const auto at = [&](const char *rest) -> const Host & { return w.at(block(l, rest)); };
        x = weighted(x, feed_forward(x, at("norm_ff1.weight"), at("ff1_up.weight"), at("ff1_down.weight")), d.ff_w0,
                     d.ff_w1);
        if (l == 0) r.post_ff1 = x;
        ref::Attention a;
        a.q_w = &at("attn_q.weight");
        a.k_w = &at("attn_k.weight");
        a.v_w = &at("attn_v.weight");
        a.out_w = &at("attn_o.weight");
        const Seq y = norm(x, at("norm_attn.weight"));
        // Theta is fixed at 10000 here, so a model file with another rope_theta would not match
        // this reference. The attention residual is a plain sum, unlike the weighted ones around
        // it.
        x = ref::add(x, ref::attention(a, d.heads, y, y, nullptr, neox_rotary(d.heads, 10000.0)));
        if (l == 0) r.post_attn = x;
        // The batch norm folded from the stored statistics (eps 1e-5).
        const Host &gamma = at("conv_bn.weight"), &beta = at("conv_bn.bias"), &mean = at("conv_bn.running_mean"),
                   &var = at("conv_bn.running_var");
        // These vectors must outlive the conv_module call, because the Convolution holds only
        // pointers to them.
        Host scale(gamma.size()), shift(gamma.size());
        for (size_t c = 0; c < gamma.size(); ++c) {
            const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
            scale[c] = static_cast<float>(s);
            shift[c] = static_cast<float>(beta[c] - mean[c] * s);
        }
        ref::Convolution c;
        c.pw1_w = &at("conv_pointwise1.weight");
        c.dw_w = &at("conv_depthwise.weight");
        c.pw2_w = &at("conv_pointwise2.weight");
        c.bn_scale = &scale;
        c.bn_shift = &shift;
        const Seq conv = ref::conv_module(c, d.conv_kernel, norm(x, at("norm_conv.weight")), (d.conv_kernel - 1) / 2,
                                          nullptr, false, nullptr);
        x = weighted(x, conv, d.conv_w0, d.conv_w1);
        if (l == 0) r.post_conv = x;
        x = weighted(x, feed_forward(x, at("norm_ff2.weight"), at("ff2_up.weight"), at("ff2_down.weight")), d.ff_w0,
                     d.ff_w1);
        if (l == 0) r.post_ff2 = x;
        // The closing norm replaces the stream itself, with no residual around it, and its output
        // feeds the next block.
        x = norm(x, at("norm_post.weight"));
        r.blocks.push_back(x);
    }
    r.out_norm = norm(x, w.at("enc.out_norm.weight"));
    const int64_t V = static_cast<int64_t>(pieces().size());
    r.logits = ref::map_frames(r.out_norm, V, [&](const Vec &f) {
        return ref::linear(w.at("ctc.proj.weight"), &w.at("ctc.proj.bias"), f);
    });
    return r;
}

} // namespace tolva::test::medasr
