// Copies of stored result entries into the caller's structs, shared by the single and batch getters.
#pragma once

#include "core/session.h"
#include "transcribe.h"

namespace transcribe {

// The text pointer borrows the entry's own string: it holds only until the entry is changed or
// destroyed, for example by clear_result, so a caller who needs it longer must copy it.
inline void fill(transcribe_segment &o, const transcribe_session::SegmentEntry &e) {
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.first_word = e.first_word;
    o.n_words = e.n_words;
    o.first_token = e.first_token;
    o.n_tokens = e.n_tokens;
    o.text = e.text.c_str();
    o.speaker = e.speaker;
}
inline void fill(transcribe_word &o, const transcribe_session::WordEntry &e) {
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.segment = e.segment;
    o.first_token = e.first_token;
    o.n_tokens = e.n_tokens;
    o.text = e.text.c_str();
}
// The argument types pick the overload, so a getter makes the same fill call for every kind of
// entry. Here too the text is borrowed.
inline void fill(transcribe_token &o, const transcribe_session::TokenEntry &e) {
    o.id = e.id;
    o.p = e.p;
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.segment = e.segment;
    o.word = e.word;
    o.text = e.text.c_str();
}
inline void fill(transcribe_speaker_segment &o, const SpeakerSegmentEntry &e) {
    o.t0_ms = e.t0_ms;
    o.t1_ms = e.t1_ms;
    o.speaker = e.speaker;
    o.confidence = e.confidence;
}

} // namespace transcribe
