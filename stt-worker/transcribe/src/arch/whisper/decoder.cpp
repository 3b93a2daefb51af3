// The whisper decoder graphs: pre-norm blocks of causal self-attention, cross-attention to the encoder
// output and a GELU feed-forward part, with learned positions and the token embedding as the head.
#include "arch/whisper/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/conformer_prims.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::whisper {

namespace {

using conformer::layer_norm;

// Marks the tensor as a graph input, so the allocator gives it storage the caller can fill before
// the compute. Lower ranks pass 1 for the unused trailing dimensions. The name is a second way to
// reach the tensor, which matters for "dec.pos_ids", as no field of the returned record holds that
// one.
ggml_tensor *new_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3,
                       const char *name) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, type, n0, n1, n2, n3);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The `false` asks for a graph without gradient storage. A null result is logged when a message is
// given and passed on, so the caller has to test it before expanding anything into the graph.
ggml_cgraph *new_graph(ggml_context *ctx, int nodes, const char *message) {
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, nodes, false);
    if (gf == nullptr && message != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return gf;
}

// Tests the key tensors alone. The builders use self_v and cross_v without a check, so the values
// must exist whenever the keys do.
bool has_cache(const WhisperKvCache &cache) { return cache.self_k != nullptr && cache.cross_k != nullptr; }

// Cross positions per layer the single-stream cache holds.
int64_t cross_capacity(const WhisperKvCache &cache, int T_enc) { return cache.t_cross > 0 ? cache.t_cross : T_enc; }

// What every decoder graph shares: embedding, attention, feed-forward part and head.
class Decoder {
public:
    // The attention scale is 1/sqrt(head width): D = 384 with 6 heads gives hd = 64 and a scale of
    // 0.125. D must be a multiple of the head count, or the reshape in heads_of does not match the
    // element count.
    Decoder(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp)
        : ctx_(ctx), w_(w), D_(hp.dec_d_model), H_(hp.dec_n_heads), hd_(hp.dec_d_model / hp.dec_n_heads),
          scale_(1.0f / std::sqrt(static_cast<float>(hd_))) {}

    // Token rows plus position rows; the graph's inspection points when `g` is given.
    ggml_tensor *embed(ggml_tensor *tokens, ggml_tensor *positions, WhisperDecoderGraph *g) {
        ggml_tensor *te = ggml_get_rows(ctx_, w_.token_embd, tokens);
        ggml_tensor *pe = positions;
        // I32 positions are indices to look up in the learned table. Another type is taken as the
        // position rows themselves, already [D, n], which is how the prefill graph hands in a view
        // of the table and saves an input.
        if (positions->type == GGML_TYPE_I32) pe = ggml_get_rows(ctx_, w_.dec_pos_emb, positions);
        ggml_tensor *x = ggml_add(ctx_, te, pe);
        if (g != nullptr) {
            g->token_emb = debug::named_for_dump(te, "dec.token_emb");
            g->pos_emb = debug::named_for_dump(pe, "dec.pos_emb");
            g->embed_sum = debug::named_for_dump(x, "dec.embed_sum");
        }
        return x;
    }

    // [D, n] -> [hd, n, H], contiguous when asked.
    ggml_tensor *heads_of(ggml_tensor *x, bool contiguous) {
        // The reshape splits each column into heads and the permute swaps heads with positions: D
        // = 384, H = 6, n = 4 goes [384, 4] -> [64, 6, 4] -> [64, 4, 6]. The permute only changes
        // strides, so a caller that needs packed memory asks for the copy made by ggml_cont.
        ggml_tensor *t = ggml_permute(ctx_, ggml_reshape_3d(ctx_, x, hd_, H_, x->ne[1]), 0, 2, 1, 3);
        return contiguous ? ggml_cont(ctx_, t) : t;
    }

