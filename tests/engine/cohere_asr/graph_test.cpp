// The cohere_asr graphs against the double-precision reference: the encoder stage by stage for F32,
// F16 and Q8_0 weights, and the decoder's invariants (cached equals recomputed, the fixed step graph
// equals the cached one, flash equals plain attention, a half-precision cache stays close).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "arch/cohere_asr/graphs.h"
#include "arch/cohere_asr/run.h"
#include "graph_check.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::cohere_asr {
namespace {

namespace co = transcribe::cohere;
namespace ref = tolva::test::reference;

// A loaded fixture with its effective weights, and a scheduler over its backends.
struct Loaded : LoadedFixture<co::CohereModel, ModelRecipe, ModelPtr> {
    // The fixture is written and loaded from the recipe alone, so a test varies dimensions or
    // weight types by changing the recipe beforehand.
    explicit Loaded(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// Runs seeded samples through the loaded model's own mel front end, so the graph and the reference
// are later fed identical features. The return value is the flattened mel matrix; frames receives
// the frame count that both encoders need to interpret it.
std::vector<float> features(co::CohereModel &m, size_t n_samples, uint32_t seed, int32_t &frames) {
    std::vector<float> x = seeded_values(seed, n_samples), mel;
    int32_t n_mels = 0;
    EXPECT_EQ(m.mel->compute(x.data(), x.size(), mel, n_mels, frames), TRANSCRIBE_OK);
    return mel;
}

// The encoder graph's observation points, computed.
std::map<std::string, std::vector<float>> run_encoder(Loaded &l, const co::CohereWeights &w,
                                                      const std::vector<float> &mel, int32_t frames, bool flash) {
    GraphCtx c;
    // The weights come as a separate argument instead of from the model, which lets a test pass an
    // edited copy. The hyperparameters still come from the model.
    co::EncoderGraph g = co::build_encoder_graph(c.ctx, w, l.m().hp, frames, GGML_TYPE_COUNT, flash,
                                                 l.m().backend_name.c_str());
    EXPECT_NE(g.graph, nullptr);
    std::map<std::string, std::vector<float>> out;
    // An empty map makes the caller's size assertion fail, instead of a null graph being allocated
    // here.
    if (g.graph == nullptr) return out;
    // One scheduler serves every graph of the fixture. The allocation of the previous graph has to
    // be dropped before the next one is assigned memory.
    ggml_backend_sched_reset(l.sched);
    // Observation points stay readable.
    for (ggml_tensor *t : {g.pre_encode, g.block0, g.block_mid, g.block_last, g.final_state, g.projection})
        if (t != nullptr) ggml_set_output(t);
    // Input tensors have no memory until this call, so each ggml_backend_tensor_set below must
    // come after it and before the compute.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // The positional table feeds only the attention blocks, so its input must exist exactly when
    // there are blocks.
    EXPECT_EQ(g.pos_emb_in == nullptr, w.enc_blocks.empty());
    if (g.pos_emb_in != nullptr) {
        std::vector<float> inv, table;
        // The table length follows the output's second dimension, which counts encoder frames
        // after subsampling, and not the mel frame count in frames.
        co::fill_positional_table(static_cast<int>(g.output->ne[1]), l.dims.d, inv, table);
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    }
    EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
    // The middle index is size / 2 - 1 and the last is size - 1: four blocks give 1 and 3. With no
    // blocks the unsigned subtraction wraps and those two names mean nothing, but they belong to
    // block tensors that are null then and are skipped before the names are compared.
    const std::pair<std::string, ggml_tensor *> points[] = {
        {"enc.pre_encode.out", g.pre_encode},
        {"enc.block.0.out", g.block0},
        {"enc.block." + std::to_string(w.enc_blocks.size() / 2 - 1) + ".out", g.block_mid},
        {"enc.block." + std::to_string(w.enc_blocks.size() - 1) + ".out", g.block_last},
        {"enc.final", g.final_state},
        {"enc_dec_proj.out", g.projection}};
    for (const auto &[name, t] : points) {
        if (t == nullptr) continue;
        // The graph has to carry these names itself; the map key alone would not show a tensor
        // exposed at the wrong place.
        EXPECT_EQ(name, ggml_get_name(t));
        out[name] = tensor_values(t);
    }
    return out;
}

// One parameter set of the encoder test. The tolerance bounds the relative difference from the
// double-precision reference and applies to every observation point of the case.
struct EncoderCase {
    const char *name;
    ggml_type type;
    Dims dims;
    size_t samples;
    bool flash;
    double tol;
    bool drop_blocks = false; // the graph of an encoder without blocks (the loader refuses such a file)
};

// Dimensions for the quantised case. A Q8_0 row must be a whole number of 32-value blocks, so the
// widths that form matrix rows are all raised to 32.
Dims wide() {
    Dims d;
    d.d = d.d_ff = d.H = d.inner = 32; // Q8_0 rows hold blocks of 32
    return d;
}

class EncoderStages : public ::testing::TestWithParam<EncoderCase> {};

// Every observation point against the reference; names: pre-encode, block 0, the middle and last
// blocks, the final state and the projection.
TEST_P(EncoderStages, MatchTheReference) {
    const EncoderCase &c = GetParam();
    ModelRecipe recipe;
    recipe.matrix_type = c.type;
    recipe.dims = c.dims;
    Loaded l(recipe);
    int32_t frames = 0;
    const std::vector<float> mel = features(l.m(), c.samples, 5, frames);
    // This copies the weight struct with its tensor pointers, not the tensor data. Clearing the
    // block list below therefore leaves the loaded model intact.
    co::CohereWeights w = l.m().w;
    Dims ref_dims = l.dims;
    if (c.drop_blocks) {
        w.enc_blocks.clear();
        // The reference must lose its layers too, otherwise it would compute blocks that the graph
        // no longer has.
        ref_dims.enc_layers = 0;
    }
    const auto got = run_encoder(l, w, mel, frames, c.flash);
    const auto want = reference_encoder(l.values, ref_dims, mel, frames);
    // Block points are expected only where they are distinct. One layer has just block 0, since
    // the last block is the same one. Two or three layers add the last block, while the middle
    // index 2 / 2 - 1 or 3 / 2 - 1 is still 0. From four layers on the middle is its own point: 4
    // / 2 - 1 = 1.
    std::vector<std::string> names = {"enc.pre_encode.out", "enc.final", "enc_dec_proj.out"};
    const int layers = ref_dims.enc_layers;
    if (layers >= 1) names.push_back("enc.block.0.out");
    if (layers >= 4) names.push_back("enc.block." + std::to_string(layers / 2 - 1) + ".out");
    if (layers >= 2) names.push_back("enc.block." + std::to_string(layers - 1) + ".out");
    // Equal counts plus the lookup of each name below make the two sets identical, so a surplus
    // point fails as well as a missing one.
    ASSERT_EQ(got.size(), names.size());
    for (const std::string &n : names) {
        // Asserting here stops the test before at() would throw on a missing name.
        ASSERT_TRUE(got.count(n)) << n;
        EXPECT_LT(rel_diff(got.at(n), want.at(n).v), c.tol) << n;
    }
    // The short case has 800 samples, five hops of 160. That is less than the eight mel frames
    // that subsampling folds into one, so a single encoder frame remains and the positional table
    // has one row.
    if (c.samples <= 1000) {
        EXPECT_EQ(want.at("enc_dec_proj.out").T, 1); // one encoder frame
    }
}

// Tolerances widen with the approximation: 5e-4 for plain F32, 5e-3 once flash attention is used,
// then 2e-2 for F16 and 3e-2 for Q8_0 weights. The name field becomes part of the test name, so it
// has to stay alphanumeric with underscores.
INSTANTIATE_TEST_SUITE_P(
    WeightTypes, EncoderStages,
    ::testing::Values(EncoderCase{"f32", GGML_TYPE_F32, Dims{}, 16000, false, 5e-4},
                      EncoderCase{"f32_flash", GGML_TYPE_F32, Dims{}, 16000, true, 5e-3},
                      EncoderCase{"f16", GGML_TYPE_F16, Dims{}, 16000, true, 2e-2},
                      EncoderCase{"q8_0", GGML_TYPE_Q8_0, wide(), 16000, true, 3e-2},
                      EncoderCase{"one_frame", GGML_TYPE_F32, Dims{}, 800, false, 5e-4},
                      EncoderCase{"no_blocks", GGML_TYPE_F32, Dims{}, 16000, false, 5e-4, true}),
    [](const ::testing::TestParamInfo<EncoderCase> &i) { return std::string(i.param.name); });

TEST(CohereAsrPositions, OneFrameIsSineZeroCosineOne) {
    std::vector<float> inv, table;
    // For T frames the table covers relative positions T - 1 down to -(T - 1), which is 2T - 1
    // rows of d values. One frame leaves only position 0, whose sine and cosine pairs are 0 and 1
    // in all three frequencies.
    co::fill_positional_table(1, 6, inv, table);
    EXPECT_EQ(table, (std::vector<float>{0, 1, 0, 1, 0, 1}));
    // The vectors are reused with another width on purpose: the inverse frequencies must be
    // recomputed for d = 4, not kept from d = 6. Five rows of four values make 20, and the row of
    // position -2 starts at 4 * 4 = 16.
    co::fill_positional_table(3, 4, inv, table); // rows for positions 2, 1, 0, -1, -2
    ASSERT_EQ(table.size(), 20u);
    EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));
    // Columns 0 and 1 hold the sine and cosine of the first frequency, which is 1; columns 2 and 3
    // use inv[1].
    EXPECT_FLOAT_EQ(table[2], std::sin(2.0f * inv[1]));
    EXPECT_FLOAT_EQ(table[16], std::sin(-2.0f));
    EXPECT_FLOAT_EQ(table[17], std::cos(-2.0f));
}

// ---- decoder ----

// The projected encoder output of one second of audio, from the reference, and the decoder's work on
// a cache of it.
struct DecoderBench {
    Loaded l;
    // The reference decoder takes this double-precision sequence and the graphs take its float
    // copy, so both sides start from the same encoder output.
    ref::Seq enc;
    std::vector<float> enc_f;
    int T = 0;
    // The prompt of ten tokens followed by four text pieces, 14 in all. This fits both the
    // 32-position caches and the 16-slot step window used below.
    std::vector<int32_t> tokens;

