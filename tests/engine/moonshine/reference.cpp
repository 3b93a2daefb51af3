#include "reference.h"

#include <cmath>

namespace tolva::test::moonshine {

namespace {

namespace ref = reference;
using ref::Host;
using ref::Vec;

int rotated(int hd, float factor) { return static_cast<int>(static_cast<float>(hd) * factor) & ~1; }

// Rotates the first n_rot values of each head in adjacent pairs (2i, 2i + 1) by position t times
// theta^(-2i / n_rot).
ref::Rotate rotary(int64_t heads, const RefShape &shape) {
    return [heads, shape](Seq &s) {
        const int64_t hd = s.C / heads;
        const int n_rot = rotated(static_cast<int>(hd), shape.rotary_factor);
        for (int64_t t = 0; t < s.T; ++t)
            for (int64_t h = 0; h < heads; ++h)
                for (int i = 0; i + 1 < n_rot; i += 2) {
                    const double angle = static_cast<double>(t) * std::pow(shape.theta, -static_cast<double>(i) / n_rot);
                    double &a = s.at(h * hd + i, t, 0), &b = s.at(h * hd + i + 1, t, 0);
                    const double x0 = a, x1 = b;
                    a = x0 * std::cos(angle) - x1 * std::sin(angle);
                    b = x0 * std::sin(angle) + x1 * std::cos(angle);
                }
    };
}

Seq norm(const Seq &x, const Host &w) {
    return ref::map_frames(x, x.C, [&](const Vec &f) { return ref::layer_norm(f, &w, nullptr); });
}

Seq gelu_all(Seq x) {
    for (double &v : x.v) v = ref::gelu(v);
    return x;
}

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &w, const RefShape &shape,
                                             const std::vector<float> &samples) {
    const ref::Lookup<Weights> at{w};
    const Dims &d = shape.dims;
    std::map<std::string, Seq> out;
    Seq x = ref::zeros(1, static_cast<int64_t>(samples.size()), 1);
    for (size_t i = 0; i < samples.size(); ++i) x.v[i] = samples[i];
    x = ref::conv1d(x, at.at("enc.conv.0.weight"), nullptr, d.d, d.kernels[0], d.strides[0], 0);
    for (double &v : x.v) v = std::tanh(v);
    out["enc.conv1.out"] = x;
    double mean = 0, var = 0;
    for (double v : x.v) mean += v;
    mean /= static_cast<double>(x.v.size());
    for (double v : x.v) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.v.size());
    const Host &gw = at.at("enc.conv.norm.weight"), &gb = at.at("enc.conv.norm.bias");
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t c = 0; c < x.C; ++c) {
            double &v = x.at(c, t, 0);
            v = (v - mean) / std::sqrt(var + 1e-5) * gw[static_cast<size_t>(c)] + gb[static_cast<size_t>(c)];
        }
    out["enc.groupnorm.out"] = x;
    x = gelu_all(ref::conv1d(x, at.at("enc.conv.1.weight"), at("enc.conv.1.bias"), d.stem_mid, d.kernels[1],
                             d.strides[1], 0));
    out["enc.conv2.out"] = x;
    x = gelu_all(ref::conv1d(x, at.at("enc.conv.2.weight"), at("enc.conv.2.bias"), d.d, d.kernels[2], d.strides[2], 0));
    out["enc.conv3.out"] = x;
    for (int l = 0; l < d.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        ref::Attention a;
        a.q_w = at(p + "attn.q.weight"), a.k_w = at(p + "attn.k.weight"), a.v_w = at(p + "attn.v.weight");
        a.out_w = at(p + "attn.out.weight");
        const Seq h = norm(x, at.at(p + "norm_attn.weight"));
        x = ref::add(x, ref::attention(a, d.enc_heads, h, h, nullptr, rotary(d.enc_heads, shape)));
        const Seq f = norm(x, at.at(p + "norm_ffn.weight"));
        x = ref::add(x, ref::map_frames(f, d.d, [&](const Vec &v) {
                         Vec hidden = ref::linear(at.at(p + "ffn.fc1.weight"), at(p + "ffn.fc1.bias"), v);
                         for (double &e : hidden) e = ref::gelu(e);
                         return ref::linear(at.at(p + "ffn.fc2.weight"), at(p + "ffn.fc2.bias"), hidden);
                     }));
        out["enc.block." + std::to_string(l) + ".out"] = x;
    }
    out["enc.final"] = norm(x, at.at("enc.final_norm.weight"));
    return out;
}