    // Attention of x over `source` (x itself when null) with fresh projections.
    ggml_tensor *mha_decoder(ggml_tensor *x, ggml_tensor *source, ggml_tensor *mask, ggml_tensor *q_w,
                             ggml_tensor *q_b, ggml_tensor *k_w, ggml_tensor *v_w, ggml_tensor *v_b,
                             ggml_tensor *o_w, ggml_tensor *o_b, bool flash) {
        // Queries come from x, keys and values from `s`, so one routine serves both attentions: a
        // null source makes it self-attention, the encoder output makes it cross-attention.
        ggml_tensor *s = source != nullptr ? source : x;
        ggml_tensor *q = heads_of(encdec_linear(ctx_, q_w, q_b, x), true);
        // The key projection has no bias, here and in the cached graphs; queries, values and the
        // output are given one.
        ggml_tensor *k = heads_of(encdec_linear(ctx_, k_w, nullptr, s), true);
        // The values are packed just for the flash path; the other path gets the permuted view as
        // it is.
        ggml_tensor *v = heads_of(encdec_linear(ctx_, v_w, v_b, s), flash);
        return out(encdec_attention(ctx_, q, k, v, mask, scale_, flash), o_w, o_b);
    }

    // Joined heads [D, n_q(, B)] through the output projection.
    ggml_tensor *out(ggml_tensor *heads, ggml_tensor *o_w, ggml_tensor *o_b) {
        // The column count is derived from the element count, so one expression fits both layouts:
        // n positions of a single stream, or one position of B streams. With D = 384 and B = 4
        // there are 1536 elements, hence 4 columns.
        return encdec_linear(ctx_, o_w, o_b, ggml_reshape_2d(ctx_, heads, D_, ggml_nelements(heads) / D_));
    }

    // Pre-norm: the normalised copy goes through the two projections while the residual adds the
    // untouched x. The activation is the erf form of GELU, not the tanh approximation.
    ggml_tensor *feed_forward(const WhisperDecBlock &b, ggml_tensor *x) {
        ggml_tensor *h = layer_norm(ctx_, x, b.norm_ffn_w, b.norm_ffn_b);
        h = ggml_gelu_erf(ctx_, encdec_linear(ctx_, b.fc1_w, b.fc1_b, h));
        return ggml_add(ctx_, x, encdec_linear(ctx_, b.fc2_w, b.fc2_b, h));
    }

    // Cross-attention over the layer's cached keys and values, then the feed-forward part.
    ggml_tensor *cross_and_feed_forward(const WhisperDecBlock &b, ggml_tensor *x, const WhisperKvCache &cache,
                                        int layer, int T_enc, ggml_tensor *mask, bool flash) {
        // The length handed over is the layer's capacity, not T_enc, matching the spacing at which
        // build_cross_kv_graph lays out the layers. When the capacity exceeds T_enc the view takes
        // in positions that were not written for this window, and `mask` has to hide them.
        ggml_tensor *c = mha_cross_cached(ctx_, layer_norm(ctx_, x, b.norm_cross_w, b.norm_cross_b), cache,
                                          b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b,
                                          static_cast<int>(H_), static_cast<int>(D_), layer,
                                          static_cast<int>(cross_capacity(cache, T_enc)), flash, mask);
        return feed_forward(b, ggml_add(ctx_, x, c));
    }

    // Raw logits [V, n] of the final norm; its output kept when `g` is given.
    ggml_tensor *head(ggml_tensor *x, WhisperDecoderGraph *g) {
        ggml_tensor *y = layer_norm(ctx_, x, w_.dec_norm_w, w_.dec_norm_b);
        if (g != nullptr) g->before_head = debug::named_for_dump(y, "dec.out_before_head");
        // The token embedding doubles as the output matrix, so each logit is the dot product of
        // the normalised state with that token's embedding row; there is no bias.
        ggml_tensor *logits = encdec_linear(ctx_, w_.token_embd, nullptr, y);
        if (g != nullptr) g->logits_raw = debug::named_for_dump(logits, "dec.logits_raw");
        return logits;
    }

