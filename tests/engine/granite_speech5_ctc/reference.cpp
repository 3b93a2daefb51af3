/*
 * Computes the expected value of each encoder stage with plain loops and shared reference helpers,
 * then turns logits into token ids. Frames pass through the input projection and the blocks in
 * turn; each block replaces the running sequence x, and a subsampling block also halves its
 * length, so later blocks must read the length from x again. After one chosen block the class
 * probabilities can be fed back into x. Stages are copied into the result as they arise, which
 * lets a test name the one that first departs from the graph.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolva::test::granite5_ctc {

namespace ref = tolva::test::reference;

namespace {

// The format must hold exactly one %d. The names used here stay far below the 64 characters.
std::string layer_name(const char *format, int l) {
    char name[64];
    std::snprintf(name, sizeof(name), format, l);
    return name;
}

Seq project(const ref::Host &wt, const ref::Host &b, const Seq &x, int64_t out) {
    return ref::map_frames(x, out, [&](const ref::Vec &f) { return ref::linear(wt, &b, f); });
}

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &weights, const Dims &d, const std::vector<float> &features) {
    const ref::Lookup<Weights> W{weights};
    const int64_t H = d.hidden, V = static_cast<int64_t>(W.at("enc.ctc_proj.bias").size());
    // A stacked frame holds two mel frames, each with its deltas: 8 mels give 32 values, so 352
    // values are 11 frames.
    const int64_t in = int64_t{d.mels} * 4, T0 = static_cast<int64_t>(features.size()) / in;
    std::map<std::string, Seq> out;
    Seq x{in, T0, 1, ref::Vec(features.begin(), features.end())};
    x = project(W.at("enc.input_linear.weight"), W.at("enc.input_linear.bias"), x, H);
    out["enc.input_linear.out"] = x;
    for (int l = 0; l < d.layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        const auto at = [&](const char *name) { return &W.at(p + name); };
        x = ref::macaron_ff(x, {at("norm_ff1.weight"), at("norm_ff1.bias"), at("ff1.linear1.weight"),
                                at("ff1.linear1.bias"), at("ff1.linear2.weight"), at("ff1.linear2.bias")});
        out[layer_name("enc.block.%d.post_ff1", l)] = x;

        // Row of the table for query i and key j: max_pos_emb + (i - j).
        const int64_t T = x.T;
        const ref::ShawAttention aw{at("norm_attn.weight"), at("norm_attn.bias"), at("attn.q.weight"),
                                    at("attn.kv.weight"), at("attn.rel_pos_emb.weight"), at("attn.out.weight"),
                                    at("attn.out.bias")};
        // The last lambda hides keys past the end. With 11 frames and context 4, block 2 covers
        // frames 8 to 11, so its key 3 is hidden.
        const Seq a = ref::shaw_block_attention(
            aw, d.heads, d.head_dim, d.context, x, [&](int64_t i, int64_t j) { return d.max_pos_emb + i - j; },
            [&](int64_t, int64_t blk, int64_t, int64_t j) { return blk * d.context + j >= T; });
        x = ref::add(x, a);
        out[layer_name("enc.block.%d.post_attn", l)] = x;

        const Seq normed = ref::map_frames(x, H, [&](const ref::Vec &f) {
            return ref::layer_norm(f, at("norm_conv.weight"), at("norm_conv.bias"));
        });
        const bool sub = std::find(d.subsample.begin(), d.subsample.end(), l) != d.subsample.end();
        const Seq y = ref::conv_module_raw_bn(W, p, d.kernel, normed, sub ? 2 : 1);
        if (sub) {
            // The residual path is averaged in pairs to match the stride-2 convolution. It takes x
            // from before the norm, and an odd last frame is dropped: of 11 frames, frame 10 has
            // no partner.
            Seq z = ref::zeros(H, T / 2, 1);
            for (int64_t t = 0; t < T / 2; ++t)
                for (int64_t c = 0; c < H; ++c)
                    z.at(c, t, 0) = 0.5 * (x.at(c, 2 * t, 0) + x.at(c, 2 * t + 1, 0)) + y.at(c, t, 0);
            x = z;
        } else {
            x = ref::add(x, y);
        }
        out[layer_name("enc.block.%d.post_conv", l)] = x;
        x = ref::macaron_ff(x, {at("norm_ff2.weight"), at("norm_ff2.bias"), at("ff2.linear1.weight"),
                                at("ff2.linear1.bias"), at("ff2.linear2.weight"), at("ff2.linear2.bias")});
        out[layer_name("enc.block.%d.post_ff2", l)] = x;
        x = ref::map_frames(x, H, [&](const ref::Vec &f) {
            return ref::layer_norm(f, at("norm_out.weight"), at("norm_out.bias"));
        });
        out[layer_name("enc.block.%d.out", l)] = x;

        // Runs after the block's output is stored, so that stage never contains the injection.
        if (l + 1 == d.self_cond) {
            const Seq m = project(W.at("enc.ctc_proj.weight"), W.at("enc.ctc_proj.bias"), x, V);
            const Seq soft = ref::map_frames(m, V, [](const ref::Vec &f) {
                // Subtracting the largest logit keeps exp from overflowing and leaves the ratios
                // unchanged.
                const double mx = *std::max_element(f.begin(), f.end());
                ref::Vec e(f.size());
                double z = 0;
                for (size_t i = 0; i < f.size(); ++i) z += (e[i] = std::exp(f[i] - mx));
                for (double &v : e) v /= z;
                return e;
            });
            const Seq inj = project(W.at("enc.ctc_bypass.weight"), W.at("enc.ctc_bypass.bias"), soft, H);
            out["enc.ctc.mid_logits"] = m;
            out["enc.ctc.mid_injection"] = inj;
            x = ref::add(x, inj);
        }
    }
    out["enc.ctc_logits"] = project(W.at("enc.ctc_proj.weight"), W.at("enc.ctc_proj.bias"), x, V);
    return out;
}

std::vector<int32_t> greedy_ids(const Seq &logits, int32_t blank) {
    std::vector<int32_t> ids;
    // No class is -1, so the first frame can always emit.
    int64_t prev = -1;
    for (int64_t t = 0; t < logits.T; ++t) {
        int64_t best = 0;
        // The strict comparison keeps the lowest index on a tie.
        for (int64_t c = 1; c < logits.C; ++c)
            if (logits.at(c, t, 0) > logits.at(best, t, 0)) best = c;
        if (best != prev && best != blank) ids.push_back(static_cast<int32_t>(best));
        // Blanks are remembered too, so 7, blank, 7 gives two tokens while 7, 7 gives one.
        prev = best;
    }
    return ids;
}

} // namespace tolva::test::granite5_ctc
