// SANM blocks and Shaw block attention against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "log_capture.h"
#include "block_harness.h"
#include "blocks/sanm.h"
#include "blocks/shaw_attention.h"
#include "sanm_reference.h"
#include "conformer_reference.h"

using tolva::test::Graph;
using tolva::test::Harness;
using tolva::test::LogCapture;
using tolva::test::to_f;
using Vec = std::vector<double>;

namespace {

// Frame-major host tensor [C, T, B] as doubles.
struct HostSeq {
    int64_t C, T, B;
    Vec v;
    // The channel varies fastest, then the frame, then the sequence. That is the element order of
    // a ggml tensor created as {C, T, B}, so v is uploaded without reordering. With C = 8 and T =
    // 7, element (2, 3, 1) sits at (1 * 7 + 3) * 8 + 2 = 82.
    double &at(int64_t c, int64_t t, int64_t b) { return v[(size_t)((b * T + t) * C + c)]; }
    double at(int64_t c, int64_t t, int64_t b) const { return v[(size_t)((b * T + t) * C + c)]; }
};

// ---- SANM ----

constexpr int kD = 8, kH = 2, kK = 5, kF = 12;

// Just the first norm and the qkv matrix take d_in; the later weights are kD wide or lead back to
// kD. A d_in other than kD therefore fits the projection block, whose input cannot be added to its
// attention output.
transcribe::sanm::SanmBlockView sanm_weights(Harness &h, int d_in) {
    transcribe::sanm::SanmBlockView w;
    w.norm_attn_w = h.weight(GGML_TYPE_F32, {d_in}, 0.2f, 1.0f);
    w.norm_attn_b = h.weight(GGML_TYPE_F32, {d_in}, 0.2f);
    w.qkv_w = h.weight(GGML_TYPE_F32, {d_in, 3 * kD});
    w.qkv_b = h.weight(GGML_TYPE_F32, {3 * kD}, 0.2f);
    w.out_w = h.weight(GGML_TYPE_F32, {kD, kD});
    w.out_b = h.weight(GGML_TYPE_F32, {kD}, 0.2f);
    // One kernel of kK taps per channel (depthwise), so the middle dimension is 1.
    w.fsmn_w = h.weight(GGML_TYPE_F32, {kK, 1, kD});
    w.norm_ffn_w = h.weight(GGML_TYPE_F32, {kD}, 0.2f, 1.0f);
    w.norm_ffn_b = h.weight(GGML_TYPE_F32, {kD}, 0.2f);
    w.fc1_w = h.weight(GGML_TYPE_F32, {kD, kF});
    w.fc1_b = h.weight(GGML_TYPE_F32, {kF}, 0.2f);
    w.fc2_w = h.weight(GGML_TYPE_F32, {kF, kD});
    w.fc2_b = h.weight(GGML_TYPE_F32, {kD}, 0.2f);
    return w;
}

// lens[b]: valid frames of sequence b (attention mask and FSMN mask close the rest).
HostSeq ref_sanm(const Harness &h, const transcribe::sanm::SanmBlockView &w, const HostSeq &x, bool residual,
                 const std::vector<int> &lens) {
    namespace ref = tolva::test::reference;
    // Filled by position, so the order must follow the members of ref::SanmBlock. It holds
    // pointers to the harness's host copies of the weights, so h must outlive it.
    ref::SanmBlock b{&h.host(w.norm_attn_w), &h.host(w.norm_attn_b), &h.host(w.qkv_w),      &h.host(w.qkv_b),
                     &h.host(w.out_w),       &h.host(w.out_b),       &h.host(w.fsmn_w),     &h.host(w.norm_ffn_w),
                     &h.host(w.norm_ffn_b),  &h.host(w.fc1_w),       &h.host(w.fc1_b),      &h.host(w.fc2_w),
                     &h.host(w.fc2_b)};
    const ref::Seq y = ref::sanm_block(b, kH, kK, ref::Seq{x.C, x.T, x.B, x.v}, residual, lens);
    return HostSeq{y.C, y.T, y.B, y.v};
}

// lens is read only when masks is true. Without masks every frame takes part, so the reference has
// to be given full lengths.
std::vector<float> run_sanm(Harness &h, const transcribe::sanm::SanmBlockView &w, const HostSeq &x, bool residual,
                            const std::vector<int> &lens, bool masks, bool flash) {
    Graph g(h);
    ggml_tensor *in = g.input(GGML_TYPE_F32, {x.C, x.T, x.B});
    transcribe::sanm::SanmBlockParams p{kH, kD, kK, nullptr, nullptr, flash};
    // The mask tensors must be in p before the block is built, because the builder wires them into
    // the graph. The dimensions of size 1 broadcast: one attention value per key frame, one FSMN
    // value per frame for all channels.
    if (masks) {
        p.att_mask = g.input(GGML_TYPE_F32, {x.T, 1, 1, x.B});
        p.fsmn_mask = g.input(GGML_TYPE_F32, {1, x.T, x.B});
    }
    ggml_tensor *out = residual ? transcribe::sanm::sanm_block_residual(g.ctx, in, w, p)
                                : transcribe::sanm::sanm_block_projection(g.ctx, in, w, p);
    // ASSERT macros need a void function, so the failure is recorded here and the early return
    // keeps a null tensor away from alloc.
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    EXPECT_TRUE(g.alloc(out));
    Harness::set(in, to_f(x.v));
    if (masks) {
        std::vector<float> am, fm;
        for (int64_t b = 0; b < x.B; ++b)
            for (int64_t t = 0; t < x.T; ++t) {
                // The attention mask is added to the scores, so -1e30 leaves a key no weight after
                // the softmax; the FSMN mask is a factor. For 4 valid frames of 7 they are 0 0 0 0
                // -1e30 -1e30 -1e30 and 1 1 1 1 0 0 0.
                am.push_back(t < lens[b] ? 0.0f : -1e30f);
                fm.push_back(t < lens[b] ? 1.0f : 0.0f);
            }
        Harness::set(p.att_mask, am);
        Harness::set(p.fsmn_mask, fm);
    }
    EXPECT_TRUE(g.compute());
    return Harness::get(out);
}

HostSeq random_host_seq(Harness &h, int64_t C, int64_t T, int64_t B) {
    // Drawn as floats and then widened, so to_f gives back the same values and graph and reference
    // see identical input.
    std::vector<float> r = h.random((size_t)(C * T * B));
    return HostSeq{C, T, B, Vec(r.begin(), r.end())};
}

} // namespace

