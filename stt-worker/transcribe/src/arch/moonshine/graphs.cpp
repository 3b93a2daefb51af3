// The moonshine graphs. Attention heads may run at a padded width (zeros appended to q, k and v and
// the result cut back), which leaves the scores unchanged while the scale keeps the unpadded width.
#include "arch/moonshine/graphs.h"

#include <cmath>
#include <cstdio>

#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::moonshine {

namespace {

// Node capacities of the graphs. ggml asserts when a graph outgrows its capacity, so more layers
// or more operations per layer may need larger values.
constexpr int kEncoderNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kCrossBatchedNodes = 8192;
constexpr int kStepBatchedNodes = 16384;

// Makes a 2-D tensor even for vectors, which callers then flatten with a reshape. The input flag
// has to be set before allocation so that ggml reserves its memory at the start of the graph.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = ggml_new_tensor_2d(ctx, type, n0, n1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Returns the tensor it was given, so a name and a dump mark can be added in the middle of an
// expression.
ggml_tensor *marked(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w) {
    return conformer::layer_norm(ctx, x, w, nullptr);
}

// Rotates the first rotary_dims(hd, factor) values of each head and leaves the rest as they are.
// The extension factor of 0 turns YaRN scaling off, so the last two arguments have no effect.
ggml_tensor *rope(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos, float factor, float theta, int hd) {
    return ggml_rope_ext(ctx, x, pos, nullptr, rotary_dims(hd, factor), 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

} // namespace

// Takes q, k and v as [hd, length, heads, B] and returns [hd * heads, n_q, B], whether or not the
// heads were padded.
ggml_tensor *padded_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                              int pad_to, bool flash) {
    const int64_t hd = q->ne[0], n_q = q->ne[1], heads = q->ne[2], B = q->ne[3];
    const int64_t padded = padded_head_dim(static_cast<int>(hd), pad_to);
    // The added zeros contribute nothing to a dot product, so the scale must keep the real head
    // width. For hd 36 and pad_to 8 the heads grow to 40, while the scale stays 1 / 6.
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    if (padded == hd) return encdec_attention(ctx, flash ? q : ggml_cont(ctx, q), k, v, mask, scale, flash);
    const int extra = static_cast<int>(padded - hd);
    // ggml pads only F32: an F16 cache view is widened for the padding and narrowed back, which keeps
    // its values as they were (the zeros included).
    auto pad = [&](ggml_tensor *t) {
        if (t->type == GGML_TYPE_F32) return ggml_pad(ctx, ggml_cont(ctx, t), extra, 0, 0, 0);
        return ggml_cast(ctx, ggml_pad(ctx, ggml_cast(ctx, t, GGML_TYPE_F32), extra, 0, 0, 0), t->type);
    };
    ggml_tensor *o = encdec_attention(ctx, pad(q), pad(k), pad(v), mask, scale, flash); // [padded * heads, n_q, B]
    // Steps over the padding at the end of each head. With 2 heads of 36 padded to 40, a row has
    // 80 values and the view keeps 0 to 35 and 40 to 75.
    o = ggml_view_4d(ctx, o, hd, heads, n_q, B, padded * ggml_element_size(o), o->nb[1], o->nb[2], 0);
    // The view has gaps between heads, and ggml reshapes only contiguous tensors, so it is copied
    // first.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, o), hd * heads, n_q, B);
}

namespace {

// Single-stream attention: [hd * heads, n_q].
ggml_tensor *attend_one(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                        int pad_to, bool flash) {
    ggml_tensor *o = padded_attention(ctx, q, k, v, mask, pad_to, flash);
    // Drops the batch dimension, which is 1 here, so the result can be added to the [D, n] stream.
    return ggml_reshape_2d(ctx, o, o->ne[0], o->ne[1]);
}

// [D, n] into per-head [hd, heads, n].
ggml_tensor *split_heads(ggml_context *ctx, ggml_tensor *t, int64_t hd, int64_t heads) {
    return ggml_reshape_3d(ctx, t, hd, heads, t->ne[1]);
}

// The projection w h split into heads [hd, heads, n] and rotated by the positions.
ggml_tensor *rotated_heads(ggml_context *ctx, ggml_tensor *w, ggml_tensor *h, ggml_tensor *pos, float factor,
                           float theta, int64_t hd, int64_t heads) {
    // ggml_rope_ext matches positions with dimension 2, so the rotation has to happen in this
    // layout, before by_head moves the tokens to dimension 1.
    return rope(ctx, split_heads(ctx, encdec_linear(ctx, w, nullptr, h), hd, heads), pos, factor, theta,
                static_cast<int>(hd));
}

// Swaps heads and tokens: [hd, heads, n] becomes [hd, n, heads], the order attention expects. It
// is a view, not a copy.
ggml_tensor *by_head(ggml_context *ctx, ggml_tensor *t) { return ggml_permute(ctx, t, 0, 2, 1, 3); }

// Per-channel scale or shift of a [L, C] map.
ggml_tensor *per_channel(ggml_context *ctx, ggml_tensor *v) { return ggml_reshape_2d(ctx, v, 1, v->ne[0]); }

ggml_cgraph *new_graph(ggml_context *ctx, int nodes, const char *tag, const char *builder) {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", tag, builder);
    return gf;
}

// Tests only that the tensors exist; whether the cross part holds the current utterance is for the
// caller to ensure.
bool cache_ready(const MoonshineKvCache &c) {
    return c.self_k != nullptr && c.self_v != nullptr && c.cross_k != nullptr && c.cross_v != nullptr;
}

// One decoder layer's self-attention for n tokens whose rotated keys and values were written at
// rows [n_past, n_past + n) of the layer; attends over rows [0, n_kv).
struct SelfAttention {
    ggml_tensor *keys, *values;
};

// Reads the cache in place. A layer is n_ctx rows of D values with the heads side by side, so
// stepping D moves one token and stepping hd moves one head: with D 8 and hd 4, head 1 of row 2
// starts at 2 * 8 + 4 = 20.
SelfAttention self_cache_views(ggml_context *ctx, const MoonshineKvCache &cache, int64_t layer, int64_t n_kv,
                               int64_t hd, int64_t heads) {
    const int64_t D = hd * heads;
    const size_t es = ggml_element_size(cache.self_k);
    const size_t at = static_cast<size_t>(layer * cache.n_ctx * D) * es;
    return {ggml_view_3d(ctx, cache.self_k, hd, n_kv, heads, D * es, hd * es, at),
            ggml_view_3d(ctx, cache.self_v, hd, n_kv, heads, D * es, hd * es, at)};
}

// The decoder from the embedded tokens to the final norm; `write_kv` stores a layer's rotated keys
// and plain values for its n tokens into the cache.
template <typename WriteKv>
ggml_tensor *decoder_layers(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, ggml_tensor *pos, const DecoderNet &net,
                            const MoonshineKvCache &cache, int64_t n_kv, ggml_tensor *mask, int T_enc, bool flash,
                            WriteKv write_kv, std::vector<ggml_tensor *> *layer_out) {
    // D must be a multiple of the head count, because the heads are cut from each row of D without
    // a remainder.
    const int64_t D = net.d_model, heads = net.n_heads, hd = D / heads;
    const auto &blocks = *net.blocks;
    for (size_t l = 0; l < blocks.size(); ++l) {
        const MoonshineDecBlock &b = blocks[l];
        ggml_tensor *h = norm(ctx, x, b.norm_self_w);
        ggml_tensor *q = rotated_heads(ctx, b.self_q_w, h, pos, net.rotary_factor, net.rope_theta, hd, heads);
        ggml_tensor *k = rotated_heads(ctx, b.self_k_w, h, pos, net.rotary_factor, net.rope_theta, hd, heads);
        ggml_tensor *v = encdec_linear(ctx, b.self_v_w, nullptr, h);
        // The writes must enter the graph before the attention that reads these rows. The views
        // below have no dependency on the copies, so the order of expansion alone makes the new
        // keys and values visible to this layer.
        write_kv(gf, static_cast<int64_t>(l), ggml_reshape_2d(ctx, k, D, h->ne[1]), v);
        const SelfAttention sa = self_cache_views(ctx, cache, static_cast<int64_t>(l), n_kv, hd, heads);
        ggml_tensor *a = attend_one(ctx, by_head(ctx, q), sa.keys, sa.values, mask, net.pad_head_dim_to, flash);
        x = ggml_add(ctx, x, encdec_linear(ctx, b.self_out_w, nullptr, a));
        h = norm(ctx, x, b.norm_cross_w);
        // The cross part of the cache must have been filled by an earlier graph; nothing in here
        // computes it.
        x = ggml_add(ctx, x,
                     mha_cross_cached(ctx, h, cache, b.cross_q_w, b.cross_out_w, net.pad_head_dim_to,
                                      static_cast<int>(heads), static_cast<int>(D), static_cast<int>(l), T_enc, flash,
                                      net.cross_stride));
        h = norm(ctx, x, b.norm_ffn_w);
        x = ggml_add(ctx, x, ffn_decoder_swiglu(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, net.ffn_dim));
        if (layer_out != nullptr) {
            const int n_blocks = static_cast<int>(blocks.size());
            // Blocks the filter rejects are still appended, just without a name or dump mark, so
            // an index into layer_out is the layer number.
            if (net.dump_block == nullptr || net.dump_block(static_cast<int>(l), n_blocks)) {
                char name[48];
                std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
                layer_out->push_back(marked(x, name));
            } else {
                layer_out->push_back(x);
            }
        }
    }
    return norm(ctx, x, net.final_norm);
}

} // namespace

// Gathers pointers into `w` without copying, so the weights must outlive the result. The token
// embedding also serves as the output head, which ties the two.
DecoderNet decoder_net(const MoonshineWeights &w, const MoonshineHParams &hp) {
    return DecoderNet{.tag = "moonshine",
                      .blocks = &w.dec_blocks,
                      .token_embedding = w.token_embedding,
                      .final_norm = w.dec_final_norm_w,
                      .head = w.token_embedding,
                      .d_model = hp.dec_d_model,
                      .n_heads = hp.dec_n_heads,
                      .ffn_dim = hp.dec_ffn_dim,
                      .rotary_factor = hp.partial_rotary_factor,
                      .rope_theta = hp.rope_theta,
                      .pad_head_dim_to = hp.pad_head_dim_to};
}

// The overloads taking weights and hyperparameters only wrap them with decoder_net() and forward,
// so the work is done once, in the DecoderNet versions.
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                           const MoonshineKvCache &cache, int T_enc) {
    return build_cross_kv_graph(ctx, decoder_net(w, hp), cache, T_enc, "dec.encoder_out");
}

MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const MoonshineWeights &w,
                                             const MoonshineHParams &hp, const MoonshineKvCache &cache, int n_tokens,
                                             int n_past, int T_enc, bool argmax_only, bool flash) {
    return build_decoder_graph_kv(ctx, decoder_net(w, hp), cache, n_tokens, n_past, T_enc, argmax_only, flash);
}

MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                   const MoonshineHParams &hp, const MoonshineKvCache &cache,
                                                   int T_max, int B) {
    return build_cross_kv_graph_batched(ctx, decoder_net(w, hp), cache, T_max, B);
}

MoonshineBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const MoonshineWeights &w,
                                                   const MoonshineHParams &hp, const MoonshineKvCache &cache, int W,
                                                   int T_max, int B, bool flash) {
    return build_step_graph_batched(ctx, decoder_net(w, hp), cache, W, T_max, B, flash);
}

// The product is truncated and its lowest bit cleared, because rotation works on pairs of values:
// a width of 30 with factor 0.5 gives 15, then 14.
int rotary_dims(int hd, float factor) { return static_cast<int>(static_cast<float>(hd) * factor) & ~1; }

// Rounds up to the next multiple: 36 with 8 gives 43 / 8 * 8 = 40, while 40 stays 40. A multiple
// below 1 turns padding off.
int padded_head_dim(int hd, int multiple) { return multiple < 1 ? hd : (hd + multiple - 1) / multiple * multiple; }

