// Conformer graph builders run on ggml's CPU backend against naive loops on small random tensors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "blocks/conformer_prims.h"
#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace cf = transcribe::conformer;

namespace {

// One ggml context holding inputs and graph, computed on the CPU.
class Graph {
  public:
    // Passing no buffer and leaving no_alloc false makes ggml allocate the pool itself and give
    // each new tensor its data at once, so random() can write values before a graph exists.
    Graph() {
        ggml_init_params ip{};
        // The 64 MiB hold inputs, graph objects and intermediate results of every run() on this
        // object. Nothing is given back before the destructor, so larger shapes or more runs per
        // Graph need a larger pool.
        ip.mem_size = 64u << 20;
        ctx_ = ggml_init(ip);
    }
    ~Graph() { ggml_free(ctx_); }
    ggml_context *ctx() { return ctx_; }

    // A tensor of random values in [-1, 1]; f16 tensors hold the rounded values, `values` the same.
    ggml_tensor *random(ggml_type type, std::vector<int64_t> shape, std::vector<float> &values) {
        // Dimensions not listed in `shape` become 1, so {16} is a [16, 1, 1, 1] tensor.
        ggml_tensor *t = ggml_new_tensor(ctx_, type, (int)shape.size(), shape.data());
        values.resize((size_t)ggml_nelements(t));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // A new tensor is contiguous, so the flat index i is i0 + n0 * (i1 + n1 * ...), the same
        // order the references use for `values`.
        for (size_t i = 0; i < values.size(); ++i) {
            float v = u(rng_);
            if (type == GGML_TYPE_F16) {
                // The value is rounded to 16 bits and widened again so that the reference computes
                // with exactly the number stored in the tensor. What a tolerance then has to cover
                // is the operator's own arithmetic, not the rounding of the weight.
                const ggml_fp16_t h = ggml_fp32_to_fp16(v);
                ((ggml_fp16_t *)t->data)[i] = h;
                v = ggml_fp16_to_fp32(h);
            } else {
                ((float *)t->data)[i] = v;
            }
            values[i] = v;
        }
        return t;
    }

    // Computes the graph ending in `out` and reads it element by element in logical order.
    std::vector<float> run(ggml_tensor *out) {
        // Each call builds a fresh graph in the shared context, so one set of input tensors can
        // feed several runs. `out` must be a non-null F32 tensor, because the data is read as
        // float below.
        ggml_cgraph *gf = ggml_new_graph(ctx_);
        ggml_build_forward_expand(gf, out);
        ggml_backend_t cpu = transcribe::new_cpu_backend();
        transcribe::set_backend_n_threads(cpu, 2);
        EXPECT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
        // The backend can go before the results are read, since the tensor data lives in the
        // memory of ctx_ and not in the backend.
        ggml_backend_free(cpu);
        std::vector<float> r;
        // Addresses come from the byte strides nb, so a permuted or otherwise non-contiguous
        // result is still read in logical order, with dimension 0 fastest.
        for (int64_t i3 = 0; i3 < out->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < out->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < out->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < out->ne[0]; ++i0)
                        r.push_back(*(const float *)((const char *)out->data + i0 * out->nb[0] + i1 * out->nb[1] +
                                                     i2 * out->nb[2] + i3 * out->nb[3]));
        return r;
    }

  private:
    ggml_context *ctx_ = nullptr;
    // The fixed seed makes each new Graph start the same number sequence, so a tensor's values
    // depend on how many values were drawn before it. Reordering random() calls changes the data
    // of a test.
    std::mt19937 rng_{7};
};

// `tol` is an absolute bound on the largest single difference, not a relative one or an average.
// It suits inputs in [-1, 1]; tensors of larger magnitude would need another bound.
void expect_close(const std::vector<float> &got, const std::vector<double> &want, double tol, const char *what) {
    // A size mismatch leaves this helper at once, which keeps the loop below from indexing past
    // the end of `want`. The calling test itself goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0.0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, tol) << what;
}

void expect_shape(const ggml_tensor *t, int64_t a, int64_t b, int64_t c, int64_t d) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ne[0], a);
    EXPECT_EQ(t->ne[1], b);
    EXPECT_EQ(t->ne[2], c);
    EXPECT_EQ(t->ne[3], d);
}

