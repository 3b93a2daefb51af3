// Conformer block pieces against a double-precision reference: every attention geometry (full,
// limited context, external mask, bias, rectangular over caches, windowed), flash and not, the
// convolution module in all its forms, streaming caches and the whole block.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "block_harness.h"
#include "blocks/conformer_block.h"
#include "conformer_reference.h"

namespace conformer = transcribe::conformer;
using tolva::test::Graph;
using tolva::test::Harness;
using tolva::test::reference::Seq;
using tolva::test::reference::Vec;
using tolva::test::to_f;
namespace ref = tolva::test::reference;

namespace {

// D must equal H * dh (2 * 4), because the position biases are shaped [dh, H] and the
// projected-position test splits channels as hh * dh + e. K = 3 fixes the K - 1 = 2 frames that
// the convolution test writes as a literal 2 in its cache shapes, so changing K means changing
// those too.
constexpr int D = 8, H = 2, dh = 4, F = 12, K = 3;

Seq zeros(int64_t C, int64_t T, int64_t B) { return ref::zeros(C, T, B); }
// The values are drawn as f32 and widened for the reference, so converting them back with to_f
// feeds the graph exactly the numbers the reference sees. Channels vary fastest, then frames, then
// sequences, which is also the order of a [C, T, B] tensor.
Seq random_seq(Harness &h, int64_t C, int64_t T, int64_t B) {
    std::vector<float> r = h.random((size_t)(C * T * B));
    return Seq{C, T, B, Vec(r.begin(), r.end())};
}

// The host values of a weight, or null for an absent one.
const std::vector<float> *hv(const Harness &h, const ggml_tensor *t) { return t ? &h.host(t) : nullptr; }
Vec lin(const Harness &h, ggml_tensor *w, ggml_tensor *b, const Vec &x) { return ref::linear(h.host(w), hv(h, b), x); }
using ref::frame;
Vec ln(const Harness &h, const Vec &x, ggml_tensor *w, ggml_tensor *b) { return ref::layer_norm(x, hv(h, w), hv(h, b)); }
using ref::map_frames;

// Fills every weight the tests use, so that one view serves all attention forms and both
// convolution norms. With kernels set, the pointwise weights become [1, in, out] instead of [in,
// out]; the flat element order is the same, so the reference can read either form. Each test calls
// h.upload() after this and before it builds a graph.
conformer::BlockView make_view(Harness &h, bool kernels, ggml_type wtype = GGML_TYPE_F32) {
    conformer::BlockView w;
    // The offset 1 is passed for the scale weights of the norms and 0 for biases and shifts, so
    // scales are spread around one and shifts around zero.
    auto vec = [&](float off = 0.0f) { return h.weight(GGML_TYPE_F32, {D}, 0.2f, off); };
    w.norm_ff1_w = vec(1), w.norm_ff1_b = vec();
    w.ff1_w1 = h.weight(wtype, {D, F}), w.ff1_b1 = h.weight(GGML_TYPE_F32, {F}, 0.2f);
    w.ff1_w2 = h.weight(wtype, {F, D}), w.ff1_b2 = vec();
    w.norm_attn_w = vec(1), w.norm_attn_b = vec();
    w.q_w = h.weight(wtype, {D, D}), w.q_b = vec();
    w.k_w = h.weight(wtype, {D, D}), w.k_b = vec();
    w.v_w = h.weight(wtype, {D, D}), w.v_b = vec();
    w.out_w = h.weight(wtype, {D, D}), w.out_b = vec();
    // The position projection has no bias; the projected-position test relies on this when it
    // passes a null bias to lin.
    w.pos_w = h.weight(wtype, {D, D});
    w.pos_bias_u = h.weight(GGML_TYPE_F32, {dh, H}, 0.3f);
    w.pos_bias_v = h.weight(GGML_TYPE_F32, {dh, H}, 0.3f);
    w.norm_conv_w = vec(1), w.norm_conv_b = vec();
    w.pw1_w = kernels ? h.weight(GGML_TYPE_F32, {1, D, 2 * D}) : h.weight(wtype, {D, 2 * D});
    w.pw1_b = h.weight(GGML_TYPE_F32, {2 * D}, 0.2f);
    w.dw_w = h.weight(GGML_TYPE_F32, {K, 1, D});
    w.dw_b = vec();
    w.pw2_w = kernels ? h.weight(GGML_TYPE_F32, {1, D, D}) : h.weight(wtype, {D, D});
    w.pw2_b = vec();
    // Batch-norm and layer-norm weights are both present, so conv_norm_kind alone decides which
    // pair the convolution module applies.
    w.bn_scale = vec(1), w.bn_shift = vec();
    w.conv_ln_w = vec(1), w.conv_ln_b = vec();
    w.norm_ff2_w = vec(1), w.norm_ff2_b = vec();
    w.ff2_w1 = h.weight(wtype, {D, F}), w.ff2_b1 = h.weight(GGML_TYPE_F32, {F}, 0.2f);
    w.ff2_w2 = h.weight(wtype, {F, D}), w.ff2_b2 = vec();
    w.norm_out_w = vec(1), w.norm_out_b = vec();
    return w;
}

// ---- attention reference ----

using Extra = ref::ScoreExtra;
using Row = ref::RelativeRow;

// Queries come from xq, keys and values from xkv. row(i, j) gives the row of pos for query i and
// key j, and a negative row leaves that pair out of the attention. extra(b, head, i, j) is added
// to the score, which is how masks and biases enter. Each geometry in these tests is expressed
// through these two functions alone.
Seq ref_attention(const Harness &h, const conformer::BlockView &w, const Seq &xq, const Seq &xkv, const Seq &pos,
                  const Row &row, const Extra &extra) {
    // The entries are positional and all of one pointer type, so swapping two of them still
    // compiles and only shows up as wrong reference values.
    const ref::Attention a{hv(h, w.q_w),   hv(h, w.q_b),   hv(h, w.k_w),  hv(h, w.k_b),        hv(h, w.v_w),
                           hv(h, w.v_b),   hv(h, w.out_w), hv(h, w.out_b), hv(h, w.pos_w),     hv(h, w.pos_bias_u),
                           hv(h, w.pos_bias_v)};
    return ref::rel_pos_attention(a, H, xq, xkv, pos, row, extra);
}

// Keeps a refused build apart from a wrong result: when the builder returns null, built stays
// false and out stays empty. Callers must check built before they compare out.
struct AttnRun {
    std::vector<float> out;
    bool built = false;
};

// Builds rel_pos_mhsa for x (and optional separate queries), inputs filled from host sequences.
AttnRun run_attention(Harness &h, const conformer::BlockView &w, conformer::BlockParams p, const Seq &x, const Seq *xq,
                      const Seq &pos, const std::vector<float> *mask, std::vector<int64_t> mask_ne,
                      const std::vector<float> *bias, std::vector<int64_t> bias_ne) {
    Graph g(h);
    ggml_tensor *xin = g.input(GGML_TYPE_F32, {x.C, x.T, x.B});
    ggml_tensor *qin = xq ? g.input(GGML_TYPE_F32, {xq->C, xq->T, xq->B}) : nullptr;
    ggml_tensor *pin = g.input(GGML_TYPE_F32, {pos.C, pos.T});
    // p is a copy, so the tensors attached here, which belong to this call's graph, never reach
    // the caller's parameters. The same params object can therefore be passed to several runs.
    if (mask) p.att_mask = g.input(GGML_TYPE_F32, mask_ne);
    if (bias) p.att_bias = g.input(GGML_TYPE_F32, bias_ne);
    AttnRun r;
    ggml_tensor *out = rel_pos_mhsa(g.ctx, xin, pin, w, p, qin, nullptr, nullptr);
    if (!out) return r;
    r.built = true;
    // Inputs have no memory until the graph is allocated, so all the set calls must come after
    // this one. EXPECT is used rather than ASSERT because gtest's fatal assertions return without
    // a value and do not compile in a function that returns a result.
    EXPECT_TRUE(g.alloc(out));
    Harness::set(xin, to_f(x.v));
    if (qin) Harness::set(qin, to_f(xq->v));
    Harness::set(pin, to_f(pos.v));
    if (mask) Harness::set(p.att_mask, *mask);
    if (bias) Harness::set(p.att_bias, *bias);
    EXPECT_TRUE(g.compute());
    // The output is copied to host memory here because the graph is local and ends with this call.
    r.out = Harness::get(out);
    return r;
}

conformer::BlockParams base_params() {
    conformer::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = K;
    return p;
}

const Extra kNone = [](int64_t, int64_t, int64_t, int64_t) { return 0.0; };

} // namespace