    // [hd, n, H] view of `n` positions of a cache layer block starting at element `offset`.
    ggml_tensor *cache_heads(ggml_tensor *t, int64_t offset, int64_t n) {
        // The strides present the stored [D, positions] rows as split heads without a permute or a
        // copy: the next position is D elements on, the next head hd elements on. With D = 384 and
        // hd = 64, position 3 of head 2 starts 3 * 384 + 2 * 64 = 1280 elements after `offset`.
        // The offset counts elements, not bytes.
        const size_t es = ggml_element_size(t);
        return ggml_view_3d(ctx_, t, hd_, n, H_, D_ * es, hd_ * es, static_cast<size_t>(offset) * es);
    }

    ggml_context *ctx_;
    // Held by reference: the weights must outlive this object, which each builder keeps as a
    // local.
    const WhisperWeights &w_;
    // Declared before scale_ on purpose: members are initialised in declaration order, and scale_
    // is computed from hd_.
    const int64_t D_, H_, hd_;
    const float scale_;
};

// Called once per layer in ascending order, so the index in `blocks` equals the layer number. The
// buffer has room for the fixed text plus the longest 64-bit layer number.
void keep_block(WhisperDecoderGraph &g, ggml_tensor *x, size_t layer) {
    char name[48];
    std::snprintf(name, sizeof(name), "dec.block.%zu.out", layer);
    g.blocks.push_back(debug::named_for_dump(x, name));
}

// The softmax runs over the first dimension, the vocabulary, so each position is normalised on its
// own.
ggml_tensor *log_probabilities(ggml_context *ctx, ggml_tensor *logits) {
    return ggml_log(ctx, ggml_soft_max(ctx, logits));
}

} // namespace

// Decodes a whole sequence from position 0 without a cache; cross keys and values are projected
// from the encoder output inside the graph. The caller fills token_ids, encoder_out and, when it
// was created, causal_mask. Rejected arguments return the record before a graph is assigned, so
// `graph` is what tells success.
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                                int seq_len, int T_enc, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                static_cast<void *>(ctx), seq_len, T_enc);
        return g;
    }
    // The position rows are a view of the first seq_len rows of the learned table; a longer
    // sequence would read past its end. A length equal to the limit is accepted.
    if (seq_len > hp.dec_n_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                hp.dec_n_positions);
        return g;
    }
    Decoder dec(ctx, w, hp);
    const int64_t D = hp.dec_d_model;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, seq_len, 1, 1, 1, "dec.token_ids");
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, D, T_enc, 1, 1, "dec.encoder_out");
    ggml_tensor *enc = ggml_reshape_2d(ctx, g.encoder_out, D, T_enc);
    ggml_tensor *mask = nullptr;
    // A lone token can attend to nothing but itself, so no mask input exists for seq_len 1 and the
    // caller must test causal_mask before writing it.
    if (seq_len >= 2) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, seq_len, seq_len, 1, 1, "dec.causal_mask");
        // The caller writes ordinary floats; the attention gets the half-precision copy made
        // within the graph.
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor *table = w.dec_pos_emb;
    // Positions always start at 0 here, so a view of the table's first rows replaces an index
    // input.
    ggml_tensor *x = dec.embed(g.token_ids, ggml_view_2d(ctx, table, D, seq_len, table->nb[1], 0), &g);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock &b = w.dec_blocks[l];
        x = ggml_add(ctx, x,
                     dec.mha_decoder(layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), nullptr, mask, b.self_q_w,
                                     b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b, b.self_out_w, b.self_out_b,
                                     flash));
        // No mask: each token sees all T_enc encoder positions, so encoder_out must hold real data
        // over its full length.
        x = ggml_add(ctx, x,
                     dec.mha_decoder(layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), enc, nullptr, b.cross_q_w,
                                     b.cross_q_b, b.cross_k_w, b.cross_v_w, b.cross_v_b, b.cross_out_w,
                                     b.cross_out_b, flash));
        x = dec.feed_forward(b, x);
        keep_block(g, x, l);
    }
    // `logits` and `output` name the same tensor, the log-probabilities. The raw scores stay
    // reachable through logits_raw, which head() sets.
    g.logits = g.output = debug::named_for_dump(log_probabilities(ctx, dec.head(x, &g)), "dec.logits");
    // Flagged as an output so the allocator does not hand its memory to another node before the
    // caller has read it.
    ggml_set_output(g.output);
    g.graph = new_graph(ctx, kDecoderNodes, "whisper decoder: ggml_new_graph_custom failed");
    if (g.graph != nullptr) ggml_build_forward_expand(g.graph, g.output);
    return g;
}

