// The decoder: pre-normalised transformer blocks with self-attention over the key/value cache,
// cross-attention to the encoder output, and a linear head.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "blocks/encdec_net.h"
#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::encdec {

namespace {

using conformer::layer_norm;

// Marking a tensor as an output keeps the graph allocator from reusing its memory for later nodes,
// so its values can still be read once the graph has run. Without it an intermediate result may
// already be overwritten by then.
ggml_tensor *marked(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// The input flag makes the allocator give the tensor storage that is ready before the first node
// runs. The caller must fill it after the graph is allocated and before it is computed. Unused
// dimensions are passed as 1.
ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                       const char *name) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor *activate(ggml_context *ctx, const NetShape &hp, ggml_tensor *x) {
    return hp.relu ? ggml_relu(ctx, x) : ggml_silu(ctx, x);
}

// Everything the decoder graphs share: embedding, the per-layer recipe around the two attentions, the
// feed-forward part and the head.
class Decoder {
public:
    // H must be a multiple of the head count, because the heads are cut out of it by reshaping.
    // With H = 512 and 8 heads, hd is 64 and the attention scale is 1/sqrt(64) = 0.125. The
    // members are initialised in declaration order, so hd_ has to stay declared before scale_. The
    // weights and the shape are held by reference and must outlive this object.
    Decoder(ggml_context *ctx, const Weights &w, const NetShape &hp)
        : ctx_(ctx), w_(w), hp_(hp), H_(hp.dec_hidden), heads_(hp.dec_n_heads), hd_(hp.dec_hidden / hp.dec_n_heads),
          scale_(1.0f / std::sqrt(static_cast<float>(hd_))) {}

    // Looks up one token row and one position row per input index, adds them and normalises the
    // sum, giving [H, n]. With g null nothing is named or kept as an output; the step builders
    // call it that way.
    ggml_tensor *embed(ggml_tensor *tokens, ggml_tensor *positions, DecoderGraph *g) {
        ggml_tensor *te = ggml_get_rows(ctx_, w_.token_embedding, tokens);
        ggml_tensor *pe = ggml_get_rows(ctx_, w_.pos_table, positions);
        if (g != nullptr) {
            g->token_emb = marked(te, "dec.token_emb");
            g->pos_emb = marked(pe, "dec.pos_emb");
        }
        ggml_tensor *x = layer_norm(ctx_, ggml_add(ctx_, te, pe), w_.embed_norm_w, w_.embed_norm_b);
        if (g != nullptr) g->embed_norm = marked(x, "dec.embed_norm");
        return x;
    }

    // The new tokens' q, k and v of layer l, [H, n].
    ggml_tensor *project(ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) { return encdec_linear(ctx_, w, b, x); }

    // [H, n] -> [hd, n, heads] (a view; made contiguous when asked).
    ggml_tensor *heads_of(ggml_tensor *x, bool contiguous) {
        // Reshape splits H into [hd, heads, n], and the permute then swaps the last two of these.
        // For H = 512, 8 heads and 5 tokens: [512, 5] becomes [64, 8, 5] and then [64, 5, 8]. The
        // permute moves no data, so the result has gaps in its strides until ggml_cont copies it.
        ggml_tensor *t = ggml_permute(ctx_, ggml_reshape_3d(ctx_, x, hd_, heads_, x->ne[1]), 0, 2, 1, 3);
        return contiguous ? ggml_cont(ctx_, t) : t;
    }

    // Adds the residual to feed_forward_delta, for the builders that do not report the
    // sub-results.
    ggml_tensor *feed_forward(const DecoderLayer &k, ggml_tensor *x) { return ggml_add(ctx_, x, feed_forward_delta(k, x)); }

    // The feed-forward part's own result, before the residual.
    ggml_tensor *feed_forward_delta(const DecoderLayer &k, ggml_tensor *x) {
        // Normalisation comes before the two dense layers, and the residual is left to the caller.
        // That lets cross_and_feed_forward report this part by itself.
        ggml_tensor *h = layer_norm(ctx_, x, k.norm_ff_w, k.norm_ff_b);
        h = activate(ctx_, hp_, encdec_linear(ctx_, k.dense_in_w, k.dense_in_b, h));
        return encdec_linear(ctx_, k.dense_out_w, k.dense_out_b, h);
    }

