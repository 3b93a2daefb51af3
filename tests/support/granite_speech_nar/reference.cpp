/*
 * Recomputes the encoder and projector frame by frame in double, giving tests expected values to
 * hold against a computed graph. The encoder runs its blocks in order, applies the mid-depth CTC
 * bypass on the way, pools the last block's frames by blank probability for the BPE head and joins
 * the selected blocks' frames channel-wise. That joined sequence, stored as "enc.cat_out", has the
 * layout the projector takes as its input. Both return their stages in a map keyed by name and
 * keep nothing between calls.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolva::test::granite_speech_nar {

namespace ref = tolva::test::reference;

namespace {

Seq project(const ref::Host &w, const ref::Host *b, const Seq &x, int64_t out) {
    return ref::map_frames(x, out, [&](const Vec &f) { return ref::linear(w, b, f); });
}

// The tanh form, as the graph computes it.
double gelu_tanh(double v) {
    return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
}

// Frames first to last of x, the rest zero frames: [C, n, 1].
Seq take_frames(const Seq &x, int64_t first, int64_t n) {
    Seq y = ref::zeros(x.C, n, 1);
    // The second bound leaves frames past the end of x at zero: 4 frames from frame 4 of a 6-frame
    // x copy two and pad two.
    for (int64_t t = 0; t < n && first + t < x.T; ++t)
        for (int64_t c = 0; c < x.C; ++c) y.at(c, t, 0) = x.at(c, first + t, 0);
    return y;
}

Seq row_of(const Seq &x, int64_t c) {
    Seq y = ref::zeros(1, x.T, 1);
    for (int64_t t = 0; t < x.T; ++t) y.at(0, t, 0) = x.at(c, t, 0);
    return y;
}

} // namespace

std::vector<int32_t> argmax_frames(const Seq &s) {
    std::vector<int32_t> ids;
    for (int64_t t = 0; t < s.T; ++t) {
        int32_t best = 0;
        // The strict comparison keeps the lowest index on a tie.
        for (int64_t c = 1; c < s.C; ++c)
            if (s.at(c, t, 0) > s.at(best, t, 0)) best = static_cast<int32_t>(c);
        ids.push_back(best);
    }
    return ids;
}

std::map<std::string, Seq> reference_encoder(const Weights &weights, const Dims &d, const std::vector<float> &stacked) {
    const ref::Lookup<Weights> W{weights};
    const int64_t H = d.enc_hidden, in = 2 * int64_t{d.mels};
    // The count rounds down while every value is copied into x, so stacked must hold whole frames:
    // with 8 mels, 96 values make 6 frames of 16.
    const int64_t T = static_cast<int64_t>(stacked.size()) / in;
    const int n = d.enc_layers, middle = n / 2;
    std::map<std::string, Seq> out;
    Seq x{in, T, 1, Vec(stacked.begin(), stacked.end())};
    x = project(W.at("enc.input_linear.weight"), &W.at("enc.input_linear.bias"), x, H);
    out["enc.input_linear.out"] = x;

    std::vector<int64_t> resolved;
    // Positive entries count blocks from 1 and negative ones from the end, so with 4 blocks {2,
    // -1} gives 1 and 3; 0 and 1 both give the first block.
    for (int32_t e : d.layer_indices) resolved.push_back(e >= 1 ? e - 1 : e < 0 ? e + n : 0);
    // Every entry must resolve to an existing block, because the join at the end reads H x T
    // values from each slot.
    std::vector<Seq> captured(resolved.size());
    const ref::ShawConformerShape shape{d.enc_heads, d.enc_head_dim, d.context, d.max_pos_emb, d.kernel};
    // Stays empty unless the mid-depth CTC runs, which also switches off the BPE pooling below.
    Seq blank;
    for (int l = 0; l < n; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        // This family joins a layer's name parts with '_' where the shared description uses '.'.
        const ref::Named at = [&](const std::string &name) {
            std::string rest = name.substr(p.size());
            // At most one prefix matches; its last character is the dot to replace, so "ff1.x"
            // becomes "ff1_x".
            for (const char *part : {"ff1.", "ff2.", "attn.", "conv."})
                if (rest.rfind(part, 0) == 0) rest[std::strlen(part) - 1] = '_';
            return W(p + rest);
        };
        std::vector<Seq> taps;
        x = ref::shaw_conformer_layer(at, p, shape, x, &taps);
        if (l == 0) {
            // Matched to the taps by position, so the order must follow the layer's own and the
            // layer may give at most four.
            const char *names[] = {"post_ff1", "post_attn", "post_conv", "post_ff2"};
            for (size_t i = 0; i < taps.size(); ++i) out["enc.block.0." + std::string(names[i])] = taps[i];
        }
        out["enc.block." + std::to_string(l) + ".out"] = x;
        if (n >= 2 && l == middle - 1) {
            Seq logits, probs;
            x = ref::mid_ctc_bypass(W.at("enc.ctc_proj.weight"), W.at("enc.ctc_proj.bias"),
                                    W.at("enc.ctc_bypass.weight"), W.at("enc.ctc_bypass.bias"), x, &logits, &probs);
            out["enc.ctc_logits"] = logits;
            out["enc.mid_blank_probs"] = blank = row_of(probs, 0);
        }
        // Runs after the bypass, so a block captured at mid-depth holds the bypassed frames and
        // differs from its ".out" stage. Without a break, a block listed twice fills both slots.
        for (size_t j = 0; j < resolved.size(); ++j)
            if (resolved[j] == l) captured[j] = x;
    }

    if (d.bpe_output > 0 && !blank.v.empty() && d.bpe_pool > 0) {
        // Rounds up: 5 frames in windows of 2 make 3 windows, the last with one frame.
        const int64_t Wn = d.bpe_pool, n_w = (T + Wn - 1) / Wn;
        Seq mass = ref::zeros(1, n_w, 1), pooled = ref::zeros(H, n_w, 1);
        for (int64_t w = 0; w < n_w; ++w) {
            double m = 0;
            for (int64_t t = w * Wn; t < std::min(T, (w + 1) * Wn); ++t) m += 1.0 - blank.at(0, t, 0);
            mass.at(0, w, 0) = m;
            for (int64_t t = w * Wn; t < std::min(T, (w + 1) * Wn); ++t) {
                // Weights each frame by its non-blank share: blanks of 0.9 and 0.5 give a mass of
                // 0.6 and shares of 1/6 and 5/6. The floor makes an all-blank window pool to zeros
                // instead of dividing by zero; the recorded mass is not floored.
                const double share = (1.0 - blank.at(0, t, 0)) / std::max(m, 1e-9);
                for (int64_t c = 0; c < H; ++c) pooled.at(c, w, 0) += share * x.at(c, t, 0);
            }
        }
        out["enc.bpe_window_mass"] = mass;
        out["enc.bpe_pooled"] = pooled;
        out["enc.bpe_logits"] = project(W.at("enc.ctc_bpe.weight"), &W.at("enc.ctc_bpe.bias"), pooled, d.bpe_output);
    }

    Seq cat = ref::zeros(H * static_cast<int64_t>(captured.size()), T, 1);
    for (size_t j = 0; j < captured.size(); ++j)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < H; ++c) cat.at(static_cast<int64_t>(j) * H + c, t, 0) = captured[j].at(c, t, 0);
    out["enc.cat_out"] = cat;
    return out;
}

std::map<std::string, Seq> reference_projector(const Weights &weights, const Dims &d, const Seq &cat) {
    const ref::Lookup<Weights> W{weights};
    const int64_t P = d.prj_hidden, Ep = d.enc_hidden, L = static_cast<int64_t>(d.layer_indices.size());
    // A partial last window still counts: 6 frames in blocks of 4 make 2 windows, and a downsample
    // of 2 gives each 2 queries.
    const int64_t B = d.block, rate = d.downsample, Q = B / rate, T = cat.T, n_win = (T + B - 1) / B;
    const double eps = 1e-6;
    const auto norm = [&](const Seq &x, const std::string &name) {
        return ref::map_frames(x, x.C, [&](const Vec &f) {
            return ref::layer_norm(f, &W.at(name + ".weight"), &W.at(name + ".bias"), eps);
        });
    };
    // Each fed layer's slice is normalised separately with its own weights, so slice l must be the
    // l-th captured block.
    const Seq normed = ref::map_frames(cat, Ep * L, [&](const Vec &f) {
        Vec y;
        for (int64_t l = 0; l < L; ++l) {
            const std::string n = "prj.layer_norms." + std::to_string(l);
            const Vec part = ref::layer_norm(Vec(f.begin() + l * Ep, f.begin() + (l + 1) * Ep), &W.at(n + ".weight"),
                                             &W.at(n + ".bias"), eps);
            y.insert(y.end(), part.begin(), part.end());
        }
        return y;
    });
    const Seq x = ref::map_frames(normed, P, [&](const Vec &f) {
        Vec h = ref::linear(W.at("prj.layer_projector.weight"), &W.at("prj.layer_projector.bias"), f);
        for (double &v : h) v = gelu_tanh(v);
        return h;
    });
    const ref::Host &positions = W.at("prj.window_positions"), &query = W.at("prj.query");
    Seq all = ref::zeros(P, Q * n_win, 1);
    for (int64_t win = 0; win < n_win; ++win) {
        const Seq s = take_frames(x, win * B, B);
        // Positions are added to this copy only; the query means below read s without them.
        Seq kv = s, q = ref::zeros(P, Q, 1);
        for (int64_t t = 0; t < B; ++t)
            for (int64_t c = 0; c < P; ++c) kv.at(c, t, 0) += positions[static_cast<size_t>(t * P + c)];
        for (int64_t j = 0; j < Q; ++j)
            for (int64_t c = 0; c < P; ++c) {
                double m = 0;
                for (int64_t r = 0; r < rate; ++r) m += s.at(c, j * rate + r, 0);
                // Divides by the full rate even over padding: when the last window has 2 real
                // frames of 4, its second query averages two zero frames and starts as the learned
                // query alone.
                q.at(c, j, 0) = m / static_cast<double>(rate) + query[static_cast<size_t>(j * P + c)];
            }
        // Only q changes from layer to layer; every layer attends to the same kv. Both steps
        // normalise their input and add the result to the unnormalised q.
        for (int l = 0; l < d.prj_layers; ++l) {
            const std::string p = "prj.blocks." + std::to_string(l) + ".";
            ref::Attention a;
            a.q_w = W(p + "cross_attn_q.weight");
            a.q_b = W(p + "cross_attn_q.bias");
            a.k_w = W(p + "cross_attn_k.weight");
            a.k_b = W(p + "cross_attn_k.bias");
            a.v_w = W(p + "cross_attn_v.weight");
            a.v_b = W(p + "cross_attn_v.bias");
            a.out_w = W(p + "cross_attn_o.weight");
            a.out_b = W(p + "cross_attn_o.bias");
            q = ref::add(q, ref::attention(a, d.prj_heads, norm(q, p + "norm_attn"), kv, nullptr));
            const Seq up = ref::map_frames(norm(q, p + "norm_ffn"), P * d.mlp_ratio, [&](const Vec &f) {
                Vec h = ref::linear(W.at(p + "ffn_fc1.weight"), &W.at(p + "ffn_fc1.bias"), f);
                for (double &v : h) v = ref::silu(v);
                return h;
            });
            q = ref::add(q, project(W.at(p + "ffn_fc2.weight"), &W.at(p + "ffn_fc2.bias"), up, P));
        }
        // Queries from padded frames are kept, so the output has Q frames per window whatever T
        // is.
        for (int64_t j = 0; j < Q; ++j)
            for (int64_t c = 0; c < P; ++c) all.at(c, win * Q + j, 0) = q.at(c, j, 0);
    }
    std::map<std::string, Seq> out;
    // Stored before the output norm, which goes only into "proj.out".
    out["proj.qformer.out"] = all;
    out["proj.out"] =
        project(W.at("prj.out_linear.weight"), &W.at("prj.out_linear.bias"), norm(all, "prj.out_norm"), d.dec_hidden);
    return out;
}

} // namespace tolva::test::granite_speech_nar
