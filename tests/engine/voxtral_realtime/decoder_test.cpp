// The voxtral_realtime decoder graphs against the double-precision decoder at F32, F16 and Q8_0: the
// prefill over a prompt with its audio rows, a step and a verify pass on the cache it filled, each
// with the delay-conditioned scales; the plain norms without scales; and the builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/voxtral_realtime/decoder.h"
#include "arch/voxtral_realtime/encoder.h"
#include "arch/voxtral_realtime/run.h"
#include "core/threads.h"
#include "graph_check.h"
#include "log_capture.h"
#include "reference.h"

namespace tolva::test::voxtral_realtime {
namespace {

namespace vr = transcribe::voxtral_realtime;
namespace cl = transcribe::causal_lm;

// Owns what a decoder test needs beyond the loaded model: a session and an F32 cache with 16
// slots. When the model fails to load, the constructor returns before it makes either, so each
// test asserts that model is not null before it touches them.
struct DecoderSetup : LoadedFixture<vr::Model, ModelRecipe, ModelPtr> {
    SessionPtr session;
    cl::KvCache cache;
    explicit DecoderSetup(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {
        if (model == nullptr) return;
        session = new_session(model.get());
        const vr::HParams &hp = m().hp;
        EXPECT_TRUE(cl::kv_init(cache, m().plan.primary, 16, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                                GGML_TYPE_F32));
    }
    // The destructor body runs before the members and the base are destroyed, so the cache is
    // released while the model and its backend plan still exist.
    ~DecoderSetup() { cache.free(); }
    vr::Session &s() { return static_cast<vr::Session &>(*session); }
};

// Runs one graph and returns the values of out. The inputs go in through fill because they have no
// memory until the scheduler has allocated the graph; writing them any earlier would fail. The
// reset drops the previous graph's allocation, which lets one scheduler serve several graphs in
// turn.
std::vector<float> run_graph(DecoderSetup &f, ggml_cgraph *graph, ggml_tensor *out, const std::function<void()> &fill) {
    ggml_backend_sched_reset(f.sched);
    transcribe::configure_sched_n_threads(f.sched, 1);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, graph));
    fill();
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, graph), GGML_STATUS_SUCCESS);
    return tensor_values(out);
}

// Builds an attention mask of rows by n_kv, with 0 where a row may look and minus infinity
// elsewhere. Row r sees columns 0 to first_last + r, capped at the last column. With (3, 8, 5) the
// rows open 0..5, 0..6 and 0..7; with (5, 5, 0) the result is the usual lower triangle.
std::vector<ggml_fp16_t> rows_open_to(int rows, int n_kv, int first_last) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(rows) * n_kv, ggml_fp32_to_fp16(-INFINITY));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c <= std::min(first_last + r, n_kv - 1); ++c) m[static_cast<size_t>(r) * n_kv + c] = 0;
    return m;
}