TEST(Sanm, SinusoidalTable) {
    std::vector<float> t;
    transcribe::sanm::build_sinusoidal_pe(t, 512, 3);
    ASSERT_EQ(t.size(), 3u * 512);
    // Positions count from 1, and each row holds 256 sines followed by 256 cosines. Column i is
    // scaled by exp(-ln(10000) * i / 255), which runs from 1 at i = 0 to 1/10000 at i = 255. Index
    // 512 + 1 is position 2 at i = 1.
    EXPECT_FLOAT_EQ(t[0], (float)std::sin(1.0));
    EXPECT_FLOAT_EQ(t[256], (float)std::cos(1.0));
    EXPECT_FLOAT_EQ(t[255], (float)std::sin(1.0 / 10000));
    EXPECT_FLOAT_EQ(t[511], (float)std::cos(1.0 / 10000));
    EXPECT_FLOAT_EQ(t[512 + 1], (float)std::sin(2.0 * std::exp(-9.210340371976184 / 255)));
    // With one sine column the divisor half - 1 (255 above) would be 0; such widths must give a
    // zero table of full size.
    for (int dim : {2, 3}) {
        transcribe::sanm::build_sinusoidal_pe(t, dim, 4);
        ASSERT_EQ(t.size(), 4u * dim);
        for (float f : t) EXPECT_EQ(f, 0.0f);
    }
    transcribe::sanm::build_sinusoidal_pe(t, 5, 2); // odd width: last column stays 0
    EXPECT_EQ(t[4], 0.0f);
    EXPECT_FLOAT_EQ(t[0], (float)std::sin(1.0));
}

