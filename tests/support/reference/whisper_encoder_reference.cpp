/*
 * Runs mel features through two convolutions, added positions and a stack of blocks, and stores a
 * copy of each stage under its name, so a mismatch can be narrowed down to one stage.
 * whisper_encoder drives the other functions, which keep no state and find their weights by a name
 * prefix in the same map. A prefix therefore has to end in its dot.
 */
#include "whisper_encoder_reference.h"

namespace tolva::test::reference {

namespace {

using WeightLookup = Lookup<NamedWeights>;

Seq gelu_all(Seq s) {
    for (double &e : s.v) e = gelu(e);
    return s;
}

} // namespace

Seq whisper_norm(const NamedWeights &w, const Seq &s, const std::string &n) {
    const WeightLookup v{w};
    return map_frames(s, s.C, [&](const Vec &f) { return layer_norm(f, v(n + ".weight"), v(n + ".bias")); });
}

// Neither input is normalised here, so the caller does that first. Passing one sequence for both,
// as the encoder does, makes it self-attention.
Seq whisper_attend(const NamedWeights &w, const std::string &p, int heads, const Seq &xq, const Seq &xkv,
                   bool causal_mask) {
    const WeightLookup v{w};
    Attention a;
    a.q_w = &v.at(p + "q.weight"), a.q_b = v(p + "q.bias");
    a.k_w = &v.at(p + "k.weight");
    a.v_w = &v.at(p + "v.weight"), a.v_b = v(p + "v.bias");
    a.out_w = &v.at(p + "out.weight"), a.out_b = v(p + "out.bias");
    return attention(a, heads, xq, xkv, causal_mask ? causal() : Visible{});
}

Seq whisper_feed_forward(const NamedWeights &w, const std::string &p, const Seq &x) {
    const WeightLookup v{w};
    // Only the branch sees the normalised frames; the shortcut adds `x` as it came in.
    return add(x, map_frames(whisper_norm(w, x, p + "norm_ffn"), x.C, [&](const Vec &f) {
        Vec h = linear(v.at(p + "ffn.fc1.weight"), v(p + "ffn.fc1.bias"), f);
        for (double &e : h) e = gelu(e);
        return linear(v.at(p + "ffn.fc2.weight"), v(p + "ffn.fc2.bias"), h);
    }));
}

std::map<std::string, Seq> whisper_encoder(const NamedWeights &w, int64_t d, int heads, int layers, int64_t mels,
                                           const std::vector<float> &mel, int64_t frames) {
    const WeightLookup v{w};
    std::map<std::string, Seq> out;
    Seq x = zeros(mels, frames, 1);
    // The input holds one whole band after another: with 3000 frames, band 2 at frame 5 is value
    // 6005.
    for (int64_t m = 0; m < mels; ++m)
        for (int64_t t = 0; t < frames; ++t) x.at(m, t, 0) = mel[static_cast<size_t>(m * frames + t)];
    x = gelu_all(conv1d(x, v.at("enc.conv.0.weight"), v("enc.conv.0.bias"), d, 3, 1, 1));
    out["enc.conv1.out"] = x;
    // Stride 2 halves the time axis, 3000 frames to 1500, so the position table below needs a row
    // for each remaining frame, not for each input frame.
    x = gelu_all(conv1d(x, v.at("enc.conv.1.weight"), v("enc.conv.1.bias"), d, 3, 2, 1));
    out["enc.conv2.out"] = x;
    const Host &pos = v.at("enc.pos_emb.weight");
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t c = 0; c < d; ++c) x.at(c, t, 0) += pos[static_cast<size_t>(t * d + c)];
    out["enc.embed.out"] = x;
    for (int b = 0; b < layers; ++b) {
        const std::string p = "enc.blocks." + std::to_string(b) + ".";
        const Seq h = whisper_norm(w, x, p + "norm_attn");
        // The attention output is added to `x` from before the norm, and that sum is what the
        // feed-forward normalises again.
        x = whisper_feed_forward(w, p, add(x, whisper_attend(w, p + "attn.", heads, h, h, false)));
        out["enc.block." + std::to_string(b) + ".out"] = x;
    }
    out["enc.final"] = whisper_norm(w, x, "enc.final_norm");
    return out;
}

} // namespace tolva::test::reference
