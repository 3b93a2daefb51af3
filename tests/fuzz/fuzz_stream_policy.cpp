// Streams of arbitrary hypotheses, committed counts and bytes (invalid UTF-8 included) through the
// stream text policy, and arbitrary probabilities through the diarization segment builder: the texts
// always stay consistent and nothing is read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/diarize.h"
#include "core/model.h"
#include "core/session.h"
#include "core/stream.h"

namespace {

// The model keeps a pointer to one of these two, so they have to outlive it. Bit 0 of the first
// byte picks which.
const transcribe::Arch kAgreement = {"fuzz"};
const transcribe::Arch kCounts = {"parakeet"};

// Prints the failed expression before trapping. The do/while wrapper makes it one statement, so it
// can stand in an if without braces.
#define check(ok)                                                                                       \
    do {                                                                                                \
        if (!(ok)) {                                                                                    \
            std::fprintf(stderr, "broken: %s\n", #ok);                                                \
            __builtin_trap();                                                                           \
        }                                                                                               \
    } while (0)

// Plays a whole stream through one session, so text committed by one hypothesis is still there for
// the next. Reads data[0] and data[1] unchecked: the caller must pass at least two bytes.
void fuzz_policy(const uint8_t *data, size_t size) {
    transcribe_model model;
    transcribe_session s;
    s.model = &model;
    model.arch = (data[0] & 1) ? &kCounts : &kAgreement;
    // Gives 0 to 2. For example, 0x05 selects kCounts by its low bit and policy 2 by the rest.
    s.commit_policy = (data[0] >> 1) % 3;
    s.agreement_window = data[1] % 33;
    size_t i = 2;
    while (i < size) {
        // One hypothesis: a committed token count, then text up to a 0xFF byte; pieces of 3 bytes.
        const uint8_t committed = data[i++];
        std::string text;
        while (i < size && data[i] != 0xFF) text.push_back(static_cast<char>(data[i++]));
        // Steps over the 0xFF separator. When the text ran to the end instead, i becomes size + 1,
        // which still counts as the end below.
        ++i;
        // Must be taken before the policy runs, since the growth check compares against it.
        const size_t committed_before = s.committed_text.size();
        s.full_text = text;
        s.has_result = (committed & 0x80) == 0;
        s.tokens.clear();
        for (size_t p = 0; p < text.size(); p += 3) {
            transcribe_session::TokenEntry t;
            // Cutting every 3 bytes can split a UTF-8 character between tokens. The first token
            // also carries a space that full_text lacks.
            t.text = (p == 0 ? " " : "") + text.substr(p, 3);
            s.tokens.push_back(t);
        }
        // The counts are not limited to what exists: 0x35 claims 5 tokens and 3 words while the
        // word list holds one.
        s.n_committed_tokens = committed & 0x0F;
        s.n_committed_words = (committed >> 4) & 0x03;
        s.words.assign(committed & 0x01, {});
        const bool final = i >= size;
        transcribe::apply_stream_text_policy(s, final);
        if (!s.has_result) {
            check(s.tentative_text.empty());
            continue;
        }
        // A negative length would wrap here, but the next check refuses it before len is used.
        const size_t len = static_cast<size_t>(s.committed_length);
        check(s.committed_length >= 0 && len <= s.full_text.size());
        if (final) {
            check(s.tentative_text.empty() && len == s.full_text.size());
        } else {
            check(s.tentative_text == s.full_text.substr(len));
            // Text once committed may not get shorter while the stream is open.
            check(s.committed_text.size() >= committed_before);
            // The cut may not land on a UTF-8 continuation byte. Length 0 is exempt because
            // arbitrary text can itself begin with one.
            check(len == 0 || len == s.full_text.size() || (static_cast<uint8_t>(s.full_text[len]) & 0xC0) != 0x80);
        }
    }
}

void fuzz_segments(const uint8_t *data, size_t size) {
    const int speakers = 1 + data[0] % 4;
    const double frame_ms = 0.5 + data[1];
    std::vector<float> probs;
    for (size_t i = 2; i < size; ++i) probs.push_back(data[i] / 255.0f);
    // Leftover values that do not fill a frame are ignored: 10 values for 3 speakers make 3
    // frames, pushed as 1 and then 2.
    const int frames = static_cast<int>(probs.size()) / speakers;
    transcribe::DiarizeSegmentBuilder b;
    b.reset();
    // Pushed in two blocks, closed, then the same in one go: the results agree.
    const int half = frames / 2;
    b.push(probs.data(), half, speakers, frame_ms);
    b.push(probs.data() + static_cast<size_t>(half) * speakers, frames - half, speakers, frame_ms);
    b.close();
    std::vector<transcribe::SpeakerSegmentEntry> split, whole;
    b.snapshot(split);
    transcribe::probs_to_segments(probs.data(), frames, speakers, frame_ms, whole);
    check(split.size() == whole.size());
    for (size_t i = 0; i < split.size(); ++i) {
        check(split[i].t0_ms == whole[i].t0_ms && split[i].t1_ms == whole[i].t1_ms);
        // Adding 1 to the end lets a segment have zero length but not a negative one.
        check(split[i].speaker == whole[i].speaker && split[i].t0_ms < split[i].t1_ms + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Three bytes leave two header bytes for either target, even after the 0xEE marker is removed.
    if (size < 3) return 0;
    if (data[0] == 0xEE) fuzz_segments(data + 1, size - 1);
    else fuzz_policy(data, size);
    return 0;
}
