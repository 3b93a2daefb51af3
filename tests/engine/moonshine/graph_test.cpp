// The moonshine graphs against the double-precision reference: the encoder stage by stage in three
// weight types, head padding and flash attention leaving results unchanged, and the cached decoder,
// the fixed-window step graph and an F16 cache against the reference's full-sequence logits.
#include <gtest/gtest.h>

#include <cmath>

#include "arch/moonshine/graphs.h"
#include "graph_check.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::moonshine {
namespace {

namespace ms = transcribe::moonshine;

// The weights the fixture writes into the model file are also kept as `values`, so the graphs and
// the double-precision reference compute from the same numbers.
struct Loaded : LoadedFixture<ms::MoonshineModel, ModelRecipe, ModelPtr> {
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// Seeded values at half scale plus a sine with a period of about 126 samples (2π / 0.05). The same
// n and seed give the same signal, so the reference and each graph run can be fed identical input.
std::vector<float> samples(size_t n, uint32_t seed) {
    std::vector<float> x = seeded_values(seed, n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] + 0.3f * static_cast<float>(std::sin(0.05 * i));
    return x;
}

// [C, T] in ggml order (C innermost) as the reference's frame-major values.
std::vector<double> frames(const Seq &s) { return s.v; }
// The graph's stem maps are [T, C] (time innermost); the reference's are frame-major [C, T].
std::vector<double> time_major(const Seq &s) {
    // Transposes: the value of channel c at frame t moves to c * T + t. With T = 3, channel 1 at
    // frame 0 lands at index 3, right after the three frames of channel 0.
    std::vector<double> v(s.v.size());
    for (int64_t t = 0; t < s.T; ++t)
        for (int64_t c = 0; c < s.C; ++c) v[static_cast<size_t>(c * s.T + t)] = s.at(c, t, 0);
    return v;
}

// `stages` holds copies of tensor data under the tensors' graph names. The tensors inside `g`
// belong to the caller's GraphCtx, which must therefore outlive any use of them.
struct EncoderRun {
    std::map<std::string, std::vector<float>> stages;
    ms::MoonshineEncoderGraph g;
};

// Builds, allocates, fills and computes one encoder graph, then copies its stages out. The copying
// has to happen here, because the next run on the same fixture resets the shared scheduler.
EncoderRun run_encoder(Loaded &f, GraphCtx &gc, const std::vector<float> &x, bool flash) {
    EncoderRun r;
    r.g = ms::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, static_cast<int>(x.size()), flash);
    EXPECT_NE(r.g.graph, nullptr);
    // An ASSERT needs a function returning void, so the null graph is handled by hand. The caller
    // then gets a run with empty stages.
    if (r.g.graph == nullptr) return r;
    // Intermediate tensors must be marked as outputs before allocation. Otherwise the allocator
    // may give their memory to later nodes, and the values read after the compute would be those
    // of another tensor.
    for (ggml_tensor *t : {r.g.dbg_conv1, r.g.dbg_groupnorm, r.g.dbg_conv2, r.g.dbg_conv3}) ggml_set_output(t);
    for (ggml_tensor *t : r.g.layer_out) ggml_set_output(t);
    ggml_backend_sched_reset(f.sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, r.g.graph));
    // Inputs have memory only once the graph is allocated, so they are written between the
    // allocation and the compute.
    ggml_backend_tensor_set(r.g.samples, x.data(), 0, x.size() * sizeof(float));
    // One position per encoder frame, 0 to t_enc - 1. These are frames after the stem, not
    // samples.
    std::vector<int32_t> pos(static_cast<size_t>(r.g.t_enc));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(r.g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, r.g.graph), GGML_STATUS_SUCCESS);
    for (ggml_tensor *t : {r.g.dbg_conv1, r.g.dbg_groupnorm, r.g.dbg_conv2, r.g.dbg_conv3, r.g.final_out}) {
        r.stages[ggml_get_name(t)] = tensor_values(t);
    }
    for (ggml_tensor *t : r.g.layer_out) r.stages[ggml_get_name(t)] = tensor_values(t);
    return r;
}