// Projects the encoder output into every layer's cross keys and values and leaves them in the
// cache. The graph has no output tensor; its effect is the copies. It must be computed before a
// graph from build_decoder_graph_kv or build_step_graph that reads the same cache.
WhisperDecoderGraph build_cross_kv_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                         const WhisperKvCache &cache, ggml_tensor *encoder_out, int T_enc) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), T_enc);
        return g;
    }
    // Sizes the record was not asked for but that would write past the store.
    const int64_t D = hp.dec_d_model, c = cross_capacity(cache, T_enc);
    if (!has_cache(cache) || T_enc > c || encoder_out->ne[0] != D || encoder_out->ne[1] < T_enc) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                static_cast<void *>(ctx), static_cast<void *>(encoder_out), T_enc);
        return g;
    }
    // A view, not an input: the graph reads the encoder's tensor in place, so that tensor must
    // still hold its result when this graph runs. Extra encoder positions beyond T_enc are left
    // out.
    ggml_tensor *e = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
    ggml_set_name(e, "dec.encoder_out");
    g.encoder_out = e;
    ggml_cgraph *gf = new_graph(ctx, kCrossNodes, "whisper cross_kv: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    // One element size serves the offsets into both cross_k and cross_v, so the two must share a
    // type.
    const size_t es = ggml_element_size(cache.cross_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock &b = w.dec_blocks[l];
        // Layers lie c positions apart even if fewer are written. With D = 384, c = 1500 and
        // 2-byte elements, layer 2 starts at 2 * 576000 * 2 = 2304000 bytes.
        const size_t at = l * static_cast<size_t>(D * c) * es;
        // Only the first T_enc positions of the block are overwritten; the rest keep their earlier
        // contents, which is why the reading graphs create a cross mask when c > T_enc.
        ggml_tensor *kd = ggml_view_1d(ctx, cache.cross_k, D * T_enc, at);
        ggml_tensor *vd = ggml_view_1d(ctx, cache.cross_v, D * T_enc, at);
        ggml_tensor *k = encdec_linear(ctx, b.cross_k_w, nullptr, e);
        ggml_tensor *v = encdec_linear(ctx, b.cross_v_w, b.cross_v_b, e);
        // Nothing later in the graph depends on these copies, so each is expanded explicitly or it
        // would not be computed. The rows are stored unsplit as [D, T_enc]; heads are formed by
        // strides on reading.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_reshape_2d(ctx, kd, D, T_enc)));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_reshape_2d(ctx, vd, D, T_enc)));
    }
    g.graph = gf;
    return g;
}

