#include "reference.h"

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

} // namespace tolva::test::whisper
