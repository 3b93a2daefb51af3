// Subsampling front against a double-precision reference in every convolution form, causal padding,
// and with per-stage valid-frame masks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "block_harness.h"
#include "blocks/subsampling.h"

using namespace transcribe::conformer;
using tolva::test::Graph;
using tolva::test::Harness;

namespace {

constexpr int kC = 3, kDm = 5;

// [W, H, C, N] image in ggml order.
struct Img {
    int64_t W, H, C, N;
    std::vector<double> v;
    double &at(int64_t x, int64_t y, int64_t c, int64_t n) { return v[(size_t)(((n * C + c) * H + y) * W + x)]; }
    double at(int64_t x, int64_t y, int64_t c, int64_t n) const { return v[(size_t)(((n * C + c) * H + y) * W + x)]; }
};
Img make(int64_t W, int64_t H, int64_t C, int64_t N) { return Img{W, H, C, N, std::vector<double>((size_t)(W * H * C * N))}; }

// 3x3 stride-2 convolution; depthwise when `dw`; kernel [3, 3, IC or 1, OC].
Img conv3(const Img &x, const std::vector<float> &k, const std::vector<float> &b, int64_t OC, int p, bool dw) {
    const int64_t OW = (x.W + 2 * p - 3) / 2 + 1, OH = (x.H + 2 * p - 3) / 2 + 1;
    Img y = make(OW, OH, OC, x.N);
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t oc = 0; oc < OC; ++oc)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    double s = b.empty() ? 0.0 : b[oc];
                    for (int64_t ic = dw ? oc : 0; ic < (dw ? oc + 1 : x.C); ++ic)
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                const int64_t ix = ox * 2 + kx - p, iy = oy * 2 + ky - p;
                                if (ix < 0 || iy < 0 || ix >= x.W || iy >= x.H) continue;
                                const size_t ki = dw ? (size_t)(oc * 9 + ky * 3 + kx) : (size_t)(((oc * x.C + ic) * 3 + ky) * 3 + kx);
                                s += k[ki] * x.at(ix, iy, ic, n);
                            }
                    y.at(ox, oy, oc, n) = s;
                }
    return y;
}
Img pw(const Img &x, const std::vector<float> &k, const std::vector<float> &b) {
    Img y = make(x.W, x.H, kC, x.N);
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t oc = 0; oc < kC; ++oc)
            for (int64_t yy = 0; yy < x.H; ++yy)
                for (int64_t xx = 0; xx < x.W; ++xx) {
                    double s = b[oc];
                    for (int64_t ic = 0; ic < kC; ++ic) s += k[oc * kC + ic] * x.at(xx, yy, ic, n);
                    y.at(xx, yy, oc, n) = s;
                }
    return y;
}
void relu(Img &x) {
    for (double &d : x.v) d = std::max(d, 0.0);
}
// Multiplies rows (time) at or beyond len[n] by zero.
void mask_rows(Img &x, const std::vector<int64_t> &len) {
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t yy = len[n]; yy < x.H; ++yy)
                for (int64_t xx = 0; xx < x.W; ++xx) x.at(xx, yy, c, n) = 0.0;
}
void zero_beyond(Img &x, int64_t ew, int64_t eh) {
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t yy = 0; yy < x.H; ++yy)
                for (int64_t xx = 0; xx < x.W; ++xx)
                    if (xx >= ew || yy >= eh) x.at(xx, yy, c, n) = 0.0;
}
Img crop(const Img &x, int64_t w, int64_t h) {
    Img y = make(w, h, x.C, x.N);
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t yy = 0; yy < h; ++yy)
                for (int64_t xx = 0; xx < w; ++xx) y.at(xx, yy, c, n) = x.at(xx, yy, c, n);
    return y;
}

struct Front {
    PreEncodeView v;
    int64_t out_in = 0;
};

