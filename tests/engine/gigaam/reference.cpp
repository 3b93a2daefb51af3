#include "reference.h"

#include <cmath>

namespace tolva::test::gigaam {

namespace ref = tolva::test::reference;
using ref::Host;
using ref::Seq;
using ref::Vec;

namespace {

// Rotary positions in the NeoX layout (pairs i and i + hd/2), base 5000, on every head of a frame.
Vec rotate(const Vec &x, int64_t heads, int64_t t) {
    const int64_t hd = static_cast<int64_t>(x.size()) / heads, half = hd / 2;
    Vec y = x;
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < half; ++i) {
            const double theta = t * std::pow(5000.0, -2.0 * i / hd);
            const double a = x[static_cast<size_t>(h * hd + i)], b = x[static_cast<size_t>(h * hd + i + half)];
            y[static_cast<size_t>(h * hd + i)] = a * std::cos(theta) - b * std::sin(theta);
            y[static_cast<size_t>(h * hd + i + half)] = a * std::sin(theta) + b * std::cos(theta);
        }
    }
    return y;
}

Seq self_attention(const ref::Lookup<std::map<std::string, TensorValues>> &at, const std::string &p, const Seq &a,
                   int64_t heads) {
    const int64_t D = a.C, T = a.T, hd = D / heads;
    Seq q = ref::zeros(D, T, 1), k = ref::zeros(D, T, 1), v = ref::zeros(D, T, 1);
    for (int64_t t = 0; t < T; ++t) {
        const Vec x = ref::frame(a, t, 0);
        const Vec r = rotate(x, heads, t);
        const Vec qt = ref::linear(at.at(p + "attn.linear_q.weight"), at(p + "attn.linear_q.bias"), r);
        const Vec kt = ref::linear(at.at(p + "attn.linear_k.weight"), at(p + "attn.linear_k.bias"), r);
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
            double mx = -1e300;
            for (int64_t j = 0; j < T; ++j) {
                double dot = 0;
                for (int64_t c = 0; c < hd; ++c) dot += q.at(h * hd + c, i, 0) * k.at(h * hd + c, j, 0);
                s[static_cast<size_t>(j)] = dot * scale;
                mx = std::max(mx, dot * scale);
            }
            double sum = 0;
            for (double &e : s) sum += (e = std::exp(e - mx));
            for (int64_t c = 0; c < hd; ++c) {
                double acc = 0;
                for (int64_t j = 0; j < T; ++j) acc += s[static_cast<size_t>(j)] / sum * v.at(h * hd + c, j, 0);
                o.at(h * hd + c, i, 0) = acc;
            }
        }
    }
    return ref::map_frames(o, D, [&](const Vec &f) {
        return ref::linear(at.at(p + "attn.linear_out.weight"), at(p + "attn.linear_out.bias"), f);
    });
}

Seq relu_conv(const Seq &x, const Host &k, const Host &b, int64_t OC, int K) {
    Seq y = ref::conv1d(x, k, &b, OC, K, 2, (K - 1) / 2);
    for (double &e : y.v) e = std::max(e, 0.0);
    return y;
}

} // namespace

Seq encoder_reference(const std::map<std::string, TensorValues> &w, const Dims &d, const std::vector<float> &mel,
                      int64_t T, std::vector<Seq> *stages) {
    const ref::Lookup<std::map<std::string, TensorValues>> at{w};
    Seq x = ref::zeros(d.mels, T, 1);
    for (int64_t m = 0; m < d.mels; ++m)
        for (int64_t t = 0; t < T; ++t) x.at(m, t, 0) = mel[static_cast<size_t>(m * T + t)];
    x = relu_conv(x, at.at("enc.pre_encode.conv.0.weight"), at.at("enc.pre_encode.conv.0.bias"), d.d, d.subs_kernel);
    x = relu_conv(x, at.at("enc.pre_encode.conv.2.weight"), at.at("enc.pre_encode.conv.2.bias"), d.d, d.subs_kernel);
    if (stages != nullptr) stages->push_back(x);
    for (int i = 0; i < d.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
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
        x = norm(ref::macaron_ff(x3, ff("ff2", "norm_ff2")), "norm_out");
        if (stages != nullptr) stages->push_back(x);
    }
    return x;
}

namespace {

double sig(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// Row-major rows x cols times v.
Vec matvec(const std::vector<float> &m, const Vec &v, size_t rows) {
    Vec out(rows, 0.0);
    const size_t cols = v.size();
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) out[r] += m[r * cols + c] * v[c];
    return out;
}

} // namespace

void rnnt_reference(const transcribe::gigaam::HostDecoderWeights &w, const transcribe::gigaam::GigaamHParams &hp,
                    const std::vector<float> &enc, int32_t T, int32_t max_symbols, std::vector<int32_t> &ids,
                    std::vector<int32_t> &frames) {
    ids.clear();
    frames.clear();
    const size_t H = static_cast<size_t>(hp.pred_hidden), J = static_cast<size_t>(hp.joint_hidden);
    const size_t V = static_cast<size_t>(hp.joint_num_classes), D = static_cast<size_t>(hp.d_model);
    const size_t L = w.lstm_wx.size();
    std::vector<Vec> h(L, Vec(H, 0.0)), c(L, Vec(H, 0.0));
    Vec input(H, 0.0);
    for (int32_t t = 0; t < T; ++t) {
        const Vec x(enc.begin() + static_cast<ptrdiff_t>(t * D), enc.begin() + static_cast<ptrdiff_t>((t + 1) * D));
        Vec e = matvec(w.joint_enc_w, x, J);
        for (size_t j = 0; j < J; ++j) e[j] += w.joint_enc_b[j];
        for (int32_t symbols = 0; symbols < max_symbols; ++symbols) {
            std::vector<Vec> nh = h, nc = c;
            Vec in = input;
            for (size_t l = 0; l < L; ++l) {
                const Vec gx = matvec(w.lstm_wx[l], in, 4 * H), gh = matvec(w.lstm_wh[l], h[l], 4 * H);
                for (size_t u = 0; u < H; ++u) {
                    const auto g = [&](size_t k) { return gx[k * H + u] + gh[k * H + u] + w.lstm_bias[l][k * H + u]; };
                    nc[l][u] = sig(g(1)) * c[l][u] + sig(g(0)) * std::tanh(g(2));
                    nh[l][u] = sig(g(3)) * std::tanh(nc[l][u]);
                }
                in = nh[l];
            }
            Vec p = matvec(w.joint_pred_w, nh[L - 1], J);
            Vec z(J);
            for (size_t j = 0; j < J; ++j) z[j] = std::max(e[j] + p[j] + w.joint_pred_b[j], 0.0);
            Vec logits = matvec(w.joint_out_w, z, V);
            size_t best = 0;
            for (size_t k = 0; k < V; ++k) {
                logits[k] += w.joint_out_b[k];
                if (logits[k] > logits[best]) best = k;
            }
            if (best == V - 1) break;
            ids.push_back(static_cast<int32_t>(best));
            frames.push_back(t);
            h = nh;
            c = nc;
            input.assign(w.pred_embed.begin() + static_cast<ptrdiff_t>(best * H),
                         w.pred_embed.begin() + static_cast<ptrdiff_t>((best + 1) * H));
        }
    }
}

} // namespace tolva::test::gigaam
