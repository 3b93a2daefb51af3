// The Granite decoder graphs against the double-precision reference with the four multipliers, and
// their invariants: steps equal prefills position by position, batched equals single, flash equals
// non-flash, query heads share key/value heads in groups; the refusals of every builder.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "arch/granite_speech/decoder.h"
#include "core/threads.h"
#include "graph_check.h"
#include "graph_compute.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "reference.h"

namespace tolva::test::granite_speech {
namespace {

namespace gr = transcribe::granite;
namespace clm = transcribe::causal_lm;

struct DecoderFixture : LoadedFixture<gr::GraniteModel, ModelRecipe, ModelPtr> {
    explicit DecoderFixture(const ModelRecipe &recipe) : LoadedFixture(recipe, write_model, load_model) {}
};

// Owns one key/value cache shaped by the fixture's hyperparameters and releases it on scope exit.
// n_ctx is the number of positions per sequence, n_seq the number of sequences the batched
// builders may address.
struct Cache {
    clm::KvCache kv;
    Cache(DecoderFixture &f, int n_ctx, int n_seq = 1) {
        const gr::GraniteHParams &hp = f.m().hp;
        // EXPECT rather than ASSERT, because a constructor cannot use the fatal form: a failed
        // init is reported but the test goes on with this cache.
        EXPECT_TRUE(clm::kv_init_batched(kv, f.m().plan.primary, n_ctx, hp.dec_n_kv_heads, hp.dec_head_dim,
                                         hp.dec_n_layers, n_seq, GGML_TYPE_F32));
    }
    ~Cache() { kv.free(); }
};

// Writes a whole input tensor. The byte count must match exactly, which catches both a wrong row
// count and an element type of another width. On a mismatch the fatal assertion leaves this
// function before anything is written, but the caller carries on.
template <class T> void set(ggml_tensor *t, const std::vector<T> &v) {
    ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// Rows of `n_kv` columns, row r open on columns 0 .. open[r].
std::vector<ggml_fp16_t> mask_rows(int n_kv, const std::vector<int> &open) {
    // Masks are additive: 0 leaves an attention score alone and minus infinity removes it in the
    // softmax. Rows follow one another with n_kv values each, so mask_rows(4, {1, 3}) gives 0 0
    // -inf -inf, then 0 0 0 0.
    std::vector<ggml_fp16_t> m;
    for (int last : open) {
        for (int c = 0; c < n_kv; ++c)
            m.push_back(ggml_fp32_to_fp16(c <= last ? 0.0f : -std::numeric_limits<float>::infinity()));
    }
    return m;
}

// Row i may see columns 0 to i. causal(3) is {0, 1, 2}, which mask_rows(3, ...) turns into a lower
// triangle of zeros.
std::vector<int> causal(int T) {
    std::vector<int> open(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) open[static_cast<size_t>(i)] = i;
    return open;
}

std::vector<int32_t> iota(int n, int from = 0) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

// A prompt: token ids (placeholders at the audio positions) and the audio rows.
struct Prompt {
    // The layout is fixed as prefix tokens, audio rows, suffix tokens, so audio fills positions
    // prefix up to but not including prefix + n_audio.
    int prefix = 0, n_audio = 0, suffix = 0;
    // One id per position, audio positions included, so its length must stay equal to T(). A test
    // that shortens the suffix has to resize this too.
    std::vector<int32_t> ids;
    // n_audio rows of dec_hidden floats, one after another. It does not depend on the suffix, so a
    // shortened prompt can keep it unchanged.
    std::vector<float> audio;
    int T() const { return prefix + n_audio + suffix; }
};

// The same seed gives the same prompt. Audio draws from seed + 1 so that its values are not the
// ones the ids were made from.
Prompt make_prompt(const DecoderFixture &f, int prefix, int n_audio, int suffix, uint32_t seed) {
    Prompt p{prefix, n_audio, suffix, {}, {}};
    const std::vector<float> r = seeded_values(seed, static_cast<size_t>(p.T()));
    const int V = f.dims.tied ? 0 : 0;
    (void)V;
    // Maps -1 to id 0, 0 to 125 and 1 to 250.
    for (float v : r) p.ids.push_back(static_cast<int32_t>((v * 0.5f + 0.5f) * 250.0f));
    p.audio = seeded_values(seed + 1, static_cast<size_t>(n_audio) * f.dims.dec_hidden);
    return p;
}

// Block outputs hold a hidden state for every prompt position, while logits are those of the last
// position only. All three stay empty if the graph could not be built.
struct PrefillOut {
    std::vector<float> logits, block0, block_last;
};

// Runs a prompt from position 0 and leaves its keys and values in kv, where run_step can continue.
// hp is separate from the fixture's own so that a test can change a multiplier while keeping the
// same weights.
PrefillOut run_prefill(DecoderFixture &f, const gr::GraniteHParams &hp, clm::KvCache &kv, const Prompt &p, bool flash) {
    PrefillOut out;
    GraphCtx gc(size_t{32} << 20);
    const gr::PrefillBuild b = gr::build_prefill_graph(gc.ctx, f.m().w, hp, kv, p.T(), p.n_audio, p.prefix, p.suffix,
                                                       flash);
    EXPECT_NE(b.graph, nullptr);
    // A function that returns a value cannot use ASSERT, so the failure is recorded above and the
    // empty result then fails the caller's comparison.
    if (b.graph == nullptr) return out;
    compute_graph(f.sched, b.graph, {b.block_first, b.block_last}, [&] {
        set(b.input_ids, p.ids);
        set(b.audio_features, p.audio);
        set(b.positions, iota(p.T()));
        set(b.attn_mask, mask_rows(p.T(), causal(p.T())));
    });
    out.logits = tensor_values(b.logits);
    out.block0 = tensor_values(b.block_first);
    out.block_last = tensor_values(b.block_last);
    return out;
}

// One step of token `id` at `pos` over the first n_kv rows; the logits.
std::vector<float> run_step(DecoderFixture &f, const gr::GraniteHParams &hp, clm::KvCache &kv, int32_t id, int pos,
                            int n_kv, bool flash, int32_t *argmax = nullptr) {
    GraphCtx gc(size_t{16} << 20);
    const gr::StepBuild b = gr::build_step_graph(gc.ctx, f.m().w, hp, kv, n_kv, flash);
    EXPECT_NE(b.graph, nullptr);
    if (b.graph == nullptr) return {};
    // The token's position is also the cache row it is stored in. The single mask row opens
    // columns 0 to pos, so n_kv must be at least pos + 1 for the token to see itself; further
    // columns would be closed.
    compute_graph(f.sched, b.graph, {b.logits}, [&] {
        set(b.input_id, std::vector<int32_t>{id});
        set(b.position, std::vector<int32_t>{pos});
        set(b.kv_idx, std::vector<int64_t>{pos});
        set(b.mask, mask_rows(n_kv, {pos}));
    });
    if (argmax != nullptr) ggml_backend_tensor_get(b.argmax, argmax, 0, sizeof(int32_t));
    return tensor_values(b.logits);
}

// The reference over a prompt: every position's hidden state, fed row by row.
std::vector<Vec> reference_states(const DecoderFixture &f, const Dims &d, const Prompt &p) {
    // The reference keeps state between feed calls, so rows must go in by position, each once,
    // into a new instance per prompt. d is passed apart from the fixture's dimensions so that a
    // caller can stop after fewer layers.
    GraniteDecoderReference ref(f.values, d);
    std::vector<Vec> states;
    for (int t = 0; t < p.T(); ++t) {
        Vec row;
        // With prefix 3 and n_audio 4, positions 3 to 6 take audio rows 0 to 3 and their
        // placeholder ids are ignored; position 7 goes back to ids[7].
        if (t >= p.prefix && t < p.prefix + p.n_audio) {
            const size_t a = static_cast<size_t>(t - p.prefix) * d.dec_hidden;
            row.assign(p.audio.begin() + static_cast<std::ptrdiff_t>(a),
                       p.audio.begin() + static_cast<std::ptrdiff_t>(a + d.dec_hidden));
        } else {
            row = ref.embedding(p.ids[static_cast<size_t>(t)]);
        }
        states.push_back(ref.feed(row));
    }
    return states;
}

Vec last_logits(const DecoderFixture &f, const Dims &d, const Prompt &p) {
    // logits works from the state it is given, so this second instance needs no feeding. The
    // prompt must have at least one position for back() to be valid.
    return GraniteDecoderReference(f.values, d).logits(reference_states(f, d, p).back());
}

// Joins the states in position order, the layout in which a block's output tensor is read back.
Vec flatten(const std::vector<Vec> &rows) {
    Vec v;
    for (const Vec &r : rows) v.insert(v.end(), r.begin(), r.end());
    return v;
}

TEST(GraniteSpeechDecoder, PrefillMatchesTheReferenceWithTheFourMultipliers) {
    // The tolerance grows as the matrix type loses precision: the reference computes in double, so
    // the rounding of the stored weights dominates the difference.
    const struct {
        ggml_type type;
        double tolerance;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 2e-2}, {GGML_TYPE_Q8_0, 6e-2}};
    for (const auto &t : types) {
        for (bool tied : {false, true}) {
            SCOPED_TRACE(std::string(ggml_type_name(t.type)) + (tied ? " tied" : " untied"));
            ModelRecipe recipe;
            recipe.matrix_type = t.type;
            recipe.dims.tied = tied;
            DecoderFixture f(recipe);
            ASSERT_NE(f.model, nullptr);
            Cache cache(f, 64);
            const Prompt p = make_prompt(f, 3, 4, 2, 31);
            const PrefillOut got = run_prefill(f, f.m().hp, cache.kv, p, true);
            // A reference cut to one layer ends where the graph's first block ends, so its states
            // can be held against block_first.
            Dims one = recipe.dims;
            one.dec_layers = 1;
            EXPECT_LT(rel_diff(got.block0, flatten(reference_states(f, one, p))), t.tolerance) << "block 0";
            EXPECT_LT(rel_diff(got.block_last, flatten(reference_states(f, recipe.dims, p))), t.tolerance) << "last";
            EXPECT_LT(rel_diff(got.logits, last_logits(f, recipe.dims, p)), t.tolerance) << "logits";
        }
    }
}

TEST(GraniteSpeechDecoder, StepsGiveThePrefillsLogitsPositionByPositionWithAndWithoutFlash) {
    DecoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const Prompt full = make_prompt(f, 2, 3, 4, 7);
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "no flash");
        Cache cache(f, 32);
        // The prompt without its last three tokens, then those tokens one step each.
        Prompt head = full;
        // The full prompt has 2 + 3 + 4 = 9 positions; with a suffix of 1 the head has 6, leaving
        // tokens 6, 7 and 8 for the steps.
        head.suffix = 1;
        head.ids.resize(static_cast<size_t>(head.T()));
        // Only the cache contents matter here, so the returned logits are dropped.
        run_prefill(f, f.m().hp, cache.kv, head, flash);
        for (int j = 1; j <= 3; ++j) {
            // For j = 1 the step is at position 6 with 7 visible rows, and the prefill it must
            // equal has a suffix of 2, thus also 7 positions.
            const int pos = head.T() + j - 1;
            const std::vector<float> step =
                run_step(f, f.m().hp, cache.kv, full.ids[static_cast<size_t>(pos)], pos, pos + 1, flash);
            Prompt longer = full;
            longer.suffix = 1 + j;
            longer.ids.resize(static_cast<size_t>(longer.T()));
            // The longer prefill gets its own cache. Sharing the stepped one would overwrite the
            // rows under test and hide an error in what the steps stored.
            Cache other(f, 32);
            const PrefillOut prefill = run_prefill(f, f.m().hp, other.kv, longer, flash);
            EXPECT_LT(rel_diff(step, Vec(prefill.logits.begin(), prefill.logits.end())), 1e-4) << j;
            EXPECT_LT(rel_diff(step, last_logits(f, f.dims, longer)), 1e-4) << j;
        }
    }
}