// This equals v times the sigmoid of v: silu(0) is 0 and silu(1) is 1 / 1.368, about 0.731.
double silu(double v) { return v / (1.0 + std::exp(-v)); }

// Naive references over row-major-by-ggml layouts: x[i0 + n0 * (i1 + n1 * ...)].
std::vector<double> ref_layer_norm(const std::vector<float> &x, int64_t d, const std::vector<float> *w, const std::vector<float> *b) {
    // Each run of d values is normalised alone, whatever the higher dimensions are. The variance
    // divides by d, not d - 1: the row [1, 3] has mean 2 and variance 1 and becomes about [-1, 1].
    // `w` and `b` are optional independently of each other.
    std::vector<double> y(x.size());
    for (size_t r = 0; r < x.size() / (size_t)d; ++r) {
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < d; ++i) mean += x[r * d + i] / (double)d;
        for (int64_t i = 0; i < d; ++i) var += std::pow(x[r * d + i] - mean, 2) / (double)d;
        for (int64_t i = 0; i < d; ++i) {
            // The epsilon sits inside the square root, so a constant row gives 0 instead of a
            // division by zero. An implementation adding it outside the root would differ for
            // small variances.
            double v = (x[r * d + i] - mean) / std::sqrt(var + 1e-5);
            if (w) v *= (*w)[(size_t)i];
            if (b) v += (*b)[(size_t)i];
            y[r * d + i] = v;
        }
    }
    return y;
}

// out[o][r] = sum_i w[o][i] * x[r][i] (+ bias[o]); w is [in, out] in ggml order.
std::vector<double> ref_linear(const std::vector<double> &x, int64_t in, const std::vector<float> &w, int64_t out,
                               const std::vector<float> *bias) {
    // All dimensions above the first are flattened into rows, so x.size() must be a multiple of
    // `in`.
    const size_t rows = x.size() / (size_t)in;
    std::vector<double> y(rows * (size_t)out);
    for (size_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < out; ++o) {
            double s = bias ? (*bias)[(size_t)o] : 0.0;
            // The weights of one output lie next to each other: with in = 2, the weight from input
            // 1 to output 2 is w[2 * 2 + 1] = w[5].
            for (int64_t i = 0; i < in; ++i) s += (double)w[(size_t)(o * in + i)] * x[r * in + i];
            y[r * out + o] = s;
        }
    return y;
}

std::vector<double> ref_ff(const std::vector<double> &x, int64_t d, int64_t h, const std::vector<float> &w1,
                           const std::vector<float> *b1, const std::vector<float> &w2, const std::vector<float> *b2) {
    // The first layer widens d to h, the activation applies to the hidden values only, and the
    // second layer returns to d without a further activation. The intermediate values stay in
    // double, so no float rounding builds up between the stages.
    auto mid = ref_linear(x, d, w1, h, b1);
    for (double &v : mid) v = silu(v);
    return ref_linear(mid, h, w2, d, b2);
}

std::vector<double> as_double(const std::vector<float> &v) { return std::vector<double>(v.begin(), v.end()); }

