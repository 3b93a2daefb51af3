/*
 * Computes the network in plain double-precision loops from the fixture's weight values, as
 * expected results for tests. reference_encoder takes mel frames through two strided stages, the
 * encoder blocks and the CTC and boundary heads, and returns the stages by name. reference_memory
 * cuts its projected output to the valid frames, reference_decoder turns that memory and a token
 * list into logits, and reference_greedy repeats the decoder on a growing list. Matrices hold
 * features in rows and time in columns, except the mel input, which has time in rows. No state is
 * kept between calls.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace tolva::test::cohere_v2 {

namespace {

using D = Dims;

// Looks up weights by tensor name and throws on an unknown one, so a misspelt name fails loudly
// rather than reading as empty. It holds a reference, so the map must outlive it.
struct W {
    const std::map<std::string, TensorValues> &m;
    const std::vector<float> &operator()(const std::string &name) const {
        auto it = m.find(name);
        if (it == m.end()) throw std::runtime_error("reference: no tensor " + name);
        return it->second.values;
    }
    bool has(const std::string &name) const { return m.count(name) != 0; }
};

// The format must take exactly one int. Results longer than 127 characters are cut off, which the
// short tensor names used here stay clear of.
std::string fmt(const char *f, int i) {
    char b[128];
    std::snprintf(b, sizeof(b), f, i);
    return b;
}

// Zero maps to zero, which is why frames masked to 0 before the activation remain 0 after it.
double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

Mat zeros(int rows, int cols) {
    Mat m;
    m.rows = rows;
    m.cols = cols;
    m.v.assign(static_cast<size_t>(rows) * cols, 0.0);
    return m;
}

// y = W x (+ b): W is ggml [in, out].
Mat linear(const std::vector<float> &w, const std::vector<float> *b, const Mat &x, int out) {
    // The input width comes from x and not from the weight, so the caller must pass a matrix whose
    // rows match the weight's first dimension; nothing checks it.
    const int in = x.rows;
    Mat y = zeros(out, x.cols);
    for (int t = 0; t < x.cols; ++t) {
        for (int o = 0; o < out; ++o) {
            double s = b != nullptr ? (*b)[static_cast<size_t>(o)] : 0.0;
            // The first ggml dimension varies fastest, so the weights of output o start at o * in.
            // With in = 3, output 2 and input 1 read w[7].
            for (int i = 0; i < in; ++i) s += static_cast<double>(w[static_cast<size_t>(o) * in + i]) * x.at(i, t);
            y.at(o, t) = s;
        }
    }
    return y;
}

// Scales each column by its own root mean square, without subtracting a mean, and then by one
// weight per row. A column (3, 4) has a mean square of 12.5 and becomes about (0.85, 1.13) before
// the weights.
Mat rms_norm(const Mat &x, const std::vector<float> &w, double eps) {
    Mat y = x;
    for (int t = 0; t < x.cols; ++t) {
        double ss = 0.0;
        for (int r = 0; r < x.rows; ++r) ss += x.at(r, t) * x.at(r, t);
        const double inv = 1.0 / std::sqrt(ss / x.rows + eps);
        for (int r = 0; r < x.rows; ++r) y.at(r, t) = x.at(r, t) * inv * w[static_cast<size_t>(r)];
    }
    return y;
}

// Loops over the size of a, so b must have the same shape. The scale applies to b alone, which
// lets the feed-forward branches be added in part.
Mat add(const Mat &a, const Mat &b, double scale = 1.0) {
    Mat y = a;
    for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += scale * b.v[i];
    return y;
}

// Feature maps [C][T][F] of the subsampling front.
using Maps = std::vector<std::vector<std::vector<double>>>;

// Output length of a strided convolution padded by (k - 1) / 2 on both sides. With a kernel of 3
// and a stride of 2, 10 frames give floor(9 / 2) + 1 = 5. The division is done in double because
// floor takes -0.5 to -1, so that length 0 stays 0, where integer division would give 1.
int stage_len(int x) { return static_cast<int>(std::floor((x + 2.0 * ((D::k - 1) / 2) - D::k) / D::stride)) + 1; }

// The first stage treats the mel as an image with a single channel and makes D::C maps from it,
// reducing time and frequency by the same stride.
Maps conv_stage0(const W &w, const Mat &mel, int T1, int F1) {
    const auto &k = w("enc.pre_encode.conv.0.weight");
    const auto &b = w("enc.pre_encode.conv.0.bias");
    const int P = (D::k - 1) / 2;
    Maps out(D::C, std::vector<std::vector<double>>(static_cast<size_t>(T1), std::vector<double>(static_cast<size_t>(F1))));
    for (int c = 0; c < D::C; ++c) {
        for (int t = 0; t < T1; ++t) {
            for (int f = 0; f < F1; ++f) {
                double s = b[static_cast<size_t>(c)];
                for (int ky = 0; ky < D::k; ++ky) {
                    for (int kx = 0; kx < D::k; ++kx) {
                        const int ti = t * D::stride + ky - P, fi = f * D::stride + kx - P;
                        // Skipping positions outside the input has the same effect as padding it
                        // with zeros.
                        if (ti < 0 || ti >= mel.rows || fi < 0 || fi >= mel.cols) continue;
                        s += k[static_cast<size_t>(kx + D::k * ky + D::k * D::k * c)] * mel.at(ti, fi);
                    }
                }
                out[c][t][f] = s;
            }
        }
    }
    return out;
}

// Depthwise: channel c is filtered by its own kernel and sees no other channel, so mixing is left
// to the pointwise step in reference_encoder. The sizes are read from the first channel and frame,
// so the input must not be empty.
Maps conv_dw(const std::vector<float> &k, const std::vector<float> &b, const Maps &in) {
    const int P = (D::k - 1) / 2;
    const int T = stage_len(static_cast<int>(in[0].size())), F = stage_len(static_cast<int>(in[0][0].size()));
    Maps out(in.size(), std::vector<std::vector<double>>(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(F))));
    for (size_t c = 0; c < in.size(); ++c) {
        for (int t = 0; t < T; ++t) {
            for (int f = 0; f < F; ++f) {
                double s = b[c];
                for (int ky = 0; ky < D::k; ++ky) {
                    for (int kx = 0; kx < D::k; ++kx) {
                        const int ti = t * D::stride + ky - P, fi = f * D::stride + kx - P;
                        if (ti < 0 || ti >= static_cast<int>(in[c].size()) || fi < 0 ||
                            fi >= static_cast<int>(in[c][0].size())) {
                            continue;
                        }
                        s += k[static_cast<size_t>(kx + D::k * ky) + D::k * D::k * c] * in[c][static_cast<size_t>(ti)][static_cast<size_t>(fi)];
                    }
                }
                out[c][t][f] = s;
            }
        }
    }
    return out;
}

// Zeroes the frames from valid onwards and then applies the activation, each under its own flag.
// Callers turn the mask on just when the valid length is below the full one.
void mask_and_silu(Maps &m, int valid, bool mask, bool act) {
    for (auto &ch : m) {
        for (size_t t = 0; t < ch.size(); ++t) {
            for (double &v : ch[t]) {
                if (mask && static_cast<int>(t) >= valid) v = 0.0;
                if (act) v = silu(v);
            }
        }
    }
}

// Gated feed-forward: silu is applied to the gate branch alone, and the product with the up branch
// goes through the down projection. The product is also handed out through swiglu_out, which must
// not be null, and the bias flag covers all three projections.
Mat ffn(const W &w, const Mat &x, int block, const char *which, bool bias, Mat *swiglu_out) {
    const std::string p = fmt("enc.blocks.%d.", block) + which;
    const Mat g = linear(w(p + ".gate_proj.weight"), bias ? &w(p + ".gate_proj.bias") : nullptr, x, D::Fe);
    const Mat u = linear(w(p + ".up_proj.weight"), bias ? &w(p + ".up_proj.bias") : nullptr, x, D::Fe);
    Mat h = g;
    for (size_t i = 0; i < h.v.size(); ++i) h.v[i] = silu(g.v[i]) * u.v[i];
    *swiglu_out = h;
    return linear(w(p + ".down_proj.weight"), bias ? &w(p + ".down_proj.bias") : nullptr, h, D::E);
}

// Rotates one head's vector by its position. Element i is paired with i + half and not with its
// neighbour, so a head of 4 has the pairs (0, 2) and (1, 3). Both members of a pair share one
// angle, and pair 0 turns fastest, by one radian per position.
void rope_rows(std::vector<double> &x, int pos, double theta) {
    const int half = D::He / 2;
    // Written to a separate vector because each element needs the old value of its partner.
    std::vector<double> r(x.size());
    for (int i = 0; i < D::He; ++i) {
        const int j = i % half;
        const double inv = 1.0 / std::pow(theta, 2.0 * j / D::He);
        const double a = inv * pos;
        const double rot = i < half ? -x[static_cast<size_t>(i + half)] : x[static_cast<size_t>(i - half)];
        r[static_cast<size_t>(i)] = x[static_cast<size_t>(i)] * std::cos(a) + rot * std::sin(a);
    }
    x = r;
}

// Self-attention over all T frames, in which keys from Tv onwards are hidden. Tv must be at least
// 1: with every key hidden the largest score is minus infinity and the softmax becomes NaN.
Mat attention(const W &w, const Mat &a, int block, int Tv, const ReferenceConfig &cfg) {
    const std::string p = fmt("enc.blocks.%d.attn.", block);
    const Mat q = linear(w(p + "linear_q.weight"), nullptr, a, D::E);
    const Mat k = linear(w(p + "linear_k.weight"), nullptr, a, D::E);
    const Mat v = linear(w(p + "linear_v.weight"), nullptr, a, D::E);
    const int T = a.cols;
    // Cuts head h out of column t, normalises it, then rotates it. The norm weight has the length
    // of one head and is shared by all heads. Queries and keys pass through here; values are used
    // as projected.
    auto head = [&](const Mat &m, int h, int t, const std::vector<float> &nw) {
        std::vector<double> x(D::He);
        double ss = 0.0;
        for (int d = 0; d < D::He; ++d) {
            x[static_cast<size_t>(d)] = m.at(h * D::He + d, t);
            ss += x[static_cast<size_t>(d)] * x[static_cast<size_t>(d)];
        }
        const double inv = 1.0 / std::sqrt(ss / D::He + cfg.rms_eps);
        for (int d = 0; d < D::He; ++d) x[static_cast<size_t>(d)] *= inv * nw[static_cast<size_t>(d)];
        rope_rows(x, t, cfg.rope_theta);
        return x;
    };
    Mat o = zeros(D::E, T);
    for (int h = 0; h < D::Ht; ++h) {
        std::vector<std::vector<double>> qs, ks;
        for (int t = 0; t < T; ++t) {
            qs.push_back(head(q, h, t, w(p + "q_norm.weight")));
            ks.push_back(head(k, h, t, w(p + "k_norm.weight")));
        }
        for (int tq = 0; tq < T; ++tq) {
            std::vector<double> s(static_cast<size_t>(T));
            double mx = -std::numeric_limits<double>::infinity();
            for (int tk = 0; tk < T; ++tk) {
                double dot = 0.0;
                for (int d = 0; d < D::He; ++d) dot += qs[tq][d] * ks[tk][d];
                // A score of minus infinity becomes a weight of exactly 0, so padding contributes
                // nothing. Padding frames still act as queries and get an output of their own.
                s[tk] = tk < Tv ? dot / std::sqrt(static_cast<double>(D::He)) : -std::numeric_limits<double>::infinity();
                mx = std::max(mx, s[tk]);
            }
            double sum = 0.0;
            // Subtracting the largest score keeps each exponential at 1 or below, so nothing
            // overflows: scores 1000 and 999 become 1 and about 0.368. The assignment inside the
            // sum replaces the scores with these values.
            for (double &x : s) sum += (x = std::exp(x - mx));
            for (int d = 0; d < D::He; ++d) {
                double acc = 0.0;
                for (int tk = 0; tk < T; ++tk) acc += s[tk] / sum * v.at(h * D::He + d, tk);
                o.at(h * D::He + d, tq) = acc;
            }
        }
    }
    return linear(w(p + "linear_out.weight"), &w(p + "linear_out.bias"), o, D::E);
}

// Gated pointwise step, depthwise convolution over time, batch norm, silu and a second pointwise
// step. The length stays T throughout.
Mat conv_module(const W &w, const Mat &x, int block, int Tv, const ReferenceConfig &cfg) {
    const std::string p = fmt("enc.blocks.%d.conv.", block);
    const Mat c = linear(w(p + "pointwise1.weight"), &w(p + "pointwise1.bias"), x, 2 * D::E);
    const int T = x.cols, R = (D::Kc - 1) / 2;
    Mat g = zeros(D::E, T);
    for (int t = 0; t < T; ++t) {
        // The first E rows are values and the next E rows their gates. Frames from Tv onwards are
        // zeroed here, before the depthwise step, because its kernel reaches R frames ahead and
        // would otherwise carry padding into the last valid frames.
        for (int e = 0; e < D::E; ++e) g.at(e, t) = t < Tv ? c.at(e, t) * sigmoid(c.at(e + D::E, t)) : 0.0;
    }
    const auto &k = w(p + "depthwise.weight");
    const auto &db = w(p + "depthwise.bias");
    const auto &bw = w(p + "bn.weight");
    const auto &bb = w(p + "bn.bias");
    const auto &bm = w(p + "bn.running_mean");
    const auto &bv = w(p + "bn.running_var");
    Mat y = zeros(D::E, T);
    for (int t = 0; t < T; ++t) {
        for (int e = 0; e < D::E; ++e) {
            double s = db[static_cast<size_t>(e)];
            for (int i = 0; i < D::Kc; ++i) {
                const int ti = t + i - R;
                if (ti >= 0 && ti < T) s += k[static_cast<size_t>(i + D::Kc * e)] * g.at(e, ti);
            }
            // Uses the stored running statistics, so a frame's result does not depend on the rest
            // of the audio. The weight and bias are applied after the division, and the epsilon
            // sits inside the root.
            s = (s - bm[static_cast<size_t>(e)]) / std::sqrt(bv[static_cast<size_t>(e)] + static_cast<double>(cfg.bn_eps)) *
                    bw[static_cast<size_t>(e)] +
                bb[static_cast<size_t>(e)];
            y.at(e, t) = silu(s);
        }
    }
    return linear(w(p + "pointwise2.weight"), &w(p + "pointwise2.bias"), y, D::E);
}

// 1-D convolution over time of a [Cin rows, L cols] input: kernel [K, Cin, Cout].
Mat conv1d(const std::vector<float> &k, const std::vector<float> &b, const Mat &x, int K, int cout, int pad, int dil) {
    // The output keeps the input's length, so to stay centred the caller must pass a pad of dil *
    // (K - 1) / 2 for an odd K.
    Mat y = zeros(cout, x.cols);
    for (int t = 0; t < x.cols; ++t) {
        for (int o = 0; o < cout; ++o) {
            double s = b[static_cast<size_t>(o)];
            for (int ci = 0; ci < x.rows; ++ci) {
                for (int i = 0; i < K; ++i) {
                    // The dilation spreads the taps: with K = 3, dil = 2 and pad = 2, frame 5
                    // reads frames 3, 5 and 7. Taps beyond either end count as zero.
                    const int ti = t + i * dil - pad;
                    if (ti >= 0 && ti < x.cols) s += k[static_cast<size_t>(i + K * ci + K * x.rows * o)] * x.at(ci, ti);
                }
            }
            y.at(o, t) = s;
        }
    }
    return y;
}

} // namespace

// Runs the whole encoder side and stores intermediate results under the stage names, so a mismatch
// can be traced to the first stage that differs. The mel has cfg.T0 frames, of which the first
// cfg.V0 are audio and the rest padding.
std::map<std::string, Mat> reference_encoder(const std::map<std::string, TensorValues> &weights, const Mat &mel,
                                             const ReferenceConfig &cfg) {
    const W w{weights};
    std::map<std::string, Mat> out;
    // The full and the valid length go through the same formula, so that the mask of each stage
    // matches the reduced frame count.
    const int T1 = stage_len(cfg.T0), F1 = stage_len(D::M), V1 = stage_len(cfg.V0);
    Maps h = conv_stage0(w, mel, T1, F1);
    mask_and_silu(h, V1, V1 < T1, true);
    h = conv_dw(w("enc.pre_encode.conv.2.weight"), w("enc.pre_encode.conv.2.bias"), h);
    const int T = static_cast<int>(h[0].size()), F = static_cast<int>(h[0][0].size()), Tv = stage_len(V1);
    mask_and_silu(h, Tv, Tv < T, false);
    {
        const auto &pw = w("enc.pre_encode.conv.3.weight");
        const auto &pb = w("enc.pre_encode.conv.3.bias");
        // A copy gives the result its shape; it must be separate from h because every output
        // channel reads all the input channels.
        Maps p = h;
        for (int co = 0; co < D::C; ++co) {
            for (int t = 0; t < T; ++t) {
                for (int f = 0; f < F; ++f) {
                    double s = pb[static_cast<size_t>(co)];
                    for (int ci = 0; ci < D::C; ++ci) s += pw[static_cast<size_t>(ci + D::C * co)] * h[ci][t][f];
                    p[co][t][f] = s;
                }
            }
        }
        h = p;
    }
    // The mask is needed again because the pointwise bias has just made the zeroed frames
    // non-zero.
    mask_and_silu(h, Tv, Tv < T, true);
    Mat flat = zeros(D::C * F, T);
    for (int c = 0; c < D::C; ++c) {
        for (int t = 0; t < T; ++t) {
            // Frequency varies fastest within each channel. The output projection's weights are
            // laid out for this order, so swapping the two would mix up the inputs without any
            // error.
            for (int f = 0; f < F; ++f) flat.at(f + F * c, t) = h[c][t][f];
        }
    }
    Mat x = linear(w("enc.pre_encode.out.weight"), &w("enc.pre_encode.out.bias"), flat, D::E);
    out["enc.pre_encode.out"] = x;
    Mat ctc_in, boundary_in;
    for (int i = 0; i < D::enc_layers; ++i) {
        const std::string p = fmt("enc.block.%d", i);
        const std::string wp = fmt("enc.blocks.%d.", i);
        // Each branch works on a normalised copy while the unnormalised x carries the sum, so
        // every branch sees the additions of those before it. The order is ff1, attention,
        // convolution, ff2.
        Mat n = rms_norm(x, w(wp + "norm_ff1.weight"), cfg.rms_eps);
        out[p + ".ff1.norm"] = n;
        Mat sw;
        Mat y = ffn(w, n, i, "ff1", cfg.mlp_bias, &sw);
        out[p + ".ff1.swiglu"] = sw;
        out[p + ".ff1.out"] = y;
        // The feed-forward branches are added with cfg.ffn_scale, whereas attention and
        // convolution are added in full.
        x = add(x, y, cfg.ffn_scale);
        n = rms_norm(x, w(wp + "norm_attn.weight"), cfg.rms_eps);
        out[p + ".attn.norm"] = n;
        y = attention(w, n, i, Tv, cfg);
        out[p + ".attn.out"] = y;
        x = add(x, y);
        n = rms_norm(x, w(wp + "norm_conv.weight"), cfg.rms_eps);
        out[p + ".conv.norm"] = n;
        y = conv_module(w, n, i, Tv, cfg);
        out[p + ".conv.out"] = y;
        x = add(x, y);
        n = rms_norm(x, w(wp + "norm_ff2.weight"), cfg.rms_eps);
        out[p + ".ff2.norm"] = n;
        y = ffn(w, n, i, "ff2", cfg.mlp_bias, &sw);
        out[p + ".ff2.swiglu"] = sw;
        out[p + ".ff2.out"] = y;
        x = add(x, y, cfg.ffn_scale);
        out[p + ".out"] = x;
        // The two heads take the output of their block as it is, before the final norm. Both layer
        // numbers must lie within the encoder's layers, or the head's input would stay empty.
        if (i == cfg.ctc_layer) ctc_in = x;
        if (i == cfg.boundary_layer) boundary_in = x;
    }
    const Mat fin = rms_norm(x, w("enc.final_norm.weight"), cfg.rms_eps);
    out["enc.final"] = fin;
    out["enc_dec_proj.out"] = linear(w("enc_dec_proj.weight"), nullptr, fin, D::D);
    out["ctc.logits"] = linear(w("ts.ctc.weight"), &w("ts.ctc.bias"), ctc_in, D::N);

    // The boundary head works on valid frames alone. Its group norm averages over time, so padding
    // would shift the result for every frame.
    Mat enc = zeros(D::E, Tv);
    for (int t = 0; t < Tv; ++t) {
        for (int e = 0; e < D::E; ++e) enc.at(e, t) = boundary_in.at(e, t);
    }
    const Mat ep = linear(w("ts.boundary.enc_proj.weight"), &w("ts.boundary.enc_proj.bias"), enc, D::B);
    out["wbh.enc_proj"] = ep;
    const auto &emb = w("ts.boundary.subframe_emb");
    const int V0 = cfg.V0;
    Mat hb = zeros(D::B, V0);
    for (int col = 0; col < V0; ++col) {
        // Spreads each encoder frame over the mel frames it came from, and the embedding tells
        // these apart. With a factor of 4, mel frame 10 takes encoder frame 2 and sub-frame 2.
        const int t = col / D::factor, s = col % D::factor;
        for (int b = 0; b < D::B; ++b) hb.at(b, col) = ep.at(b, t) + emb[static_cast<size_t>(b + D::B * s)];
    }
    Mat melv = zeros(D::M, V0);
    for (int t = 0; t < V0; ++t) {
        // Swaps the axes, since conv1d expects features in rows, and drops the padded frames.
        for (int m = 0; m < D::M; ++m) melv.at(m, t) = mel.at(t, m);
    }
    const Mat mp = conv1d(w("ts.boundary.mel_proj.weight"), w("ts.boundary.mel_proj.bias"), melv, D::Km, D::B,
                          (D::Km - 1) / 2, 1);
    out["wbh.mel_proj"] = mp;
    hb = add(hb, mp);
    for (size_t j = 0; j < cfg.dilations.size(); ++j) {
        const std::string p = fmt("ts.boundary.blocks.%d.", static_cast<int>(j));
        // Group norm with a single group: one mean and one variance over all rows and frames
        // together, with the variance divided by the full count. The weight and bias are still per
        // row.
        double mean = 0.0, var = 0.0;
        for (double v : hb.v) mean += v;
        mean /= static_cast<double>(hb.v.size());
        for (double v : hb.v) var += (v - mean) * (v - mean);
        var /= static_cast<double>(hb.v.size());
        Mat n = hb;
        const auto &nw = w(p + "norm.weight");
        const auto &nb = w(p + "norm.bias");
        for (int t = 0; t < V0; ++t) {
            for (int b = 0; b < D::B; ++b) {
                n.at(b, t) = (hb.at(b, t) - mean) / std::sqrt(var + cfg.gn_eps) * nw[static_cast<size_t>(b)] +
                             nb[static_cast<size_t>(b)];
            }
        }
        const int d = cfg.dilations[j];
        // The pad grows with the dilation, so the output has V0 frames and can be added back to
        // hb.
        Mat c = conv1d(w(p + "conv.weight"), w(p + "conv.bias"), n, D::Kb, D::B, d * (D::Kb / 2), d);
        // The exact GELU through erf; the tanh approximation would differ slightly and show up in
        // close comparisons.
        for (double &v : c.v) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        c = linear(w(p + "pw.weight"), &w(p + "pw.bias"), c, D::B);
        hb = add(hb, c);
        out["wbh.block." + std::to_string(j) + ".out"] = hb;
    }
    out["wbh.logits"] = linear(w("ts.boundary.classifier.weight"), &w("ts.boundary.classifier.bias"), hb, 2);
    return out;
}

namespace {

// The single-vector form of linear, without a bias. The input width again comes from x, so its
// length must match the weight.
std::vector<double> matvec(const std::vector<float> &w, const std::vector<double> &x, int out) {
    const int in = static_cast<int>(x.size());
    std::vector<double> y(static_cast<size_t>(out), 0.0);
    for (int o = 0; o < out; ++o) {
        for (int i = 0; i < in; ++i) y[o] += static_cast<double>(w[static_cast<size_t>(o) * in + i]) * x[i];
    }
    return y;
}

// RMS norm of x[offset, offset + n) with weight w.
std::vector<double> rms_part(const std::vector<double> &x, const std::vector<float> &w, int offset, int n) {
    // Works on a copy of the slice, so one projected vector can be cut into heads one after
    // another. The weight is indexed from 0 for every slice and is therefore shared by the heads.
    std::vector<double> y(x.begin() + offset, x.begin() + offset + n);
    double ss = 0.0;
    for (double v : y) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / n + 1e-5);
    for (int i = 0; i < n; ++i) y[i] *= inv * w[static_cast<size_t>(i)];
    return y;
}

// Pairs elements as rope_rows does, but takes the length from the vector and uses a fixed base of
// 10000 in place of a configured one.
void rope_decoder(std::vector<double> &x, int pos) {
    const int h = static_cast<int>(x.size()), half = h / 2;
    std::vector<double> r(x.size());
    for (int i = 0; i < h; ++i) {
        const double a = pos / std::pow(10000.0, 2.0 * (i % half) / h);
        r[i] = x[i] * std::cos(a) + (i < half ? -x[i + half] : x[i - half]) * std::sin(a);
    }
    x = r;
}

using Rows = std::vector<std::vector<double>>;

// Attention of one query over all the keys given. There is no mask, so the caller decides what is
// visible by what it puts in the lists, and there must be at least one key.
std::vector<double> attend(const std::vector<double> &q, const Rows &keys, const Rows &vals) {
    const size_t h = q.size();
    std::vector<double> s(keys.size());
    double mx = -std::numeric_limits<double>::infinity(), sum = 0.0;
    for (size_t j = 0; j < keys.size(); ++j) {
        double d = 0.0;
        for (size_t i = 0; i < h; ++i) d += q[i] * keys[j][i];
        s[j] = d / std::sqrt(static_cast<double>(h));
        mx = std::max(mx, s[j]);
    }
    for (double &x : s) sum += (x = std::exp(x - mx));
    std::vector<double> o(h, 0.0);
    for (size_t j = 0; j < keys.size(); ++j) {
        for (size_t i = 0; i < h; ++i) o[i] += s[j] / sum * vals[j][i];
    }
    return o;
}

} // namespace

// Applies the length formula once for each of the two strided stages. With a kernel of 3 and a
// stride of 2, 10 mel frames become 5 and then 3.
int reference_valid_length(int V0) { return stage_len(stage_len(V0)); }

// Feeds the tokens one position at a time and returns a column of logits for each. Keys and values
// of earlier positions are kept for the length of the call, so no position can see a later one.
Mat reference_decoder(const std::map<std::string, TensorValues> &weights, const Mat &enc,
                      const std::vector<int32_t> &tokens) {
    const W w{weights};
    const int n = static_cast<int>(tokens.size()), h = D::Dhd, H = D::Dh, G = D::Dkv, Tc = enc.cols;
    // The vocabulary size is read from the embedding, which also serves as the output matrix.
    const int V = static_cast<int>(weights.at("dec.embed.token.weight").ne[1]);
    const auto &emb = w("dec.embed.token.weight");
    // Per layer: cross keys and values per head and frame; self keys and values per kv head and position.
    std::vector<std::vector<Rows>> ck(D::dec_layers), cv(D::dec_layers), sk(D::dec_layers), sv(D::dec_layers);
    for (int l = 0; l < D::dec_layers; ++l) {
        const std::string p = fmt("dec.blocks.%d.", l);
        ck[l].assign(H, Rows{});
        cv[l].assign(H, Rows{});
        sk[l].assign(G, Rows{});
        sv[l].assign(G, Rows{});
        for (int t = 0; t < Tc; ++t) {
            std::vector<double> e(static_cast<size_t>(D::D));
            for (int i = 0; i < D::D; ++i) e[i] = enc.at(i, t);
            // The memory does not change while decoding, so cross keys and values are computed
            // once per layer ahead of the token loop. The keys are normalised but not rotated, as
            // are the cross queries.
            const auto k = matvec(w(p + "cross_attn.k.weight"), e, H * h);
            const auto v = matvec(w(p + "cross_attn.v.weight"), e, H * h);
            for (int hh = 0; hh < H; ++hh) {
                ck[l][hh].push_back(rms_part(k, w(p + "cross_attn.k_norm.weight"), hh * h, h));
                cv[l][hh].push_back(std::vector<double>(v.begin() + hh * h, v.begin() + (hh + 1) * h));
            }
        }
    }
    Mat out = zeros(V, n);
    for (int pos = 0; pos < n; ++pos) {
        // Start of the token's row in the embedding. Ids must lie between 0 and V - 1, since the
        // range is not checked.
        const size_t row = static_cast<size_t>(tokens[pos]) * D::D;
        std::vector<double> x(emb.begin() + static_cast<std::ptrdiff_t>(row),
                              emb.begin() + static_cast<std::ptrdiff_t>(row + D::D));
        for (int l = 0; l < D::dec_layers; ++l) {
            const std::string p = fmt("dec.blocks.%d.", l);
            const auto t = rms_part(x, w(p + "norm_self.weight"), 0, D::D);
            const auto q = matvec(w(p + "self_attn.q.weight"), t, H * h);
            const auto k = matvec(w(p + "self_attn.k.weight"), t, G * h);
            const auto v = matvec(w(p + "self_attn.v.weight"), t, G * h);
            // The keys and values of this position are stored before any query runs, because a
            // token also attends to itself. At position 0 the lists would otherwise be empty.
            for (int g = 0; g < G; ++g) {
                auto kh = rms_part(k, w(p + "self_attn.k_norm.weight"), g * h, h);
                rope_decoder(kh, pos);
                sk[l][g].push_back(kh);
                sv[l][g].push_back(std::vector<double>(v.begin() + g * h, v.begin() + (g + 1) * h));
            }
            std::vector<double> att;
            for (int hh = 0; hh < H; ++hh) {
                auto qh = rms_part(q, w(p + "self_attn.q_norm.weight"), hh * h, h);
                rope_decoder(qh, pos);
                // Several query heads share one key/value head: with H = 4 and G = 2, heads 0 and
                // 1 use group 0 and heads 2 and 3 use group 1. This needs H to be a multiple of G.
                const auto o = attend(qh, sk[l][hh / (H / G)], sv[l][hh / (H / G)]);
                att.insert(att.end(), o.begin(), o.end());
            }
            auto y = matvec(w(p + "self_attn.out.weight"), att, D::D);
            for (int i = 0; i < D::D; ++i) x[i] += y[i];
            const auto c = rms_part(x, w(p + "norm_cross.weight"), 0, D::D);
            const auto cq = matvec(w(p + "cross_attn.q.weight"), c, H * h);
            att.clear();
            for (int hh = 0; hh < H; ++hh) {
                const auto o = attend(rms_part(cq, w(p + "cross_attn.q_norm.weight"), hh * h, h), ck[l][hh], cv[l][hh]);
                att.insert(att.end(), o.begin(), o.end());
            }
            y = matvec(w(p + "cross_attn.out.weight"), att, D::D);
            for (int i = 0; i < D::D; ++i) x[i] += y[i];
            const auto f = rms_part(x, w(p + "norm_ff.weight"), 0, D::D);
            const auto gate = matvec(w(p + "ffn.gate_proj.weight"), f, D::Fd);
            const auto up = matvec(w(p + "ffn.up_proj.weight"), f, D::Fd);
            std::vector<double> sw(static_cast<size_t>(D::Fd));
            for (int i = 0; i < D::Fd; ++i) sw[i] = silu(gate[i]) * up[i];
            y = matvec(w(p + "ffn.down_proj.weight"), sw, D::D);
            for (int i = 0; i < D::D; ++i) x[i] += y[i];
        }
        const auto fin = rms_part(x, w("dec.final_norm.weight"), 0, D::D);
        // The output layer is the embedding itself, so a token's logit is the dot product of its
        // row with the normalised state.
        const auto logits = matvec(emb, fin, V);
        for (int vv = 0; vv < V; ++vv) out.at(vv, pos) = logits[vv];
    }
    return out;
}

// Picks the best token at each step and records the smallest lead it had over the runner-up. A
// wide margin tells a test that small rounding differences in the engine cannot change the text.
// The whole sequence is decoded again at every step, which is slow but keeps no state.
ReferenceGreedy reference_greedy(const std::map<std::string, TensorValues> &w, const Mat &enc,
                                 const std::vector<int32_t> &prompt, int32_t eos, int n_ctx) {
    ReferenceGreedy r;
    r.min_margin = std::numeric_limits<double>::infinity();
    std::vector<int32_t> seq = prompt;
    while (true) {
        const Mat logits = reference_decoder(w, enc, seq);
        const int last = logits.cols - 1;
        int best = 0;
        // The strict comparison keeps the lowest id when two logits are equal; the margin is then
        // 0.
        for (int v = 1; v < logits.rows; ++v) best = logits.at(v, last) > logits.at(best, last) ? v : best;
        double second = -std::numeric_limits<double>::infinity();
        for (int v = 0; v < logits.rows; ++v) {
            if (v != best) second = std::max(second, logits.at(v, last));
        }
        r.min_margin = std::min(r.min_margin, logits.at(best, last) - second);
        // The end token's own margin has already been counted, but the token is not added to the
        // generated ids.
        if (best == eos) {
            r.ended = true;
            break;
        }
        r.generated.push_back(best);
        seq.push_back(best);
        // Checked after adding a token, so prompt and output together reach n_ctx at most: a
        // prompt of 4 with n_ctx = 6 yields up to 2 tokens. The first step runs even if the prompt
        // fills the limit by itself.
        if (prompt.size() + r.generated.size() >= static_cast<size_t>(n_ctx)) break;
    }
    return r;
}

// Runs the encoder with the default configuration, apart from the two lengths, and keeps the
// projected output that the decoder attends to.
Mat reference_memory(const std::map<std::string, TensorValues> &w, const Mat &mel, int V0) {
    ReferenceConfig cfg;
    cfg.T0 = mel.rows;
    cfg.V0 = V0;
    const auto stages = reference_encoder(w, mel, cfg);
    const Mat &all = stages.at("enc_dec_proj.out");
    // Padding frames are cut off here because reference_decoder has no mask for the memory and
    // would attend to every column it is given.
    const int Tv = reference_valid_length(V0);
    Mat m = zeros(all.rows, Tv);
    for (int t = 0; t < Tv; ++t) {
        for (int r = 0; r < all.rows; ++r) m.at(r, t) = all.at(r, t);
    }
    return m;
}

} // namespace tolva::test::cohere_v2
