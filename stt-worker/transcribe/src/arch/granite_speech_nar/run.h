// The granite_speech_nar run: front end, encoder with its window hypothesis, projector, one
// language-model pass over the audio and the hypothesis with insertion slots, collapse, one segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/model.h"
#include "transcribe.h"

namespace transcribe::granite_nar {

// The whole transcription; the run parameters are not consulted.
int run(transcribe_session *session, const float *samples, int n_samples, const transcribe_run_params *params);

// The positions the language model may read: the session's n_ctx when set below the model's limit.
int32_t context_limit(const GraniteNarSession &s, const GraniteNarHParams &hp);
// 17 (with its line) when n_audio + n_text exceeds the limit, else 0.
int check_context(int32_t n_audio, int32_t n_text, int32_t limit);

// The language-model pass over the session's audio embeddings (already divided by the embedding
// multiplier) and `text_ids`; the collapsed predictions in `tokens`. With `logits` (the run asks for
// them while tensors are dumped) the whole [vocab, n_text] matrix is formed and dumped, else only the
// argmax chunk by chunk. Needs the session's scheduler; 0 or a status.
int predict_tokens(GraniteNarSession &s, const GraniteNarModel &m, const std::vector<int32_t> &text_ids, bool logits,
                   std::vector<int32_t> &tokens);

// Makes the session's scheduler over the model's backends on first use; 0 or 8.
int ensure_scheduler(GraniteNarSession &s, const GraniteNarModel &m);

// The result: `text` as the full text (and the raw text after a full run), one segment over the
// n_samples of input, no timestamps.
void publish_result(GraniteNarSession &s, const std::string &text, bool full_run, int64_t n_samples,
                    int32_t sample_rate);

} // namespace transcribe::granite_nar