    explicit DecoderBench(ggml_type type = GGML_TYPE_F32) : l(recipe(type)) {
        int32_t frames = 0;
        const std::vector<float> mel = features(l.m(), 16000, 5, frames);
        // Taking the encoder output from the reference keeps errors of the encoder graph out of
        // the decoder comparisons.
        enc = reference_encoder(l.values, l.dims, mel, frames).at("enc_dec_proj.out");
        T = static_cast<int>(enc.T);
        enc_f.assign(enc.v.begin(), enc.v.end());
        EXPECT_EQ(co::build_prompt(l.m().vocab, nullptr, true, tokens), TRANSCRIBE_OK);
        // The literals are split after the escapes because a C++ hex escape takes every hex digit
        // that follows; joined to "cat" it would swallow the c and the a.
        for (const char *p : {"\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "s", "."}) tokens.push_back(piece_id(p));
    }
    static ModelRecipe recipe(ggml_type type) {
        ModelRecipe r;
        r.matrix_type = type;
        return r;
    }
    co::CohereModel &m() { return l.m(); }

    // Allocates, fills and runs one graph. The inputs come as a callback because they can be
    // written only between allocation and compute. The function returns void because the ASSERT
    // macros require it.
    void compute(ggml_cgraph *gf, const std::function<void()> &inputs) {
        ggml_backend_sched_reset(l.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.sched, gf));
        inputs();
        ASSERT_EQ(ggml_backend_sched_graph_compute(l.sched, gf), GGML_STATUS_SUCCESS);
    }
    // Builds an additive attention mask of n rows by n_past + n columns, row after row. Row i
    // opens the columns up to n_past + i, the token itself included. For n_past = 2 and n = 2 the
    // rows are 0 0 0 -1e9 and 0 0 0 0.
    static std::vector<float> causal(int n_past, int n) {
        std::vector<float> m(static_cast<size_t>((n_past + n) * n));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n_past + n; ++j) m[static_cast<size_t>(i * (n_past + n) + j)] = j <= n_past + i ? 0.0f : -1e9f;
        return m;
    }
    // Absolute positions of n tokens that start at from. A cached step must continue the count, so
    // the first token after the prompt gets position 10, not 0.
    std::vector<int32_t> positions(int from, int n) {
        std::vector<int32_t> p(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = from + i;
        return p;
    }

    // Raw logits of every token through the uncached graph.
    std::vector<float> uncached(bool flash) {
        GraphCtx c;
        const int n = static_cast<int>(tokens.size());
        co::DecoderGraph g = co::build_decoder_graph(c.ctx, m().w, m().hp, n, T, flash);
        std::vector<float> out;
        compute(g.graph, [&] {
            ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * 4);
            // The temporary vector lives until the end of this statement, and the call has copied
            // its bytes by then.
            ggml_backend_tensor_set(g.pos_ids, positions(0, n).data(), 0, tokens.size() * 4);
            ggml_backend_tensor_set(g.encoder_out, enc_f.data(), 0, enc_f.size() * 4);
            const std::vector<float> mask = causal(0, n);
            // The mask is not a field of the returned graph, so it is looked up in the context the
            // graph was built in.
            ggml_backend_tensor_set(co::find_causal_mask_input(c.ctx), mask.data(), 0, mask.size() * 4);
        });
        return tensor_values(g.logits_raw);
    }

