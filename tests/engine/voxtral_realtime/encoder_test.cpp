// The voxtral_realtime audio graphs against the double-precision reference stage by stage at F32, F16
// and Q8_0, with and without fused attention; the builders' refusals; the streaming pieces (the stem
// in even chunks with carried caches, the encoder over a ring) against the whole-clip graph; and the
// delay-conditioned scales.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/run.h"
#include "core/threads.h"
#include "graph_check.h"
#include "log_capture.h"
#include "reference.h"

namespace tolva::test::voxtral_realtime {
namespace {

namespace vr = transcribe::voxtral_realtime;

// Holds one model written from a recipe and loaded back. Tests reach the scheduler, the written
// weight values and the dimensions through it, and check that model is non-null before they touch
// anything else.
struct Loaded : LoadedFixture<vr::Model, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

using Taps = std::map<std::string, std::vector<float>>;

// Runs one graph and returns the tapped tensors keyed by tensor name, so two taps with the same
// name would collapse into one. Inputs have no storage until the scheduler has allocated the
// graph, which is why they arrive as a callback run between allocation and compute.
Taps compute(Loaded &l, ggml_cgraph *graph, const std::vector<ggml_tensor *> &taps,
             const std::function<void()> &fill) {
    Taps out;
    // A test runs several graphs through one scheduler, so the previous graph's allocation has to
    // go before the next one is placed.
    ggml_backend_sched_reset(l.sched);
    transcribe::configure_sched_n_threads(l.sched, 1);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, graph));
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, graph), GGML_STATUS_SUCCESS);
    // The values are copied out here, so the result stays valid after the graph's context is gone
    // and the scheduler is reset again.
    for (ggml_tensor *t : taps) out[ggml_get_name(t)] = tensor_values(t);
    return out;
}

// Spectrogram-like values, frame-major.
std::vector<float> mel_of(int frames, int mels, uint32_t seed) {
    std::vector<float> v = seeded_values(seed, static_cast<size_t>(frames) * mels);
    for (float &x : v) x = 1.5f * x - 0.5f;
    return v;
}

// Consecutive positions starting at from: iota(8, 8) gives 8 to 15, the absolute positions of a
// second chunk of eight frames.
std::vector<int32_t> iota(int n, int from = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

// Runs the one-clip graph with every stage tapped: stem, each block, final norm and projector. The
// other tests use it as their yardstick. If the build fails the map is empty, so a caller's at()
// throws instead of comparing nothing.
Taps whole_clip(Loaded &l, const std::vector<float> &mel, int frames, bool flash) {
    GraphCtx c;
    const vr::EncoderBuild g = vr::build_encoder_graph(c.ctx, l.m().w, l.m().hp, frames, flash);
    EXPECT_NE(g.graph, nullptr);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value,
    // so the early return is written out.
    if (g.graph == nullptr) return {};
    std::vector<ggml_tensor *> taps = {g.embedder_out, g.enc_out, g.out};
    taps.insert(taps.end(), g.block_outs.begin(), g.block_outs.end());
    return compute(l, g.graph, taps, [&] {
        put(g.mel_in, mel);
        put(g.positions, iota(g.T_enc));
        put(g.mask, vr::sliding_window_mask(g.T_enc, l.m().hp.enc_sliding_window));
    });
}

TEST(VoxtralRealtimeEncoder, MatchesTheReferenceStageByStage) {
    // The bound on the relative difference grows with the rounding of the weight type: F32 gets
    // 1e-4, F16 forty times that, and Q8_0 3e-2.
    const struct {
        const char *name;
        ggml_type type;
        double tol;
    } cases[] = {{"f32", GGML_TYPE_F32, 1e-4}, {"f16", GGML_TYPE_F16, 4e-3}, {"q8_0", GGML_TYPE_Q8_0, 3e-2}};
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.matrix_type = c.type;
        Loaded l(recipe);
        ASSERT_NE(l.model, nullptr) << c.name;
        // 37 frames: 18 encoder frames, 4 tokens, the last two frames dropped before the projector;
        // longer than the window of 6, so the window is what limits attention.
        const int frames = 37;
        const std::vector<float> mel = mel_of(frames, l.dims.mels, 3);
        const EncoderStages want = reference_encoder(l.values, l.dims, mel, frames);
        // The second convolution sees 37 frames plus one of left padding, and a kernel of 3 at
        // stride 2 fits (38 - 3) / 2 + 1 = 18 times. Tokens are 18 / 4 rounded down, so 4.
        ASSERT_EQ(want.enc_out.T, 18);
        ASSERT_EQ(want.proj.T, 4);
        for (bool flash : {true, false}) {
            const Taps got = whole_clip(l, mel, frames, flash);
            // Listed in the order data flows, so the first name that fails marks the stage where
            // the graph starts to diverge.
            const std::pair<const char *, const Seq *> stages[] = {
                {"enc.embedder.out", &want.embedder}, {"enc.block.0.out", &want.blocks.front()},
                {"enc.block.1.out", &want.blocks.back()}, {"enc.out", &want.enc_out}, {"proj.out", &want.proj}};
            for (const auto &[name, seq] : stages) {
                ASSERT_TRUE(got.count(name)) << c.name << " " << name;
                EXPECT_LT(rel_diff(got.at(name), seq->v), c.tol) << c.name << " " << name << " flash " << flash;
            }
        }
    }
}

