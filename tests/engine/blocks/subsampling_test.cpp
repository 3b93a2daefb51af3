// Subsampling front against a double-precision reference in every convolution form, causal padding,
// and with per-stage valid-frame masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "block_harness.h"
#include "blocks/subsampling.h"
#include "conformer_reference.h"

using namespace transcribe::conformer;
using tolva::test::Graph;
using tolva::test::Harness;

namespace {

constexpr int kC = 3, kDm = 5;

namespace ref = tolva::test::reference;
using ref::Img;

Img make(int64_t W, int64_t H, int64_t C, int64_t N) { return ref::make_img(W, H, C, N); }
Img conv(const Img &x, const std::vector<float> &k, const std::vector<float> &b, int64_t OC, int K, int S, int p,
         bool dw) {
    return ref::conv2d(x, k, b, OC, K, S, p, dw);
}
Img pw(const Img &x, const std::vector<float> &k, const std::vector<float> &b) { return ref::pointwise(x, k, b, kC); }
// Whatever is not Silu counts as ReLU here, so a further activation needs its own branch.
void activate(Img &x, SubsamplingActivation a) {
    if (a == SubsamplingActivation::Silu) {
        ref::silu(x);
    } else {
        ref::relu(x);
    }
}
// Multiplies rows (time) at or beyond len[n] by zero.
void mask_rows(Img &x, const std::vector<int64_t> &len) {
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t yy = len[n]; yy < x.H; ++yy)
                for (int64_t xx = 0; xx < x.W; ++xx) x.at(xx, yy, c, n) = 0.0;
}
// Unlike crop, this keeps the size of the image, so the next convolution still runs over the
// surplus columns and rows, now as zeros.
void zero_beyond(Img &x, int64_t ew, int64_t eh) {
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t yy = 0; yy < x.H; ++yy)
                for (int64_t xx = 0; xx < x.W; ++xx)
                    if (xx >= ew || yy >= eh) x.at(xx, yy, c, n) = 0.0;
}
// w and h must not exceed the size of x, which is why the caller takes the minimum.
Img crop(const Img &x, int64_t w, int64_t h) {
    Img y = make(w, h, x.C, x.N);
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t yy = 0; yy < h; ++yy)
                for (int64_t xx = 0; xx < w; ++xx) y.at(xx, yy, c, n) = x.at(xx, yy, c, n);
    return y;
}

struct Front {
    SubsamplingView v;
    int64_t out_in = 0;

    // The conformer's record of the same weights (two stages).
    PreEncodeView conformer() const {
        // Needs at least two stages, as they are indexed without a check. The cases with one or
        // three stages pass f.v directly instead.
        return {v.conv0_w, v.conv0_b, v.stages[0].dw_w, v.stages[0].dw_b, v.stages[0].pw_w, v.stages[0].pw_b,
                v.stages[1].dw_w, v.stages[1].dw_b, v.stages[1].pw_w, v.stages[1].pw_b, v.out_w, v.out_b};
    }
};

// F3 is the number of frequency bins left after the last convolution. It fixes the input width of
// out_w (F3 * kC), so it has to agree with the band count, kernel, stride and padding of the front
// being built.
Front make_front(Harness &h, int64_t F3, int n_stages = 2, int K = 3) {
    Front f;
    f.v.conv0_w = h.weight(GGML_TYPE_F32, {K, K, 1, kC});
    f.v.conv0_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
    for (int s = 0; s < n_stages; ++s) {
        SubsamplingStage st;
        // The depthwise kernel has one input channel for each of the kC channels; mixing between
        // channels is left to the 1x1 kernel below.
        st.dw_w = h.weight(GGML_TYPE_F32, {K, K, 1, kC});
        st.dw_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
        st.pw_w = h.weight(GGML_TYPE_F32, {1, 1, kC, kC});
        st.pw_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
        f.v.stages.push_back(st);
    }
    f.out_in = F3 * kC;
    f.v.out_w = h.weight(GGML_TYPE_F32, {F3 * kC, kDm});
    f.v.out_b = h.weight(GGML_TYPE_F32, {kDm}, 0.2f);
    return f;
}