TEST(GraniteSpeechDecoder, FlashAndPlainAttentionAgreeAndSixteenQueryHeadsShareFourKeyValueHeads) {
    ModelRecipe wide;
    // 16 query heads over 4 key/value heads means each key/value head serves a group of 4.
    wide.dims.dec_heads = 16;
    wide.dims.dec_kv_heads = 4;
    wide.dims.dec_head_dim = 2;
    for (const ModelRecipe &recipe : {ModelRecipe{}, wide}) {
        DecoderFixture f(recipe);
        ASSERT_NE(f.model, nullptr);
        const Prompt p = make_prompt(f, 2, 5, 2, 13);
        const Vec want = last_logits(f, recipe.dims, p);
        std::vector<float> flash_logits;
        // Flash must come first: the plain pass compares itself with the logits the flash pass
        // saved.
        for (bool flash : {true, false}) {
            Cache cache(f, 32);
            const PrefillOut got = run_prefill(f, f.m().hp, cache.kv, p, flash);
            EXPECT_LT(rel_diff(got.logits, want), 1e-4) << recipe.dims.dec_heads << (flash ? " flash" : " plain");
            if (flash) flash_logits = got.logits;
            else EXPECT_LT(rel_diff(got.logits, Vec(flash_logits.begin(), flash_logits.end())), 1e-4);
        }
    }
}

