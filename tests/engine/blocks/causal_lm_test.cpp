// Decoder-only blocks, their cache and the batched step loop, against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.h"
#include "block_harness.h"
#include "causal_lm_reference.h"
#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/causal_lm_decode.h"
#include "core/session.h"

using namespace transcribe::causal_lm;
using tolva::test::Graph;
using tolva::test::Harness;
using tolva::test::LogCapture;

namespace {

// Four query heads of 4 values make 16, the embedding width; two key/value heads make a cache row
// of 8 values, so two query heads share one key/value head.
constexpr int kEmbd = 16, kHead = 4, kKvHead = 2, kHeadDim = 4, kFf = 24;

struct Layer {
    BlockView w;
    BlockParams p;
};

// With norms set, the layer also gets query and key norms and a scale on the feed-forward part;
// ref_layer passes the same optional weights on as null when they are absent. Call it before
// Harness::upload(), since it makes weights.
Layer make_layer(Harness &h, bool norms, ggml_type wtype = GGML_TYPE_F32, int n_kv_head = kKvHead) {
    Layer l;
    l.p = {kHead, n_kv_head, kHeadDim, 4096, 1e-6f, 10000.0f};
    l.w.attn_norm = h.weight(GGML_TYPE_F32, {kEmbd}, 0.3f, 1.0f);
    l.w.ffn_norm = h.weight(GGML_TYPE_F32, {kEmbd}, 0.3f, 1.0f);
    l.w.wq = h.weight(wtype, {kEmbd, kHead * kHeadDim});
    l.w.wk = h.weight(wtype, {kEmbd, n_kv_head * kHeadDim});
    l.w.wv = h.weight(wtype, {kEmbd, n_kv_head * kHeadDim});
    l.w.wo = h.weight(wtype, {kHead * kHeadDim, kEmbd});
    if (norms) {
        l.w.q_norm = h.weight(GGML_TYPE_F32, {kHeadDim}, 0.3f, 1.0f);
        l.w.k_norm = h.weight(GGML_TYPE_F32, {kHeadDim}, 0.3f, 1.0f);
        l.w.ffn_scale = h.weight(GGML_TYPE_F32, {kEmbd}, 0.3f, 1.0f);
    }
    // Gate and up projection share one matrix of 2 * kFf = 48 outputs, the packed form that
    // pack_gate_up produces from two separate weights.
    l.w.w_gate_up = h.weight(wtype, {kEmbd, 2 * kFf});
    l.w.w_down = h.weight(wtype, {kFf, kEmbd});
    return l;
}

using Vec = std::vector<double>;

// The layer's output for every token of one sequence (token t at position t, causal attention).
std::vector<Vec> ref_layer(const Harness &h, const Layer &l, const std::vector<Vec> &xs) {
    namespace ref = tolva::test::reference;
    // Null stands for a weight the layer does not have. An empty vector from host() would instead
    // look like a weight without values.
    const auto host = [&](const ggml_tensor *t) { return t != nullptr ? &h.host(t) : nullptr; };
    ref::DecoderLayerWeights w;
    w.attn_norm = host(l.w.attn_norm);
    w.ffn_norm = host(l.w.ffn_norm);
    w.wq = host(l.w.wq);
    w.wk = host(l.w.wk);
    w.wv = host(l.w.wv);
    w.wo = host(l.w.wo);
    w.q_norm = host(l.w.q_norm);
    w.k_norm = host(l.w.k_norm);
    w.gate_up = host(l.w.w_gate_up);
    w.down = host(l.w.w_down);
    w.ffn_scale = host(l.w.ffn_scale);
    // Head counts, eps, rope base and both scales come from the layer's own parameters, so a test
    // that changes l.p changes the graph and the reference together.
    ref::DecoderReference dec({kEmbd, l.p.n_head, l.p.n_kv_head, l.p.head_dim, kFf, l.p.rms_eps, l.p.rope_theta,
                               l.p.attn_scale, l.p.residual_scale},
                              {w});
    std::vector<Vec> out;
    // Tokens must go in sequence order, one at a time: causal attention lets token t see the
    // tokens fed before it.
    for (const Vec &x : xs) out.push_back(dec.feed(x));
    return out;
}

// Writes token after token, kEmbd values each, which is the memory order of a ggml tensor of shape
// [kEmbd, n]. The range [from, from + n) must lie inside xs.
std::vector<float> flatten(const std::vector<Vec> &xs, size_t from, size_t n) {
    std::vector<float> f;
    for (size_t t = from; t < from + n; ++t)
        for (double d : xs[t]) f.push_back((float)d);
    return f;
}
// Keeps doubles, for the expected side of max_abs_diff.
Vec flatten_d(const std::vector<Vec> &xs, size_t from, size_t n) {
    Vec f;
    for (size_t t = from; t < from + n; ++t) f.insert(f.end(), xs[t].begin(), xs[t].end());
    return f;
}

// The inputs start as floats and are widened, so flatten() gives back exactly the same floats and
// the graph and the reference begin from equal values.
std::vector<Vec> random_inputs(Harness &h, int T) {
    std::vector<Vec> xs;
    for (int t = 0; t < T; ++t) {
        std::vector<float> r = h.random(kEmbd);
        xs.emplace_back(r.begin(), r.end());
    }
    return xs;
}

// Returns floats although the mask is built as f16, because Harness::set takes floats and converts
// them back. Zero lets a token see a cache row, minus infinity hides it. Row t opens the columns
// up to n_past + t.
std::vector<float> causal_mask(int n_kv, int T, int n_past) {
    std::vector<ggml_fp16_t> m((size_t)n_kv * T);
    EXPECT_TRUE(fill_prefill_chunk_mask(m.data(), n_kv, T, n_past));
    std::vector<float> f(m.size());
    for (size_t i = 0; i < m.size(); ++i) f[i] = ggml_fp16_to_fp32(m[i]);
    return f;
}

std::vector<int32_t> iota(int from, int n) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

// Runs block_prefill over tokens [0, T) of xs; returns the output (all columns or the last).
std::vector<float> run_prefill(Harness &h, const Layer &l, KvCache &c, const std::vector<Vec> &xs, int T, bool flash,
                               bool last_only = false, int slot = 0, int n_slots = 1) {
    // The sequence starts at position 0, so the mask is square: T tokens looking at the T rows
    // they write themselves.
    Graph g(h);
    ggml_tensor *x = g.input(GGML_TYPE_F32, {kEmbd, T});
    ggml_tensor *mask = g.input(GGML_TYPE_F16, {T, T});
    ggml_tensor *pos = g.input(GGML_TYPE_I32, {T});
    ggml_tensor *out =
        block_prefill(g.ctx, g.gf, x, l.w, l.p, c, 0, T, mask, pos, BlockOpts{flash, last_only, slot, n_slots});
    // EXPECT and not ASSERT, here and in the other helpers that return a value: gtest's fatal
    // checks can be used only in functions returning void.
    EXPECT_TRUE(g.alloc(out));
    // Inputs have no memory until alloc() has run, so their values are set after it and before
    // compute().
    Harness::set(x, flatten(xs, 0, T));
    Harness::set(mask, causal_mask(T, T, 0));
    std::vector<int32_t> p = iota(0, T);
    // Positions are 32-bit integers, which Harness::set does not write, hence the raw copy of 4
    // bytes per entry.
    ggml_backend_tensor_set(pos, p.data(), 0, p.size() * 4);
    EXPECT_TRUE(g.compute());
    return Harness::get(out);
}

// Runs block_step_n for tokens [from, from + T) over n_kv cache rows.
std::vector<float> run_step_n(Harness &h, const Layer &l, KvCache &c, const std::vector<Vec> &xs, int from, int T,
                              int n_kv, bool flash) {
    // Needs a cache that already holds the rows before `from`. A single token goes through
    // block_step and more go through block_step_n, so one helper exercises both builders.
    Graph g(h);
    ggml_tensor *x = g.input(GGML_TYPE_F32, {kEmbd, T});
    ggml_tensor *mask = g.input(GGML_TYPE_F16, {n_kv, T});
    ggml_tensor *pos = g.input(GGML_TYPE_I32, {T});
    // idx names the cache row each token is written to. In these tests it equals the position, but
    // it is a separate input and 64 bits wide.
    ggml_tensor *idx = g.input(GGML_TYPE_I64, {T});
    ggml_tensor *out = T == 1 ? block_step(g.ctx, g.gf, x, l.w, l.p, c, 0, n_kv, mask, pos, idx, flash)
                              : block_step_n(g.ctx, g.gf, x, l.w, l.p, c, 0, T, n_kv, mask, pos, idx, flash);
    EXPECT_TRUE(g.alloc(out));
    Harness::set(x, flatten(xs, from, T));
    // The mask spans all n_kv rows, written or not, and hides those past the token. With from = 4,
    // T = 4 and n_kv = 12 the first token sees rows 0 to 4 and the last sees rows 0 to 7.
    Harness::set(mask, causal_mask(n_kv, T, from));
    std::vector<int32_t> p = iota(from, T);
    std::vector<int64_t> rows(p.begin(), p.end());
    ggml_backend_tensor_set(pos, p.data(), 0, p.size() * 4);
    ggml_backend_tensor_set(idx, rows.data(), 0, rows.size() * 8);
    EXPECT_TRUE(g.compute());
    return Harness::get(out);
}

constexpr double kTol = 2e-4; // f32 graph against the double reference, values of order 1

} // namespace

