// The gigaam greedy decoders. All matrix work is single-precision CBLAS on the host copies.
#include "arch/gigaam/decoder.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::gigaam {

namespace {

// The first maximum wins.
int32_t argmax(const float *v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i) {
        if (v[i] > v[best]) best = i;
    }
    return best;
}

// For a very negative z, exp(-z) overflows to infinity and the result is 0, so the gate closes
// without producing a NaN.
float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

bool sized(const std::vector<float> &v, int64_t n) { return static_cast<int64_t>(v.size()) == n; }

// CBLAS gets raw pointers and no lengths, so every buffer is measured here first. Each LSTM layer
// takes and returns H values, which lets one layer's output feed the next and makes an embedding
// row H wide as well.
bool rnnt_shapes_ok(const HostDecoderWeights &w, const GigaamHParams &hp) {
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes, D = hp.d_model;
    if (H < 1 || J < 1 || V < 1 || D < 1 || w.lstm_wx.empty()) return false;
    if (w.lstm_wh.size() != w.lstm_wx.size() || w.lstm_bias.size() != w.lstm_wx.size()) return false;
    for (size_t l = 0; l < w.lstm_wx.size(); ++l) {
        if (!sized(w.lstm_wx[l], 4 * H * H) || !sized(w.lstm_wh[l], 4 * H * H) || !sized(w.lstm_bias[l], 4 * H)) {
            return false;
        }
    }
    return sized(w.pred_embed, V * H) && sized(w.joint_enc_w, J * D) && sized(w.joint_enc_b, J) &&
           sized(w.joint_pred_w, J * H) && sized(w.joint_pred_b, J) && sized(w.joint_out_w, V * J) &&
           sized(w.joint_out_b, V);
}

// The prediction network's state: one (h, c) pair per layer.
struct PredState {
    std::vector<float> h, c; // layers x H
};

// Keeps a reference to the weights, which must outlive it. The gates_ scratch is shared by all
// steps, so one instance cannot run two steps at once.
class Predictor {
public:
    Predictor(const HostDecoderWeights &w, int32_t H) : w_(w), H_(H), L_(w.lstm_wx.size()), gates_(4 * size_t(H)) {}

    PredState zero() const { return {std::vector<float>(L_ * H_, 0.0f), std::vector<float>(L_ * H_, 0.0f)}; }

    // out = the state after feeding x from `from`; the top layer's h is out.h's last row.
    void step(const float *x, const PredState &from, PredState &out) {
        const size_t H = static_cast<size_t>(H_);
        const float *in = x;
        for (size_t l = 0; l < L_; ++l) {
            // `from` is only read, so the caller can step again from the same state. `out` must
            // already hold layers x H values, because the results are written through raw
            // pointers.
            lstm_step(in, from.h.data() + l * H, from.c.data() + l * H, w_.lstm_wx[l].data(), w_.lstm_wh[l].data(),
                      w_.lstm_bias[l].data(), H_, out.h.data() + l * H, out.c.data() + l * H, gates_.data());
            in = out.h.data() + l * H;
        }
    }
    // With 2 layers and H = 3 the top row starts at offset 3.
    const float *top(const PredState &s) const { return s.h.data() + (L_ - 1) * static_cast<size_t>(H_); }

private:
    const HostDecoderWeights &w_;
    int32_t H_;
    size_t L_;
    std::vector<float> gates_;
};

} // namespace

