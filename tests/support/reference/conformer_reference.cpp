/*
 * Computes speech-encoder building blocks with direct loops in double precision: feed-forward,
 * three kinds of attention, 1-D and 2-D convolutions, and a CTC bypass. Most sequence steps go
 * through map_frames, which applies a function to one frame at a time, usually linear or
 * layer_norm. The larger pieces are built from the smaller ones: shaw_conformer_layer chains
 * macaron_ff, shaw_block_attention and conv_module_raw_bn, and the last of these prepares its
 * weights and hands over to conv_module. Nothing is kept between calls; streaming context comes in
 * through arguments such as the cache of conv_module.
 */
#include "conformer_reference.h"

#include <algorithm>
#include <cmath>

namespace tolva::test::reference {

Seq zeros(int64_t C, int64_t T, int64_t B) { return Seq{C, T, B, Vec(static_cast<size_t>(C * T * B), 0.0)}; }

Vec frame(const Seq &s, int64_t t, int64_t b) {
    Vec f(static_cast<size_t>(s.C));
    for (int64_t c = 0; c < s.C; ++c) f[static_cast<size_t>(c)] = s.at(c, t, b);
    return f;
}

// f sees one frame and no neighbours, and has to return at least C_out values. The frame count and
// batch size carry over from x.
Seq map_frames(const Seq &x, int64_t C_out, const std::function<Vec(const Vec &)> &f) {
    Seq y = zeros(C_out, x.T, x.B);
    for (int64_t b = 0; b < x.B; ++b)
        for (int64_t t = 0; t < x.T; ++t) {
            const Vec o = f(frame(x, t, b));
            for (int64_t c = 0; c < C_out; ++c) y.at(c, t, b) = o[static_cast<size_t>(c)];
        }
    return y;
}

Seq add(const Seq &a, const Seq &b) {
    // The result takes its shape from a, so b must hold at least as many values in the same
    // layout.
    Seq r = a;
    for (size_t i = 0; i < r.v.size(); ++i) r.v[i] += b.v[i];
    return r;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// This is the exact form with the error function, not the tanh approximation; the two differ
// slightly, which matters when results are compared closely.
double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

Vec linear(const Host &w, const Host *b, const Vec &x) {
    // The output width comes from the weight count: 2048 weights and an x of 32 values give 64
    // outputs. x must not be empty, and w has to be stored with the inputs of one output side by
    // side.
    const size_t in = x.size(), out = w.size() / in;
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        double s = 0;
        for (size_t i = 0; i < in; ++i) s += static_cast<double>(w[o * in + i]) * x[i];
        y[o] = s + (b != nullptr ? (*b)[o] : 0.0);
    }
    return y;
}

Vec layer_norm(const Vec &x, const Host *w, const Host *b, double eps) {
    double m = 0, var = 0;
    for (double f : x) m += f;
    m /= static_cast<double>(x.size());
    for (double f : x) var += (f - m) * (f - m);
    // The variance divides by n, not n - 1, and eps is added under the root below, so a constant
    // input does not divide by zero.
    var /= static_cast<double>(x.size());
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = (x[i] - m) / std::sqrt(var + eps) * (w != nullptr ? (*w)[i] : 1.0) + (b != nullptr ? (*b)[i] : 0.0);
    return y;
}

Seq macaron_ff(const Seq &x, const FeedForward &w) {
    return map_frames(x, x.C, [&](const Vec &f) {
        Vec a = linear(*w.w1, w.b1, layer_norm(f, w.norm_w, w.norm_b));
        for (double &e : a) e = silu(e);
        const Vec o = linear(*w.w2, w.b2, a);
        Vec r(f.size());
        // Only half of the branch is added, and the residual is the frame as it was before the
        // norm.
        for (size_t c = 0; c < f.size(); ++c) r[c] = f[c] + 0.5 * o[c];
        return r;
    });
}

Seq rel_pos_attention(const Attention &w, int64_t heads, const Seq &xq, const Seq &xkv, const Seq &pos,
                      const RelativeRow &row, const ScoreExtra &extra) {
    const int64_t D = xq.C, dh = D / heads, Tq = xq.T, Tk = xkv.T, B = xq.B;
    const double s = 1.0 / std::sqrt(static_cast<double>(dh));
    // Positions are projected once, before the batch loop, and read at batch index 0 below, so all
    // batch entries share one position table.
    const Seq p = map_frames(pos, D, [&](const Vec &f) { return linear(*w.pos_w, nullptr, f); });
    Seq out = zeros(D, Tq, B);
    const Host &u = *w.bias_u, &bv = *w.bias_v;
    for (int64_t b = 0; b < B; ++b) {
        std::vector<Vec> q(static_cast<size_t>(Tq)), k(static_cast<size_t>(Tk)), v(static_cast<size_t>(Tk));
        for (int64_t i = 0; i < Tq; ++i) q[static_cast<size_t>(i)] = linear(*w.q_w, w.q_b, frame(xq, i, b));
        for (int64_t j = 0; j < Tk; ++j) {
            k[static_cast<size_t>(j)] = linear(*w.k_w, w.k_b, frame(xkv, j, b));
            v[static_cast<size_t>(j)] = linear(*w.v_w, w.v_b, frame(xkv, j, b));
        }
        for (int64_t i = 0; i < Tq; ++i) {
            Vec o(static_cast<size_t>(D), 0.0);
            for (int64_t hh = 0; hh < heads; ++hh) {
                Vec sc(static_cast<size_t>(Tk));
                double mx = -1e300;
                for (int64_t j = 0; j < Tk; ++j) {
                    double ac = 0, bd = 0;
                    // A negative row marks the pair (i, j) as closed: no position is looked up and
                    // the score becomes -1e300.
                    const int64_t r = row(i, j);
                    for (int64_t e = 0; e < dh; ++e) {
                        const size_t c = static_cast<size_t>(hh * dh + e);
                        ac += (q[static_cast<size_t>(i)][c] + u[c]) * k[static_cast<size_t>(j)][c];
                        if (r >= 0) bd += (q[static_cast<size_t>(i)][c] + bv[c]) * p.at(hh * dh + e, r, 0);
                    }
                    // extra is added before the scaling, so it is multiplied by s as well. A
                    // closed key ends up with weight exp(-1e300 - mx) = 0 as soon as one key of
                    // the query is open.
                    sc[static_cast<size_t>(j)] = r < 0 ? -1e300 : s * (ac + bd + extra(b, hh, i, j));
                    mx = std::max(mx, sc[static_cast<size_t>(j)]);
                }
                double z = 0;
                for (double &e : sc) z += (e = std::exp(e - mx));
                for (int64_t j = 0; j < Tk; ++j)
                    for (int64_t e = 0; e < dh; ++e)
                        o[static_cast<size_t>(hh * dh + e)] +=
                            sc[static_cast<size_t>(j)] / z * v[static_cast<size_t>(j)][static_cast<size_t>(hh * dh + e)];
            }
            const Vec r = linear(*w.out_w, w.out_b, o);
            for (int64_t c = 0; c < D; ++c) out.at(c, i, b) = r[static_cast<size_t>(c)];
        }
    }
    return out;
}

Seq attention(const Attention &w, int64_t heads, const Seq &xq, const Seq &xkv, const Visible &visible,
              const Rotate &rotate) {
    const int64_t H = xq.C, hd = H / heads;
    auto proj = [&](const Host *wt, const Host *b, const Seq &s) {
        return map_frames(s, H, [&](const Vec &f) { return linear(*wt, b, f); });
    };
    Seq q = proj(w.q_w, w.q_b, xq), k = proj(w.k_w, w.k_b, xkv);
    const Seq val = proj(w.v_w, w.v_b, xkv);
    // Queries and keys are rotated after their projection and before the split into heads; the
    // values stay unrotated. An empty rotate leaves out this step.
    if (rotate) {
        rotate(q);
        rotate(k);
    }
    Seq o = zeros(H, xq.T, 1);
    for (int64_t i = 0; i < xq.T; ++i)
        for (int64_t h = 0; h < heads; ++h) {
            // Hidden keys keep -INFINITY and so get weight 0. At least one key must be visible to
            // each query, since otherwise mx is -INFINITY too and the subtraction gives NaN.
            Vec sc(static_cast<size_t>(xkv.T), -INFINITY);
            double mx = -INFINITY, z = 0;
            for (int64_t j = 0; j < xkv.T; ++j) {
                if (visible && !visible(i, j)) continue;
                double s = 0;
                for (int64_t e = 0; e < hd; ++e) s += q.at(h * hd + e, i, 0) * k.at(h * hd + e, j, 0);
                sc[static_cast<size_t>(j)] = s / std::sqrt(static_cast<double>(hd));
                mx = std::max(mx, sc[static_cast<size_t>(j)]);
            }
            for (double &s : sc) z += (s = std::exp(s - mx));
            for (int64_t e = 0; e < hd; ++e) {
                double r = 0;
                for (int64_t j = 0; j < xkv.T; ++j) r += sc[static_cast<size_t>(j)] / z * val.at(h * hd + e, j, 0);
                o.at(h * hd + e, i, 0) = r;
            }
        }
    // The heads already lie side by side in o, so the output projection mixes them frame by frame.
    // The loops above fill batch entry 0 only.
    return proj(w.out_w, w.out_b, o);
}

Visible causal() {
    return [](int64_t i, int64_t j) { return j <= i; };
}

Seq conv1d(const Seq &x, const Host &k, const Host *b, int64_t OC, int K, int s, int p) {
    // The division rounds down, so a last partial step is dropped: T = 10, K = 3, s = 2, p = 1
    // gives 9 / 2 + 1 = 5 frames.
    const int64_t C = x.C, T = x.T, OT = (T + 2 * p - K) / s + 1;
    Seq y = zeros(OC, OT, 1);
    for (int64_t oc = 0; oc < OC; ++oc)
        for (int64_t t = 0; t < OT; ++t) {
            double acc = b != nullptr ? (*b)[static_cast<size_t>(oc)] : 0.0;
            for (int64_t c = 0; c < C; ++c)
                for (int kk = 0; kk < K; ++kk) {
                    const int64_t src = t * s + kk - p;
                    // Skipping sources outside the input has the same effect as padding with
                    // zeros.
                    if (src >= 0 && src < T) acc += k[static_cast<size_t>((oc * C + c) * K + kk)] * x.at(c, src, 0);
                }
            y.at(oc, t, 0) = acc;
        }
    return y;
}

RelativeRow full_rows(int64_t T) {
    // The rows run from 0 to 2T - 2, so the position table needs 2T - 1 of them. With T = 4, i = j
    // gives row 3, (3, 0) gives row 0 and (0, 3) gives row 6.
    return [T](int64_t i, int64_t j) { return T - 1 - i + j; };
}

Seq conv_module(const Convolution &w, int K, const Seq &x, int pl, const Vec *cache, bool ln_norm,
                const Host *time_mask, int stride) {
    const int64_t T = x.T, B = x.B;
    // The first pointwise weight holds x.C inputs times 2D outputs, half values and half gates:
    // 2048 weights with x.C = 32 give D = 32.
    const int64_t D = static_cast<int64_t>(w.pw1_w->size()) / x.C / 2; // gated channels
    Seq g = zeros(D, T, B);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t) {
            const Vec hh = linear(*w.pw1_w, w.pw1_b, frame(x, t, b));
            // The mask is applied before the depthwise convolution, so a frame masked with 0 adds
            // nothing to its neighbours. It is laid out as T values for each batch entry.
            const double m = time_mask != nullptr ? (*time_mask)[static_cast<size_t>(b * T + t)] : 1.0;
            for (int64_t c = 0; c < D; ++c)
                g.at(c, t, b) = hh[static_cast<size_t>(c)] / (1 + std::exp(-hh[static_cast<size_t>(D + c)])) * m;
        }
    const Host &k = *w.dw_w;
    // A stride rounds the length up: T = 7 with stride 2 gives 6 / 2 + 1 = 4 frames, centred on
    // inputs 0, 2, 4 and 6 when pl is half of K - 1.
    const int64_t T_out = stride == 1 ? T : (T - 1) / stride + 1;
    Seq cv = zeros(D, T_out, B);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T_out; ++t)
            for (int64_t ch = 0; ch < D; ++ch) {
                double acc = w.dw_b != nullptr ? (*w.dw_b)[static_cast<size_t>(ch)] : 0.0;
                for (int kk = 0; kk < K; ++kk) {
                    // pl is the left context, so the kernel reaches from pl frames before the
                    // output's input frame to K - 1 - pl frames after it. Sources before the start
                    // come from the cache, pl values per channel with the oldest first: pl = 4,
                    // src = -1, ch = 2 reads element 3 + 8 = 11. Without a cache they count as
                    // zero, as do sources past the end.
                    const int64_t src = t * stride + kk - pl;
                    double v = 0;
                    if (src >= 0 && src < T) v = g.at(ch, src, b);
                    else if (src < 0 && cache != nullptr) v = (*cache)[static_cast<size_t>((src + pl) + ch * pl)];
                    acc += k[static_cast<size_t>(ch * K + kk)] * v;
                }
                cv.at(ch, t, b) = acc;
            }
    return map_frames(cv, x.C, [&](const Vec &f0) {
        Vec f = f0;
        if (ln_norm) {
            f = layer_norm(f, w.ln_w, w.ln_b);
        } else {
            // Batch norm arrives here already folded into one factor and one offset per channel;
            // conv_module_raw_bn shows how they are derived from the raw statistics.
            for (size_t c = 0; c < f.size(); ++c) f[c] = f[c] * (*w.bn_scale)[c] + (*w.bn_shift)[c];
        }
        for (double &e : f) e = silu(e);
        return linear(*w.pw2_w, w.pw2_b, f);
    });
}