    // The rest of a layer after its self-attention: cached cross-attention, then the feed-forward part.
    // `observed` (may be null) receives the two sub-results before their residuals.
    ggml_tensor *cross_and_feed_forward(const DecoderLayer &k, ggml_tensor *a, const EncDecKvCache &cache,
                                        int layer, int T_enc, bool flash, ggml_tensor **observed = nullptr) {
        // The keys and values are not computed here: they must already lie in the cache, written
        // by the cross_kv graph with the same T_enc. The output projection weights go into the
        // call, so c is ready for the residual.
        ggml_tensor *c = mha_cross_cached(ctx_, layer_norm(ctx_, a, k.norm_cross_w, k.norm_cross_b), cache,
                                          k.cross_q_w, k.cross_q_b, k.cross_out_w, k.cross_out_b,
                                          static_cast<int>(heads_), static_cast<int>(H_), layer, T_enc, flash);
        ggml_tensor *b = ggml_add(ctx_, a, c);
        ggml_tensor *f = feed_forward_delta(k, b);
        // The caller's array needs room for two pointers: cross-attention first, feed-forward
        // second. observe_layer reads them in this order.
        if (observed != nullptr) {
            observed[0] = c;
            observed[1] = f;
        }
        return ggml_add(ctx_, b, f);
    }

    // Normalises once more before the linear map, since in pre-normalised blocks the last residual
    // sum has not been through a norm. The result has one column of scores per position.
    ggml_tensor *head(ggml_tensor *x, DecoderGraph *g) {
        ggml_tensor *y = layer_norm(ctx_, x, w_.final_norm_w, w_.final_norm_b);
        if (g != nullptr) g->before_head = marked(y, "dec.out_before_head");
        ggml_tensor *logits = encdec_linear(ctx_, w_.head_w, w_.head_bias, y);
        if (g != nullptr) g->logits_raw = marked(logits, "dec.logits_raw");
        return logits;
    }

    // Self-attention with the heads given, [H, n].
    ggml_tensor *attend(const DecoderLayer &k, ggml_tensor *q, ggml_tensor *keys, ggml_tensor *values,
                        ggml_tensor *mask, bool flash, bool self) {
        // The mask may be null, which leaves the whole range of keys visible. The reshape folds
        // the third dimension into the second, so [H, n, 1] becomes [H, n] and fits the residual
        // add. `self` then selects which of the layer's two output projections is applied.
        ggml_tensor *o = encdec_attention(ctx_, q, keys, values, mask, scale_, flash);
        o = ggml_reshape_2d(ctx_, o, H_, o->ne[1] * o->ne[2]);
        return self ? encdec_linear(ctx_, k.self_out_w, k.self_out_b, o)
                    : encdec_linear(ctx_, k.cross_out_w, k.cross_out_b, o);
    }

    // A view of layer l's half of a cache tensor as [hd, n, heads] from position `from`.
    ggml_tensor *cache_heads(ggml_tensor *cache, int64_t layer_offset, int64_t from, int64_t n) {
        // Both offsets count elements, not bytes; the element size is applied here. The cache
        // stores a position as H consecutive values with the heads side by side, so stepping H
        // moves one position and stepping hd moves one head. With H = 512 and hd = 64, position 3
        // of head 2 starts at 3 * 512 + 2 * 64 = 1664 elements past the layer start. No data is
        // copied.
        const size_t es = ggml_element_size(cache);
        return ggml_view_3d(ctx_, cache, hd_, n, heads_, H_ * es, hd_ * es,
                            static_cast<size_t>(layer_offset + from * H_) * es);
    }