// Residual and projection blocks, one sequence and a padded batch of two, masked and plain, flash and not.
TEST(Sanm, BlocksMatchReference) {
    Harness h(31);
    transcribe::sanm::SanmBlockView res = sanm_weights(h, kD);
    transcribe::sanm::SanmBlockView proj = sanm_weights(h, 6);
    h.upload();
    const double tol = 1e-4;
    for (int64_t B : {1, 2}) {
        HostSeq x = random_host_seq(h, kD, 7, B);
        // For B = 1 the resize leaves {7}, so the masks are present but fully open; for B = 2 the
        // second sequence has 4 valid frames.
        std::vector<int> full(B, 7), padded = {7, 4};
        padded.resize(B);
        for (bool flash : {false, true}) {
            std::vector<float> got = run_sanm(h, res, x, true, full, false, flash);
            // The reference knows no flash variant, so both paths are held to the same values, the
            // flash path with a wider tolerance.
            EXPECT_LT(tolva::test::max_abs_diff(got, ref_sanm(h, res, x, true, full).v), flash ? 2e-3 : tol)
                << "B " << B << " flash " << flash;
        }
        std::vector<float> got = run_sanm(h, res, x, true, padded, true, false);
        HostSeq want = ref_sanm(h, res, x, true, padded);
        // Padded frames of the shorter sequence are garbage by design; compare the valid ones.
        for (int64_t b = 0; b < B; ++b)
            for (int64_t t = 0; t < padded[b]; ++t)
                for (int64_t c = 0; c < kD; ++c)
                    EXPECT_NEAR(got[(size_t)((b * 7 + t) * kD + c)], want.at(c, t, b), tol) << b << " " << t;
        HostSeq xp = random_host_seq(h, 6, 5, B);
        std::vector<float> gp = run_sanm(h, proj, xp, false, std::vector<int>(B, 5), false, false);
        ASSERT_EQ(gp.size(), (size_t)(kD * 5 * B)); // output width D though the input is 6 wide
        EXPECT_LT(tolva::test::max_abs_diff(gp, ref_sanm(h, proj, xp, false, std::vector<int>(B, 5)).v), tol);
    }
}

// The FSMN memory adds the unmasked input even where the mask zeroes the convolution input.
TEST(Sanm, FsmnAddsUnmaskedInput) {
    Harness h(32);
    ggml_tensor *ker = h.weight(GGML_TYPE_F32, {3, 1, 4});
    h.upload();
    Graph g(h);
    ggml_tensor *x = g.input(GGML_TYPE_F32, {4, 6, 1});
    ggml_tensor *m = g.input(GGML_TYPE_F32, {1, 6, 1});
    ggml_tensor *out = transcribe::sanm::fsmn_branch(g.ctx, x, ker, 3, m);
    ASSERT_TRUE(g.alloc(out));
    std::vector<float> xv = h.random(24);
    Harness::set(x, xv);
    Harness::set(m, {1, 1, 1, 0, 0, 0});
    ASSERT_TRUE(g.compute());
    std::vector<float> got = Harness::get(out);
    const std::vector<float> &k = h.host(ker);
    for (int t = 0; t < 6; ++t)
        for (int c = 0; c < 4; ++c) {
            // The sum starts from the raw input, then adds the centred 3-tap convolution over the
            // open frames 0 to 2. At t = 3 just s = 2 contributes, through tap 0; at t = 5 the
            // taps reach frames 4 to 6, so the result is the input itself.
            double want = xv[t * 4 + c];
            for (int kk = 0; kk < 3; ++kk) {
                const int s = t + kk - 1;
                if (s >= 0 && s < 3) want += k[c * 3 + kk] * xv[s * 4 + c];
            }
            EXPECT_NEAR(got[t * 4 + c], want, 1e-5) << t << " " << c;
        }
}