Seq shaw_block_attention(const ShawAttention &w, int64_t heads, int64_t head_dim, int64_t block, const Seq &x,
                         const RelativeRow &row, const BlockClosed &closed, double eps) {
    // The length is rounded up to whole blocks: T = 10 with block = 4 gives 3 blocks and T_pad =
    // 12.
    const int64_t T = x.T, HD = heads * head_dim, n_blocks = (T + block - 1) / block, T_pad = n_blocks * block;
    const int64_t D = static_cast<int64_t>(w.out_w->size()) / HD;
    const Host &E = *w.rel_pos_emb;
    Seq out = zeros(D, T, x.B);
    for (int64_t b = 0; b < x.B; ++b) {
        // Padded frames keep zero queries, keys and values. A zero key still scores 0 and would
        // take a share of the softmax, so closed has to shut these frames out.
        std::vector<Vec> q(static_cast<size_t>(T_pad), Vec(static_cast<size_t>(HD), 0.0)), k = q, v = q;
        for (int64_t t = 0; t < T; ++t) {
            const Vec y = layer_norm(frame(x, t, b), w.norm_w, w.norm_b, eps);
            q[static_cast<size_t>(t)] = linear(*w.q_w, nullptr, y);
            const Vec kv = linear(*w.kv_w, nullptr, y);
            // One projection yields both: the first HD outputs are the keys, the rest the values.
            k[static_cast<size_t>(t)].assign(kv.begin(), kv.begin() + HD);
            v[static_cast<size_t>(t)].assign(kv.begin() + HD, kv.end());
        }
        for (int64_t t = 0; t < T; ++t) {
            // A frame attends only within its own block: with block = 4, t = 9 is frame 1 of block
            // 2 and sees frames 8 to 11.
            const int64_t blk = t / block, i = t % block;
            Vec o(static_cast<size_t>(HD), 0.0);
            for (int64_t h = 0; h < heads; ++h) {
                Vec s(static_cast<size_t>(block));
                double mx = -1e300;
                for (int64_t j = 0; j < block; ++j) {
                    const Vec &kj = k[static_cast<size_t>(blk * block + j)];
                    // Unlike in rel_pos_attention, the row is used for every pair, closed ones
                    // too, so it must be a valid index into the table.
                    const int64_t r = row(i, j);
                    double dc = 0, dp = 0;
                    for (int64_t e = 0; e < head_dim; ++e) {
                        const double qe = q[static_cast<size_t>(t)][static_cast<size_t>(h * head_dim + e)];
                        dc += qe * kj[static_cast<size_t>(h * head_dim + e)];
                        dp += qe * E[static_cast<size_t>(r * head_dim + e)];
                    }
                    double &sj = s[static_cast<size_t>(j)];
                    // -1e30 swamps any ordinary score, so a closed key's weight comes out as 0
                    // after the exponential.
                    sj = (dc + dp) / std::sqrt(static_cast<double>(head_dim)) + (closed(b, blk, i, j) ? -1e30 : 0.0);
                    mx = std::max(mx, sj);
                }
                double z = 0;
                for (double &e : s) z += (e = std::exp(e - mx));
                for (int64_t j = 0; j < block; ++j)
                    for (int64_t e = 0; e < head_dim; ++e)
                        o[static_cast<size_t>(h * head_dim + e)] +=
                            s[static_cast<size_t>(j)] / z *
                            v[static_cast<size_t>(blk * block + j)][static_cast<size_t>(h * head_dim + e)];
            }
            const Vec r = linear(*w.out_w, w.out_b, o);
            for (int64_t c = 0; c < D; ++c) out.at(c, t, b) = r[static_cast<size_t>(c)];
        }
    }
    return out;
}

