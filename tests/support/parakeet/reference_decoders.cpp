/*
 * Decodes encoder frames with one of three heads in plain double arithmetic, giving tests an
 * answer to compare with. reference_head copies a fixture's tensors into a ReferenceHead and reads
 * the sizes off them, then decode branches on the kind. CTC picks one label per frame and
 * collapses repeats, while the transducer kinds share a loop of predictor, joint and choice and
 * differ in how they move through time. The choices made before any boost go through first_max,
 * which narrows one running margin.
 */
#include "reference_decoders.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolva::test::parakeet {

namespace {

using reference::Vec;

double sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// First maximum of [from, to); `margin` takes the lead over the best other entry.
int64_t first_max(const Vec &v, size_t from, size_t to, double &margin) {
    // The strict comparison gives a tie to the lower index, with a lead of 0.
    size_t best = from;
    for (size_t i = from + 1; i < to; ++i) {
        if (v[i] > v[best]) best = i;
    }
    // A range of one entry leaves this at minus infinity, so the lead is infinite and the running
    // margin keeps its value.
    double second = -std::numeric_limits<double>::infinity();
    for (size_t i = from; i < to; ++i) {
        if (i != best) second = std::max(second, v[i]);
    }
    margin = std::min(margin, v[best] - second);
    return static_cast<int64_t>(best - from);
}

// One vector of H values per layer for the output h and the cell c.
struct Lstm {
    std::vector<Vec> h, c;
};

} // namespace

double reference_confidence(const std::vector<double> &logits) {
    // ln 1 is 0, so a single logit would divide by zero at the end.
    if (logits.size() < 2) return 1.0;
    // Subtracting the maximum keeps exp from overflowing and leaves the softmax unchanged. Two
    // equal logits give p = 0.5 each and an entropy of ln 2, hence a confidence of about 0; one
    // dominant logit gives about 1.
    const double m = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (double l : logits) sum += std::exp(l - m);
    double h = 0;
    for (double l : logits) {
        const double p = std::exp(l - m) / sum;
        // The small term keeps the logarithm finite when p underflows to 0.
        h -= p * std::log(p + 1e-10);
    }
    return 1.0 - h / std::log(static_cast<double>(logits.size()));
}

