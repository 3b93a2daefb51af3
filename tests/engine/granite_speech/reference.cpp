/*
 * Computes the encoder, projector and decoder outputs in double precision with plain loops and the
 * shared reference helpers, as values to compare an engine's results with. Stacked mel frames go
 * through the encoder, whose "enc.out" stage is the input of the projector; the projector's
 * "proj.out" has the decoder's width. The encoder and projector are free functions that return
 * their stages by name. The decoder is an object with state: it is fed one row at a time in
 * sequence order, and logits are taken from a hidden state that feed returned.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>

namespace tolva::test::granite_speech {

namespace ref = tolva::test::reference;

namespace {

Seq project(const ref::Host &wt, const ref::Host *b, const Seq &x, int64_t out) {
    return ref::map_frames(x, out, [&](const Vec &f) { return ref::linear(wt, b, f); });
}

std::vector<ref::DecoderLayerWeights> decoder_layers(const ref::Lookup<Weights> &W, int n) {
    std::vector<ref::DecoderLayerWeights> layers;
    for (int l = 0; l < n; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        ref::DecoderLayerWeights k;
        k.attn_norm = W(p + "norm_attn.weight");
        k.ffn_norm = W(p + "norm_ffn.weight");
        k.wq = W(p + "attn.q.weight");
        k.wk = W(p + "attn.k.weight");
        k.wv = W(p + "attn.v.weight");
        k.wo = W(p + "attn.o.weight");
        k.gate = W(p + "ffn.gate.weight");
        k.up = W(p + "ffn.up.weight");
        k.down = W(p + "ffn.down.weight");
        layers.push_back(k);
    }
    return layers;
}

// The norm epsilon and rope base are constants here and are not read from Dims, so a model with
// other values would need them added there. The embedding multiplier and logits scaling are
// missing from the shape because feed and logits apply them outside the shared decoder.
ref::DecoderShape decoder_shape(const Dims &d) {
    ref::DecoderShape s;
    s.n_embd = d.dec_hidden;
    s.n_head = d.dec_heads;
    s.n_kv_head = d.dec_kv_heads;
    s.head_dim = d.dec_head_dim;
    s.n_ff = d.dec_intermediate;
    s.rms_eps = 1e-5;
    s.rope_theta = 10000.0;
    s.attn_scale = d.attn_mult;
    s.residual_scale = d.residual_mult;
    return s;
}

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &weights, const Dims &d, const std::vector<float> &stacked) {
    const ref::Lookup<Weights> W{weights};
    const int64_t H = d.enc_hidden, in = 2 * int64_t{d.mels};
    // stacked must hold whole frames of 2 x mels values, since the division would drop a partial
    // one from T.
    const int64_t T = static_cast<int64_t>(stacked.size()) / in;
    std::map<std::string, Seq> out;
    Seq x{in, T, 1, Vec(stacked.begin(), stacked.end())};
    x = project(W.at("enc.input_linear.weight"), &W.at("enc.input_linear.bias"), x, H);
    out["enc.input_linear.out"] = x;
    std::vector<std::pair<int, Seq>> kept;
    const ref::ShawConformerShape shape{d.enc_heads, d.enc_head_dim, d.context, d.max_pos_emb, d.kernel};
    for (int l = 0; l < d.enc_layers; ++l) {
        x = ref::shaw_conformer_layer(W, "enc.blocks." + std::to_string(l) + ".", shape, x);
        // cat_layers counts from one, so entry 2 selects l = 1. The copy is taken before the
        // bypass below: with four layers the bypass follows l = 1, so a kept copy of that layer
        // lacks it, while the "enc.block.1.out" stage includes it.
        if (std::find(d.cat_layers.begin(), d.cat_layers.end(), l + 1) != d.cat_layers.end()) kept.emplace_back(l, x);
        if (l + 1 == d.enc_layers / 2) {
            x = ref::mid_ctc_bypass(W.at("enc.ctc_proj.weight"), W.at("enc.ctc_proj.bias"),
                                    W.at("enc.ctc_bypass.weight"), W.at("enc.ctc_bypass.bias"), x);
        }
        out["enc.block." + std::to_string(l) + ".out"] = x;
    }
    // The channel order follows the layer index, whatever order cat_layers lists them in. The
    // final output is appended after the sort and so comes last.
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    kept.emplace_back(d.enc_layers, x);
    Seq cat = ref::zeros(H * static_cast<int64_t>(kept.size()), T, 1);
    // Source s fills channels s * H to (s + 1) * H - 1. With H = 8 and two kept layers, the final
    // output lies in channels 16 to 23.
    for (size_t s = 0; s < kept.size(); ++s)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < H; ++c) cat.at(static_cast<int64_t>(s) * H + c, t, 0) = kept[s].second.at(c, t, 0);
    out["enc.out"] = cat;
    return out;
}

std::map<std::string, Seq> reference_projector(const Weights &weights, const Dims &d, const Seq &enc_out) {
    const ref::Lookup<Weights> W{weights};
    const int64_t P = d.prj_hidden, Wn = d.window, Q = d.window / d.downsample, EH = enc_out.C;
    // Rounds up, so a partial last window still counts: 31 frames in windows of 15 give 45 / 15 =
    // 3.
    const int64_t nw = (enc_out.T + Wn - 1) / Wn;
    const double eps = 1e-12;
    const auto norm = [&](const Seq &x, const std::string &name) {
        return ref::map_frames(x, P, [&](const Vec &f) {
            return ref::layer_norm(f, &W.at(name + ".weight"), &W.at(name + ".bias"), eps);
        });
    };
    // The query tensor holds three rows. In spite of its name, final_norm is applied here once, to
    // the queries before the first block, and not to the output of the last.
    Seq queries{P, 3, 1, Vec(W.at("proj.query").begin(), W.at("proj.query").end())};
    queries = norm(queries, "proj.qformer.final_norm");
    Seq all = ref::zeros(P, Q * nw, 1);
    for (int64_t win = 0; win < nw; ++win) {
        // Frames past the end of the encoder output stay zero and go into cross attention with the
        // real ones, so a partial window also gives Q outputs.
        Seq frames = ref::zeros(EH, Wn, 1);
        for (int64_t t = 0; t < Wn && win * Wn + t < enc_out.T; ++t)
            for (int64_t c = 0; c < EH; ++c) frames.at(c, t, 0) = enc_out.at(c, win * Wn + t, 0);
        Seq t = ref::zeros(P, Q, 1);
        // The three rows repeat when Q is larger: for Q = 5 the order is 0, 1, 2, 0, 1. Each
        // window starts again from these queries, so nothing carries over between windows.
        for (int64_t j = 0; j < Q; ++j)
            for (int64_t c = 0; c < P; ++c) t.at(c, j, 0) = queries.at(c, j % 3, 0);
        for (int l = 0; l < d.prj_layers; ++l) {
            const std::string p = "proj.qformer.blocks." + std::to_string(l) + ".";
            const auto attn = [&](const std::string &which) {
                ref::Attention a;
                a.q_w = W(p + which + ".q.weight");
                a.q_b = W(p + which + ".q.bias");
                a.k_w = W(p + which + ".k.weight");
                a.k_b = W(p + which + ".k.bias");
                a.v_w = W(p + which + ".v.weight");
                a.v_b = W(p + which + ".v.bias");
                a.out_w = W(p + which + ".out.weight");
                a.out_b = W(p + which + ".out.bias");
                return a;
            };
            // The norm comes after the residual sum in all three steps of a block. Normalizing the
            // input instead would be a different network.
            const Seq t1 = norm(ref::add(ref::attention(attn("self_attn"), d.prj_heads, t, t, nullptr), t),
                                p + "norm_self_attn");
            const Seq t2 = norm(ref::add(ref::attention(attn("cross_attn"), d.prj_heads, t1, frames, nullptr), t1),
                                p + "norm_cross_attn");
            const Seq up = ref::map_frames(t2, d.prj_intermediate, [&](const Vec &f) {
                Vec h = ref::linear(W.at(p + "ffn.up.weight"), &W.at(p + "ffn.up.bias"), f);
                for (double &v : h) v = ref::gelu(v);
                return h;
            });
            t = norm(ref::add(project(W.at(p + "ffn.down.weight"), &W.at(p + "ffn.down.bias"), up, P), t2),
                     p + "norm_ffn");
        }
        for (int64_t j = 0; j < Q; ++j)
            for (int64_t c = 0; c < P; ++c) all.at(c, win * Q + j, 0) = t.at(c, j, 0);
    }
    std::map<std::string, Seq> out;
    out["proj.qformer.out"] = all;
    out["proj.out"] = project(W.at("proj.linear.weight"), &W.at("proj.linear.bias"), all, d.dec_hidden);
    return out;
}

// w is kept by reference and the decoder receives addresses inside it, so the weight map must
// outlive this object. With tied weights the token embedding also serves as the output matrix.
GraniteDecoderReference::GraniteDecoderReference(const Weights &w, const Dims &d)
    : w_(w), d_(d),
      dec_(decoder_shape(d), decoder_layers(ref::Lookup<Weights>{w}, d.dec_layers), &w.at("dec.output_norm.weight").values,
           d.tied ? &w.at("dec.token_embd.weight").values : &w.at("dec.output.weight").values) {}

// Row id starts at id * dec_hidden. The id must lie within the vocabulary, as the range is not
// checked.
Vec GraniteDecoderReference::embedding(int32_t id) const {
    const ref::Host &e = w_.at("dec.token_embd.weight").values;
    const size_t D = static_cast<size_t>(d_.dec_hidden);
    return Vec(e.begin() + static_cast<std::ptrdiff_t>(id * D), e.begin() + static_cast<std::ptrdiff_t>((id + 1) * D));
}

Vec GraniteDecoderReference::feed(const Vec &row) {
    Vec x = row;
    // Scales a copy, so the caller's row is unchanged. Rows that do not come from embedding() are
    // scaled too and must be passed in unscaled.
    for (double &v : x) v *= d_.emb_mult;
    return dec_.feed(x);
}

Vec GraniteDecoderReference::logits(const Vec &h) const {
    Vec l = dec_.logits(h);
    // A scaling of zero or less means none, which also avoids a division by zero.
    if (d_.logits_scaling > 0)
        for (double &v : l) v /= d_.logits_scaling;
    return l;
}

} // namespace tolva::test::granite_speech