Img make_img(int64_t W, int64_t H, int64_t C, int64_t N) {
    return Img{W, H, C, N, Vec(static_cast<size_t>(W * H * C * N), 0.0)};
}

Img conv2d(const Img &x, const Host &k, const Host &b, int64_t OC, int K, int S, int p, bool dw) {
    const int64_t OW = (x.W + 2 * p - K) / S + 1, OH = (x.H + 2 * p - K) / S + 1;
    Img y = make_img(OW, OH, OC, x.N);
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t oc = 0; oc < OC; ++oc)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    double s = b.empty() ? 0.0 : b[static_cast<size_t>(oc)];
                    // In depthwise mode output channel oc reads input channel oc alone, so OC must
                    // not exceed x.C, and the kernel holds a single K x K patch per channel.
                    // Otherwise each output channel sums over all input channels.
                    for (int64_t ic = dw ? oc : 0; ic < (dw ? oc + 1 : x.C); ++ic)
                        for (int ky = 0; ky < K; ++ky)
                            for (int kx = 0; kx < K; ++kx) {
                                const int64_t ix = ox * S + kx - p, iy = oy * S + ky - p;
                                if (ix < 0 || iy < 0 || ix >= x.W || iy >= x.H) continue;
                                const size_t ki = dw ? static_cast<size_t>((oc * K + ky) * K + kx)
                                                     : static_cast<size_t>(((oc * x.C + ic) * K + ky) * K + kx);
                                s += k[ki] * x.at(ix, iy, ic, n);
                            }
                    y.at(ox, oy, oc, n) = s;
                }
    return y;
}