    ggml_context *ctx_;
    const Weights &w_;
    const NetShape &hp_;
    const int64_t H_, heads_, hd_;
    const float scale_;
};

ggml_cgraph *new_graph(ggml_context *ctx, int nodes, const char *tag, const char *builder) {
    // The node count is a fixed capacity that has to hold the nodes of the whole decoder, so it
    // limits how many layers fit. The last argument asks for no gradients.
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", tag, builder);
    return gf;
}

// The logits of the last position, into argmax.
ggml_tensor *last_argmax(ggml_context *ctx, ggml_tensor *logits) {
    // Columns are positions, so the last one starts (n - 1) * nb[1] bytes in: with 4 positions,
    // after 3 columns. A single position needs no cut and is used directly. The result is one
    // token index.
    const int64_t n = logits->ne[1];
    ggml_tensor *last = logits;
    if (n > 1) last = ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0], static_cast<size_t>(n - 1) * logits->nb[1]));
    return ggml_argmax(ctx, ggml_reshape_2d(ctx, last, logits->ne[0], 1));
}

// Log-softmax when configured; named "dec.logits".
ggml_tensor *final_logits(ggml_context *ctx, const NetShape &hp, ggml_tensor *logits) {
    // The softmax runs over the vocabulary, separately for each position. Without log-softmax
    // `out` is the very tensor head() returned, so it is renamed here, and g.logits and
    // g.logits_raw then point to the same tensor.
    ggml_tensor *out = hp.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, logits)) : logits;
    return marked(out, "dec.logits");
}

// Tests the key tensors as a sign that the cache was set up. A cache that has them must have its
// value tensors too, because the builders take views of those without a test of their own.
bool valid_cache(const EncDecKvCache &cache) { return cache.self_k != nullptr && cache.cross_k != nullptr; }

// The dump points of layer l: its output, or with sublayer dumps the self-attention, cross-attention
// and feed-forward results of the first, middle and last layer.
void observe_layer(const NetShape &hp, DecoderGraph &g, size_t l, size_t n_layers, ggml_tensor *x,
                   ggml_tensor *self_attn, ggml_tensor *const sub[2]) {
    // ggml copies the name into the tensor, so a local buffer that is reused for the next name is
    // enough.
    char name[48];
    if (!hp.sublayer_dumps) {
        std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
        g.layer_out.push_back(marked(x, name));
        return;
    }
    // The lists are sized for the whole decoder and stay null for layers that are not observed, so
    // an index is still the layer number. Resizing again on later layers changes nothing.
    g.self_attn_out.resize(n_layers, nullptr);
    g.cross_attn_out.resize(n_layers, nullptr);
    g.ffn_out.resize(n_layers, nullptr);
    // With 12 layers this keeps 0, 6 and 11. With one layer the three choices coincide and it is
    // marked once. Layers above 63 are not observed.
    if (l > 63 || (l != 0 && l != n_layers / 2 && l != n_layers - 1)) return;
    std::snprintf(name, sizeof(name), "dec.layer.%zu.self_attn.out", l);
    g.self_attn_out[l] = marked(self_attn, name);
    std::snprintf(name, sizeof(name), "dec.layer.%zu.cross_attn.out", l);
    g.cross_attn_out[l] = marked(sub[0], name);
    std::snprintf(name, sizeof(name), "dec.layer.%zu.ffn.out", l);
    g.ffn_out[l] = marked(sub[1], name);
}

} // namespace

