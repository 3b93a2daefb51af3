/*
 * Computes the double-precision logits that the run tests compare the engine's predictions with.
 * The model's sizes and multipliers fill a decoder shape, audio rows and embedded text ids form
 * one sequence, and a single unmasked pass turns it into states, of which only the text ones
 * become logits.
 */
#include "lm_reference.h"

#include "lm_greedy.h"

namespace tolva::test::granite_speech_nar {

std::vector<Vec> reference_text_logits(const Weights &w, const Dims &d, const std::vector<float> &audio,
                                       const std::vector<int32_t> &text_ids) {
    reference::DecoderShape shape;
    shape.n_embd = d.dec_hidden;
    shape.n_head = d.dec_heads;
    shape.n_kv_head = d.dec_kv_heads;
    shape.head_dim = d.dec_head_dim;
    shape.n_ff = d.dec_intermediate;
    shape.rms_eps = 1e-5;
    shape.rope_theta = 10000.0;
    shape.attn_scale = d.attn_mult;
    shape.residual_scale = d.residual_mult;
    const auto V = static_cast<int64_t>(vocab_of(ModelRecipe{}).size());
    reference::DecoderReference dec = reference::dec_blocks_decoder(w, d.dec_layers, shape, V);

    const size_t D = static_cast<size_t>(d.dec_hidden);
    std::vector<Vec> rows;
    for (size_t a = 0; a + D <= audio.size(); a += D) rows.emplace_back(audio.begin() + a, audio.begin() + a + D);
    for (int32_t id : text_ids) rows.push_back(dec.embedding(id));
    // Audio rows are scaled as well, so a caller with finished projector output must divide it by
    // this multiplier first.
    for (Vec &r : rows)
        for (double &v : r) v *= d.emb_mult;
    const std::vector<Vec> states = dec.feed_unmasked(rows);

    std::vector<Vec> logits;
    // Text rows come last: with 6 audio and 8 text rows this reads states 6 to 13.
    for (size_t t = states.size() - text_ids.size(); t < states.size(); ++t) {
        Vec l = dec.logits(states[t]);
        if (d.logits_scaling > 0 && d.logits_scaling != 1.0f)
            for (double &v : l) v /= d.logits_scaling;
        logits.push_back(std::move(l));
    }
    return logits;
}

} // namespace tolva::test::granite_speech_nar