TEST(GraniteSpeechDecoder, LogitsAreNotRescaledWhenTheScalingIsNotPositive) {
    DecoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const Prompt p = make_prompt(f, 1, 2, 1, 3);
    // A copy, so the fixture's own scaling stays available for the scaled run.
    gr::GraniteHParams hp = f.m().hp;
    hp.dec_logits_scaling = 1.0f;
    // One cache serves all the runs, since each prefill writes the same positions 0 to 3 again
    // before anything depends on them.
    Cache c1(f, 16);
    const std::vector<float> plain = run_prefill(f, hp, c1.kv, p, true).logits;
    const std::vector<float> scaled = run_prefill(f, f.m().hp, c1.kv, p, true).logits;
    ASSERT_EQ(plain.size(), scaled.size());
    // Logits are divided by the scaling, so multiplying by 2.5 must bring back the unscaled value:
    // a plain 5.0 shows up as 2.0.
    EXPECT_NEAR(scaled[0] * 2.5f, plain[0], 1e-4f);
    for (float s : {0.0f, -1.0f}) {
        hp.dec_logits_scaling = s;
        // Exact equality is intended: zero and negative scalings must leave the logits untouched,
        // just as 1 does.
        EXPECT_EQ(run_prefill(f, hp, c1.kv, p, true).logits, plain) << s;
    }
}

