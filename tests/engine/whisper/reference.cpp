/*
 * Recomputes the decoder's logits in double precision and chooses tokens from them greedily,
 * giving tests an expected result. The greedy loop passes the whole sequence through the decoder
 * again for each choice, with no key/value cache to get wrong. Bans are written as minus infinity
 * into a copy of the last row, and their order matters: the timestamp-mass comparison has to see
 * the earlier bans.
 */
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

Seq norm(const Lookup &v, const Seq &s, const std::string &n) { return ref::whisper_norm(v.w, s, n); }

Seq attend(const Lookup &v, const std::string &p, int heads, const Seq &xq, const Seq &xkv, bool causal) {
    return ref::whisper_attend(v.w, p, heads, xq, xkv, causal);
}

Seq feed_forward(const Lookup &v, const std::string &p, const Seq &x) { return ref::whisper_feed_forward(v.w, p, x); }

} // namespace

std::map<std::string, Seq> reference_encoder(const Weights &w, const Dims &d, const std::vector<float> &mel,
                                             int64_t frames) {
    return ref::whisper_encoder(w, d.d, d.heads, d.enc_layers, d.mels, mel, frames);
}

Seq reference_logits(const Weights &w, const Dims &d, const Seq &enc, const std::vector<int32_t> &tokens) {
    const Lookup v{w};
    const int64_t D = d.d, n = static_cast<int64_t>(tokens.size());
    const ref::Host &emb = v.at("dec.token_embd.weight"), &pos = v.at("dec.pos_emb.weight");
    Seq x = ref::zeros(D, n, 1);
    // Both tables hold D values per row, so token 7 starts at 7 * D. Positions count from 0 over
    // the whole sequence, prompt included.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t c = 0; c < D; ++c)
            x.at(c, i, 0) = emb[static_cast<size_t>(tokens[static_cast<size_t>(i)] * D + c)] +
                            static_cast<double>(pos[static_cast<size_t>(i * D + c)]);
    for (int l = 0; l < d.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        const Seq hs = norm(v, x, p + "norm_self");
        x = ref::add(x, attend(v, p + "self_attn.", d.dec_heads, hs, hs, true));
        // The query is normalised from x after the self-attention sum, so this line cannot move
        // above the previous one. The encoder output is not causal: a token may look at all its
        // frames.
        x = ref::add(x, attend(v, p + "cross_attn.", d.dec_heads, norm(v, x, p + "norm_cross"), enc, false));
        x = feed_forward(v, p, x);
    }
    // The token table doubles as the output head, so its row count gives the vocabulary size.
    const int64_t V = static_cast<int64_t>(emb.size()) / D;
    return ref::map_frames(norm(v, x, "dec.final_norm"), V, [&](const Vec &f) { return ref::linear(emb, nullptr, f); });
}

std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const Seq &enc,
                                      const std::vector<int32_t> &prompt, const GreedyRules &r) {
    const double neg = -std::numeric_limits<double>::infinity();
    const int64_t tb = r.no_timestamps + 1, V = r.vocab;
    auto is_ts = [&](int64_t t) { return t >= tb && t < V; };
    std::vector<int32_t> seq = prompt, kept;
    // Step 256 still computes logits but its choice is dropped, which caps the result at 256
    // tokens.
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
                // With one kept token `pen` counts as true, so a lone opening timestamp is treated
                // like a finished pair and text must follow.
                const bool last = is_ts(kept[n - 1]), pen = n < 2 || is_ts(kept[n - 2]);
                if (last && pen) {
                    for (int64_t i = tb; i < V; ++i) v[static_cast<size_t>(i)] = neg;
                } else if (last) {
                    for (int64_t i = 0; i < r.eot; ++i) v[static_cast<size_t>(i)] = neg;
                }
                for (size_t k = n; k-- > 0;) {
                    if (!is_ts(kept[k])) continue;
                    // A timestamp that closes a segment may be repeated to open the next one:
                    // after 0.00, text, 2.00 the choice starts at 2.00. After 0.50, text it starts
                    // at 0.52.
                    const int64_t bound = last && !pen ? kept[k] : kept[k] + 1;
                    for (int64_t i = tb; i < bound; ++i) v[static_cast<size_t>(i)] = neg;
                    break;
                }
            }
            // Raw logits suffice here, since the softmax normaliser would shift both sides
            // equally. Banned ids add exp(-inf) = 0.
            double mass = 0, text_max = neg;
            for (int64_t i = tb; i < V; ++i) mass += std::exp(v[static_cast<size_t>(i)]);
            for (int64_t i = 0; i < tb; ++i) text_max = std::max(text_max, v[static_cast<size_t>(i)]);
            if (mass > 0 && std::log(mass) > text_max)
                for (int64_t i = 0; i < tb; ++i) v[static_cast<size_t>(i)] = neg;
        }
        const int32_t tok = static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
        if (tok == r.eot || step == 256) break;
        kept.push_back(tok);
        // The token is kept before this check, so the last one needs no position of its own: a
        // prompt of 4 in a context of 64 yields at most 61 tokens.
        if (static_cast<int64_t>(seq.size()) >= r.n_ctx) break;
        seq.push_back(tok);
    }
    return kept;
}

} // namespace tolva::test::whisper