    // Computes the cross-attention keys and values from the encoder output and stores them in the
    // cache. This must run before the first cached pass, because the cached and step graphs below
    // are given no encoder output of their own.
    void fill_cross(co::CohereKvCache &kv) {
        GraphCtx c;
        co::DecoderGraph g = co::build_cross_kv_graph(c.ctx, m().w, m().hp, kv, T);
        compute(g.graph, [&] { ggml_backend_tensor_set(g.encoder_out, enc_f.data(), 0, enc_f.size() * 4); });
    }

    // Raw logits of every token: the prompt in one pass, then one token per step, over the cache.
    std::vector<float> cached(bool flash, ggml_type kv_type) {
        co::CohereKvCache kv;
        EXPECT_TRUE(co::kv_cache_init(kv, m().plan.primary, 32, T, m().hp.dec_hidden, m().hp.dec_n_layers, kv_type));
        fill_cross(kv);
        std::vector<float> out;
        int done = 0;
        // The pass sizes 10 + 1 + 1 + 1 + 1 add up to the 14 tokens. The count in done is both the
        // number of cached positions and the offset of the next token.
        for (int n : {co::kPromptLength, 1, 1, 1, 1}) {
            GraphCtx c;
            co::DecoderGraph g = co::build_decoder_graph_kv(c.ctx, m().w, m().hp, kv, n, done, T, false, flash);
            // A single new token may see the whole past and itself, so there is nothing to mask
            // and the graph has no mask input.
            EXPECT_EQ(co::find_causal_mask_input(c.ctx) != nullptr, n >= 2);
            compute(g.graph, [&] {
                ggml_backend_tensor_set(g.token_ids, tokens.data() + done, 0, static_cast<size_t>(n) * 4);
                ggml_backend_tensor_set(g.pos_ids, positions(done, n).data(), 0, static_cast<size_t>(n) * 4);
                if (ggml_tensor *mask = co::find_causal_mask_input(c.ctx)) {
                    EXPECT_EQ(mask->ne[0], done + n);
                    EXPECT_EQ(mask->ne[1], n);
                    const std::vector<float> cm = causal(done, n);
                    ggml_backend_tensor_set(mask, cm.data(), 0, cm.size() * 4);
                }
            });
            const std::vector<float> part = tensor_values(g.logits_raw);
            // The passes run in token order, so appending their rows gives the same layout as the
            // logits of the uncached graph.
            out.insert(out.end(), part.begin(), part.end());
            // Without argmax the logits are log-softmaxed.
            const std::vector<float> logp = tensor_values(g.logits);
            double z = 0;
            // Dividing the size by n gives one row, so the sum covers the first position of the
            // pass, whose probabilities must add up to 1.
            for (size_t i = 0; i < logp.size() / static_cast<size_t>(n); ++i) z += std::exp(static_cast<double>(logp[i]));
            EXPECT_NEAR(z, 1.0, 1e-4);
            // Advance only after the compute, since the positions, the mask and the token offset
            // of this pass all use the old value.
            done += n;
        }
        kv.free();
        return out;
    }