// Projects the encoder output into cross-attention keys and values for each layer and stores them
// in the cache. It has to be computed before a cached decoder or step graph for the same audio,
// since those only read cross_k and cross_v.
DecoderGraph build_cross_kv_graph(ggml_context *ctx, const Weights &w, const NetShape &hp,
                                  const EncDecKvCache &cache, int T_enc) {
    DecoderGraph g;
    if (ctx == nullptr || T_enc <= 0 || !valid_cache(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", hp.tag, static_cast<void *>(ctx),
                T_enc);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    ggml_tensor *enc = new_input(ctx, GGML_TYPE_F32, H, T_enc, 1, 1, "dec.encoder_out");
    enc = ggml_reshape_2d(ctx, enc, H, T_enc);
    ggml_cgraph *gf = new_graph(ctx, kCrossNodes, hp.tag, "cross_kv");
    if (gf == nullptr) return g;
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const DecoderLayer &k = w.dec_blocks[l];
        // Layers are packed by the actual T_enc, not by the cache's capacity. With T_enc = 100 and
        // H = 512, layer 2 starts at element 102400. A reader that passes another T_enc would look
        // for later layers in the wrong place.
        const size_t offset = l * static_cast<size_t>(T_enc) * static_cast<size_t>(H) * es;
        ggml_tensor *kd = ggml_view_2d(ctx, cache.cross_k, H, T_enc, H * es, offset);
        ggml_tensor *vd = ggml_view_2d(ctx, cache.cross_v, H, T_enc, H * es, offset);
        // The copies into the cache are the results of this graph. No later node uses them, so
        // they must be added to the graph explicitly or they would not run.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, k.cross_k_w, k.cross_k_b, enc), kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, k.cross_v_w, k.cross_v_b, enc), vd));
    }
    // `enc` now points to the reshaped tensor, so the real input, which the caller has to fill, is
    // fetched again by its name.
    g.encoder_out = ggml_get_tensor(ctx, "dec.encoder_out");
    g.graph = gf;
    return g;
}

// Runs n_tokens new tokens after n_past cached ones, typically the prompt in one go. It appends
// their keys and values to the self-attention cache and reads the cross-attention cache.
DecoderGraph build_decoder_graph_kv(ggml_context *ctx, const Weights &w, const NetShape &hp,
                                    const EncDecKvCache &cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash) {
    DecoderGraph g;
    // The new tokens must fit behind the cached ones. With n_ctx = 448 and n_past = 440, 8 tokens
    // are accepted and 9 are refused, which keeps a write from running into the next layer's part
    // of the cache.
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || !valid_cache(cache) ||
        n_past + n_tokens > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", hp.tag,
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, hp.tag, "decoder_kv");
    if (gf == nullptr) return g;
    Decoder dec(ctx, w, hp);
    const int64_t H = hp.dec_hidden, n_kv = int64_t{n_past} + n_tokens;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor *mask = nullptr;
    // One token may look at everything cached and at itself, so it needs no mask. From two tokens
    // on, the earlier ones must not see the later ones. The caller fills one row of n_kv values
    // per token as F32, and the graph converts them to F16 for the attention.
    if (n_tokens >= 2) {
        ggml_tensor *m = new_input(ctx, GGML_TYPE_F32, n_kv, n_tokens, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, m, GGML_TYPE_F16);
    }
    ggml_tensor *x = dec.embed(g.token_ids, g.pos_ids, &g);
    const size_t es = ggml_element_size(cache.self_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const DecoderLayer &k = w.dec_blocks[l];
        // Counted in elements: a layer owns n_ctx rows of H values, used or not. For layer 2 with
        // n_ctx = 448 and H = 512 that is 458752, and with n_past = 10 the new rows start 5120
        // elements further on.
        const int64_t self_offset = static_cast<int64_t>(l) * cache.n_ctx * H;
        ggml_tensor *h = layer_norm(ctx, x, k.norm_self_w, k.norm_self_b);
        ggml_tensor *q = dec.project(k.self_q_w, k.self_q_b, h);
        const size_t at = static_cast<size_t>(self_offset + int64_t{n_past} * H) * es;
        ggml_tensor *kd = ggml_view_2d(ctx, cache.self_k, H, n_tokens, H * es, at);
        ggml_tensor *vd = ggml_view_2d(ctx, cache.self_v, H, n_tokens, H * es, at);
        // The writes must be expanded before the attention is. The keys and values below are views
        // of the cache itself and not of these copies, so the graph has no edge between write and
        // read; the order of insertion alone makes the attention see the new rows. Expanding them
        // later would let it read old contents.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, dec.project(k.self_k_w, k.self_k_b, h), kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, dec.project(k.self_v_w, k.self_v_b, h), vd));
        // Reading starts at position 0 and spans n_kv rows: the cached past together with the rows
        // just written.
        ggml_tensor *keys = dec.cache_heads(cache.self_k, self_offset, 0, n_kv);
        ggml_tensor *values = dec.cache_heads(cache.self_v, self_offset, 0, n_kv);
        ggml_tensor *sa = dec.attend(k, dec.heads_of(q, !flash), keys, values, mask, flash, true);
        ggml_tensor *a = ggml_add(ctx, x, sa);
        ggml_tensor *sub[2] = {nullptr, nullptr};
        x = dec.cross_and_feed_forward(k, a, cache, static_cast<int>(l), T_enc, flash, sub);
        observe_layer(hp, g, l, w.dec_blocks.size(), x, sa, sub);
    }
    ggml_tensor *logits = dec.head(x, &g);
    if (argmax) {
        // "dec.logits" stays the raw logits: the argmax needs no normalisation.
        g.logits = marked(ggml_view_2d(ctx, logits, logits->ne[0], logits->ne[1], logits->nb[1], 0), "dec.logits");
        g.argmax = marked(last_argmax(ctx, logits), "dec.argmax");
        // The argmax does not depend on the named view, so both have to be added to the graph.
        ggml_build_forward_expand(gf, g.logits);
        ggml_build_forward_expand(gf, g.argmax);
    } else {
        g.logits = final_logits(ctx, hp, logits);
        ggml_build_forward_expand(gf, g.logits);
    }
    g.final_logits = g.logits;
    g.graph = gf;
    return g;
}