// Goes from raw samples to [E, T] encoder rows: three strided convolutions shorten the audio, then
// pre-norm transformer blocks run over the frames. On failure the returned graph pointer is null,
// which callers must test.
MoonshineEncoderGraph build_encoder_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                          int n, bool flash) {
    MoonshineEncoderGraph g;
    if (ctx == nullptr || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void *>(ctx),
                n);
        return g;
    }
    // T sizes the position input, and ggml_rope_ext requires exactly one position per frame, so it
    // must equal the length the three convolutions below produce for n samples.
    const int32_t T = encoder_t_enc(hp, n);
    if (T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
        return g;
    }
    const int64_t E = hp.enc_d_model, heads = hp.enc_n_heads, hd = E / heads;
    ggml_tensor *samples = input(ctx, GGML_TYPE_F32, n, 1, "enc.audio.in");
    samples = ggml_reshape_1d(ctx, samples, n);
    ggml_tensor *pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
    ggml_set_name(pos, "enc.pos_ids");
    ggml_set_input(pos);
    g.dbg_samples = samples;
    debug::mark_tensor_for_dump(samples);

    ggml_tensor *x = ggml_reshape_3d(ctx, samples, n, 1, 1);
    x = ggml_tanh(ctx, conformer::conv_1d_f32(ctx, w.conv0_w, x, hp.stem_strides[0], 0, 1)); // [L1, c0, 1]
    g.dbg_conv1 = marked(x, "enc.conv1.out");
    x = ggml_group_norm(ctx, x, hp.groupnorm_groups, hp.groupnorm_eps);
    // ggml_group_norm only normalizes; the learned scale and shift are applied here, reshaped to
    // [1, C] so that they broadcast over time.
    x = ggml_add(ctx, ggml_mul(ctx, x, per_channel(ctx, w.groupnorm_w)), per_channel(ctx, w.groupnorm_b));
    g.dbg_groupnorm = marked(x, "enc.groupnorm.out");
    x = conformer::conv_1d_f32(ctx, w.conv1_w, x, hp.stem_strides[1], 0, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, per_channel(ctx, w.conv1_b)));
    g.dbg_conv2 = marked(x, "enc.conv2.out");
    x = conformer::conv_1d_f32(ctx, w.conv2_w, x, hp.stem_strides[2], 0, 1);
    x = ggml_gelu_erf(ctx, ggml_add(ctx, x, per_channel(ctx, w.conv2_b)));
    // Convolutions keep time in dimension 0, while the blocks want one row of width E per frame.
    // The copy makes the transposed view contiguous for the operations that follow.
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]))); // [E, T]
    g.dbg_conv3 = marked(x, "enc.conv3.out");

    for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
        const MoonshineEncBlock &b = w.enc_blocks[l];
        ggml_tensor *h = norm(ctx, x, b.norm_attn_w);
        ggml_tensor *q = rotated_heads(ctx, b.q_w, h, pos, hp.partial_rotary_factor, hp.rope_theta, hd, heads);
        ggml_tensor *k = rotated_heads(ctx, b.k_w, h, pos, hp.partial_rotary_factor, hp.rope_theta, hd, heads);
        // Values are split but not rotated; positions enter attention through queries and keys
        // alone.
        ggml_tensor *v = split_heads(ctx, encdec_linear(ctx, b.v_w, nullptr, h), hd, heads);
        // Without a mask every frame attends to the whole utterance, later frames included, so the
        // encoder needs the complete audio.
        ggml_tensor *a = attend_one(ctx, by_head(ctx, q), by_head(ctx, k), by_head(ctx, v), nullptr, hp.pad_head_dim_to,
                                    flash);
        x = ggml_add(ctx, x, encdec_linear(ctx, b.out_w, nullptr, a));
        h = norm(ctx, x, b.norm_ffn_w);
        h = ggml_gelu_erf(ctx, encdec_linear(ctx, b.fc1_w, b.fc1_b, h));
        x = ggml_add(ctx, x, encdec_linear(ctx, b.fc2_w, b.fc2_b, h));
        char name[48];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", l);
        g.layer_out.push_back(marked(x, name));
    }
    ggml_tensor *out = marked(norm(ctx, x, w.enc_final_norm_w), "enc.final");
    // The output flag keeps the allocator from reusing this memory, so the rows can still be read
    // after the computation.
    ggml_set_output(out);
    ggml_cgraph *gf = new_graph(ctx, kEncoderNodes, "moonshine", "encoder");
    if (gf == nullptr) return MoonshineEncoderGraph{};
    ggml_build_forward_expand(gf, out);
    // By now `samples` refers to the flattened reshape, so the original input tensor is looked up
    // by its name.
    g.samples = ggml_get_tensor(ctx, "enc.audio.in");
    g.positions = pos;
    g.output = out;
    g.final_out = out;
    g.graph = gf;
    g.t_enc = T;
    return g;
}

