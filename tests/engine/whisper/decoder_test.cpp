// The whisper decoder graphs against the double-precision reference and each other: the full pass, the
// cached prompt and steps, the reusable step graph, self-attention padding with its masks, a rounded
// cross capacity, three streams decoded together, the capacity bounds and a half-precision cache.
#include <gtest/gtest.h>

#include "arch/whisper/decoder.h"
#include "graph_support.h"
#include "log_capture.h"

namespace tolva::test::whisper {
namespace {

// Checks the decoder graphs by running one token sequence through them in different ways and
// comparing the results column by column with reference_logits. Bench holds the fixture model and
// the tokens, and its methods build a graph, upload tokens, positions and masks, and return the
// output as a flat [V, n] array. For the cached paths the order matters: init sizes the cache,
// fill_cross stores the encoder's keys and values, and then cached and steps run in rising
// position, since each pass attends to the self-attention entries left by earlier ones. The tests
// join the pieces in position order and free the cache themselves.
constexpr float kHidden = -1e9f;

// Log-softmax of every column of raw logits [V, n].
ref::Vec log_softmax(const ref::Seq &logits) {
    // Works column by column with the maximum subtracted first, so the largest exponent is 0 and
    // nothing overflows. For two logits of 1000, mx is 1000, z is 2 and both results are -log 2,
    // about -0.693.
    ref::Vec out(logits.v.size());
    for (int64_t t = 0; t < logits.T; ++t) {
        double mx = -INFINITY, z = 0;
        for (int64_t v = 0; v < logits.C; ++v) mx = std::max(mx, logits.at(v, t, 0));
        for (int64_t v = 0; v < logits.C; ++v) z += std::exp(logits.at(v, t, 0) - mx);
        for (int64_t v = 0; v < logits.C; ++v)
            out[static_cast<size_t>(t * logits.C + v)] = logits.at(v, t, 0) - mx - std::log(z);
    }
    return out;
}

// Column t of a [V, n] reference.
ref::Vec column(const ref::Vec &all, int64_t V, int64_t t) {
    // The values of one position are contiguous, so with V = 5 column 2 is elements 10 to 14. The
    // caller must pass at least (t + 1) * V values.
    return ref::Vec(all.begin() + t * V, all.begin() + (t + 1) * V);
}

// [len, n] additive mask: query i (at position first + i) sees keys 0 .. first + i and below `limit`.
std::vector<float> mask_rows(int64_t len, int n, int first, int64_t limit = INT64_MAX) {
    // Rows are queries and the key index runs fastest. With len 4, n 2 and first 1, row 0 is 0, 0,
    // hidden, hidden and row 1 is 0, 0, 0, hidden. Any key past the last query, padding included,
    // is hidden by the same test.
    std::vector<float> m(static_cast<size_t>(len * n));
    for (int i = 0; i < n; ++i)
        for (int64_t j = 0; j < len; ++j)
            m[static_cast<size_t>(i * len + j)] = j <= first + i && j < limit ? 0.0f : kHidden;
    return m;
}

// Additive cross-attention mask of n equal rows: every query sees the first T encoder frames and
// none of the columns after them. Capacity 4 with T 3 gives 0, 0, 0, hidden in each row.
std::vector<float> cross_row(int64_t capacity, int n, int64_t T) {
    std::vector<float> m(static_cast<size_t>(capacity * n));
    for (int i = 0; i < n; ++i)
        for (int64_t j = 0; j < capacity; ++j) m[static_cast<size_t>(i * capacity + j)] = j < T ? 0.0f : kHidden;
    return m;
}

// Half precision ends at 65504, so kHidden turns into minus infinity here while 0 stays 0. The
// mask therefore still hides the same keys after the conversion.
std::vector<ggml_fp16_t> half(const std::vector<float> &v) {
    std::vector<ggml_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
    return h;
}

// Consecutive position ids, so from 4 and n 3 give 4, 5, 6. They must start at the number of
// tokens already cached, or the new tokens would get the wrong positional embeddings.
std::vector<int32_t> positions(int from, int n) {
    std::vector<int32_t> p(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) p[static_cast<size_t>(i)] = from + i;
    return p;
}

// A random encoder output and the decoder's work over it.
struct Bench {
    // Must stay the first member: D and ids are initialised from l.dims, and members are
    // initialised in the order of their declaration.
    GraphFixture l;
    int64_t D, V;
    SpecialIds ids;
    std::vector<int32_t> tokens;

