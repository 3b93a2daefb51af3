// Reading the Granite answer: the expected answer length, and the decoded text turned into the result
// (plain text with one segment, words timed by the model's centisecond tags, or speaker turns).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite_speech/model.h"
#include "core/session.h"
#include "transcribe.h"

namespace transcribe::granite {

inline constexpr const char *k_saa_instruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
    "before speaker turns.";

using WordList = std::vector<transcribe_session::WordEntry>;
using SegmentList = std::vector<transcribe_session::SegmentEntry>;
using SpeakerList = std::vector<SpeakerSegmentEntry>;

// True when the model attributes speakers and the run asks for it.
bool diarize_requested(const GraniteModel &model, const transcribe_run_params *params);
// True when the run asks for the word timestamps the model writes as tags.
bool word_timestamps_requested(const GraniteModel &model, const transcribe_run_params *params);

// The expected answer length for n audio embeddings, tripled when words carry time tags.
int32_t granite_predicted_tokens(const GraniteModel &model, const transcribe_run_params *params, int64_t n_audio);

// Words between "[T:<centiseconds>]" tags (a count that restarts lower has wrapped past 1000), one
// segment over them; the kept words joined by single spaces.
std::string parse_granite_word_timestamps(const std::string &text, int64_t duration_ms, WordList &words,
                                          SegmentList &segments);

// Turns between "[Speaker N]" tags, the text before the first one spoken by speaker 0. False, and
// nothing touched, when the text has no tag.
bool split_speaker_turns(const std::string &text, SegmentList &segments, SpeakerList &speakers,
                         std::string &full_text);

// The decoded text into the session's current result or into one batch entry.
void finalize_granite_result(const GraniteModel &model, const transcribe_run_params *params, const std::string &text,
                             int64_t duration_ms, transcribe_session &target);
void finalize_granite_result(const GraniteModel &model, const transcribe_run_params *params, const std::string &text,
                             int64_t duration_ms, transcribe_session::ResultSet &target);

} // namespace transcribe::granite
