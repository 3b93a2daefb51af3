// The Granite answer read back: budget estimate, time tags, speaker turns and the result fields.
#include "arch/granite_speech/result.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace transcribe::granite {

namespace {

// Reads tagged answers with small scanners that try each position of the text and either recognise
// a whole tag or step on by one character. finalize chooses the reading from the same request
// predicates that shaped the prompt: timed words, speaker turns, or plain text with a single
// segment. If the tagged reading yields nothing, it falls through to plain text, so an answer is
// still returned. Malformed tags are not errors; they simply stay in the text. The character tests
// are plain ASCII and do not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Works on the half-open range [from, to). A range of spaces shrinks to an empty string, which
// callers treat as no text.
std::string trimmed(const std::string &s, size_t from, size_t to) {
    while (from < to && is_space(s[from])) ++from;
    while (to > from && is_space(s[to - 1])) --to;
    return s.substr(from, to - from);
}

// A time tag "[T:" spaces digits spaces "]" at i: its end and value. A count too large for a time in
// milliseconds after `wraps` restarts is no tag.
bool time_tag_at(const std::string &s, size_t i, int64_t wraps, size_t &end, int64_t &value) {
    // compare clips at the end of the string, so a tag cut off after "[T" fails here without
    // reading past the text.
    if (s.compare(i, 3, "[T:") != 0) return false;
    size_t j = i + 3;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || !is_digit(s[j])) return false;
    // The caller computes (wraps * 1000 + value) * 10 and may first raise wraps by one. This limit
    // leaves room for both, so that sum cannot overflow int64.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 10 - (wraps + 1) * 1000;
    int64_t v = 0;
    for (; j < s.size() && is_digit(s[j]); ++j) {
        // Tests before multiplying, so v itself never overflows. With a limit of 57 and v = 5, a
        // next digit 7 passes since (57 - 7) / 10 = 5, while 8 fails since (57 - 8) / 10 = 4.
        if (v > (limit - (s[j] - '0')) / 10) return false;
        v = v * 10 + (s[j] - '0');
    }
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ']') return false;
    // The outputs are written only once the whole tag has matched; `end` is the index just after
    // the bracket.
    end = j + 1;
    value = v;
    return true;
}

// A speaker tag "[Speaker N]" at i (0 < N <= INT32_MAX) with an optional ":" and one space after it.
bool speaker_tag_at(const std::string &s, size_t i, size_t &end, int32_t &speaker) {
    if (s.compare(i, 9, "[Speaker ") != 0) return false;
    size_t j = i + 9;
    if (j >= s.size() || !is_digit(s[j])) return false;
    // Held in 64 bits so that one more digit on a value up to INT32_MAX cannot overflow before the
    // range test.
    int64_t n = 0;
    for (; j < s.size() && is_digit(s[j]); ++j) {
        n = n * 10 + (s[j] - '0');
        if (n > std::numeric_limits<int32_t>::max()) return false;
    }
    // Zero is refused because split_speaker_turns uses speaker 0 for text before the first tag.
    if (n == 0 || j >= s.size() || s[j] != ']') return false;
    ++j;
    if (j < s.size() && s[j] == ':') {
        ++j;
        if (j < s.size() && s[j] == ' ') ++j;
    }
    // For "[Speaker 1]: yes" the digit is at 9, the bracket at 10, the colon at 11 and the space
    // at 12, so `end` is 13.
    end = j;
    speaker = static_cast<int32_t>(n);
    return true;
}

// Drops empty pieces and a lone "_". The caller still moves its clock past them: "_ [T:20] hi
// [T:45]" gives only "hi", from 200 to 450 ms.
void keep_word(WordList &words, std::string word, int64_t t0, int64_t t1) {
    if (word.empty() || word == "_") return;
    transcribe_session::WordEntry w;
    w.text = std::move(word);
    w.t0_ms = t0;
    w.t1_ms = t1;
    words.push_back(std::move(w));
}

// The fields every result target has.
template <class Target> void finalize(const GraniteModel &model, const transcribe_run_params *params,
                                      const std::string &text, int64_t duration_ms, Target &t) {
    // The raw text keeps its tags, whichever reading is chosen below.
    t.raw_text = text;
    if (word_timestamps_requested(model, params)) {
        // Cleared first because the parser appends to both lists.
        t.words.clear();
        t.segments.clear();
        t.full_text = parse_granite_word_timestamps(text, duration_ms, t.words, t.segments);
        // Text without any tag still yields one word spanning the clip, so the list is empty only
        // when there was nothing to keep.
        if (!t.words.empty()) {
            t.returned_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
            return;
        }
    }
    if (params != nullptr && diarize_requested(model, params) &&
        split_speaker_turns(text, t.segments, t.speaker_segments, t.full_text)) {
        t.returned_timestamp_kind = 0;
        return;
    }
    t.full_text = text;
    t.returned_timestamp_kind = 0;
    t.segments.clear();
    // The plain reading has one segment that ends at the clip length, or at 0 when the caller
    // knows no duration.
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    t.segments.push_back(std::move(seg));
}

} // namespace

// Needs both the model's feature bit and a parameter value of exactly 2, so asking a model without
// the feature is treated as not asking.
bool diarize_requested(const GraniteModel &model, const transcribe_run_params *params) {
    return params != nullptr && (model.features & (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION)) != 0 &&
           params->diarize == 2;
}