    explicit Bench(ggml_type type = GGML_TYPE_F32) : l(recipe(type)), D(l.dims.d), ids(special_ids(l.dims)) {
        // Set in the body because V is declared before ids; in the initialiser list it would read
        // ids before that member had been built.
        V = ids.vocab;
        // Four special ids followed by four plain ones. The cached tests split here: the first 4
        // go in as one prompt pass and the remaining ones follow singly.
        tokens = {ids.sot, ids.first_language, ids.transcribe, ids.no_timestamps, 8, 9, 10, 11};
    }
    // Static because the constructor calls it while initialising l, before the other members
    // exist.
    static ModelRecipe recipe(ggml_type type) {
        ModelRecipe r;
        r.matrix_type = type;
        return r;
    }
    wh::WhisperModel &m() { return l.m(); }

    // The same seed gives the same values. Doubling a float is exact in double, and floats()
    // converts it back without loss, so the graph and the reference get identical input.
    static ref::Seq encoder_output(int64_t D, int64_t T, uint32_t seed) {
        ref::Seq e = ref::zeros(D, T, 1);
        const std::vector<float> v = seeded_values(seed, static_cast<size_t>(D * T));
        for (size_t i = 0; i < v.size(); ++i) e.v[i] = 2.0 * v[i];
        return e;
    }
    static std::vector<float> floats(const ref::Seq &s) { return std::vector<float>(s.v.begin(), s.v.end()); }

    // Log-probabilities [V, n] of the first n tokens through the full pass.
    std::vector<float> prefill(const ref::Seq &enc, int n, bool flash) {
        GraphCtx c;
        wh::WhisperDecoderGraph g =
            wh::build_decoder_prefill_graph(c.ctx, m().w, m().hp, n, static_cast<int>(enc.T), flash);
        // A lone token has no later position to hide, so the full pass asks for a causal mask only
        // from two tokens on. For one token the mask built below is simply not uploaded.
        EXPECT_EQ(g.causal_mask != nullptr, n >= 2);
        const std::vector<float> e = floats(enc), mask = mask_rows(n, n, 0);
        l.compute(g.graph, [&] {
            set(g.token_ids, tokens.data());
            set(g.encoder_out, e.data());
            if (g.causal_mask != nullptr) set(g.causal_mask, mask.data());
        });
        return tensor_values(g.output);
    }

    // Runs the cross-attention projections once and leaves their results in kv, which must happen
    // before any cached pass or step is computed. It returns void because the ASSERT macros of
    // GoogleTest need that.
    void fill_cross(wh::WhisperKvCache &kv, const ref::Seq &enc) {
        wh::WhisperEncOut out;
        ASSERT_TRUE(wh::enc_out_init(out, m().plan.primary, static_cast<int>(D), static_cast<int>(enc.T)));
        const std::vector<float> e = floats(enc);
        set(out.tensor, e.data());
        GraphCtx c;
        wh::WhisperDecoderGraph g =
            wh::build_cross_kv_graph(c.ctx, m().w, m().hp, kv, out.tensor, static_cast<int>(enc.T));
        EXPECT_STREQ(ggml_get_name(g.encoder_out), "dec.encoder_out");
        // The callback is empty because the encoder output was already written into out.tensor,
        // which the graph reads directly. For the same reason out is freed only after the
        // computation.
        l.compute(g.graph, [] {});
        out.free();
    }

