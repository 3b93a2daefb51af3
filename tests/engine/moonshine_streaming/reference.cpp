/*
 * Computes the expected results of the model in double precision, stage by stage, for tests to
 * hold the engine's output against. The samples go through the encoder, whose "enc.final" frames
 * are given to the adapter, and the adapted frames are what the two decoder functions read. Each
 * function gets the weights by tensor name and the sizes from the shape, and keeps no state
 * between calls. The weights and the shape must therefore come from the same recipe.
 */
#include "reference.h"

#include <cmath>

namespace tolva::test::moonshine_streaming {

namespace {

namespace ref = reference;
using ref::Host;
using ref::Vec;

// Normalises each frame on its own across its channels, with a scale and no bias.
Seq norm(const Seq &x, const Host &w) {
    return ref::map_frames(x, x.C, [&](const Vec &f) { return ref::layer_norm(f, &w, nullptr); });
}

// Four zero frames in front, kernel 5, stride 2, plus bias.
Seq causal_conv(const Seq &x, const Host &k, const Host &b, int64_t OC) {
    // All the padding, kernel minus one, goes in front, so output t reads inputs 2t - 4 to 2t and
    // never a later frame. The convolution itself is then given padding 0. T frames become T / 2
    // rounded up: 5 give 3, and those give 2.
    Seq padded = ref::zeros(x.C, x.T + 4, 1);
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t c = 0; c < x.C; ++c) padded.at(c, t + 4, 0) = x.at(c, t, 0);
    return ref::conv1d(padded, k, &b, OC, 5, 2, 0);
}

// The rotary base is fixed at 10000, the value the loaded fixture reports, so a recipe with
// another base would need it passed in here.
ref::RotaryDecoder decoder_of(const RefShape &shape) {
    const Dims &d = shape.dims;
    return ref::RotaryDecoder{.layers = d.dec_layers,
                              .heads = d.dec_heads,
                              .d = d.dec_d,
                              .ffn = d.dec_ffn,
                              .rotary_factor = shape.rotary_factor,
                              .theta = 10000.0,
                              .head = "dec.lm_head.weight"};
}

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &w, const RefShape &shape, const std::vector<float> &pcm) {
    const ref::Lookup<Weights> at{w};
    const Dims &d = shape.dims;
    std::map<std::string, Seq> out;
    // The division drops samples past the last whole frame, so callers pad the clip first.
    const int64_t L = d.frame_len, F = static_cast<int64_t>(pcm.size()) / L, E = d.enc_d;
    Seq x = ref::zeros(L, F, 1);
    for (int64_t t = 0; t < F; ++t) {
        double mean = 0, var = 0;
        for (int64_t i = 0; i < L; ++i) mean += pcm[static_cast<size_t>(t * L + i)];
        mean /= static_cast<double>(L);
        for (int64_t i = 0; i < L; ++i) var += std::pow(pcm[static_cast<size_t>(t * L + i)] - mean, 2);
        // The variance divides by L, not L - 1. The epsilon under the root keeps a constant frame
        // finite: it comes out as zeros.
        var /= static_cast<double>(L);
        for (int64_t i = 0; i < L; ++i) x.at(i, t, 0) = (pcm[static_cast<size_t>(t * L + i)] - mean) / std::sqrt(var + shape.cmvn_eps);
    }
    out["enc.embedder.cmvn.out"] = x;
    // The gain is stored as its logarithm, so it is positive whatever the weight holds.
    const double k = std::exp(static_cast<double>(at.at("enc.embedder.comp.log_k")[0]));
    for (double &v : x.v) v = std::asinh(k * v);
    out["enc.embedder.comp.out"] = x;
    x = ref::map_frames(x, E, [&](const Vec &f) {
        Vec y = ref::linear(at.at("enc.embedder.linear.weight"), nullptr, f);
        for (double &v : y) v = ref::silu(v);
        return y;
    });
    out["enc.embedder.linear.out"] = x;
    // The first convolution doubles the width and is followed by SiLU; the second returns to E and
    // has no activation.
    x = causal_conv(x, at.at("enc.embedder.conv1.weight"), at.at("enc.embedder.conv1.bias"), 2 * E);
    for (double &v : x.v) v = ref::silu(v);
    out["enc.embedder.conv1.out"] = x;
    x = causal_conv(x, at.at("enc.embedder.conv2.weight"), at.at("enc.embedder.conv2.bias"), E);
    out["enc.embedder.conv2.out"] = x;
    for (int l = 0; l < d.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        ref::Attention a;
        // Only weights are set, as the loader refuses models with attention bias.
        a.q_w = at(p + "attn.q.weight"), a.k_w = at(p + "attn.k.weight"), a.v_w = at(p + "attn.v.weight");
        a.out_w = at(p + "attn.out.weight");
        const int64_t left = d.windows[static_cast<size_t>(2 * l)], right = d.windows[static_cast<size_t>(2 * l + 1)];
        // The left value counts the frame itself: at frame 5, left 3 shows 3, 4 and 5, and right 2
        // adds 6.
        const ref::Visible window = [left, right](int64_t i, int64_t j) { return j <= i ? i - j < left : j - i < right; };
        const Seq h = norm(x, at.at(p + "norm_attn.weight"));
        // The normalised frames serve as queries and keys, while the sum takes the frames from
        // before the norm.
        x = ref::add(x, ref::attention(a, d.enc_heads, h, h, window));
        const Seq f = norm(x, at.at(p + "norm_ffn.weight"));
        x = ref::add(x, ref::map_frames(f, E, [&](const Vec &v) {
                         Vec hidden = ref::linear(at.at(p + "ffn.fc1.weight"), at(p + "ffn.fc1.bias"), v);
                         for (double &e : hidden) e = ref::gelu(e);
                         return ref::linear(at.at(p + "ffn.fc2.weight"), at(p + "ffn.fc2.bias"), hidden);
                     }));
        out["enc.block." + std::to_string(l) + ".out"] = x;
    }
    out["enc.final"] = norm(x, at.at("enc.final_norm.weight"));
    return out;
}

Seq reference_adapter(const Weights &w, const RefShape &shape, const Seq &enc, int first) {
    const ref::Lookup<Weights> at{w};
    const Host &table = at.at("adapter.pos_emb.weight");
    Seq x = enc;
    // Frame t takes table row first + t, so a chunk starting at frame 3 reads row 3 first. The
    // table must have at least first + T rows; nothing checks it here.
    for (int64_t t = 0; t < x.T; ++t)
        for (int64_t c = 0; c < x.C; ++c) x.at(c, t, 0) += table[static_cast<size_t>((first + t) * x.C + c)];
    // Without a projection the frames keep the encoder's width, which must then equal the
    // decoder's.
    if (!shape.dims.adapter_proj) return x;
    return ref::map_frames(x, shape.dims.dec_d,
                           [&](const Vec &f) { return ref::linear(at.at("adapter.proj.weight"), nullptr, f); });
}

Seq reference_logits(const Weights &w, const RefShape &shape, const Seq &adapted, const std::vector<int32_t> &tokens) {
    return ref::rotary_decoder_logits(w, decoder_of(shape), adapted, tokens);
}

reference::RotaryGreedy reference_greedy(const Weights &w, const RefShape &shape, const Seq &adapted, int limit,
                                         int32_t eos) {
    return ref::rotary_greedy(w, decoder_of(shape), adapted, kStartId, eos, limit);
}

} // namespace tolva::test::moonshine_streaming