Front make_front(Harness &h, int64_t F3) {
    Front f;
    f.v.conv0_w = h.weight(GGML_TYPE_F32, {3, 3, 1, kC});
    f.v.conv0_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
    f.v.conv2_w = h.weight(GGML_TYPE_F32, {3, 3, 1, kC});
    f.v.conv2_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
    f.v.conv3_w = h.weight(GGML_TYPE_F32, {1, 1, kC, kC});
    f.v.conv3_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
    f.v.conv5_w = h.weight(GGML_TYPE_F32, {3, 3, 1, kC});
    f.v.conv5_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
    f.v.conv6_w = h.weight(GGML_TYPE_F32, {1, 1, kC, kC});
    f.v.conv6_b = h.weight(GGML_TYPE_F32, {kC}, 0.2f);
    f.out_in = F3 * kC;
    f.v.out_w = h.weight(GGML_TYPE_F32, {F3 * kC, kDm});
    f.v.out_b = h.weight(GGML_TYPE_F32, {kDm}, 0.2f);
    return f;
}

int64_t stage(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

} // namespace

TEST(PreEncode, MatchesReferenceInEveryForm) {
    const int64_t M = 12, T = 11, B = 2;
    const std::vector<int64_t> lens = {11, 7};
    for (int variant = 0; variant < 5; ++variant) {
        ConvPolicy pol{};
        bool with_masks = false;
        switch (variant) {
        case 1: pol.direct_conv0 = pol.direct_dw_pre = pol.pw_pre_im2col = 1; break;
        case 2: pol.causal_pre = 1; break;
        case 3: with_masks = true; break;
        case 4: with_masks = true, pol.stage_masks = 1, pol.causal_pre = 1; break;
        default: break;
        }
        const bool causal = pol.causal_pre;
        const int64_t F3 = stage(stage(stage(M, causal), causal), causal);
        Harness h(90 + variant);
        Front f = make_front(h, F3);
        h.upload();
        std::vector<float> melv = h.random((size_t)(T * M * B));
        Graph g(h);
        ggml_tensor *mel = g.input(GGML_TYPE_F32, {T, M, 1, B});
        PreEncodeValidMasks masks;
        ggml_tensor *out = build_pre_encode(g.ctx, f.v, mel, pol, "pe", "test", with_masks ? &masks : nullptr);
        ASSERT_NE(out, nullptr);
        if (with_masks) {
            ASSERT_NE(masks.valid_s1, nullptr);
            EXPECT_STREQ(masks.valid_s1->name, "pre_encode.valid_mask.s1");
            EXPECT_EQ(masks.extent_s2 != nullptr, pol.stage_masks != 0);
            EXPECT_EQ(masks.extent_s3 != nullptr, pol.stage_masks != 0);
        }
        ASSERT_TRUE(g.alloc(out));
        Harness::set(mel, melv);
        // Valid lengths per stage: the frames computed from valid input only.
        std::vector<int64_t> l1, l2, l3;
        for (int64_t l : lens) {
            l1.push_back(stage(l, causal));
            l2.push_back(stage(l1.back(), causal));
            l3.push_back(stage(l2.back(), causal));
        }
        auto fill = [&](ggml_tensor *m, const std::vector<int64_t> &len) {
            if (!m) return;
            std::vector<float> v;
            for (int64_t n = 0; n < B; ++n)
                for (int64_t t = 0; t < m->ne[1]; ++t) v.push_back(t < len[n] ? 1.0f : 0.0f);
            Harness::set(m, v);
        };
        if (with_masks) {
            fill(masks.valid_s1, l1), fill(masks.valid_s2, l2), fill(masks.valid_s3, l3);
            fill(masks.extent_s2, l2), fill(masks.extent_s3, l3);
        }
        ASSERT_TRUE(g.compute());
        std::vector<float> got = Harness::get(out);

        // Reference.
        const int p = causal ? 2 : 1;
        Img x = make(M, T, 1, B);
        for (int64_t n = 0; n < B; ++n)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t m = 0; m < M; ++m) x.at(m, t, 0, n) = melv[(size_t)((n * M + m) * T + t)];
        int64_t ew = M, eh = T;
        Img y = conv3(x, h.host(f.v.conv0_w), h.host(f.v.conv0_b), kC, p, false);
        relu(y);
        if (with_masks) mask_rows(y, l1);
        if (causal) ew = ew / 2 + 1, eh = eh / 2 + 1, zero_beyond(y, ew, eh);
        ggml_tensor *dws[2] = {f.v.conv2_w, f.v.conv5_w}, *dbs[2] = {f.v.conv2_b, f.v.conv5_b};
        ggml_tensor *pws[2] = {f.v.conv3_w, f.v.conv6_w}, *pbs[2] = {f.v.conv3_b, f.v.conv6_b};
        const std::vector<int64_t> *ls[2] = {&l2, &l3};
        for (int s = 0; s < 2; ++s) {
            y = conv3(y, h.host(dws[s]), h.host(dbs[s]), kC, p, true);
            if (with_masks && pol.stage_masks) mask_rows(y, *ls[s]);
            y = pw(y, h.host(pws[s]), h.host(pbs[s]));
            relu(y);
            if (with_masks) mask_rows(y, *ls[s]);
            if (causal) {
                ew = ew / 2 + 1, eh = eh / 2 + 1;
                if (s == 0) zero_beyond(y, ew, eh);
                else y = crop(y, std::min(y.W, ew), std::min(y.H, eh));
            }
        }
        ASSERT_EQ(y.W, F3);
        const int64_t T3 = y.H;
        ASSERT_EQ(got.size(), (size_t)(kDm * T3 * B)) << "variant " << variant;
        const std::vector<float> &ow = h.host(f.v.out_w), &ob = h.host(f.v.out_b);
        double worst = 0;
        for (int64_t n = 0; n < B; ++n)
            for (int64_t t = 0; t < T3; ++t)
                for (int64_t d = 0; d < kDm; ++d) {
                    double s = ob[d];
                    for (int64_t c = 0; c < kC; ++c)
                        for (int64_t fq = 0; fq < F3; ++fq) s += ow[(size_t)(d * F3 * kC + c * F3 + fq)] * y.at(fq, t, c, n);
                    worst = std::max(worst, std::fabs(s - got[(size_t)((n * T3 + t) * kDm + d)]));
                }
        EXPECT_LT(worst, 1e-4) << "variant " << variant;
    }
}