// Direct convolution: input [W, H, IC, N], kernel [KW, KH, IC, OC] -> [OW, OH, OC, N].
std::vector<double> ref_conv2d(const std::vector<float> &x, int64_t W, int64_t H, int64_t IC, int64_t N,
                               const std::vector<float> &k, int64_t KW, int64_t KH, int64_t OC, int s0, int s1,
                               int p0, int p1, int d0, int d1, bool depthwise, int64_t &OW, int64_t &OH) {
    // Integer division drops a last partial stride: W = 11, KW = 3, padding 1, stride 2, dilation
    // 1 gives (11 + 2 - 2 - 1) / 2 + 1 = 6. The padded input must be at least as long as the
    // dilated kernel. Both sizes go back through the reference parameters, so callers can check
    // shapes with them.
    OW = (W + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1;
    OH = (H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    std::vector<double> y((size_t)(OW * OH * OC * N), 0.0);
    for (int64_t n = 0; n < N; ++n)
        for (int64_t oc = 0; oc < OC; ++oc)
            for (int64_t oh = 0; oh < OH; ++oh)
                for (int64_t ow = 0; ow < OW; ++ow) {
                    double s = 0.0;
                    // In the depthwise case output channel oc reads input channel oc alone, which
                    // requires OC to equal IC.
                    for (int64_t ic = depthwise ? oc : 0; ic < (depthwise ? oc + 1 : IC); ++ic)
                        for (int64_t kh = 0; kh < KH; ++kh)
                            for (int64_t kw = 0; kw < KW; ++kw) {
                                const int64_t iw = ow * s0 - p0 + kw * d0, ih = oh * s1 - p1 + kh * d1;
                                // Skipping positions outside the image is the same as padding it
                                // with zeros.
                                if (iw < 0 || iw >= W || ih < 0 || ih >= H) continue;
                                const int64_t kc = depthwise ? 0 : ic;
                                // A depthwise kernel has size 1 in its third dimension, so
                                // consecutive filters are KW * KH apart instead of KW * KH * IC.
                                // With a 3x3 kernel, oc = 2, kh = 1 and kw = 0 this gives 3 * (1 +
                                // 3 * 2) = 21.
                                const int64_t kidx = kw + KW * (kh + KH * (kc + (depthwise ? 1 : IC) * oc));
                                s += (double)k[(size_t)kidx] * x[(size_t)(iw + W * (ih + H * (ic + IC * n)))];
                            }
                    y[(size_t)(ow + OW * (oh + OH * (oc + OC * n)))] = s;
                }
    return y;
}

} // namespace

TEST(ConformerPrims, NamedSetsNamesAndPassesNullThrough) {
    Graph g;
    // A builder that returned null can be wrapped in named() without a check of its own; a real
    // tensor comes back as the same pointer, with only its name changed.
    EXPECT_EQ(cf::named(g.ctx(), nullptr, "x"), nullptr);
    std::vector<float> v;
    ggml_tensor *t = g.random(GGML_TYPE_F32, {4}, v);
    EXPECT_EQ(cf::named(g.ctx(), t, "enc.x"), t);
    EXPECT_STREQ(ggml_get_name(t), "enc.x");
}

TEST(ConformerPrims, LayerNormWithAndWithoutAffine) {
    // Variant 0 uses neither affine tensor, variant 1 the weight alone, variant 2 weight and bias.
    for (int variant = 0; variant < 3; ++variant) {
        Graph g;
        std::vector<float> x, w, b;
        ggml_tensor *tx = g.random(GGML_TYPE_F32, {16, 5, 2}, x);
        ggml_tensor *tw = variant >= 1 ? g.random(GGML_TYPE_F32, {16}, w) : nullptr;
        ggml_tensor *tb = variant >= 2 ? g.random(GGML_TYPE_F32, {16}, b) : nullptr;
        const auto got = g.run(cf::layer_norm(g.ctx(), tx, tw, tb));
        expect_close(got, ref_layer_norm(x, 16, tw ? &w : nullptr, tb ? &b : nullptr), 1e-4, "layer_norm");
    }
}

TEST(ConformerPrims, FeedForwardAndMacaronHalfStep) {
    // Only the two weight matrices change type; input, norm tensors and biases stay F32.
    for (ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Graph g;
        std::vector<float> x, nw, nb, w1, b1, w2, b2;
        const int64_t d = 8, h = 24, T = 6;
        ggml_tensor *tx = g.random(GGML_TYPE_F32, {d, T}, x);
        ggml_tensor *tnw = g.random(GGML_TYPE_F32, {d}, nw);
        ggml_tensor *tnb = g.random(GGML_TYPE_F32, {d}, nb);
        ggml_tensor *tw1 = g.random(wt, {d, h}, w1);
        ggml_tensor *tb1 = g.random(GGML_TYPE_F32, {h}, b1);
        ggml_tensor *tw2 = g.random(wt, {h, d}, w2);
        ggml_tensor *tb2 = g.random(GGML_TYPE_F32, {d}, b2);
        // w1 and w2 already hold the rounded weights, so the wider bound for F16 allows for lower
        // precision inside the matrix products.
        const double tol = wt == GGML_TYPE_F16 ? 2e-2 : 1e-4;

        const auto ff = g.run(cf::feed_forward(g.ctx(), tx, tw1, tb1, tw2, tb2));
        expect_close(ff, ref_ff(as_double(x), d, h, w1, &b1, w2, &b2), tol, "feed_forward");
        const auto ff_nobias = g.run(cf::feed_forward(g.ctx(), tx, tw1, nullptr, tw2, nullptr));
        expect_close(ff_nobias, ref_ff(as_double(x), d, h, w1, nullptr, w2, nullptr), tol, "feed_forward without biases");

        const auto mac = g.run(cf::macaron_ff_residual(g.ctx(), tx, tnw, tnb, tw1, tb1, tw2, tb2));
        // The residual adds half of the feed-forward output to the input as it was before
        // normalisation: x + 0.5 * ff(norm(x)). Adding the normalised input instead would fail
        // here.
        const auto inner = ref_ff(ref_layer_norm(x, d, &nw, &nb), d, h, w1, &b1, w2, &b2);
        std::vector<double> want(x.size());
        for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] + 0.5 * inner[i];
        expect_close(mac, want, tol, "macaron_ff_residual");
    }
    Graph g;
    std::vector<float> x, w;
    ggml_tensor *tx = g.random(GGML_TYPE_F32, {8, 3}, x);
    // The weight expects 7 inputs while x has 8 per row. The builder has to report this by
    // returning null while building, before any graph is computed.
    ggml_tensor *bad = g.random(GGML_TYPE_F32, {7, 8}, w);
    EXPECT_EQ(cf::feed_forward(g.ctx(), tx, bad, nullptr, bad, nullptr), nullptr);
}

