// The step graph against a double-precision reference written from the model's description: the new
// frames' embeddings, the output-resolution probabilities and the pooled predictions, with and
// without earlier frames in front, fused and plain attention, F32, F16 and Q8_0 weights.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arch/nemotron3_diar/step.h"
#include "model_fixture.h"

namespace tolva::test::nemotron3_diar {
namespace {

namespace nd = transcribe::nemotron3_diar;

std::vector<float> noise(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

void expect_near(const std::vector<float> &got, const reference::Seq &want, double tol, const char *what) {
    ASSERT_EQ(got.size(), want.v.size()) << what;
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - want.v[i]));
    EXPECT_LE(worst, tol) << what;
}

TEST(Nemotron3DiarStep, StackingPadsTheLastEncoderFrame) {
    ModelRecipe r;
    LoadedRecipe l(r);
    ASSERT_TRUE(l.model);
    const int M = r.dims.mels;
    const std::vector<float> mel = noise(size_t(20) * M, 3, 1.0f);
    std::vector<float> stacked;
    // Frames 2 … 18 of a buffer whose first row is frame 1: 17 frames make three encoder frames.
    EXPECT_EQ(nd::stack_mel_window(l.m().hparams, mel.data(), 1, 2, 19, stacked), 3);
    ASSERT_EQ(stacked.size(), size_t(3) * 8 * M);
    EXPECT_EQ(stacked[0], mel[size_t(M)]);
    EXPECT_EQ(stacked[size_t(2 * 8 * M)], mel[size_t(17 * M)]); // the 17th frame opens the third
    for (size_t i = size_t(2 * 8 * M + M); i < stacked.size(); ++i) ASSERT_EQ(stacked[i], 0.0f);
}

TEST(Nemotron3DiarStep, MatchesTheReferenceForEachWeightTypeAndAttention) {
    struct Case {
        ggml_type type;
        double tol_embs, tol_probs;
    };
    // F16 matrices become F32 copies on the CPU, so they compute as exactly as F32; Q8_0 products
    // quantise their activations.
    const Case cases[] = {{GGML_TYPE_F32, 2e-4, 1e-4}, {GGML_TYPE_F16, 2e-4, 1e-4}, {GGML_TYPE_Q8_0, 0.05, 0.03}};
    for (const Case &c : cases) {
        ModelRecipe r;
        r.matrix_type = c.type;
        LoadedRecipe l(r);
        ASSERT_TRUE(l.model);
        nd::Nemotron3DiarModel &m = l.m();
        const int M = r.dims.mels, D = r.dims.d;
        const std::vector<float> mel = noise(size_t(17) * M, 11, 1.0f);
        for (const int P : {0, 5}) {
            for (const bool flash : {true, false}) {
                SCOPED_TRACE(std::string(ggml_type_name(c.type)) + " P=" + std::to_string(P) +
                             (flash ? " flash" : " plain"));
                m.use_flash = flash;
                transcribe_diarize_session s;
                s.model = l.model.get();
                s.n_threads = 1;
                nd::StepBuffers b;
                const int T = nd::stack_mel_window(m.hparams, mel.data(), 0, 0, 17, b.mel_in);
                b.prev_in = noise(size_t(P) * D, 5, 1.0f);
                ASSERT_EQ(nd::run_step(s, m, b, T, P, false), 0);
                const StepReference want = reference_step(l.values, r.dims, b.mel_in, T, b.prev_in, P);
                expect_near(b.new_embs, want.new_embs, c.tol_embs, "new embeddings");
                expect_near(b.frame_probs, want.frame_probs, c.tol_probs, "frame probabilities");
                expect_near(b.pooled, want.pooled, c.tol_probs, "pooled predictions");
                EXPECT_EQ(b.frame_probs.size(), size_t(2) * (T + P) * r.dims.speakers);
                // A second step on the same session reuses its scheduler.
                ASSERT_EQ(nd::run_step(s, m, b, T, P, false), 0);
                expect_near(b.pooled, want.pooled, c.tol_probs, "pooled predictions, second step");
            }
        }
    }
}

} // namespace
} // namespace tolva::test::nemotron3_diar