Img pointwise(const Img &x, const Host &k, const Host &b, int64_t OC) {
    Img y = make_img(x.W, x.H, OC, x.N);
    for (int64_t n = 0; n < x.N; ++n)
        for (int64_t oc = 0; oc < OC; ++oc)
            for (int64_t yy = 0; yy < x.H; ++yy)
                for (int64_t xx = 0; xx < x.W; ++xx) {
                    // The bias is required here, whereas conv2d takes an empty one as zero.
                    double s = b[static_cast<size_t>(oc)];
                    for (int64_t ic = 0; ic < x.C; ++ic) s += k[static_cast<size_t>(oc * x.C + ic)] * x.at(xx, yy, ic, n);
                    y.at(xx, yy, oc, n) = s;
                }
    return y;
}

void relu(Img &x) {
    for (double &d : x.v) d = std::max(d, 0.0);
}

void silu(Img &x) {
    for (double &d : x.v) d = silu(d);
}

Seq flatten_project(const Img &x, const Host &w, const Host &b, int64_t D) {
    Seq y = zeros(D, x.H, 1);
    for (int64_t t = 0; t < x.H; ++t) {
        Vec f(static_cast<size_t>(x.C * x.W));
        // Height is the time axis, and each channel's W values stay together: with W = 4, channel
        // 2 at fq = 1 lands at element 9. This order has to match the layout of w. Only image 0 is
        // read.
        for (int64_t c = 0; c < x.C; ++c)
            for (int64_t fq = 0; fq < x.W; ++fq) f[static_cast<size_t>(c * x.W + fq)] = x.at(fq, t, c, 0);
        const Vec o = linear(w, &b, f);
        for (int64_t d = 0; d < D; ++d) y.at(d, t, 0) = o[static_cast<size_t>(d)];
    }
    return y;
}

