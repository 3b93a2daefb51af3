// The speaker transcript the moss model writes: time markers ("[1.25]") and speaker tags ("[S2]")
// delimit turns. Parsing it gives the plain text, one segment and one speaker segment per turn; the
// caller's diarization and timestamp choices then decide what stays. Host code only: it reads model
// output, so every malformed marker or tag stays text and nothing here can fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"
#include "transcribe.h"

namespace transcribe::moss {

using Segments = std::vector<transcribe_session::SegmentEntry>;
using SpeakerSegments = std::vector<SpeakerSegmentEntry>;

// True when at least one speaker turn was found; the three outputs are then replaced, otherwise left
// untouched.
bool parse_diarized_transcript(const std::string &text, int64_t duration_ms, Segments &segments,
                               SpeakerSegments &speaker_segments, std::string &full_text);

bool diarize_resolves_on(const transcribe_run_params *params);
// Speakers go unless diarization is on; times go when the caller asked for none.
void apply_result_policy(const transcribe_run_params *params, Segments &segments, SpeakerSegments &speaker_segments);
int32_t returned_timestamp_kind(const transcribe_run_params *params);

// The result fields one transcript fills.
struct TranscriptResult {
    Segments &segments;
    SpeakerSegments &speaker_segments;
    std::string &full_text;
    std::string &raw_text;
    int32_t &timestamp_kind;
};

// The parsed turns under the caller's policy, or, without any speaker tag, the whole text as one
// untimed segment.
void install_transcript(const transcribe_run_params *params, const std::string &text, int64_t duration_ms,
                        const TranscriptResult &out);

} // namespace transcribe::moss
