// Any bytes as a Granite answer: the time-tag and speaker-turn readers never crash, keep their words
// and turns in order with no word ending before it starts, and their full text is what they kept.
#include <cstddef>
#include <cstdint>
#include <string>

#include "arch/granite_speech/result.h"

namespace gr = transcribe::granite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int64_t duration_ms = size > 0 ? data[0] * 100 : 0;

    gr::WordList words;
    gr::SegmentList segments;
    const std::string cleaned = gr::parse_granite_word_timestamps(text, duration_ms, words, segments);
    std::string joined;
    int64_t last = 0;
    for (const auto &w : words) {
        if (w.text.empty() || w.text == "_" || w.t1_ms < w.t0_ms || w.t0_ms < last) __builtin_trap();
        last = w.t0_ms;
        if (!joined.empty()) joined += ' ';
        joined += w.text;
    }
    if (joined != cleaned || segments.size() != (words.empty() ? 0u : 1u)) __builtin_trap();
    if (!segments.empty() && (segments[0].t0_ms != words.front().t0_ms || segments[0].t1_ms != words.back().t1_ms ||
                              segments[0].text != cleaned))
        __builtin_trap();

    gr::SegmentList turns;
    gr::SpeakerList speakers;
    std::string full = "untouched";
    if (gr::split_speaker_turns(text, turns, speakers, full)) {
        std::string kept;
        size_t n_speakers = 0;
        for (const auto &t : turns) {
            if (t.speaker < 0) __builtin_trap();
            if (t.speaker > 0) ++n_speakers;
            if (t.text.empty()) continue;
            if (!kept.empty()) kept += ' ';
            kept += t.text;
        }
        if (kept != full || n_speakers != speakers.size()) __builtin_trap();
    } else if (full != "untouched" || !turns.empty()) {
        __builtin_trap();
    }
    return 0;
}