// The table fixes the rounding: 1 gives the smallest size 1024, 1025 the next doubling 2048. Past
// 8192 the doubling ends: 9000 gives 12288, three times 4096, and not 16384. The cap wins over
// both, so 5000 under a cap of 6000 gives 6000, and a cap of 0 gives 0.
TEST(CausalLmCache, PickContextTable) {
    struct Case {
        int64_t need, cap;
        int32_t want;
    } cases[] = {{1, 8192, 1024},    {1025, 8192, 2048}, {4096, 8192, 4096}, {4097, 8192, 8192},
                 {5000, 6000, 6000}, {100, 512, 512},    {100, 0, 0},        {9000, 100000, 12288}};
    for (const Case &c : cases) EXPECT_EQ(pick_kv_cache_context(c.need, c.cap), c.want) << c.need << " " << c.cap;
}

TEST(CausalLmCache, PrefillMaskRowsAndGeometry) {
    // Five columns for three tokens: columns 3 and 4 belong to rows not yet written and stay
    // hidden from all three. m[4] is the last column of the first token.
    std::vector<float> m = causal_mask(5, 3, 0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(m[i * 5 + j] == 0.0f, j <= i) << i << "," << j;
    EXPECT_TRUE(std::isinf(m[4]) && m[4] < 0);
    LogCapture log;
    std::vector<ggml_fp16_t> buf(8);
    // Two past rows and three new ones need five columns, and there are four. The buffer has 8
    // entries where this shape has 12, so the refusal has to come before anything is written.
    EXPECT_FALSE(fill_prefill_chunk_mask(buf.data(), 4, 3, 2));
    EXPECT_TRUE(log.contains(3, "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=3 n_past=2)"));
    EXPECT_FALSE(fill_prefill_chunk_mask(nullptr, 4, 1, 0));
}

// The variable is changed between calls within one process, so this also requires that
// prefill_chunk_size() reads it anew and does not keep its first answer.
TEST(CausalLmCache, PrefillChunkSetting) {
    LogCapture log;
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    EXPECT_EQ(prefill_chunk_size(), 2048);
    // A bad value falls back to the default as a whole: "12x" is not read as 12, and 40000 is not
    // cut down to the limit.
    for (const char *bad : {"0", "40000", "abc", "", "12x"}) {
        setenv("TRANSCRIBE_PREFILL_CHUNK", bad, 1);
        EXPECT_EQ(prefill_chunk_size(), 2048) << bad;
    }
    EXPECT_TRUE(log.contains(2, "TRANSCRIBE_PREFILL_CHUNK=40000 out of range (1..32768) — using 2048"));
    // The upper limit itself is allowed.
    setenv("TRANSCRIBE_PREFILL_CHUNK", "32768", 1);
    EXPECT_EQ(prefill_chunk_size(), 32768);
    setenv("TRANSCRIBE_PREFILL_CHUNK", "7", 1);
    EXPECT_EQ(prefill_chunk_size(), 7);
    // The environment belongs to the whole process, so the variable is removed before other tests
    // run.
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
}

TEST(CausalLmCache, InitRefusesAndGrowKeepsRows) {
    Harness h;
    LogCapture log;
    KvCache c;
    // The four numbers are rows, key/value heads, head size and layers. Quantized types are
    // refused for the single and the batched cache, and so is a cache of zero rows.
    EXPECT_FALSE(kv_init(c, h.backend, 8, 2, 4, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.contains(3, "causal_lm kv_init: unsupported kv_type=8"));
    EXPECT_FALSE(kv_init(c, h.backend, 0, 2, 4, 2, GGML_TYPE_F32));
    EXPECT_FALSE(kv_init_batched(c, h.backend, 8, 2, 4, 2, 3, GGML_TYPE_Q4_0));
    EXPECT_TRUE(log.contains(3, "causal_lm kv_init_batched: unsupported kv_type=2"));

    // The same object is used after the refusals, so a failed kv_init must leave it fit for a new
    // attempt.
    ASSERT_TRUE(kv_init(c, h.backend, 4, 2, 4, 2, GGML_TYPE_F16));
    EXPECT_STREQ(c.k->name, "kv_self_k");
    EXPECT_EQ(c.n_seq, 1);
    std::vector<float> zeros = Harness::get(c.k);
    for (float f : zeros) ASSERT_EQ(f, 0.0f);
    // Distinct values per (layer, position, element).
    std::vector<float> vals(ggml_nelements(c.k));
    // The cache has 4 * 8 * 2 = 64 elements. The whole numbers 0 to 63 are exact in f16, so the
    // checks below can ask for equality.
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = (float)i;
    Harness::set(c.k, vals);
    Harness::set(c.v, vals);
    // All four rows hold values, but three are declared used. The fourth must not survive the
    // growth.
    c.used = 3;
    c.pos = 3;
    // Growing to the present size is refused and leaves the cache as it was.
    EXPECT_FALSE(kv_grow(c, h.backend, 4, 2, 4, 2));
    EXPECT_EQ(c.capacity, 4);
    ASSERT_TRUE(kv_grow(c, h.backend, 6, 2, 4, 2));
    EXPECT_EQ(c.capacity, 6);
    EXPECT_EQ(c.used, 3);
    EXPECT_EQ(c.pos, 3);
    EXPECT_EQ(c.k->type, GGML_TYPE_F16);
    std::vector<float> k = Harness::get(c.k), v = Harness::get(c.v);
    // One row is 2 heads of 4 values.
    const int row = 8;
    for (int l = 0; l < 2; ++l)
        for (int p = 0; p < 6; ++p)
            for (int e = 0; e < row; ++e) {
                // Growth moves the second layer, because the layer stride goes from 4 rows to 6.
                // For l = 1, p = 2, e = 0 the value 48 from old index (4 + 2) * 8 must be at new
                // index (6 + 2) * 8 = 64. A flat copy of the memory would pass for layer 0 and
                // fail here.
                const float want = p < 3 ? (float)((l * 4 + p) * row + e) : 0.0f;
                ASSERT_EQ(k[(l * 6 + p) * row + e], want) << l << " " << p << " " << e;
                ASSERT_EQ(v[(l * 6 + p) * row + e], want);
            }
    KvCache b;
    ASSERT_TRUE(kv_init_batched(b, h.backend, 4, 2, 4, 2, 3, GGML_TYPE_F32));
    EXPECT_STREQ(b.k->name, "kv_self_k_batched");
    EXPECT_EQ(ggml_nelements(b.k), 4 * 8 * 2 * 3);
    // A batched cache cannot grow, so its rows must be chosen large enough when it is made.
    EXPECT_FALSE(kv_grow(b, h.backend, 8, 2, 4, 2));
    EXPECT_EQ(b.capacity, 4);
    // free() may be called twice; it leaves the tensor pointer null.
    b.free();
    b.free();
    EXPECT_EQ(b.k, nullptr);
    c.free();
}

// Prefill against the reference, for both attention paths, with and without the optional norms,
// for grouped heads (4 query heads on 2 and on 1 key/value heads) and for an f16 cache.
TEST(CausalLmBlocks, PrefillMatchesReferenceBothPaths) {
    // Variant 4: a score scale of its own and scaled residual branches.
    for (int variant = 0; variant < 5; ++variant) {
        Harness h(10 + variant);
        // Variants 1 and 3 have the optional norms, 2 and 3 a single key/value head, so 3 joins
        // both and 0 has neither.
        const bool norms = variant % 2 == 1;
        const int n_kv_head = variant == 2 || variant == 3 ? 1 : kKvHead;
        Layer l = make_layer(h, norms, GGML_TYPE_F32, n_kv_head);
        // The scales are parameters and not weights, so they can change after make_layer.
        // ref_layer reads them from the same layer.
        if (variant == 4) {
            l.p.attn_scale = 0.7f;
            l.p.residual_scale = 0.4f;
        }
        h.upload();
        const int T = 7;
        std::vector<Vec> xs = random_inputs(h, T);
        // One reference serves all four runs of a variant: both attention paths with both cache
        // types.
        Vec want = flatten_d(ref_layer(h, l, xs), 0, T);
        for (bool flash : {false, true}) {
            for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                // A new cache for each run keeps rows of the previous path or type from standing
                // in for ones this run failed to write.
                KvCache c;
                ASSERT_TRUE(kv_init(c, h.backend, 16, n_kv_head, kHeadDim, 1, kt));
                std::vector<float> got = run_prefill(h, l, c, xs, T, flash);
                // f16 keys/values (and f16 queries inside flash attention) keep about three digits.
                const double tol = kt == GGML_TYPE_F16 ? 1e-2 : kTol * (flash ? 5 : 1);
                EXPECT_LT(tolva::test::max_abs_diff(got, want), tol)
                    << "variant " << variant << " flash " << flash << " type " << kt;
                c.free();
            }
        }
    }
}

TEST(CausalLmBlocks, LastOnlyKeepsOneColumn) {
    Harness h(3);
    Layer l = make_layer(h, false);
    h.upload();
    std::vector<Vec> xs = random_inputs(h, 5);
    // The reference still runs over all five tokens, since the last one depends on the earlier
    // ones; then just token 4 is kept.
    Vec want = flatten_d(ref_layer(h, l, xs), 4, 1);
    KvCache c;
    ASSERT_TRUE(kv_init(c, h.backend, 8, kKvHead, kHeadDim, 1, GGML_TYPE_F32));
    std::vector<float> got = run_prefill(h, l, c, xs, 5, true, true);
    // One column of 16 values and not five columns of 80.
    ASSERT_EQ(got.size(), (size_t)kEmbd);
    EXPECT_LT(tolva::test::max_abs_diff(got, want), 1e-3);
    c.free();
}

// Prefill of T tokens equals prefill of T-1 then one step; chunked prefill equals one prefill.
TEST(CausalLmBlocks, StepAndChunkedPrefillMatchOnePrefill) {
    Harness h(4);
    Layer l = make_layer(h, true);
    h.upload();
    // The cache has three rows more than there are tokens, so the steps also have to hide rows
    // that were not written.
    const int T = 9, n_kv = 12;
    std::vector<Vec> xs = random_inputs(h, T);
    std::vector<Vec> ref = ref_layer(h, l, xs);
    for (bool flash : {false, true}) {
        KvCache full;
        ASSERT_TRUE(kv_init(full, h.backend, n_kv, kKvHead, kHeadDim, 1, GGML_TYPE_F32));
        std::vector<float> one = run_prefill(h, l, full, xs, T, flash);

        KvCache c;
        ASSERT_TRUE(kv_init(c, h.backend, n_kv, kKvHead, kHeadDim, 1, GGML_TYPE_F32));
        // Fills rows 0 to 7, and the step then adds token 8 in row 8. The output of this prefill
        // is not needed, just the cache it leaves.
        run_prefill(h, l, c, xs, T - 1, flash);
        std::vector<float> step = run_step_n(h, l, c, xs, T - 1, 1, n_kv, flash);
        EXPECT_LT(tolva::test::max_abs_diff(step, flatten_d(ref, T - 1, 1)), 1e-3) << flash;
        // Two graphs in the same precision should agree more closely than a graph and the double
        // reference, so the limit is ten times tighter than above.
        for (int i = 0; i < kEmbd; ++i) EXPECT_NEAR(step[i], one[(T - 1) * kEmbd + i], 1e-4);

        KvCache ch;
        ASSERT_TRUE(kv_init(ch, h.backend, n_kv, kKvHead, kHeadDim, 1, GGML_TYPE_F32));
        std::vector<float> chunked;
        // Nine tokens go in as chunks of 4, 4 and 1. They must run in order because each chunk
        // reads the rows written before it, and the last, being a single token, takes the
        // block_step route.
        for (int from = 0; from < T; from += 4) {
            const int n = std::min(4, T - from);
            std::vector<float> part = run_step_n(h, l, ch, xs, from, n, n_kv, flash);
            chunked.insert(chunked.end(), part.begin(), part.end());
        }
        ASSERT_EQ(chunked.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(chunked[i], one[i], 1e-4) << i;
        // Both caches hold the same keys for the written rows.
        std::vector<float> ka = Harness::get(full.k), kb = Harness::get(ch.k);
        // Compares the 9 written rows of 8 values; the three spare rows are left out.
        for (size_t i = 0; i < (size_t)T * kKvHead * kHeadDim; ++i) EXPECT_NEAR(ka[i], kb[i], 1e-5);
        full.free();
        c.free();
        ch.free();
    }
}

// The batched builders: each slot gets exactly what a single-sequence run gives; no non-flash form.
TEST(CausalLmBlocks, BatchedFormsMatchSingleSequence) {
    Harness h(5);
    Layer l = make_layer(h, true);
    h.upload();
    const int T = 5, S = 3, n_kv = 8;
    std::vector<std::vector<Vec>> xs;
    // One token more than the prefill takes: the sixth is the input of the batched step further
    // down.
    for (int s = 0; s < S; ++s) xs.push_back(random_inputs(h, T + 1));
    KvCache c;
    ASSERT_TRUE(kv_init_batched(c, h.backend, n_kv, kKvHead, kHeadDim, 1, S, GGML_TYPE_F32));
    {
        Graph g(h);
        // Slots are the third dimension here. Positions are one flat list of T * S entries while
        // cache rows are shaped [T, S], and one T by T mask serves all slots.
        ggml_tensor *x = g.input(GGML_TYPE_F32, {kEmbd, T, S});
        ggml_tensor *mask = g.input(GGML_TYPE_F16, {T, T});
        ggml_tensor *pos = g.input(GGML_TYPE_I32, {T * S});
        ggml_tensor *idx = g.input(GGML_TYPE_I64, {T, S});
        LogCapture log;
        // The refused call is followed by a good one on the same graph, so a refusal must leave
        // the graph usable.
        EXPECT_EQ(block_prefill_batched(g.ctx, g.gf, x, l.w, l.p, c, 0, T, S, mask, pos, idx, false), nullptr);
        EXPECT_TRUE(log.contains(3, "causal_lm block_prefill_batched: non-flash unsupported"));
        ggml_tensor *out = block_prefill_batched(g.ctx, g.gf, x, l.w, l.p, c, 0, T, S, mask, pos, idx, true);
        ASSERT_TRUE(g.alloc(out));
        std::vector<float> xin;
        std::vector<int32_t> p;
        std::vector<int64_t> rows;
        for (int s = 0; s < S; ++s) {
            std::vector<float> f = flatten(xs[s], 0, T);
            xin.insert(xin.end(), f.begin(), f.end());
            // Positions and rows start at 0 again for every slot; the slots share a numbering, not
            // their rows.
            for (int t = 0; t < T; ++t) p.push_back(t), rows.push_back(t);
        }
        Harness::set(x, xin);
        Harness::set(mask, causal_mask(T, T, 0));
        ggml_backend_tensor_set(pos, p.data(), 0, p.size() * 4);
        ggml_backend_tensor_set(idx, rows.data(), 0, rows.size() * 8);
        ASSERT_TRUE(g.compute());
        std::vector<float> got = Harness::get(out);
        for (int s = 0; s < S; ++s) {
            Vec want = flatten_d(ref_layer(h, l, xs[s]), 0, T);
            // Cuts out one slot: 5 tokens of 16 values, so slot 1 begins at value 80.
            std::vector<float> part(got.begin() + s * T * kEmbd, got.begin() + (s + 1) * T * kEmbd);
            EXPECT_LT(tolva::test::max_abs_diff(part, want), 1e-3) << s;
        }
    }
    {
        // Continues with the cache the prefill above filled: the step reads rows 0 to 4 of its
        // slot and writes row 5. The first graph is gone by now, which frees the scheduler for
        // this one.
        Graph g(h);
        ggml_tensor *x = g.input(GGML_TYPE_F32, {kEmbd, S});
        // Unlike in the prefill, the mask has a row for each slot, so slots at different positions
        // can be stepped together.
        ggml_tensor *mask = g.input(GGML_TYPE_F16, {n_kv, S});
        ggml_tensor *pos = g.input(GGML_TYPE_I32, {S});
        ggml_tensor *idx = g.input(GGML_TYPE_I64, {S});
        LogCapture log;
        EXPECT_EQ(block_step_batched(g.ctx, g.gf, x, l.w, l.p, c, 0, n_kv, S, mask, pos, idx, false), nullptr);
        EXPECT_TRUE(log.contains(3, "causal_lm block_step_batched: non-flash path unsupported"));
        ggml_tensor *out = block_step_batched(g.ctx, g.gf, x, l.w, l.p, c, 0, n_kv, S, mask, pos, idx, true);
        ASSERT_TRUE(g.alloc(out));
        std::vector<float> xin;
        for (int s = 0; s < S; ++s) {
            std::vector<float> f = flatten(xs[s], T, 1);
            xin.insert(xin.end(), f.begin(), f.end());
        }
        std::vector<float> m;
        for (int s = 0; s < S; ++s) {
            // With five rows behind it, the token sees columns 0 to 5; columns 6 and 7 stay
            // hidden.
            std::vector<float> r = causal_mask(n_kv, 1, T);
            m.insert(m.end(), r.begin(), r.end());
        }
        Harness::set(x, xin);
        Harness::set(mask, m);
        std::vector<int32_t> p(S, T);
        std::vector<int64_t> rows(S, T);
        ggml_backend_tensor_set(pos, p.data(), 0, p.size() * 4);
        ggml_backend_tensor_set(idx, rows.data(), 0, rows.size() * 8);
        ASSERT_TRUE(g.compute());
        std::vector<float> got = Harness::get(out);
        for (int s = 0; s < S; ++s) {
            // The reference runs over all six tokens and the sixth is compared, so a slot that
            // read another slot's rows would differ.
            Vec want = flatten_d(ref_layer(h, l, xs[s]), T, 1);
            std::vector<float> part(got.begin() + s * kEmbd, got.begin() + (s + 1) * kEmbd);
            EXPECT_LT(tolva::test::max_abs_diff(part, want), 1e-3) << s;
        }
    }
    c.free();
}

TEST(CausalLmBlocks, PackGateUpAliasesAdjacentWeightsAndCopiesOtherwise) {
    Harness h(6);
    // gate0 and up0 are made back to back in one buffer; gate1/up1 are separated by another tensor.
    ggml_tensor *gate0 = h.weight(GGML_TYPE_F32, {kEmbd, kFf});
    ggml_tensor *up0 = h.weight(GGML_TYPE_F32, {kEmbd, kFf});
    ggml_tensor *gate1 = h.weight(GGML_TYPE_F32, {kEmbd, kFf});
    // A spacer between gate1 and up1, which forces the copying path for that pair.
    h.weight(GGML_TYPE_F32, {kEmbd, 3});
    ggml_tensor *up1 = h.weight(GGML_TYPE_F32, {kEmbd, kFf});
    ggml_tensor *up16 = h.weight(GGML_TYPE_F16, {kEmbd, kFf});
    h.upload();
    // Aliasing needs the up weights to begin at the byte after the gate weights, here 16 * 24 * 4
    // = 1536 bytes on. The pointer checks below mean nothing if the allocator leaves a gap, hence
    // the ASSERT.
    const bool adjacent = (char *)gate0->data + ggml_nbytes(gate0) == (char *)up0->data;
    ASSERT_TRUE(adjacent) << "the CPU buffer keeps these f32 tensors back to back";
    // Equality and not a tolerance: packing puts all gate values before all up values and does no
    // arithmetic on them.
    auto check_packed = [&](ggml_tensor *packed, ggml_tensor *g, ggml_tensor *u) {
        std::vector<float> got = Harness::get(packed);
        std::vector<float> want = h.host(g);
        want.insert(want.end(), h.host(u).begin(), h.host(u).end());
        EXPECT_EQ(got, want);
    };
    {
        LogCapture log;
        unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
        ggml_tensor *p0 = nullptr, *p1 = nullptr;
        // The third member is the address of the caller's pointer, through which pack_gate_up
        // hands back the packed tensor.
        std::vector<GateUpEntry> e = {{gate0, up0, &p0}, {gate1, up1, &p1}};
        PackedGateUpHandles hd;
        ASSERT_EQ(pack_gate_up(h.backend, kEmbd, kFf, e, hd, "test"), 0);
        // The same address means that no memory was copied; a different one means the pair got
        // storage of its own.
        EXPECT_EQ(p0->data, gate0->data);
        EXPECT_NE(p1->data, gate1->data);
        check_packed(p0, gate0, up0);
        check_packed(p1, gate1, up1);
        EXPECT_EQ(log.count_containing("test: gate+up aliased for 1/2 blocks ("), 1u);
        EXPECT_EQ(log.count_containing("; copied up does not follow gate x1"), 1u);
        // A second free() is harmless. The source weights outlive the handles, as gate0 and up0
        // are packed again below.
        hd.free();
        hd.free();
    }
    // The value counts, not the mere presence of the variable: "1" turns aliasing off and "0"
    // leaves it on. The packed content must be right both ways.
    for (const char *v : {"1", "0"}) {
        LogCapture log;
        setenv("TRANSCRIBE_NO_GATE_UP_ALIAS", v, 1);
        ggml_tensor *p0 = nullptr;
        std::vector<GateUpEntry> e = {{gate0, up0, &p0}};
        PackedGateUpHandles hd;
        ASSERT_EQ(pack_gate_up(h.backend, kEmbd, kFf, e, hd, "test"), 0);
        check_packed(p0, gate0, up0);
        if (v[0] == '1') {
            EXPECT_TRUE(log.contains(1, "test: gate+up packed by copying (1 blocks; disabled by "
                                        "TRANSCRIBE_NO_GATE_UP_ALIAS x1)"));
        } else {
            EXPECT_EQ(p0->data, gate0->data);
        }
        hd.free();
    }
    unsetenv("TRANSCRIBE_NO_GATE_UP_ALIAS");
    LogCapture log;
    PackedGateUpHandles hd;
    ggml_tensor *p = nullptr;
    // The first entry is good and the second mixes f32 with f16. One bad entry fails the whole
    // call, and the message names its index.
    std::vector<GateUpEntry> bad = {{gate0, up0, &p}, {gate1, up16, &p}};
    EXPECT_EQ(pack_gate_up(h.backend, kEmbd, kFf, bad, hd, "test"), 4);
    EXPECT_TRUE(log.contains(3, "test: pack_gate_up entry 1 gate/up type mismatch (0 vs 1)"));
    std::vector<GateUpEntry> none;
    EXPECT_EQ(pack_gate_up(h.backend, kEmbd, kFf, none, hd, "test"), 4);
    EXPECT_TRUE(log.contains(3, "test: pack_gate_up invalid args (hidden=16 intermediate=24 n=0)"));
    std::vector<GateUpEntry> nul = {{gate0, nullptr, &p}};
    EXPECT_EQ(pack_gate_up(h.backend, kEmbd, kFf, nul, hd, "test"), 4);
    EXPECT_TRUE(log.contains(3, "test: pack_gate_up entry 0 has null member"));
    std::vector<GateUpEntry> wrong = {{gate0, up0, &p}};
    // The weights have 24 outputs and the call claims 25, so the shape is checked against the
    // arguments.
    EXPECT_EQ(pack_gate_up(h.backend, kEmbd, kFf + 1, wrong, hd, "test"), 4);
    hd.free();
}

// ---- batched greedy loop over a tiny two-layer model ----

namespace {

constexpr int kVocab = 13;

// The Harness is the first member, so it is built before the weights are made from it and
// destroyed after the rest. Token ids must lie in 0 to kVocab - 1, because they pick rows of emb.
struct TinyLm {
    Harness h;
    Layer layers[2];
    ggml_tensor *emb = nullptr, *head = nullptr, *out_norm = nullptr;
    explicit TinyLm(uint32_t seed) : h(seed) {
        for (Layer &l : layers) l = make_layer(h, true);
        emb = h.weight(GGML_TYPE_F32, {kEmbd, kVocab}, 1.0f);
        out_norm = h.weight(GGML_TYPE_F32, {kEmbd}, 0.2f, 1.0f);
        head = h.weight(GGML_TYPE_F32, {kEmbd, kVocab}, 1.0f);
        // Comes last, once the layers, embeddings, norm and head have all been made.
        h.upload();
    }
    // Prefills `prompt` into `slot` of cache c (positions 0..n-1).
    void prefill(KvCache &c, int slot, const std::vector<int32_t> &prompt) {
        const int T = (int)prompt.size();
        Graph g(h);
        ggml_tensor *ids = g.input(GGML_TYPE_I32, {T});
        ggml_tensor *mask = g.input(GGML_TYPE_F16, {T, T});
        ggml_tensor *pos = g.input(GGML_TYPE_I32, {T});
        ggml_tensor *x = ggml_get_rows(g.ctx, emb, ids);
        for (int li = 0; li < 2; ++li)
            x = block_prefill(g.ctx, g.gf, x, layers[li].w, layers[li].p, c, li, T, mask, pos,
                              BlockOpts{true, false, slot, std::max(c.n_seq, 1)});
        ASSERT_TRUE(g.alloc(x));
        ggml_backend_tensor_set(ids, prompt.data(), 0, T * 4);
        Harness::set(mask, causal_mask(T, T, 0));
        std::vector<int32_t> p = iota(0, T);
        ggml_backend_tensor_set(pos, p.data(), 0, T * 4);
        ASSERT_TRUE(g.compute());
    }
};

// The status starts at -1, so a run that did not reach the loop cannot be taken for the 0 of
// success.
struct LoopRun {
    int status = -1;
    std::vector<std::vector<int32_t>> out;
    std::vector<uint8_t> reasons;
    StepLoopStats stats;
};

// Prefills every active prompt but its last token, then runs the loop from that token.
LoopRun run_loop(TinyLm &m, const std::vector<std::vector<int32_t>> &prompts, std::vector<uint8_t> active, int n_kv,
                 int eos, int max_new, transcribe::SessionCore *session_in = nullptr,
                 std::vector<int32_t> start_pos = {}) {
    const int S = (int)prompts.size();
    KvCache c;
    EXPECT_TRUE(kv_init_batched(c, m.h.backend, n_kv, kKvHead, kHeadDim, 2, S, GGML_TYPE_F32));
    StepBatchedState st{active, {}, {}};
    for (int s = 0; s < S; ++s) {
        const auto &pr = prompts[s];
        // The last token is held back because the loop feeds it as its first input. For {4, 6}
        // token 4 goes to row 0 and the loop starts with 6 at position 1. A prompt of one token
        // needs no prefill and starts at position 0.
        if (active[s] && pr.size() > 1) m.prefill(c, s, std::vector<int32_t>(pr.begin(), pr.end() - 1));
        st.positions.push_back(start_pos.empty() ? (active[s] ? (int)pr.size() - 1 : -1) : start_pos[s]);
        st.tokens.push_back(pr.empty() ? 0 : pr.back());
    }
    // Must come after the prefills: they use the same scheduler and reset it, which would discard
    // the allocation of this graph.
    Graph g(m.h);
    StepBatchedIO io;
    io.input_ids = g.input(GGML_TYPE_I32, {S});
    io.positions = g.input(GGML_TYPE_I32, {S});
    io.kv_idx = g.input(GGML_TYPE_I64, {S});
    io.mask = g.input(GGML_TYPE_F16, {n_kv, S});
    ggml_tensor *x = ggml_get_rows(g.ctx, m.emb, io.input_ids);
    for (int li = 0; li < 2; ++li)
        x = block_step_batched(g.ctx, g.gf, x, m.layers[li].w, m.layers[li].p, c, li, n_kv, S, io.mask,
                               io.positions, io.kv_idx, true);
    x = ggml_mul(g.ctx, ggml_rms_norm(g.ctx, x, 1e-6f), m.out_norm);
    // Greedy choice: one id per slot, the entry with the highest score.
    io.next_ids = ggml_argmax(g.ctx, ggml_mul_mat(g.ctx, m.head, x));
    // Built and allocated once. The loop gets the graph and its input tensors through io and can
    // run it again for each step.
    EXPECT_TRUE(g.alloc(io.next_ids));
    io.graph = g.gf;
    transcribe::SessionCore local;
    transcribe::SessionCore &session = session_in ? *session_in : local;
    LoopRun r;
    r.out.resize(S);
    r.status = run_batched_step_loop(session, m.h.sched, io, S, n_kv, eos, max_new, st, r.out, &r.stats, &r.reasons);
    c.free();
    return r;
}

} // namespace

TEST(CausalLmDecode, BatchEqualsEachSequenceAlone) {
    TinyLm m(21);
    // Different prompt lengths; the first sequence starts one row short of a full slot, so it stops on
    // the cache limit at its first step while the others go on writing.
    const int n_kv = 12;
    std::vector<std::vector<int32_t>> prompts = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {3, 1}, {7},
                                                 {5, 9, 2, 4}, {2, 2}};
    std::vector<uint8_t> active = {1, 1, 1, 1, 0};
    // No token has the id -1, so the end rule cannot fire and the sequences stop on the token
    // budget of 6 or on the cache.
    LoopRun all = run_loop(m, prompts, active, n_kv, -1, 6);
    ASSERT_EQ(all.status, 0);
    EXPECT_EQ(all.reasons, (std::vector<uint8_t>{1, 1, 1, 1, 0}));
    // Its 12 tokens put 11 rows in the cache and start the loop at position 11, the last row, so
    // there is room for one step.
    EXPECT_EQ(all.out[0].size(), 1u);
    EXPECT_TRUE(all.out[4].empty());
    for (int s = 0; s < 4; ++s) {
        LoopRun one = run_loop(m, {prompts[s]}, {1}, n_kv, -1, 6);
        ASSERT_EQ(one.status, 0);
        // Each sequence runs again as a batch of one. Equal tokens show that neither the
        // neighbours, nor the slot that stopped early, nor the inactive one leaks into a result.
        EXPECT_EQ(all.out[s], one.out[0]) << "sequence " << s;
        EXPECT_EQ(one.reasons[0], 1);
    }
    EXPECT_EQ(all.out[1].size(), 6u);
    // Steps are counted for the batch and not per sequence: three sequences making 6 tokens side
    // by side take 6 steps.
    EXPECT_EQ(all.stats.steps, 6);
}

TEST(CausalLmDecode, StopRulesAndAbort) {
    TinyLm m(22);
    // Which token does the model pick first after prompt {4, 6}? Make it the end token.
    LoopRun probe = run_loop(m, {{4, 6}}, {1}, 16, -1, 1);
    ASSERT_EQ(probe.out[0].size(), 1u);
    // The choice is greedy and the weights are fixed by the seed, so the next run picks the same
    // token and meets it as its end token.
    const int first = probe.out[0][0];
    LoopRun eos = run_loop(m, {{4, 6}, {3, 3, 1}}, {1, 1}, 16, first, 3);
    // An end token the model produces is kept in the output, and the reason is 0; running out of
    // budget or rows gives 1.
    EXPECT_EQ(eos.out[0], std::vector<int32_t>{first});
    EXPECT_EQ(eos.reasons[0], 0);
    // An upper bound only, as this sequence may happen to pick the end token as well.
    EXPECT_LE(eos.out[1].size(), 3u);

    LoopRun budget = run_loop(m, {{4, 6}}, {1}, 16, -1, 3);
    EXPECT_EQ(budget.out[0].size(), 3u);
    EXPECT_EQ(budget.reasons, std::vector<uint8_t>{1});

    LoopRun full = run_loop(m, {{4, 6, 1}}, {1}, 4, -1, 50);
    EXPECT_EQ(full.out[0].size(), 2u); // rows 2 and 3 left
    // The full cache reports the same reason as the spent budget; the limit of 50 tokens was far
    // off.
    EXPECT_EQ(full.reasons, std::vector<uint8_t>{1});

    LoopRun none = run_loop(m, {{4}, {5}}, {0, 0}, 8, -1, 5);
    EXPECT_EQ(none.status, 0);
    // With no active sequence the loop still counts one step and returns success, and the outputs
    // stay empty.
    EXPECT_EQ(none.stats.steps, 1);
    EXPECT_TRUE(none.out[0].empty() && none.out[1].empty());
    EXPECT_EQ(none.reasons, (std::vector<uint8_t>{0, 0}));

    // A first token that already is the end token finishes the sequence without output.
    LoopRun ended = run_loop(m, {{4, 9}}, {1}, 8, 9, 5);
    // Differs from the end token above: this one came from the prompt and was not generated, so it
    // is not added to the output.
    EXPECT_TRUE(ended.out[0].empty());
    EXPECT_EQ(ended.reasons, std::vector<uint8_t>{0});

    transcribe::SessionCore s;
    int calls = 0;
    s.abort_user_data = &calls;
    // The lambda captures nothing, as a plain function pointer requires, so the counter travels
    // through abort_user_data. It asks to stop at the first call.
    s.abort_callback = [](void *u) {
        ++*static_cast<int *>(u);
        return true;
    };
    LoopRun aborted = run_loop(m, {{4, 6}}, {1}, 8, -1, 5, &s);
    EXPECT_EQ(aborted.status, 13);
    EXPECT_TRUE(s.aborted);
    // The callback is asked before the first token is stored, so an immediate abort leaves no
    // output. The reasons stay unfilled too, and a caller must look at the status before reading
    // them.
    EXPECT_TRUE(aborted.out[0].empty());
    EXPECT_TRUE(aborted.reasons.empty());
    // Once the callback has said stop, it is not asked again.
    EXPECT_EQ(calls, 1);
}