// Causal length for a kernel of 3 and stride 2: padding 2 before and 1 after gives (n + 3 - 3) / 2
// + 1 = n / 2 + 1.
int64_t stage(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

} // namespace

// Every form of the front against the reference: the conformer's (convolution forms, causal padding,
// its named masks with and without stage masks) and the shapes other families read from their model
// files (SiLU, kernel, stride and stage count, f32 first convolution, pointwise as a matrix product,
// masks asked at every point).
TEST(PreEncode, MatchesReferenceInEveryForm) {
    const int64_t B = 2;
    using Act = SubsamplingActivation;
    enum Masks { NONE, NAMED, HOOK };
    const struct Case {
        const char *name;
        ConvPolicy pol;
        Masks masks;
        int n_stages, K;
        SubsamplingParams params;
        int64_t M, T;
    } cases[] = {
        {"plain", {}, NONE, 2, 3, {}, 12, 11},
        {"direct", {.direct_conv0 = 1, .direct_dw_pre = 1, .pw_pre_im2col = 1}, NONE, 2, 3, {}, 12, 11},
        {"causal", {.causal_pre = 1}, NONE, 2, 3, {}, 12, 11},
        {"named masks", {}, NAMED, 2, 3, {}, 12, 11},
        {"named stage masks, causal", {.causal_pre = 1, .stage_masks = 1}, NAMED, 2, 3, {}, 12, 11},
        {"silu, 5x5, three stages", {.pw_pre_im2col = 1}, HOOK, 3, 5,
         {.activation = Act::Silu, .conv0_f32 = true}, 20, 23},
        {"silu, pointwise as a matrix product", {.direct_dw_pre = 1}, HOOK, 1, 3,
         {.activation = Act::Silu, .conv0_f32 = true, .pointwise_mul = true}, 12, 11},
        {"stride 3", {}, HOOK, 1, 3, {.stride = 3, .activation = Act::Silu, .conv0_f32 = true}, 12, 11},
    };
    int seed = 90;
    for (const Case &c : cases) {
        const bool causal = c.pol.causal_pre;
        // The causal reference pads K - 1 on both sides, which can yield one column or row too
        // many; these are removed after each convolution step below.
        const int p = causal ? c.K - 1 : (c.K - 1) / 2;
        // Causal cases must keep K = 3 and stride 2, which stage() has built in. With that kernel
        // and stride, 12 bands shrink to 6, 3, 2 in the plain form and to 7, 4, 3 in the causal
        // one.
        auto out_len = [&](int64_t n) { return causal ? stage(n, true) : (n + 2 * p - c.K) / c.params.stride + 1; };
        int64_t F3 = c.M;
        for (int s = 0; s <= c.n_stages; ++s) F3 = out_len(F3);
        Harness h(seed++);
        Front f = make_front(h, F3, c.n_stages, c.K);
        h.upload();
        std::vector<float> melv = h.random((size_t)(c.T * c.M * B));
        Graph g(h);
        ggml_tensor *mel = g.input(GGML_TYPE_F32, {c.T, c.M, 1, B});

        // Valid lengths after each convolution: the frames computed from valid input only.
        std::vector<std::vector<int64_t>> valid(1, {c.T, 7});
        // valid[0] holds the input lengths, valid[1] those after the first convolution and valid[s
        // + 2] those after stage s. The second sequence goes 7, 4, 2, 1 in the plain form. Each
        // row is completed before push_back, which may move the row being read.
        for (int s = 0; s <= c.n_stages; ++s) {
            std::vector<int64_t> next;
            for (int64_t l : valid.back()) next.push_back(out_len(l));
            valid.push_back(next);
        }
        // Which lengths mask each point (empty: none), and the graph inputs that carry them.
        std::vector<std::vector<int64_t>> at_point(2 * c.n_stages + 1);
        std::vector<std::pair<ggml_tensor *, std::vector<int64_t>>> inputs;
        PreEncodeValidMasks named;
        // Point 0 follows the first convolution, 2s + 1 the depthwise and 2s + 2 the pointwise
        // convolution of stage s. Both points of a stage share a length: points 1 and 2 map to
        // valid[2], 3 and 4 to valid[3]. The hook runs while the graph is built, so it only
        // records the tensors; their values are set after alloc.
        SubsamplingMasks hook = [&](int point, int64_t frames) {
            ggml_tensor *m = g.input(GGML_TYPE_F32, {1, frames, 1, B});
            at_point[point] = valid[(point + 1) / 2 + 1];
            inputs.emplace_back(m, at_point[point]);
            return m;
        };
        ggml_tensor *out = c.masks == HOOK
                               ? build_subsampling(g.ctx, f.v, mel, c.params, c.pol, "pe", "test", hook)
                               : build_pre_encode(g.ctx, f.conformer(), mel, c.pol, "pe", "test",
                                                  c.masks == NAMED ? &named : nullptr);
        ASSERT_NE(out, nullptr) << c.name;
        if (c.masks == NAMED) {
            ASSERT_NE(named.valid_s1, nullptr);
            EXPECT_STREQ(named.valid_s1->name, "pre_encode.valid_mask.s1");
            EXPECT_EQ(named.extent_s2 != nullptr, c.pol.stage_masks != 0);
            EXPECT_EQ(named.extent_s3 != nullptr, c.pol.stage_masks != 0);
            at_point[0] = valid[1];
            // The points after the pointwise convolutions are masked in any case, those after the
            // depthwise ones only with stage masks. An entry left empty tells the reference to
            // skip that point.
            for (int j = 1; j <= 2; ++j) {
                if (c.pol.stage_masks) at_point[2 * j - 1] = valid[j + 1];
                at_point[2 * j] = valid[j + 1];
            }
            inputs = {{named.valid_s1, valid[1]}, {named.valid_s2, valid[2]}, {named.valid_s3, valid[3]},
                      {named.extent_s2, valid[2]}, {named.extent_s3, valid[3]}};
        }
        ASSERT_TRUE(g.alloc(out));
        Harness::set(mel, melv);
        for (const auto &[m, len] : inputs) {
            // The extent masks are null without stage_masks.
            if (!m) continue;
            std::vector<float> v;
            for (int64_t n = 0; n < B; ++n)
                for (int64_t t = 0; t < m->ne[1]; ++t) v.push_back(t < len[n] ? 1.0f : 0.0f);
            Harness::set(m, v);
        }
        ASSERT_TRUE(g.compute());
        std::vector<float> got = Harness::get(out);

        // Reference.
        Img x = make(c.M, c.T, 1, B);
        // The graph input has time as its fastest dimension, while the reference image has
        // frequency as width and time as height, so the axes are swapped here.
        for (int64_t n = 0; n < B; ++n)
            for (int64_t t = 0; t < c.T; ++t)
                for (int64_t m = 0; m < c.M; ++m) x.at(m, t, 0, n) = melv[(size_t)((n * c.M + m) * c.T + t)];
        auto mask = [&](Img &y, int point) {
            if (!at_point[point].empty()) mask_rows(y, at_point[point]);
        };
        int64_t ew = c.M, eh = c.T;
        Img y = conv(x, h.host(f.v.conv0_w), h.host(f.v.conv0_b), kC, c.K, c.params.stride, p, false);
        activate(y, c.params.activation);
        mask(y, 0);
        // For 11 frames the two-sided padding gives (11 + 4 - 3) / 2 + 1 = 7 rows, but the causal
        // length is 11 / 2 + 1 = 6. Row 6 is zeroed so that the next convolution sees there what
        // padding would supply. This must come after the activation and the mask, since the bias
        // makes the row nonzero.
        if (causal) ew = ew / 2 + 1, eh = eh / 2 + 1, zero_beyond(y, ew, eh);
        for (int s = 0; s < c.n_stages; ++s) {
            const SubsamplingStage &st = f.v.stages[(size_t)s];
            y = conv(y, h.host(st.dw_w), h.host(st.dw_b), kC, c.K, c.params.stride, p, true);
            mask(y, 2 * s + 1);
            y = pw(y, h.host(st.pw_w), h.host(st.pw_b));
            activate(y, c.params.activation);
            mask(y, 2 * s + 2);
            // Waiting until after the pointwise convolution is fine because a 1x1 kernel does not
            // look at neighbouring rows. The last stage crops instead, as no convolution follows
            // and the projection needs exactly F3 columns.
            if (causal) {
                ew = ew / 2 + 1, eh = eh / 2 + 1;
                if (s + 1 < c.n_stages) zero_beyond(y, ew, eh);
                else y = crop(y, std::min(y.W, ew), std::min(y.H, eh));
            }
        }
        ASSERT_EQ(y.W, F3) << c.name;
        const int64_t T3 = y.H;
        ASSERT_EQ(got.size(), (size_t)(kDm * T3 * B)) << c.name;
        const std::vector<float> &ow = h.host(f.v.out_w), &ob = h.host(f.v.out_b);
        double worst = 0;
        for (int64_t n = 0; n < B; ++n)
            for (int64_t t = 0; t < T3; ++t)
                for (int64_t d = 0; d < kDm; ++d) {
                    // Each frame is flattened channel by channel, with the F3 bins of a channel
                    // next to each other; out_w must be read in that order.
                    double s = ob[d];
                    for (int64_t ch = 0; ch < kC; ++ch)
                        for (int64_t fq = 0; fq < F3; ++fq) s += ow[(size_t)(d * F3 * kC + ch * F3 + fq)] * y.at(fq, t, ch, n);
                    worst = std::max(worst, std::fabs(s - got[(size_t)((n * T3 + t) * kDm + d)]));
                }
        EXPECT_LT(worst, 1e-4) << c.name;
    }
}

