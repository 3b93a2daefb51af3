/*
 * Runs a small streaming audio network in plain double loops, one frame per call to step. A step
 * turns samples into log-mel and energy features, joins them to the previous frame's features, and
 * sends the mix through the trunk layers and then the speech and turn heads. Sample context,
 * previous features, convolution rows, recurrent state, attention caches, position and speech
 * probability all carry over between calls, so one object must be fed one stream in order, and a
 * new stream needs a new object.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tolva::test::zuzu {

namespace {

using Vec = std::vector<double>;

// A very negative x makes the exponential infinite, and the quotient then goes to zero rather than
// to not-a-number.
double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
// Past 20 the true value exceeds x by about 2e-9 at most, and returning x also avoids overflow in
// exp.
double softplus(double x) { return x > 20.0 ? x : std::log1p(std::exp(x)); }

// Divides a slice by its root mean square, so {3, 4} has mean square 12.5 and becomes about {0.85,
// 1.13}. The eps under the root keeps an all-zero slice at zero. The caller must keep from + n
// within x.
Vec rms(const Vec &x, size_t from, size_t n, double eps) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += x[from + i] * x[from + i];
    const double k = 1.0 / std::sqrt(s / double(n) + eps);
    Vec out(n);
    for (size_t i = 0; i < n; ++i) out[i] = x[from + i] * k;
    return out;
}

} // namespace

void textbook_dft(const std::vector<double> &x, std::vector<double> &re, std::vector<double> &im) {
    const size_t n = x.size();
    // exp(-2 pi i jk / n) depends on jk mod n only: one table of the n angles.
    std::vector<double> c(n), s(n);
    for (size_t m = 0; m < n; ++m) {
        c[m] = std::cos(2.0 * M_PI * double(m) / double(n));
        s[m] = std::sin(2.0 * M_PI * double(m) / double(n));
    }
    // The outputs are cleared before x is read, so neither may be the same vector as x.
    re.assign(n, 0.0);
    im.assign(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        for (size_t j = 0; j < n; ++j) {
            re[k] += x[j] * c[(j * k) % n];
            im[k] -= x[j] * s[(j * k) % n];
        }
    }
}

// Only a reference to the weights is kept, so the map must outlive this object. The context length
// lets the last window of a step end on the newest sample: with n_fft 400, hop 160 and frame 320,
// 240 kept samples plus 320 new ones hold windows starting at 0 and 160.
Reference::Reference(const Weights &w, const Dims &d) : w_(w), d_(d) {
    context_.assign(static_cast<size_t>(d.n_fft - d.hop), 0.0);
    prev_features_.assign(static_cast<size_t>(d.step_features()), 0.0);
    conv_state_.resize(d.layers.size());
    ssm_state_.resize(d.layers.size());
    // Convolution and recurrent state are indexed by layer number, with empty slots for attention
    // layers, while attn_ is packed and holds attention layers only.
    for (size_t i = 0; i < d.layers.size(); ++i) {
        if (d.layers[i] == "mamba") {
            conv_state_[i].assign(static_cast<size_t>((d.kernel - 1) * d.conv_dim()), 0.0);
            ssm_state_[i].assign(static_cast<size_t>(d.d_inner() * d.state), 0.0);
        } else {
            attn_.emplace_back();
        }
    }
    attn_.emplace_back();
    attn_.emplace_back();
}

// Weights lie in rows of ne[0] inputs, and the output width follows from the total: 12 values with
// ne[0] = 4 give 3 outputs. A wrong input width throws here, and an unknown name throws from at().
Vec Reference::linear(const std::string &name, const Vec &x) const {
    const TensorValues &t = w_.at(name);
    const size_t in = static_cast<size_t>(t.ne[0]), out = static_cast<size_t>(t.values.size()) / in;
    if (x.size() != in) throw std::runtime_error("reference: width of " + name);
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; ++o)
        for (size_t i = 0; i < in; ++i) y[o] += double(t.values[o * in + i]) * x[i];
    return y;
}

Vec Reference::norm(const std::string &name, const Vec &x) const {
    Vec y = rms(x, 0, x.size(), 1e-6);
    const auto &g = w_.at(name).values;
    for (size_t i = 0; i < y.size(); ++i) y[i] *= g[i];
    return y;
}

// Normalises its own input and returns only the change; the caller adds it to x.
Vec Reference::mlp(const std::string &p, const Vec &x, int64_t) {
    const Vec n = norm(p + ".norm_mlp.weight", x);
    Vec g = linear(p + ".mlp.gate.weight", n);
    const Vec u = linear(p + ".mlp.up.weight", n);
    for (size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
    return linear(p + ".mlp.down.weight", g);
}

Vec Reference::attention(const std::string &p, const Vec &x, const AttnDims &a, Attn &cache) {
    const size_t h = size_t(a.heads), k = size_t(a.kv_heads), A = size_t(a.head_dim), half = A / 2;
    // The projection holds h queries, then k keys, then k values, each A wide.
    const Vec qkv = linear(p + ".attn.qkv.weight", norm(p + ".norm_attn.weight", x));
    const auto &freqs = w_.at("rope.freqs").values;
    auto head = [&](size_t from, const std::string &norm_name) {
        Vec v = rms(qkv, from, A, 1e-6);
        const auto &g = w_.at(norm_name).values;
        for (size_t i = 0; i < A; ++i) v[i] *= g[i];
        Vec r(A);
        // Element i is rotated together with element i + half, not with its neighbour. The cosine
        // and sine are rounded to single precision first, so removing the casts would shift the
        // results slightly.
        for (size_t i = 0; i < half; ++i) {
            const double angle = double(position_) * double(freqs[i]);
            const double c = double(float(std::cos(angle))), s = double(float(std::sin(angle)));
            r[i] = v[i] * c - v[i + half] * s;
            r[i + half] = v[i + half] * c + v[i] * s;
        }
        return r;
    };
    Vec keys, values;
    for (size_t j = 0; j < k; ++j) {
        // Keys are cached already rotated by their own position, so later frames must not rotate
        // them again. Values are stored without norm or rotation.
        const Vec kh = head((h + j) * A, p + ".attn.k_norm.weight");
        keys.insert(keys.end(), kh.begin(), kh.end());
        values.insert(values.end(), qkv.begin() + long((h + k + j) * A), qkv.begin() + long((h + k + j + 1) * A));
    }
    cache.keys.push_back(keys);
    cache.values.push_back(values);
    const size_t now = cache.keys.size() - 1;
    // The window counts the current frame: with window 4, now = 9 reads positions 6 to 9, and now
    // = 2 reads 0 to 2. It must be at least 1, or there would be no score to take a maximum of.
    const size_t first = now + 1 >= size_t(a.window) ? now + 1 - size_t(a.window) : 0;
    Vec y(h * A, 0.0);
    for (size_t j = 0; j < h; ++j) {
        const Vec q = head(j * A, p + ".attn.q_norm.weight");
        // Neighbouring query heads share a key head: with h = 8 and k = 2, heads 0 to 3 use 0 and
        // heads 4 to 7 use 1.
        const size_t g = j * k / h;
        Vec scores;
        for (size_t t = first; t <= now; ++t) {
            double s = 0.0;
            for (size_t i = 0; i < A; ++i) s += q[i] * cache.keys[t][g * A + i];
            scores.push_back(s / std::sqrt(double(A)));
        }
        // Subtracting the largest score makes the largest exponential 1, so nothing overflows and
        // the weights do not change.
        const double top = *std::max_element(scores.begin(), scores.end());
        double sum = 0.0;
        for (double &s : scores) sum += (s = std::exp(s - top));
        for (size_t t = first; t <= now; ++t)
            for (size_t i = 0; i < A; ++i) y[j * A + i] += scores[t - first] / sum * cache.values[t][g * A + i];
        if (a.xsa) {
            double dot = 0.0, len = 0.0;
            for (size_t i = 0; i < A; ++i) {
                dot += y[j * A + i] * values[g * A + i];
                len += values[g * A + i] * values[g * A + i];
            }
            // Scaled projection of the head's output on this frame's own value. For output (2, 1),
            // value (2, 0) and alpha 1, c is 1 and (0, 1) remains. The floor keeps a zero value
            // vector from dividing by zero.
            const double c = dot / std::max(len, 1e-12) * a.xsa_alpha;
            for (size_t i = 0; i < A; ++i) y[j * A + i] -= c * values[g * A + i];
        }
    }
    return linear(p + ".attn.out.weight", y);
}

Vec Reference::mamba(const std::string &p, const Vec &x, size_t layer) {
    const size_t Di = size_t(d_.d_inner()), Cd = size_t(d_.conv_dim()), H = size_t(d_.ssm_heads()),
                 P = size_t(d_.mamba_head), G = size_t(d_.groups), N = size_t(d_.state), K = size_t(d_.kernel);
    // The projection is split into Di gate values, Cd convolution inputs and H raw step sizes.
    const Vec zx = linear(p + ".ssm.in.weight", norm(p + ".norm_mix.weight", x));
    Vec &cs = conv_state_[layer];
    // Rows of the convolution's input, oldest first: the K - 1 kept rows, then this frame's.
    std::vector<Vec> rows;
    for (size_t r = 0; r + 1 < K; ++r) rows.emplace_back(cs.begin() + long(r * Cd), cs.begin() + long((r + 1) * Cd));
    rows.emplace_back(zx.begin() + long(Di), zx.begin() + long(Di + Cd));
    const auto &cw = w_.at(p + ".ssm.conv1d.weight").values;
    const auto &cb = w_.at(p + ".ssm.conv1d.bias").values;
    Vec xc(Cd);
    for (size_t ch = 0; ch < Cd; ++ch) {
        double s = cb[ch];
        for (size_t i = 0; i < K; ++i) s += rows[i][ch] * cw[ch * K + i];
        xc[ch] = silu(s);
    }
    // Drops the oldest row and keeps this frame's as the newest. The rows are copies, so
    // overwriting the state here cannot disturb them.
    for (size_t r = 0; r + 1 < K; ++r) std::copy(rows[r + 1].begin(), rows[r + 1].end(), cs.begin() + long(r * Cd));
    const auto &A = w_.at(p + ".ssm.a").values;
    const auto &D = w_.at(p + ".ssm.d").values;
    const auto &dtb = w_.at(p + ".ssm.dt.bias").values;
    Vec &st = ssm_state_[layer];
    Vec y(Di);
    for (size_t hd = 0; hd < H; ++hd) {
        const double dt = softplus(zx[Di + Cd + hd] + dtb[hd]);
        // The stored a is used without a sign change, so the state decays only where it is
        // negative.
        const double decay = std::exp(dt * A[hd]);
        // H must be a multiple of G, or the last heads would get a group number past G - 1.
        const size_t g = hd / (H / G);
        for (size_t pi = 0; pi < P; ++pi) {
            const double xv = xc[hd * P + pi];
            double out = 0.0;
            for (size_t n = 0; n < N; ++n) {
                double &s = st[(hd * P + pi) * N + n];
                // After its first Di values, xc holds G blocks of N input factors, then G blocks
                // of N output factors. The state is updated before it is read, so this frame
                // already counts in its own output.
                s = s * decay + dt * xv * xc[Di + g * N + n];
                out += s * xc[Di + G * N + g * N + n];
            }
            y[hd * P + pi] = out + D[hd] * xv;
        }
    }
    for (size_t i = 0; i < Di; ++i) y[i] *= silu(zx[i]);
    const auto &gw = w_.at(p + ".ssm.norm_gated.weight").values;
    const size_t group = Di / G;
    Vec gnorm(Di);
    for (size_t g = 0; g < G; ++g) {
        const Vec part = rms(y, g * group, group, 1e-6);
        for (size_t i = 0; i < group; ++i) gnorm[g * group + i] = part[i] * gw[g * group + i];
    }
    return linear(p + ".ssm.out.weight", gnorm);
}

FrameOut Reference::step(const float *samples) {
    FrameOut out;
    const size_t ctx_n = context_.size(), frame_n = size_t(d_.frame), n_fft = size_t(d_.n_fft),
                 bins = n_fft / 2 + 1, mels = size_t(d_.mels);
    Vec work(context_);
    for (size_t i = 0; i < frame_n; ++i) work.push_back(samples[i]);
    const auto &bank = w_.at("frontend.mel_filterbank").values;
    for (int j = 0; j < d_.frame / d_.hop; ++j) {
        Vec frame(n_fft), re, im;
        // The window divides by n_fft, not n_fft - 1, so it is zero at i = 0 and peaks at 1 at
        // n_fft / 2.
        for (size_t i = 0; i < n_fft; ++i)
            frame[i] = (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n_fft))) * work[size_t(j * d_.hop) + i];
        textbook_dft(frame, re, im);
        for (size_t m = 0; m < mels; ++m) {
            double e = 0.0;
            for (size_t b = 0; b < bins; ++b) e += double(bank[m * bins + b]) * (re[b] * re[b] + im[b] * im[b]);
            // The floor bounds silence: 1e-10 gives (-10 + 4) * 0.25 = -1.5, while an energy of 1
            // gives 1.
            out.features.push_back((std::log10(std::max(e, 1e-10)) + 4.0) * 0.25);
        }
    }
    context_.assign(work.end() - long(ctx_n), work.end());
    double sum = 0.0;
    for (size_t i = 0; i < frame_n; ++i) sum += double(samples[i]) * double(samples[i]);
    out.features.push_back(std::log(std::max(1e-5, std::sqrt(sum / double(frame_n)))));

    // Must be read before prev_features_ is overwritten, or the frame would be paired with itself.
    // The first frame is paired with zeros.
    Vec u(prev_features_);
    u.insert(u.end(), out.features.begin(), out.features.end());
    prev_features_ = out.features;
    Vec x = norm("mixer.norm_out.weight", linear("mixer.proj.weight", u));
    size_t attn_i = 0;
    for (size_t i = 0; i < d_.layers.size(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        // attn_i advances only on attention layers, matching the packed order built in the
        // constructor; the two heads then take the last two caches.
        const Vec y = d_.layers[i] == "mamba" ? mamba(p, x, i) : attention(p, x, d_.trunk, attn_[attn_i++]);
        Vec h(x);
        for (size_t k = 0; k < h.size(); ++k) h[k] += y[k];
        const Vec f = mlp(p, h, d_.ffn);
        for (size_t k = 0; k < h.size(); ++k) h[k] += f[k];
        x = h;
    }
    const Vec o = norm("trunk.norm_out.weight", x);

    Vec v = linear("head.vad.down.weight", norm("head.vad.norm_in.weight", o));
    Vec r = attention("head.vad.blk", v, d_.vad, attn_[attn_i++]);
    for (size_t k = 0; k < v.size(); ++k) v[k] += r[k];
    r = mlp("head.vad.blk", v, d_.vad_ffn);
    for (size_t k = 0; k < v.size(); ++k) v[k] += r[k];
    const Vec hv = norm("head.vad.norm_out.weight", v);
    out.speech_logit = linear("head.vad.readout.weight", hv)[0] + w_.at("head.vad.readout.bias").values[0];
    out.lookahead_logit = linear("head.vad.readout_la.weight", hv)[0] + w_.at("head.vad.readout_la.bias").values[0];

    const auto &ew = w_.at("head.turn.speech_embed.weight").values;
    const auto &eb = w_.at("head.turn.speech_embed.bias").values;
    Vec in = norm("head.turn.norm_in.weight", o);
    // Uses the speech probability of the previous frame, zero on the first; the next line replaces
    // it for the following call.
    for (size_t k = 0; k < ew.size(); ++k) in.push_back(double(ew[k]) * prev_speech_ + double(eb[k]));
    prev_speech_ = sigmoid(out.speech_logit);
    Vec t = linear("head.turn.down.weight", in);
    r = attention("head.turn.blk", t, d_.turn, attn_[attn_i++]);
    for (size_t k = 0; k < t.size(); ++k) t[k] += r[k];
    r = mlp("head.turn.blk", t, d_.turn_ffn);
    for (size_t k = 0; k < t.size(); ++k) t[k] += r[k];
    out.turn_logits = linear("head.turn.readout.weight", norm("head.turn.norm_out.weight", t));
    const auto &tb = w_.at("head.turn.readout.bias").values;
    for (size_t k = 0; k < out.turn_logits.size(); ++k) out.turn_logits[k] += tb[k];
    // Advanced last, so all attention blocks in one frame rotate by the same position.
    ++position_;
    return out;
}

} // namespace tolva::test::zuzu
