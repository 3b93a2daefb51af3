// The window geometry, the encoder and projector graph of one window against the double-precision
// Whisper-style reference, stage by stage, at each weight type, and the batched graph against it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "arch/voxtral/encoder.h"
#include "arch/voxtral/model.h"
#include "blocks/causal_lm_decode.h"
#include "core/compute.h"
#include "core/scratch.h"
#include "core/threads.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"
#include "loader_table.h"
#include "relative_error.h"
#include "temp_dir.h"
#include "whisper_encoder_reference.h"

namespace tolva::test::voxtral {
namespace {

namespace vx = transcribe::voxtral;
namespace ref = tolva::test::reference;

TEST(VoxtralEncoder, WindowGeometry) {
    vx::VoxtralHParams hp;
    // With these values a 30 second window is 30 * 16000 = 480000 samples, or 480000 / 160 = 3000
    // frames, and 1500 positions reduced by 4 give 375 tokens.
    hp.frontend_sample_rate = 16000;
    hp.frontend_hop_length = 160;
    hp.enc_max_source_positions = 1500;
    hp.proj_downsample_factor = 4;
    const struct {
        const char *name;
        int64_t n_samples, chunk_length, nb_max_frames;
        // These are the expected samples, frames and tokens. A sample count takes precedence over
        // a length in seconds: 3200 samples give 3200 / 160 = 20 frames although 10 seconds are
        // set too. A given frame count replaces the frames but leaves the samples alone. The
        // tokens depend on the encoder's positions, so they stay at 375 throughout.
        int64_t W, F, Q;
    } cases[] = {
        {"all unset: 30 s windows", 0, 0, 0, 480000, 3000, 375},
        {"window in seconds", 0, 10, 0, 160000, 1000, 375},
        {"window in samples wins", 3200, 10, 0, 3200, 20, 375},
        {"frames per window given", 0, 0, 2998, 480000, 2998, 375},
        {"samples past 2^31 in 64 bits", 0, 0xFFFFFFFFll, 0, 0xFFFFFFFFll * 16000, 0xFFFFFFFFll * 100, 375},
    };
    for (const auto &c : cases) {
        // The three fields are all overwritten for each case, so `hp` can be reused without a
        // value carrying over.
        hp.frontend_n_samples = c.n_samples;
        hp.frontend_chunk_length = c.chunk_length;
        hp.frontend_nb_max_frames = c.nb_max_frames;
        const vx::WindowGeometry g = vx::window_geometry(hp);
        EXPECT_EQ(g.samples, c.W) << c.name;
        EXPECT_EQ(g.frames, c.F) << c.name;
        EXPECT_EQ(g.tokens, c.Q) << c.name;
    }
    // A factor of 0 has to be caught before the division, and the expected answer is 0 tokens.
    hp.proj_downsample_factor = 0;
    EXPECT_EQ(vx::window_geometry(hp).tokens, 0);

    // The count rounds up, so one sample over a full window needs a second one. It is also at
    // least 1, which makes an empty clip count as one window.
    const int64_t W = 640;
    EXPECT_EQ(vx::window_count(W, W), 1);
    EXPECT_EQ(vx::window_count(W + 1, W), 2);
    EXPECT_EQ(vx::window_count(1, W), 1);
    EXPECT_EQ(vx::window_count(0, W), 1);
    EXPECT_EQ(vx::window_count(5 * W, W), 5);
}

TEST(VoxtralEncoder, StagesMatchTheReferenceAtEachWeightType) {
    const struct {
        ggml_type type;
        double tol, proj_tol; // the projector adds two products on activations rounded to the weights' type
    } types[] = {{GGML_TYPE_F32, 1e-4, 1e-4}, {GGML_TYPE_F16, 1e-2, 2e-2}, {GGML_TYPE_Q8_0, 3e-2, 5e-2}};
    for (const auto &tc : types) {
        ModelRecipe r;
        r.matrix_type = tc.type;
        LoadedSession f(r);
        ASSERT_NE(f.session, nullptr);
        const std::map<std::string, TensorValues> &values = f.values;
        const auto &m = f.m();
        auto &s = f.s();

        const int F = r.dims.window_frames;
        const std::vector<float> clip = noisy_sine(static_cast<size_t>(r.dims.window_samples), 31u);
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        // The spectrogram is computed once and handed to both the reference and the graph, so a
        // difference in the results comes from the encoder or projector and not from the frontend.
        ASSERT_EQ(m.mel->compute(clip.data(), clip.size(), mel, n_mels, n_frames, 1), 0);
        // The frontend may return more frames than one window holds. Fewer would make the copy
        // below read into the next band or past the end.
        ASSERT_GE(n_frames, F);
        // The window's first F frames, band after band for the reference, frame after frame for the graph.
        std::vector<float> bands(static_cast<size_t>(n_mels) * F), frames(bands.size());
        for (int b = 0; b < n_mels; ++b) {
            for (int t = 0; t < F; ++t) {
                // The source rows are `n_frames` long while the copies are cut to F. With 17
                // frames, F = 16 and 4 bands, band 2 at frame 3 is read from 2 * 17 + 3 = 37 and
                // stored at 35 in `bands` and at 3 * 4 + 2 = 14 in `frames`.
                const float v = mel[static_cast<size_t>(b) * n_frames + t];
                bands[static_cast<size_t>(b) * F + t] = v;
                frames[static_cast<size_t>(t) * n_mels + b] = v;
            }
        }
        // The reference looks up the closing norm under other names than the model uses, so the
        // two tensors are added under those names to a copy. The projector reference below still
        // gets the original map.
        std::map<std::string, TensorValues> named = values;
        named["enc.final_norm.weight"] = values.at("enc.ln_post.weight");
        named["enc.final_norm.bias"] = values.at("enc.ln_post.bias");
        const auto want = ref::whisper_encoder(named, r.dims.d, r.dims.enc_heads, r.dims.enc_layers, n_mels, bands, F);
        // The reference projector runs on the reference's own encoder output, so the graph's
        // projector result is judged with the error of all stages before it included.
        const ref::Seq proj = reference_projector(values, want.at("enc.final"), r.dims.downsample);

        for (bool flash : {true, false}) {
            ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 32), 0);
            const vx::VoxtralEncoderGraph g = vx::build_encoder_graph(s.compute_ctx, m.w, m.hp, F, flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_EQ(g.blocks.size(), 2u);
            // Intermediate tensors must be marked as outputs before allocation. Otherwise the
            // allocator may give their memory to later nodes, and the values read back after the
            // run would not be those of the stage.
            for (ggml_tensor *t : g.blocks) ggml_set_output(t);
            ggml_set_output(g.enc_out);
            ggml_set_output(ggml_graph_get_tensor(g.graph, "enc.embed.out"));
            ggml_backend_sched_reset(s.sched);
            ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, g.graph, "test", 0, F));
            ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
            transcribe::configure_sched_n_threads(s.sched, 1);
            ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
            const std::string name = ggml_type_name(tc.type) + std::string(flash ? " flash" : " plain");
            // The stages are compared in the order they are computed: embedding, both blocks,
            // closing norm, projector. The first one to exceed its bound shows where the graph
            // leaves the reference.
            EXPECT_LT(ref::relative_error(read_back(ggml_graph_get_tensor(g.graph, "enc.embed.out")), want.at("enc.embed.out").v),
                      tc.tol)
                << name;
            EXPECT_LT(ref::relative_error(read_back(g.blocks[0]), want.at("enc.block.0.out").v), tc.tol) << name;
            EXPECT_LT(ref::relative_error(read_back(g.blocks[1]), want.at("enc.block.1.out").v), tc.tol) << name;
            EXPECT_LT(ref::relative_error(read_back(g.enc_out), want.at("enc.final").v), tc.tol) << name;
            EXPECT_EQ(g.proj_out->ne[0], r.dims.hidden);
            // The projector joins groups of `downsample` positions into one row, so the row count
            // shrinks by that factor while the width becomes the decoder's hidden size.
            EXPECT_EQ(g.proj_out->ne[1], r.dims.max_source_positions / r.dims.downsample);
            EXPECT_LT(ref::relative_error(read_back(g.proj_out), proj.v), tc.proj_tol) << name;
            EXPECT_STREQ(ggml_get_name(g.enc_out), "enc.out");
            EXPECT_STREQ(ggml_get_name(g.proj_out), "proj.out");
        }
    }
}