// Builds a one-token graph whose shape does not depend on the position: where to write and what is
// visible arrive as inputs. The same graph can therefore be computed again for successive tokens,
// as long as they fit in max_n_kv.
StepGraph build_step_graph(ggml_context *ctx, const Weights &w, const NetShape &hp,
                           const EncDecKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    StepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || !valid_cache(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", hp.tag, max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", hp.tag, max_n_kv, cache.n_ctx);
        return g;
    }
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, hp.tag, "step");
    if (gf == nullptr) return g;
    Decoder dec(ctx, w, hp);
    const int64_t H = hp.dec_hidden;
    g.token_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    // The cache row to write, counted from the start of a layer. It has to be below max_n_kv, or
    // the attention would not see the token's own key.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // Covers the whole window, including rows that hold nothing valid yet, so the caller must
    // close those on each step. With max_n_kv = 64 and a token at row 10, rows 0 to 10 are open
    // and 11 to 63 are closed. It is F16 from the start, so there is no cast in the graph.
    g.mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_tensor *x = dec.embed(g.token_id, g.pos_id, nullptr);
    const size_t es = ggml_element_size(cache.self_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const DecoderLayer &k = w.dec_blocks[l];
        const int64_t self_offset = static_cast<int64_t>(l) * cache.n_ctx * H;
        ggml_tensor *h = layer_norm(ctx, x, k.norm_self_w, k.norm_self_b);
        ggml_tensor *q = dec.project(k.self_q_w, k.self_q_b, h);
        const size_t at = static_cast<size_t>(self_offset) * es;
        // Spans the layer's full n_ctx rows so that kv_idx can address them directly, while the
        // attention further down reads just the first max_n_kv.
        ggml_tensor *kl = ggml_view_2d(ctx, cache.self_k, H, cache.n_ctx, H * es, at);
        ggml_tensor *vl = ggml_view_2d(ctx, cache.self_v, H, cache.n_ctx, H * es, at);
        // As in the multi-token graph, these writes share no edge with the cache views read below
        // and have to enter the graph first.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, dec.project(k.self_k_w, k.self_k_b, h), g.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, dec.project(k.self_v_w, k.self_v_b, h), g.kv_idx));
        ggml_tensor *keys = dec.cache_heads(cache.self_k, self_offset, 0, max_n_kv);
        ggml_tensor *values = dec.cache_heads(cache.self_v, self_offset, 0, max_n_kv);
        ggml_tensor *a = ggml_add(ctx, x, dec.attend(k, dec.heads_of(q, !flash), keys, values, g.mask, flash, true));
        x = dec.cross_and_feed_forward(k, a, cache, static_cast<int>(l), T_enc, flash);
    }
    // Only the winning token index leaves the graph; the scores are not marked as an output and
    // may be overwritten.
    g.argmax = marked(ggml_argmax(ctx, dec.head(x, nullptr)), "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    // Kept with the graph so that its user can tell how far the window reaches.
    g.max_n_kv = max_n_kv;
    g.graph = gf;
    return g;
}

DecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const Weights &w, const NetShape &hp,
                                          const EncDecKvCache &cache, int T_max, int n) {
    DecoderGraph g;
    // The batch may be smaller than the cache in both length and item count, but not larger.
    // Failure is reported just by the result having no graph assigned.
    if (ctx == nullptr || T_max <= 0 || n <= 0 || !valid_cache(cache) || T_max > cache.t_enc || n > cache.n_batch) {
        return g;
    }
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kCrossBatchedNodes, false);
    if (gf == nullptr) return g;
    const int64_t H = hp.dec_hidden;
    ggml_tensor *enc = new_input(ctx, GGML_TYPE_F32, H, T_max, n, 1, "dec.encoder_out");
    const size_t es = ggml_element_size(cache.cross_k);
    // One item's share of a layer. It is measured by the capacity t_enc and not by T_max, so items
    // stay at fixed places however long the current batch is. The unbatched layout packs by the
    // actual length instead.
    const size_t slab = static_cast<size_t>(cache.t_enc) * static_cast<size_t>(H) * es;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const DecoderLayer &k = w.dec_blocks[l];
        // Layers are n_batch slabs apart even when fewer items run. With n_batch = 4, item 1 of
        // layer 2 is slab 2 * 4 + 1 = 9. build_step_graph_batched computes the same offsets and
        // must be changed together with this.
        const size_t offset = l * static_cast<size_t>(cache.n_batch) * slab;
        ggml_tensor *kd = ggml_view_3d(ctx, cache.cross_k, H, T_max, n, H * es, slab, offset);
        ggml_tensor *vd = ggml_view_3d(ctx, cache.cross_v, H, T_max, n, H * es, slab, offset);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, k.cross_k_w, k.cross_k_b, enc), kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, k.cross_v_w, k.cross_v_b, enc), vd));
    }
    g.encoder_out = enc;
    g.graph = gf;
    return g;
}