TEST(PreEncode, SizesNamesAndWidthMismatch) {
    Harness h(99);
    // 128 bands and 100 frames: 16 bands and 13 frames plain; 17 bands and 14 frames causal.
    for (bool causal : {false, true}) {
        const int64_t F3 = causal ? 17 : 16;
        // Just shapes and names are checked, so the weights are not uploaded and the graph is
        // neither allocated nor run.
        Front f = make_front(h, F3);
        Graph g(h);
        ggml_tensor *mel = g.input(GGML_TYPE_F32, {100, 128, 1, 1});
        ConvPolicy pol{};
        pol.causal_pre = causal;
        // The null prefix must leave the output unnamed, and the null log name and null masks must
        // be accepted.
        ggml_tensor *out = build_pre_encode(g.ctx, f.conformer(), mel, pol, causal ? "pe" : nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[0], kDm);
        EXPECT_EQ(out->ne[1], causal ? 14 : 13);
        if (causal) EXPECT_STREQ(out->name, "pe.out");
        else EXPECT_STREQ(out->name, "");
    }
    // One bin short on purpose: the front yields 16 * 3 = 48 values per frame, but out_w takes 15
    // * 3 = 45.
    Front f = make_front(h, 15);
    Graph g(h);
    ggml_tensor *mel = g.input(GGML_TYPE_F32, {100, 128, 1, 1});
    tolva::test::LogCapture log;
    EXPECT_EQ(build_pre_encode(g.ctx, f.conformer(), mel, ConvPolicy{}, nullptr, "fam", nullptr), nullptr);
    EXPECT_TRUE(log.contains(3, "fam encoder: pre_encode_in mismatch: F'*C=48 but out_w expects 45"));
}
