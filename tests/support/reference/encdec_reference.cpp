/*
 * Runs an encoder-decoder recogniser in plain loops over double values, fetching each weight by
 * its tensor name. Mel bands go through the subsampling front, then the conformer blocks, which
 * share one table of relative positions, and an optional projection; that result is what the
 * decoder's cross-attention reads. The logits are recomputed for the whole token list on each
 * call, and greedy decoding simply calls again with one more token, so no state lives between
 * calls. A weight fetched with `at` must exist, or the map throws; one fetched with the call
 * operator may be absent and becomes a null pointer.
 */
#include "encdec_reference.h"

#include <algorithm>
#include <cmath>

namespace tolva::test::reference {

namespace ref = tolva::test::reference;

namespace {

using WeightsLookup = ref::Lookup<Weights>;

// Each of the three stride-2 steps (kernel 3, padding 1) turns a length n into (n - 1) / 2 + 1,
// rounded down: 128 bands become 64, 32, 16, and 100 frames become 50, 25, 13. The output
// projection therefore takes 16 * channels inputs.
Seq pre_encode(const WeightsLookup &v, const NetDims &d, const std::vector<float> &mel, int64_t frames) {
    // Frequency along the image width, time along its height.
    ref::Img x = ref::make_img(128, frames, 1, 1);
    // This transposes: mel keeps a band's frames together, the image keeps a frame's bands
    // together. With 100 frames, band 2 of frame 5 is read from mel[205] and lands at 5 * 128 + 2
    // = 642.
    for (int64_t m = 0; m < 128; ++m)
        for (int64_t t = 0; t < frames; ++t) x.at(m, t, 0, 0) = mel[static_cast<size_t>(m * frames + t)];
    const int64_t C = d.channels;
    ref::Img y = ref::conv2d(x, v.at("enc.pre_encode.conv.0.weight"), v.at("enc.pre_encode.conv.0.bias"), C, 3, 2, 1,
                             false);
    ref::relu(y);
    // j = 2 reads conv.2 and conv.3, j = 5 reads conv.5 and conv.6. ReLU comes only after the
    // point-wise half of each pair.
    for (int j : {2, 5}) {
        const std::string dw = "enc.pre_encode.conv." + std::to_string(j), pw = "enc.pre_encode.conv." + std::to_string(j + 1);
        y = ref::conv2d(y, v.at(dw + ".weight"), v.at(dw + ".bias"), C, 3, 2, 1, true);
        y = ref::pointwise(y, v.at(pw + ".weight"), v.at(pw + ".bias"), C);
        ref::relu(y);
    }
    return ref::flatten_project(y, v.at("enc.pre_encode.out.weight"), v.at("enc.pre_encode.out.bias"), d.d);
}

// Rows p = T - 1 - j of sines and cosines, as the description gives them.
Seq positions(int64_t T, int64_t d) {
    // For query i and key j, full_rows picks row T - 1 - i + j, which holds p = i - j here,
    // positive for earlier keys. With T = 3 the rows hold 2, 1, 0, -1, -2.
    Seq pos = ref::zeros(d, 2 * T - 1, 1);
    for (int64_t j = 0; j < 2 * T - 1; ++j) {
        const double p = static_cast<double>(T - 1 - j);
        for (int64_t i = 0; i < d / 2; ++i) {
            // This is 10000^(-2i / d): for d = 4 and i = 1 it gives 0.01.
            const double w = std::exp(static_cast<double>(2 * i) * (-std::log(10000.0) / static_cast<double>(d)));
            pos.at(2 * i, j, 0) = std::sin(p * w);
            pos.at(2 * i + 1, j, 0) = std::cos(p * w);
        }
    }
    return pos;
}

// The feed-forward steps take the raw stream because macaron_ff does its own norm and residual;
// attention and convolution get a normalised input and their residual is added here. `pos` must be
// built for exactly x.T frames, or full_rows points at the wrong rows.
Seq block(const WeightsLookup &v, const NetDims &d, int b, const Seq &x, const Seq &pos) {
    const std::string p = "enc.blocks." + std::to_string(b) + ".";
    auto ff = [&](const std::string &n, const std::string &norm) {
        return ref::FeedForward{v(p + norm + ".weight"), v(p + norm + ".bias"), v(p + n + ".linear1.weight"),
                                v(p + n + ".linear1.bias"), v(p + n + ".linear2.weight"), v(p + n + ".linear2.bias")};
    };
    auto norm = [&](const Seq &s, const std::string &n) {
        return ref::map_frames(s, s.C, [&](const Vec &f) { return ref::layer_norm(f, v(p + n + ".weight"), v(p + n + ".bias")); });
    };
    const Seq r1 = ref::macaron_ff(x, ff("ff1", "norm_ff1"));
    const ref::Attention att{v(p + "attn.linear_q.weight"), v(p + "attn.linear_q.bias"), v(p + "attn.linear_k.weight"),
                             v(p + "attn.linear_k.bias"),   v(p + "attn.linear_v.weight"), v(p + "attn.linear_v.bias"),
                             v(p + "attn.linear_out.weight"), v(p + "attn.linear_out.bias"),
                             v(p + "attn.linear_pos.weight"), v(p + "attn.pos_bias_u"), v(p + "attn.pos_bias_v")};
    const Seq a = norm(r1, "norm_attn");
    const Seq r2 = ref::add(r1, ref::rel_pos_attention(att, d.heads, a, a, pos, ref::full_rows(x.T),
                                                       [&d](int64_t, int64_t, int64_t i, int64_t j) {
                                                           // The || binds before the ?:, so an empty
                                                           // enc_visible is never called and leaves all pairs
                                                           // open. Minus infinity gives a closed key a soft-max
                                                           // weight of exactly zero, which needs at least one
                                                           // open key per query.
                                                           return !d.enc_visible || d.enc_visible(i, j) ? 0.0 : -INFINITY;
                                                       }));
    // Batch norm with its running statistics.
    const ref::Host &g = v.at(p + "conv.bn.weight"), &beta = v.at(p + "conv.bn.bias");
    const ref::Host &mean = v.at(p + "conv.bn.running_mean"), &var = v.at(p + "conv.bn.running_var");
    ref::Host scale(g.size()), shift(g.size());
    for (size_t c = 0; c < g.size(); ++c) {
        // Folds (x - mean) / sqrt(var + eps) * g + beta into x * scale + shift. With g = 2, var =
        // 4, mean = 3, beta = 1, scale is about 1 and shift about -2, so x = 5 gives 3 either way.
        const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        scale[c] = static_cast<float>(s);
        shift[c] = static_cast<float>(beta[c] - mean[c] * s);
    }
    // Holds pointers to the local scale and shift, which must outlive the conv_module call.
    const ref::Convolution conv{v(p + "conv.pointwise1.weight"), v(p + "conv.pointwise1.bias"),
                                v(p + "conv.depthwise.weight"),  v(p + "conv.depthwise.bias"),
                                &scale, &shift, nullptr, nullptr,
                                v(p + "conv.pointwise2.weight"), v(p + "conv.pointwise2.bias")};
    // Padding of (kernel - 1) / 2 centres an odd kernel on its frame: 4 on the left for a kernel
    // of 9.
    const Seq r3 = ref::add(r2, ref::conv_module(conv, d.kernel, norm(r2, "norm_conv"), (d.kernel - 1) / 2, nullptr,
                                                 false, nullptr));
    const Seq r4 = ref::macaron_ff(r3, ff("ff2", "norm_ff2"));
    return norm(r4, "norm_out");
}

} // namespace

Seq reference_pre_encode(const Weights &w, const NetDims &dims, const std::vector<float> &mel, int64_t frames) {
    return pre_encode(WeightsLookup{w}, dims, mel, frames);
}

Seq reference_positions(int64_t T, int64_t d) { return positions(T, d); }

Seq reference_conformer_block(const Weights &w, const NetDims &dims, int b, const Seq &x, const Seq &pos) {
    return block(WeightsLookup{w}, dims, b, x, pos);
}

std::map<std::string, Seq> reference_encoder(const Weights &w, const NetDims &d, const NetNames &names,
                                             const std::vector<float> &mel, int64_t frames) {
    const WeightsLookup v{w};
    std::map<std::string, Seq> out;
    Seq x = pre_encode(v, d, mel, frames);
    out["enc.pre_encode.out"] = x;
    // Sized by the subsampled length x.T, not by `frames`.
    const Seq pos = positions(x.T, d.d);
    for (int b = 0; b < d.enc_layers; ++b) {
        x = block(v, d, b, x, pos);
        out["enc.block." + std::to_string(b) + ".out"] = x;
    }
    out["enc.final"] = x;
    // "enc.final" keeps the width d; only the named output has the decoder width H. Without a
    // projection the two are equal.
    if (!names.projection.empty()) {
        const std::string p = names.projection;
        x = ref::map_frames(x, d.H, [&](const Vec &f) { return ref::linear(v.at(p + ".weight"), v(p + ".bias"), f); });
    }
    out[names.output] = x;
    return out;
}

namespace {

// Attention of queries [H, n] over keys and values [H, m]; `causal` closes later keys.
Seq attention(const WeightsLookup &v, const std::string &p, const std::string &out, int heads, const Seq &xq, const Seq &xkv,
              bool causal) {
    ref::Attention w;
    w.q_w = &v.at(p + "q.weight"), w.q_b = v(p + "q.bias");
    w.k_w = &v.at(p + "k.weight"), w.k_b = v(p + "k.bias");
    w.v_w = &v.at(p + "v.weight"), w.v_b = v(p + "v.bias");
    w.out_w = &v.at(p + out + ".weight"), w.out_b = v(p + out + ".bias");
    // The bool parameter hides the function of the same name, hence the qualified call. An empty
    // Visible opens all keys.
    return ref::attention(w, heads, xq, xkv, causal ? ref::causal() : ref::Visible{});
}

} // namespace

Seq reference_logits(const Weights &w, const NetDims &d, const NetNames &names, const Seq &enc,
                     const std::vector<int32_t> &tokens) {
    const WeightsLookup v{w};
    const int64_t H = d.H, n = static_cast<int64_t>(tokens.size());
    const ref::Host &emb = v.at("dec.embed.token.weight"), &pos = v.at("dec.embed.pos_enc");
    Seq x = ref::zeros(H, n, 1);
    // The token row and the position row are summed, then normalised before the first layer.
    // Neither index is checked: each id must lie in the embedding table, and n must not exceed the
    // position rows.
    for (int64_t i = 0; i < n; ++i) {
        Vec f(static_cast<size_t>(H));
        for (int64_t c = 0; c < H; ++c)
            f[static_cast<size_t>(c)] = emb[static_cast<size_t>(tokens[static_cast<size_t>(i)] * H + c)] +
                                        static_cast<double>(pos[static_cast<size_t>(i * H + c)]);
        f = ref::layer_norm(f, v("dec.embed.norm.weight"), v("dec.embed.norm.bias"));
        for (int64_t c = 0; c < H; ++c) x.at(c, i, 0) = f[static_cast<size_t>(c)];
    }
    auto norm = [&](const Seq &s, const std::string &n) {
        return ref::map_frames(s, H, [&](const Vec &f) { return ref::layer_norm(f, v(n + ".weight"), v(n + ".bias")); });
    };
    for (int l = 0; l < d.dec_layers; ++l) {
        const std::string p = names.dec_layer + std::to_string(l) + ".";
        const Seq hs = norm(x, p + names.norm_self);
        const Seq a = ref::add(x, attention(v, p + "self_attn.", names.attn_out, d.dec_heads, hs, hs, true));
        // Only the queries are normalised here; `enc` is used as given, so it must already have H
        // channels.
        const Seq b = ref::add(a, attention(v, p + "cross_attn.", names.attn_out, d.dec_heads,
                                            norm(a, p + names.norm_cross), enc, false));
        const Seq f = ref::map_frames(norm(b, p + names.norm_ff), H, [&](const Vec &t) {
            Vec u = ref::linear(v.at(p + names.ff_in + ".weight"), v(p + names.ff_in + ".bias"), t);
            for (double &e : u) e = std::max(e, 0.0);
            return ref::linear(v.at(p + names.ff_out + ".weight"), v(p + names.ff_out + ".bias"), u);
        });
        x = ref::add(b, f);
    }
    // The vocabulary size comes from the bias length, so the head's bias is required.
    const int64_t V = static_cast<int64_t>(v.at(names.head_bias).size());
    const ref::Host &head = v.at(names.head_weight);
    return ref::map_frames(norm(x, names.final_norm), V,
                           [&](const Vec &f) { return ref::linear(head, v(names.head_bias), f); });
}

Greedy reference_greedy(const Weights &w, const NetDims &d, const NetNames &names, const Seq &enc,
                        const std::vector<int32_t> &prompt, int32_t eos, int max_new) {
    Greedy g;
    std::vector<int32_t> seq = prompt;
    for (int step = 0; step < max_new; ++step) {
        const Seq logits = reference_logits(w, d, names, enc, seq);
        // Only the last position predicts the next token; an empty prompt would have none.
        const Vec last = ref::frame(logits, logits.T - 1, 0);
        const auto best = std::max_element(last.begin(), last.end());
        double second = -1e300;
        for (auto it = last.begin(); it != last.end(); ++it)
            if (it != best) second = std::max(second, *it);
        // Taken before the eos test, so the ending step counts too. Logits 1.0, 3.5, 3.0 give a
        // margin of 0.5, and a tie gives 0.
        g.min_margin = std::min(g.min_margin, *best - second);
        const auto id = static_cast<int32_t>(best - last.begin());
        if (id == eos) {
            g.ended = true;
            break;
        }
        g.tokens.push_back(id);
        seq.push_back(id);
    }
    return g;
}

} // namespace tolva::test::reference