TEST(ConformerPrims, RelShiftMovesRowsLeftFromTheNextRow) {
    struct Shape {
        // A is the row length and B the number of rows. The first two shapes have A = 2B - 1, the
        // last is square, and C and D add planes that must shift independently.
        int64_t A, B, C, D;
    } shapes[] = {{9, 5, 1, 1}, {7, 4, 3, 2}, {5, 5, 2, 1}};
    for (const auto &s : shapes) {
        Graph g;
        std::vector<float> x;
        ggml_tensor *tx = g.random(GGML_TYPE_F32, {s.A, s.B, s.C, s.D}, x);
        ggml_tensor *y = cf::rel_shift(g.ctx(), tx);
        expect_shape(y, s.A, s.B, s.C, s.D);
        const auto got = g.run(y);
        std::vector<double> want(x.size());
        for (int64_t m = 0; m < s.C * s.D; ++m)
            for (int64_t i = 0; i < s.B; ++i)
                for (int64_t j = 0; j < s.A; ++j) {
                    // Row i moves left by B-1-i; the place after its end is 0, then the next row follows.
                    const int64_t k = j + (s.B - 1 - i);
                    // For A = 9, B = 5, row 0 shifts by 4: j = 0 reads x[0][4], j = 4 reads
                    // x[0][8], j = 5 has k = 9 and gives 0, and j = 6 reads x[1][0]. The last row
                    // shifts by 0, so k stays below A and the access to row i + 1 never leaves the
                    // plane.
                    double v;
                    if (k < s.A) v = x[(size_t)(m * s.A * s.B + i * s.A + k)];
                    else if (k == s.A) v = 0.0;
                    else v = x[(size_t)(m * s.A * s.B + (i + 1) * s.A + (k - s.A - 1))];
                    want[(size_t)(m * s.A * s.B + i * s.A + j)] = v;
                }
        // The operation only moves values and inserts zeros, so no rounding is allowed for.
        expect_close(got, want, 0.0, "rel_shift");
    }
}

