// What the offline run decides before and after decoding: whether a long pass encodes with the
// windowed hyper-parameters, which decoded tokens are dropped from a transcript, and the transcript's
// whitespace.
#pragma once

#include <cstdint>
#include <string>

#include "arch/parakeet/model.h"

namespace transcribe::parakeet {

// The full-attention limit in seconds from a text: 120 for null or empty text, and (with a warning)
// for anything that is not wholly a finite number >= 0.
double parse_full_attention_max_seconds(const char *text);
// The same from TRANSCRIBE_PARAKEET_FULL_ATTENTION_MAX_S.
double offline_full_attention_max_seconds();
// Whether a pass of `samples` encodes with the windowed set: only models that have one, and only past
// both the limit and 256 encoder frames.
bool offline_runs_windowed(const ParakeetModel &m, int64_t samples, double limit_seconds);
const ParakeetHParams &offline_hparams(const ParakeetModel &m, int64_t samples, double limit_seconds);

// The tokenizer's own strippable specials, and pieces that are language tags ("<en-US>").
bool is_strippable_special(const Tokenizer &tokenizer, int32_t id);

// Thins a finished result to what the timestamp kind asks for (0 none, 2 segment, 3 word, 4 token)
// and records the kind: tokens and words go when not asked for, with the ranges that point at them.
void apply_timestamp_kind(transcribe_session &s, int32_t kind);

// Runs of spaces (0x20) become one, and leading and trailing spaces go; other white space stays.
void normalize_transcript_whitespace(std::string &text);

} // namespace transcribe::parakeet