// Works in three passes over one T x C buffer: logits, log-softmax in place, then collapsing
// repeats and dropping blanks. frames[i] is the frame at which ids[i] first appeared.
int decode_ctc_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int32_t T,
                      std::vector<int32_t> &ids, std::vector<int32_t> &frames) {
    ids.clear();
    frames.clear();
    const int32_t D = hp.d_model, C = hp.ctc_num_classes;
    if (enc == nullptr || T < 1 || D < 1 || C < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!sized(w.ctc_w, int64_t{D} * C) || !sized(w.ctc_b, C)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), D * C, w.ctc_b.size(), C);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const size_t Cs = static_cast<size_t>(C);
    std::vector<float> logits(static_cast<size_t>(T) * Cs);
    for (int32_t t = 0; t < T; ++t) {
        float *row = logits.data() + static_cast<size_t>(t) * Cs;
        // The row starts as the bias, and beta = 1 in the product below adds the weighted frame on
        // top of it.
        std::copy(w.ctc_b.begin(), w.ctc_b.end(), row);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, C, D, 1.0f, w.ctc_w.data(), D, enc + static_cast<size_t>(t) * D, 1,
                    1.0f, row, 1);
    }
    // The dump has to come before the next loop, which overwrites the logits with
    // log-probabilities.
    if (debug::enabled()) debug::dump_host_rows("ctc.logits.raw", logits.data(), T, C, "decoder.ctc.logits_raw");
    for (int32_t t = 0; t < T; ++t) {
        float *row = logits.data() + static_cast<size_t>(t) * Cs;
        const float m = *std::max_element(row, row + C);
        double s = 0.0;
        // Taking the maximum out first keeps exp from overflowing: a row {1000, 1000} gives s = 2
        // and two log-probabilities of about -0.693.
        for (int32_t i = 0; i < C; ++i) s += std::exp(static_cast<double>(row[i] - m));
        const float sub = m + static_cast<float>(std::log(s));
        for (int32_t i = 0; i < C; ++i) row[i] -= sub;
    }
    if (debug::enabled()) debug::dump_host_rows("ctc.log_probs", logits.data(), T, C, "decoder.ctc.log_probs");
    const int32_t blank = C - 1;
    // No class has index -1, so a non-blank first frame is always emitted.
    int32_t previous = -1;
    for (int32_t t = 0; t < T; ++t) {
        const int32_t k = argmax(logits.data() + static_cast<size_t>(t) * Cs, C);
        if (k != previous && k != blank) {
            ids.push_back(k);
            frames.push_back(t);
        }
        // Updated on blanks too, so a blank separates two equal tokens. With C = 5 (blank 4), best
        // classes 2 2 4 2 yield ids 2 2 at frames 0 and 3.
        previous = k;
    }
    return TRANSCRIBE_OK;
}

// Both products accumulate onto the bias in `gates`, which needs room for 4H values.
void lstm_step(const float *x, const float *h, const float *c, const float *wx, const float *wh, const float *bias,
               int32_t H, float *h_out, float *c_out, float *gates) {
    std::copy(bias, bias + 4 * static_cast<size_t>(H), gates);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * H, H, 1.0f, wx, H, x, 1, 1.0f, gates, 1);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * H, H, 1.0f, wh, H, h, 1, 1.0f, gates, 1);
    for (int32_t u = 0; u < H; ++u) {
        // The four blocks of H rows in the weights must be in the order input gate, forget gate,
        // cell candidate, output gate.
        const float i = sigmoid(gates[u]);
        const float f = sigmoid(gates[H + u]);
        const float g = std::tanh(gates[2 * H + u]);
        const float o = sigmoid(gates[3 * H + u]);
        c_out[u] = f * c[u] + i * g;
        h_out[u] = o * std::tanh(c_out[u]);
    }
}

