// The encoder's input from the fixture's front end: three mel frames give one stacked frame (the odd
// last one dropped), a single frame gives none and status 1.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arch/granite_speech_nar/model.h"
#include "model_fixture.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;

// A sine with a small sawtooth of period 7 on top, computed from the sample index alone, so the
// direct mel call and the stacking call below see the same clip.
std::vector<float> tone(size_t n) {
    std::vector<float> pcm(n);
    for (size_t i = 0; i < n; ++i) pcm[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) + 0.01f * static_cast<float>(i % 7);
    return pcm;
}

TEST(GraniteNarFeatures, MelFramesStackInPairs) {
    ModelPtr m;
    ASSERT_EQ(load_recipe(ModelRecipe{}, m), 0);
    const transcribe::MelFrontend &mel = *static_cast<gn::GraniteNarModel &>(*m).mel;
    const struct {
        size_t samples;
        int32_t mel_frames, status, T;
    } cases[] = {{480, 3, TRANSCRIBE_OK, 1}, {300, 1, TRANSCRIBE_ERR_INVALID_ARG, 0}};
    // Stacking halves the frame count and rounds down: 480 samples give 3 mel frames and 3 / 2 = 1
    // stacked frame, 300 samples give 1 and 1 / 2 = 0.
    for (const auto &c : cases) {
        const std::vector<float> pcm = tone(c.samples);
        std::vector<float> feats;
        int32_t M = 0, N = 0;
        ASSERT_EQ(mel.compute(pcm.data(), pcm.size(), feats, M, N, 1, 0), TRANSCRIBE_OK);
        ASSERT_EQ(N, c.mel_frames) << c.samples;
        std::vector<float> stacked;
        // Starting at -1 shows that the refused clip's T of 0 was written by the call.
        int32_t T = -1;
        EXPECT_EQ(gn::compute_mel_encoder_input(mel, pcm.data(), static_cast<int64_t>(pcm.size()), 1, stacked, T),
                  c.status)
            << c.samples;
        EXPECT_EQ(T, c.T) << c.samples;
        if (c.T == 1) {
            ASSERT_EQ(stacked.size(), static_cast<size_t>(2 * M));
            // The mel output is stored band by band, with frame t of band b at b * N + t, while a
            // stacked frame holds all M bands of frame 0, then all M of frame 1.
            for (int b = 0; b < M; ++b) {
                EXPECT_EQ(stacked[static_cast<size_t>(b)], feats[static_cast<size_t>(b * N)]);
                EXPECT_EQ(stacked[static_cast<size_t>(M + b)], feats[static_cast<size_t>(b * N + 1)]);
            }
        }
    }
}

} // namespace
} // namespace tolva::test::granite_speech_nar