// Both clips have the same length but different seeds, so swapping them or letting one leak into
// the other would show. Each has 24 mel frames, which become 12 encoder frames and 3 tokens.
TEST(VoxtralRealtimeEncoder, BatchedClipsEqualTheirWholeClipRuns) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int F = 24, M = l.dims.mels;
    const std::vector<float> a = mel_of(F, M, 5), b = mel_of(F, M, 6);
    GraphCtx c;
    const vr::EncoderBuildBatched g = vr::build_encoder_graph_batched(c.ctx, l.m().w, l.m().hp, F, 2, true);
    ASSERT_NE(g.graph, nullptr);
    // Clips lie one after the other in the batch input, and the output is laid out the same way,
    // so cutting it in the middle separates them again.
    std::vector<float> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::vector<float> out = compute(l, g.graph, {g.out}, [&] {
        put(g.mel_in, both);
        // One row of positions and one mask serve both clips, which works because they are equally
        // long.
        put(g.positions, iota(g.T_enc));
        put(g.mask, vr::sliding_window_mask(g.T_enc, l.m().hp.enc_sliding_window));
    }).at("proj.out.batched");
    const size_t half = out.size() / 2;
    const std::vector<float> one_a = whole_clip(l, a, F, true).at("proj.out");
    const std::vector<float> one_b = whole_clip(l, b, F, true).at("proj.out");
    EXPECT_LT(rel_diff(std::vector<float>(out.begin(), out.begin() + half), {one_a.begin(), one_a.end()}), 1e-5);
    EXPECT_LT(rel_diff(std::vector<float>(out.begin() + half, out.end()), {one_b.begin(), one_b.end()}), 1e-5);
}

