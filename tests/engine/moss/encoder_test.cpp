// The encoder and adaptor graphs against the double-precision Whisper-style reference, stage by stage,
// at each weight type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/moss/encoder.h"
#include "arch/moss/model.h"
#include "blocks/causal_lm_decode.h"
#include "core/scratch.h"
#include "core/threads.h"
#include "model_fixture.h"
#include "temp_dir.h"
#include "reference.h"
#include "whisper_encoder_reference.h"

namespace tolva::test::moss {
namespace {

namespace mo = transcribe::moss;
namespace ref = tolva::test::reference;

// Largest difference over the reference's largest magnitude.
double relative_error(const std::vector<float> &got, const ref::Seq &want) {
    // A length mismatch is reported but does not stop the test, so the loop below runs over the
    // shorter length and stays inside both vectors.
    EXPECT_EQ(got.size(), want.v.size());
    // The tiny starting scale keeps the division defined when the reference is all zeros.
    double diff = 0.0, scale = 1e-12;
    for (size_t i = 0; i < std::min(got.size(), want.v.size()); ++i) {
        diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want.v[i]));
        scale = std::max(scale, std::abs(want.v[i]));
    }
    return diff / scale;
}

// Copies a computed tensor out of its backend buffer, which need not be host memory. The byte
// count takes four bytes per element, so the tensor must be F32 and already allocated.
std::vector<float> read(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// For each weight type this writes a small model, loads it and gives one mel spectrogram both to
// the engine's encoder and to the reference, which works from the weight values that write_model
// hands back.
TEST(MossEncoder, StagesMatchTheReferenceAtEachWeightType) {
    const struct {
        ggml_type type;
        // Relative to the stage's largest reference magnitude: at 1e-2, a stage peaking at 5 must
        // stay within 0.05. The bound widens as the weight type keeps less precision.
        double tol;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 1e-2}, {GGML_TYPE_Q8_0, 3e-2}};
    for (const auto &tc : types) {
        ModelRecipe r;
        r.matrix_type = tc.type;
        TempDir dir;
        std::map<std::string, TensorValues> values;
        ASSERT_TRUE(write_model(dir.file("m.gguf"), r, &values));
        ModelPtr model;
        ASSERT_EQ(load_model(dir.file("m.gguf"), model), 0);
        const auto &m = static_cast<const mo::MossModel &>(*model);
        SessionPtr session = new_session(model.get());
        auto &s = static_cast<mo::MossSession &>(*session);
        ASSERT_EQ(mo::ensure_sched(s, m), 0);

        const std::vector<float> clip = noisy_sine(3200, 31u);
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(m.mel->compute(clip.data(), clip.size(), mel, n_mels, n_frames, 1), 0);
        // The encoder graph refuses an odd frame count, so an odd result here would make the
        // builds below fail for a reason unrelated to accuracy.
        ASSERT_EQ(n_frames % 2, 0) << "per-utterance normalisation gives an even frame count";
        // Computed once, outside the flash loop, because both attention paths have to agree with
        // the same reference stages.
        const auto want = ref::whisper_encoder(values, r.dims.d, r.dims.enc_heads, r.dims.enc_layers, n_mels, mel,
                                               n_frames);

        for (bool flash : {true, false}) {
            // The previous pass's graph was built in this context, so nothing from it may be used
            // once the context has been reset.
            ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
            const mo::EncoderGraph g = mo::build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, flash);
            ASSERT_NE(g.graph, nullptr);
            // Taps are read after the compute, so their memory must not be reused by later nodes.
            for (const char *tap : {"enc.conv1.out", "enc.conv2.out", "enc.pos_add.out", "enc.block.0.out",
                                    "enc.block.1.out"}) {
                // The flag has to be set before allocation, since that is when the scheduler plans
                // which buffers can be reused.
                ggml_set_output(ggml_graph_get_tensor(g.graph, tap));
            }
            ggml_backend_sched_reset(s.sched);
            ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, g.graph, "test", 0, n_frames));
            // The input has no memory until the graph is allocated, so the mel values can only be
            // written here, between allocation and compute.
            ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
            transcribe::configure_sched_n_threads(s.sched, 1);
            ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
            const std::string name = ggml_type_name(tc.type) + std::string(flash ? " flash" : " plain");
            for (const char *tap : {"enc.conv1.out", "enc.conv2.out"}) {
                const ggml_tensor *t = ggml_graph_get_tensor(g.graph, tap);
                ASSERT_NE(t, nullptr) << tap;
                EXPECT_LT(relative_error(read(t), want.at(tap)), tc.tol) << name << " " << tap;
            }
            // The reference calls this stage enc.embed.out while the graph calls it
            // enc.pos_add.out; both are the sum of convolution output and positions.
            EXPECT_LT(relative_error(read(g.pos_add), want.at("enc.embed.out")), tc.tol) << name;
            EXPECT_LT(relative_error(read(g.block_first), want.at("enc.block.0.out")), tc.tol) << name;
            // The recipe has two encoder layers, so the last block is block 1.
            EXPECT_LT(relative_error(read(g.block_last), want.at("enc.block.1.out")), tc.tol) << name;
            EXPECT_LT(relative_error(read(g.ln_post), want.at("enc.final")), tc.tol) << name;
            EXPECT_STREQ(ggml_get_name(g.ln_post), "enc.ln_post.out");
            EXPECT_STREQ(ggml_get_name(g.pos_add), "enc.pos_add.out");
        }

        // The adaptor over the reference's frames, against the reference adaptor.
        const ref::Seq &frames = want.at("enc.final");
        // The reference works in double and the graph input takes floats. Starting from the
        // reference's frames keeps encoder error out of the adaptor's comparison.
        std::vector<float> kept(frames.v.begin(), frames.v.end());
        ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
        const mo::AdaptorGraph a = mo::build_adaptor_graph(s.compute_ctx, m.w, m.hp, static_cast<int>(frames.T));
        ASSERT_NE(a.graph, nullptr);
        ggml_set_output(a.merge);
        // The recipe merges two frames into one token, so ten encoder frames would give five.
        EXPECT_EQ(a.n_tokens, frames.T / 2);
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, a.graph, "test", 0, frames.T));
        ggml_backend_tensor_set(a.input, kept.data(), 0, kept.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, a.graph), GGML_STATUS_SUCCESS);
        // The adaptor's layer norm takes its epsilon from the decoder's RMS norm setting, so the
        // reference is given the same value.
        const ref::Seq ada = reference_adaptor(values, frames, r.dims.merge, m.hp.dec_rms_norm_eps);
        EXPECT_LT(relative_error(read(a.output), ada), tc.tol) << ggml_type_name(tc.type);
    }
}