// Full square attention, unlimited and limited context, external mask (which switches the limit off),
// additive bias, batches of two; each without and with flash attention.
TEST(ConformerAttention, FullGeometriesMatchReference) {
    Harness h(60);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    const int64_t T = 6;
    for (int64_t B : {1, 2}) {
        Seq x = random_seq(h, D, T, B);
        for (bool flash : {false, true}) {
            const double tol = flash ? 5e-3 : 1e-4; // flash converts queries and scores to f16
            conformer::BlockParams p = base_params();
            p.use_flash = flash;
            // Unlimited: P = 2T - 1.
            Seq pos = random_seq(h, D, 2 * T - 1, 1);
            // Row 0 is the last query against the first key and the highest row is the first query
            // against the last key. With T = 6, i = 5 and j = 0 give 0, while i = 0 and j = 5 give
            // 10, the last of the 11 rows.
            Row full = [&](int64_t i, int64_t j) { return T - 1 - i + j; };
            AttnRun r = run_attention(h, w, p, x, nullptr, pos, nullptr, {}, nullptr, {});
            ASSERT_TRUE(r.built);
            EXPECT_LT(tolva::test::max_abs_diff(r.out, ref_attention(h, w, x, x, pos, full, kNone).v), tol)
                << "full B " << B << " flash " << flash;
            // Limited context L = 2, R = 1: P = 4 rows, row L - distance.
            conformer::BlockParams pl = p;
            pl.att_left = 2;
            pl.att_right = 1;
            Seq pos_l = random_seq(h, D, 4, 1);
            // The table has L + R + 1 = 4 rows, running from the furthest left key to the furthest
            // right. Query 3 finds key 1 (distance 2) in row 0 and key 4 (distance -1) in row 3;
            // key 0 is at distance 3 and gets -1, so it takes no part.
            Row lim = [&](int64_t i, int64_t j) -> int64_t {
                const int64_t dist = i - j;
                return dist > 2 || dist < -1 ? -1 : 2 - dist;
            };
            r = run_attention(h, w, pl, x, nullptr, pos_l, nullptr, {}, nullptr, {});
            ASSERT_TRUE(r.built);
            EXPECT_LT(tolva::test::max_abs_diff(r.out, ref_attention(h, w, x, x, pos_l, lim, kNone).v), tol)
                << "limited B " << B << " flash " << flash;
            // Mask (last key of sequence 1 closed) with the limit set but not applied; plus a bias.
            conformer::BlockParams pm = pl;
            pm.use_att_mask = 1;
            std::vector<float> mask((size_t)(T * T * B), 0.0f), bias((size_t)(T * T * H));
            // Only the last sequence of the batch gets a closed key. For B = 2 the offset is 36,
            // so entries 41, 47 and so on up to 71 are closed and sequence 0 stays open; a mask
            // applied to the wrong sequence would show up as a difference.
            for (int64_t i = 0; i < T; ++i) mask[(size_t)((B - 1) * T * T + i * T + T - 1)] = -1e30f;
            bias = h.random(bias.size(), 0.5f);
            Extra ex = [&](int64_t b, int64_t hh, int64_t i, int64_t j) {
                return (double)mask[(size_t)(b * T * T + i * T + j)] + bias[(size_t)(hh * T * T + i * T + j)];
            };
            // The full 11-row table is passed although pm still carries the limits 2 and 1, and
            // the expected result uses the full geometry. The mask is shared by the heads and
            // differs by sequence, while the bias differs by head and is shared by the sequences,
            // hence their shapes.
            r = run_attention(h, w, pm, x, nullptr, pos, &mask, {T, T, 1, B}, &bias, {T, T, H, 1});
            ASSERT_TRUE(r.built);
            EXPECT_LT(tolva::test::max_abs_diff(r.out, ref_attention(h, w, x, x, pos, full, ex).v), tol)
                << "mask+bias B " << B << " flash " << flash;
        }
    }
}