TEST(PreEncode, SizesNamesAndWidthMismatch) {
    Harness h(99);
    // 128 bands and 100 frames: 16 bands and 13 frames plain; 17 bands and 14 frames causal.
    for (bool causal : {false, true}) {
        const int64_t F3 = causal ? 17 : 16;
        Front f = make_front(h, F3);
        Graph g(h);
        ggml_tensor *mel = g.input(GGML_TYPE_F32, {100, 128, 1, 1});
        ConvPolicy pol{};
        pol.causal_pre = causal;
        ggml_tensor *out = build_pre_encode(g.ctx, f.v, mel, pol, causal ? "pe" : nullptr, nullptr, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->ne[0], kDm);
        EXPECT_EQ(out->ne[1], causal ? 14 : 13);
        if (causal) EXPECT_STREQ(out->name, "pe.out");
        else EXPECT_STREQ(out->name, "");
    }
    Front f = make_front(h, 15);
    Graph g(h);
    ggml_tensor *mel = g.input(GGML_TYPE_F32, {100, 128, 1, 1});
    tolva::test::LogCapture log;
    EXPECT_EQ(build_pre_encode(g.ctx, f.v, mel, ConvPolicy{}, nullptr, "fam", nullptr), nullptr);
    EXPECT_TRUE(log.contains(3, "fam encoder: pre_encode_in mismatch: F'*C=48 but out_w expects 45"));
}
