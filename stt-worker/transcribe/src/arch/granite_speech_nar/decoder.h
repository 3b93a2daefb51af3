// The language model's single pass: audio embeddings then the hypothesis with insertion slots, read
// bidirectionally (no cache, no mask) by the Granite blocks with the family's four multipliers.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech_nar/model.h"
#include "ggml.h"

namespace transcribe::granite_nar {

struct ForwardBuild {
    ggml_tensor *audio_in = nullptr;    // "dec.audio_in" F32 [dec_hidden, n_audio]
    ggml_tensor *text_ids = nullptr;    // "dec.text_ids" I32 [n_text]
    ggml_tensor *positions = nullptr;   // "dec.positions" I32 [n_audio + n_text]
    ggml_tensor *flat_embeds = nullptr; // "dec.flat_embeds" [dec_hidden, n_audio + n_text], before the multiplier
    ggml_tensor *logits = nullptr;      // "dec.text_logits" [vocab, n_text]; only when asked for
    std::vector<ggml_tensor *> argmax;  // otherwise one I32 tensor per chunk of text positions, in order
    int32_t n_audio = 0, n_text = 0, n_total = 0;
    ggml_cgraph *graph = nullptr;
};

// With `logits` the scaled logits of the text positions, else their argmax in chunks. No graph (after a
// logged line) when either count is not positive.
ForwardBuild build_forward_graph(ggml_context *ctx, const GraniteNarWeights &w, const GraniteNarHParams &hp,
                                 int32_t n_audio, int32_t n_text, bool flash, bool logits);

} // namespace transcribe::granite_nar