// Keys from a cache in front of the queries: T_q = 3 over T_kv = 7; flash is not used for this form.
TEST(ConformerAttention, RectangularAndBadLengths) {
    Harness h(61);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    Seq xkv = random_seq(h, D, 7, 1);
    Seq xq = zeros(D, 3, 1);
    // The queries are the last three key frames, 4 to 6, as they would be for a new chunk behind
    // four cached frames.
    for (int64_t t = 0; t < 3; ++t)
        for (int64_t c = 0; c < D; ++c) xq.at(c, t, 0) = xkv.at(c, 4 + t, 0);
    Seq pos = random_seq(h, D, 3 + 7 - 1, 1);
    // The rows are 2 - i + j over a table of 3 + 7 - 1 = 9. A query's own frame always lands in
    // row 6: query 0 is key 4 (2 - 0 + 4) and query 2 is key 6 (2 - 2 + 6).
    Row row = [&](int64_t i, int64_t j) { return 3 - 1 - i + j; };
    for (bool flash : {false, true}) {
        conformer::BlockParams p = base_params();
        p.use_flash = flash;
        AttnRun r = run_attention(h, w, p, xkv, &xq, pos, nullptr, {}, nullptr, {});
        ASSERT_TRUE(r.built);
        // The tight tolerance holds for both passes because the flash setting has no effect on the
        // rectangular form, so no f16 rounding enters.
        EXPECT_LT(tolva::test::max_abs_diff(r.out, ref_attention(h, w, xq, xkv, pos, row, kNone).v), 1e-4);
    }
    conformer::BlockParams p = base_params();
    // One row short of the 9 that three queries over seven keys need. The square call below needs
    // 11 rows for its 6 frames, so the same table is too short there as well.
    Seq short_pos = random_seq(h, D, 8, 1);
    EXPECT_FALSE(run_attention(h, w, p, xkv, &xq, short_pos, nullptr, {}, nullptr, {}).built);
    // A square call whose table is too short is refused too instead of reading past the scores.
    Seq x = random_seq(h, D, 6, 1);
    EXPECT_FALSE(run_attention(h, w, p, x, nullptr, short_pos, nullptr, {}, nullptr, {}).built);
}