TEST(GraniteSpeechDecoder, BatchedPrefillAndStepsEqualTheSingleSequenceGraphs) {
    DecoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const gr::GraniteHParams &hp = f.m().hp;
    const int D = hp.dec_hidden;
    // The lengths 6, 9 and 7 differ on purpose, so that two sequences need padding up to T = 9 and
    // each one steps from its own position.
    const std::vector<Prompt> prompts = {make_prompt(f, 2, 3, 1, 41), make_prompt(f, 1, 5, 3, 43),
                                         make_prompt(f, 3, 2, 2, 47)};
    const int B = 3, T = 9, steps = 2;
    const std::vector<std::vector<int32_t>> next = {{5, 77}, {120, 9}, {33, 200}};

    // Single sequences: the prefill's logits, then each step's.
    std::vector<std::vector<std::vector<float>>> single(B);
    // single[s][0] holds the prefill's logits and single[s][1 + j] those of step j.
    for (int s = 0; s < B; ++s) {
        Cache cache(f, 32);
        const Prompt &p = prompts[static_cast<size_t>(s)];
        single[s].push_back(run_prefill(f, hp, cache.kv, p, true).logits);
        for (int j = 0; j < steps; ++j)
            single[s].push_back(run_step(f, hp, cache.kv, next[s][j], p.T() + j, p.T() + j + 1, true));
    }

    Cache batched(f, 32, B);
    {
        GraphCtx gc(size_t{32} << 20);
        // The 5 is the largest n_audio among the three prompts.
        const gr::PrefillBuildBatched b = gr::build_prefill_graph_batched(gc.ctx, f.m().w, hp, batched.kv, T, 5, B, true);
        ASSERT_NE(b.graph, nullptr);
        // Defaults describe padding: id 0, no audio, keep 1. keep and audio are complementary,
        // with keep at 0 exactly where an audio row replaces the token's embedding.
        std::vector<int32_t> ids(static_cast<size_t>(T * B), 0), pos, last;
        std::vector<float> audio(static_cast<size_t>(T * B * D), 0.0f), keep(static_cast<size_t>(T * B), 1.0f);
        std::vector<int64_t> rows;
        for (int s = 0; s < B; ++s) {
            const Prompt &p = prompts[static_cast<size_t>(s)];
            for (int t = 0; t < T; ++t) {
                // Sequences lie one after another in blocks of T rows, so sequence 1, position 2
                // is row 11.
                const size_t r = static_cast<size_t>(s * T + t);
                pos.push_back(t);
                rows.push_back(t);
                // Padding still receives a position and a cache row, because those inputs must
                // cover all T * B entries.
                if (t >= p.T()) continue;
                ids[r] = p.ids[static_cast<size_t>(t)];
                if (t >= p.prefix && t < p.prefix + p.n_audio) {
                    keep[r] = 0.0f;
                    std::copy_n(p.audio.begin() + static_cast<std::ptrdiff_t>((t - p.prefix) * D), D,
                                audio.begin() + static_cast<std::ptrdiff_t>(r * D));
                }
            }
            // Counted within the sequence, not across the batch: 5, 8 and 6 here. Taking T - 1
            // would read padding for the shorter prompts.
            last.push_back(p.T() - 1);
        }
        // One T by T causal mask serves all sequences. Padding needs no mask of its own: it comes
        // after the real tokens, which cannot look ahead, so it never reaches the row that
        // last_idx picks.
        compute_graph(f.sched, b.graph, {b.logits}, [&] {
            set(b.input_ids, ids);
            set(b.audio_rows, audio);
            set(b.keep, keep);
            set(b.positions, pos);
            set(b.mask, mask_rows(T, causal(T)));
            set(b.kv_idx, rows);
            set(b.last_idx, last);
        });
        const std::vector<float> logits = tensor_values(b.logits);
        const size_t V = single[0][0].size();
        for (int s = 0; s < B; ++s) {
            const std::vector<float> mine(logits.begin() + static_cast<std::ptrdiff_t>(s * V),
                                          logits.begin() + static_cast<std::ptrdiff_t>((s + 1) * V));
            EXPECT_LT(rel_diff(mine, Vec(single[s][0].begin(), single[s][0].end())), 1e-4) << "prefill " << s;
        }
    }
    for (int j = 0; j < steps; ++j) {
        // The graph has one width for the whole batch, so it follows the longest sequence: 10
        // columns at step 0 and 11 at step 1.
        int n_kv = 0;
        for (const Prompt &p : prompts) n_kv = std::max(n_kv, p.T() + j + 1);
        GraphCtx gc(size_t{16} << 20);
        const gr::StepBuildBatched b = gr::build_step_graph_batched(gc.ctx, f.m().w, hp, batched.kv, n_kv, B, true);
        ASSERT_NE(b.graph, nullptr);
        std::vector<int32_t> ids, pos;
        std::vector<int64_t> rows;
        std::vector<int> open;
        for (int s = 0; s < B; ++s) {
            // Each sequence continues at its own length. Sequence 0 writes row 6 at step 0,
            // replacing what the prefill stored there for padding.
            const int at = prompts[static_cast<size_t>(s)].T() + j;
            ids.push_back(next[s][j]);
            pos.push_back(at);
            rows.push_back(at);
            open.push_back(at);
        }
        // Unlike the prefill, the mask has one row per sequence. At step 0 sequence 0 sees columns
        // 0 to 6 only; leaving 7 and 8 open would let in keys and values of padding.
        compute_graph(f.sched, b.graph, {b.logits}, [&] {
            set(b.input_ids, ids);
            set(b.positions, pos);
            set(b.kv_idx, rows);
            set(b.mask, mask_rows(n_kv, open));
        });
        const std::vector<float> logits = tensor_values(b.logits);
        const size_t V = single[0][0].size();
        for (int s = 0; s < B; ++s) {
            const std::vector<float> mine(logits.begin() + static_cast<std::ptrdiff_t>(s * V),
                                          logits.begin() + static_cast<std::ptrdiff_t>((s + 1) * V));
            const auto &want = single[s][static_cast<size_t>(j + 1)];
            EXPECT_LT(rel_diff(mine, Vec(want.begin(), want.end())), 1e-4) << "step " << j << " seq " << s;
        }
    }
}