// ---- Shaw block attention ----

namespace {

// Two heads of 3 make 6, not the model width 8, so confusing the two widths cannot go unnoticed.
constexpr int kSD = 8, kSH = 2, kSd = 3;

// bs * nb must be at least frames. one_d passes the relative indices as a list instead of a bs x
// bs matrix; masked closes further keys inside the blocks.
struct ShawCase {
    int bs, nb, frames, B;
    bool one_d, masked;
};

transcribe::granite_conformer::ShawAttnWeights shaw_weights(Harness &h, int n_rel) {
    transcribe::granite_conformer::ShawAttnWeights w;
    w.norm_w = h.weight(GGML_TYPE_F32, {kSD}, 0.2f, 1.0f);
    w.norm_b = h.weight(GGML_TYPE_F32, {kSD}, 0.2f);
    w.q_w = h.weight(GGML_TYPE_F32, {kSD, kSH * kSd});
    w.kv_w = h.weight(GGML_TYPE_F32, {kSD, 2 * kSH * kSd});
    // One row per relative distance and no head dimension, so the heads share the table. n_rel
    // must be 2 * bs - 1.
    w.rel_pos_emb = h.weight(GGML_TYPE_F32, {kSd, n_rel});
    w.out_w = h.weight(GGML_TYPE_F32, {kSH * kSd, kSD});
    w.out_b = h.weight(GGML_TYPE_F32, {kSD}, 0.2f);
    return w;
}

// Relative index of (query i, key j): distance j - i shifted to be non-negative.
int rel_of(int i, int j, int bs) { return j - i + bs - 1; }

} // namespace