// Frames w*F .. (w+1)*F-1 of a band-major spectrogram, frame after frame.
std::vector<float> window_frames(const std::vector<float> &mel, int n_mels, int n_frames, int w, int F) {
    // The result is the transpose of one slice: the source keeps a band together, the graph wants
    // a frame together. For w = 1 and F = 16 the first frame read is column 16 of every band. The
    // caller must make sure that `n_frames` reaches (w + 1) * F.
    std::vector<float> out(static_cast<size_t>(n_mels) * F);
    for (int t = 0; t < F; ++t)
        for (int b = 0; b < n_mels; ++b)
            out[static_cast<size_t>(t) * n_mels + b] = mel[static_cast<size_t>(b) * n_frames + w * F + t];
    return out;
}

// Three windows are encoded one by one and then together, from the same frames in the same order,
// and the batched output is cut back into windows for the comparison.
TEST(VoxtralEncoder, BatchedWindowsEqualThePerWindowEncoderAtEachWeightType) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        ModelRecipe r;
        r.matrix_type = type;
        LoadedSession f(r);
        ASSERT_NE(f.session, nullptr);
        const auto &m = f.m();
        auto &s = f.s();

        // Three windows of one clip, each different, so a window that saw another's frames would show.
        const int F = r.dims.window_frames, windows = 3;
        const std::vector<float> clip = noisy_sine(static_cast<size_t>(r.dims.window_samples) * windows, 47u);
        std::vector<float> mel;
        int32_t n_mels = 0, n_frames = 0;
        ASSERT_EQ(m.mel->compute(clip.data(), clip.size(), mel, n_mels, n_frames, 1), 0);
        // This is the precondition of `window_frames` for the last window, which reads up to frame
        // 3 * F - 1.
        ASSERT_GE(n_frames, windows * F);

        std::vector<float> single, input;
        for (int w = 0; w < windows; ++w) {
            const std::vector<float> frames = window_frames(mel, n_mels, n_frames, w, F);
            // The graph input for the batch is the single inputs laid end to end, so window w has
            // the same place in `input` and in `single`.
            input.insert(input.end(), frames.begin(), frames.end());
            ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 32), 0);
            const vx::VoxtralEncoderGraph g = vx::build_encoder_graph(s.compute_ctx, m.w, m.hp, F, true);
            ASSERT_NE(g.graph, nullptr);
            ggml_backend_sched_reset(s.sched);
            ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, g.graph, "test", 0, F));
            ggml_backend_tensor_set(g.mel_in, frames.data(), 0, frames.size() * sizeof(float));
            transcribe::configure_sched_n_threads(s.sched, 1);
            ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
            // The output is copied to the host before the next pass resets the context that holds
            // this graph.
            const std::vector<float> out = read_back(g.output);
            single.insert(single.end(), out.begin(), out.end());
        }

        ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 64), 0);
        // Flash attention is on here and in the single runs above. The batched builder accepts no
        // other setting, as the refusal test below shows.
        const vx::VoxtralEncoderGraph g = vx::build_encoder_graph_batched(s.compute_ctx, m.w, m.hp, F, windows, true);
        ASSERT_NE(g.graph, nullptr);
        EXPECT_STREQ(ggml_get_name(g.mel_in), "enc.mel.in.batched");
        EXPECT_STREQ(ggml_get_name(g.output), "proj.out.batched");
        const int64_t Q = r.dims.max_source_positions / r.dims.downsample;
        EXPECT_EQ(g.output->ne[0], r.dims.hidden);
        EXPECT_EQ(g.output->ne[1], Q);
        // The window is the outermost dimension, so the values of one window are contiguous and
        // can be cut out by a plain range.
        EXPECT_EQ(g.output->ne[2], windows);
        ggml_backend_sched_reset(s.sched);
        ASSERT_TRUE(transcribe::alloc_sched_graph(s.sched, g.graph, "test", 0, int64_t{F} * windows));
        ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
        transcribe::configure_sched_n_threads(s.sched, 1);
        ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> batched = read_back(g.output);
        // Equal sizes are required before slicing, since `per_window` is derived from `single` and
        // then used to index `batched` too.
        ASSERT_EQ(batched.size(), single.size());
        const size_t per_window = single.size() / windows;
        for (int w = 0; w < windows; ++w) {
            const auto from = [&](const std::vector<float> &v) {
                return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(w * per_window),
                                          v.begin() + static_cast<std::ptrdiff_t>((w + 1) * per_window));
            };
            // The same kernels over the same rows: only the order of a few sums may differ.
            EXPECT_LT(ref::relative_error(from(batched), from(single)), 1e-5)
                << ggml_type_name(type) << " window " << w;
        }
    }
}