// Decodes n_tokens at positions n_past onward, appending their self keys and values to the cache
// and reading the cross part already stored there. Slots 0 .. n_past - 1 must hold the earlier
// tokens. The caller fills token_ids, the "dec.pos_ids" input and whichever masks were created.
// The offsets are fixed for this n_past, so another position needs another graph.
WhisperDecoderGraph build_decoder_graph_kv(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                           const WhisperKvCache &cache, int n_tokens, int n_past, int T_enc,
                                           int self_pad, bool raw_logits, bool flash) {
    WhisperDecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || !has_cache(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                static_cast<void *>(ctx), n_tokens, T_enc);
        return g;
    }
    // Summed in 64 bits so that a large n_past cannot wrap round and pass the capacity check.
    const int64_t n_kv = int64_t{n_past} + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_past + n_tokens, cache.n_ctx);
        return g;
    }
    int64_t n_att = n_kv;
    // Rounds the attended length up to a multiple of self_pad, capped at the cache size, so that
    // nearby lengths share a shape. With self_pad = 32, n_kv = 37 gives 64; with self_pad = 256
    // and n_ctx = 448, n_kv = 300 gives 512, cut to 448. A self_pad below 2 keeps the exact
    // length.
    if (self_pad >= 2) n_att = std::min<int64_t>(std::max<int64_t>((n_kv + self_pad - 1) / self_pad * self_pad,
                                                                   self_pad), cache.n_ctx);
    const int64_t c = cross_capacity(cache, T_enc);
    Decoder dec(ctx, w, hp);
    const int64_t D = hp.dec_d_model;
    g.token_ids = new_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.token_ids");
    ggml_tensor *pos_ids = new_input(ctx, GGML_TYPE_I32, n_tokens, 1, 1, 1, "dec.pos_ids");
    ggml_tensor *mask = nullptr, *cross_mask = nullptr;
    // One token without padding may see every slot in range, so it needs no mask. Otherwise the
    // mask must hide both later tokens and the padding slots: with n_past = 4, n_tokens = 3 and
    // n_att = 32, row i leaves slots 0 .. 4 + i open.
    if (n_tokens > 1 || n_att > n_kv) {
        g.causal_mask = new_input(ctx, GGML_TYPE_F32, n_att, n_tokens, 1, 1, "dec.causal_mask");
        mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
    }
    // Present only when the store is longer than this window; the caller must close positions
    // T_enc .. c - 1 in every row.
    if (c > T_enc) {
        g.cross_mask = new_input(ctx, GGML_TYPE_F32, c, n_tokens, 1, 1, "dec.cross_mask");
        cross_mask = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    // The inspection points are recorded for the pass that starts the sequence; on later passes
    // those fields are not set.
    const bool inspect = n_past == 0;
    ggml_tensor *x = dec.embed(g.token_ids, pos_ids, inspect ? &g : nullptr);
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, "whisper decoder_kv: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    const size_t es = ggml_element_size(cache.self_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock &b = w.dec_blocks[l];
        // Counted in elements, as cache_heads expects; the write offset below is converted to
        // bytes.
        const int64_t block = static_cast<int64_t>(l) * cache.n_ctx * D;
        ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor *q = dec.heads_of(encdec_linear(ctx, b.self_q_w, b.self_q_b, a), true);
        // Example: layer 1, n_ctx = 448, D = 384, n_past = 4 and 2-byte elements give (172032 +
        // 1536) * 2 = 347136 bytes.
        const size_t at = static_cast<size_t>(block + int64_t{n_past} * D) * es;
        ggml_tensor *kd = ggml_reshape_2d(ctx, ggml_view_1d(ctx, cache.self_k, D * n_tokens, at), D, n_tokens);
        ggml_tensor *vd = ggml_reshape_2d(ctx, ggml_view_1d(ctx, cache.self_v, D * n_tokens, at), D, n_tokens);
        // Both copies must enter the graph before the attention. The attention reads the cache
        // tensors directly, not the copies' results, so no dependency edge orders them; the node
        // order set here is what makes the new tokens' keys and values visible to it.
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.self_k_w, nullptr, a), kd));
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.self_v_w, b.self_v_b, a), vd));
        // Reads from slot 0 of the layer, so the earlier tokens and the ones just copied in are
        // attended together.
        ggml_tensor *att = encdec_attention(ctx, q, dec.cache_heads(cache.self_k, block, n_att),
                                            dec.cache_heads(cache.self_v, block, n_att), mask, dec.scale_, flash);
        x = ggml_add(ctx, x, dec.out(att, b.self_out_w, b.self_out_b));
        x = dec.cross_and_feed_forward(b, x, cache, static_cast<int>(l), T_enc, cross_mask, flash);
        if (inspect) keep_block(g, x, l);
    }
    ggml_tensor *logits = dec.head(x, inspect ? &g : nullptr);
    // Raw mode leaves out the softmax and logarithm and returns the scores of head() as the
    // output; `logits` is then not set.
    if (raw_logits) {
        g.output = g.logits_raw = debug::named_for_dump(logits, "dec.logits_raw"); // a step's dump is its output
    } else {
        g.output = log_probabilities(ctx, logits);
        if (inspect) g.logits = debug::named_for_dump(g.output, "dec.logits");
    }
    ggml_set_output(g.output);
    ggml_build_forward_expand(gf, g.output);
    g.graph = gf;
    return g;
}

