/*
 * Computes the logits of a decoder with partly rotated self-attention and picks tokens greedily
 * from them. Each call rebuilds all positions from the token embeddings, with no cache, so the
 * greedy loop just passes a longer token list every time. Word order enters only through the
 * causal mask and the rotation of self-attention queries and keys.
 */
#include "moonshine_reference.h"

#include <algorithm>
#include <cmath>

namespace tolva::test::reference {

namespace {

Seq norm(const Seq &x, const Host &w) {
    return map_frames(x, x.C, [&](const Vec &f) { return layer_norm(f, &w, nullptr); });
}

} // namespace

Rotate partial_rotary(int64_t heads, float factor, double theta) {
    return [heads, factor, theta](Seq &s) {
        const int64_t hd = s.C / heads;
        // The rest of each head stays unrotated: a head of 26 with factor 0.9 gives 23.4, then 23,
        // then 22, leaving 4 values.
        const int n_rot = static_cast<int>(static_cast<float>(hd) * factor) & ~1;
        for (int64_t t = 0; t < s.T; ++t)
            for (int64_t h = 0; h < heads; ++h)
                for (int i = 0; i + 1 < n_rot; i += 2) {
                    const double angle = static_cast<double>(t) * std::pow(theta, -static_cast<double>(i) / n_rot);
                    double &a = s.at(h * hd + i, t, 0), &b = s.at(h * hd + i + 1, t, 0);
                    // Copies are needed because a and b are references and the first assignment
                    // overwrites a.
                    const double x0 = a, x1 = b;
                    a = x0 * std::cos(angle) - x1 * std::sin(angle);
                    b = x0 * std::sin(angle) + x1 * std::cos(angle);
                }
    };
}

Seq rotary_decoder_logits(const Weights &w, const RotaryDecoder &dec, const Seq &enc,
                          const std::vector<int32_t> &tokens) {
    const Lookup<Weights> at{w};
    const Host &table = at.at("dec.token_embd.weight"), &head = at.at(dec.head);
    const int64_t D = dec.d, n = static_cast<int64_t>(tokens.size()), V = static_cast<int64_t>(head.size()) / D;
    Seq x = zeros(D, n, 1);
    for (int64_t t = 0; t < n; ++t)
        for (int64_t c = 0; c < D; ++c) x.at(c, t, 0) = table[static_cast<size_t>(tokens[static_cast<size_t>(t)] * D + c)];
    for (int l = 0; l < dec.layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        Attention self, cross;
        // The pairs hold pointers, so the loop fills self and cross themselves; their biases stay
        // null.
        for (auto [a, kind] : {std::pair{&self, "self_attn."}, std::pair{&cross, "cross_attn."}}) {
            a->q_w = at(p + kind + "q.weight"), a->k_w = at(p + kind + "k.weight");
            a->v_w = at(p + kind + "v.weight"), a->out_w = at(p + kind + "out.weight");
        }
        Seq h = norm(x, at.at(p + "norm_self.weight"));
        x = add(x, attention(self, dec.heads, h, h, causal(), partial_rotary(dec.heads, dec.rotary_factor, dec.theta)));
        h = norm(x, at.at(p + "norm_cross.weight"));
        // The null Visible opens all encoder frames, and no rotation is passed.
        x = add(x, attention(cross, dec.heads, h, enc, nullptr));
        h = norm(x, at.at(p + "norm_ffn.weight"));
        const int64_t G = dec.ffn;
        x = add(x, map_frames(h, D, [&](const Vec &v) {
                    const Vec both = linear(at.at(p + "ffn.fc1.weight"), at(p + "ffn.fc1.bias"), v);
                    Vec gated(static_cast<size_t>(G));
                    for (int64_t i = 0; i < G; ++i) {
                        // fc1 yields 2G values: the second half, through SiLU, gates the first.
                        // For G = 2, outputs a, b, c, d become silu(c) * a and silu(d) * b.
                        gated[static_cast<size_t>(i)] = silu(both[static_cast<size_t>(G + i)]) * both[static_cast<size_t>(i)];
                    }
                    return linear(at.at(p + "ffn.fc2.weight"), at(p + "ffn.fc2.bias"), gated);
                }));
    }
    x = norm(x, at.at("dec.final_norm.weight"));
    return map_frames(x, V, [&](const Vec &v) { return linear(head, nullptr, v); });
}

RotaryGreedy rotary_greedy(const Weights &w, const RotaryDecoder &dec, const Seq &enc, int32_t start, int32_t eos,
                           int limit) {
    RotaryGreedy g;
    std::vector<int32_t> seq = {start};
    while (true) {
        const Seq logits = rotary_decoder_logits(w, dec, enc, seq);
        const int64_t last = logits.T - 1;
        // The strict comparison keeps the lowest id on a tie.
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
        // seq counts the start token and is tested before it grows, so a limit of 4 yields at most
        // 4 tokens; a limit of 0 still allows one.
        if (static_cast<int>(seq.size()) >= limit) break;
        seq.push_back(best);
    }
    return g;
}

} // namespace tolva::test::reference