// Projects one utterance's encoder rows into the cross keys and values of each layer. It is
// computed once per utterance, and the decoder graphs then read the cache instead of repeating the
// projection.
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context *ctx, const DecoderNet &net, const MoonshineKvCache &cache,
                                           int T_enc, const char *input_name) {
    MoonshineCrossKvGraph g;
    if (ctx == nullptr || T_enc <= 0 || !cache_ready(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", net.tag, static_cast<void *>(ctx),
                T_enc);
        return g;
    }
    ggml_cgraph *gf = new_graph(ctx, kCrossNodes, net.tag, "cross_kv");
    if (gf == nullptr) return g;
    const int64_t D = net.d_model;
    ggml_tensor *enc = input(ctx, GGML_TYPE_F32, D, T_enc, input_name);
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < net.blocks->size(); ++l) {
        const MoonshineDecBlock &b = (*net.blocks)[l];
        // Layers are packed T_enc frames apart, not at the cache's full width. With D 288 and
        // T_enc 100, layer 2 starts at element 2 * 28800 = 57600. A reader must use the same
        // spacing.
        const size_t at = static_cast<size_t>(l) * static_cast<size_t>(D * T_enc) * es;
        ggml_tensor *kd = ggml_view_2d(ctx, cache.cross_k, D, T_enc, D * es, at);
        ggml_tensor *vd = ggml_view_2d(ctx, cache.cross_v, D, T_enc, D * es, at);
        // No later operation in this graph uses the copies, so each one has to be expanded as a
        // root or it would not run. ggml_cpy also converts to the cache's element type.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.cross_k_w, nullptr, enc), kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.cross_v_w, nullptr, enc), vd));
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// Cross-attention over the cached projections. Only the query is computed here, and neither it nor
// the keys are rotated.
ggml_tensor *mha_cross_cached(ggml_context *ctx, ggml_tensor *x, const MoonshineKvCache &cache, ggml_tensor *q_w,
                              ggml_tensor *out_w, int pad_to, int heads, int D, int layer, int T_enc, bool flash,
                              int64_t stride) {
    const int64_t hd = D / heads;
    ggml_tensor *q = split_heads(ctx, encdec_linear(ctx, q_w, nullptr, x), hd, heads);
    const size_t es = ggml_element_size(cache.cross_k);
    // A stride of 0 means that layers are packed T_enc frames apart, as build_cross_kv_graph
    // writes them. With stride 200 and T_enc 150, layer 1 starts at frame 200 and its first 150
    // frames are read.
    const size_t frames = static_cast<size_t>(stride > 0 ? stride : T_enc);
    const size_t at = static_cast<size_t>(layer) * frames * static_cast<size_t>(D) * es;
    ggml_tensor *k = ggml_view_3d(ctx, cache.cross_k, hd, T_enc, heads, D * es, hd * es, at);
    ggml_tensor *v = ggml_view_3d(ctx, cache.cross_v, hd, T_enc, heads, D * es, hd * es, at);
    return encdec_linear(ctx, out_w, nullptr, attend_one(ctx, by_head(ctx, q), k, v, nullptr, pad_to, flash));
}

// Runs n tokens after n_past cached ones. The shape and the cache offsets are fixed at build time,
// so each new n_past needs a new graph. With argmax_only the result is the best id of the last
// token, otherwise log probabilities for all n.
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const DecoderNet &net, const MoonshineKvCache &cache,
                                             int n, int n_past, int T_enc, bool argmax_only, bool flash) {
    MoonshineDecoderGraph g;
    if (ctx == nullptr || n <= 0 || T_enc <= 0 || n_past < 0 || !cache_ready(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", net.tag,
                static_cast<void *>(ctx), n, T_enc);
        return g;
    }
    // A stride below T_enc would make a layer read into the next one's frames, and one above
    // t_cross would exceed the width the cache was made for. Zero skips the test and selects the
    // packed layout.
    if (net.cross_stride != 0 && (net.cross_stride < T_enc || net.cross_stride > cache.t_cross)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: cross stride %lld does not fit T_enc=%d in %d frames", net.tag,
                static_cast<long long>(net.cross_stride), T_enc, cache.t_cross);
        return g;
    }
    const int64_t n_kv = int64_t{n} + n_past;
    // Without this limit the write for the last tokens would spill into the rows of the next
    // layer.
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", net.tag, static_cast<int>(n_kv),
                cache.n_ctx);
        return g;
    }
    const int64_t D = net.d_model;
    g.token_ids = ggml_reshape_1d(ctx, input(ctx, GGML_TYPE_I32, n, 1, "dec.token_ids"), n);
    g.pos_ids = ggml_reshape_1d(ctx, input(ctx, GGML_TYPE_I32, n, 1, "dec.pos_ids"), n);
    ggml_tensor *mask = nullptr;
    // A single token may see all the cached rows and itself, so it needs no mask. causal_mask then
    // stays unset, and the caller must fill it only when n is at least 2.
    if (n >= 2) {
        g.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor *emb = ggml_get_rows(ctx, net.token_embedding, g.token_ids);
    // Scaling by 1 changes no value; it gives the sum a tensor of its own, which can be named and
    // dumped apart from the embedding.
    ggml_tensor *x = ggml_scale(ctx, emb, 1.0f);
    // The debug tensors are recorded on the first pass only, when nothing is cached yet.
    if (n_past == 0) {
        g.token_emb = marked(emb, "dec.token_emb");
        g.embed_sum = marked(x, "dec.embed_sum");
    }
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, net.tag, "decoder_kv");
    if (gf == nullptr) return MoonshineDecoderGraph{};
    const size_t es = ggml_element_size(cache.self_k);
    auto write_kv = [&](ggml_cgraph *graph, int64_t l, ggml_tensor *k, ggml_tensor *v) {
        // Rows are counted over all layers: with n_ctx 448 and n_past 3, layer 2 writes from row
        // 448 * 2 + 3 = 899. The n tokens take consecutive rows from there.
        const size_t at = static_cast<size_t>(D * (n_past + cache.n_ctx * l)) * es;
        ggml_build_forward_expand(graph, ggml_cpy(ctx, k, ggml_view_2d(ctx, cache.self_k, D, n, D * es, at)));
        ggml_build_forward_expand(graph, ggml_cpy(ctx, v, ggml_view_2d(ctx, cache.self_v, D, n, D * es, at)));
    };
    x = decoder_layers(ctx, gf, x, g.pos_ids, net, cache, n_kv, mask, T_enc, flash, write_kv,
                       n_past == 0 ? &g.layer_out : nullptr);
    ggml_tensor *logits = ggml_mul_mat(ctx, net.head, x);
    if (n_past == 0) g.before_head = marked(x, "dec.out_before_head");
    // Later steps dump their raw logits too ("dec.logits_raw.gen20").
    g.logits_raw = marked(logits, "dec.logits_raw");
    if (!argmax_only) {
        g.log_probs = marked(ggml_log(ctx, ggml_soft_max(ctx, logits)), "dec.logits");
        g.output = g.log_probs;
        ggml_build_forward_expand(gf, g.output);
    } else {
        ggml_tensor *last = logits;
        // Only the last token predicts the next one. For n of 4 the view starts 3 rows in, so
        // argmax returns a single id instead of four.
        if (n > 1) last = ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1], (n - 1) * logits->nb[1]);
        g.argmax = ggml_argmax(ctx, ggml_cont(ctx, last));
        ggml_set_name(g.argmax, "dec.argmax");
        g.output = logits;
        // Expanding argmax also brings in the logits it depends on, so `output` is computed
        // without being a root.
        ggml_build_forward_expand(gf, g.argmax);
    }
    g.graph = gf;
    return g;
}