Seq conv_module_raw_bn(const Named &at, const std::string &prefix, int K, const Seq &x, int stride) {
    const Host &g = *at(prefix + "conv.bn.weight"), &bb = *at(prefix + "conv.bn.bias");
    const Host &mu = *at(prefix + "conv.bn.running_mean"), &var = *at(prefix + "conv.bn.running_var");
    Host scale(g.size()), shift(g.size());
    for (size_t c = 0; c < g.size(); ++c) {
        // (x - mean) * s + bias is rewritten as x * s + (bias - mean * s). For weight 2, variance
        // 4, mean 3 and bias 1, s is about 1 and the shift about -2. Both are rounded to float
        // when stored.
        const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
        scale[c] = static_cast<float>(s);
        shift[c] = static_cast<float>(bb[c] - mu[c] * s);
    }
    Convolution cw;
    cw.pw1_w = at(prefix + "conv.pointwise1.weight");
    cw.pw1_b = at(prefix + "conv.pointwise1.bias");
    cw.dw_w = at(prefix + "conv.depthwise.weight");
    cw.bn_scale = &scale;
    cw.bn_shift = &shift;
    cw.pw2_w = at(prefix + "conv.pointwise2.weight");
    cw.pw2_b = at(prefix + "conv.pointwise2.bias");
    // cw points at the local scale and shift, which works because conv_module finishes with them
    // before returning. A left context of (K - 1) / 2 centres an odd kernel: K = 7 gives 3 frames
    // on each side.
    return conv_module(cw, K, x, (K - 1) / 2, nullptr, false, nullptr, stride);
}