TEST(VoxtralRealtimeDecoder, PrefillStepAndVerifyMatchTheReference) {
    const struct {
        const char *name;
        ggml_type type;
        // Upper limit on the relative difference from the reference; it widens as the matrix type
        // gets coarser.
        double tol;
    } cases[] = {{"f32", GGML_TYPE_F32, 1e-4}, {"f16", GGML_TYPE_F16, 4e-3}, {"q8_0", GGML_TYPE_Q8_0, 3e-2}};
    for (const auto &c : cases) {
        ModelRecipe recipe;
        recipe.matrix_type = c.type;
        // A new fixture for each type, so every round starts with its own weights and an unfilled
        // cache.
        DecoderSetup f(recipe);
        ASSERT_NE(f.model, nullptr) << c.name;
        const vr::HParams &hp = f.m().hp;
        // P splits the eight ids: positions 0..4 go through the prefill, 5 through the step, and
        // 5..7 through the verify pass.
        const int H = hp.dec_hidden, V = hp.vocab_size, P = 5;
        // Must come before the builders, which are handed the session's ada_scales. The reference
        // scales below are computed with the same 30, or the two sides would not be comparable.
        ASSERT_EQ(vr::compute_ada_scales(f.s(), f.m(), 30), TRANSCRIBE_OK);
        const std::vector<float> audio = seeded_values(21, static_cast<size_t>(H) * 9);
        const std::vector<int32_t> ids = {f.m().specials.bos, 40, 41, 200, 7, 101, 102, 103};
        const std::vector<reference::Host> ada = reference_ada_scales(f.values, f.dims, 30);
        reference::DecoderReference ref = reference_decoder(f.values, f.dims, ada);
        std::vector<std::vector<double>> want;
        // The reference takes one position at a time, in order, with the audio row added to the
        // token embedding. want[i] therefore holds the logits after position i, given everything
        // before it.
        for (size_t i = 0; i < ids.size(); ++i) {
            reference::Vec x = ref.embedding(ids[i]);
            for (int k = 0; k < H; ++k) x[static_cast<size_t>(k)] += audio[i * H + k];
            want.push_back(ref.logits(ref.feed(x)));
        }
        std::vector<int32_t> pos = {0, 1, 2, 3, 4, 5, 6, 7};
        {
            GraphCtx g;
            // The last flag asks for logits at every position, P * V values in all; with false
            // only a single vector of vocabulary size comes back.
            const vr::PrefillBuild b =
                vr::build_prefill_graph(g.ctx, f.m().w, hp, f.cache, f.s().ada_scales, P, true, true);
            ASSERT_NE(b.graph, nullptr);
            const std::vector<float> all = run_graph(f, b.graph, b.logits, [&] {
                put(b.input_ids, std::vector<int32_t>(ids.begin(), ids.begin() + P));
                ggml_backend_tensor_set(b.audio_in, audio.data(), 0, static_cast<size_t>(P) * H * sizeof(float));
                put(b.positions, std::vector<int32_t>(pos.begin(), pos.begin() + P));
                put(b.mask, rows_open_to(P, P, 0));
            });
            for (int t = 0; t < P; ++t) {
                const std::vector<float> col(all.begin() + t * V, all.begin() + (t + 1) * V);
                EXPECT_LT(rel_diff(col, want[static_cast<size_t>(t)]), c.tol) << c.name << " prefill " << t;
            }
        }
        {
            GraphCtx g;
            // The step attends over a window of 8 slots and relies on the prefill having filled
            // slots 0..4 of the same cache.
            const vr::StepBuild b = vr::build_step_graph(g.ctx, f.m().w, hp, f.cache, f.s().ada_scales, 8, true);
            ASSERT_NE(b.graph, nullptr);
            const int64_t row = P;
            const std::vector<float> logits = run_graph(f, b.graph, b.logits, [&] {
                put(b.input_id, std::vector<int32_t>{ids[P]});
                ggml_backend_tensor_set(b.audio_in, audio.data() + P * H, 0, static_cast<size_t>(H) * sizeof(float));
                put(b.position, std::vector<int32_t>{P});
                put(b.kv_idx, std::vector<int64_t>{row});
                // Opens slots 0..5, the prompt plus the step's own slot. Slots 6 and 7 stay closed
                // because nothing has been put there yet.
                put(b.mask, rows_open_to(1, 8, P));
            });
            EXPECT_LT(rel_diff(logits, want[P]), c.tol) << c.name << " step";
        }
        {
            // Rows P..P+2 again, now as one verify pass of the token and two drafts.
            GraphCtx g;
            const vr::VerifyBuild b =
                vr::build_verify_graph(g.ctx, f.m().w, hp, f.cache, f.s().ada_scales, 3, 8, false);
            ASSERT_NE(b.graph, nullptr);
            const std::vector<float> all = run_graph(f, b.graph, b.logits, [&] {
                put(b.input_ids, std::vector<int32_t>(ids.begin() + P, ids.begin() + P + 3));
                ggml_backend_tensor_set(b.audio, audio.data() + P * H, 0, static_cast<size_t>(3) * H * sizeof(float));
                put(b.positions, std::vector<int32_t>{P, P + 1, P + 2});
                put(b.kv_idx, std::vector<int64_t>{P, P + 1, P + 2});
                // Each row sees the prompt, the rows before it in this pass and itself, but not
                // the later drafts: row 0 stops at slot 5, row 2 at slot 7.
                put(b.mask, rows_open_to(3, 8, P));
            });
            for (int r = 0; r < 3; ++r) {
                const std::vector<float> col(all.begin() + r * V, all.begin() + (r + 1) * V);
                // Row 0 is held to the same want[5] as the single step, so both paths must agree
                // with the reference at that position.
                EXPECT_LT(rel_diff(col, want[static_cast<size_t>(P + r)]), c.tol) << c.name << " verify row " << r;
            }
        }
    }
}

