// A double-precision voxtral_realtime written from the model's description: the causal convolution
// stem, encoder layers with causal sliding-window attention and NeoX rotary positions, the projector
// stacking encoder frames, the delay-conditioned feed-forward scales, and the decoder whose every
// position adds its audio embedding to its token embedding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "causal_lm_reference.h"
#include "conformer_reference.h"
#include "arch/voxtral_realtime/model.h"
#include "model_fixture.h"

namespace tolva::test::voxtral_realtime {

using reference::Seq;
using reference::Vec;
using Weights = std::map<std::string, TensorValues>;

struct EncoderStages {
    Seq embedder;            // [d, T_enc]
    std::vector<Seq> blocks; // each [d, T_enc]
    Seq enc_out;             // [d, T_enc]
    Seq proj;                // [hidden, n_tok]
};

// mel: frame-major, `frames` rows of dims.mels values.
Seq reference_stem(const Weights &w, const Dims &dims, const std::vector<float> &mel, int frames);
EncoderStages reference_encoder(const Weights &w, const Dims &dims, const std::vector<float> &mel, int frames);

// Column l: layer l's feed-forward norm weight scaled by 1 + ada_l(delay).
std::vector<reference::Host> reference_ada_scales(const Weights &w, const Dims &dims, int delay);

// The decoder with `ada` (kept alive by the caller; empty: the plain norms) in place of the
// feed-forward norms.
// `window` 0 attends the whole past, as the whole-clip run does; the stream attends dec_window.
reference::DecoderReference reference_decoder(const Weights &w, const Dims &dims,
                                              const std::vector<reference::Host> &ada, int window = 0);

// Greedy decoding of the prompt and audio rows (hidden values per row) as the whole-clip run does:
// the prompt, then one token per audio row until the end id or the last audio row. `logits` (may be
// null) receives every fed position's logits.
std::vector<int32_t> reference_greedy(const Weights &w, const Dims &dims, const std::vector<int32_t> &prompt,
                                      const std::vector<float> &audio, int32_t eos, int delay,
                                      std::vector<Vec> *logits = nullptr, int window = 0);

// The reference tokens of a clip: the model's front end over the padded clip, then the encoder and
// greedy decoder above.
std::vector<int32_t> reference_clip_tokens(const transcribe::voxtral_realtime::Model &m, const Weights &w,
                                           const Dims &dims, const std::vector<float> &clip, int delay,
                                           std::vector<Vec> *logits = nullptr, int window = 0);

// The small model with the end id's embedding row twice the row of `winner`: wherever `winner` would
// win, the end id's logit is twice its logit and wins instead.
ModelRecipe end_id_beats(int32_t winner);

} // namespace tolva::test::voxtral_realtime