// Windowed attention: chunks of C = 3 queries over windows of W = 5 keys with 1 frame of left context.
TEST(ConformerAttention, WindowedMatchesReference) {
    Harness h(62);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    // Seven frames in chunks of three need S = 3 chunks, the last holding only frame 6. The
    // windows cover frames -1 to 3, 2 to 6 and 5 to 9, so the first and last windows reach past
    // the sequence and depend on the mask to close those slots.
    const int64_t T = 7, C = 3, W = 5, WL = 1, S = 3, B = 1;
    Seq x = random_seq(h, D, T, B);
    Seq pos = random_seq(h, D, C + W - 1, 1);
    // Window of chunk s covers frames s*C - WL .. s*C - WL + W - 1; close the keys outside [0, T) and,
    // to exercise the mask, key window slot 4 of chunk 0.
    std::vector<float> mask((size_t)(W * C * B * S));
    // Besides the slots outside the sequence, slot 4 (frame 3) is closed for the first query of
    // chunk 0 only. Queries 1 and 2 of that chunk still see it, which shows that the mask is
    // applied per query and not per window.
    auto closed = [&](int64_t s, int64_t i, int64_t jj) {
        const int64_t kt = s * C - WL + jj;
        return kt < 0 || kt >= T || (s == 0 && jj == 4 && i == 0);
    };
    for (int64_t s = 0; s < S; ++s)
        for (int64_t i = 0; i < C; ++i)
            for (int64_t jj = 0; jj < W; ++jj) mask[(size_t)((s * C + i) * W + jj)] = closed(s, i, jj) ? -1e30f : 0.0f;
    // Reference as full attention over all frames with the window's rows and mask.
    Row row = [&](int64_t t, int64_t kt) -> int64_t {
        const int64_t s = t / C, i = t % C, jj = kt - (s * C - WL);
        if (jj < 0 || jj >= W || closed(s, i, jj)) return -1;
        return C - 1 - i + jj;
    };
    Seq want = ref_attention(h, w, x, x, pos, row, kNone);
    for (bool flash : {false, true}) {
        conformer::BlockParams p = base_params();
        p.use_flash = flash;
        p.chunk_size = C;
        p.window_left = WL;
        p.window_size = W;
        AttnRun r = run_attention(h, w, p, x, nullptr, pos, &mask, {W, C, 1, B * S}, nullptr, {});
        ASSERT_TRUE(r.built);
        EXPECT_LT(tolva::test::max_abs_diff(r.out, want.v), flash ? 5e-3 : 1e-4) << "flash " << flash;
    }
    conformer::BlockParams p = base_params();
    p.chunk_size = C;
    p.window_left = WL;
    p.window_size = W;
    // One row more than C + W - 1 = 7. A table that is too long is refused as well, so the
    // windowed form needs the exact length.
    Seq bad_pos = random_seq(h, D, C + W, 1);
    EXPECT_FALSE(run_attention(h, w, p, x, nullptr, bad_pos, &mask, {W, C, 1, B * S}, nullptr, {}).built);
    // With a correct table but no mask the windowed form is refused too.
    EXPECT_FALSE(run_attention(h, w, p, x, nullptr, pos, nullptr, {}, nullptr, {}).built);
}