TEST(ConformerPrims, Conv2dF32MatchesDirectConvolution) {
    struct Case {
        // The suffix 0 means width and 1 means height. The second case has unequal padding and
        // dilation and turns 11x9 into 7x11; with the axes swapped it would be 13x5, so the shape
        // check alone would catch that.
        int s0, s1, p0, p1, d0, d1;
        ggml_type kt;
    } cases[] = {{2, 2, 1, 1, 1, 1, GGML_TYPE_F32}, {1, 1, 0, 2, 2, 1, GGML_TYPE_F32}, {2, 2, 1, 1, 1, 1, GGML_TYPE_F16}};
    for (const auto &c : cases) {
        Graph g;
        std::vector<float> x, k;
        const int64_t W = 11, H = 9, IC = 3, N = 2, OC = 4;
        ggml_tensor *tx = g.random(GGML_TYPE_F32, {W, H, IC, N}, x);
        ggml_tensor *tk = g.random(c.kt, {3, 3, IC, OC}, k);
        ggml_tensor *y = cf::conv_2d_f32(g.ctx(), tk, tx, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        int64_t OW, OH;
        const auto want = ref_conv2d(x, W, H, IC, N, k, 3, 3, OC, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, false, OW, OH);
        expect_shape(y, OW, OH, OC, N);
        // 16-bit kernels meet columns rounded to 16 bits on the CPU.
        expect_close(g.run(y), want, c.kt == GGML_TYPE_F16 ? 1e-2 : 1e-4, "conv_2d_f32");
    }
    Graph g;
    std::vector<float> x, k;
    // The kernel is made for 2 input channels and the image has 3, which must give null.
    EXPECT_EQ(cf::conv_2d_f32(g.ctx(), g.random(GGML_TYPE_F32, {3, 3, 2, 4}, k), g.random(GGML_TYPE_F32, {8, 8, 3, 1}, x),
                              1, 1, 0, 0, 1, 1),
              nullptr);
}

TEST(ConformerPrims, Conv1dF32MatchesDirectConvolution) {
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int64_t N : {1, 3}) {
            Graph g;
            std::vector<float> x, k;
            const int64_t L = 17, IC = 4, OC = 5, K = 3;
            ggml_tensor *tx = g.random(GGML_TYPE_F32, {L, IC, N}, x);
            ggml_tensor *tk = g.random(kt, {K, IC, OC}, k);
            // Stride 2, padding 1 and dilation 1 turn length 17 into (17 + 2 - 2 - 1) / 2 + 1 = 9.
            ggml_tensor *y = cf::conv_1d_f32(g.ctx(), tk, tx, 2, 1, 1);
            // A 1-D convolution is the 2-D one with height 1.
            int64_t OL, OH;
            // The reference result is [OL, 1, OC, N] and the tensor [OL, OC, N]. A dimension of
            // size 1 does not change the flat order, so both compare directly; the same holds for
            // the input and the kernel.
            const auto want = ref_conv2d(x, L, 1, IC, N, k, K, 1, OC, 2, 1, 1, 0, 1, 1, false, OL, OH);
            expect_shape(y, OL, OC, N, 1);
            // 16-bit kernels also round the im2col columns to 16 bits.
            expect_close(g.run(y), want, kt == GGML_TYPE_F16 ? 1e-2 : 1e-4, "conv_1d_f32");
        }
    }
}