    // Raw logits [V, n] of n tokens after n_past cached ones; checks the masks the graph asks for.
    std::vector<float> cached(wh::WhisperKvCache &kv, int n_past, int n, int T_enc, int pad, bool flash,
                              std::vector<int64_t> *mask_shape = nullptr) {
        GraphCtx c;
        // The argument true before flash selects raw logits as the output, so the result compares
        // with reference_logits directly, without log_softmax. In InspectionPointsAreNamed the
        // same place holds false for the pass that ends in log-probabilities.
        wh::WhisperDecoderGraph g =
            wh::build_decoder_graph_kv(c.ctx, m().w, m().hp, kv, n, n_past, T_enc, pad, true, flash);
        std::vector<float> out;
        // ASSERT macros cannot be used in a function that returns a value, so a failed build is
        // recorded here and an empty vector goes back to the caller.
        if (g.graph == nullptr) {
            ADD_FAILURE() << "no graph";
            return out;
        }
        // The position input has no field in the graph struct that is used here, so it is looked
        // up by its tensor name; renaming that tensor would break this lookup.
        ggml_tensor *pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids");
        // Marks the tensor as an output so that the ggml allocator does not hand its memory to
        // another node before it is read back. This has to precede the allocation.
        ggml_set_output(g.output);
        const int64_t c_cap = kv.t_cross;
        // A cross mask exists exactly when the store has more columns than the encoder gave: 256
        // against 50 needs one, 1500 against 1500 does not.
        EXPECT_EQ(g.cross_mask != nullptr, c_cap > T_enc);
        // Token ids and positions both start at n_past, so n_past + n may not exceed
        // tokens.size(). The self mask takes its key count from the graph: with 4 cached tokens, 1
        // new one and 32 keys, keys 0 to 4 are visible and 27 are hidden.
        l.compute(g.graph, [&] {
            set(g.token_ids, tokens.data() + n_past);
            set(pos, positions(n_past, n).data());
            if (g.causal_mask != nullptr) {
                if (mask_shape != nullptr) *mask_shape = {g.causal_mask->ne[0], g.causal_mask->ne[1]};
                set(g.causal_mask, mask_rows(g.causal_mask->ne[0], n, n_past).data());
            } else if (mask_shape != nullptr) {
                // An empty shape reports that the graph had no causal mask. Clearing matters
                // because callers pass the same vector again, and it would otherwise keep the
                // shape of the previous call.
                mask_shape->clear();
            }
            if (g.cross_mask != nullptr) {
                EXPECT_EQ(g.cross_mask->ne[0], c_cap);
                set(g.cross_mask, cross_row(c_cap, n, T_enc).data());
            }
        });
        return tensor_values(g.output);
    }

    // Raw logits of tokens[from ..] one at a time through one reusable step graph.
    std::vector<float> steps(wh::WhisperKvCache &kv, int from, int T_enc, int max_n_kv, bool flash) {
        GraphCtx c;
        // The graph has a fixed key count, so max_n_kv must be at least tokens.size() for the last
        // token to see all of its predecessors. Rows from `from` on are filled here; the earlier
        // ones must already be in kv.
        wh::WhisperStepGraph g = wh::build_step_graph(c.ctx, m().w, m().hp, kv, max_n_kv, T_enc, flash);
        std::vector<float> out;
        if (g.graph == nullptr) {
            ADD_FAILURE() << "no step graph";
            return out;
        }
        EXPECT_EQ(g.max_n_kv, max_n_kv);
        EXPECT_STREQ(ggml_get_name(g.logits), "step.logits_raw");
        EXPECT_EQ(g.cross_mask != nullptr, kv.t_cross > T_enc);
        // The graph is allocated once, before any input is set, since the inputs have no memory
        // until then. The loop then only rewrites the inputs that change and computes again.
        ggml_backend_sched_reset(l.sched);
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(l.sched, g.graph));
        // The cross mask is written once, as a run does per window.
        if (g.cross_mask != nullptr) set(g.cross_mask, cross_row(kv.t_cross, 1, T_enc).data());
        for (int p = from; p < static_cast<int>(tokens.size()); ++p) {
            // The position also serves as the cache row. It is copied because kv_idx is fed a
            // 64-bit integer, while pos_id takes the 32-bit p itself.
            const int64_t row = p;
            set(g.token_id, &tokens[static_cast<size_t>(p)]);
            set(g.pos_id, &p);
            set(g.kv_idx, &row);
            set(g.self_mask, half(mask_rows(max_n_kv, 1, p)).data());
            EXPECT_EQ(ggml_backend_sched_graph_compute(l.sched, g.graph), GGML_STATUS_SUCCESS);
            // Each step yields V logits; appending them in position order gives the same [V, n]
            // layout as a pass over several tokens.
            const std::vector<float> part = tensor_values(g.logits);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }

    // n_ctx is the self-attention capacity and T_enc the encoder length, which the cache may round
    // up: 50 becomes 256 and 1500 becomes 1536. The caller releases kv with free().
    bool init(wh::WhisperKvCache &kv, int n_ctx, int T_enc, ggml_type type) {
        return wh::kv_cache_init(kv, m().plan.primary, n_ctx, T_enc, static_cast<int>(D), m().hp.dec_n_layers, type);
    }
};

TEST(WhisperDecoder, FullPassGivesTheReferenceLogProbabilities) {
    Bench b;
    const ref::Seq enc = Bench::encoder_output(b.D, 50, 21);
    const ref::Vec want = log_softmax(reference_logits(b.l.values, b.l.dims, enc, b.tokens));
    for (bool flash : {false, true}) {
        // The decoder is causal, so a pass over one token must equal the first column of the
        // reference for all eight. One reference run thus serves both lengths.
        for (int n : {1, static_cast<int>(b.tokens.size())}) {
            const std::vector<float> got = b.prefill(enc, n, flash);
            ASSERT_EQ(got.size(), static_cast<size_t>(b.V * n));
            for (int t = 0; t < n; ++t) {
                // The exponentials of a column add up to 1 only if the graph really normalises;
                // raw logits would fail here.
                double z = 0;
                for (int64_t v = 0; v < b.V; ++v) z += std::exp(static_cast<double>(got[static_cast<size_t>(t * b.V + v)]));
                EXPECT_NEAR(z, 1.0, 1e-4);
            }
            const ref::Vec part(want.begin(), want.begin() + b.V * n);
            EXPECT_LT(rel_diff(got, part), flash ? 2e-3 : 1e-4) << "flash " << flash << " n " << n;
        }
    }
}

// The prompt in one cached pass, then one-token passes, then the reusable step graph, all equal the
// reference's logits of the whole sequence.
TEST(WhisperDecoder, CachedPassesAndStepsEqualTheFullSequence) {
    Bench b;
    const int T = 50, n = static_cast<int>(b.tokens.size());
    const ref::Seq enc = Bench::encoder_output(b.D, T, 22);
    const ref::Seq want = reference_logits(b.l.values, b.l.dims, enc, b.tokens);
    for (bool flash : {false, true}) {
        wh::WhisperKvCache kv;
        ASSERT_TRUE(b.init(kv, 32, T, GGML_TYPE_F32));
        EXPECT_EQ(kv.t_cross, 256);
        b.fill_cross(kv, enc);
        // Positions 0 to 3 come from this pass, 4 and 5 from single-token passes and 6 and 7 from
        // the step graph, eight columns in all. Each part reads what the former wrote to kv, so
        // the order cannot change.
        std::vector<float> got = b.cached(kv, 0, 4, T, 1, flash);
        for (int p = 4; p < 6; ++p) {
            const std::vector<float> one = b.cached(kv, p, 1, T, 1, flash);
            got.insert(got.end(), one.begin(), one.end());
        }
        const std::vector<float> stepped = b.steps(kv, 6, T, 16, flash);
        got.insert(got.end(), stepped.begin(), stepped.end());
        ASSERT_EQ(got.size(), want.v.size());
        const double tol = flash ? 2e-3 : 1e-4;
        // Comparing each position by itself names the pass that went wrong, and a small column
        // cannot hide behind the norm of the others.
        for (int t = 0; t < n; ++t) {
            const std::vector<float> col(got.begin() + t * b.V, got.begin() + (t + 1) * b.V);
            EXPECT_LT(rel_diff(col, column(want.v, b.V, t)), tol) << "position " << t << " flash " << flash;
        }
        kv.free();
    }
}

// Padding the self-attention length hides the extra positions: same logits, the masks of the padded
// length.
TEST(WhisperDecoder, SelfAttentionPaddingKeepsTheLogits) {
    Bench b;
    const int T = 40;
    const ref::Seq enc = Bench::encoder_output(b.D, T, 23);
    std::vector<float> runs[2];
    // A pad of 1 leaves the key count as it is, while 32 rounds 4, 5 and 6 keys up to 32.
    const int pads[2] = {1, 32};
    for (int r = 0; r < 2; ++r) {
        wh::WhisperKvCache kv;
        ASSERT_TRUE(b.init(kv, 448, T, GGML_TYPE_F32));
        b.fill_cross(kv, enc);
        std::vector<int64_t> shape;
        runs[r] = b.cached(kv, 0, 4, T, pads[r], true, &shape);
        EXPECT_EQ(shape, (pads[r] == 1 ? std::vector<int64_t>{4, 4} : std::vector<int64_t>{32, 4}));
        std::vector<float> one = b.cached(kv, 4, 1, T, pads[r], true, &shape);
        // Without padding a single new token may see all 5 keys, so there is no mask. With 32 keys
        // the 27 unused ones must be hidden, so one appears.
        EXPECT_EQ(shape, (pads[r] == 1 ? std::vector<int64_t>{} : std::vector<int64_t>{32, 1}));
        runs[r].insert(runs[r].end(), one.begin(), one.end());
        one = b.cached(kv, 5, 1, T, pads[r], true, &shape); // six visible positions of 32
        EXPECT_EQ(shape, (pads[r] == 1 ? std::vector<int64_t>{} : std::vector<int64_t>{32, 1}));
        runs[r].insert(runs[r].end(), one.begin(), one.end());
        kv.free();
    }
    EXPECT_LT(rel_diff(runs[1], as_vec(runs[0])), 1e-5);
}

// A cross capacity rounded past the encoder length is masked: 1536 columns with 36 hidden give the
// logits of a store of exactly 1500.
TEST(WhisperDecoder, RoundedCrossCapacityIsMasked) {
    Bench b;
    const int T = 1500;
    const ref::Seq enc = Bench::encoder_output(b.D, T, 24);
    std::vector<float> runs[2];
    for (int r = 0; r < 2; ++r) {
        wh::WhisperKvCache kv;
        // Run 0 goes through the whisper initialiser, which rounds 1500 up to 1536. Run 1 calls
        // the general one, which keeps 1500, so its graphs carry no cross mask at all.
        if (r == 0) {
            ASSERT_TRUE(b.init(kv, 16, T, GGML_TYPE_F32));
            EXPECT_EQ(kv.t_cross, 1536);
        } else {
            ASSERT_TRUE(transcribe::encdec_kv_cache_init(kv, b.m().plan.primary, 16, T, static_cast<int>(b.D),
                                                         b.m().hp.dec_n_layers, GGML_TYPE_F32, {}));
            EXPECT_EQ(kv.t_cross, 1500);
        }
        b.fill_cross(kv, enc);
        runs[r] = b.cached(kv, 0, 4, T, 1, true);
        const std::vector<float> stepped = b.steps(kv, 4, T, 8, true);
        runs[r].insert(runs[r].end(), stepped.begin(), stepped.end());
        kv.free();
    }
    // Both runs take the flash path, so the bound between them is much tighter than the 2e-3
    // allowed against the double-precision reference.
    EXPECT_LT(rel_diff(runs[0], as_vec(runs[1])), 1e-5);
    const ref::Seq want = reference_logits(b.l.values, b.l.dims, enc, b.tokens);
    EXPECT_LT(rel_diff(runs[0], want.v), 2e-3);
}

// Only the cache type changes to F16; the weights stay F32. Stored keys and values are rounded to
// half precision, so the bound is 1e-2 instead of the 2e-3 used for an F32 cache with flash.
TEST(WhisperDecoder, HalfPrecisionCacheStaysClose) {
    Bench b;
    const int T = 50;
    const ref::Seq enc = Bench::encoder_output(b.D, T, 25);
    const ref::Seq want = reference_logits(b.l.values, b.l.dims, enc, b.tokens);
    wh::WhisperKvCache kv;
    ASSERT_TRUE(b.init(kv, 32, T, GGML_TYPE_F16));
    b.fill_cross(kv, enc);
    std::vector<float> got = b.cached(kv, 0, 4, T, 1, true);
    const std::vector<float> stepped = b.steps(kv, 4, T, 16, true);
    got.insert(got.end(), stepped.begin(), stepped.end());
    EXPECT_LT(rel_diff(got, want.v), 1e-2);
    kv.free();
}

// Three streams of different encoder lengths decoded together equal each stream's reference.
TEST(WhisperDecoder, BatchedStreamsEqualSingleStreams) {
    Bench b;
    const int B = 3, T = 50, max_n_kv = 16;
    const int lengths[B] = {50, 37, 20};
    std::vector<ref::Seq> encs;
    // Each stream has a slot of D * T values, and shorter ones keep zeros at the end: stream 1
    // fills 37 of its 50 frames and leaves 13 for the mask to hide.
    std::vector<float> packed(static_cast<size_t>(b.D * T * B), 0.0f);
    for (int s = 0; s < B; ++s) {
        encs.push_back(Bench::encoder_output(b.D, lengths[s], 30 + s));
        std::copy(encs[s].v.begin(), encs[s].v.end(), packed.begin() + s * b.D * T);
    }
    std::vector<std::vector<int32_t>> seqs = {b.tokens, b.tokens, b.tokens};
    // The streams differ from index 4 on, and in their encoder outputs, so reading another
    // stream's cache or logits would show up as a mismatch.
    seqs[1][4] = 3, seqs[2][4] = 12, seqs[2][5] = 1;

    wh::WhisperKvCache kv;
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, b.m().plan.primary, 32, T, static_cast<int>(b.D),
                                          b.m().hp.dec_n_layers, B, GGML_TYPE_F32));
    {
        GraphCtx c;
        wh::WhisperDecoderGraph g = wh::build_cross_kv_graph_batched(c.ctx, b.m().w, b.m().hp, kv, T, B);
        b.l.compute(g.graph, [&] { set(g.encoder_out, packed.data()); });
    }
    GraphCtx c;
    wh::WhisperStepGraph g = wh::build_step_graph_batched(c.ctx, b.m().w, b.m().hp, kv, max_n_kv, T, B, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.n_streams, B);
    EXPECT_STREQ(ggml_get_name(g.logits), "step.logits_raw_b");
    ggml_backend_sched_reset(b.l.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(b.l.sched, g.graph));
    std::vector<float> cross;
    for (int s = 0; s < B; ++s) {
        // One row per stream with its own length: of 50 columns, 0, 13 and 30 are hidden. The rows
        // are joined in stream order, as the graph's batch expects.
        const std::vector<float> row = cross_row(T, 1, lengths[s]);
        cross.insert(cross.end(), row.begin(), row.end());
    }
    set(g.cross_mask, half(cross).data());
    const int n = static_cast<int>(b.tokens.size());
    std::vector<std::vector<float>> got(B);
    // There is no prompt pass here: all tokens, prompt included, go through the step graph. The
    // streams advance in lockstep, so position, cache row and self mask are the same for all
    // three.
    for (int p = 0; p < n; ++p) {
        std::vector<int32_t> ids, pos;
        std::vector<int64_t> rows;
        std::vector<float> self;
        for (int s = 0; s < B; ++s) {
            ids.push_back(seqs[s][static_cast<size_t>(p)]);
            pos.push_back(p);
            rows.push_back(p);
            const std::vector<float> m = mask_rows(max_n_kv, 1, p);
            self.insert(self.end(), m.begin(), m.end());
        }
        set(g.token_id, ids.data());
        set(g.pos_id, pos.data());
        set(g.kv_idx, rows.data());
        set(g.self_mask, half(self).data());
        ASSERT_EQ(ggml_backend_sched_graph_compute(b.l.sched, g.graph), GGML_STATUS_SUCCESS);
        const std::vector<float> all = tensor_values(g.logits);
        // The logits come out as [V, B], so stream s owns the V values starting at s * V.
        for (int s = 0; s < B; ++s) got[s].insert(got[s].end(), all.begin() + s * b.V, all.begin() + (s + 1) * b.V);
    }
    for (int s = 0; s < B; ++s) {
        // The reference sees the encoder output at its real length, without padding, so agreement
        // also shows that the zero frames had no influence.
        const ref::Seq want = reference_logits(b.l.values, b.l.dims, encs[s], seqs[s]);
        EXPECT_LT(rel_diff(got[s], want.v), 2e-3) << "stream " << s;
    }
    kv.free();
}

