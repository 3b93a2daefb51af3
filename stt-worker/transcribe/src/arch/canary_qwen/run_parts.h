// What the single and the batched run share: the scheduler, one utterance's encoder pass, the prompt
// around its audio and the published result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/canary_qwen/model.h"

namespace transcribe::canary_qwen {

// 0, or 8 when the scheduler cannot be made.
int ensure_scheduler(CanaryQwenSession &s, const CanaryQwenModel &m);

// Encodes `frames` band-major mel frames into T_audio projected vectors; logs its failures unless
// `quiet`. compute_us receives the encoder compute time.
int encode_utterance(CanaryQwenSession &s, const CanaryQwenModel &m, const float *mel, int frames, bool quiet,
                     std::vector<float> &audio, int &T_audio, int64_t &compute_us);

// Prefix ids, one locator per audio vector, suffix ids.
std::vector<int32_t> prompt_ids(const CanaryQwenModel &m, int T_audio);

// A result (the session's current one, or a batch entry): the text of the tokens (a final end token
// dropped) as full and raw text, in one segment over the whole audio of `count` samples.
template <class Result>
void publish_one(Result &r, const CanaryQwenModel &m, std::vector<int32_t> tokens, int count) {
    if (!tokens.empty() && tokens.back() == m.hp.eos_id) tokens.pop_back();
    const std::string text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
    r.full_text = text;
    r.raw_text = text;
    r.returned_timestamp_kind = 0;
    r.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = int64_t{count} * 1000 / m.hp.sample_rate;
    r.segments.assign(1, seg);
}

} // namespace transcribe::canary_qwen
