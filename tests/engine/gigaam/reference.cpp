/*
 * Recomputes with plain double-precision loops what the gigaam encoders and the RNN-T decoder
 * compute, so tests can compare a ggml graph against it. Both encoder functions take named weights
 * and a mel-major matrix, subsample it to frames, run those through blocks or stages and return
 * channels by frames. Given a stage list, they append the intermediate results in the order of
 * computation, so a caller can pair them with graph tensors by index. The decoder takes encoder
 * frames as one flat frame-major float array and writes token ids and their frames as parallel
 * lists.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace tolva::test::gigaam {

namespace ref = tolva::test::reference;
using ref::Host;
using ref::Seq;
using ref::Vec;

namespace {

// Rotary positions in the NeoX layout (pairs i and i + hd/2), base 5000, on every head of a frame.
Vec rotate(const Vec &x, int64_t heads, int64_t t) {
    // The head count must divide the frame size. With hd = 8, half is 4 and channel 1 of a head
    // turns together with channel 5 of the same head.
    const int64_t hd = static_cast<int64_t>(x.size()) / heads, half = hd / 2;
    // The loop reads x and writes y, so the second row of the rotation still sees the unrotated a.
    // With an odd hd the last channel of a head keeps its copied value.
    Vec y = x;
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < half; ++i) {
            // The rate falls with i: at hd = 8, i = 0 turns by t radians and i = 2 by t /
            // sqrt(5000), about t / 70.7. Frame 0 comes back unchanged.
            const double theta = t * std::pow(5000.0, -2.0 * i / hd);
            const double a = x[static_cast<size_t>(h * hd + i)], b = x[static_cast<size_t>(h * hd + i + half)];
            y[static_cast<size_t>(h * hd + i)] = a * std::cos(theta) - b * std::sin(theta);
            y[static_cast<size_t>(h * hd + i + half)] = a * std::sin(theta) + b * std::cos(theta);
        }
    }
    return y;
}

// Full attention of every frame to every frame, without a mask or a residual; the caller
// normalises the input and adds the result to its own branch.
Seq self_attention(const ref::Lookup<std::map<std::string, TensorValues>> &at, const std::string &p, const Seq &a,
                   int64_t heads) {
    const int64_t D = a.C, T = a.T, hd = D / heads;
    Seq q = ref::zeros(D, T, 1), k = ref::zeros(D, T, 1), v = ref::zeros(D, T, 1);
    for (int64_t t = 0; t < T; ++t) {
        const Vec x = ref::frame(a, t, 0);
        // The rotation acts on the input ahead of the query and key projections, not on the
        // projected vectors, so swapping the two steps changes the result.
        const Vec r = rotate(x, heads, t);
        const Vec qt = ref::linear(at.at(p + "attn.linear_q.weight"), at(p + "attn.linear_q.bias"), r);
        const Vec kt = ref::linear(at.at(p + "attn.linear_k.weight"), at(p + "attn.linear_k.bias"), r);
        // Values come from the unrotated frame; position enters through the attention weights
        // alone.
        const Vec vt = ref::linear(at.at(p + "attn.linear_v.weight"), at(p + "attn.linear_v.bias"), x);
        for (int64_t c = 0; c < D; ++c) {
            q.at(c, t, 0) = qt[static_cast<size_t>(c)];
            k.at(c, t, 0) = kt[static_cast<size_t>(c)];
            v.at(c, t, 0) = vt[static_cast<size_t>(c)];
        }
    }
    Seq o = ref::zeros(D, T, 1);
    const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < T; ++i) {
            Vec s(static_cast<size_t>(T));
            // The largest score is subtracted before the exponential, so the greatest term is
            // exp(0) = 1: large scores cannot overflow and the sum cannot reach zero.
            double mx = -1e300;
            for (int64_t j = 0; j < T; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < hd; ++c) dot += q.at(h * hd + c, i, 0) * k.at(h * hd + c, j, 0);
                s[static_cast<size_t>(j)] = dot * scale;
                mx = std::max(mx, dot * scale);
            }
            double sum = 0;
            // Overwrites each score with its unnormalised weight while summing; the division by
            // sum follows where the weights are used.
            for (double &e : s) sum += (e = std::exp(e - mx));
            for (int64_t c = 0; c < hd; ++c) {
                double acc = 0;
                for (int64_t j = 0; j < T; ++j) acc += s[static_cast<size_t>(j)] / sum * v.at(h * hd + c, j, 0);
                o.at(h * hd + c, i, 0) = acc;
            }
        }
    }
    // The heads already sit side by side in o, head h at channels h * hd onwards, so the output
    // projection mixes them frame by frame.
    return ref::map_frames(o, D, [&](const Vec &f) {
        return ref::linear(at.at(p + "attn.linear_out.weight"), at(p + "attn.linear_out.bias"), f);
    });
}

// One subsampling step: stride 2 with (K - 1) / 2 frames of padding, which for an odd K turns T
// frames into (T - 1) / 2 + 1, so two steps take 37 to 19 to 10.
Seq relu_conv(const Seq &x, const Host &k, const Host &b, int64_t OC, int K) {
    Seq y = ref::conv1d(x, k, &b, OC, K, 2, (K - 1) / 2);
    for (double &e : y.v) e = std::max(e, 0.0);
    return y;
}

} // namespace

// Each block runs half-step feed-forward, attention, convolution, feed-forward and a closing norm,
// in that order, and its result feeds the next block.
Seq encoder_reference(const std::map<std::string, TensorValues> &w, const Dims &d, const std::vector<float> &mel,
                      int64_t T, std::vector<Seq> *stages) {
    const ref::Lookup<std::map<std::string, TensorValues>> at{w};
    Seq x = ref::zeros(d.mels, T, 1);
    // Row m of the mel holds all T frames of one band, hence the index m * T + t; the Seq takes
    // the band as its channel.
    for (int64_t m = 0; m < d.mels; ++m)
        for (int64_t t = 0; t < T; ++t) x.at(m, t, 0) = mel[static_cast<size_t>(m * T + t)];
    x = relu_conv(x, at.at("enc.pre_encode.conv.0.weight"), at.at("enc.pre_encode.conv.0.bias"), d.d, d.subs_kernel);
    x = relu_conv(x, at.at("enc.pre_encode.conv.2.weight"), at.at("enc.pre_encode.conv.2.bias"), d.d, d.subs_kernel);
    // The subsampled frames are entry 0, so block i lands at entry i + 1.
    if (stages != nullptr) stages->push_back(x);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        // Gathers one feed-forward's norm and two linear layers by name; norm is a separate
        // argument because its tensors are not named under n.
        const auto ff = [&](const std::string &n, const std::string &norm) {
            return ref::FeedForward{at(p + norm + ".weight"), at(p + norm + ".bias"), at(p + n + ".linear1.weight"),
                                    at(p + n + ".linear1.bias"), at(p + n + ".linear2.weight"),
                                    at(p + n + ".linear2.bias")};
        };
        const auto norm = [&](const Seq &s, const std::string &n) {
            return ref::map_frames(s, s.C, [&](const Vec &f) {
                return ref::layer_norm(f, at(p + n + ".weight"), at(p + n + ".bias"));
            });
        };
        const Seq x1 = ref::macaron_ff(x, ff("ff1", "norm_ff1"));
        // Attention and convolution are pre-norm: the residual takes the unnormalised x1 or x2.
        // For the feed-forwards no sum is written here, as macaron_ff gets the branch input and
        // does that itself.
        const Seq x2 = ref::add(x1, self_attention(at, p, norm(x1, "norm_attn"), d.heads));
        ref::Convolution cv;
        cv.pw1_w = at(p + "conv.pointwise1.weight");
        cv.pw1_b = at(p + "conv.pointwise1.bias");
        cv.dw_w = at(p + "conv.depthwise.weight");
        cv.dw_b = at(p + "conv.depthwise.bias");
        cv.ln_w = at(p + "conv.ln.weight");
        cv.ln_b = at(p + "conv.ln.bias");
        cv.pw2_w = at(p + "conv.pointwise2.weight");
        cv.pw2_b = at(p + "conv.pointwise2.bias");
        const Seq x3 = ref::add(
            x2, ref::conv_module(cv, d.conv_kernel, norm(x2, "norm_conv"), (d.conv_kernel - 1) / 2, nullptr, true, nullptr));
        // The closing norm covers the residual sum as well, so the next block starts from
        // normalised frames.
        x = norm(ref::macaron_ff(x3, ff("ff2", "norm_ff2")), "norm_out");
        if (stages != nullptr) stages->push_back(x);
    }
    return x;
}

namespace {

// For a large negative z the exponential overflows to infinity and the quotient is 0, not NaN.
double sig(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Row-major rows x cols times v.
Vec matvec(const std::vector<float> &m, const Vec &v, size_t rows) {
    Vec out(rows, 0.0);
    // The column count is taken from v, so a vector of the wrong length shifts every row after the
    // first instead of raising an error.
    const size_t cols = v.size();
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) out[r] += m[r * cols + c] * v[c];
    return out;
}

} // namespace

// Walks the frames in order and emits the best class on each until blank or max_symbols. enc must
// hold T * d_model floats; ids[i] was emitted on frames[i], and frames never decrease.
void rnnt_reference(const transcribe::gigaam::HostDecoderWeights &w, const transcribe::gigaam::GigaamHParams &hp,
                    const std::vector<float> &enc, int32_t T, int32_t max_symbols, std::vector<int32_t> &ids,
                    std::vector<int32_t> &frames) {
    ids.clear();
    frames.clear();
    const size_t H = static_cast<size_t>(hp.pred_hidden), J = static_cast<size_t>(hp.joint_hidden);
    const size_t V = static_cast<size_t>(hp.joint_num_classes), D = static_cast<size_t>(hp.d_model);
    // The depth is the number of weight matrices; at least one layer is needed because the joint
    // reads nh[L - 1].
    const size_t L = w.lstm_wx.size();
    std::vector<Vec> h(L, Vec(H, 0.0)), c(L, Vec(H, 0.0));
    // The first predictor step gets a zero vector rather than an embedding row, as no token
    // precedes it.
    Vec input(H, 0.0);
    for (int32_t t = 0; t < T; ++t) {
        const Vec x(enc.begin() + static_cast<ptrdiff_t>(t * D), enc.begin() + static_cast<ptrdiff_t>((t + 1) * D));
        // The encoder half of the joint depends on the frame alone, so it is computed once and
        // shared by all symbols of that frame.
        Vec e = matvec(w.joint_enc_w, x, J);
        for (size_t j = 0; j < J; ++j) e[j] += w.joint_enc_b[j];
        for (int32_t symbols = 0; symbols < max_symbols; ++symbols) {
            // The step works on copies: gates read the old h and c, and the new state is dropped
            // if the result turns out to be blank.
            std::vector<Vec> nh = h, nc = c;
            Vec in = input;
            for (size_t l = 0; l < L; ++l) {
                const Vec gx = matvec(w.lstm_wx[l], in, 4 * H), gh = matvec(w.lstm_wh[l], h[l], 4 * H);
                for (size_t u = 0; u < H; ++u) {
                    // Gate k of unit u sits at k * H + u in the stacked 4 * H rows; the order is
                    // input, forget, candidate, output.
                    const auto g = [&](size_t k) { return gx[k * H + u] + gh[k * H + u] + w.lstm_bias[l][k * H + u]; };
                    nc[l][u] = sig(g(1)) * c[l][u] + sig(g(0)) * std::tanh(g(2));
                    nh[l][u] = sig(g(3)) * std::tanh(nc[l][u]);
                }
                in = nh[l];
            }
            // The top layer's new hidden state goes to the joint, even though the step may still
            // be discarded.
            Vec p = matvec(w.joint_pred_w, nh[L - 1], J);
            Vec z(J);
            for (size_t j = 0; j < J; ++j) z[j] = std::max(e[j] + p[j] + w.joint_pred_b[j], 0.0);
            Vec logits = matvec(w.joint_out_w, z, V);
            size_t best = 0;
            for (size_t k = 0; k < V; ++k) {
                logits[k] += w.joint_out_b[k];
                // Strictly greater, so a tie keeps the lower class index. logits[best] already has
                // its bias added here, because best never runs ahead of k.
                if (logits[k] > logits[best]) best = k;
            }
            // The last class is blank. Breaking before the commit leaves h, c and input as they
            // were, so the next frame repeats the same predictor step against new encoder data.
            if (best == V - 1) break;
            ids.push_back(static_cast<int32_t>(best));
            frames.push_back(t);
            // Only an emitted token advances the predictor. Reaching max_symbols moves on to the
            // next frame with this state kept.
            h = nh;
            c = nc;
            // Row best of the H-wide embedding table becomes the next input; blank never gets
            // here, so its row is not read.
            input.assign(w.pred_embed.begin() + static_cast<ptrdiff_t>(best * H),
                         w.pred_embed.begin() + static_cast<ptrdiff_t>((best + 1) * H));
        }
    }
}

} // namespace tolva::test::gigaam

namespace tolva::test::gigaam {

namespace {

using Values = std::map<std::string, TensorValues>;

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Either plain SiLU or, when on, SiLU of a * x - b with a linear term and an offset. The offset e
// cancels the value at zero: form A gives silu(-0.31602) = -0.13325 there, and e adds it back.
struct Swish {
    bool on;
    double a, b, c, e;
    double operator()(double x) const { return on ? ref::silu(a * x - b) - c * x + e : ref::silu(x); }
};
// Both constants are stored switched off; zapformer_reference copies them and sets the flag from
// its swish argument.
const Swish kFormA{false, 0.68320286, 0.31602, 0.0128980065, 0.13324858};
const Swish kFormB{false, 0.6395216, 2.0870407, 0.021007253, 0.23033164};

// 3x3 convolution (depth-wise when dw) with stride s, pw columns of zeros on each side of the mel axis
// and top / bottom frames of zeros before / after the time axis.
ref::Img conv3(const ref::Img &x, const Host &k, const Host &b, int64_t OC, int s, int pw, int top, int bottom,
               bool dw) {
    const int64_t IC = dw ? 1 : x.C;
    // Integer division drops a last step that does not fit: 20 mel positions with s = 2 and no
    // side padding give (20 - 3) / 2 + 1 = 9, and 9 give 4.
    const int64_t OW = (x.W + 2 * pw - 3) / s + 1, OH = (x.H + top + bottom - 3) / s + 1;
    ref::Img y = ref::make_img(OW, OH, OC, 1);
    for (int64_t oc = 0; oc < OC; ++oc) {
        for (int64_t oy = 0; oy < OH; ++oy) {
            for (int64_t ox = 0; ox < OW; ++ox) {
                double acc = b[static_cast<size_t>(oc)];
                for (int64_t ic = 0; ic < IC; ++ic) {
                    // Depth-wise, output channel oc reads input channel oc, so OC must not exceed
                    // the input's channels.
                    const int64_t src = dw ? oc : ic;
                    for (int64_t ky = 0; ky < 3; ++ky) {
                        const int64_t iy = oy * s - top + ky;
                        // Skipping a tap outside the image equals reading a zero there; no padded
                        // copy is built.
                        if (iy < 0 || iy >= x.H) continue;
                        for (int64_t kx = 0; kx < 3; ++kx) {
                            const int64_t ix = ox * s - pw + kx;
                            if (ix < 0 || ix >= x.W) continue;
                            // The kernel runs mel fastest, then time, then input channel, then
                            // output channel, and is applied without flipping.
                            acc += k[static_cast<size_t>(kx + 3 * (ky + 3 * (ic + IC * oc)))] * x.at(ix, iy, src, 0);
                        }
                    }
                }
                y.at(ox, oy, oc, 0) = acc;
            }
        }
    }
    return y;
}

ref::Img conv1x1(const ref::Img &x, const Host &k, const Host &b, int64_t OC) {
    ref::Img y = ref::make_img(x.W, x.H, OC, 1);
    for (int64_t oc = 0; oc < OC; ++oc) {
        for (int64_t yy = 0; yy < x.H; ++yy) {
            for (int64_t xx = 0; xx < x.W; ++xx) {
                double acc = b[static_cast<size_t>(oc)];
                for (int64_t ic = 0; ic < x.C; ++ic) acc += k[static_cast<size_t>(ic + x.C * oc)] * x.at(xx, yy, ic, 0);
                y.at(xx, yy, oc, 0) = acc;
            }
        }
    }
    return y;
}

void apply(ref::Img &x, const Swish &f) {
    for (double &v : x.v) v = f(v);
}

// Scales x by the inverse of its root mean square and optionally by a weight per channel. eps sits
// inside the root, so an all-zero vector stays zero instead of dividing by zero.
Vec rms_norm(const Vec &x, const Host *w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * (w != nullptr ? (*w)[i] : 1.0);
    return y;
}

// Goes through half precision so the angles carry the same rounding as the engine's f16-rounded
// rotation tables.
double f16_round(double v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(v))); }

// Adjacent pairs of each qd-vector rotate by t / base^(2i / qd).
void rotate_pairs(Vec &z, int64_t qd, int64_t t, double base) {
    // Every qd-long chunk gets the same rotation, which covers the queries and keys of all heads
    // in one call; a shorter remainder is left alone.
    for (size_t off = 0; off + static_cast<size_t>(qd) <= z.size(); off += static_cast<size_t>(qd)) {
        for (int64_t i = 0; i < qd / 2; ++i) {
            // With base 10000 and qd = 4, pair 0 turns by t and pair 1 by t / 100. qd / 2 * 2
            // rounds an odd qd down, and its last value does not turn.
            const double th = static_cast<double>(t) * std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(qd / 2 * 2));
            const double c = f16_round(std::cos(th)), s = f16_round(std::sin(th));
            double &a = z[off + static_cast<size_t>(2 * i)], &b = z[off + static_cast<size_t>(2 * i + 1)];
            // a and b alias z, so both old values are saved before the first is overwritten.
            const double x0 = a, x1 = b;
            a = c * x0 - s * x1;
            b = s * x0 + c * x1;
        }
    }
}

Vec add_vec(const Vec &a, const Vec &b) {
    Vec y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
    return y;
}

// One layer of a multi-rate stage. It borrows the weight lookup and the stage description, so both
// must outlive it; run returns a new sequence and changes no member.
struct ZapLayer {
    const ref::Lookup<Values> &at;
    std::string p;
    const ZapStage &st;
    Swish act;
    double base;
    int64_t valid; // frames that count (padding excluded) when masked
    bool masked;

    // The bare feed-forward, without norm or residual; callers add the input themselves.
    Vec ff(const std::string &n, const Vec &x) const {
        Vec h = ref::linear(at.at(p + n + ".in.weight"), at(p + n + ".in.bias"), x);
        for (double &v : h) v = act(v);
        return ref::linear(at.at(p + n + ".out.weight"), at(p + n + ".out.bias"), h);
    }

    // Runs feed-forward, gated attention and, with a kernel, convolution plus a second
    // feed-forward, then blends the result with the input. n collects the running sum.
    Seq run(const Seq &u) const {
        const int64_t d = st.dim, Ts = u.T, H = st.heads, qd = st.qdim, vd = st.vdim, Hv = H * vd;
        Seq n = ref::zeros(d, Ts, 1);
        std::vector<Vec> z(static_cast<size_t>(Ts)), vg(static_cast<size_t>(Ts)), y(static_cast<size_t>(Ts));
        for (int64_t t = 0; t < Ts; ++t) {
            const Vec ut = ref::frame(u, t, 0);
            y[t] = add_vec(ut, ff("ff1", ut));
            // Queries and keys come from the normalised layer input, not from y, while the values
            // below see the first feed-forward's result. z holds H query chunks followed by H key
            // chunks.
            z[t] = ref::linear(at.at(p + "attn.qk_in.weight"), at(p + "attn.qk_in.bias"),
                               rms_norm(ut, &at.at(p + "attn.in_norm.weight"), 1e-6));
            rotate_pairs(z[t], qd, t, base);
            // Each vg frame has three parts of Hv values: the values, a gate applied at the source
            // frame and a gate applied at the target frame.
            vg[t] = ref::linear(at.at(p + "attn.vg_in.weight"), at(p + "attn.vg_in.bias"), y[t]);
        }
        const double scale = 1.0 / std::sqrt(static_cast<double>(qd));
        for (int64_t i = 0; i < Ts; ++i) {
            Vec o(static_cast<size_t>(Hv), 0.0);
            for (int64_t h = 0; h < H; ++h) {
                // -1e300 marks a frame as excluded; the later tests against -1e299 give it no
                // weight.
                Vec s(static_cast<size_t>(Ts), -1e300);
                double mx = -1e300;
                for (int64_t j = 0; j < Ts; ++j) {
                    // Padding is hidden as a source only. Padded target frames are still computed,
                    // and no real frame reads them.
                    if (masked && j >= valid) continue;
                    double dot = 0;
                    for (int64_t c = 0; c < qd; ++c) dot += z[i][h * qd + c] * z[j][(H + h) * qd + c];
                    s[j] = dot * scale;
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                for (int64_t j = 0; j < Ts; ++j) sum += s[j] > -1e299 ? std::exp(s[j] - mx) : 0.0;
                for (int64_t j = 0; j < Ts; ++j) {
                    if (s[j] <= -1e299) continue;
                    const double pj = std::exp(s[j] - mx) / sum;
                    for (int64_t c = 0; c < vd; ++c) {
                        o[h * vd + c] += pj * vg[j][h * vd + c] * sigmoid(vg[j][Hv + h * vd + c]);
                    }
                }
            }
            // The third part of vg, taken at the receiving frame i, gates the heads' summed output
            // before the projection.
            for (int64_t c = 0; c < Hv; ++c) o[c] *= sigmoid(vg[i][2 * Hv + c]);
            const Vec a = ref::linear(at.at(p + "attn.out.weight"), at(p + "attn.out.bias"), o);
            for (int64_t c = 0; c < d; ++c) n.at(c, i, 0) = y[i][c] + a[c];
        }
        // A kernel of 0 leaves out the second feed-forward too, not just the convolution.
        if (st.conv_kernel > 0) {
            const int64_t K = st.conv_kernel;
            Seq cv = ref::zeros(d, Ts, 1), gate = ref::zeros(d, Ts, 1);
            for (int64_t t = 0; t < Ts; ++t) {
                const Vec ci = ref::linear(at.at(p + "conv_in.weight"), at(p + "conv_in.bias"), ref::frame(n, t, 0));
                for (int64_t c = 0; c < d; ++c) {
                    // Zeroing padded frames keeps them out of both the depth-wise window and the
                    // mean. The gate half needs no mask, since it acts only on its own frame.
                    cv.at(c, t, 0) = (masked && t >= valid) ? 0.0 : ci[c];
                    gate.at(c, t, 0) = ci[d + c];
                }
            }
            // The mean divides by the real frames alone, and by at least 1.
            const double N = std::max<int64_t>(1, masked ? valid : Ts);
            const Host &wm = at.at(p + "conv.weighted_mean.weight");
            const Host &dw = at.at(p + "conv.dw.weight");
            const Host &dwb = at.at(p + "conv.dw.bias");
            Vec mean(static_cast<size_t>(d), 0.0);
            for (int64_t c = 0; c < d; ++c) {
                for (int64_t t = 0; t < Ts; ++t) mean[c] += cv.at(c, t, 0);
                mean[c] = mean[c] / N * wm[c];
            }
            for (int64_t t = 0; t < Ts; ++t) {
                Vec wv(static_cast<size_t>(d));
                for (int64_t c = 0; c < d; ++c) {
                    // Each channel starts from its bias plus the weighted mean over time, so every
                    // frame also sees a summary of the whole utterance.
                    double acc = dwb[c] + mean[c];
                    for (int64_t k = 0; k < K; ++k) {
                        // The window is centred: K = 3 reads t - 1, t and t + 1, and frames past
                        // either end count as zero.
                        const int64_t src = t - (K - 1) / 2 + k;
                        if (src >= 0 && src < Ts) acc += dw[k + K * c] * cv.at(c, src, 0);
                    }
                    // The gate multiplies before the activation; the reverse order gives other
                    // values.
                    wv[c] = act(acc * sigmoid(gate.at(c, t, 0)));
                }
                const Vec o = ref::linear(at.at(p + "conv_out.weight"), at(p + "conv_out.bias"), wv);
                for (int64_t c = 0; c < d; ++c) n.at(c, t, 0) += o[c];
            }
            for (int64_t t = 0; t < Ts; ++t) {
                const Vec f = ff("ff2", ref::frame(n, t, 0));
                for (int64_t c = 0; c < d; ++c) n.at(c, t, 0) += f[c];
            }
        }
        Seq out = ref::zeros(d, Ts, 1);
        for (int64_t t = 0; t < Ts; ++t) {
            Vec r(static_cast<size_t>(d));
            // The layer moves a quarter of the way from its input to n: u = 2 and n = 6 give 3,
            // which is then normalised.
            for (int64_t c = 0; c < d; ++c) r[c] = u.at(c, t, 0) + 0.25 * (n.at(c, t, 0) - u.at(c, t, 0));
            const Vec pn = rms_norm(r, &at.at(p + "out_norm.weight"), 1e-6);
            for (int64_t c = 0; c < d; ++c) out.at(c, t, 0) = pn[c];
        }
        return out;
    }
};

} // namespace

// Runs a convolutional front end, then stages that each work at their own frame rate, then a
// scaled norm and the optional language fusion. The result has the unpadded frame count.
Seq zapformer_reference(const std::map<std::string, TensorValues> &w, const Dims &d, bool swish,
                        const std::vector<float> &mel, int64_t T, int32_t slot, std::vector<Seq> *stages) {
    const ref::Lookup<Values> at{w};
    Swish fa = kFormA, fb = kFormB;
    fa.on = fb.on = swish;
    const int64_t M = d.mels, D = d.d;
    ref::Img x = ref::make_img(M, T, 1, 1);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t m = 0; m < M; ++m) x.at(m, t, 0, 0) = mel[static_cast<size_t>(m * T + t)];
    }
    const int64_t c0 = d.frontend_channels[0], c1 = d.frontend_channels[1], c2 = d.frontend_channels[2];
    // Two frames of padding in front and none behind make this convolution causal in time while
    // keeping both sizes.
    x = conv3(x, at.at("enc.frontend.conv.0.weight"), at.at("enc.frontend.conv.0.bias"), c0, 1, 1, 2, 0, false);
    apply(x, fa);
    // This convolution and the next halve time and mel: 41 frames become 21, then 11.
    x = conv3(x, at.at("enc.frontend.conv.1.weight"), at.at("enc.frontend.conv.1.bias"), c1, 2, 0, 1, 1, false);
    apply(x, fa);
    x = conv3(x, at.at("enc.frontend.conv.2.weight"), at.at("enc.frontend.conv.2.bias"), c2, 2, 0, 1, 1, false);
    apply(x, fa);
    // A residual block at constant size: causal depth-wise convolution, widening to 3 * c2, the
    // second activation form, and back to c2 so that x can be added.
    ref::Img y = conv3(x, at.at("enc.frontend.convnext.conv.dw.weight"), at.at("enc.frontend.convnext.conv.dw.bias"),
                       c2, 1, 1, 2, 0, true);
    y = conv1x1(y, at.at("enc.frontend.convnext.conv.pw1.weight"), at.at("enc.frontend.convnext.conv.pw1.bias"), 3 * c2);
    apply(y, fb);
    y = conv1x1(y, at.at("enc.frontend.convnext.conv.pw2.weight"), at.at("enc.frontend.convnext.conv.pw2.bias"), c2);
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += x.v[i];
    const int64_t Fr = y.W, Te = y.H;
    Seq h = ref::zeros(D, Te, 1);
    for (int64_t t = 0; t < Te; ++t) {
        Vec f(static_cast<size_t>(Fr * c2));
        for (int64_t c = 0; c < c2; ++c) {
            // Flattens a frame with the mel position running fastest within each channel, the
            // order the projection's columns expect.
            for (int64_t k = 0; k < Fr; ++k) f[static_cast<size_t>(k + Fr * c)] = y.at(k, t, c, 0);
        }
        const Vec o = ref::linear(at.at("enc.frontend.out.weight"), at("enc.frontend.out.bias"), f);
        for (int64_t c = 0; c < D; ++c) h.at(c, t, 0) = o[c];
    }
    if (stages != nullptr) stages->push_back(h);

    int64_t m = 1;
    for (const ZapStage &st : d.stages) m = std::max<int64_t>(m, st.downsampling);
    // Rounds up to a multiple of the largest factor: Te = 11 with m = 2 gives Tp = 12. Tp / e is
    // exact when e divides that factor.
    const int64_t Tp = (Te + m - 1) / m * m;
    const bool padded = Tp > Te;
    Seq xs = ref::zeros(D, Tp, 1);
    for (int64_t t = 0; t < Te; ++t) {
        for (int64_t c = 0; c < D; ++c) xs.at(c, t, 0) = h.at(c, t, 0);
    }
    Vec lang;
    const bool has_lang = !d.languages.empty();
    if (has_lang) {
        const Host &e = at.at("lang.embed.weight");
        for (int64_t c = 0; c < d.lang_dim; ++c) lang.push_back(e[static_cast<size_t>(slot * d.lang_dim + c)]);
    }
    // Counts layers across all stages, because film_layers and the FiLM weight names use the
    // overall index.
    int global = 0;
    for (size_t s = 0; s < d.stages.size(); ++s) {
        const ZapStage &st = d.stages[s];
        const int64_t e = st.downsampling, Ts = Tp / e;
        const std::string sp = "enc.stages." + std::to_string(s) + ".";
        Seq xin = ref::zeros(D * e, Ts, 1);
        for (int64_t t = 0; t < Tp; ++t) {
            // Earlier stages may have filled the padded frames. A stage with e > 1 clears them
            // before stacking; one with e == 1 passes them on and relies on the layer mask.
            const bool keep = e == 1 || t < Te;
            // Stacks e neighbouring frames into one wider frame: with e = 2, frame 5 goes to frame
            // 2, channels D to 2 * D - 1.
            for (int64_t c = 0; c < D; ++c) xin.at((t % e) * D + c, t / e, 0) = keep ? xs.at(c, t, 0) : 0.0;
        }
        const auto rs = [](int j) { return static_cast<double>(zap_residual_scale(j)); };
        const double input_scale = zap_input_scale(s);
        Seq hs = ref::map_frames(xin, st.dim, [&](const Vec &f) { return ref::linear(at.at(sp + "proj.weight"), nullptr, f); });
        // The projected input starts two paths with separate scales: acc, the weighted sum over
        // all depths, and u, which runs through the layers.
        Seq acc = hs, u = hs;
        for (double &v : acc.v) v *= rs(0);
        for (double &v : u.v) v *= input_scale;
        for (int j = 0; j < st.layers; ++j, ++global) {
            const ZapLayer layer{at, sp + "layers." + std::to_string(j) + ".", st, fa, 10000.0, Te, e == 1 && padded};
            u = layer.run(u);
            const bool film = has_lang && std::find(d.film_layers.begin(), d.film_layers.end(), global) != d.film_layers.end();
            if (film) {
                const std::string fp = "lang.film." + std::to_string(global) + ".";
                const Vec f = ref::linear(at.at(fp + "weight"), at(fp + "bias"), lang);
                for (int64_t t = 0; t < Ts; ++t) {
                    // The first half of f is a gain around 1 and the second half a shift, so f = 0
                    // changes nothing. The modulated u enters both acc and the next layer.
                    for (int64_t c = 0; c < st.dim; ++c) u.at(c, t, 0) = u.at(c, t, 0) * (1.0 + f[c]) + f[st.dim + c];
                }
            }
            for (size_t i = 0; i < acc.v.size(); ++i) acc.v[i] += rs(j + 1) * u.v[i];
        }
        Seq out = ref::map_frames(acc, D * e, [&](const Vec &f) { return ref::linear(at.at(sp + "proj_out.weight"), nullptr, f); });
        // The residual is taken at the stacked width, after the projection back to D * e.
        for (size_t i = 0; i < out.v.size(); ++i) out.v[i] += xin.v[i];
        if (stages != nullptr) stages->push_back(out);
        for (int64_t t = 0; t < Tp; ++t) {
            // Undoes the stacking with the same index rule, so the next stage can regroup the
            // frames by its own factor.
            for (int64_t c = 0; c < D; ++c) xs.at(c, t, 0) = out.at((t % e) * D + c, t / e, 0);
        }
    }
    Seq enc = ref::zeros(D, Te, 1);
    for (int64_t t = 0; t < Te; ++t) {
        Vec f(static_cast<size_t>(D));
        for (int64_t c = 0; c < D; ++c) f[c] = xs.at(c, t, 0);
        // Stopping at Te drops the padding. With eps = 0.01 the gain is at most 1 / 0.1 = 10, and
        // the 0.2 below makes that at most 2.
        f = rms_norm(f, nullptr, 0.1 * 0.1);
        for (double &v : f) v *= 0.2;
        if (has_lang) {
            Vec g = ref::linear(at.at("lang.fusion.0.weight"), at("lang.fusion.0.bias"), f);
            const Vec ge = ref::linear(at.at("lang.fusion.0.emb.weight"), nullptr, lang);
            // The language embedding shifts the hidden layer ahead of the ReLU, so it can switch
            // units on or off; the projected result is added to f as a residual.
            for (size_t i = 0; i < g.size(); ++i) g[i] = std::max(g[i] + ge[i], 0.0);
            f = add_vec(f, ref::linear(at.at("lang.fusion.1.weight"), at("lang.fusion.1.bias"), g));
        }
        for (int64_t c = 0; c < D; ++c) enc.at(c, t, 0) = f[c];
    }
    return enc;
}

} // namespace tolva::test::gigaam