TEST(GraniteSpeechDecoder, BuildersRefuseWhatTheyCannotBuild) {
    DecoderFixture f(ModelRecipe{});
    ASSERT_NE(f.model, nullptr);
    const gr::GraniteHParams &hp = f.m().hp;
    const gr::GraniteWeights &w = f.m().w;
    // With 16 positions, 17 is the first length that must be refused and 16 the last that must
    // build.
    Cache cache(f, 16);
    Cache batched(f, 16, 2);
    clm::KvCache empty;
    GraphCtx gc(size_t{64} << 20);
    // A null graph converts to false. Several cases pin down which check fires: 3 + 10 + 5 = 18
    // against 17 reports the sum although 17 also exceeds the cache, while 2 + 10 + 5 = 17 gets as
    // far as the context check. With a prefix of -1 the sum does equal 4, so there the negative
    // value itself is refused. The batched builders give one message for no flash, a batch size
    // that differs from the cache's, and a bad length.
    const struct {
        const char *message;
        std::function<bool()> builds;
    } cases[] = {
        {"granite decoder: invalid arg (T_prompt=0, n_audio=2)",
         [&] { return gr::build_prefill_graph(gc.ctx, w, hp, cache.kv, 0, 2, 0, 0, true).graph; }},
        {"granite decoder: prefix(3)+n_audio(10)+suffix(5) != T_prompt(17)",
         [&] { return gr::build_prefill_graph(gc.ctx, w, hp, cache.kv, 17, 10, 3, 5, true).graph; }},
        {"granite decoder: prefix(-1)+n_audio(2)+suffix(3) != T_prompt(4)",
         [&] { return gr::build_prefill_graph(gc.ctx, w, hp, cache.kv, 4, 2, -1, 3, true).graph; }},
        {"granite decoder: kv_cache not initialized",
         [&] { return gr::build_prefill_graph(gc.ctx, w, hp, empty, 4, 2, 1, 1, true).graph; }},
        {"granite decoder: T_prompt=17 exceeds kv_cache.n_ctx=16",
         [&] { return gr::build_prefill_graph(gc.ctx, w, hp, cache.kv, 17, 10, 2, 5, true).graph; }},
        {"granite step: invalid arg (max_n_kv=0)",
         [&] { return gr::build_step_graph(gc.ctx, w, hp, cache.kv, 0, true).graph; }},
        {"granite step: kv_cache not initialized", [&] { return gr::build_step_graph(gc.ctx, w, hp, empty, 4, true).graph; }},
        {"granite step: max_n_kv=17 exceeds kv_cache.n_ctx=16",
         [&] { return gr::build_step_graph(gc.ctx, w, hp, cache.kv, 17, true).graph; }},
        {"granite prefill(batched): invalid arg",
         [&] { return gr::build_prefill_graph_batched(gc.ctx, w, hp, batched.kv, 4, 2, 2, false).graph; }},
        {"granite prefill(batched): invalid arg",
         [&] { return gr::build_prefill_graph_batched(gc.ctx, w, hp, batched.kv, 4, 2, 3, true).graph; }},
        {"granite prefill(batched): invalid arg",
         [&] { return gr::build_prefill_graph_batched(gc.ctx, w, hp, batched.kv, 17, 2, 2, true).graph; }},
        {"granite step(batched): invalid arg",
         [&] { return gr::build_step_graph_batched(gc.ctx, w, hp, batched.kv, 4, 2, false).graph; }},
        {"granite step(batched): invalid arg",
         [&] { return gr::build_step_graph_batched(gc.ctx, w, hp, cache.kv, 4, 2, true).graph; }},
        {"granite step(batched): invalid arg",
         [&] { return gr::build_step_graph_batched(gc.ctx, w, hp, batched.kv, 0, 2, true).graph; }},
    };
    for (const auto &c : cases) {
        // A new capture for each case, as the batched cases share their messages and an earlier
        // one could otherwise satisfy a later check.
        LogCapture log;
        EXPECT_FALSE(c.builds()) << c.message;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
    }
    // The edges that build: a prompt without prefix or suffix, a step over the whole cache.
    EXPECT_NE(gr::build_prefill_graph(gc.ctx, w, hp, cache.kv, 5, 5, 0, 0, true).graph, nullptr);
    // 6 + 10 + 0 fills the cache exactly, and without flash, which the single-sequence builder
    // accepts but the batched one refuses.
    EXPECT_NE(gr::build_prefill_graph(gc.ctx, w, hp, cache.kv, 16, 10, 6, 0, false).graph, nullptr);
    EXPECT_NE(gr::build_step_graph(gc.ctx, w, hp, cache.kv, 16, true).graph, nullptr);
    EXPECT_NE(gr::build_step_graph_batched(gc.ctx, w, hp, batched.kv, 16, 2, true).graph, nullptr);
}

} // namespace
} // namespace tolva::test::granite_speech
