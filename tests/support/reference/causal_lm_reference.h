// A double-precision decoder-only language model written from the model descriptions: RMS norm,
// optional per-head q/k RMS norms, rotary positions in the half-split (NeoX) form over the whole head,
// grouped-query causal attention, the SwiGLU feed-forward, and a head tied to the token embedding or a
// separate one.
// Positions are fed one at a time, so a prompt and the greedy tokens after it go through one cache.
#pragma once

#include <cstdint>
#include <vector>

#include "conformer_reference.h"

namespace tolva::test::reference {

struct DecoderShape {
    int n_embd = 0, n_head = 0, n_kv_head = 0, head_dim = 0, n_ff = 0;
    double rms_eps = 1e-6, rope_theta = 10000.0;
    double attn_scale = 0.0;     // score scale; 0: 1 / sqrt(head_dim)
    double residual_scale = 1.0; // multiplies the attention and feed-forward branches
    int64_t window = 0; // positions a query sees, itself included; 0: the whole past
};

// One layer's weights in ggml order ([in, out] matrices); q_norm, k_norm and ffn_scale may be null.
// The feed-forward takes either gate and up, or gate_up with the gate rows first.
struct DecoderLayerWeights {
    const Host *attn_norm = nullptr, *ffn_norm = nullptr;
    const Host *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
    const Host *q_norm = nullptr, *k_norm = nullptr;
    const Host *gate = nullptr, *up = nullptr, *down = nullptr;
    const Host *gate_up = nullptr;
    const Host *ffn_scale = nullptr; // multiplies the normalised feed-forward input
};

// x / rms(x) times w (w may be null) over n values starting at off.
Vec rms_norm(const Vec &x, size_t off, size_t n, const Host *w, double eps);
// Rotates the pairs (i, i + hd/2) of the head at off by pos * theta^(-2i/hd).
void rope_neox(Vec &x, size_t off, int64_t pos, int hd, double theta);

class DecoderReference {
public:
    // output_norm and token_embd may be null when only the layers' outputs are read.
    // `head` (may be null: the head is tied to token_embd) is a separate output head of the same shape.
    DecoderReference(DecoderShape shape, std::vector<DecoderLayerWeights> layers, const Host *output_norm = nullptr,
                     const Host *token_embd = nullptr, int64_t vocab = 0, const Host *head = nullptr);

    // Feeds one input row at the next position; returns the output hidden state before the final norm.
    Vec feed(const Vec &x);
    // Feeds all rows at the next positions in one pass without a mask (every row attends to every other
    // row of the pass, the cache left alone); the output hidden states before the final norm.
    std::vector<Vec> feed_unmasked(const std::vector<Vec> &rows);
    // The head's logits of a hidden state: head (or the tied token_embd) x output_norm(h).
    Vec logits(const Vec &h) const;
    Vec embedding(int32_t id) const;
    int64_t positions() const { return pos_; }

private:
    // The layer's rotated query of x at pos; its key and value in k and v.
    Vec project(size_t l, const Vec &x, int64_t pos, Vec &k, Vec &v) const;
    // Attention of q over keys and values first .. end - 1.
    Vec attend(const Vec &q, const std::vector<Vec> &keys, const std::vector<Vec> &values, size_t first,
               size_t end) const;
    // The output projection and the feed-forward, each added to x as a residual.
    void finish(size_t l, Vec &x, const Vec &att) const;

    DecoderShape s_;
    std::vector<DecoderLayerWeights> layers_;
    const Host *output_norm_;
    const Host *token_embd_;
    const Host *head_;
    int64_t vocab_;
    int64_t pos_ = 0;
    std::vector<std::vector<Vec>> keys_, values_; // per layer, per position
};

} // namespace tolva::test::reference