std::vector<RefToken> ReferenceHead::decode(const std::vector<double> &enc, int64_t T,
                                            const transcribe::PhraseBoost *boost, double *min_margin) const {
    double margin = std::numeric_limits<double>::infinity();
    std::vector<RefToken> out;
    const auto frame = [&](int64_t t) { return Vec(enc.begin() + t * D, enc.begin() + (t + 1) * D); };
    if (kind == "ctc") {
        int64_t previous = -1;
        for (int64_t t = 0; t < T; ++t) {
            Vec logits = reference::linear(ctc_w, &ctc_b, frame(t));
            const double m = *std::max_element(logits.begin(), logits.end());
            double sum = 0;
            for (double l : logits) sum += std::exp(l - m);
            for (double &l : logits) l -= m + std::log(sum);
            const int64_t k = first_max(logits, 0, logits.size(), margin);
            // The last column is the blank. `previous` also takes blanks, so a label seen again
            // after a blank counts anew: the choices 3, 3, blank, 3 give tokens at frames 0 and 3.
            if (k != previous && k != static_cast<int64_t>(logits.size()) - 1) {
                out.push_back({static_cast<int32_t>(k), static_cast<int32_t>(t), 1, std::exp(logits[k])});
            }
            previous = k;
        }
        if (min_margin != nullptr) *min_margin = margin;
        return out;
    }

    const size_t L = wx.size();
    const auto step = [&](int32_t token, Lstm &s) {
        Vec x(static_cast<size_t>(H), 0.0);
        // Before the first token (-1) the predictor's input stays all zeros.
        if (token >= 0) x.assign(embed.begin() + token * H, embed.begin() + (token + 1) * H);
        for (size_t l = 0; l < L; ++l) {
            // Both products hold 4 * H rows, in the order input gate, forget gate, cell candidate,
            // output gate. They are computed before the loop below overwrites s.h[l], so each unit
            // sees the previous step's outputs.
            const Vec a = reference::linear(wx[l], &bias[l], x), b = reference::linear(wh[l], nullptr, s.h[l]);
            for (int u = 0; u < H; ++u) {
                const double i = sigmoid(a[u] + b[u]), f = sigmoid(a[H + u] + b[H + u]);
                const double g = std::tanh(a[2 * H + u] + b[2 * H + u]), o = sigmoid(a[3 * H + u] + b[3 * H + u]);
                s.c[l][u] = f * s.c[l][u] + i * g;
                s.h[l][u] = o * std::tanh(s.c[l][u]);
            }
            x = s.h[l];
        }
    };
    const auto joint = [&](int64_t t, const Vec &pred) {
        Vec z = reference::linear(enc_w, &enc_b, frame(t));
        const Vec p = reference::linear(pred_w, &pred_b, pred);
        for (size_t j = 0; j < z.size(); ++j) {
            z[j] += p[j];
            z[j] = activation == "relu" ? std::max(z[j], 0.0) : activation == "sigmoid" ? sigmoid(z[j]) : std::tanh(z[j]);
        }
        return reference::linear(out_w, &out_b, z);
    };

    const bool tdt = kind == "tdt";
    const int32_t blank = V - 1;
    Lstm state{std::vector<Vec>(L, Vec(static_cast<size_t>(H), 0.0)), std::vector<Vec>(L, Vec(static_cast<size_t>(H), 0.0))};
    Lstm next = state;
    int32_t last = -1, boost_state = 0;
    bool need = true;
    int64_t t = 0, s = 0, n = 0;
    // Zero durations or emissions without a symbol limit can hold t in place, so the number of
    // steps is bounded too: 10 frames allow 1184.
    const int64_t cap = 16 * T + 1024;
    while (t < T && n < cap) {
        // A blank leaves the predictor's state alone, so `next` is reused until a token is
        // emitted. The step works on a copy, and `state` takes it over on emission.
        if (need) {
            next = state;
            step(last, next);
        }
        const Vec logits = joint(t, next.h.back());
        const Vec tokens(logits.begin(), logits.begin() + V);
        int32_t k = static_cast<int32_t>(first_max(tokens, 0, tokens.size(), margin));
        if (boost != nullptr && boost->nodes.size() > 1 && k != blank) {
            std::vector<float> boosted(tokens.begin(), tokens.end());
            for (int32_t v = 0; v < V; ++v) {
                if (v != blank) boosted[v] += boost->delta(boost_state, v);
            }
            // With the blank at minus infinity, the boost can change which token is emitted but
            // not whether one is.
            boosted[blank] = -std::numeric_limits<float>::infinity();
            k = static_cast<int32_t>(std::max_element(boosted.begin(), boosted.end()) - boosted.begin());
        }
        int32_t duration = 1;
        if (tdt) {
            const size_t nd = durations.size();
            // The duration logits follow the V token logits, and first_max returns an index
            // relative to V. With a single duration there is no choice, so the margin is left out
            // of it.
            const size_t index = nd < 2 ? 0 : static_cast<size_t>(first_max(logits, V, V + nd, margin));
            duration = durations[index];
        }
        ++n;
        if (k != blank) {
            // The confidence comes from the logits before the boost.
            out.push_back({k, static_cast<int32_t>(t), duration, reference_confidence(tokens)});
            state = next;
            last = k;
            if (boost != nullptr) boost_state = boost->next(boost_state, k);
        }
        need = k != blank;
        if (!tdt) {
            // Without durations, a blank moves on by one frame, and so does the emission that
            // reaches max_symbols; 0 sets no such limit.
            if (k == blank) {
                ++t, s = 0;
            } else if (++s >= max_symbols && max_symbols > 0) {
                ++t, s = 0;
            }
            continue;
        }
        t += duration;
        if (duration > 0) {
            // Zero-duration steps count towards the limit, blanks included: with max_symbols 10,
            // the tenth in a row forces t forward by one frame.
            s = 0;
        } else if (max_symbols >= 1 && s + 1 >= max_symbols) {
            ++t, s = 0;
        } else {
            ++s;
        }
    }
    if (min_margin != nullptr) *min_margin = margin;
    return out;
}

ReferenceHead reference_head(const std::map<std::string, TensorValues> &w, const std::string &kind, int d_model,
                             const std::vector<int32_t> &durations, int max_symbols, const std::string &activation) {
    ReferenceHead r;
    r.kind = kind;
    r.D = d_model;
    r.activation = activation;
    r.durations = durations;
    r.max_symbols = max_symbols;
    if (kind == "ctc") {
        r.ctc_w = w.at("head.ctc.weight").values;
        r.ctc_b = w.at("head.ctc.bias").values;
        // V counts the blank, here and in the embedding's rows below.
        r.V = static_cast<int>(r.ctc_b.size());
        return r;
    }
    const TensorValues &embed = w.at("pred.embed.weight");
    r.H = static_cast<int>(embed.ne[0]);
    r.V = static_cast<int>(embed.ne[1]);
    r.embed = embed.values;
    for (int l = 0;; ++l) {
        const std::string base = "pred.lstm." + std::to_string(l) + ".";
        // The first missing Wx ends the stack; a layer that has one must also have Wh and bias, or
        // at() throws.
        if (w.count(base + "Wx") == 0) break;
        r.wx.push_back(w.at(base + "Wx").values);
        r.wh.push_back(w.at(base + "Wh").values);
        r.bias.push_back(w.at(base + "bias").values);
    }
    r.enc_w = w.at("joint.enc.weight").values;
    r.enc_b = w.at("joint.enc.bias").values;
    r.pred_w = w.at("joint.pred.weight").values;
    r.pred_b = w.at("joint.pred.bias").values;
    r.out_w = w.at("joint.out.weight").values;
    r.out_b = w.at("joint.out.bias").values;
    r.J = static_cast<int>(r.enc_b.size());
    return r;
}

} // namespace tolva::test::parakeet
