/*
 * Runs a pre-norm decoder stack in plain double arithmetic. An input row passes through project,
 * attend and finish in each layer, and finish updates the row in place so that the next layer
 * starts from its result. feed keeps each layer's keys and values and moves pos_ on by one, so
 * rows have to be fed in sequence order. feed_unmasked shares pos_ but works on keys and values
 * local to the call. logits applies the final norm itself and leaves the state unchanged.
 */
#include "causal_lm_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace tolva::test::reference {

Vec rms_norm(const Vec &x, size_t off, size_t n, const Host *w, double eps) {
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
    // With a positive eps inside the root, a slice of zeros gives zeros and not a division by
    // zero.
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    Vec y(n);
    for (size_t i = 0; i < n; ++i) y[i] = x[off + i] * r * (w == nullptr ? 1.0 : (*w)[i]);
    return y;
}

void rope_neox(Vec &x, size_t off, int64_t pos, int hd, double theta) {
    for (int i = 0; i < hd / 2; ++i) {
        const double a = static_cast<double>(pos) * std::pow(theta, -2.0 * i / hd);
        // Both values of the pair are read before either is written, as each output needs both old
        // ones. With hd = 8, i = 1 pairs elements 1 and 5.
        const double x0 = x[off + i], x1 = x[off + i + hd / 2];
        x[off + i] = x0 * std::cos(a) - x1 * std::sin(a);
        x[off + i + hd / 2] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

DecoderReference::DecoderReference(DecoderShape shape, std::vector<DecoderLayerWeights> layers,
                                   const Host *output_norm, const Host *token_embd, int64_t vocab, const Host *head)
    : s_(shape), layers_(std::move(layers)), output_norm_(output_norm), token_embd_(token_embd),
      head_(head != nullptr ? head : token_embd), vocab_(vocab),
      keys_(layers_.size()), values_(layers_.size()) {}

Vec DecoderReference::project(size_t l, const Vec &x, int64_t pos, Vec &k, Vec &v) const {
    const DecoderLayerWeights &w = layers_[l];
    const int hd = s_.head_dim;
    const Vec h = rms_norm(x, 0, static_cast<size_t>(s_.n_embd), w.attn_norm, s_.rms_eps);
    Vec q = linear(*w.wq, nullptr, h);
    k = linear(*w.wk, nullptr, h);
    v = linear(*w.wv, nullptr, h);
    // The norm has to come before the rotation: its weights scale single coordinates, which the
    // rotation then mixes. One weight vector of head_dim values serves every head.
    const auto norm_and_rotate = [&](Vec &t, int heads, const Host *norm) {
        for (int hh = 0; hh < heads; ++hh) {
            const size_t off = static_cast<size_t>(hh) * hd;
            if (norm != nullptr) {
                const Vec n = rms_norm(t, off, hd, norm, s_.rms_eps);
                std::copy(n.begin(), n.end(), t.begin() + static_cast<std::ptrdiff_t>(off));
            }
            rope_neox(t, off, pos, hd, s_.rope_theta);
        }
    };
    norm_and_rotate(q, s_.n_head, w.q_norm);
    norm_and_rotate(k, s_.n_kv_head, w.k_norm);
    return q;
}

Vec DecoderReference::attend(const Vec &q, const std::vector<Vec> &keys, const std::vector<Vec> &values, size_t first,
                             size_t end) const {
    const int H = s_.n_head, Hk = s_.n_kv_head, hd = s_.head_dim;
    const double scale = s_.attn_scale > 0 ? s_.attn_scale : 1.0 / std::sqrt(static_cast<double>(hd));
    Vec att(static_cast<size_t>(H) * hd, 0.0);
    for (int hh = 0; hh < H; ++hh) {
        // With 4 query heads and 2 key heads, heads 0 and 1 read key head 0, and heads 2 and 3
        // read key head 1. H has to be a multiple of Hk.
        const int kh = hh / (H / Hk);
        Vec sc(end - first);
        double mx = -1e300;
        for (size_t j = first; j < end; ++j) {
            double d = 0;
            for (int i = 0; i < hd; ++i) d += q[hh * hd + i] * keys[j][kh * hd + i];
            sc[j - first] = d * scale;
            mx = std::max(mx, sc[j - first]);
        }
        double z = 0;
        // Taking off the maximum makes the largest term exp(0) = 1, so nothing overflows and z is
        // at least 1.
        for (double &e : sc) z += (e = std::exp(e - mx));
        for (size_t j = first; j < end; ++j)
            for (int i = 0; i < hd; ++i) att[hh * hd + i] += sc[j - first] / z * values[j][kh * hd + i];
    }
    return att;
}

void DecoderReference::finish(size_t l, Vec &x, const Vec &att) const {
    const DecoderLayerWeights &w = layers_[l];
    const int E = s_.n_embd;
    const Vec o = linear(*w.wo, nullptr, att);
    for (int i = 0; i < E; ++i) x[i] += s_.residual_scale * o[i];
    Vec f = rms_norm(x, 0, E, w.ffn_norm, s_.rms_eps);
    if (w.ffn_scale != nullptr)
        for (int i = 0; i < E; ++i) f[i] *= (*w.ffn_scale)[i];
    Vec g, u;
    if (w.gate_up != nullptr) {
        const Vec gu = linear(*w.gate_up, nullptr, f);
        g.assign(gu.begin(), gu.begin() + s_.n_ff);
        u.assign(gu.begin() + s_.n_ff, gu.end());
    } else {
        g = linear(*w.gate, nullptr, f);
        u = linear(*w.up, nullptr, f);
    }
    Vec a(g.size());
    for (size_t i = 0; i < g.size(); ++i) a[i] = silu(g[i]) * u[i];
    const Vec d = linear(*w.down, nullptr, a);
    for (int i = 0; i < E; ++i) x[i] += s_.residual_scale * d[i];
}

Vec DecoderReference::feed(const Vec &input) {
    Vec x = input;
    for (size_t l = 0; l < layers_.size(); ++l) {
        Vec k, v;
        const Vec q = project(l, x, pos_, k, v);
        // Stored before attend runs, so that the query also sees its own position.
        keys_[l].push_back(std::move(k));
        values_[l].push_back(std::move(v));
        const size_t n = keys_[l].size();
        // window = 4 with n = 6 gives first = 2, so the query sees positions 2 to 5; older entries
        // stay stored but unread.
        const size_t first = s_.window > 0 && n > static_cast<size_t>(s_.window) ? n - static_cast<size_t>(s_.window) : 0;
        finish(l, x, attend(q, keys_[l], values_[l], first, n));
    }
    ++pos_;
    return x;
}

std::vector<Vec> DecoderReference::feed_unmasked(const std::vector<Vec> &rows) {
    std::vector<Vec> xs = rows;
    const size_t n = xs.size();
    for (size_t l = 0; l < layers_.size(); ++l) {
        std::vector<Vec> qs(n), ks(n), vs(n);
        // Every row's key and value must exist before the first attend, because row 0 also looks
        // at the last row.
        for (size_t t = 0; t < n; ++t) qs[t] = project(l, xs[t], pos_ + static_cast<int64_t>(t), ks[t], vs[t]);
        for (size_t t = 0; t < n; ++t) finish(l, xs[t], attend(qs[t], ks, vs, 0, n));
    }
    pos_ += static_cast<int64_t>(n);
    return xs;
}

Vec DecoderReference::logits(const Vec &h) const {
    return linear(*head_, nullptr, rms_norm(h, 0, static_cast<size_t>(s_.n_embd), output_norm_, s_.rms_eps));
}

Vec DecoderReference::embedding(int32_t id) const {
    const size_t E = static_cast<size_t>(s_.n_embd);
    // id has to name an existing row: with E = 32, id 3 copies elements 96 to 127.
    return Vec(token_embd_->begin() + static_cast<std::ptrdiff_t>(id * E), token_embd_->begin() + static_cast<std::ptrdiff_t>((id + 1) * E));
}

} // namespace tolva::test::reference