// Without scales every layer's own feed-forward norm weight is used.
TEST(VoxtralRealtimeDecoder, StepWithoutScalesUsesThePlainNorms) {
    DecoderSetup f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const vr::HParams &hp = f.m().hp;
    const int H = hp.dec_hidden;
    const std::vector<float> audio = seeded_values(5, static_cast<size_t>(H));
    // The empty list is the reference's counterpart of the null scales passed to the builder
    // below.
    reference::DecoderReference ref = reference_decoder(f.values, f.dims, {});
    reference::Vec x = ref.embedding(77);
    for (int k = 0; k < H; ++k) x[static_cast<size_t>(k)] += audio[static_cast<size_t>(k)];
    const std::vector<double> want = ref.logits(ref.feed(x));
    GraphCtx g;
    const vr::StepBuild b = vr::build_step_graph(g.ctx, f.m().w, hp, f.cache, nullptr, 4, true);
    ASSERT_NE(b.graph, nullptr);
    const std::vector<float> got = run_graph(f, b.graph, b.logits, [&] {
        put(b.input_id, std::vector<int32_t>{77});
        put(b.audio_in, audio);
        put(b.position, std::vector<int32_t>{0});
        put(b.kv_idx, std::vector<int64_t>{0});
        put(b.mask, rows_open_to(1, 4, 0)); // only its own slot
    });
    EXPECT_LT(rel_diff(got, want), 1e-4);
}

TEST(VoxtralRealtimeDecoder, BuildersRefuseWhatTheyCannotBuild) {
    DecoderSetup f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const vr::Weights &w = f.m().w;
    const vr::HParams &hp = f.m().hp;
    cl::KvCache batched;
    ASSERT_TRUE(cl::kv_init_batched(batched, f.m().plan.primary, 16, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, 2, GGML_TYPE_F32));
    GraphCtx g;
    // Has to exist before the builder calls whose messages are checked. No graph is computed in
    // this test; a refusal shows as a null graph.
    LogCapture log;
    // A prompt of 16 exactly fills the cache and is accepted; 17 is the first length refused.
    EXPECT_NE(vr::build_prefill_graph(g.ctx, w, hp, f.cache, nullptr, 16, true, false).graph, nullptr);
    EXPECT_EQ(vr::build_prefill_graph(g.ctx, w, hp, f.cache, nullptr, 17, true, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=17)"));
    const vr::PrefillBuild last = vr::build_prefill_graph(g.ctx, w, hp, f.cache, nullptr, 4, true, false);
    ASSERT_NE(last.logits, nullptr);
    EXPECT_EQ(ggml_n_dims(last.logits), 1);
    EXPECT_EQ(last.logits->ne[0], hp.vocab_size);
    EXPECT_EQ(vr::build_step_graph(g.ctx, w, hp, f.cache, nullptr, 17, true).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=17)"));
    // Zero rows are refused even though the window of 8 fits the cache.
    EXPECT_EQ(vr::build_verify_graph(g.ctx, w, hp, f.cache, nullptr, 0, 8, true).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=8)"));
    EXPECT_NE(vr::build_prefill_graph_batched(g.ctx, w, hp, batched, nullptr, 8, 2, true).graph, nullptr);
    // Differs from the accepted call above only in the last flag, so that flag alone causes the
    // refusal.
    EXPECT_EQ(vr::build_prefill_graph_batched(g.ctx, w, hp, batched, nullptr, 8, 2, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=8, n_batch=2)"));
    // The cache was made for a batch of 2, so a batch of 3 is turned down.
    EXPECT_EQ(vr::build_prefill_graph_batched(g.ctx, w, hp, batched, nullptr, 8, 3, true).graph, nullptr);
    EXPECT_NE(vr::build_step_graph_batched(g.ctx, w, hp, batched, nullptr, 8, 2, true).graph, nullptr);
    EXPECT_EQ(vr::build_step_graph_batched(g.ctx, w, hp, batched, nullptr, 8, 2, false).graph, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=2)"));
    // This cache lies outside the fixture, whose destructor frees only its own.
    batched.free();
}

} // namespace
} // namespace tolva::test::voxtral_realtime
