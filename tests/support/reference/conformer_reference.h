// Double-precision references of the shared pieces, written from the model descriptions: layer norm,
// the macaron feed-forward, plain and relative-position attention, the convolution module, 1-D
// convolution and the convolutional subsampling front. Weights are host values in ggml order
// (a matrix [in, out] holds out rows of in values); an absent optional weight is a null pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolva::test::reference {

using Vec = std::vector<double>;
using Host = std::vector<float>;

// Named weights of a fixture (a map of name to a record with `values`): null or the values.
template <class Map>
struct Lookup {
    const Map &w;
    const Host *operator()(const std::string &name) const {
        auto it = w.find(name);
        return it == w.end() ? nullptr : &it->second.values;
    }
    const Host &at(const std::string &name) const { return w.at(name).values; }
};

// A sequence [C, T, B], frame-major.
struct Seq {
    int64_t C = 0, T = 0, B = 0;
    Vec v;
    double &at(int64_t c, int64_t t, int64_t b) { return v[static_cast<size_t>((b * T + t) * C + c)]; }
    double at(int64_t c, int64_t t, int64_t b) const { return v[static_cast<size_t>((b * T + t) * C + c)]; }
};

Seq zeros(int64_t C, int64_t T, int64_t B);
Vec frame(const Seq &s, int64_t t, int64_t b);
Seq map_frames(const Seq &x, int64_t C_out, const std::function<Vec(const Vec &)> &f);
Seq add(const Seq &a, const Seq &b);
double silu(double v);
// x Phi(x), the erf form.
double gelu(double v);

// w x + b, w [in, out].
Vec linear(const Host &w, const Host *b, const Vec &x);
// (x - mean) / sqrt(var + eps) * w + b over one frame.
Vec layer_norm(const Vec &x, const Host *w, const Host *b, double eps = 1e-5);

struct FeedForward {
    const Host *norm_w = nullptr, *norm_b = nullptr, *w1 = nullptr, *b1 = nullptr, *w2 = nullptr, *b2 = nullptr;
};
// x + 0.5 * w2 SiLU(w1 LN(x) + b1) + b2, frame by frame.
Seq macaron_ff(const Seq &x, const FeedForward &w);

struct Attention {
    const Host *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
    const Host *out_w = nullptr, *out_b = nullptr, *pos_w = nullptr;
    const Host *bias_u = nullptr, *bias_v = nullptr; // [head size, heads]
};
// extra(b, head, i, j): an additive term on the scores before scaling (mask, bias).
using ScoreExtra = std::function<double(int64_t, int64_t, int64_t, int64_t)>;
// row(i, j): the position-embedding row of query i and key j; below 0 closes the pair.
using RelativeRow = std::function<int64_t(int64_t, int64_t)>;
// Multi-head attention with Transformer-XL relative positions: scores (q + u) k + (q + v) P[row],
// scaled by 1 / sqrt(head size), soft-max, values, output projection.
Seq rel_pos_attention(const Attention &w, int64_t heads, const Seq &xq, const Seq &xkv, const Seq &pos,
                      const RelativeRow &row, const ScoreExtra &extra);
// The rows of the full square attention: T - 1 - i + j.
RelativeRow full_rows(int64_t T);

// Which key positions query i sees; null: all.
using Visible = std::function<bool(int64_t i, int64_t j)>;
// Multi-head attention without positions over [C, T, 1] sequences: q, k and v projections (k_b may
// be null), soft-max of q k / sqrt(head size) over the visible keys, values, output projection.
// rotate(s): applied to the projected queries and keys (positions are frame indices); null: none.
using Rotate = std::function<void(Seq &)>;
Seq attention(const Attention &w, int64_t heads, const Seq &xq, const Seq &xkv, const Visible &visible,
              const Rotate &rotate = nullptr);
// Keys up to and including the query's own position.
Visible causal();

// 1-D convolution of x [C, T, 1] with kernel [K, C, OC] (ggml order), stride s and zero padding p on
// both sides, plus the bias when given: [OC, T', 1].
Seq conv1d(const Seq &x, const Host &k, const Host *b, int64_t OC, int K, int s, int p);

