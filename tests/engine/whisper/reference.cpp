#include "reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolva::test::whisper {

namespace ref = tolva::test::reference;
using ref::Seq;
using ref::Vec;

namespace {

using Lookup = ref::Lookup<Weights>;

Seq norm(const Lookup &v, const Seq &s, const std::string &n) {
    return ref::map_frames(s, s.C, [&](const Vec &f) { return ref::layer_norm(f, v(n + ".weight"), v(n + ".bias")); });
}

// Attention with the projections named "<p>q", "<p>k", "<p>v", "<p>out" (no key bias).
Seq attend(const Lookup &v, const std::string &p, int heads, const Seq &xq, const Seq &xkv, bool causal) {
    ref::Attention a;
    a.q_w = &v.at(p + "q.weight"), a.q_b = v(p + "q.bias");
    a.k_w = &v.at(p + "k.weight");
    a.v_w = &v.at(p + "v.weight"), a.v_b = v(p + "v.bias");
    a.out_w = &v.at(p + "out.weight"), a.out_b = v(p + "out.bias");
    return ref::attention(a, heads, xq, xkv, causal ? ref::causal() : ref::Visible{});
}

// x + fc2 GELU(fc1 LN(x)).
Seq feed_forward(const Lookup &v, const std::string &p, const Seq &x) {
    return ref::add(x, ref::map_frames(norm(v, x, p + "norm_ffn"), x.C, [&](const Vec &f) {
        Vec h = ref::linear(v.at(p + "ffn.fc1.weight"), v(p + "ffn.fc1.bias"), f);
        for (double &e : h) e = ref::gelu(e);
        return ref::linear(v.at(p + "ffn.fc2.weight"), v(p + "ffn.fc2.bias"), h);
    }));
}

Seq gelu(Seq s) {
    for (double &e : s.v) e = ref::gelu(e);
    return s;
}

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const std::vector<float> &mel,
                                             int64_t frames) {
    const Lookup v{w};
    std::map<std::string, Seq> out;
    Seq x = ref::zeros(d.mels, frames, 1);
    for (int64_t m = 0; m < d.mels; ++m)
        for (int64_t t = 0; t < frames; ++t) x.at(m, t, 0) = mel[static_cast<size_t>(m * frames + t)];
    x = gelu(ref::conv1d(x, v.at("enc.conv.0.weight"), v("enc.conv.0.bias"), d.d, 3, 1, 1));
    out["enc.conv1.out"] = x;
    x = gelu(ref::conv1d(x, v.at("enc.conv.1.weight"), v("enc.conv.1.bias"), d.d, 3, 2, 1));
    out["enc.conv2.out"] = x;
    const ref::Host &pos = v.at("enc.pos_emb.weight");
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t c = 0; c < d.d; ++c) x.at(c, t, 0) += pos[static_cast<size_t>(t * d.d + c)];
    out["enc.embed.out"] = x;
    for (int b = 0; b < d.enc_layers; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        const Seq h = norm(v, x, p + "norm_attn");
        x = feed_forward(v, p, ref::add(x, attend(v, p + "attn.", d.heads, h, h, false)));
        out["enc.block." + std::to_string(b) + ".out"] = x;
    }
    out["enc.final"] = norm(v, x, "enc.final_norm");
    return out;
}

Seq reference_logits(const Weights &w, const Dims &d, const Seq &enc, const std::vector<int32_t> &tokens) {
    const Lookup v{w};
    const int64_t D = d.d, n = static_cast<int64_t>(tokens.size());
    const ref::Host &emb = v.at("dec.token_embd.weight"), &pos = v.at("dec.pos_emb.weight");
    Seq x = ref::zeros(D, n, 1);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t c = 0; c < D; ++c)
            x.at(c, i, 0) = emb[static_cast<size_t>(tokens[static_cast<size_t>(i)] * D + c)] +
                            static_cast<double>(pos[static_cast<size_t>(i * D + c)]);
    for (int l = 0; l < d.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        const Seq hs = norm(v, x, p + "norm_self");
        x = ref::add(x, attend(v, p + "self_attn.", d.dec_heads, hs, hs, true));
        x = ref::add(x, attend(v, p + "cross_attn.", d.dec_heads, norm(v, x, p + "norm_cross"), enc, false));
        x = feed_forward(v, p, x);
    }
    const int64_t V = static_cast<int64_t>(emb.size()) / D;
    return ref::map_frames(norm(v, x, "dec.final_norm"), V, [&](const Vec &f) { return ref::linear(emb, nullptr, f); });
}

std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const Seq &enc,
                                      const std::vector<int32_t> &prompt, const GreedyRules &r) {
    const double neg = -std::numeric_limits<double>::infinity();
    const int64_t tb = r.no_timestamps + 1, V = r.vocab;
    auto is_ts = [&](int64_t t) { return t >= tb && t < V; };
    std::vector<int32_t> seq = prompt, kept;
    for (int step = 0; step <= 256; ++step) {
        const Seq lg = reference_logits(w, dims, enc, seq);
        std::vector<double> v(static_cast<size_t>(V));
        for (int64_t i = 0; i < V; ++i) v[static_cast<size_t>(i)] = lg.at(i, lg.T - 1, 0);
        for (int32_t id : r.suppress) v[static_cast<size_t>(id)] = neg;
        if (kept.empty())
            for (int32_t id : r.begin_suppress) v[static_cast<size_t>(id)] = neg;
        if (r.want_ts) {
            v[static_cast<size_t>(r.no_timestamps)] = neg;
            const size_t n = kept.size();
            if (n == 0) {
                for (int64_t i = 0; i < tb; ++i) v[static_cast<size_t>(i)] = neg;
                for (int64_t i = tb + r.max_initial + 1; i < V; ++i) v[static_cast<size_t>(i)] = neg;
            } else {
                const bool last = is_ts(kept[n - 1]), pen = n < 2 || is_ts(kept[n - 2]);
                if (last && pen) {
                    for (int64_t i = tb; i < V; ++i) v[static_cast<size_t>(i)] = neg;
                } else if (last) {
                    for (int64_t i = 0; i < r.eot; ++i) v[static_cast<size_t>(i)] = neg;
                }
                for (size_t k = n; k-- > 0;) {
                    if (!is_ts(kept[k])) continue;
                    const int64_t bound = last && !pen ? kept[k] : kept[k] + 1;
                    for (int64_t i = tb; i < bound; ++i) v[static_cast<size_t>(i)] = neg;
                    break;
                }
            }
            double mass = 0, text_max = neg;
            for (int64_t i = tb; i < V; ++i) mass += std::exp(v[static_cast<size_t>(i)]);
            for (int64_t i = 0; i < tb; ++i) text_max = std::max(text_max, v[static_cast<size_t>(i)]);
            if (mass > 0 && std::log(mass) > text_max)
                for (int64_t i = 0; i < tb; ++i) v[static_cast<size_t>(i)] = neg;
        }
        const int32_t tok = static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
        if (tok == r.eot || step == 256) break;
        kept.push_back(tok);
        if (static_cast<int64_t>(seq.size()) >= r.n_ctx) break;
        seq.push_back(tok);
    }
    return kept;
}

} // namespace tolva::test::whisper