// Builds a one-token graph that can be computed again for each position: where the token goes and
// what it sees are inputs (pos_id, kv_idx, self_mask), not offsets built into the views. max_n_kv
// bounds the slots it can attend to, so it serves positions below that number.
WhisperStepGraph build_step_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                  const WhisperKvCache &cache, int max_n_kv, int T_enc, bool flash) {
    WhisperStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || !has_cache(cache)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    Decoder dec(ctx, w, hp);
    const int64_t D = hp.dec_d_model, c = cross_capacity(cache, T_enc);
    g.token_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.token_id");
    g.pos_id = new_input(ctx, GGML_TYPE_I32, 1, 1, 1, 1, "step.pos_id");
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, 1, 1, 1, "step.kv_idx");
    // Created in half precision and used without a cast, so the caller writes 16-bit floats. It
    // has to be updated as the sequence grows: at slot 5 with max_n_kv = 64, slots 0 .. 5 are open
    // and 6 .. 63 closed.
    g.self_mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, 1, "step.mask");
    ggml_tensor *cross_mask = nullptr;
    if (T_enc < c) {
        g.cross_mask = new_input(ctx, GGML_TYPE_F32, c, 1, 1, 1, "step.cross_mask");
        // Written once per window and read by every step: kept out of the allocator's reuse.
        ggml_set_output(g.cross_mask);
        cross_mask = ggml_cast(ctx, g.cross_mask, GGML_TYPE_F16);
    }
    ggml_cgraph *gf = new_graph(ctx, kDecoderNodes, "whisper step: ggml_new_graph_custom failed");
    if (gf == nullptr) return g;
    ggml_tensor *x = dec.embed(g.token_id, g.pos_id, nullptr);
    const size_t es = ggml_element_size(cache.self_k);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock &b = w.dec_blocks[l];
        const int64_t block = static_cast<int64_t>(l) * cache.n_ctx * D;
        ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor *q = dec.heads_of(encdec_linear(ctx, b.self_q_w, b.self_q_b, a), true);
        const size_t at = static_cast<size_t>(block) * es;
        // The view spans the layer's full n_ctx rows so that kv_idx is simply the slot number
        // within the layer.
        ggml_tensor *kl = ggml_view_2d(ctx, cache.self_k, D, cache.n_ctx, D * es, at);
        ggml_tensor *vl = ggml_view_2d(ctx, cache.self_v, D, cache.n_ctx, D * es, at);
        // Expanded ahead of the attention for the same reason as the copies in
        // build_decoder_graph_kv: the read goes through separate views of the cache, so only node
        // order puts the write first.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, encdec_linear(ctx, b.self_k_w, nullptr, a), g.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, encdec_linear(ctx, b.self_v_w, b.self_v_b, a), g.kv_idx));
        ggml_tensor *att = encdec_attention(ctx, q, dec.cache_heads(cache.self_k, block, max_n_kv),
                                            dec.cache_heads(cache.self_v, block, max_n_kv), g.self_mask, dec.scale_,
                                            flash);
        x = ggml_add(ctx, x, dec.out(att, b.self_out_w, b.self_out_b));
        x = dec.cross_and_feed_forward(b, x, cache, static_cast<int>(l), T_enc, cross_mask, flash);
    }
    g.logits = dec.head(x, nullptr);
    ggml_set_name(g.logits, "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    g.max_n_kv = max_n_kv;
    // Assigned last, so a non-null graph means that every input and the logits are in place.
    g.graph = gf;
    return g;
}