    // Argmax after every position from the prompt's last on: the prompt pass, then the fixed step graph.
    std::vector<int32_t> fixed_steps(bool flash) {
        co::CohereKvCache kv;
        EXPECT_TRUE(co::kv_cache_init(kv, m().plan.primary, 32, T, m().hp.dec_hidden, m().hp.dec_n_layers,
                                      GGML_TYPE_F32));
        fill_cross(kv);
        std::vector<int32_t> picks;
        {
            GraphCtx c;
            co::DecoderGraph g = co::build_decoder_graph_kv(c.ctx, m().w, m().hp, kv, co::kPromptLength, 0, T, true, flash);
            compute(g.graph, [&] {
                ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, co::kPromptLength * 4);
                ggml_backend_tensor_set(g.pos_ids, positions(0, co::kPromptLength).data(), 0, co::kPromptLength * 4);
                const std::vector<float> cm = causal(0, co::kPromptLength);
                ggml_backend_tensor_set(co::find_causal_mask_input(c.ctx), cm.data(), 0, cm.size() * 4);
            });
            int32_t first = 0;
            // The first element of the prompt pass's argmax stands for the last prompt position,
            // and the caller's comparison from index kPromptLength - 1 relies on that.
            ggml_backend_tensor_get(g.argmax, &first, 0, 4);
            picks.push_back(first);
        }
        GraphCtx c;
        // The window must hold all 14 positions and may not exceed the 32 positions of the cache.
        const int L = 16;
        co::StepGraph g = co::build_step_graph(c.ctx, m().w, m().hp, kv, L, T, flash);
        // The step graph is allocated once and run repeatedly, with only its inputs rewritten.
        // Going through compute() would reset and allocate again at each step.
        ggml_backend_sched_reset(l.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
        // The step mask is half precision and spans the whole window, so slots not yet written
        // must be closed explicitly. The prompt's slots are opened next because its pass has
        // already filled them.
        std::vector<ggml_fp16_t> mask(L, ggml_fp32_to_fp16(-INFINITY));
        for (int p = 0; p < co::kPromptLength; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
        for (int p = co::kPromptLength; p < static_cast<int>(tokens.size()); ++p) {
            // The cache row index is written as eight bytes while the position takes four, hence
            // the separate 64-bit copy.
            const int64_t row = p;
            // The token's own slot opens before the compute, as it attends to itself. At p = 10
            // slots 0 to 10 are open and 11 to 15 closed; slots opened earlier stay open.
            mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(g.token_id, &tokens[static_cast<size_t>(p)], 0, 4);
            ggml_backend_tensor_set(g.pos_id, &p, 0, 4);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, 8);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * 2);
            EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
            int32_t pick = 0;
            ggml_backend_tensor_get(g.argmax, &pick, 0, 4);
            picks.push_back(pick);
        }
        kv.free();
        return picks;
    }
};

