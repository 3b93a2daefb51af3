// Cutting a decoded window into timed segments, choosing where the next window starts, and the texts
// of a whisper result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::whisper {

struct WhisperSegmentResult {
    std::vector<transcribe_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> token_lists; // one per kept slice, for the next windows' prompts
    int32_t seek_advance = 0;                      // mel frames
    size_t kept = 0; // window tokens up to the end of the last kept slice; the tail is decoded again
};

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> &tokens, const Tokenizer &tokenizer,
                                              int64_t window_start_ms, int32_t window_frames, bool want_ts,
                                              int32_t timestamp_begin, int64_t vocab);

// The text tokens of ids[from, to) decoded and trimmed of ASCII white space; empty when none.
std::string whisper_segment_text(const Tokenizer &tokenizer, const int32_t *ids, size_t n, int32_t timestamp_begin,
                                 int64_t vocab);

// Text runs decoded as they are, each timestamp written as "<|seconds|>" with two decimals.
std::string whisper_decode_raw(const Tokenizer &tokenizer, const std::vector<int32_t> &tokens,
                               int32_t timestamp_begin);

// Trims spaces, tabs, line feeds and carriage returns at both ends.
std::string whisper_trim(const std::string &s);

} // namespace transcribe::whisper
