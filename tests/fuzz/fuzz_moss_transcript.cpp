// Arbitrary model output through the speaker-transcript reader: the first eight bytes give the audio
// duration, the rest is the text. Whatever the markers and tags, the reader never fails, every time
// is complete (no segment ends before it starts), and the full text is the segments' texts joined.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/moss/transcript.h"

namespace {

#define check(ok)                                                                                       \
    do {                                                                                                \
        if (!(ok)) {                                                                                    \
            std::fprintf(stderr, "broken: %s\n", #ok);                                                \
            __builtin_trap();                                                                           \
        }                                                                                               \
    } while (0)

bool trimmed(const std::string &s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return s.empty() || (!space(s.front()) && !space(s.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int64_t duration = 0;
    if (size >= 8) {
        std::memcpy(&duration, data, 8);
        data += 8;
        size -= 8;
    }
    // A recording's length is never negative.
    if (duration < 0) duration = -(duration + 1);
    const std::string text(reinterpret_cast<const char *>(data), size);
    namespace mo = transcribe::moss;
    mo::Segments segments;
    mo::SpeakerSegments speakers;
    std::string full;
    if (!mo::parse_diarized_transcript(text, duration, segments, speakers, full)) {
        check(segments.empty() && speakers.empty() && full.empty());
        return 0;
    }
    check(!segments.empty());
    check(!speakers.empty() && speakers.size() <= segments.size());
    std::string joined;
    for (const auto &s : segments) {
        check(s.t0_ms >= 0);
        check(s.t1_ms >= s.t0_ms);
        check(trimmed(s.text));
        if (s.text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += s.text;
    }
    check(joined == full);
    for (const auto &s : speakers) {
        check(s.t0_ms >= 0 && s.t1_ms >= s.t0_ms);
        check(s.speaker >= 1);
    }
    // The policy keeps the lists consistent however the caller asks.
    for (int32_t diarize = 0; diarize <= 2; ++diarize) {
        transcribe_run_params p{};
        p.diarize = diarize;
        p.timestamps = diarize == 1 ? 0 : 1;
        mo::Segments segs = segments;
        mo::SpeakerSegments spk = speakers;
        mo::apply_result_policy(&p, segs, spk);
        check(segs.size() == segments.size());
        check(diarize == TRANSCRIBE_SWITCH_ON ? spk.size() == speakers.size() : spk.empty());
        for (const auto &s : segs) check(p.timestamps != 0 || (s.t0_ms == 0 && s.t1_ms == 0));
    }
    return 0;
}