// Advances n independent sequences by one token each. The items lie side by side as the columns of
// [H, n] through the norms and linear layers, and move to the fourth dimension for attention, so
// one item never attends to another.
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const Weights &w, const NetShape &hp,
                                          const EncDecKvCache &cache, int n_kv, int T_max, int n, bool flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || n <= 0 || !valid_cache(cache) || n_kv > cache.n_ctx ||
        T_max > cache.t_enc || n > cache.n_batch) {
        return g;
    }
    // Both attention calls below are made with flash fixed to true, so the other path is refused
    // here.
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", hp.tag);
        return g;
    }
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kStepBatchedNodes, false);
    if (gf == nullptr) return g;
    Decoder dec(ctx, w, hp);
    const int64_t H = hp.dec_hidden, heads = hp.dec_n_heads, hd = H / heads;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "step.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, n, 1, 1, 1, "step.pos_ids");
    // One row index per item, so sequences of different lengths can each write at their own place.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, n, 1, 1, "step.kv_idx");
    // The masks have one row per item and size 1 in the head dimension, so a row serves all heads
    // of its item. The cross mask must close the encoder frames beyond an item's own length, up to
    // T_max.
    g.self_mask = new_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, n, "step.self_mask");
    g.cross_mask = new_input(ctx, GGML_TYPE_F16, T_max, 1, 1, n, "step.cross_mask");
    // Written once when the graph is made and read by every step: kept out of the allocator's reuse.
    ggml_set_output(g.cross_mask);
    ggml_tensor *x = dec.embed(ggml_reshape_1d(ctx, g.token_ids, n), ggml_reshape_1d(ctx, g.pos_ids, n), nullptr);
    const size_t es = ggml_element_size(cache.self_k);
    const size_t self_slab = static_cast<size_t>(cache.n_ctx) * static_cast<size_t>(H) * es;
    const size_t cross_slab = static_cast<size_t>(cache.t_enc) * static_cast<size_t>(H) * es;
    // [H, n] -> [hd, 1, heads, n]
    auto query = [&](ggml_tensor *q) {
        // With H = 512, 8 heads and n = 3, [512, 3] becomes [64, 8, 1, 3] and then [64, 1, 8, 3]:
        // one query position per head and item.
        return ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, heads, 1, n), 0, 2, 1, 3);
    };
    auto slab_heads = [&](ggml_tensor *cache_t, size_t offset, size_t slab, int64_t len) {
        // The first two strides are those of cache_heads, and the slab stride steps from item to
        // item. Only `len` rows of a slab are visible, though the stride still skips its full
        // capacity.
        return ggml_view_4d(ctx, cache_t, hd, len, heads, n, H * es, hd * es, slab, offset);
    };
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const DecoderLayer &k = w.dec_blocks[l];
        const size_t self_at = l * static_cast<size_t>(cache.n_batch) * self_slab;
        const size_t cross_at = l * static_cast<size_t>(cache.n_batch) * cross_slab;
        ggml_tensor *h = layer_norm(ctx, x, k.norm_self_w, k.norm_self_b);
        ggml_tensor *q = dec.project(k.self_q_w, k.self_q_b, h);
        ggml_tensor *kl = ggml_view_3d(ctx, cache.self_k, H, cache.n_ctx, n, H * es, self_slab, self_at);
        ggml_tensor *vl = ggml_view_3d(ctx, cache.self_v, H, cache.n_ctx, n, H * es, self_slab, self_at);
        // The added dimension of 1 turns each item's column into a single row of its own slab, the
        // shape ggml_set_rows needs to pair it with that item's index.
        ggml_tensor *kn = ggml_reshape_3d(ctx, dec.project(k.self_k_w, k.self_k_b, h), H, 1, n);
        ggml_tensor *vn = ggml_reshape_3d(ctx, dec.project(k.self_v_w, k.self_v_b, h), H, 1, n);
        // Expanded before the attention, which reads the cache through separate views.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, kn, g.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, vn, g.kv_idx));
        ggml_tensor *sa = encdec_attention(ctx, query(q), slab_heads(cache.self_k, self_at, self_slab, n_kv),
                                           slab_heads(cache.self_v, self_at, self_slab, n_kv), g.self_mask,
                                           dec.scale_, true);
        sa = encdec_linear(ctx, k.self_out_w, k.self_out_b, ggml_reshape_2d(ctx, sa, H, n));
        ggml_tensor *a = ggml_add(ctx, x, sa);
        // Cross-attention is written out here because cross_and_feed_forward has no way to pass a
        // mask per item or the slab layout.
        ggml_tensor *cq = dec.project(k.cross_q_w, k.cross_q_b, layer_norm(ctx, a, k.norm_cross_w, k.norm_cross_b));
        ggml_tensor *ca = encdec_attention(ctx, query(cq), slab_heads(cache.cross_k, cross_at, cross_slab, T_max),
                                           slab_heads(cache.cross_v, cross_at, cross_slab, T_max), g.cross_mask,
                                           dec.scale_, true);
        ca = encdec_linear(ctx, k.cross_out_w, k.cross_out_b, ggml_reshape_2d(ctx, ca, H, n));
        x = dec.feed_forward(k, ggml_add(ctx, a, ca));
    }
    // The head yields n columns of scores, so this gives n token indices in batch order.
    g.argmax = marked(ggml_argmax(ctx, dec.head(x, nullptr)), "step.argmax");
    ggml_build_forward_expand(gf, g.argmax);
    g.n_kv = n_kv;
    g.n_batch = n;
    g.graph = gf;
    return g;
}

