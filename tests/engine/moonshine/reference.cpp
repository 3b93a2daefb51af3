/*
 * Recomputes the model in double precision from the weights by tensor name, giving the graph tests
 * values to compare with. Samples pass through the stem and the encoder layers, and each stage is
 * kept under the name its graph tensor carries. The last one, enc.final, is what callers hand to
 * the decoder functions as `enc`. Those only translate the shape and leave the work to the shared
 * rotary decoder. No state is kept between calls.
 */
#include "reference.h"

#include "moonshine_reference.h"

#include <cmath>

namespace tolva::test::moonshine {

namespace {

namespace ref = reference;
using ref::Host;
using ref::Vec;

ref::Rotate rotary(int64_t heads, const RefShape &shape) {
    return ref::partial_rotary(heads, shape.rotary_factor, shape.theta);
}

// Normalises each frame over its channels, with a scale but no bias.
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
    // at.at(name) gives the values themselves and at(name) a pointer to them, the form used for
    // arguments that may be null.
    const ref::Lookup<Weights> at{w};
    const Dims &d = shape.dims;
    std::map<std::string, Seq> out;
    Seq x = ref::zeros(1, static_cast<int64_t>(samples.size()), 1);
    for (size_t i = 0; i < samples.size(); ++i) x.v[i] = samples[i];
    x = ref::conv1d(x, at.at("enc.conv.0.weight"), nullptr, d.d, d.kernels[0], d.strides[0], 0);
    for (double &v : x.v) v = std::tanh(v);
    out["enc.conv1.out"] = x;
    // With one group, mean and variance run over all channels and frames together, dividing by the
    // full count and not by one less. Only the scale and shift below are per channel.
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
        // The norm comes before the attention, and the sum adds the unnormalised x. Queries, keys
        // and values all come from h.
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

// The encoder's layer and head counts are left out: the decoder sees only the encoder's output.
ref::RotaryDecoder decoder_of(const RefShape &shape) {
    const Dims &d = shape.dims;
    return ref::RotaryDecoder{.layers = d.dec_layers, .heads = d.dec_heads, .d = d.d, .ffn = d.dec_ffn,
                              .rotary_factor = shape.rotary_factor, .theta = shape.theta};
}

Seq reference_logits(const Weights &w, const RefShape &shape, const Seq &enc, const std::vector<int32_t> &tokens) {
    return ref::rotary_decoder_logits(w, decoder_of(shape), enc, tokens);
}

Greedy reference_greedy(const Weights &w, const RefShape &shape, const Seq &enc, int limit, int32_t eos) {
    // Decoding starts from kStartId. The shared routine takes the end id before the limit, the
    // reverse of this function's order.
    const ref::RotaryGreedy r = ref::rotary_greedy(w, decoder_of(shape), enc, kStartId, eos, limit);
    Greedy g;
    g.tokens = r.tokens;
    g.ended = r.ended;
    g.min_margin = r.min_margin;
    return g;
}

} // namespace tolva::test::moonshine
