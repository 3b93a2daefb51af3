// The encoder's host inputs: stacked log-mel frames with deltas (frame counts, padding, the edges),
// the position rows and the block and frame masks.
#include <gtest/gtest.h>

#include <vector>

#include "arch/granite_speech5_ctc/model.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::granite5_ctc {
namespace {

namespace g5 = transcribe::granite5_ctc;

struct Loaded {
    ModelPtr model;
    explicit Loaded(const ModelRecipe &recipe = {}) {
        TempDir dir;
        const std::string path = dir.file("m.gguf");
        EXPECT_TRUE(write_model(path, recipe, nullptr));
        EXPECT_EQ(load_model(path, model), TRANSCRIBE_OK);
    }
    const g5::Granite5CtcModel &m() const { return static_cast<const g5::Granite5CtcModel &>(*model); }
};

// The stacked frames the front end's first `frames` frames of `x` give: per stacked frame, two frames
// of mel values each followed by its deltas, the first and last frame repeated at the edges.
std::vector<float> expected_stack(const transcribe::MelFrontend &mel, const std::vector<float> &x, int frames) {
    std::vector<float> f;
    int32_t M = 0, T = 0;
    EXPECT_EQ(mel.compute(x.data(), x.size(), f, M, T, 1, frames), TRANSCRIBE_OK);
    const auto v = [&](int m, int t) { return f[static_cast<size_t>(m * T + t)]; };
    std::vector<float> out;
    for (int t = 0; t < frames; ++t) {
        const int next = t + 1 < frames ? t + 1 : t, prev = t > 0 ? t - 1 : t;
        for (int m = 0; m < M; ++m) out.push_back(v(m, t));
        for (int m = 0; m < M; ++m) out.push_back((v(m, next) - v(m, prev)) * 0.5f);
    }
    return out;
}

TEST(Granite5CtcFeatures, FrameCountsPaddingAndEdgeDeltas) {
    const Loaded f;
    const std::vector<float> x = noisy_sine(1000, 3);
    const struct {
        int samples;
        int stacked;
        int padded_to; // the samples the front end sees
        int mel_frames; // frames the front end gives for them, before the surplus is dropped
    } cases[] = {{1000, 3, 1000, 7}, {800, 3, 801, 6}, {480, 2, 481, 4}, {479, 1, 479, 3}, {481, 2, 481, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> seen(x.begin(), x.begin() + c.samples);
        seen.resize(static_cast<size_t>(c.padded_to), 0.0f);
        EXPECT_EQ(f.m().mel->n_frames_for(seen.size()), c.mel_frames);
        std::vector<float> got;
        int frames = -1;
        ASSERT_EQ(g5::compute_encoder_input(*f.m().mel, f.m().hp, x.data(), c.samples, 1, got, frames), TRANSCRIBE_OK);
        EXPECT_EQ(frames, c.stacked);
        const std::vector<float> want = expected_stack(*f.m().mel, seen, 2 * c.stacked);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    }
}

TEST(Granite5CtcFeatures, ShortClipsAndMismatchedShapesAreRefused) {
    const Loaded f;
    const std::vector<float> x = noisy_sine(1000, 4);
    std::vector<float> out;
    int frames = -1;
    for (int n : {0, 100, 159}) {
        EXPECT_EQ(g5::compute_encoder_input(*f.m().mel, f.m().hp, x.data(), n, 1, out, frames),
                  TRANSCRIBE_ERR_INVALID_ARG)
            << n;
    }
    EXPECT_EQ(g5::compute_encoder_input(*f.m().mel, f.m().hp, nullptr, 1000, 1, out, frames), TRANSCRIBE_ERR_INVALID_ARG);

    g5::Granite5CtcHParams wide = f.m().hp;
    wide.input_dim = 30;
    LogCapture log;
    EXPECT_EQ(g5::compute_encoder_input(*f.m().mel, wide, x.data(), 1000, 1, out, frames), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "granite5_ctc: stacked width 32 != encoder input_dim 30"));

    // A front end's own refusal comes back as it is: uncentred framing gives fewer frames than the
    // stack needs, and the front end refuses to normalise over frames it does not have.
    ModelRecipe uncentred;
    uncentred.overrides["stt.frontend.pad_mode"] = std::string("none");
    const Loaded g(uncentred);
    EXPECT_EQ(g5::compute_encoder_input(*g.m().mel, g.m().hp, x.data(), 1000, 1, out, frames),
              TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(frames, 0);
}

TEST(Granite5CtcHostInputs, PositionRowsCoverTheDistancesOfABlock) {
    EXPECT_EQ(g5::precompute_pos_rows(4, 4), (std::vector<int32_t>{7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(g5::precompute_pos_rows(3, 10), (std::vector<int32_t>{12, 11, 10, 9, 8}));
    EXPECT_EQ(g5::precompute_pos_rows(1, 0), (std::vector<int32_t>{0}));
}

TEST(Granite5CtcHostInputs, PadMaskHidesTheKeysPastEachUtterance) {
    constexpr float kClosed = -1e30f;
    // T 10 with context 4: three blocks, the last with keys 2 and 3 hidden for every query row.
    const std::vector<float> one = g5::precompute_pad_mask(4, 10, {});
    ASSERT_EQ(one.size(), 3u * 16u);
    for (int blk = 0; blk < 3; ++blk)
        for (int q = 0; q < 4; ++q)
            for (int c = 0; c < 4; ++c) {
                const bool hidden = blk == 2 && c >= 2;
                EXPECT_EQ(one[static_cast<size_t>((blk * 4 + q) * 4 + c)], hidden ? kClosed : 0.0f)
                    << blk << " " << q << " " << c;
            }
    // Two utterances of 10 frames: 5 and 12 (longer than T counts as T).
    const std::vector<float> two = g5::precompute_pad_mask(4, 10, {5, 12});
    ASSERT_EQ(two.size(), 2u * 3u * 16u);
    const auto open_keys = [&](int b, int blk) {
        int open = 0;
        for (int c = 0; c < 4; ++c) open += two[static_cast<size_t>(((b * 3 + blk) * 4 + 3) * 4 + c)] == 0.0f;
        return open;
    };
    EXPECT_EQ(open_keys(0, 0), 4);
    EXPECT_EQ(open_keys(0, 1), 1);
    EXPECT_EQ(open_keys(0, 2), 0);
    EXPECT_EQ(open_keys(1, 2), 2);
}

TEST(Granite5CtcHostInputs, FrameMaskMarksEachUtterancesFrames) {
    EXPECT_EQ(g5::precompute_frame_mask(3, {}), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(g5::precompute_frame_mask(3, {3, 1, 0}), (std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0, 0}));
}

} // namespace
} // namespace tolva::test::granite5_ctc