TEST(VoxtralEncoder, BatchedBuilderRefusesWhatItCannotBuild) {
    LoadedSession f;
    ASSERT_NE(f.session, nullptr);
    const auto &m = f.m();
    auto &s = f.s();
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    // The usable input is tied to the model's 8 positions: two frames make one position, so 16
    // frames fit. An odd 15 is refused as an argument, while an even 14 passes that check and
    // fails on 14 / 2 = 7 positions.
    const struct {
        int frames, windows;
        bool flash;
        const char *message;
    } cases[] = {
        {0, 2, true, "voxtral encoder(batched): invalid arg (n_mel_frames=0, n_chunks=2, use_flash=1)"},
        {15, 2, true, "voxtral encoder(batched): invalid arg (n_mel_frames=15, n_chunks=2, use_flash=1)"},
        {16, 0, true, "voxtral encoder(batched): invalid arg (n_mel_frames=16, n_chunks=0, use_flash=1)"},
        {16, 2, false, "voxtral encoder(batched): invalid arg (n_mel_frames=16, n_chunks=2, use_flash=0)"},
        {14, 2, true, "voxtral encoder(batched): T_enc=7 != max_source_positions=8"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        const vx::VoxtralEncoderGraph g =
            vx::build_encoder_graph_batched(s.compute_ctx, m.w, m.hp, c.frames, c.windows, c.flash);
        EXPECT_EQ(g.graph, nullptr) << c.message;
        // The graph and its output must both be null, so a caller that tests either one notices
        // the refusal.
        EXPECT_EQ(g.output, nullptr) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // A batch of a single window is valid, so the lower bound on the window count is 1.
    EXPECT_NE(vx::build_encoder_graph_batched(s.compute_ctx, m.w, m.hp, 16, 1, true).graph, nullptr);
}

TEST(VoxtralEncoder, FrameCountsOtherThanTwiceThePositionsAreRefused) {
    LoadedSession f;
    ASSERT_NE(f.session, nullptr);
    const auto &m = f.m();
    auto &s = f.s();
    ASSERT_EQ(transcribe::causal_lm::reset_compute_ctx(s, 16), 0);
    // The length must match exactly and not merely fit: 18 frames give 9 positions and are refused
    // just like 14 frames with 7. Zero and odd counts are caught by an earlier check with its own
    // message.
    const struct {
        int frames;
        const char *message;
    } cases[] = {
        {0, "voxtral encoder: invalid n_mel_frames=0 (must be positive even)"},
        {15, "voxtral encoder: invalid n_mel_frames=15 (must be positive even)"},
        {14, "voxtral encoder: T_enc=7 != max_source_positions=8 (mel must be padded to 16 frames)"},
        {18, "voxtral encoder: T_enc=9 != max_source_positions=8 (mel must be padded to 16 frames)"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        const vx::VoxtralEncoderGraph g = vx::build_encoder_graph(s.compute_ctx, m.w, m.hp, c.frames, true);
        EXPECT_EQ(g.graph, nullptr) << c.frames;
        EXPECT_EQ(g.output, nullptr) << c.frames;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // 16 frames, twice the 8 positions, build in the same context that served the refused calls.
    EXPECT_NE(vx::build_encoder_graph(s.compute_ctx, m.w, m.hp, 16, true).graph, nullptr);
}

} // namespace
} // namespace tolva::test::voxtral
