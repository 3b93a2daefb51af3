/*
 * Turns the text the model wrote into timed speaker turns and fills the result fields from them.
 * The parser walks the text once, recognising markers and tags while a scanner collects turns,
 * then fills in the times that the markers left out. The caller's policy runs last, on finished
 * segments, so it can blank speakers and times without affecting the parse. When no speaker tag is
 * found, the whole text becomes a single segment instead. No state is kept between calls.
 */
#include "arch/moss/transcript.h"

#include <cmath>
#include <limits>

namespace transcribe::moss {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A time marker "[<seconds>(.<fraction>)]" at `pos` (its "["): the value in milliseconds, rounded on
// the fourth fraction digit, and the position after "]".
bool try_time(const std::string &s, size_t pos, int64_t &ms, size_t &end) {
    const size_t n = s.size();
    size_t i = pos + 1;
    if (i >= n || !is_digit(s[i])) return false;
    int64_t seconds = 0;
    for (; i < n && is_digit(s[i]); ++i) {
        // At this limit the next step gives at most 9223372036854775799, which still fits in
        // int64_t; one step further could overflow, so longer numbers are refused.
        if (seconds > 922337203685477579LL) return false;
        seconds = seconds * 10 + (s[i] - '0');
    }
    if (i >= n) return false;
    int64_t fraction = 0;
    int fraction_digits = 0;
    bool round_up = false;
    if (s[i] == '.') {
        ++i;
        if (i >= n || !is_digit(s[i])) return false;
        for (int k = 0; i < n && is_digit(s[i]); ++i, ++k) {
            if (k < 3) {
                fraction = fraction * 10 + (s[i] - '0');
                ++fraction_digits;
            } else if (k == 3) {
                round_up = s[i] >= '5';
            }
        }
    }
    if (i >= n || s[i] != ']') return false;
    // Scales short fractions to milliseconds: ".5" reads as 5 with one digit and becomes 500.
    for (; fraction_digits < 3; ++fraction_digits) fraction *= 10;
    // Leaves room for the rounding unit added below, so the sum cannot exceed the int64_t maximum.
    if (seconds > (9223372036854775806LL - fraction) / 1000) return false;
    // "[1.2345]" gives 1000 + 234 + 1 = 1235, and "[1.9996]" carries into the seconds as 2000.
    // Digits after the fourth are skipped. Both outputs are written only on success.
    ms = seconds * 1000 + fraction + (round_up ? 1 : 0);
    end = i + 1;
    return true;
}

// A speaker tag "[S<n>]" at `pos` with n from 1 to INT32_MAX, and the position after "]".
bool try_speaker(const std::string &s, size_t pos, int32_t &speaker, size_t &end) {
    const size_t n = s.size();
    if (pos >= n || s[pos] != '[' || pos + 2 >= n || s[pos + 1] != 'S' || !is_digit(s[pos + 2])) return false;
    int64_t value = 0;
    bool too_big = false;
    size_t i = pos + 2;
    for (; i < n && is_digit(s[i]); ++i) {
        // Accumulation stops once the value passes INT32_MAX, so a long run of digits cannot
        // overflow while the loop still finds its end.
        if (!too_big) value = value * 10 + (s[i] - '0');
        if (value > std::numeric_limits<int32_t>::max()) too_big = true;
    }
    // Zero is refused because speaker 0 stands for "no speaker" in the results.
    if (i >= n || s[i] != ']' || too_big || value == 0) return false;
    speaker = static_cast<int32_t>(value);
    end = i + 1;
    return true;
}

std::string trimmed(const std::string &s) {
    const char *space = " \t\n\r";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// One speaker's stretch of text. A time of -1 means the transcript gave none; complete_times
// replaces it before the turn is returned.
struct Turn {
    int64_t start = -1;
    int64_t end = -1;
    int32_t speaker = 0;
    std::string text;
};

// Collects text into the open turn, or into `loose` while no turn is open.
struct Scanner {
    bool open = false;
    Turn turn;
    std::string loose;
    std::vector<Turn> turns;

    std::string &current() { return open ? turn.text : loose; }
    void close(int64_t end) {
        if (!open) return;
        turn.end = end;
        turns.push_back(std::move(turn));
        // Resets the moved-from turn, since start() sets neither the text nor the end time and
        // relies on finding them at their defaults.
        turn = Turn{};
        open = false;
    }
    void start(int64_t start, int32_t speaker) {
        turn.start = start;
        turn.speaker = speaker;
        open = true;
    }
};

// Needs at least one turn. For "[S1]a[S2]b" with a duration of 5000, both starts become 0, the
// second turn ends at 5000 and the first at the second's start, giving 0-0 and 0-5000.
void complete_times(std::vector<Turn> &turns, int64_t duration_ms) {
    if (turns.front().start < 0) turns.front().start = 0;
    for (size_t i = 1; i < turns.size(); ++i) {
        Turn &t = turns[i];
        const Turn &prev = turns[i - 1];
        if (t.start < 0) t.start = prev.end >= 0 ? prev.end : prev.start;
        if (t.start < 0) t.start = 0;
    }
    for (size_t i = turns.size(); i-- > 0;) {
        Turn &t = turns[i];
        if (t.end < 0) t.end = i + 1 < turns.size() ? turns[i + 1].start : duration_ms;
        // Markers may run backwards; raising the end to the start keeps every turn's length at
        // zero or more.
        if (t.end < t.start) t.end = t.start;
    }
}

} // namespace

bool parse_diarized_transcript(const std::string &text, int64_t duration_ms, Segments &segments,
                               SpeakerSegments &speaker_segments, std::string &full_text) {
    Scanner sc;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (text[i] != '[') {
            sc.current() += text[i++];
            continue;
        }
        int64_t ta = 0;
        size_t j = 0;
        int32_t speaker = 0;
        size_t after = 0;
        if (try_time(text, i, ta, j)) {
            int64_t tb = 0;
            size_t k = 0;
            if (try_speaker(text, j, speaker, after)) {
                // A single time before a tag both ends the previous turn and starts the new one.
                sc.close(ta);
                sc.start(ta, speaker);
                i = after;
            } else if (try_time(text, j, tb, k) && try_speaker(text, k, speaker, after)) {
                if (sc.open) {
                    // With two times before a tag, the first ends the open turn and the second
                    // starts the next, which leaves a gap between them.
                    sc.close(ta);
                    sc.start(tb, speaker);
                    i = after;
                } else {
                    // With no turn to end, the first time is plain text. Advancing only to the
                    // second lets the next pass read it together with its tag.
                    sc.loose.append(text, i, j - i);
                    i = j;
                }
            } else if (j == n && sc.open) {
                // A time that is the very last thing in the text ends the open turn; elsewhere a
                // time without a tag stays text.
                sc.close(ta);
                i = j;
            } else {
                sc.current().append(text, i, j - i);
                i = j;
            }
        } else if (try_speaker(text, i, speaker, after)) {
            sc.close(-1);
            sc.start(-1, speaker);
            i = after;
        } else {
            // Only the bracket is consumed, so a valid marker starting right after it is still
            // found.
            sc.current() += '[';
            ++i;
        }
    }
    sc.close(-1);
    // Returns before the outputs are cleared, and keeps complete_times from running on an empty
    // list.
    if (sc.turns.empty()) return false;
    complete_times(sc.turns, duration_ms);

    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    // Text outside any turn goes in front as one segment that ends where the first turn starts. It
    // gets no speaker segment, so `segments` can hold one entry more than `speaker_segments`.
    const std::string loose = trimmed(sc.loose);
    if (!loose.empty()) {
        transcribe_session::SegmentEntry seg;
        seg.text = loose;
        seg.t0_ms = 0;
        seg.t1_ms = sc.turns.front().start;
        segments.push_back(std::move(seg));
        full_text = loose;
    }
    for (const Turn &t : sc.turns) {
        transcribe_session::SegmentEntry seg;
        seg.text = trimmed(t.text);
        seg.t0_ms = t.start;
        seg.t1_ms = t.end;
        seg.speaker = t.speaker;
        // A turn without words adds no separator to the full text but still yields its segment and
        // speaker segment.
        if (!seg.text.empty()) {
            if (!full_text.empty()) full_text += ' ';
            full_text += seg.text;
        }
        segments.push_back(std::move(seg));
        speaker_segments.push_back({t.start, t.end, t.speaker, std::numeric_limits<float>::quiet_NaN()});
    }
    return true;
}