TEST(ConformerPrims, DepthwiseConvolutionsMatchDirectConvolution) {
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        Graph g;
        std::vector<float> x, k;
        const int64_t W = 10, H = 7, C = 4, N = 2;
        ggml_tensor *tx = g.random(GGML_TYPE_F32, {W, H, C, N}, x);
        ggml_tensor *tk = g.random(kt, {3, 3, 1, C}, k);
        int64_t OW, OH;
        // Stride 2 applies to the width only: 10 becomes 9 / 2 + 1 = 5 while the height stays 7.
        const auto want = ref_conv2d(x, W, H, C, N, k, 3, 3, C, 2, 1, 1, 1, 1, 1, true, OW, OH);
        const double tol = kt == GGML_TYPE_F16 ? 1e-2 : 1e-4;
        ggml_tensor *im2col = cf::conv_2d_dw_f32(g.ctx(), tk, tx, 2, 1, 1, 1, 1, 1);
        expect_shape(im2col, OW, OH, C, N);
        expect_close(g.run(im2col), want, tol, "conv_2d_dw_f32");
        ggml_tensor *direct = cf::conv_2d_dw_direct_f32(g.ctx(), tk, tx, 2, 1, 1, 1, 1, 1);
        expect_shape(direct, OW, OH, C, N);
        // The direct form is held to 1e-4 for F16 kernels as well. The reference has the rounded
        // kernel values, so this fails if the input is also rounded to 16 bits on the way.
        expect_close(g.run(direct), want, 1e-4, "conv_2d_dw_direct_f32");
    }
}

TEST(ConformerPrims, DepthwiseConv1dSingleAndBatched) {
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int64_t N : {1, 3}) {
            Graph g;
            std::vector<float> x, k;
            const int64_t T = 20, C = 6, K = 9;
            ggml_tensor *tx = g.random(GGML_TYPE_F32, {T, C, N}, x);
            ggml_tensor *tk = g.random(kt, {K, C}, k);
            // With an odd K, stride 1 and dilation 1, padding K / 2 keeps the length: (20 + 8 - 8
            // - 1) + 1 = 20. The check of OL against T below relies on this.
            ggml_tensor *y = cf::conv_1d_dw_f32(g.ctx(), tk, tx, 1, K / 2, 1);
            int64_t OL, OH;
            const auto want = ref_conv2d(x, T, 1, C, N, k, K, 1, C, 1, 1, K / 2, 0, 1, 1, true, OL, OH);
            expect_shape(y, OL, C, N, 1);
            EXPECT_EQ(OL, T);
            // Only a single item with an F16 kernel gets the wide bound; the batched form must
            // reach 1e-4 with both kernel types.
            const double tol = (kt == GGML_TYPE_F16 && N == 1) ? 1e-2 : 1e-4;
            expect_close(g.run(y), want, tol, N == 1 ? "conv_1d_dw_f32 single" : "conv_1d_dw_f32 batched");
        }
    }
}