struct Convolution {
    const Host *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
    const Host *bn_scale = nullptr, *bn_shift = nullptr, *ln_w = nullptr, *ln_b = nullptr;
    const Host *pw2_w = nullptr, *pw2_b = nullptr;
};
// The module on normalised x: GLU of pointwise1 (its gated half may be wider than x), depth-wise
// kernel K with pl frames of left padding (cache: pl earlier gated frames, time-major [pl, C], or null
// for zeros), batch norm folded to scale and shift (or layer norm), SiLU, pointwise2. time_mask [B, T]
// multiplies the gated frames. A stride of 2 keeps every other output frame: ceil(T / 2) of them.
Seq conv_module(const Convolution &w, int K, const Seq &x, int pl, const Vec *cache, bool ln_norm,
                const Host *time_mask, int stride = 1);

// The module with its batch norm given by the raw statistics (gamma / sqrt(var + 1e-5), beta - mean x
// scale): the weights "<prefix>conv.pointwise1.*", "conv.depthwise.weight", "conv.bn.weight", ".bias",
// ".running_mean", ".running_var" and "conv.pointwise2.*" looked up by `at`; zero padding (K - 1) / 2.
using Named = std::function<const Host *(const std::string &)>;
Seq conv_module_raw_bn(const Named &at, const std::string &prefix, int K, const Seq &x, int stride = 1);

struct ShawAttention {
    const Host *norm_w = nullptr, *norm_b = nullptr, *q_w = nullptr, *kv_w = nullptr, *rel_pos_emb = nullptr;
    const Host *out_w = nullptr, *out_b = nullptr;
};
// closed(b, block, i, j): key j of block `block` is hidden from query i of utterance b.
using BlockClosed = std::function<bool(int64_t b, int64_t block, int64_t i, int64_t j)>;
// Self-attention inside blocks of `block` frames of the layer-normalised x (keys past T are zero
// frames): scores q k + q E[row(i, j)] (query i, key j inside the block; E rows of head size values,
// shared by the heads) scaled by 1 / sqrt(head size), closed pairs at -1e30, soft-max, values and the
// output projection. No residual.
Seq shaw_block_attention(const ShawAttention &w, int64_t heads, int64_t head_dim, int64_t block, const Seq &x,
                         const RelativeRow &row, const BlockClosed &closed, double eps = 1e-5);

// The conformer layer of the Granite speech encoders over x [H, T, 1]: macaron feed-forward, Shaw
// attention inside blocks of `context` frames (query i and key j of a block read the table row
// max_pos_emb + i - j; keys past T are closed), the convolution module with its raw batch-norm
// statistics, the second feed-forward and the closing norm. Weights below `prefix` in the dotted form
// ("ff1.up.weight", "attn.q.weight", "attn.rel_pos_emb.weight", "conv.bn.weight", "norm_post.bias").
// taps (may be null) receives the stream after the first feed-forward, the attention, the
// convolution and the second feed-forward.
struct ShawConformerShape {
    int64_t heads = 0, head_dim = 0, context = 0, max_pos_emb = 0;
    int kernel = 0;
};
Seq shaw_conformer_layer(const Named &at, const std::string &prefix, const ShawConformerShape &s, const Seq &x,
                         std::vector<Seq> *taps = nullptr);

Vec softmax(const Vec &f);

// The mid-depth CTC head fed back into x: logits = proj x + b (into *logits when not null), probs =
// softmax (into *probs), x + bypass probs + b.
Seq mid_ctc_bypass(const Host &proj_w, const Host &proj_b, const Host &bypass_w, const Host &bypass_b, const Seq &x,
                   Seq *logits = nullptr, Seq *probs = nullptr);

// An image [W, H, C, N] in ggml order.
struct Img {
    int64_t W = 0, H = 0, C = 0, N = 0;
    Vec v;
    double &at(int64_t x, int64_t y, int64_t c, int64_t n) { return v[static_cast<size_t>(((n * C + c) * H + y) * W + x)]; }
    double at(int64_t x, int64_t y, int64_t c, int64_t n) const {
        return v[static_cast<size_t>(((n * C + c) * H + y) * W + x)];
    }
};
Img make_img(int64_t W, int64_t H, int64_t C, int64_t N);
// K x K convolution of stride S and padding p; depth-wise when `dw`; kernel [K, K, IC or 1, OC].
Img conv2d(const Img &x, const Host &k, const Host &b, int64_t OC, int K, int S, int p, bool dw);
// 1 x 1 convolution over the channels, kernel [1, 1, C, OC].
Img pointwise(const Img &x, const Host &k, const Host &b, int64_t OC);
void relu(Img &x);
void silu(Img &x);
// Flattens [F, T, C, 1] to frames of C * F features (channel-major) and projects them: [D, T].
Seq flatten_project(const Img &x, const Host &w, const Host &b, int64_t D);

} // namespace tolva::test::reference