// A refusal is a null graph together with an error in the log. Calls that must succeed sit beside
// the refused ones to fix where each limit lies.
TEST(VoxtralRealtimeEncoder, BuildersRefuseWhatTheyCannotBuild) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const vr::Weights &w = l.m().w;
    const vr::HParams &hp = l.m().hp;
    {
        GraphCtx c;
        LogCapture log;
        EXPECT_EQ(vr::build_encoder_graph(c.ctx, w, hp, 4, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=4"));
        // Five frames pass the check on the mel count but give only (6 - 3) / 2 + 1 = 2 encoder
        // frames, fewer than the 4 that one token stacks.
        EXPECT_EQ(vr::build_encoder_graph(c.ctx, w, hp, 5, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=2 too small"));
        EXPECT_EQ(vr::build_encoder_graph_batched(c.ctx, w, hp, 18, 0, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                 "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=18, n_batch=0)"));
        EXPECT_EQ(vr::build_embedder_graph(c.ctx, w, hp, 3).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder: invalid n_mel_frames=3"));
    }
    {
        GraphCtx c;
        const vr::EncoderBuild g = vr::build_encoder_graph(c.ctx, w, hp, 18, true);
        EXPECT_EQ(g.T_enc, 9);
        EXPECT_EQ(g.n_tok, 2); // the ninth encoder frame is dropped
        ASSERT_NE(g.out, nullptr);
        EXPECT_EQ(g.out->ne[1], 2);
    }
    {
        GraphCtx c;
        LogCapture log;
        const vr::EmbedderChunkBuild two = vr::build_embedder_chunk_graph(c.ctx, w, hp, 2);
        EXPECT_NE(two.graph, nullptr);
        EXPECT_EQ(two.n_out, 1);
        // The stem's second convolution moves two frames at a time, so an odd chunk would put the
        // next one out of step with the whole-clip run.
        EXPECT_EQ(vr::build_embedder_chunk_graph(c.ctx, w, hp, 3).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=3"));
    }
    transcribe::causal_lm::KvCache ring;
    ASSERT_TRUE(transcribe::causal_lm::kv_init(ring, l.m().plan.primary, 16, hp.enc_n_heads, hp.enc_head_dim,
                                               hp.enc_n_layers, GGML_TYPE_F32));
    {
        GraphCtx c;
        LogCapture log;
        // The accepted call touches the very end of the ring: four frames written to slots 12 to
        // 15, and slots 8 to 15 read. With 16 slots, starting the read at 9 would need slot 16.
        EXPECT_NE(vr::build_encoder_chunk_graph(c.ctx, w, hp, ring, 4, 12, 8, 8, true).graph, nullptr);
        EXPECT_EQ(vr::build_encoder_chunk_graph(c.ctx, w, hp, ring, 4, 12, 9, 8, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: invalid arg (n_new=4 write_slot=12 "
                                                       "read_start=9 read_len=8 n_ctx=16)"));
        // Three new frames do not fill a token of four, so the projector could not stack them
        // evenly.
        EXPECT_EQ(vr::build_encoder_chunk_graph(c.ctx, w, hp, ring, 3, 0, 0, 4, true).graph, nullptr);
        // Writing four frames from slot 13 would run to slot 16, one past the end.
        EXPECT_EQ(vr::build_encoder_chunk_graph(c.ctx, w, hp, ring, 4, 13, 0, 16, true).graph, nullptr);
    }
    ring.free();
}

TEST(VoxtralRealtimeEncoder, ChunkedStemEqualsTheWholeClipStem) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const int F = 24, M = l.dims.mels, d = l.dims.d;
    const std::vector<float> mel = mel_of(F, M, 9);
    const Seq want = reference_stem(l.values, l.dims, mel, F);
    // Zeroed caches stand for the silence before the clip. They match the reference's left
    // padding: two mel frames for the first convolution and one frame of width d for the second.
    std::vector<float> got, cache0(static_cast<size_t>(2) * M, 0.0f), cache1(static_cast<size_t>(d), 0.0f);
    for (int start = 0; start < F;) {
        const int n = start == 0 ? 2 : (start == 2 ? 6 : 8); // pieces of 2, 6, 8 and 8 frames
        GraphCtx c;
        const vr::EmbedderChunkBuild g = vr::build_embedder_chunk_graph(c.ctx, l.m().w, l.m().hp, n);
        ASSERT_NE(g.graph, nullptr);
        const std::vector<float> piece(mel.begin() + static_cast<ptrdiff_t>(start) * M,
                                       mel.begin() + static_cast<ptrdiff_t>(start + n) * M);
        // The second convolution's cache is an output of the first one, known only inside the
        // graph, so it is tapped. The first cache is plain input and is cut from the piece below.
        const Taps t = compute(l, g.graph, {g.out, g.conv1_cache_next}, [&] {
            put(g.mel_in, piece);
            put(g.conv0_cache, cache0);
            put(g.conv1_cache, cache1);
        });
        const std::vector<float> &out = t.at("enc.embedder.chunk.out");
        got.insert(got.end(), out.begin(), out.end());
        // Takes the last two mel frames, so a piece may not be shorter than two; the smallest one
        // here is exactly that.
        cache0.assign(piece.end() - 2 * M, piece.end());
        cache1 = t.at("enc.conv1.cache.next");
        start += n;
    }
    EXPECT_LT(rel_diff(got, want.v), 1e-5);
    // The tighter bound is possible because both sides are float graphs of the same weights, while
    // the check above compares with double arithmetic.
    const std::vector<float> whole = whole_clip(l, mel, F, true).at("enc.embedder.out");
    EXPECT_LT(rel_diff(got, {whole.begin(), whole.end()}), 1e-6);
}

// The encoder over a ring: frames of one clip fed in two chunks of 8 carry their keys and values in
// the ring, and give the whole-clip encoder's frames.
TEST(VoxtralRealtimeEncoder, EncoderChunksOverTheRingEqualTheWholeClip) {
    Loaded l(ModelRecipe{});
    ASSERT_NE(l.model, nullptr);
    const vr::HParams &hp = l.m().hp;
    const int F = 32, M = l.dims.mels, d = l.dims.d, T = 16, window = hp.enc_sliding_window;
    const std::vector<float> mel = mel_of(F, M, 11);
    const Taps whole = whole_clip(l, mel, F, true);
    // Chunks are fed the stem output of the whole-clip run, so a mismatch here comes from the
    // blocks, the ring or the projector and not from the stem.
    const std::vector<float> &embed = whole.at("enc.embedder.out");
    transcribe::causal_lm::KvCache ring;
    ASSERT_TRUE(transcribe::causal_lm::kv_init(ring, l.m().plan.primary, 16, hp.enc_n_heads, hp.enc_head_dim,
                                               hp.enc_n_layers, GGML_TYPE_F32));
    std::vector<float> enc_out, proj;
    for (int start = 0; start < T; start += 8) {
        for (bool flash : {true, false}) {
            GraphCtx c;
            // The second chunk writes slots 8 to 15 and reads 0 to 15. All 16 encoder frames fit
            // in the ring, so no slot is reused for a later frame.
            const vr::EncoderChunkBuild g =
                vr::build_encoder_chunk_graph(c.ctx, l.m().w, hp, ring, 8, start, 0, start + 8, flash);
            ASSERT_NE(g.graph, nullptr);
            // Ring slot s holds absolute position s (base 0).
            const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
            // One row per new frame and one column per slot read, closed unless opened below. With
            // a window of 6, frame 8 sees frames 3 to 8, five of them from the first chunk, so
            // lost keys or values would change the result.
            std::vector<ggml_fp16_t> mask(static_cast<size_t>(8) * (start + 8), closed);
            for (int j = 0; j < 8; ++j) {
                const int q = start + j;
                for (int k = 0; k < start + 8; ++k) {
                    if (k <= q && q - k < window) mask[static_cast<size_t>(j) * (start + 8) + k] = open;
                }
            }
            const std::vector<float> in(embed.begin() + static_cast<ptrdiff_t>(start) * d,
                                        embed.begin() + static_cast<ptrdiff_t>(start + 8) * d);
            const Taps t = compute(l, g.graph, {g.enc_out, g.proj_out}, [&] {
                put(g.embed_in, in);
                // Positions continue from the clip's start rather than restarting at 0, since the
                // rotary angles must match those of the keys already stored.
                put(g.positions, iota(8, start));
                put(g.mask, mask);
            });
            if (flash) continue; // both forms write the same ring; the second pass's output is kept
            enc_out.insert(enc_out.end(), t.at("enc.chunk.enc_out").begin(), t.at("enc.chunk.enc_out").end());
            proj.insert(proj.end(), t.at("enc.chunk.proj_out").begin(), t.at("enc.chunk.proj_out").end());
        }
    }
    ring.free();
    EXPECT_LT(rel_diff(enc_out, {whole.at("enc.out").begin(), whole.at("enc.out").end()}), 1e-5);
    EXPECT_LT(rel_diff(proj, {whole.at("proj.out").begin(), whole.at("proj.out").end()}), 1e-5);
}

// The smallest window: only the diagonal stays finite. An off-by-one in the window test would
// either open the previous frame or close the frame itself.
TEST(VoxtralRealtimeEncoder, WindowOfOneAttendsOnlyItself) {
    const std::vector<ggml_fp16_t> m = vr::sliding_window_mask(4, 1);
    for (int q = 0; q < 4; ++q) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(std::isinf(ggml_fp16_to_fp32(m[static_cast<size_t>(q) * 4 + k])), q != k) << q << "," << k;
        }
    }
}

} // namespace
} // namespace tolva::test::voxtral_realtime