Seq reference_logits(const Weights &w, const RefShape &shape, const Seq &enc, const std::vector<int32_t> &tokens) {
    const ref::Lookup<Weights> at{w};
    const Dims &d = shape.dims;
    const Host &table = at.at("dec.token_embd.weight");
    const int64_t D = d.d, n = static_cast<int64_t>(tokens.size()), V = static_cast<int64_t>(table.size()) / D;
    Seq x = ref::zeros(D, n, 1);
    for (int64_t t = 0; t < n; ++t)
        for (int64_t c = 0; c < D; ++c) x.at(c, t, 0) = table[static_cast<size_t>(tokens[static_cast<size_t>(t)] * D + c)];
    for (int l = 0; l < d.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        ref::Attention self, cross;
        for (auto [a, kind] : {std::pair{&self, "self_attn."}, std::pair{&cross, "cross_attn."}}) {
            a->q_w = at(p + kind + "q.weight"), a->k_w = at(p + kind + "k.weight");
            a->v_w = at(p + kind + "v.weight"), a->out_w = at(p + kind + "out.weight");
        }
        Seq h = norm(x, at.at(p + "norm_self.weight"));
        x = ref::add(x, ref::attention(self, d.dec_heads, h, h, ref::causal(), rotary(d.dec_heads, shape)));
        h = norm(x, at.at(p + "norm_cross.weight"));
        x = ref::add(x, ref::attention(cross, d.dec_heads, h, enc, nullptr));
        h = norm(x, at.at(p + "norm_ffn.weight"));
        const int64_t G = d.dec_ffn;
        x = ref::add(x, ref::map_frames(h, D, [&](const Vec &v) {
                         const Vec both = ref::linear(at.at(p + "ffn.fc1.weight"), at(p + "ffn.fc1.bias"), v);
                         Vec gated(static_cast<size_t>(G));
                         for (int64_t i = 0; i < G; ++i) {
                             gated[static_cast<size_t>(i)] =
                                 ref::silu(both[static_cast<size_t>(G + i)]) * both[static_cast<size_t>(i)];
                         }
                         return ref::linear(at.at(p + "ffn.fc2.weight"), at(p + "ffn.fc2.bias"), gated);
                     }));
    }
    x = norm(x, at.at("dec.final_norm.weight"));
    return ref::map_frames(x, V, [&](const Vec &v) { return ref::linear(table, nullptr, v); });
}

Greedy reference_greedy(const Weights &w, const RefShape &shape, const Seq &enc, int limit, int32_t eos) {
    Greedy g;
    std::vector<int32_t> seq = {kStartId};
    while (true) {
        const Seq logits = reference_logits(w, shape, enc, seq);
        const int64_t last = logits.T - 1;
        int32_t best = 0;
        for (int64_t v = 1; v < logits.C; ++v)
            if (logits.at(v, last, 0) > logits.at(best, last, 0)) best = static_cast<int32_t>(v);
        double second = -1e300;
        for (int64_t v = 0; v < logits.C; ++v)
            if (v != best) second = std::max(second, logits.at(v, last, 0));
        g.min_margin = std::min(g.min_margin, logits.at(best, last, 0) - second);
        if (best == eos) {
            g.ended = true;
            break;
        }
        g.tokens.push_back(best);
        if (static_cast<int>(seq.size()) >= limit) break;
        seq.push_back(best);
    }
    return g;
}

} // namespace tolva::test::moonshine