// Fills the cross store for B streams at once. The encoder output is an input of this graph, [D,
// T, B], which the caller uploads. Rejected arguments return without a log message.
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context *ctx, const WhisperWeights &w,
                                                 const WhisperHParams &hp, const WhisperKvCache &cache, int T,
                                                 int B) {
    WhisperDecoderGraph g;
    // A shape other than the store's would write past its slabs.
    if (ctx == nullptr || T <= 0 || B <= 0 || !has_cache(cache) || T != cache.t_cross || B != cache.n_batch) return g;
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kCrossBatchedNodes, false);
    if (gf == nullptr) return g;
    const int64_t D = hp.dec_d_model;
    g.encoder_out = new_input(ctx, GGML_TYPE_F32, D, T, B, 1, "dec.encoder_out");
    const size_t es = ggml_element_size(cache.cross_k);
    // One slab is one stream's T positions in one layer; the streams of a layer lie side by side,
    // then comes the next layer. With D = 384, T = 1500, B = 4 and 2-byte elements a slab is
    // 1152000 bytes and layer 1 starts at 4608000.
    const size_t slab = static_cast<size_t>(T) * static_cast<size_t>(D) * es;
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock &b = w.dec_blocks[l];
        const size_t at = l * static_cast<size_t>(B) * slab;
        ggml_tensor *kd = ggml_view_3d(ctx, cache.cross_k, D, T, B, D * es, slab, at);
        ggml_tensor *vd = ggml_view_3d(ctx, cache.cross_v, D, T, B, D * es, slab, at);
        ggml_build_forward_expand(gf, ggml_cpy(ctx, encdec_linear(ctx, b.cross_k_w, nullptr, g.encoder_out), kd));
        ggml_build_forward_expand(gf,
                                  ggml_cpy(ctx, encdec_linear(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out), vd));
    }
    g.graph = gf;
    return g;
}