// A blank leaves the prediction state unchanged, so one prediction output can be scored against
// several frames in a single product. Rows after the first non-blank are discarded, since the new
// token changes that output.
int decode_rnnt_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int32_t T,
                       int32_t max_symbols, std::vector<int32_t> &ids, std::vector<int32_t> &frames,
                       RnntTrace *trace) {
    ids.clear();
    frames.clear();
    if (enc == nullptr || T < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    if (!rnnt_shapes_ok(w, hp)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam decoder (rnnt): host head shapes do not match the model's sizes");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const int32_t D = hp.d_model, H = hp.pred_hidden, J = hp.joint_hidden, V = hp.joint_num_classes;
    const size_t Js = static_cast<size_t>(J), Vs = static_cast<size_t>(V);
    const int32_t blank = V - 1;
    // Upper limit for `look`; z and logits are allocated for this many rows.
    constexpr int32_t kMaxLook = 32;

    // The joint's encoder half for every frame at once.
    std::vector<float> E(static_cast<size_t>(T) * Js);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, J, D, 1.0f, enc, D, w.joint_enc_w.data(), D, 0.0f,
                E.data(), J);
    for (int32_t t = 0; t < T; ++t) {
        float *row = E.data() + static_cast<size_t>(t) * Js;
        for (size_t j = 0; j < Js; ++j) row[j] += w.joint_enc_b[j];
    }

    Predictor pred(w, H);
    // `committed` has consumed every emitted token but the latest; `candidate` has consumed that
    // one too. Both are sized here because step writes through pointers.
    PredState committed = pred.zero(), candidate = pred.zero();
    std::vector<float> zero_in(static_cast<size_t>(H), 0.0f), P(Js), z(kMaxLook * Js), logits(kMaxLook * Vs);
    // Refreshes candidate and P together. The joint reads P, so this must run before it whenever a
    // token has been emitted.
    const auto step = [&](const float *input) {
        pred.step(input, committed, candidate);
        if (trace != nullptr) ++trace->lstm_steps;
        std::copy(w.joint_pred_b.begin(), w.joint_pred_b.end(), P.begin());
        cblas_sgemv(CblasRowMajor, CblasNoTrans, J, H, 1.0f, w.joint_pred_w.data(), H, pred.top(candidate), 1, 1.0f,
                    P.data(), 1);
    };
    // Joint logits for k frames from t, into `logits` (k rows of V).
    const auto joint = [&](int32_t t, int32_t k) {
        for (int32_t i = 0; i < k; ++i) {
            const float *e = E.data() + static_cast<size_t>(t + i) * Js;
            float *zi = z.data() + static_cast<size_t>(i) * Js;
            for (size_t j = 0; j < Js; ++j) zi[j] = std::max(e[j] + P[j], 0.0f);
            std::copy(w.joint_out_b.begin(), w.joint_out_b.end(), logits.begin() + static_cast<ptrdiff_t>(i * Vs));
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, k, V, J, 1.0f, z.data(), J, w.joint_out_w.data(), J, 1.0f,
                    logits.data(), V);
    };
    const auto embedding = [&](int32_t id) { return w.pred_embed.data() + static_cast<size_t>(id) * H; };

    // Until a token exists, `ids` is empty and a zero vector is fed in place of an embedding.
    bool first = true, need_step = true;
    int32_t t = 0, look = 8;
    while (t < T) {
        if (need_step) step(first ? zero_in.data() : embedding(ids.back()));
        const int32_t k = std::min(look, T - t);
        joint(t, k);
        if (trace != nullptr) trace->lookahead_widths.push_back(k);
        int32_t hit = -1, token = blank;
        for (int32_t i = 0; i < k; ++i) {
            const int32_t a = V < 2 ? 0 : argmax(logits.data() + static_cast<size_t>(i) * Vs, V);
            if (a != blank) {
                hit = i;
                token = a;
                break;
            }
        }
        if (hit < 0) {
            t += k;
            need_step = false; // the candidate state stays valid
            // The window grows 8, 16, 32 while only blanks appear. For T = 100 with no tokens the
            // widths are 8, 16, 32, 32, 12, with a single prediction step.
            look = look == 8 ? 16 : kMaxLook;
            continue;
        }
        t += hit;
        ids.push_back(token);
        frames.push_back(t);
        // The token was scored from candidate, so that state becomes the base from which the token
        // itself is fed next.
        committed = candidate;
        int32_t symbols = 1;
        need_step = true;
        // The first token is already counted, so a frame can emit one even if max_symbols is 0.
        // When the limit ends the loop, need_step stays true and the last token is fed at the next
        // frame.
        while (symbols < max_symbols) {
            step(embedding(ids.back()));
            joint(t, 1);
            const int32_t a = argmax(logits.data(), V);
            if (a == blank) {
                // P also still belongs to this candidate, so the next joint can use it directly.
                need_step = false; // the candidate is the state the next frame needs
                break;
            }
            ids.push_back(a);
            frames.push_back(t);
            committed = candidate;
            ++symbols;
        }
        first = false;
        ++t;
        look = 8;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::gigaam