Seq shaw_conformer_layer(const Named &at, const std::string &prefix, const ShawConformerShape &s, const Seq &x0,
                         std::vector<Seq> *taps) {
    const auto w = [&](const char *name) { return at(prefix + name); };
    const int64_t H = x0.C, T = x0.T;
    const auto norm = [&](const Seq &x, const char *name) {
        const std::string n(name);
        return map_frames(x, H, [&](const Vec &f) {
            return layer_norm(f, at(prefix + n + ".weight"), at(prefix + n + ".bias"));
        });
    };
    // Both feed-forward steps add their own residual inside macaron_ff, so their result replaces
    // x, while the attention and convolution branches are added to x here.
    Seq x = macaron_ff(x0, {w("norm_ff1.weight"), w("norm_ff1.bias"), w("ff1.up.weight"), w("ff1.up.bias"),
                            w("ff1.down.weight"), w("ff1.down.bias")});
    // taps receives x after each of the four residual steps, in order; the closing norm shows only
    // in the return value.
    if (taps != nullptr) taps->push_back(x);
    const ShawAttention aw{w("norm_attn.weight"), w("norm_attn.bias"), w("attn.q.weight"), w("attn.kv.weight"),
                           w("attn.rel_pos_emb.weight"), w("attn.out.weight"), w("attn.out.bias")};
    // The rows span max_pos_emb - (context - 1) to max_pos_emb + (context - 1), so max_pos_emb
    // must be at least context - 1. The second function closes the padding: with T = 10 and
    // context = 4, block 2 closes j = 2 and j = 3.
    x = add(x, shaw_block_attention(
                   aw, s.heads, s.head_dim, s.context, x, [&](int64_t i, int64_t j) { return s.max_pos_emb + i - j; },
                   [&](int64_t, int64_t blk, int64_t, int64_t j) { return blk * s.context + j >= T; }));
    if (taps != nullptr) taps->push_back(x);
    // The input is normalised here because conv_module has no norm ahead of its first projection,
    // while the attention block normalises its own input.
    x = add(x, conv_module_raw_bn(at, prefix, s.kernel, norm(x, "norm_conv")));
    if (taps != nullptr) taps->push_back(x);
    x = macaron_ff(x, {w("norm_ff2.weight"), w("norm_ff2.bias"), w("ff2.up.weight"), w("ff2.up.bias"),
                       w("ff2.down.weight"), w("ff2.down.bias")});
    if (taps != nullptr) taps->push_back(x);
    return norm(x, "norm_post");
}

Vec softmax(const Vec &f) {
    // f must not be empty, as the maximum is read through the returned iterator. Subtracting it
    // keeps the exponentials at 1 or below.
    const double mx = *std::max_element(f.begin(), f.end());
    Vec e(f.size());
    double z = 0;
    for (size_t i = 0; i < f.size(); ++i) z += (e[i] = std::exp(f[i] - mx));
    for (double &v : e) v /= z;
    return e;
}

Seq mid_ctc_bypass(const Host &proj_w, const Host &proj_b, const Host &bypass_w, const Host &bypass_b, const Seq &x,
                   Seq *logits, Seq *probs) {
    const int64_t classes = static_cast<int64_t>(proj_b.size());
    // The class count is the length of the projection's bias. The probabilities, not the logits,
    // go through the bypass projection, which must return x.C values so that its result can be
    // added to x.
    const Seq l = map_frames(x, classes, [&](const Vec &f) { return linear(proj_w, &proj_b, f); });
    const Seq p = map_frames(l, classes, softmax);
    if (logits != nullptr) *logits = l;
    if (probs != nullptr) *probs = p;
    return add(x, map_frames(p, x.C, [&](const Vec &f) { return linear(bypass_w, &bypass_b, f); }));
}

} // namespace tolva::test::reference