// Null params and every switch value other than TRANSCRIBE_SWITCH_ON count as off.
bool diarize_resolves_on(const transcribe_run_params *params) {
    return params != nullptr && params->diarize == TRANSCRIBE_SWITCH_ON;
}

void apply_result_policy(const transcribe_run_params *params, Segments &segments, SpeakerSegments &speaker_segments) {
    if (!diarize_resolves_on(params)) {
        speaker_segments.clear();
        for (auto &s : segments) s.speaker = 0;
    }
    if (params == nullptr || params->timestamps == 0) {
        for (auto &s : segments) s.t0_ms = s.t1_ms = 0;
        for (auto &s : speaker_segments) s.t0_ms = s.t1_ms = 0;
    }
}

// Tests the same condition as apply_result_policy, so the kind is 0 exactly when that function
// zeroes the times.
int32_t returned_timestamp_kind(const transcribe_run_params *params) {
    return params != nullptr && params->timestamps != 0 ? 2 : 0;
}

void install_transcript(const transcribe_run_params *params, const std::string &text, int64_t duration_ms,
                        const TranscriptResult &out) {
    // Set before parsing so that both outcomes keep the text with its markers.
    out.raw_text = text;
    if (parse_diarized_transcript(text, duration_ms, out.segments, out.speaker_segments, out.full_text)) {
        apply_result_policy(params, out.segments, out.speaker_segments);
        out.timestamp_kind = returned_timestamp_kind(params);
        return;
    }
    out.full_text = text;
    out.timestamp_kind = 0;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms;
    out.segments.push_back(std::move(seg));
}

} // namespace transcribe::moss
