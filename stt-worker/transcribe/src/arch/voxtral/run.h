// The voxtral runs. The single run encodes the audio window by window, builds the chat prompt around
// one placeholder per audio token, prefills it (in chunks when it is long) and decodes greedily,
// widening the attended cache as the output grows. Its pieces are public so that a batch can reuse
// them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/model.h"
#include "arch/voxtral/prompt.h"
#include "transcribe.h"

namespace transcribe::voxtral {

int run(transcribe_session *session, const float *samples, int count, const transcribe_run_params *params);

// Utterances that the batched graphs can serve share one encoder graph over all their windows, one
// prefill and one step loop; other batches run utterance by utterance.
int run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
              const transcribe_run_params *params);

// The context a run may use: the session's request when positive, at most the model's positions.
int32_t run_context(const VoxtralSession &s, const VoxtralHParams &hp);

// Tokens a transcription may generate, the prefill's token included: the audio tokens, at least the
// generation reserve, at most what the context leaves after the prompt.
int32_t transcription_budget(int64_t n_audio, int32_t n_ctx, int64_t prompt_len);

// The session's scheduler over the model's backends, made on first use: 0 or 8.
int ensure_scheduler(VoxtralSession &s, const VoxtralModel &m);

// The clip padded to whole windows, one spectrogram, then the encoder and projector window by window
// into the session's audio embeddings; n_audio receives windows x tokens per window.
int encode_windows(VoxtralSession &s, const VoxtralModel &m, const float *samples, int64_t count, bool dumps,
                   int64_t &n_audio);

// The prompt the run parameters ask for: an instruction (translation or the caller's own) or a
// transcription with the run's language hint.
int build_run_prompt(const VoxtralModel &m, const transcribe_run_params *params, int64_t n_audio, Prompt &out);

// The prompt into the session's cache (which must hold it), in one graph or in chunks when it is
// longer than the prefill chunk; the last row's logits.
int prefill_prompt(VoxtralSession &s, const VoxtralModel &m, const Prompt &prompt, int n_audio, bool dumps,
                   std::vector<float> &logits);

struct Decoded {
    std::vector<int32_t> tokens; // the prefill's token first; a final end token kept
    bool truncated = false;
    bool repetition = false;
};

// Greedy steps after a prompt of T rows whose first token is already in `d`: at most `budget` tokens
// in all; the attended length starts from `expected` output tokens and doubles up to n_ctx, growing
// the cache when it is too short. 0, 4, 7, 8 or 13.
int decode_steps(VoxtralSession &s, const VoxtralModel &m, int T, int32_t n_ctx, int32_t budget, int32_t expected,
                 bool dumps, Decoded &d);

// The text of `tokens` (a final end token dropped): raw, and without surrounding white space as the
// full text and one segment over the `count` samples.
template <class Result>
void publish(Result &r, const VoxtralModel &m, std::vector<int32_t> tokens, int64_t count);

std::string trimmed(const std::string &text);

template <class Result>
void publish(Result &r, const VoxtralModel &m, std::vector<int32_t> tokens, int64_t count) {
    if (!tokens.empty() && tokens.back() == m.hp.eos_token_id) tokens.pop_back();
    r.raw_text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    r.full_text = trimmed(r.raw_text);
    r.returned_timestamp_kind = 0;
    r.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = r.full_text;
    seg.t0_ms = 0;
    seg.t1_ms = count * 1000 / m.hp.frontend_sample_rate;
    r.segments.assign(1, seg);
}

} // namespace transcribe::voxtral