// The batched form of build_step_graph: one token for each of B streams per compute, every stream
// with its own position, slot and masks, so streams of different lengths can advance together. The
// cache must have been laid out for exactly this T and B.
WhisperStepGraph build_step_graph_batched(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                          const WhisperKvCache &cache, int max_n_kv, int T, int B, bool flash) {
    WhisperStepGraph g;
    if (ctx == nullptr || max_n_kv <= 0 || T <= 0 || B <= 0) return g;
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
        return g;
    }
    if (!has_cache(cache) || max_n_kv > cache.n_ctx || T != cache.t_cross || B != cache.n_batch) return g;
    ggml_cgraph *gf = ggml_new_graph_custom(ctx, kStepBatchedNodes, false);
    if (gf == nullptr) return g;
    Decoder dec(ctx, w, hp);
    const int64_t D = hp.dec_d_model, H = hp.dec_n_heads, hd = D / H;
    g.token_id = new_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
    g.pos_id = new_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
    // One row index per stream: ggml_set_rows pairs the second dimension here with the third of
    // the target, so each stream writes into its own slab.
    g.kv_idx = new_input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
    // The batch sits in the fourth dimension to line up with the [hd, len, H, B] keys; the
    // dimension of size 1 before it is shared by all heads.
    g.self_mask = new_input(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B, "step.self_mask");
    g.cross_mask = new_input(ctx, GGML_TYPE_F16, T, 1, 1, B, "step.cross_mask");
    // Written once per window and read by every step: kept out of the allocator's reuse.
    ggml_set_output(g.cross_mask);
    ggml_tensor *x = dec.embed(g.token_id, g.pos_id, nullptr); // [D, B]
    const size_t es = ggml_element_size(cache.self_k);
    const size_t self_slab = static_cast<size_t>(cache.n_ctx) * static_cast<size_t>(D) * es;
    const size_t cross_slab = static_cast<size_t>(T) * static_cast<size_t>(D) * es;
    // [D, B] -> [hd, 1, H, B]
    auto query = [&](ggml_tensor *q) {
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, hd, H, 1, B), 0, 2, 1, 3));
    };
    // The fourth stride steps from stream to stream, so the cached rows appear as [hd, len, H, B]
    // without a copy. `slab` must be the stride of the tensor being read: self and cross slabs
    // differ, as one spans n_ctx positions and the other T.
    auto slab_heads = [&](ggml_tensor *t, size_t at, size_t slab, int64_t len) {
        return ggml_view_4d(ctx, t, hd, len, H, B, D * es, hd * es, slab, at);
    };
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        const WhisperDecBlock &b = w.dec_blocks[l];
        const size_t self_at = l * static_cast<size_t>(B) * self_slab;
        const size_t cross_at = l * static_cast<size_t>(B) * cross_slab;
        ggml_tensor *a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
        ggml_tensor *q = encdec_linear(ctx, b.self_q_w, b.self_q_b, a);
        ggml_tensor *kl = ggml_view_3d(ctx, cache.self_k, D, cache.n_ctx, B, D * es, self_slab, self_at);
        ggml_tensor *vl = ggml_view_3d(ctx, cache.self_v, D, cache.n_ctx, B, D * es, self_slab, self_at);
        // The projection yields [D, B]; the reshape makes it one row per stream, the shape
        // ggml_set_rows needs beside the [D, n_ctx, B] target.
        ggml_tensor *kn = ggml_reshape_3d(ctx, encdec_linear(ctx, b.self_k_w, nullptr, a), D, 1, B);
        ggml_tensor *vn = ggml_reshape_3d(ctx, encdec_linear(ctx, b.self_v_w, b.self_v_b, a), D, 1, B);
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, kl, kn, g.kv_idx));
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, vl, vn, g.kv_idx));
        ggml_tensor *sa = encdec_attention(ctx, query(q), slab_heads(cache.self_k, self_at, self_slab, max_n_kv),
                                           slab_heads(cache.self_v, self_at, self_slab, max_n_kv), g.self_mask,
                                           dec.scale_, true);
        x = ggml_add(ctx, x, dec.out(sa, b.self_out_w, b.self_out_b));
        ggml_tensor *cq = encdec_linear(ctx, b.cross_q_w, b.cross_q_b, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b));
        // All T positions are read for each stream; cross_mask is what limits a stream to its own
        // encoder length.
        ggml_tensor *ca = encdec_attention(ctx, query(cq), slab_heads(cache.cross_k, cross_at, cross_slab, T),
                                           slab_heads(cache.cross_v, cross_at, cross_slab, T), g.cross_mask,
                                           dec.scale_, true);
        x = dec.feed_forward(b, ggml_add(ctx, x, dec.out(ca, b.cross_out_w, b.cross_out_b)));
    }
    // One column of raw scores per stream, [V, B], in the order of the token_id entries.
    g.logits = dec.head(x, nullptr);
    ggml_set_name(g.logits, "step.logits_raw_b");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(gf, g.logits);
    g.max_n_kv = max_n_kv;
    g.n_streams = B;
    g.graph = gf;
    return g;
}

} // namespace transcribe::whisper