// Each position owns V consecutive logits, and on a tie the lowest id wins. With 14 positions and
// from = 9 the result holds five ids.
std::vector<int32_t> argmax_per_position(const std::vector<float> &logits, size_t V, size_t from) {
    std::vector<int32_t> out;
    for (size_t p = from; p < logits.size() / V; ++p) {
        const auto *row = logits.data() + p * V;
        out.push_back(static_cast<int32_t>(std::max_element(row, row + V) - row));
    }
    return out;
}

// The uncached graph equals the prompt pass plus steps equals the reference; the fixed step graph picks
// what they pick; flash equals plain attention.
TEST(CohereAsrDecoder, CachedUncachedFixedAndReferenceAgree) {
    DecoderBench b;
    const ref::Seq want = reference_logits(b.l.values, b.l.dims, b.enc, b.tokens);
    const size_t V = static_cast<size_t>(want.C);
    for (bool flash : {false, true}) {
        const std::vector<float> full = b.uncached(flash);
        const std::vector<float> steps = b.cached(flash, GGML_TYPE_F32);
        EXPECT_LT(rel_diff(full, want.v), 1e-4) << "uncached, flash " << flash;
        EXPECT_LT(rel_diff(steps, want.v), 1e-4) << "cached, flash " << flash;
        // Picks are compared exactly, without a tolerance, because they are token ids.
        EXPECT_EQ(b.fixed_steps(flash), argmax_per_position(full, V, co::kPromptLength - 1)) << "flash " << flash;
    }
}