TEST(MossEncoder, BadFrameCountsAndMergeRemaindersAreRefused) {
    ModelRecipe r;
    TempDir dir;
    ASSERT_TRUE(write_model(dir.file("m.gguf"), r, nullptr));
    ModelPtr model;
    ASSERT_EQ(load_model(dir.file("m.gguf"), model), 0);
    const auto &m = static_cast<const mo::MossModel &>(*model);
    SessionPtr session = new_session(model.get());
    auto &s = static_cast<mo::MossSession &>(*session);
    // Building needs a compute context but no scheduler, as none of these graphs is run.
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    EXPECT_EQ(mo::build_encoder_graph(s.compute_ctx, m.w, m.hp, 19, true).graph, nullptr);
    // The encoder halves the frame count, so 34 frames would need 17 positions; the 32 accepted
    // below need 16, which fills the table.
    EXPECT_EQ(mo::build_encoder_graph(s.compute_ctx, m.w, m.hp, 34, true).graph, nullptr);
    EXPECT_NE(mo::build_encoder_graph(s.compute_ctx, m.w, m.hp, 32, true).graph, nullptr);
    EXPECT_EQ(mo::build_adaptor_graph(s.compute_ctx, m.w, m.hp, 3).graph, nullptr);
    // Zero divides evenly by the merge size, so it needs a refusal of its own, apart from the
    // remainder that 3 leaves.
    EXPECT_EQ(mo::build_adaptor_graph(s.compute_ctx, m.w, m.hp, 0).graph, nullptr);
}

} // namespace
} // namespace tolva::test::moss