TEST(ConformerPrims, DepthwiseConv1dChannelsInnermost) {
    // 12 channels fill one 8-wide vector and leave 4 for the scalar tail; one frame or one channel
    // cannot be read channels-innermost and take the transposing path.
    struct Case {
        int64_t T, C, N;
        int stride;
        ggml_type kernel;
        double tol;
    };
    const Case cases[] = {
        {20, 12, 1, 1, GGML_TYPE_F32, 1e-4}, {20, 12, 3, 1, GGML_TYPE_F16, 1e-4}, {21, 12, 2, 2, GGML_TYPE_F32, 1e-4},
        {2, 16, 1, 2, GGML_TYPE_F32, 1e-4},  {1, 12, 2, 2, GGML_TYPE_F32, 1e-4},  {1, 12, 1, 1, GGML_TYPE_F16, 1e-2},
        {7, 1, 1, 1, GGML_TYPE_F32, 1e-4},
    };
    const int64_t K = 5;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "T " << c.T << " C " << c.C << " N " << c.N << " stride " << c.stride);
        Graph g;
        std::vector<float> x, k;
        // Here the channel is the fastest dimension, [C, T, N], unlike the [T, C, N] input of
        // conv_1d_dw_f32.
        ggml_tensor *tx = g.random(GGML_TYPE_F32, {c.C, c.T, c.N}, x);
        ggml_tensor *tk = g.random(c.kernel, {K, 1, c.C}, k);
        std::vector<float> xt(x.size()); // [T, C, N] for the reference
        // Swaps the two inner dimensions for the reference: with C = 12 and T = 20, channel 3 of
        // frame 2 moves from index 3 + 12 * 2 = 27 to 2 + 20 * 3 = 62.
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t t = 0; t < c.T; ++t)
                for (int64_t ch = 0; ch < c.C; ++ch)
                    xt[(size_t)(t + c.T * (ch + c.C * n))] = x[(size_t)(ch + c.C * (t + c.T * n))];
        int64_t OL, OH;
        const auto ref = ref_conv2d(xt, c.T, 1, c.C, c.N, k, K, 1, c.C, c.stride, 1, K / 2, 0, 1, 1, true, OL, OH);
        std::vector<double> want(ref.size());
        // Turns the reference output back to channels-innermost, using the output length OL, which
        // differs from T when the stride is 2.
        for (int64_t n = 0; n < c.N; ++n)
            for (int64_t o = 0; o < OL; ++o)
                for (int64_t ch = 0; ch < c.C; ++ch)
                    want[(size_t)(ch + c.C * (o + OL * n))] = ref[(size_t)(o + OL * (ch + c.C * n))];
        ggml_tensor *y = cf::conv_1d_dw_channels_f32(g.ctx(), tk, tx, c.stride, K / 2, 1);
        // The assertion inside expect_shape leaves only that helper, so a null result has to end
        // the test here, before run() dereferences it.
        ASSERT_NE(y, nullptr);
        expect_shape(y, c.C, OL, c.N, 1);
        expect_close(g.run(y), want, c.tol, "conv_1d_dw_channels_f32");
    }
    Graph g;
    std::vector<float> x, k;
    ggml_tensor *tx = g.random(GGML_TYPE_F32, {6, 4, 1}, x);
    EXPECT_EQ(cf::conv_1d_dw_channels_f32(g.ctx(), g.random(GGML_TYPE_F32, {K, 5}, k), tx, 1, K / 2, 1), nullptr)
        << "a kernel for another channel count";
}

TEST(ConformerPrims, FusedBatchNormAndConvBias) {
    Graph g;
    std::vector<float> x, scale, shift, img, bias;
    ggml_tensor *tx = g.random(GGML_TYPE_F32, {7, 5, 2}, x);
    ggml_tensor *ts = g.random(GGML_TYPE_F32, {5}, scale);
    ggml_tensor *tsh = g.random(GGML_TYPE_F32, {5}, shift);
    std::vector<double> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // Channels are the second dimension, each 7 values long, and the modulo restarts them for
        // the next batch item: i = 40 gives 40 / 7 = 5, so channel 0 of item 1.
        const size_t c = (i / 7) % 5;
        want[i] = x[i] * scale[c] + shift[c];
    }
    expect_close(g.run(cf::fused_batch_norm(g.ctx(), tx, ts, tsh)), want, 1e-6, "fused_batch_norm");

    ggml_tensor *timg = g.random(GGML_TYPE_F32, {4, 3, 5, 2}, img);
    ggml_tensor *tb = g.random(GGML_TYPE_F32, {5}, bias);
    std::vector<double> want_b(img.size());
    // One channel plane has 4 * 3 = 12 values, so the bias is added per channel in dimension 2 and
    // starts again at i = 60 for the second image.
    for (size_t i = 0; i < img.size(); ++i) want_b[i] = img[i] + bias[(i / 12) % 5];
    expect_close(g.run(cf::add_conv_bias(g.ctx(), timg, tb)), want_b, 1e-6, "add_conv_bias");
    // Without a bias, or without scale and shift, the very same tensor must come back, so the
    // graph gains no extra node.
    EXPECT_EQ(cf::add_conv_bias(g.ctx(), timg, nullptr), timg);
    EXPECT_EQ(cf::fused_batch_norm(g.ctx(), tx, nullptr, nullptr), tx);
    std::vector<float> four;
    // Four values for five channels must be refused with null, whether they come as a scale or as
    // a bias.
    EXPECT_EQ(cf::fused_batch_norm(g.ctx(), tx, g.random(GGML_TYPE_F32, {4}, four), tsh), nullptr);
    EXPECT_EQ(cf::add_conv_bias(g.ctx(), timg, g.random(GGML_TYPE_F32, {4}, four)), nullptr);
}