MoonshineStepGraph build_step_graph(ggml_context *ctx, const MoonshineWeights &w, const MoonshineHParams &hp,
                                    const MoonshineKvCache &cache, int W, int T_enc, bool flash) {
    return build_step_graph(ctx, decoder_net(w, hp), cache, W, T_enc, flash);
}

// Builds a one-token step with a fixed window of W rows. The row to write and the position are
// inputs instead of view offsets, so one graph can serve successive steps as long as the rows fit
// in W.
MoonshineStepGraph build_step_graph(ggml_context *ctx, const DecoderNet &net, const MoonshineKvCache &cache, int W,
                                    int T_enc, bool flash) {
    MoonshineStepGraph g;
    if (ctx == nullptr || W <= 0 || T_enc <= 0 || !cache_ready(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", net.tag, W, T_enc);
        return g;
    }
    if (W > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", net.tag, W, cache.n_ctx);
        return g;
    }
    if (net.cross_stride != 0 && (net.cross_stride < T_enc || net.cross_stride > cache.t_cross)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: cross stride %lld does not fit T_enc=%d in %d frames", net.tag,
                static_cast<long long>(net.cross_stride), T_enc, cache.t_cross);
        return g;
    }
    const int64_t D = net.d_model;
    g.token_id = ggml_reshape_1d(ctx, input(ctx, GGML_TYPE_I32, 1, 1, "step.token_id"), 1);
    g.pos_id = ggml_reshape_1d(ctx, input(ctx, GGML_TYPE_I32, 1, 1, "step.pos_id"), 1);
    g.kv_idx = ggml_reshape_1d(ctx, input(ctx, GGML_TYPE_I64, 1, 1, "step.kv_idx"), 1);
    // The graph always attends to W rows, written or not, so the caller must close the unused ones
    // with -inf before each step.
    g.mask = input(ctx, GGML_TYPE_F16, W, 1, "step.mask");
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, net.tag, "step");
    if (gf == nullptr) return MoonshineStepGraph{};
    const size_t es = ggml_element_size(cache.self_k);
    // The view covers the whole layer, so kv_idx counts rows from the layer's start. It must stay
    // below W, or the token's own key and value fall outside the window that is read.
    auto write_kv = [&](ggml_cgraph *graph, int64_t l, ggml_tensor *k, ggml_tensor *v) {
        const size_t at = static_cast<size_t>(D * cache.n_ctx * l) * es;
        ggml_tensor *kl = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, D * es, at);
        ggml_tensor *vl = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, D * es, at);
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, kl, k, g.kv_idx));
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, vl, v, g.kv_idx));
    };
    ggml_tensor *x = ggml_get_rows(ctx, net.token_embedding, g.token_id);
    x = decoder_layers(ctx, gf, x, g.pos_id, net, cache, W, g.mask, T_enc, flash, write_kv, nullptr);
    // Choosing the id inside the graph means one integer is read back per step instead of a full
    // row of logits.
    g.argmax = ggml_argmax(ctx, ggml_mul_mat(ctx, net.head, x));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    g.window = W;
    g.graph = gf;
    return g;
}