// Lists the tensor names in a fixed order that the expected lists must follow, with "-" for a
// point the graph does not have. Block outputs come last, and a graph without them adds nothing.
std::vector<std::string> names(const wh::WhisperDecoderGraph &g) {
    std::vector<std::string> out;
    for (const ggml_tensor *t : {g.token_ids, g.encoder_out, g.causal_mask, g.cross_mask, g.token_emb, g.pos_emb,
                                 g.embed_sum, g.before_head, g.logits_raw, g.logits}) {
        out.push_back(t != nullptr ? ggml_get_name(t) : "-");
    }
    for (const ggml_tensor *t : g.blocks) out.push_back(ggml_get_name(t));
    return out;
}

// The inputs and inspection points of the full pass, and of the cached decoder's first pass only.
TEST(WhisperDecoder, InspectionPointsAreNamed) {
    Bench b;
    wh::WhisperKvCache kv;
    // fill_cross is not needed because these graphs are only built and never computed.
    ASSERT_TRUE(b.init(kv, 16, 10, GGML_TYPE_F32));
    const std::vector<std::string> full = {"dec.token_ids", "dec.encoder_out", "dec.causal_mask", "-",
                                           "dec.token_emb", "dec.pos_emb", "dec.embed_sum", "dec.out_before_head",
                                           "dec.logits_raw", "dec.logits", "dec.block.0.out", "dec.block.1.out"};
    {
        GraphCtx c;
        const wh::WhisperDecoderGraph g = wh::build_decoder_prefill_graph(c.ctx, b.m().w, b.m().hp, 3, 10, true);
        EXPECT_EQ(names(g), full);
        EXPECT_EQ(g.output, g.logits);
    }
    {
        GraphCtx c;
        const wh::WhisperDecoderGraph g =
            wh::build_decoder_graph_kv(c.ctx, b.m().w, b.m().hp, kv, 3, 0, 10, 1, false, true);
        std::vector<std::string> want = full;
        want[1] = "-";                // the encoder output is in the cache
        want[3] = "dec.cross_mask";   // 10 frames in a capacity of 256
        EXPECT_EQ(names(g), want);
        EXPECT_NE(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), nullptr);
    }
    {
        GraphCtx c;
        const wh::WhisperDecoderGraph g =
            wh::build_decoder_graph_kv(c.ctx, b.m().w, b.m().hp, kv, 1, 2, 10, 1, true, true);
        // A step's output is its raw logits, the one point a step dumps.
        EXPECT_EQ(names(g), (std::vector<std::string>{"dec.token_ids", "-", "-", "dec.cross_mask", "-", "-", "-",
                                                      "-", "dec.logits_raw", "-"}));
        ASSERT_NE(g.output, nullptr);
        EXPECT_EQ(g.output->ne[0], b.V); // raw logits
    }
    kv.free();
}