// ---- convolution module ----

namespace {

// Reference of the module on normalised x; cache: pl frames (time-major [pl, D]) or null.
Seq ref_conv(const Harness &h, const conformer::BlockView &w, const Seq &x, int pl, int pr, const Vec *cache,
             bool ln_norm, const std::vector<float> *time_mask) {
    (void)pr;
    const ref::Convolution c{hv(h, w.pw1_w),    hv(h, w.pw1_b),    hv(h, w.dw_w),    hv(h, w.dw_b),
                             hv(h, w.bn_scale), hv(h, w.bn_shift), hv(h, w.conv_ln_w), hv(h, w.conv_ln_b),
                             hv(h, w.pw2_w),    hv(h, w.pw2_b)};
    // Only the left padding is handed to the reference; pr does not influence the expected values.
    return ref::conv_module(c, K, x, pl, cache, ln_norm, time_mask);
}

} // namespace

TEST(ConformerConv, FormsPaddingCachesAndNorms) {
    for (bool kernels : {false, true}) {
        Harness h(kernels ? 71 : 70);
        conformer::BlockView w = make_view(h, kernels);
        h.upload();
        const int64_t T = 6;
        for (int64_t B : {1, 2}) {
            Seq x = random_seq(h, D, T, B);
            struct Case {
                int pl, pr;
                bool cache, ln_norm, direct_dw, direct_pw, mask;
            } cases[] = {{-1, -1, false, false, false, false, false}, {1, 1, true, true, true, false, true},
                         {2, 0, false, false, false, true, false},    {2, 0, true, false, true, false, false},
                         {2, 0, true, true, false, false, true}};
            // In each case the left and right padding add up to K - 1 = 2, so the output keeps T
            // frames and can be compared one to one with the reference. Negative values ask for
            // the default, (K - 1) / 2 = 1 on both sides.
            for (const Case &cs : cases) {
                if (cs.cache && B > 1) continue; // streaming caches serve one sequence
                conformer::BlockParams p = base_params();
                p.conv_pad_left = cs.pl;
                p.conv_pad_right = cs.pr;
                p.conv_norm_kind = cs.ln_norm ? 1 : 0;
                p.conv.direct_dw = cs.direct_dw;
                p.conv.direct_pw = cs.direct_pw;
                Graph g(h);
                ggml_tensor *xin = g.input(GGML_TYPE_F32, {D, T, B});
                Vec cache_v;
                if (cs.cache) {
                    p.conv_cache = g.input(GGML_TYPE_F32, {2, D});
                    p.conv_cache_out = g.input(GGML_TYPE_F32, {2, D});
                    // The store into the cache output does not feed the module's result, so a
                    // graph gathered from that result alone would not contain it. The builder
                    // therefore needs the graph itself whenever a cache output is set.
                    p.cache_graph = g.gf;
                }
                std::vector<float> tm;
                if (cs.mask) {
                    p.conv_time_mask = g.input(GGML_TYPE_F32, {T, 1, B});
                    // Sequence 0 keeps its first five frames and sequence 1 its first four, so the
                    // padding differs within the batch.
                    for (int64_t b = 0; b < B; ++b)
                        for (int64_t t = 0; t < T; ++t) tm.push_back(t < T - 1 - b ? 1.0f : 0.0f);
                }
                ggml_tensor *out = conv_module(g.ctx, xin, w, p);
                ASSERT_NE(out, nullptr);
                ASSERT_TRUE(g.alloc(out));
                Harness::set(xin, to_f(x.v));
                if (cs.cache) {
                    std::vector<float> cv = h.random(2 * D);
                    cache_v.assign(cv.begin(), cv.end());
                    // A cache that the graph does not use is given no buffer by the allocator, and
                    // writing to it would fail, hence the check.
                    if (p.conv_cache->buffer) Harness::set(p.conv_cache, cv); // unused when padding is equal
                }
                if (cs.mask) Harness::set(p.conv_time_mask, tm);
                ASSERT_TRUE(g.compute());
                const int pl = cs.pl < 0 ? (K - 1) / 2 : cs.pl;
                // Equal padding ignores the cache entirely.
                const bool uses_cache = cs.cache && cs.pl != cs.pr;
                Seq want = ref_conv(h, w, x, pl, cs.pr < 0 ? pl : cs.pr, uses_cache ? &cache_v : nullptr, cs.ln_norm,
                                    cs.mask ? &tm : nullptr);
                EXPECT_LT(tolva::test::max_abs_diff(Harness::get(out), want.v), 1e-4)
                    << "kernels " << kernels << " B " << B << " pl " << cs.pl << " pr " << cs.pr << " cache "
                    << cs.cache << " ln " << cs.ln_norm;
                if (uses_cache) {
                    // The new cache holds the last two gated frames, time-major.
                    std::vector<float> co = Harness::get(p.conv_cache_out);
                    for (int ch = 0; ch < D; ++ch)
                        for (int t = 0; t < 2; ++t) {
                            Vec hh = lin(h, w.pw1_w, w.pw1_b, frame(x, T - 2 + t, 0));
                            // The pointwise projection yields 2 * D channels; the first D are
                            // multiplied by the sigmoid of the second D. The time mask is applied
                            // before the frames are cached, so in the masked case t = 1 reads
                            // tm[5] = 0 and a zero frame must be stored. Indexing sequence 0
                            // suffices because caches run only with B = 1.
                            const double gv = hh[ch] / (1 + std::exp(-hh[D + ch])) * (cs.mask ? tm[T - 2 + t] : 1.0);
                            EXPECT_NEAR(co[ch * 2 + t], gv, 1e-5);
                        }
                }
            }
        }
    }
}

