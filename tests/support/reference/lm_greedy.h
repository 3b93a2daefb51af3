// Greedy decoding on the decoder-only reference with the engine's stop rules (the end token, the
// budget with its repetition trim, the repetition guard), and the reference of a decoder stored
// under "dec.blocks.<l>." with a head tied to "dec.token_embd.weight". Header-only: it calls the
// engine's repetition guard, which the reference library does not link.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "blocks/repetition.h"
#include "causal_lm_reference.h"
#include "transcribe.h"

namespace tolva::test::reference {

struct LmGreedy {
    std::vector<int32_t> tokens;  // the end token kept when it ended the decode
    double min_margin = INFINITY; // smallest gap between the best and the second logit, relative to the best
    int status = 0;               // 0, 18 (budget) or 19 (repetition)
};

// Decodes after the prompt whose last hidden state is `h`, at most max_new tokens.
inline LmGreedy greedy_with_stop_rules(DecoderReference &dec, const Vec &h, int32_t eos, int max_new) {
    LmGreedy e;
    const auto pick = [&](const Vec &logits) {
        std::vector<double> sorted(logits);
        std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
        e.min_margin = std::min(e.min_margin, (sorted[0] - sorted[1]) / std::max(std::fabs(sorted[0]), 1e-9));
        return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    };
    e.tokens.push_back(pick(dec.logits(h)));
    bool ended = e.tokens.back() == eos, repeated = false;
    while (!ended && static_cast<int>(e.tokens.size()) < max_new) {
        e.tokens.push_back(pick(dec.logits(dec.feed(dec.embedding(e.tokens.back())))));
        if (e.tokens.back() == eos) {
            ended = true;
        } else if (transcribe::stop_on_repetition(e.tokens, "reference", TRANSCRIBE_LOG_DEBUG)) {
            repeated = true;
            break;
        }
    }
    if (repeated) {
        e.status = TRANSCRIBE_ERR_OUTPUT_REPETITION;
    } else if (!ended) {
        e.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
        transcribe::trim_repetition_at_budget_stop(e.tokens, "reference", TRANSCRIBE_LOG_DEBUG);
    }
    return e;
}

// Layers "dec.blocks.<l>.{norm_attn,norm_ffn}.weight", ".attn.{q,k,v,o,q_norm,k_norm}.weight" and
// ".ffn.{gate,up,down}.weight" of `values` (name -> record with `values`); a model without the q/k
// norms leaves them out.
template <class Map>
DecoderReference dec_blocks_decoder(const Map &values, int layers, const DecoderShape &shape, int64_t vocab) {
    const Lookup<Map> w{values};
    std::vector<DecoderLayerWeights> list;
    for (int i = 0; i < layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        list.push_back({&w.at(p + "norm_attn.weight"), &w.at(p + "norm_ffn.weight"), &w.at(p + "attn.q.weight"),
                        &w.at(p + "attn.k.weight"), &w.at(p + "attn.v.weight"), &w.at(p + "attn.o.weight"),
                        w(p + "attn.q_norm.weight"), w(p + "attn.k_norm.weight"), &w.at(p + "ffn.gate.weight"),
                        &w.at(p + "ffn.up.weight"), &w.at(p + "ffn.down.weight")});
    }
    return DecoderReference(shape, std::move(list), &w.at("dec.output_norm.weight"), &w.at("dec.token_embd.weight"),
                            vocab);
}

} // namespace tolva::test::reference