TEST(MoonshineGraphs, EncoderMatchesTheReferenceStageByStage) {
    // The tolerances bound a relative difference. They widen with the rounding in the stored
    // weights: half precision allows 200 times the F32 bound, and 8-bit blocks 600 times.
    const struct {
        ggml_type type;
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    const std::vector<float> x = samples(300, 9);
    for (const auto &t : types) {
        ModelRecipe recipe;
        recipe.matrix_type = t.type;
        if (t.type == GGML_TYPE_Q8_0) { // rows of whole 32-value blocks
            // A matrix row is as long as the layer's input: d for the attention projections and
            // the first feed-forward matrix, the feed-forward width for the second. All three
            // widths must therefore be multiples of 32.
            recipe.dims.d = 32;
            recipe.dims.enc_ffn = 64;
            recipe.dims.dec_ffn = 32;
        }
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        RefShape shape{recipe.dims};
        const auto want = reference_encoder(f.values, shape, x);
        GraphCtx gc;
        const EncoderRun r = run_encoder(f, gc, x, false);
        EXPECT_EQ(r.g.t_enc, ms::encoder_t_enc(f.m().hp, 300));
        for (const auto &[name, seq] : want) {
            // These three stages are still time innermost in the graph, while enc.conv3.out and
            // everything after it already has the reference's order.
            const bool stem = name == "enc.conv1.out" || name == "enc.groupnorm.out" || name == "enc.conv2.out";
            ASSERT_TRUE(r.stages.count(name)) << name;
            EXPECT_LT(rel_diff(r.stages.at(name), stem ? time_major(seq) : frames(seq)), t.tolerance)
                << name << " " << ggml_type_name(t.type);
        }
        // Together with the lookup of each reference name above, equal sizes mean that the graph
        // has no extra stage that went uncompared.
        EXPECT_EQ(r.stages.size(), want.size());
    }
}

// hd 36 padded to 48 and hd 64 with factor 0.9 (56 rotated dimensions): the reference knows no
// padding; plain and flash attention agree.
TEST(MoonshineGraphs, HeadPaddingAndFlashLeaveTheEncoderUnchanged) {
    // Rotation works on pairs, so the count comes out even: 64 * 0.9 = 57.6 gives 56, and 36 * 0.9
    // = 32.4 gives 32.
    EXPECT_EQ(ms::rotary_dims(64, 0.9f), 56);
    EXPECT_EQ(ms::rotary_dims(36, 0.9f), 32);
    EXPECT_EQ(ms::rotary_dims(36, 1.0f), 36);
    // The head size is rounded up to the next multiple: 36 becomes 48 for 16, 64 already fits 32,
    // and a multiple of 0 turns padding off.
    EXPECT_EQ(ms::padded_head_dim(36, 16), 48);
    EXPECT_EQ(ms::padded_head_dim(36, 0), 36);
    EXPECT_EQ(ms::padded_head_dim(64, 32), 64);
    const struct {
        int d, heads, pad;
    } shapes[] = {{72, 2, 16}, {64, 1, 0}};
    const std::vector<float> x = samples(200, 4);
    for (const auto &s : shapes) {
        ModelRecipe recipe;
        recipe.dims.d = s.d;
        // The decoder's heads follow although only the encoder runs, since the loader also refuses
        // a decoder width that its heads do not divide.
        recipe.dims.enc_heads = recipe.dims.dec_heads = s.heads;
        recipe.dims.enc_layers = 1;
        // Only the model file learns of the padding. The reference receives just the dims, so a
        // padding that leaked into the result would show up as a difference.
        recipe.overrides["stt.moonshine.pad_head_dim_to_multiple_of"] = uint32_t(s.pad);
        Loaded f(recipe);
        ASSERT_NE(f.model, nullptr);
        const auto want = reference_encoder(f.values, RefShape{recipe.dims}, x);
        GraphCtx plain_ctx, flash_ctx;
        const EncoderRun plain = run_encoder(f, plain_ctx, x, false);
        EXPECT_LT(rel_diff(plain.stages.at("enc.final"), frames(want.at("enc.final"))), 1e-4) << s.d;
        // Flash attention is held against the reference rather than the plain run, with a bound 50
        // times wider.
        const EncoderRun flash = run_encoder(f, flash_ctx, x, true);
        EXPECT_LT(rel_diff(flash.stages.at("enc.final"), frames(want.at("enc.final"))), 5e-3) << s.d;
    }
}

TEST(MoonshineGraphs, TooShortInputsAreRefused) {
    Loaded f(ModelRecipe{});
    GraphCtx gc;
    // A refusal is a null graph in the returned struct, the state run_encoder checks before it
    // touches a tensor.
    EXPECT_EQ(ms::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, 2, false).graph, nullptr);
    EXPECT_EQ(ms::build_encoder_graph(gc.ctx, f.m().w, f.m().hp, 0, false).graph, nullptr);
}