// ---- whole block ----

namespace {

Seq ref_ff(const Harness &h, const Seq &x, ggml_tensor *nw, ggml_tensor *nb, ggml_tensor *w1, ggml_tensor *b1,
           ggml_tensor *w2, ggml_tensor *b2) {
    // The result is the new running state of the block: the block test uses it directly, whereas
    // it adds the attention and convolution results to their inputs itself. The entries are
    // positional, norm first and then the two layers.
    return ref::macaron_ff(x, {hv(h, nw), hv(h, nb), hv(h, w1), hv(h, b1), hv(h, w2), hv(h, b2)});
}
using ref::add;

} // namespace

// The whole block against the reference, flash and not; the observer sees each step; with an input
// cache the block attends over cache + chunk and stores the last frames for the next chunk.
TEST(ConformerBlock, MatchesReferenceAndStreamsInputCache) {
    Harness h(80);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    const int64_t T = 5, A = 3;
    Seq x = random_seq(h, D, T, 1);
    Seq cache = random_seq(h, D, A, 1);
    for (int mode = 0; mode < 3; ++mode) { // 0 plain, 1 flash, 2 attention-input cache
        conformer::BlockParams p = base_params();
        p.use_flash = mode == 1;
        // With the cache the keys outnumber the queries, 8 against 5, and the position table grows
        // from 9 to 12 rows.
        const int64_t Tk = mode == 2 ? T + A : T;
        Seq pos = random_seq(h, D, T + Tk - 1, 1);
        Graph g(h);
        ggml_tensor *xin = g.input(GGML_TYPE_F32, {D, T, 1});
        ggml_tensor *pin = g.input(GGML_TYPE_F32, {D, T + Tk - 1});
        if (mode == 2) {
            // The frames are stored channel-first, [D, A], unlike the convolution cache, where
            // time varies fastest.
            p.att_input_cache = g.input(GGML_TYPE_F32, {D, A});
            p.att_input_cache_out = g.input(GGML_TYPE_F32, {D, A});
            p.cache_graph = g.gf;
        }
        std::vector<std::string> seen;
        conformer::BlockObserver obs;
        obs.user_data = &seen;
        // The lambda captures nothing, so the list of names reaches it through user_data.
        obs.callback = [](void *u, const char *name, ggml_tensor *) {
            static_cast<std::vector<std::string> *>(u)->push_back(name);
        };
        ggml_tensor *out = build_conformer_block(g.ctx, xin, pin, w, p, &obs);
        ASSERT_NE(out, nullptr);
        // The names are already complete before allocation and compute, because the observer is
        // called while the graph is being built. At that point the tensors it receives hold no
        // values yet.
        EXPECT_EQ(seen, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
        ASSERT_TRUE(g.alloc(out));
        Harness::set(xin, to_f(x.v));
        Harness::set(pin, to_f(pos.v));
        if (mode == 2) Harness::set(p.att_input_cache, to_f(cache.v));
        ASSERT_TRUE(g.compute());

        Seq r1 = ref_ff(h, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
        Seq a = map_frames(r1, D, [&](const Vec &f) { return ln(h, f, w.norm_attn_w, w.norm_attn_b); });
        Seq kv = a;
        if (mode == 2) {
            kv = zeros(D, Tk, 1);
            // The cache holds frames that are already normalised, so they go in front of the
            // normalised chunk unchanged. Frame 3 of the keys is therefore frame 0 of the chunk.
            for (int64_t t = 0; t < Tk; ++t)
                for (int c = 0; c < D; ++c) kv.at(c, t, 0) = t < A ? cache.at(c, t, 0) : a.at(c, t - A, 0);
        }
        Row row = [&](int64_t i, int64_t j) { return T - 1 - i + j; };
        Seq r2 = add(r1, ref_attention(h, w, a, kv, pos, row, kNone));
        Seq cn = map_frames(r2, D, [&](const Vec &f) { return ln(h, f, w.norm_conv_w, w.norm_conv_b); });
        // The default padding is 1 on each side for K = 3, with no cache and the batch-norm
        // weights, matching the untouched convolution settings of base_params.
        Seq r3 = add(r2, ref_conv(h, w, cn, 1, 1, nullptr, false, nullptr));
        Seq r4 = ref_ff(h, r3, w.norm_ff2_w, w.norm_ff2_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
        Seq want = map_frames(r4, D, [&](const Vec &f) { return ln(h, f, w.norm_out_w, w.norm_out_b); });
        EXPECT_LT(tolva::test::max_abs_diff(Harness::get(out), want.v), mode == 1 ? 1e-2 : 2e-4) << "mode " << mode;
        if (mode == 2) {
            std::vector<float> co = Harness::get(p.att_input_cache_out);
            // What must be stored is the normalised attention input a, not the block input x: with
            // T = 5 and A = 3, its frames 2, 3 and 4.
            for (int64_t t = 0; t < A; ++t)
                for (int c = 0; c < D; ++c) EXPECT_NEAR(co[t * D + c], a.at(c, T - A + t, 0), 1e-5);
        }
    }
}

// Keys and values cached: the block attends over cached keys/values followed by the new ones and keeps
// the last A of each (older cache frames first when the chunk is shorter than the cache).
TEST(ConformerBlock, KeyValueCacheEqualsAttendingOverPreviousInputs) {
    Harness h(81);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    // The chunk is deliberately shorter than the cache, so the new cache cannot be filled from the
    // chunk alone and has to keep one older frame.
    const int64_t T = 2, A = 3;
    Seq prev = random_seq(h, D, A, 1); // normalised attention inputs of earlier frames
    Seq x = random_seq(h, D, T, 1);
    Seq pos = random_seq(h, D, T + A + T - 1, 1);
    auto project = [&](ggml_tensor *wt, ggml_tensor *b, const Seq &s) {
        return map_frames(s, D, [&](const Vec &f) { return lin(h, wt, b, f); });
    };
    // Projection works on each frame separately, so projecting the earlier frames ahead of time
    // gives the same keys and values as projecting them together with the new chunk. That is why
    // both modes must produce the same output.
    Seq kc = project(w.k_w, w.k_b, prev), vc = project(w.v_w, w.v_b, prev);
    std::vector<float> outs[2], kout;
    for (int mode = 0; mode < 2; ++mode) { // 0: input cache, 1: key/value cache
        conformer::BlockParams p = base_params();
        Graph g(h);
        ggml_tensor *xin = g.input(GGML_TYPE_F32, {D, T, 1});
        ggml_tensor *pin = g.input(GGML_TYPE_F32, {D, T + A + T - 1});
        // Set in both modes. In mode 0 it supplies the earlier frames and is only read, since no
        // cache output is given.
        p.att_input_cache = g.input(GGML_TYPE_F32, {D, A});
        if (mode == 1) {
            p.k_cache = g.input(GGML_TYPE_F32, {D, A});
            p.v_cache = g.input(GGML_TYPE_F32, {D, A});
            p.k_cache_out = g.input(GGML_TYPE_F32, {D, A});
            p.v_cache_out = g.input(GGML_TYPE_F32, {D, A});
            p.cache_graph = g.gf;
        }
        ggml_tensor *out = build_conformer_block(g.ctx, xin, pin, w, p, nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(g.alloc(out));
        Harness::set(xin, to_f(x.v));
        Harness::set(pin, to_f(pos.v));
        if (p.att_input_cache->buffer) Harness::set(p.att_input_cache, to_f(prev.v)); // only a marker with k/v caches
        if (mode == 1) {
            Harness::set(p.k_cache, to_f(kc.v));
            Harness::set(p.v_cache, to_f(vc.v));
        }
        ASSERT_TRUE(g.compute());
        outs[mode] = Harness::get(out);
        if (mode == 1) kout = Harness::get(p.k_cache_out);
    }
    ASSERT_EQ(outs[0].size(), outs[1].size());
    for (size_t i = 0; i < outs[0].size(); ++i) EXPECT_NEAR(outs[0][i], outs[1][i], 1e-4);
    // New key cache: the last cached frame, then the two new frames' keys.
    for (int c = 0; c < D; ++c) EXPECT_NEAR(kout[c], kc.at(c, A - 1, 0), 1e-5);
}

// Automatic key/value type keeps f32 keys with f32 weights (matches the f32 path closely); forcing f16
// stays within f16 rounding.
TEST(ConformerAttention, FlashKeyValueTypes) {
    Harness h(63);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    const int64_t T = 6;
    Seq x = random_seq(h, D, T, 1);
    Seq pos = random_seq(h, D, 2 * T - 1, 1);
    Row full = [&](int64_t i, int64_t j) { return T - 1 - i + j; };
    Seq want = ref_attention(h, w, x, x, pos, full, kNone);
    // GGML_TYPE_COUNT is not a real tensor type and stands here for the automatic choice. All
    // three settings share one tolerance, wide enough for the forced f16 case.
    for (int32_t kv : {(int32_t)GGML_TYPE_COUNT, (int32_t)GGML_TYPE_F32, (int32_t)GGML_TYPE_F16}) {
        conformer::BlockParams p = base_params();
        p.use_flash = true;
        p.flash_kv_type = kv;
        AttnRun r = run_attention(h, w, p, x, nullptr, pos, nullptr, {}, nullptr, {});
        ASSERT_TRUE(r.built);
        EXPECT_LT(tolva::test::max_abs_diff(r.out, want.v), 1e-2) << kv;
    }
}

// Already projected position embeddings [d, P, H] replace the pos_w product.
TEST(ConformerAttention, ProjectedPositionsReplacePosWeight) {
    Harness h(64);
    conformer::BlockView w = make_view(h, false);
    h.upload();
    const int64_t T = 5, P = 2 * T - 1;
    Seq x = random_seq(h, D, T, 1);
    Seq pos = random_seq(h, D, P, 1);
    Row full = [&](int64_t i, int64_t j) { return T - 1 - i + j; };
    Seq want = ref_attention(h, w, x, x, pos, full, kNone);
    // Host projection, arranged [d, P, H].
    Seq proj = map_frames(pos, D, [&](const Vec &f) { return lin(h, w.pos_w, nullptr, f); });
    std::vector<float> pp((size_t)(dh * P * H));
    for (int64_t hh = 0; hh < H; ++hh)
        for (int64_t k = 0; k < P; ++k)
            for (int e = 0; e < dh; ++e) pp[(size_t)((hh * P + k) * dh + e)] = (float)proj.at(hh * dh + e, k, 0);
    for (bool flash : {false, true}) {
        Graph g(h);
        conformer::BlockParams p = base_params();
        p.use_flash = flash;
        ggml_tensor *xin = g.input(GGML_TYPE_F32, {D, T, 1});
        p.pos_proj = g.input(GGML_TYPE_F32, {dh, P, H});
        // The position input is null here, so the result can depend only on pos_proj, while the
        // expected values come from the raw table and pos_w.
        ggml_tensor *out = rel_pos_mhsa(g.ctx, xin, nullptr, w, p, nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(g.alloc(out));
        Harness::set(xin, to_f(x.v));
        Harness::set(p.pos_proj, pp);
        ASSERT_TRUE(g.compute());
        EXPECT_LT(tolva::test::max_abs_diff(Harness::get(out), want.v), flash ? 5e-3 : 1e-4) << flash;
    }
}