// The batched form of the cross projection, for B utterances padded to T_max frames. Arguments
// that do not fit the cache return a null graph without a log line, so the caller has to report
// them.
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context *ctx, const DecoderNet &net,
                                                   const MoonshineKvCache &cache, int T_max, int B) {
    MoonshineCrossKvGraph g;
    if (ctx == nullptr || T_max <= 0 || B <= 0 || !cache_ready(cache) || T_max > cache.t_enc || B > cache.n_batch) {
        return g;
    }
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kCrossBatchedNodes, false);
    if (gf == nullptr) return g;
    const int64_t D = net.d_model;
    ggml_tensor *enc = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_max, B);
    ggml_set_name(enc, "dec.encoder_out");
    ggml_set_input(enc);
    const size_t es = ggml_element_size(cache.cross_k);
    // Spacing follows the cache's own size, not this batch's, so a smaller batch can use a larger
    // cache. With n_batch 4, stream 1 of layer 2 begins at slab 2 * 4 + 1 = 9.
    const size_t slab = static_cast<size_t>(cache.t_enc) * static_cast<size_t>(D) * es;
    for (size_t l = 0; l < net.blocks->size(); ++l) {
        const MoonshineDecBlock &b = (*net.blocks)[l];
        const size_t at = l * static_cast<size_t>(cache.n_batch) * slab;
        ggml_tensor *kd = ggml_view_3d(ctx, cache.cross_k, D, T_max, B, D * es, slab, at);
        ggml_tensor *vd = ggml_view_3d(ctx, cache.cross_v, D, T_max, B, D * es, slab, at);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.cross_k_w, nullptr, enc), kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.cross_v_w, nullptr, enc), vd));
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// One token of each of B streams per computation. The streams stand where the tokens of a sequence
// would be until attention, which moves them to the batch dimension so that no stream sees
// another.
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const DecoderNet &net,
                                                   const MoonshineKvCache &cache, int W, int T_max, int B, bool flash) {
    MoonshineBatchedStepGraph g;
    // W and T_max may be smaller than the cache but not larger, because the views below take the
    // cache's strides and would otherwise read into the neighbouring stream.
    if (ctx == nullptr || W <= 0 || T_max <= 0 || B <= 0 || !cache_ready(cache) || W > cache.n_ctx ||
        T_max > cache.t_enc || B > cache.n_batch) {
        return g;
    }
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", net.tag);
        return g;
    }
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kStepBatchedNodes, false);
    if (gf == nullptr) return g;
    const int64_t D = net.d_model, heads = net.n_heads, hd = D / heads;
    const float factor = net.rotary_factor, theta = net.rope_theta;
    g.token_ids = input(ctx, GGML_TYPE_I32, B, 1, "step.token_ids");
    g.pos_ids = input(ctx, GGML_TYPE_I32, B, 1, "step.pos_ids");
    // Shaped [1, B] to match the [D, 1, B] rows given to ggml_set_rows: one row index per stream,
    // counted within that stream's own slab.
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
    // One row of W values per stream; the dimensions of size 1 stand for the single query and for
    // the heads, which share the mask.
    g.self_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, W, 1, 1, B);
    ggml_set_name(g.self_mask, "step.self_mask");
    ggml_set_input(g.self_mask);
    g.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_max, 1, 1, B);
    ggml_set_name(g.cross_mask, "step.cross_mask");
    ggml_set_input(g.cross_mask);
    // Written once when the graph is made and read by every step: kept out of the allocator's reuse.
    ggml_set_output(g.cross_mask);
    // Each stream is rotated by its own position, since the B streams take the place of the tokens
    // in dimension 2.
    ggml_tensor *pos = ggml_reshape_1d(ctx, g.pos_ids, B);
    ggml_tensor *x = ggml_get_rows(ctx, net.token_embedding, ggml_reshape_1d(ctx, g.token_ids, B)); // [D, B]
    const size_t es = ggml_element_size(cache.self_k);
    const size_t self_slab = static_cast<size_t>(cache.n_ctx) * static_cast<size_t>(D) * es;
    const size_t cross_slab = static_cast<size_t>(cache.t_enc) * static_cast<size_t>(D) * es;
    // [hd, heads, B] -> [hd, 1, heads, B]
    auto query = [&](ggml_tensor *q) { return ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, heads, 1, B), 0, 2, 1, 3); };
    // Cuts the heads out of B slabs without copying: D elements to the next row, hd to the next
    // head and one slab to the next stream.
    auto slab_heads = [&](ggml_tensor *t, size_t at, size_t slab, int64_t len) {
        return ggml_view_4d(ctx, t, hd, len, heads, B, D * es, hd * es, slab, at);
    };
    for (size_t l = 0; l < net.blocks->size(); ++l) {
        const MoonshineDecBlock &b = (*net.blocks)[l];
        const size_t self_at = l * static_cast<size_t>(cache.n_batch) * self_slab;
        const size_t cross_at = l * static_cast<size_t>(cache.n_batch) * cross_slab;
        ggml_tensor *h = norm(ctx, x, b.norm_self_w);
        ggml_tensor *q = rotated_heads(ctx, b.self_q_w, h, pos, factor, theta, hd, heads);
        ggml_tensor *k = rotated_heads(ctx, b.self_k_w, h, pos, factor, theta, hd, heads);
        ggml_tensor *v = encdec_linear(ctx, b.self_v_w, nullptr, h);
        ggml_tensor *kl = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, B, D * es, self_slab, self_at);
        ggml_tensor *vl = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, B, D * es, self_slab, self_at);
        // As in the single-stream decoder, the writes are expanded before the attention that reads
        // the same rows, since no graph edge links them.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, ggml_reshape_3d(ctx, k, D, 1, B), g.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, ggml_reshape_3d(ctx, v, D, 1, B), g.kv_idx));
        ggml_tensor *sa = padded_attention(ctx, query(q), slab_heads(cache.self_k, self_at, self_slab, W),
                                 slab_heads(cache.self_v, self_at, self_slab, W), g.self_mask, net.pad_head_dim_to, true);
        // Attention returns [D, 1, B]; dropping the query dimension restores the [D, B] layout of
        // x for the addition.
        x = ggml_add(ctx, x, encdec_linear(ctx, b.self_out_w, nullptr, ggml_reshape_2d(ctx, sa, D, B)));
        h = norm(ctx, x, b.norm_cross_w);
        ggml_tensor *cq = split_heads(ctx, encdec_linear(ctx, b.cross_q_w, nullptr, h), hd, heads);
        // All streams read T_max frames, and the cross mask hides those past each utterance's end,
        // where the cache holds projections of padding.
        ggml_tensor *ca = padded_attention(ctx, query(cq), slab_heads(cache.cross_k, cross_at, cross_slab, T_max),
                                 slab_heads(cache.cross_v, cross_at, cross_slab, T_max), g.cross_mask, net.pad_head_dim_to, true);
        x = ggml_add(ctx, x, encdec_linear(ctx, b.cross_out_w, nullptr, ggml_reshape_2d(ctx, ca, D, B)));
        h = norm(ctx, x, b.norm_ffn_w);
        x = ggml_add(ctx, x, ffn_decoder_swiglu(ctx, h, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, net.ffn_dim));
    }
    x = norm(ctx, x, net.final_norm);
    // The head gives one row of logits per stream, so argmax yields B ids in stream order.
    g.argmax = ggml_argmax(ctx, ggml_mul_mat(ctx, net.head, x));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    g.window = W;
    g.n_streams = B;
    g.graph = gf;
    return g;
}

} // namespace transcribe::moonshine