TEST(WhisperDecoder, CapacityBoundsAreCheckedAtBuildTime) {
    Bench b;
    wh::WhisperKvCache kv;
    ASSERT_TRUE(b.init(kv, 8, 10, GGML_TYPE_F32));
    const auto &w = b.m().w;
    const auto &hp = b.m().hp;
    LogCapture log;
    {
        GraphCtx c;
        // 5 cached plus 3 new tokens make exactly 8, the capacity, and must be accepted; the next
        // case adds one more and must yield a null graph and a logged error.
        EXPECT_NE(wh::build_decoder_graph_kv(c.ctx, w, hp, kv, 3, 5, 10, 1, false, true).graph, nullptr);
    }
    {
        GraphCtx c;
        EXPECT_EQ(wh::build_decoder_graph_kv(c.ctx, w, hp, kv, 4, 5, 10, 1, false, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=9 exceeds n_ctx=8"));
    }
    {
        GraphCtx c;
        EXPECT_NE(wh::build_step_graph(c.ctx, w, hp, kv, 8, 10, true).graph, nullptr);
        EXPECT_EQ(wh::build_step_graph(c.ctx, w, hp, kv, 9, 10, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=9 exceeds kv_cache.n_ctx=8"));
    }
    {
        GraphCtx c;
        EXPECT_NE(wh::build_decoder_prefill_graph(c.ctx, w, hp, hp.dec_n_positions, 10, true).graph, nullptr);
        EXPECT_EQ(wh::build_decoder_prefill_graph(c.ctx, w, hp, hp.dec_n_positions + 1, 10, true).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=65 exceeds max_target_positions=64"));
    }
    {
        GraphCtx c;
        wh::WhisperKvCache batched;
        // The sizes are valid, so the flash flag alone decides: the batched step is refused
        // without it and built with it.
        ASSERT_TRUE(wh::kv_cache_init_batched(batched, b.m().plan.primary, 8, 10, static_cast<int>(b.D),
                                              hp.dec_n_layers, 2, GGML_TYPE_F32));
        EXPECT_EQ(wh::build_step_graph_batched(c.ctx, w, hp, batched, 8, 10, 2, false).graph, nullptr);
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path"));
        EXPECT_NE(wh::build_step_graph_batched(c.ctx, w, hp, batched, 8, 10, 2, true).graph, nullptr);
        batched.free();
    }
    kv.free();
}

} // namespace
} // namespace tolva::test::whisper