// Runs a whole sequence without a cache, computing the cross-attention keys and values from the
// encoder output inside the graph. It returns scores for each position, and nothing is kept for a
// later call.
DecoderGraph build_decoder_graph(ggml_context *ctx, const Weights &w, const NetShape &hp, int seq_len,
                                 int T_enc, bool flash) {
    DecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", hp.tag,
                static_cast<void *>(ctx), seq_len, T_enc);
        return g;
    }
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, hp.tag, "decoder");
    if (gf == nullptr) return g;
    Decoder dec(ctx, w, hp);
    const int64_t H = hp.dec_hidden;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, seq_len, 1, 1, 1, "dec.token_ids");
    g.pos_ids = new_input(ctx, GGML_TYPE_I32, seq_len, 1, 1, 1, "dec.pos_ids");
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, H, T_enc, 1, 1, "dec.encoder_out");
    ggml_tensor *enc = ggml_reshape_2d(ctx, g.encoder_out, H, T_enc);
    ggml_tensor *mask = nullptr;
    // A square mask, as there is no cached past: row i belongs to token i. A sequence of one token
    // gets none.
    if (seq_len >= 2) {
        mask = ggml_cast(ctx, new_input(ctx, GGML_TYPE_F32, seq_len, seq_len, 1, 1, "dec.causal_mask"), GGML_TYPE_F16);
    }
    ggml_tensor *x = dec.embed(g.token_ids, g.pos_ids, &g);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const DecoderLayer &k = w.dec_blocks[l];
        ggml_tensor *h = layer_norm(ctx, x, k.norm_self_w, k.norm_self_b);
        // The query is made contiguous only outside the flash path, whereas the keys and values
        // below always are.
        ggml_tensor *q = dec.heads_of(dec.project(k.self_q_w, k.self_q_b, h), !flash);
        ggml_tensor *keys = dec.heads_of(dec.project(k.self_k_w, k.self_k_b, h), true);
        ggml_tensor *values = dec.heads_of(dec.project(k.self_v_w, k.self_v_b, h), true);
        ggml_tensor *a = ggml_add(ctx, x, dec.attend(k, q, keys, values, mask, flash, true));
        ggml_tensor *hc = layer_norm(ctx, a, k.norm_cross_w, k.norm_cross_b);
        ggml_tensor *cq = dec.heads_of(dec.project(k.cross_q_w, k.cross_q_b, hc), !flash);
        ggml_tensor *ck = dec.heads_of(dec.project(k.cross_k_w, k.cross_k_b, enc), true);
        ggml_tensor *cv = dec.heads_of(dec.project(k.cross_v_w, k.cross_v_b, enc), true);
        // The mask is null because each token may look at the full encoder output, and `false`
        // selects the cross-attention output projection.
        x = dec.feed_forward(k, ggml_add(ctx, a, dec.attend(k, cq, ck, cv, nullptr, flash, false)));
        char name[40];
        std::snprintf(name, sizeof(name), "dec.block.%zu.out", l);
        g.layer_out.push_back(marked(x, name));
    }
    g.logits = final_logits(ctx, hp, dec.head(x, &g));
    g.final_logits = g.logits;
    ggml_build_forward_expand(gf, g.logits);
    g.graph = gf;
    return g;
}

// Finds the mask that the caller has to fill. The type test together with the exact name picks the
// F32 input and not its F16 cast. Null is a normal answer for a graph built with a single token,
// which has no mask.
ggml_tensor *find_causal_mask_input(ggml_context *ctx) {
    if (ctx == nullptr) return nullptr;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
        if (t->type == GGML_TYPE_F32 && std::strcmp(ggml_get_name(t), "dec.causal_mask") == 0) return t;
    }
    return nullptr;
}

} // namespace transcribe::encdec