// The decoder over a cache filled from the reference's encoder output.
struct Decoder {
    Loaded f;
    Seq enc;
    ms::MoonshineKvCache kv;
    int T = 0;

    Decoder(const ModelRecipe &recipe, ggml_type cache_type) : f(recipe) {
        // The encoder output comes from the reference and not from the encoder graph, so an
        // encoder error cannot disturb the decoder comparisons.
        const auto stages = reference_encoder(f.values, RefShape{recipe.dims}, samples(300, 5));
        enc = stages.at("enc.final");
        T = static_cast<int>(enc.T);
        EXPECT_TRUE(ms::kv_cache_init(kv, f.m().plan.primary, recipe.dims.max_position, T, recipe.dims.d,
                                      recipe.dims.dec_layers, cache_type));
        GraphCtx gc;
        // Fills the cross-attention part of the cache once. The self-attention rows are written
        // later by logits() and step(), as tokens are fed.
        ms::MoonshineCrossKvGraph g = ms::build_cross_kv_graph(gc.ctx, f.m().w, f.m().hp, kv, T);
        ggml_backend_sched_reset(f.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
        std::vector<float> host(enc.v.begin(), enc.v.end());
        ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
    }
    // The body runs before the members are destroyed, so the cache is released while the model in
    // `f` still exists.
    ~Decoder() { kv.free(); }

    // Raw logits of n tokens after n_past (the causal mask for n >= 2).
    std::vector<float> logits(const std::vector<int32_t> &tokens, int n_past, bool flash) {
        // Each call builds a new graph; only `kv` carries state between calls. The rows before
        // n_past must already have been written by earlier calls, so tokens have to be fed in
        // order.
        GraphCtx gc;
        const int n = static_cast<int>(tokens.size());
        ms::MoonshineDecoderGraph g =
            ms::build_decoder_graph_kv(gc.ctx, f.m().w, f.m().hp, kv, n, n_past, T, true, flash);
        EXPECT_NE(g.graph, nullptr);
        // A single token may look at every earlier row and at itself, which leaves nothing to
        // mask.
        EXPECT_EQ(g.causal_mask == nullptr, n == 1);
        ggml_set_output(g.output);
        ggml_backend_sched_reset(f.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
        std::vector<int32_t> pos(tokens.size());
        for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        if (g.causal_mask != nullptr) {
            // One row of n_past + n entries per new token, with -inf on the columns after its own.
            // For n_past = 0 and n = 3, row 0 hides columns 1 and 2, row 1 hides column 2, and row
            // 2 hides none.
            std::vector<float> mask(static_cast<size_t>((n_past + n) * n), 0.0f);
            for (int i = 0; i < n; ++i)
                for (int j = n_past + i + 1; j < n_past + n; ++j) mask[static_cast<size_t>(i * (n_past + n) + j)] = -INFINITY;
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
        return tensor_values(g.output);
    }

    // The step graph's choice for one token at row `pos` of a window of W rows.
    int32_t step(int W, int32_t token, int32_t pos, bool flash) {
        GraphCtx gc;
        ms::MoonshineStepGraph g = ms::build_step_graph(gc.ctx, f.m().w, f.m().hp, kv, W, T, flash);
        EXPECT_NE(g.graph, nullptr);
        ggml_backend_sched_reset(f.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(f.sched, g.graph));
        // The window keeps W rows whatever the position, so rows after `pos`, which hold no token
        // of this sequence yet, must be hidden. Row `pos` itself is open because the token attends
        // to itself. `pos` must be below W, or the loop would write past the mask.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(W), ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i <= pos; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        // The cache row index is written as 64 bits and the position as 32, hence two variables
        // for one number.
        const int64_t row = pos;
        ggml_backend_tensor_set(g.token_id, &token, 0, sizeof(token));
        ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof(pos));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        EXPECT_EQ(ggml_backend_sched_graph_compute(f.sched, g.graph), GGML_STATUS_SUCCESS);
        int32_t next = -1;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        return next;
    }
};

std::vector<double> column(const Seq &logits, int64_t t) {
    std::vector<double> v(static_cast<size_t>(logits.C));
    for (int64_t c = 0; c < logits.C; ++c) v[static_cast<size_t>(c)] = logits.at(c, t, 0);
    return v;
}

// On a tie the lowest token id wins, since max_element returns the first maximum.
int32_t best(const std::vector<double> &v) {
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Also with heads of 8 padded to 9 inside attention, which pads the cache's views (F16 ones too).
TEST(MoonshineGraphs, CachedPromptAndStepsEqualTheFullSequence) {
    // The tokens are fixed rather than chosen by the model, so each position can be compared
    // whatever the logits favour.
    const std::vector<int32_t> tokens = {kStartId, 3, 7, 12, 5};
    for (const auto &[cache_type, tolerance] : {std::pair{GGML_TYPE_F32, 1e-4}, std::pair{GGML_TYPE_F16, 2e-2}}) {
        for (const auto &[flash, pad] :
             {std::pair{false, 0u}, std::pair{true, 0u}, std::pair{false, 3u}, std::pair{true, 3u}}) {
            ModelRecipe recipe;
            recipe.overrides["stt.moonshine.pad_head_dim_to_multiple_of"] = pad;
            // A new decoder for each combination, so no cache rows survive from the previous one.
            Decoder dec(recipe, cache_type);
            const Seq want = reference_logits(dec.f.values, RefShape{recipe.dims}, dec.enc, tokens);
            const std::vector<float> prompt = dec.logits({tokens[0], tokens[1], tokens[2]}, 0, flash);
            std::vector<double> want_prompt;
            for (int64_t t = 0; t < 3; ++t) {
                // Position by position, the whole vocabulary each time, which is the order of the
                // graph's output.
                const auto c = column(want, t);
                want_prompt.insert(want_prompt.end(), c.begin(), c.end());
            }
            // Flash raises the F32 bound from 1e-4 to 5e-3 and leaves the wider F16 bound at 2e-2.
            const double tol = flash ? std::max(tolerance, 5e-3) : tolerance;
            EXPECT_LT(rel_diff(prompt, want_prompt), tol) << "prompt, flash " << flash << ", pad " << pad;
            // Here `i` is both the token's index and n_past: step 3 reads the three prompt rows,
            // and step 4 also needs the row step 3 wrote.
            for (int i = 3; i < 5; ++i) {
                EXPECT_LT(rel_diff(dec.logits({tokens[static_cast<size_t>(i)]}, i, flash), column(want, i)), tol)
                    << "step " << i << ", flash " << flash << ", pad " << pad;
            }
        }
    }
}

TEST(MoonshineGraphs, FixedWindowStepsEqualPerTokenGraphs) {
    ModelRecipe recipe;
    Decoder dec(recipe, GGML_TYPE_F32);
    const std::vector<int32_t> tokens = {kStartId, 4, 9, 6};
    const Seq want = reference_logits(dec.f.values, RefShape{recipe.dims}, dec.enc, tokens);
    // Positions must ascend from 0, as each step reads the rows written by those before it.
    for (int32_t p = 0; p < 4; ++p) {
        EXPECT_EQ(dec.step(64, tokens[static_cast<size_t>(p)], p, true), best(column(want, p))) << p;
    }
    GraphCtx gc;
    // A window may cover the whole cache but not one row more. These graphs are only built, never
    // computed.
    const int n_ctx = dec.kv.n_ctx;
    EXPECT_NE(ms::build_step_graph(gc.ctx, dec.f.m().w, dec.f.m().hp, dec.kv, n_ctx, dec.T, true).graph, nullptr);
    EXPECT_EQ(ms::build_step_graph(gc.ctx, dec.f.m().w, dec.f.m().hp, dec.kv, n_ctx + 1, dec.T, true).graph, nullptr);
}

} // namespace
} // namespace tolva::test::moonshine