TEST(Shaw, BlockAttentionMatchesReference) {
    const ShawCase cases[] = {{3, 2, 6, 1, false, false}, {3, 3, 7, 2, false, true}, {4, 2, 8, 2, true, false},
                              {4, 2, 5, 1, true, true},   {1, 5, 5, 1, false, false}};
    for (const ShawCase &sc : cases) {
        Harness h(40 + sc.bs * 7 + sc.nb);
        // Distances run from -(bs - 1) to bs - 1: 7 rows for bs = 4, a single one for bs = 1.
        const int n_rel = 2 * sc.bs - 1;
        auto w = shaw_weights(h, n_rel);
        h.upload();
        const int T_pad = sc.bs * sc.nb, NB = sc.nb * sc.B;
        HostSeq x = random_host_seq(h, kSD, sc.frames, sc.B);
        Graph g(h);
        ggml_tensor *in = g.input(GGML_TYPE_F32, {kSD, sc.frames, sc.B});
        // Padding exists only when the frames do not fill the last block: 3 blocks of 3 with 7
        // frames need 2 zero frames. Otherwise the builder gets null.
        ggml_tensor *zp = T_pad > sc.frames ? g.input(GGML_TYPE_F32, {kSD, T_pad - sc.frames, sc.B}) : nullptr;
        ggml_tensor *ri = sc.one_d ? nullptr : g.input(GGML_TYPE_I32, {sc.bs, sc.bs});
        ggml_tensor *r1 = sc.one_d ? g.input(GGML_TYPE_I32, {n_rel}) : nullptr;
        ggml_tensor *mask = g.input(GGML_TYPE_F32, {sc.bs, sc.bs, 1, NB});
        ggml_tensor *out = transcribe::granite_conformer::shaw_block_attn(g.ctx, in, zp, ri, mask, w, kSH, kSd, sc.bs,
                                                                         sc.nb, sc.frames, 1e-5f, r1);
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(g.alloc(out));
        Harness::set(in, to_f(x.v));
        if (zp) Harness::set(zp, std::vector<float>((size_t)ggml_nelements(zp), 0.0f));
        // Rows are queries and columns are keys. For bs = 3 the matrix is 2 3 4, 1 2 3, 0 1 2.
        std::vector<int32_t> idx(sc.bs * sc.bs), idx1(n_rel);
        for (int i = 0; i < sc.bs; ++i)
            for (int j = 0; j < sc.bs; ++j) idx[i * sc.bs + j] = rel_of(i, j, sc.bs);
        for (int n = 0; n < n_rel; ++n) idx1[n] = n;
        if (ri) ggml_backend_tensor_set(ri, idx.data(), 0, idx.size() * 4);
        if (r1) ggml_backend_tensor_set(r1, idx1.data(), 0, idx1.size() * 4);
        // Mask: padded key frames closed (and, when masked, also key 0 of every block but the queries at 0).
        std::vector<float> mv((size_t)sc.bs * sc.bs * NB);
        // With bs = 3 and 7 frames, block 2 keeps key 0 (frame 6) and closes keys 1 and 2. When
        // masked, its queries 1 and 2 lose key 0 as well and have no open key, but they are
        // padding frames, which the output leaves out. Query 0 keeps key 0 so that no real frame
        // ends up without a key.
        auto closed = [&](int blk, int i, int j) {
            const int key_t = blk * sc.bs + j;
            return key_t >= sc.frames || (sc.masked && j == 0 && i > 0);
        };
        for (int b = 0; b < sc.B; ++b)
            for (int blk = 0; blk < sc.nb; ++blk)
                for (int i = 0; i < sc.bs; ++i)
                    for (int j = 0; j < sc.bs; ++j)
                        mv[((size_t)(b * sc.nb + blk) * sc.bs + i) * sc.bs + j] = closed(blk, i, j) ? -1e30f : 0.0f;
        Harness::set(mask, mv);
        ASSERT_TRUE(g.compute());
        std::vector<float> got = Harness::get(out);
        ASSERT_EQ(got.size(), (size_t)(kSD * sc.frames * sc.B));

        namespace ref = tolva::test::reference;
        const ref::ShawAttention rw{&h.host(w.norm_w), &h.host(w.norm_b), &h.host(w.q_w), &h.host(w.kv_w),
                                    &h.host(w.rel_pos_emb), &h.host(w.out_w), &h.host(w.out_b)};
        // The reference uses the same rel_of and closed as the graph inputs. The sequence index is
        // ignored because the mask repeats for each sequence.
        const ref::Seq want = ref::shaw_block_attention(
            rw, kSH, kSd, sc.bs, ref::Seq{kSD, sc.frames, sc.B, x.v},
            [&](int64_t i, int64_t j) { return int64_t{rel_of(int(i), int(j), sc.bs)}; },
            [&](int64_t, int64_t blk, int64_t i, int64_t j) { return closed(int(blk), int(i), int(j)); });
        for (size_t n = 0; n < want.v.size(); ++n)
            EXPECT_NEAR(got[n], want.v[n], 1e-4) << "bs " << sc.bs << " nb " << sc.nb << " 1d " << sc.one_d << " at " << n;
    }
}

TEST(Shaw, MissingZeroPadIsRefused) {
    Harness h(50);
    auto w = shaw_weights(h, 5);
    h.upload();
    Graph g(h);
    // Five frames in 2 blocks of 3 need one frame of padding, so passing null for it must be
    // refused while the graph is being built. The capture has to exist before the call to see the
    // message.
    ggml_tensor *in = g.input(GGML_TYPE_F32, {kSD, 5, 1});
    ggml_tensor *ri = g.input(GGML_TYPE_I32, {3, 3});
    LogCapture log;
    EXPECT_EQ(transcribe::granite_conformer::shaw_block_attn(g.ctx, in, nullptr, ri, nullptr, w, kSH, kSd, 3, 2, 5,
                                                             1e-5f, nullptr),
              nullptr);
    EXPECT_TRUE(log.contains(3, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}