TEST(CohereAsrDecoder, HalfPrecisionCacheStaysClose) {
    DecoderBench b;
    const std::vector<float> f32 = b.cached(true, GGML_TYPE_F32);
    const std::vector<float> f16 = b.cached(true, GGML_TYPE_F16);
    EXPECT_LT(rel_diff(f16, ref::Vec(f32.begin(), f32.end())), 1e-2);
    EXPECT_GT(rel_diff(f16, ref::Vec(f32.begin(), f32.end())), 0.0); // the cache really is half precision
}

TEST(CohereAsrDecoder, StepWindowIsBoundByTheCache) {
    DecoderBench b;
    co::CohereKvCache kv;
    // The last numbers are the decoder width 16 and its two layers, matching the default recipe.
    // The cache gets 24 positions, so a window of 24 is the largest that fits.
    ASSERT_TRUE(co::kv_cache_init(kv, b.m().plan.primary, 24, b.T, 16, 2, GGML_TYPE_F32));
    GraphCtx c;
    EXPECT_NE(co::build_step_graph(c.ctx, b.m().w, b.m().hp, kv, 24, b.T, true).graph, nullptr);
    GraphCtx d;
    // One slot too many is reported through a null graph, which callers have to check before
    // allocating.
    EXPECT_EQ(co::build_step_graph(d.ctx, b.m().w, b.m().hp, kv, 25, b.T, true).graph, nullptr);
    kv.free();
    kv.free(); // harmless on an empty cache
    EXPECT_EQ(kv.buffer, nullptr);
    EXPECT_EQ(kv.n_ctx, 24); // the sizes survive
}

// A batched request for one utterance is the single cache; more give slabs.
TEST(CohereAsrDecoder, BatchedCacheShapes) {
    DecoderBench b;
    co::CohereKvCache kv;
    ASSERT_TRUE(co::kv_cache_init_batched(kv, b.m().plan.primary, 32, 7, 16, 2, 1, GGML_TYPE_F16));
    EXPECT_EQ(kv.n_batch, 1);
    // Layers times width times positions: 2 * 16 * 32 = 1024 elements, with no batch factor for a
    // single utterance.
    EXPECT_EQ(ggml_nelements(kv.self_k), 2 * 16 * 32);
    ASSERT_TRUE(co::kv_cache_init_batched(kv, b.m().plan.primary, 32, 7, 16, 2, 3, GGML_TYPE_F32));
    EXPECT_EQ(kv.n_batch, 3);
    // The cross cache is sized by the 7 encoder frames, not the 32 decoder positions, and repeated
    // for each of the three utterances: 2 * 16 * 7 * 3 = 672.
    EXPECT_EQ(ggml_nelements(kv.cross_k), 2 * 16 * 7 * 3);
    EXPECT_STREQ(ggml_get_name(kv.cross_v), "kv_cross_v");
    kv.free();
    // A quantised cache type is refused with false, and no buffer is left behind.
    EXPECT_FALSE(co::kv_cache_init(kv, b.m().plan.primary, 32, 7, 16, 2, GGML_TYPE_Q8_0));
    EXPECT_EQ(kv.buffer, nullptr);
}

} // namespace
} // namespace tolva::test::cohere_asr