// Also requires task 0, so a translating run is never read as timed words even if it asks for
// them.
bool word_timestamps_requested(const GraniteModel &model, const transcribe_run_params *params) {
    return params != nullptr && model.caps.timestamps == TRANSCRIBE_TIMESTAMPS_WORD && params->task == 0 &&
           params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
}

// With a known duration per position it allows 12 tokens per second of audio: 300 positions of 100
// ms are 30 s, so 360 tokens, or 1080 with word tags. Without one it assumes a token per
// embedding.
int32_t granite_predicted_tokens(const GraniteModel &model, const transcribe_run_params *params, int64_t n_audio) {
    if (n_audio < 1) return 0;
    int64_t estimate = n_audio;
    if (model.ms_per_ctx_position > 0.0) {
        const double tokens = model.ms_per_ctx_position * static_cast<double>(n_audio) / 1000.0 * 12.0;
        // Capped while still a double, because converting an out-of-range double to an integer is
        // undefined.
        estimate = tokens > 0.0 ? static_cast<int64_t>(std::min(tokens, 2147483647.0)) : 0;
    }
    estimate = std::min<int64_t>(estimate, std::numeric_limits<int32_t>::max());
    if (word_timestamps_requested(model, params)) {
        estimate = std::min<int64_t>(estimate * 3, std::numeric_limits<int32_t>::max());
    }
    return static_cast<int32_t>(estimate);
}

// Each tag closes the text before it, and that text starts where the previous tag ended: "hello
// [T:45] world [T:82]" gives hello 0-450 ms and world 450-820 ms.
std::string parse_granite_word_timestamps(const std::string &text, int64_t duration_ms, WordList &words,
                                          SegmentList &segments) {
    const size_t first = words.size();
    int64_t wraps = 0, prev_value = -1, prev_ms = 0;
    size_t word_start = 0;
    for (size_t i = 0; i < text.size();) {
        size_t end = 0;
        int64_t value = 0;
        if (!time_tag_at(text, i, wraps, end, value)) {
            ++i;
            continue;
        }
        // 980 followed by 12 counts as one wrap, giving (1000 + 12) * 10 = 10120 ms. Equal values
        // are no wrap. After 1200, a 50 would give 10500 ms and is held at 12000.
        if (prev_value >= 0 && value < prev_value) ++wraps;
        // A count that restarts from above 1000 would step back in time; words never end before they start.
        const int64_t ms = std::max((wraps * 1000 + value) * 10, prev_ms);
        keep_word(words, trimmed(text, word_start, i), prev_ms, ms);
        prev_value = value;
        prev_ms = ms;
        i = word_start = end;
    }
    // Text after the last tag becomes one more word that runs to the clip end, or has zero length
    // if the last tag is already later.
    keep_word(words, trimmed(text, word_start, text.size()), prev_ms, std::max(prev_ms, duration_ms));
    std::string cleaned;
    for (size_t w = first; w < words.size(); ++w) {
        if (!cleaned.empty()) cleaned += ' ';
        cleaned += words[w].text;
    }
    if (words.size() > first) {
        transcribe_session::SegmentEntry seg;
        seg.text = cleaned;
        seg.t0_ms = words[first].t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.first_word = 0;
        seg.n_words = static_cast<int32_t>(words.size() - first);
        segments.push_back(std::move(seg));
    }
    return cleaned;
}

// "Hi [Speaker 1]: yes" gives segments for speaker 0 and speaker 1, the full text "Hi yes" and one
// speaker entry.
bool split_speaker_turns(const std::string &text, SegmentList &segments, SpeakerList &speakers,
                         std::string &full_text) {
    struct Turn {
        int32_t speaker;
        size_t from, to;
    };
    // Starts with an implicit turn for speaker 0 over the whole text; each tag found cuts the open
    // turn short and opens the next.
    std::vector<Turn> turns{{0, 0, text.size()}};
    for (size_t i = 0; i < text.size();) {
        size_t end = 0;
        int32_t speaker = 0;
        if (!speaker_tag_at(text, i, end, speaker)) {
            ++i;
            continue;
        }
        turns.back().to = i;
        turns.push_back({speaker, end, text.size()});
        i = end;
    }
    // Must stay ahead of the clears below: on false the caller goes on to fill the same fields
    // with plain text.
    if (turns.size() == 1) return false;
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const Turn &t : turns) {
        std::string part = trimmed(text, t.from, t.to);
        // An empty lead-in before the first tag is dropped, but a tagged speaker with no words
        // keeps an empty segment.
        if (t.speaker != 0 || !part.empty()) {
            if (!part.empty()) {
                if (!full_text.empty()) full_text += ' ';
                full_text += part;
            }
            transcribe_session::SegmentEntry seg;
            seg.text = std::move(part);
            seg.speaker = t.speaker;
            segments.push_back(std::move(seg));
        }
        // Speaker 0 gets no entry. The zeros and the NaN fill fields for which the tags supply no
        // figure.
        if (t.speaker > 0) speakers.push_back({0, 0, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

// Both overloads share one template, which only needs the session and the batch entry to have the
// same field names.
void finalize_granite_result(const GraniteModel &model, const transcribe_run_params *params, const std::string &text,
                             int64_t duration_ms, transcribe_session &target) {
    finalize(model, params, text, duration_ms, target);
}

void finalize_granite_result(const GraniteModel &model, const transcribe_run_params *params, const std::string &text,
                             int64_t duration_ms, transcribe_session::ResultSet &target) {
    finalize(model, params, text, duration_ms, target);
}

} // namespace transcribe::granite
