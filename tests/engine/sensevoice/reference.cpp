/*
 * Computes the encoder's expected values in plain double-precision loops, for the graph and run
 * tests to compare with. A clip becomes normalised features, gets four prefix rows in front, and
 * passes through the blocks, the two norms and the CTC head. One running sequence is overwritten
 * at each step and copied into a map under the stage's name, so each copy must be made before the
 * next step. reference_greedy then turns the last of these stages into token ids.
 */
#include "reference.h"

#include <cmath>

namespace tolva::test::sensevoice {

namespace {

namespace ref = tolva::test::reference;

// The table is stored row after row, so column c of a row sits at row * width + c. The row is not
// range-checked.
Seq row_of(const reference::Host &table, int64_t width, int row) {
    Seq s = ref::zeros(width, 1, 1);
    for (int64_t c = 0; c < width; ++c) s.v[static_cast<size_t>(c)] = table[static_cast<size_t>(row * width + c)];
    return s;
}

Seq norm(const Seq &x, const reference::Lookup<Weights> &find, const std::string &name) {
    return ref::map_frames(x, x.C, [&](const ref::Vec &f) {
        return ref::layer_norm(f, find(name + ".weight"), find(name + ".bias"), 1e-12);
    });
}

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const std::vector<float> &clip,
                                             const Prefix &prefix) {
    const reference::Lookup<Weights> find{w};
    std::map<std::string, Seq> out;
    ref::KaldiFbank fb;
    fb.n_mels = d.num_mels;
    fb.frame_length = d.win_length;
    fb.frame_shift = d.hop_length;
    fb.lfr_m = d.lfr_m;
    fb.lfr_n = d.lfr_n;
    fb.upscale = true;
    fb.cmvn_shift = find("frontend.cmvn.shift");
    fb.cmvn_scale = find("frontend.cmvn.scale");
    const Seq feats = ref::kaldi_lfr_cmvn(fb, clip);
    out["frontend.fbank.lfr.cmvn.out"] = feats;
    const int64_t I = feats.C, T = feats.T, Tp = T + 4, D = d.d_model;

    const reference::Host &table = find.at("enc.embed.weight");
    const Seq lid = row_of(table, I, prefix.lid), textnorm = row_of(table, I, prefix.textnorm);
    Seq event_emo = ref::zeros(I, 2, 1);
    // Rows 1 and 2 of the table, whatever prefix was asked for.
    for (int r = 0; r < 2; ++r)
        for (int64_t c = 0; c < I; ++c) event_emo.at(c, r, 0) = table[static_cast<size_t>((r + 1) * I + c)];
    out["enc.prefix.lid_emb"] = lid;
    out["enc.prefix.event_emo_emb"] = event_emo;
    out["enc.prefix.textnorm_emb"] = textnorm;

    Seq x = ref::zeros(I, Tp, 1);
    for (int64_t c = 0; c < I; ++c) {
        x.at(c, 0, 0) = lid.v[static_cast<size_t>(c)];
        x.at(c, 1, 0) = event_emo.at(c, 0, 0);
        x.at(c, 2, 0) = event_emo.at(c, 1, 0);
        x.at(c, 3, 0) = textnorm.v[static_cast<size_t>(c)];
        for (int64_t t = 0; t < T; ++t) x.at(c, t + 4, 0) = feats.at(c, t, 0);
    }
    out["enc.input.with_prefix"] = x;
    const ref::Vec pe = ref::sinusoidal_table(static_cast<int>(I), static_cast<int>(Tp));
    // The scale uses d_model although the sequence still has the input width here. Positions are
    // added after scaling, to the prefix rows too.
    for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = x.v[i] * std::sqrt(static_cast<double>(D)) + pe[i];
    out["enc.embed.out"] = x;

    const std::vector<int> lens = {static_cast<int>(Tp)};
    // The one block called with false: it takes the input width to d_model (64 to 32 by default),
    // while the later blocks keep their width.
    x = ref::sanm_block(ref::sanm_block_of(find, "enc.encoders0.0"), d.n_heads, d.kernel, x, false, lens);
    out["enc.encoders0.0.out"] = x;
    const auto blocks = [&](const char *prefix_name, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string name = std::string(prefix_name) + "." + std::to_string(i);
            x = ref::sanm_block(ref::sanm_block_of(find, name), d.n_heads, d.kernel, x, true, lens);
            // First, middle and last. Three blocks give 0, 1 and 2; five give 0, 2 and 4; a single
            // block is stored once.
            if (i == 0 || i == n / 2 || i == n - 1) out[name + ".out"] = x;
        }
    };
    blocks("enc.encoders", d.n_blocks - 1);
    x = norm(x, find, "enc.after_norm");
    out["enc.after_norm.out"] = x;
    blocks("enc.tp_encoders", d.tp_blocks);
    x = norm(x, find, "enc.tp_norm");
    out["enc.tp_norm.out"] = x;

    const reference::Host &head = find.at("ctc.head.weight");
    const int64_t V = static_cast<int64_t>(find.at("ctc.head.bias").size());
    const Seq logits = ref::map_frames(x, V, [&](const ref::Vec &f) { return ref::linear(head, find("ctc.head.bias"), f); });
    out["ctc.logits.raw"] = logits;
    out["ctc.log_probs"] = ref::map_frames(logits, V, [](const ref::Vec &f) {
        // Subtracting the maximum first keeps exp from overflowing. Logits 1000 and 999 give z = 1
        // + 0.368, hence about -0.313 and -1.313.
        double mx = -1e300, z = 0;
        for (double v : f) mx = std::max(mx, v);
        for (double v : f) z += std::exp(v - mx);
        ref::Vec y(f.size());
        for (size_t i = 0; i < f.size(); ++i) y[i] = f[i] - mx - std::log(z);
        return y;
    });
    return out;
}

Greedy reference_greedy(const Seq &lp) {
    Greedy g;
    int64_t previous = -1;
    for (int64_t t = 0; t < lp.T; ++t) {
        int64_t best = 0;
        for (int64_t v = 1; v < lp.C; ++v)
            if (lp.at(v, t, 0) > lp.at(best, t, 0)) best = v;
        double second = -1e300;
        for (int64_t v = 0; v < lp.C; ++v)
            if (v != best) second = std::max(second, lp.at(v, t, 0));
        // A tiny margin warns that single-precision rounding could pick another id.
        g.min_margin = std::min(g.min_margin, lp.at(best, t, 0) - second);
        if (best != previous && best != 0) g.ids.push_back(static_cast<int32_t>(best));
        // Updated on blanks too, so 5, 5, 0, 5 yields 5 twice.
        previous = best;
    }
    return g;
}

} // namespace tolva::test::sensevoice
