// The canary_qwen decoder graphs against the double-precision causal-LM reference: the prefill over
// the chat prompt with projected audio rows spliced in (last position only and every position, flash
// on and off, each weight type), the steps that follow it over the same cache, a text-only prompt,
// and the builders' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "arch/canary_qwen/decoder.h"
#include "causal_lm_reference.h"
#include "lm_greedy.h"
#include "graph_check.h"
#include "core/threads.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::canary_qwen {
namespace {

namespace cq = transcribe::canary_qwen;
namespace ref = tolva::test::reference;

// Adds a session to the loaded model. The session stays null when the load failed, so a test must
// assert it before calling s(), which dereferences it.
struct Fixture : LoadedFixture<cq::CanaryQwenModel, ModelRecipe, ModelPtr> {
    // Created from a raw pointer to the model the base owns. Derived members are destroyed before
    // the base, so the session goes first.
    SessionPtr session;

    explicit Fixture(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {
        if (model != nullptr) session = new_session(model.get());
    }
    cq::CanaryQwenSession &s() { return static_cast<cq::CanaryQwenSession &>(*session); }
    // A fresh reference with nothing fed yet, built on the weights the fixture wrote. The
    // vocabulary size comes from a default recipe, not from this fixture's, so it holds only while
    // the tests leave the vocabulary unchanged.
    ref::DecoderReference reference() const {
        const ref::DecoderShape shape{dims.hidden, dims.heads, dims.kv_heads, dims.head_dim, dims.intermediate, 1e-6, 1e6};
        return ref::dec_blocks_decoder(values, dims.dec_layers, shape, vocab_of(ModelRecipe{}).size());
    }
};

// Copies one row of a row-major matrix: row 2 at width 4 takes elements 8 to 11. The caller must
// keep the row within range, as nothing checks it.
ref::Vec row_of(const std::vector<float> &v, size_t row, size_t width) {
    return ref::Vec(v.begin() + static_cast<std::ptrdiff_t>(row * width),
                    v.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
}

// On a tie the lowest index wins, since max_element returns the first maximum. An empty vector
// gives 0.
template <class V> int32_t argmax(const V &v) {
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Mask rows of `cols` values, row r open on columns 0 .. open + r.
std::vector<ggml_fp16_t> causal_mask(int rows, int cols, int open) {
    // Every column starts closed at minus infinity, which removes it from the softmax once added
    // to the scores; the loop then opens columns with zero.
    std::vector<ggml_fp16_t> m(static_cast<size_t>(rows) * cols,
                               ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int r = 0; r < rows; ++r) {
        // With 3 rows, 3 columns and open = 0, row 0 sees column 0, row 1 columns 0 to 1, row 2
        // columns 0 to 2. The test against cols keeps a large open from writing into the next row.
        for (int c = 0; c <= open + r && c < cols; ++c) m[static_cast<size_t>(r) * cols + c] = ggml_fp32_to_fp16(0.0f);
    }
    return m;
}

// The ids run prefix, audio, suffix, and ids.size() equals prefix + T_audio + suffix, a sum the
// prefill builder checks.
struct Prompt {
    std::vector<int32_t> ids;
    std::vector<float> audio; // T_audio rows of the decoder width
    int T_audio = 0, prefix = 0, suffix = 0;
};

Prompt chat_prompt(const cq::CanaryQwenModel &m, int T_audio) {
    Prompt p;
    p.T_audio = T_audio;
    p.prefix = static_cast<int>(m.prefix_ids.size());
    p.suffix = static_cast<int>(m.suffix_ids.size());
    p.ids = m.prefix_ids;
    // One locator id per audio row gives each row its own prompt position. The prefill puts the
    // audio vectors in place of these ids' embeddings.
    p.ids.insert(p.ids.end(), static_cast<size_t>(T_audio), m.hp.audio_locator_id);
    p.ids.insert(p.ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    p.audio = seeded_values(77, static_cast<size_t>(T_audio) * m.hp.dec_hidden);
    return p;
}

// The reference's hidden state after each prompt position.
std::vector<ref::Vec> reference_prompt(ref::DecoderReference &dec, const Prompt &p, size_t width) {
    std::vector<ref::Vec> out;
    // Positions are fed in order because the reference carries state from one to the next. On
    // return dec has taken in the whole prompt, so the caller can go on feeding it generated
    // tokens.
    for (size_t i = 0; i < p.ids.size(); ++i) {
        // With prefix 4 and 5 audio rows, positions 4 to 8 take audio rows 0 to 4; the rest take
        // their token's embedding.
        const bool audio = static_cast<int>(i) >= p.prefix && static_cast<int>(i) < p.prefix + p.T_audio;
        const ref::Vec x = audio ? row_of(p.audio, i - static_cast<size_t>(p.prefix), width) : dec.embedding(p.ids[i]);
        out.push_back(dec.feed(x));
    }
    return out;
}

// Runs the prefill; answers the logits, or empty after a test failure.
std::vector<float> run_prefill(Fixture &f, const Prompt &p, bool flash, bool last_only, std::vector<float> *injected) {
    GraphCtx x;
    const int T = static_cast<int>(p.ids.size());
    const cq::PrefillBuild g = cq::build_prefill_graph(x.ctx, f.m().w, f.m().hp, f.s().kv_cache, T, p.T_audio,
                                                       p.prefix, p.suffix, flash, last_only);
    EXPECT_NE(g.graph, nullptr);
    // The ASSERT macros need a void function, so the failure is recorded by EXPECT and the
    // function leaves here before using a null graph.
    if (g.graph == nullptr) return {};
    EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits_raw.gen0");
    // Marking the tensor as an output before allocation keeps its memory from being reused by
    // later nodes; otherwise the read after compute could return other data.
    if (injected != nullptr) ggml_set_output(g.audio_injected);
    // The scheduler is shared by the runs of a fixture, so the previous graph's allocation is
    // dropped before this one is made. Input tensors have memory to write to only after the
    // allocation.
    ggml_backend_sched_reset(f.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    // Position i sees itself and the positions before it, as in the reference, which is fed one
    // position at a time.
    const std::vector<ggml_fp16_t> mask = causal_mask(T, T, 0);
    ggml_backend_tensor_set(g.input_ids, p.ids.data(), 0, p.ids.size() * sizeof(int32_t));
    if (p.T_audio > 0) ggml_backend_tensor_set(g.audio_in, p.audio.data(), 0, p.audio.size() * sizeof(float));
    // The audio input exists exactly when there are audio rows, which is why the upload above is
    // conditional.
    EXPECT_EQ(g.audio_in == nullptr, p.T_audio == 0);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe::configure_sched_n_threads(f.sched, 1);
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
    if (injected != nullptr) *injected = tensor_values(g.audio_injected);
    return tensor_values(g.logits);
}

// One weight layout to test. The tolerance is the upper limit on rel_diff against the reference,
// for prefill and steps alike.
struct DecoderCase {
    const char *name;
    ggml_type type;
    bool half;
    double tol;
};

class CanaryQwenDecoder : public ::testing::TestWithParam<DecoderCase> {};

// One reference decoder serves the whole test: it takes in the prompt once, its last logits judge
// the four prefill variants, and it then advances by one token with each graph step.
TEST_P(CanaryQwenDecoder, PrefillAndStepsMatchTheReference) {
    const DecoderCase &c = GetParam();
    ModelRecipe recipe;
    // Q8_0 packs values in blocks of 32, so a quantized row must be a multiple of 32 wide; this
    // case therefore uses its own dimensions.
    if (c.type == GGML_TYPE_Q8_0) recipe.dims = Dims::q8();
    recipe.matrix_type = c.type;
    recipe.half_weights = c.half;
    Fixture f(recipe);
    ASSERT_NE(f.session, nullptr);
    const size_t H = static_cast<size_t>(f.dims.hidden);
    const Prompt p = chat_prompt(f.m(), 5);
    ref::DecoderReference dec = f.reference();
    const std::vector<ref::Vec> hidden = reference_prompt(dec, p, H);
    // Only the last position's logits are compared, whichever last_only is set.
    const ref::Vec want = dec.logits(hidden.back());

    for (bool flash : {true, false}) {
        // Each run starts again at position 0 on the same cache. The last one, with flash off and
        // last_only on, is what the steps below continue from, although their graph is built with
        // flash on.
        for (bool last_only : {false, true}) {
            std::vector<float> injected;
            const std::vector<float> got = run_prefill(f, p, flash, last_only, &injected);
            EXPECT_LT(rel_diff(got, want), c.tol) << "flash " << flash << " last_only " << last_only;
            // The audio rows are the vectors as given; the rows around them token embeddings.
            ASSERT_GE(injected.size(), (static_cast<size_t>(p.prefix) + p.T_audio) * H);
            // Compared exactly, without tolerance: the splice must copy the audio rows, not
            // compute them. They start prefix rows into the injected tensor, H floats per row.
            EXPECT_TRUE(std::equal(p.audio.begin(), p.audio.end(),
                                   injected.begin() + static_cast<std::ptrdiff_t>(p.prefix * H)));
        }
    }

    // Greedy steps after the prefill (which left the prompt in the cache).
    const int T = static_cast<int>(p.ids.size());
    const int n_kv = 1024;
    GraphCtx x;
    // Built and allocated once, then run for every step; only the input values change between
    // runs.
    const cq::StepBuild g = cq::build_step_graph(x.ctx, f.m().w, f.m().hp, f.s().kv_cache, n_kv, true);
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_sched_reset(f.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
    // A single row over all 1024 slots, open on 0 to T - 1, the prompt's slots. Slots not yet
    // written stay closed, so their contents cannot reach the result.
    std::vector<ggml_fp16_t> mask = causal_mask(1, n_kv, T - 1);
    // The first token comes from the reference's logits, so graph and reference are fed the same
    // one.
    int32_t token = argmax(want);
    for (int step = 0; step < 3; ++step) {
        // The position and the cache slot are the same number, passed in two integer widths. With
        // T = 12 the three steps would use 12, 13 and 14.
        const int32_t pos = T + step;
        const int64_t row = pos;
        // Opens the slot this step writes, so the token attends to itself. The mask is kept
        // between steps and earlier slots stay open.
        mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
        // Feeding changes the reference's state, so this must run exactly once per step to stay
        // level with the cache.
        const ref::Vec step_want = dec.logits(dec.feed(dec.embedding(token)));
        EXPECT_LT(rel_diff(tensor_values(g.logits), step_want), c.tol) << "step " << step;
        int32_t chosen = -1;
        ggml_backend_tensor_get(g.argmax, &chosen, 0, sizeof chosen);
        // Checked against this graph's own logits rather than the reference's, so two nearly equal
        // logits swapped by rounding cannot fail it.
        EXPECT_EQ(chosen, argmax(tensor_values(g.logits)));
        // Taken from the reference again, which keeps both sides on one token sequence even where
        // the graph would choose differently.
        token = argmax(step_want);
    }
}

// The limits widen as the weights lose precision, from 1e-4 for F32 to 5e-2 for Q8_0. The
// bf16_linear case keeps matrix_type at F32 and gets its types from half_weights. Names become
// test name suffixes, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(WeightTypes, CanaryQwenDecoder,
                         ::testing::Values(DecoderCase{"f32", GGML_TYPE_F32, false, 1e-4},
                                           DecoderCase{"f16", GGML_TYPE_F16, false, 5e-3},
                                           DecoderCase{"bf16_linear", GGML_TYPE_F32, true, 2e-2},
                                           DecoderCase{"q8_0", GGML_TYPE_Q8_0, false, 5e-2}),
                         [](const ::testing::TestParamInfo<DecoderCase> &i) { return std::string(i.param.name); });

// With no audio rows the suffix follows the prefix directly. run_prefill then uploads no audio and
// expects a null audio input; passing null for injected skips reading the spliced tensor.
TEST(CanaryQwenDecoderGraphs, TextOnlyPromptNeedsNoAudioInput) {
    Fixture f(ModelRecipe{});
    ASSERT_NE(f.session, nullptr);
    const Prompt p = chat_prompt(f.m(), 0);
    ref::DecoderReference dec = f.reference();
    const ref::Vec want = dec.logits(reference_prompt(dec, p, static_cast<size_t>(f.dims.hidden)).back());
    EXPECT_LT(rel_diff(run_prefill(f, p, true, true, nullptr), want), 1e-4);
}

TEST(CanaryQwenDecoderGraphs, BuildersRefuseWhatTheyCannotBuild) {
    Fixture f(ModelRecipe{});
    ASSERT_NE(f.session, nullptr);
    cq::CanaryQwenModel &m = f.m();
    transcribe::causal_lm::KvCache &kv = f.s().kv_cache;
    // Left default constructed, which the builders must report as not initialized.
    transcribe::causal_lm::KvCache empty;
    GraphCtx x;
    LogCapture log;
    // Each case is meant to break one rule and keep the others. The negative audio lengths still
    // add up (0 - 1 + 5 = 4), as do those past the cache (4 + 3 + 2042 = 2049), so the sum check
    // cannot be what refuses them.
    struct Case {
        const char *name;
        // The returned graph pointer converts to bool, so false means the builder refused.
        std::function<bool()> built;
        std::string line;
    } cases[] = {
        {"no prompt", [&] { return cq::build_prefill_graph(x.ctx, m.w, m.hp, kv, 0, 0, 0, 0, true, true).graph; },
         "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
        {"negative audio", [&] { return cq::build_prefill_graph(x.ctx, m.w, m.hp, kv, 4, -1, 0, 5, true, true).graph; },
         "canary_qwen decoder: invalid arg (T_prompt=4, T_audio=-1)"},
        {"parts do not sum",
         [&] { return cq::build_prefill_graph(x.ctx, m.w, m.hp, kv, 10, 3, 4, 4, true, true).graph; },
         "canary_qwen decoder: prefix_len(4) + T_audio(3) + suffix_len(4) != T_prompt(10)"},
        {"no cache", [&] { return cq::build_prefill_graph(x.ctx, m.w, m.hp, empty, 10, 3, 4, 3, true, true).graph; },
         "canary_qwen decoder: kv_cache not initialized"},
        {"prompt past the cache",
         [&] { return cq::build_prefill_graph(x.ctx, m.w, m.hp, kv, 2049, 3, 4, 2042, true, true).graph; },
         "canary_qwen decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"},
        {"step without slots", [&] { return cq::build_step_graph(x.ctx, m.w, m.hp, kv, 0, true).graph; },
         "canary_qwen step: invalid arg (max_n_kv=0)"},
        {"step past the cache", [&] { return cq::build_step_graph(x.ctx, m.w, m.hp, kv, 2049, true).graph; },
         "canary_qwen step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"},
        {"step without cache", [&] { return cq::build_step_graph(x.ctx, m.w, m.hp, empty, 16, true).graph; },
         "canary_qwen step: kv_cache not initialized"},
        {"batched prefill without flash",
         [&] { return cq::build_prefill_graph_batched(x.ctx, m.w, m.hp, kv, 8, 2, 1, false).graph; },
         "canary_qwen prefill(batched): invalid arg"},
        {"batched prefill on a cache of another batch",
         [&] { return cq::build_prefill_graph_batched(x.ctx, m.w, m.hp, kv, 8, 2, 2, true).graph; },
         "canary_qwen prefill(batched): invalid arg"},
        {"batched step without flash",
         [&] { return cq::build_step_graph_batched(x.ctx, m.w, m.hp, kv, 16, 1, false).graph; },
         "canary_qwen step(batched): invalid arg"},
    };
    for (const Case &c : cases) {
        // Two batched prefill cases expect the same line; without clearing, the second could pass
        // on the message logged by the first.
        log.clear();
        EXPECT_FALSE(c.built()) << c.name;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.line)) << c.name << ": wanted \"" << c.line << "\"";
    }
    // The cache's last slot is still a step's reach.
    EXPECT_NE(cq::build_step_graph(x.ctx, m.w, m.hp, kv, 2048, true).graph, nullptr);
}

} // namespace
} // namespace tolva::test::canary_qwen