TEST(ConformerPrims, ConvolutionSwitchesFromEnvironment) {
    const char *on = "TRANSCRIBE_TEST_CONV_ON", *off = "TRANSCRIBE_TEST_CONV_OFF";
    struct Case {
        // The rows fit one order of precedence: an "on" variable of "1" wins even if "off" is set
        // too, then a set "off" gives false, and otherwise the fallback decides. A value of "0"
        // counts as not set, so "off" = "0" leaves a true fallback true.
        const char *on_value, *off_value;
        bool fallback, want;
    } cases[] = {
        {nullptr, nullptr, true, true}, {nullptr, nullptr, false, false}, {"1", nullptr, false, true},
        {nullptr, "1", true, false},    {"1", "1", false, true},          {"0", nullptr, false, false},
        {nullptr, "0", true, true},     {"", "yes", true, false},
    };
    for (const auto &c : cases) {
        // Every case sets or clears both variables, since the environment belongs to the process
        // and a value left by the previous case would change the result.
        c.on_value ? setenv(on, c.on_value, 1) : unsetenv(on);
        c.off_value ? setenv(off, c.off_value, 1) : unsetenv(off);
        EXPECT_EQ(cf::resolve_conv_direct(on, off, c.fallback), c.want)
            << (c.on_value ? c.on_value : "unset") << " / " << (c.off_value ? c.off_value : "unset");
    }
    unsetenv(on);
    unsetenv(off);

    struct PwCase {
        const char *name, *direct, *no_direct;
        // With no variable in force the backend name decides: false for "Vulkan0", true for "CPU",
        // "Metal" and a null name. The variables then override this in the same order as above, so
        // "CPU" with both at "1" is true and "Metal" with both at "0" keeps its default.
        bool want;
    } pw[] = {
        {"CPU", nullptr, nullptr, true},     {"Vulkan0", nullptr, nullptr, false}, {nullptr, nullptr, nullptr, true},
        {"Vulkan0", "1", nullptr, true},     {"Vulkan0", "0", nullptr, false},     {"CPU", nullptr, "1", false},
        {"CPU", "1", "1", true},             {"Metal", "0", "0", true},
    };
    for (const auto &c : pw) {
        c.direct ? setenv("TRANSCRIBE_CONV_DIRECT_PW", c.direct, 1) : unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
        c.no_direct ? setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.no_direct, 1) : unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
        EXPECT_EQ(cf::detect_direct_pw(c.name), c.want) << (c.name ? c.name : "null") << " direct=" << (c.direct ? c.direct : "unset")
                                                       << " no_direct=" << (c.no_direct ? c.no_direct : "unset");
    }
    // Clears the switches so that later tests in the same process see the defaults.
    unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");

    const cf::ConvPolicy policy{};
    // Pins the size of the policy struct; adding a field normally fails here and asks for this
    // number to be updated with it.
    EXPECT_EQ(sizeof(policy), 7u);
}
