// Every failure of a diarization stream call ends the stream, in each diarizing family: refused audio
// is never spliced out of a stream that goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "family_model.h"
#include "nemotron3_diar/model_fixture.h"
#include "sortformer/model_fixture.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace {

// Writes a small model file for each of two diarizing families, loads it through the C interface
// and provokes a set of refused calls in the middle of a stream. After a refusal the segments must
// be gone, and both a further feed and a flush must be rejected until a new begin. One session
// serves all the refusals of a family, so the test also shows that a stream can be started again
// after it was ended this way.
struct ModelFree {
    void operator()(transcribe_model *m) const { transcribe_model_free(m); }
};
// Lets a unique_ptr free the session when a failed ASSERT leaves the test early.
struct DiarFree {
    void operator()(transcribe_diarize_session *s) const { transcribe_diarize_session_free(s); }
};

TEST(DiarizerStreams, ARefusedCallEndsTheStreamInEveryFamily) {
    tolva::test::TempDir dir;
    const struct {
        const char *family;
        std::function<bool(const std::string &)> write;
    } families[] = {
        {"sortformer",
         [](const std::string &p) { return tolva::test::sortformer::write_model(p, {}, nullptr); }},
        {"nemotron3_diar",
         [](const std::string &p) { return tolva::test::nemotron3_diar::write_model(p, {}, nullptr); }},
    };
    const std::vector<float> audio = tolva::test::noisy_sine(16000, 3);
    // The bad sample sits in the middle of the piece, so a check of the first or last value alone
    // would miss it.
    std::vector<float> with_nan(audio.begin(), audio.begin() + 1600);
    with_nan[800] = NAN;
    // Copied from the NaN version, but the same position is overwritten, so infinity is its one
    // bad value.
    std::vector<float> with_inf = with_nan;
    with_inf[800] = INFINITY;
    transcribe_diarize_params short_params;
    transcribe_diarize_params_init(&short_params);
    short_params.struct_size = 8;
    // Takes the session as an argument, because the table is built before a session exists and is
    // used again for the second family.
    const struct {
        const char *name;
        std::function<int(transcribe_diarize_session *)> call;
        int status;
    } refusals[] = {
        {"a NaN sample", [&](auto *s) { return transcribe_diarize_stream_feed(s, with_nan.data(), 1600); },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"an infinite sample", [&](auto *s) { return transcribe_diarize_stream_feed(s, with_inf.data(), 1600); },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"null samples with a count", [](auto *s) { return transcribe_diarize_stream_feed(s, nullptr, 1600); },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"a negative count", [&](auto *s) { return transcribe_diarize_stream_feed(s, audio.data(), -1600); },
         TRANSCRIBE_ERR_INVALID_ARG},
        {"a begin with a short parameter struct", [&](auto *s) { return transcribe_diarize_stream_begin(s, &short_params); },
         TRANSCRIBE_ERR_STRUCT_SIZE},
    };
    for (const auto &f : families) {
        const std::string path = dir.file(std::string(f.family) + ".gguf");
        ASSERT_TRUE(f.write(path)) << f.family;
        transcribe_model *raw = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK) << f.family;
        // Owned from here on, so a later ASSERT cannot leak the model.
        std::unique_ptr<transcribe_model, ModelFree> model(raw);
        transcribe_diarize_session_params sp;
        transcribe_diarize_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_diarize_session *s_raw = nullptr;
        ASSERT_EQ(transcribe_diarize_session_init(model.get(), &sp, &s_raw), TRANSCRIBE_OK) << f.family;
        // Declared after the model and therefore destroyed before it, the order the two need.
        std::unique_ptr<transcribe_diarize_session, DiarFree> s(s_raw);
        for (const auto &r : refusals) {
            const std::string what = std::string(f.family) + ", " + r.name;
            ASSERT_EQ(transcribe_diarize_stream_begin(s.get(), nullptr), TRANSCRIBE_OK) << what;
            // Half of the audio goes in first, so that the refusal hits a stream already under
            // way.
            ASSERT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data(), 8000), TRANSCRIBE_OK) << what;
            EXPECT_EQ(r.call(s.get()), r.status) << what;
            EXPECT_EQ(transcribe_diarize_n_segments(s.get()), 0) << what;
            // Offers exactly the audio that would come next. Accepting it would join the two
            // halves around the refused piece.
            EXPECT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data() + 8000, 8000), TRANSCRIBE_ERR_INVALID_ARG)
                << what << ": the stream has ended";
            EXPECT_EQ(transcribe_diarize_stream_flush(s.get()), TRANSCRIBE_ERR_INVALID_ARG) << what;
        }
        // A stream begun afresh runs to its end.
        ASSERT_EQ(transcribe_diarize_stream_begin(s.get(), nullptr), TRANSCRIBE_OK) << f.family;
        // Takes the full 16000 samples in one feed, after five streams on this session were cut
        // short.
        EXPECT_EQ(transcribe_diarize_stream_feed(s.get(), audio.data(), int(audio.size())), TRANSCRIBE_OK) << f.family;
        EXPECT_EQ(transcribe_diarize_stream_flush(s.get()), TRANSCRIBE_OK) << f.family;
    }
}

} // namespace
