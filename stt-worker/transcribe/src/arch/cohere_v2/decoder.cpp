/*
 * Builds the ggml graphs of the transformer decoder and fills their inputs. KvCache::init
 * allocates the caches, the graph from build_cross_kv_graph writes the encoder's keys and values
 * into them once, and each graph from build_decode_graph then appends self-attention entries and
 * produces logits and their argmax. Several streams, each with its own cache, share one batch
 * whose rows are ordered stream by stream. A graph either has the past length built into its view
 * offsets, or, with static_step, takes positions as inputs so that it can be reused. The fill
 * functions write to backend memory, so they must run after the graph's tensors are allocated.
 */
#include "arch/cohere_v2/decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "blocks/rotary.h"
#include "core/debug_dump.h"

namespace transcribe::cohere_v2 {

namespace {

// Node capacities of the two graphs. The decode graph grows with layers times streams, and ggml
// aborts when a graph runs out of room.
constexpr int kCrossGraphSize = 1024;
constexpr int kDecodeGraphSize = 16384;

// Holds references only, so every constructor argument must outlive build(). The results go into
// the DecodeGraph passed in.
class StepBuilder {
public:
    StepBuilder(ggml_context *ctx, const Weights &w, const HParams &hp, const std::vector<DecStream> &streams,
                const DecodeOptions &opt, DecodeGraph &g)
        : ctx_(ctx), w_(w), hp_(hp), streams_(streams), opt_(opt), g_(g) {}

    void build();

private:
    // The norm runs over the first dimension and the weight is broadcast over the rest, so on
    // queries and keys shaped [h, heads, T] each head is normalised separately.
    ggml_tensor *norm(ggml_tensor *x, ggml_tensor *weight) {
        return ggml_mul(ctx_, ggml_rms_norm(ctx_, x, hp_.dec_rms_norm_eps), weight);
    }
    // Rows padded to width + 4 elements when asked, for faster products on some backends.
    ggml_tensor *rows(ggml_tensor *x) {
        if (!opt_.row_pad) return x;
        // The pad appends four zeros to each row and the view hides them again. Shape and values
        // stay the same; only the row stride nb[1] grows by four elements.
        ggml_tensor *p = ggml_pad(ctx_, ggml_cont(ctx_, x), 4, 0, 0, 0);
        return ggml_view_2d(ctx_, p, x->ne[0], x->ne[1], p->nb[1], 0);
    }
    void dump(bool when, const std::string &name, ggml_tensor *t) {
        if (!when) return;
        debug::mark_tensor_for_dump(t);
        // Marking the tensor as an output stops the graph allocator from reusing its memory before
        // it is read.
        ggml_set_output(t);
        g_.dumps.emplace_back(name, t);
    }
    ggml_tensor *rotate(ggml_tensor *x) {
        // Ordinary graphs multiply by cosine and sine tables supplied as inputs, while static
        // graphs let ggml derive the rotation from the position input.
        if (opt_.static_step < 1) return apply_rope_tables(ctx_, x, g_.rope_cos, g_.rope_sin);
        return ggml_rope_ext(ctx_, x, g_.positions, nullptr, hp_.dec_head_dim, GGML_ROPE_TYPE_NEOX, 0,
                             hp_.dec_rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    }
    ggml_tensor *self_attention(int layer, ggml_tensor *t);
    ggml_tensor *static_self_attention(int layer, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, float scale);
    ggml_tensor *cross_attention(int layer, ggml_tensor *c);

    ggml_context *ctx_;
    const Weights &w_;
    const HParams &hp_;
    const std::vector<DecStream> &streams_;
    const DecodeOptions &opt_;
    DecodeGraph &g_;
};

// Projects, normalises and rotates the rows of all streams together, then attends stream by stream
// because each has its own cache and past length. n_past + S must not exceed the cache capacity,
// or the views would run into the next head's entries.
ggml_tensor *StepBuilder::self_attention(int l, ggml_tensor *t) {
    const auto &s = w_.dec_blocks[static_cast<size_t>(l)];
    const int64_t h = hp_.dec_head_dim, H = hp_.dec_n_heads, G = hp_.dec_n_kv_heads;
    const int64_t S = opt_.tokens_per_stream, T = t->ne[1];
    ggml_tensor *q, *k, *v;
    // A fused weight yields query, key and value side by side in each row. With h = 64, H = 8 and
    // G = 2, the query starts at element 0, the key at 512 and the value at 640.
    if (s[D_SELF_QKV] != nullptr) {
        ggml_tensor *qkv = ggml_mul_mat(ctx_, s[D_SELF_QKV], t);
        const size_t es = ggml_element_size(qkv);
        // Views of the one product: the norms and the cache copies read strided rows.
        q = ggml_view_3d(ctx_, qkv, h, H, T, h * es, qkv->nb[1], 0);
        k = ggml_view_3d(ctx_, qkv, h, G, T, h * es, qkv->nb[1], H * h * es);
        v = ggml_view_3d(ctx_, qkv, h, G, T, h * es, qkv->nb[1], (H + G) * h * es);
    } else {
        q = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[D_SELF_Q], t), h, H, T);
        k = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[D_SELF_K], t), h, G, T);
        v = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[D_SELF_V], t), h, G, T);
    }
    q = rotate(norm(q, s[D_SELF_Q_NORM]));
    k = rotate(norm(k, s[D_SELF_K_NORM]));
    // The usual 1/sqrt(h) factor, 0.125 for h = 64. ggml_soft_max_ext applies it to the scores
    // before adding the mask.
    const float scale = static_cast<float>(std::pow(static_cast<double>(h), -0.5));
    if (opt_.static_step >= 1) return ggml_mul_mat(ctx_, s[D_SELF_OUT], rows(static_self_attention(l, q, k, v, scale)));
    ggml_tensor *joined = nullptr;
    for (size_t i = 0; i < streams_.size(); ++i) {
        KvCache &kv = *streams_[i].kv;
        const int64_t past = streams_[i].n_past, n_kv = past + S;
        const size_t row0 = static_cast<size_t>(i) * static_cast<size_t>(S);
        ggml_tensor *ks = ggml_view_3d(ctx_, k, h, G, S, k->nb[1], k->nb[2], row0 * k->nb[2]);
        ggml_tensor *vs = ggml_view_3d(ctx_, v, h, G, S, v->nb[1], v->nb[2], row0 * v->nb[2]);
        ggml_tensor *qs = ggml_view_3d(ctx_, q, h, H, S, q->nb[1], q->nb[2], row0 * q->nb[2]);
        ggml_tensor *kc = kv.self_k, *vc = kv.self_v;
        // Keys are stored as [h, cap, G, layer], so a new position is a whole row at past * nb[1].
        ggml_tensor *k_dst = ggml_view_3d(ctx_, kc, h, S, G, kc->nb[1], kc->nb[2],
                                          static_cast<size_t>(l) * kc->nb[3] + static_cast<size_t>(past) * kc->nb[1]);
        // Values are stored transposed as [cap, h, G, layer], so a position is an offset of single
        // elements, past * nb[0]. This lets the product with the scores run along time without a
        // transpose on every step.
        ggml_tensor *v_dst = ggml_view_3d(ctx_, vc, S, h, G, vc->nb[1], vc->nb[2],
                                          static_cast<size_t>(l) * vc->nb[3] + static_cast<size_t>(past) * vc->nb[0]);
        // The copies must enter the graph here, ahead of the attention. The views below read the
        // cache tensor itself and have no link to the copies, so otherwise the writes would be
        // missing or could come after the reads.
        ggml_build_forward_expand(g_.graph, ggml_cpy(ctx_, ggml_permute(ctx_, ks, 0, 2, 1, 3), k_dst));
        ggml_build_forward_expand(g_.graph, ggml_cpy(ctx_, ggml_permute(ctx_, vs, 1, 2, 0, 3), v_dst));
        // Spans the past entries and the S just written, since each token also attends to itself.
        ggml_tensor *keys = ggml_view_3d(ctx_, kc, h, n_kv, G, kc->nb[1], kc->nb[2], static_cast<size_t>(l) * kc->nb[3]);
        ggml_tensor *vals = ggml_view_3d(ctx_, vc, n_kv, h, G, vc->nb[1], vc->nb[2], static_cast<size_t>(l) * vc->nb[3]);
        ggml_tensor *qh = ggml_cont(ctx_, ggml_permute(ctx_, qs, 0, 2, 1, 3)); // [h, S, H]
        // ggml broadcasts the G key heads over the H query heads, so H must be a multiple of G.
        // With H = 8 and G = 2, query heads 0 to 3 share key head 0 and 4 to 7 share key head 1.
        ggml_tensor *scores = ggml_mul_mat(ctx_, keys, qh);                    // [n_kv, S, H]
        // A single token needs no mask, because everything in the view is its past or itself.
        scores = ggml_soft_max_ext(ctx_, scores, S > 1 ? g_.causal_mask : nullptr, scale, 0.0f);
        ggml_tensor *o = ggml_mul_mat(ctx_, vals, scores); // [h, S, H]
        o = ggml_cont(ctx_, ggml_permute(ctx_, o, 0, 2, 1, 3));
        o = ggml_reshape_2d(ctx_, o, h * H, S);
        // Joining along the row dimension restores the stream-by-stream order, so the output
        // projection runs once for the whole batch.
        joined = joined == nullptr ? o : ggml_concat(ctx_, joined, o, 1);
    }
    return ggml_mul_mat(ctx_, s[D_SELF_OUT], rows(joined));
}

// One token per stream; the new key and value go into the cache through index inputs, so every step
// has the same topology and only the inputs change.
ggml_tensor *StepBuilder::static_self_attention(int l, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, float scale) {
    const int64_t h = hp_.dec_head_dim, H = hp_.dec_n_heads, G = hp_.dec_n_kv_heads;
    ggml_tensor *joined = nullptr;
    for (size_t i = 0; i < streams_.size(); ++i) {
        KvCache &kv = *streams_[i].kv;
        const int64_t cap = kv.cap;
        // The window limits how many cache slots are read and so the cost of a step. It counts
        // from slot 0 and does not slide, so n_past has to stay below W. build() computes the same
        // W for the mask.
        const int64_t W = opt_.key_window >= 1 ? std::min<int64_t>(cap, opt_.key_window) : cap;
        ggml_tensor *kc = kv.self_k, *vc = kv.self_v;
        const size_t es = ggml_element_size(vc);
        ggml_tensor *ks = ggml_view_3d(ctx_, k, h, G, 1, k->nb[1], k->nb[2], i * k->nb[2]);
        ggml_tensor *vs = ggml_view_3d(ctx_, v, h, G, 1, v->nb[1], v->nb[2], i * v->nb[2]);
        ggml_tensor *qs = ggml_view_3d(ctx_, q, h, H, 1, q->nb[1], q->nb[2], i * q->nb[2]);
        ggml_tensor *k_layer = ggml_view_3d(ctx_, kc, h, cap, G, kc->nb[1], kc->nb[2], static_cast<size_t>(l) * kc->nb[3]);
        ggml_tensor *k_src = ggml_cont(ctx_, ggml_permute(ctx_, ks, 0, 2, 1, 3)); // [h, 1, G]
        // The index input selects the time slot to overwrite in every head. Reading through the
        // returned tensor makes the attention depend on the write, so no explicit graph expansion
        // is needed here.
        ggml_tensor *k_set = ggml_set_rows(ctx_, k_layer, k_src, g_.k_rows[i]);
        // One time slot of the transposed value cache is scattered over h * G places. The layer is
        // therefore seen as a list of single elements, and the h * G new values are written one by
        // one at the indices in v_elements.
        ggml_tensor *v_layer = ggml_view_2d(ctx_, vc, 1, cap * h * G, es, static_cast<size_t>(l) * vc->nb[3]);
        ggml_tensor *v_src = ggml_reshape_2d(ctx_, ggml_cont(ctx_, vs), 1, h * G);
        ggml_tensor *v_set = ggml_set_rows(ctx_, v_layer, v_src, g_.v_elements[i]);
        ggml_tensor *keys = ggml_view_3d(ctx_, k_set, h, W, G, k_set->nb[1], k_set->nb[2], 0);
        // v_set has the flat one-element shape, so the strides of the [cap, h, G] layout are given
        // by hand.
        ggml_tensor *vals = ggml_view_3d(ctx_, v_set, W, h, G, static_cast<size_t>(cap) * es,
                                         static_cast<size_t>(cap * h) * es, 0);
        ggml_tensor *qh = ggml_cont(ctx_, ggml_permute(ctx_, qs, 0, 2, 1, 3)); // [h, 1, H]
        // Slots after the current position are read as well, and this mask removes them.
        ggml_tensor *scores = ggml_soft_max_ext(ctx_, ggml_mul_mat(ctx_, keys, qh), g_.key_masks[i], scale, 0.0f);
        ggml_tensor *o = ggml_mul_mat(ctx_, vals, scores); // [h, 1, H]
        o = ggml_reshape_2d(ctx_, o, h * H, 1);
        joined = joined == nullptr ? o : ggml_concat(ctx_, joined, o, 1);
    }
    return joined;
}

// Queries come from the decoder; keys and values are read from the cross cache, whose graph must
// have run before. There is no rotation and no mask, so each token sees all n_cross encoder
// frames, and keys have the full H heads.
ggml_tensor *StepBuilder::cross_attention(int l, ggml_tensor *c) {
    const auto &s = w_.dec_blocks[static_cast<size_t>(l)];
    const int64_t h = hp_.dec_head_dim, H = hp_.dec_n_heads, S = opt_.tokens_per_stream, T = c->ne[1];
    ggml_tensor *q = ggml_reshape_3d(ctx_, ggml_mul_mat(ctx_, s[D_CROSS_Q], c), h, H, T);
    q = norm(q, s[D_CROSS_Q_NORM]);
    const float scale = static_cast<float>(std::pow(static_cast<double>(h), -0.5));
    ggml_tensor *joined = nullptr;
    for (size_t i = 0; i < streams_.size(); ++i) {
        KvCache &kv = *streams_[i].kv;
        const size_t row0 = static_cast<size_t>(i) * static_cast<size_t>(S);
        ggml_tensor *qs = ggml_view_3d(ctx_, q, h, H, S, q->nb[1], q->nb[2], row0 * q->nb[2]);
        ggml_tensor *ck = kv.cross_k, *cv = kv.cross_v;
        ggml_tensor *keys = ggml_view_3d(ctx_, ck, h, kv.n_cross, H, ck->nb[1], ck->nb[2], static_cast<size_t>(l) * ck->nb[3]);
        ggml_tensor *vals = ggml_view_3d(ctx_, cv, kv.n_cross, h, H, cv->nb[1], cv->nb[2], static_cast<size_t>(l) * cv->nb[3]);
        ggml_tensor *qh = ggml_cont(ctx_, ggml_permute(ctx_, qs, 0, 2, 1, 3)); // [h, S, H]
        ggml_tensor *scores = ggml_soft_max_ext(ctx_, ggml_mul_mat(ctx_, keys, qh), nullptr, scale, 0.0f);
        ggml_tensor *o = ggml_mul_mat(ctx_, vals, scores); // [h, S, H]
        o = ggml_cont(ctx_, ggml_permute(ctx_, o, 0, 2, 1, 3));
        o = ggml_reshape_2d(ctx_, o, h * H, S);
        joined = joined == nullptr ? o : ggml_concat(ctx_, joined, o, 1);
    }
    return ggml_mul_mat(ctx_, s[D_CROSS_OUT], rows(joined));
}

void StepBuilder::build() {
    const int64_t S = opt_.tokens_per_stream, n = static_cast<int64_t>(streams_.size()), T = n * S;
    const int64_t h = hp_.dec_head_dim;
    g_.graph = ggml_new_graph_custom(ctx_, kDecodeGraphSize, false);
    g_.tokens = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, T);
    ggml_set_name(g_.tokens, "dec.tokens");
    ggml_set_input(g_.tokens);
    g_.rope_cos = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, h, T);
    g_.rope_sin = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, h, T);
    ggml_set_name(g_.rope_cos, "dec.rope.cos");
    ggml_set_name(g_.rope_sin, "dec.rope.sin");
    ggml_set_input(g_.rope_cos);
    ggml_set_input(g_.rope_sin);
    ggml_tensor *cos = g_.rope_cos, *sin = g_.rope_sin;
    // The extra dimension of size 1 broadcasts one position's table over all heads. The graph
    // fields now point at the reshaped views, and writing to those fills the underlying inputs.
    g_.rope_cos = ggml_reshape_3d(ctx_, cos, h, 1, T);
    g_.rope_sin = ggml_reshape_3d(ctx_, sin, h, 1, T);
    if (opt_.static_step >= 1) {
        g_.positions = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, T);
        ggml_set_input(g_.positions);
        for (const DecStream &st : streams_) {
            const int64_t W = opt_.key_window >= 1 ? std::min<int64_t>(st.kv->cap, opt_.key_window) : st.kv->cap;
            g_.k_rows.push_back(ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, 1));
            // One index for each of the h * G value elements of a token; fill_static_step_inputs
            // computes them.
            g_.v_elements.push_back(ggml_new_tensor_1d(ctx_, GGML_TYPE_I64, h * hp_.dec_n_kv_heads));
            g_.key_masks.push_back(ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, W, 1));
            ggml_set_input(g_.k_rows.back());
            ggml_set_input(g_.v_elements.back());
            ggml_set_input(g_.key_masks.back());
        }
    } else if (S > 1 && !streams_.empty()) {
        // One mask serves all streams and takes its width from the first, so with several tokens
        // per stream every stream must have the same n_past.
        g_.causal_mask = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, streams_[0].n_past + S, S);
        ggml_set_name(g_.causal_mask, "dec.causal_mask");
        ggml_set_input(g_.causal_mask);
    }

    ggml_tensor *x = ggml_get_rows(ctx_, w_.token_embedding, g_.tokens); // [D, T]
    dump(opt_.dump, "dec.token_emb", x);
    for (int l = 0; l < hp_.dec_n_layers; ++l) {
        const auto &s = w_.dec_blocks[static_cast<size_t>(l)];
        // Each sublayer normalises its input and adds its result to the unnormalised x, in the
        // order self-attention, cross-attention, feed-forward.
        x = ggml_add(ctx_, x, self_attention(l, rows(norm(x, s[D_NORM_SELF]))));
        x = ggml_add(ctx_, x, cross_attention(l, rows(norm(x, s[D_NORM_CROSS]))));
        ggml_tensor *f = rows(norm(x, s[D_NORM_FF]));
        ggml_tensor *sw;
        if (s[D_GATE_UP] != nullptr) {
            // ggml applies SiLU to the first half of the product and multiplies it by the second,
            // so the fused weight must hold the gate rows before the up rows.
            sw = ggml_swiglu(ctx_, ggml_mul_mat(ctx_, s[D_GATE_UP], f));
        } else {
            sw = ggml_swiglu_split(ctx_, ggml_mul_mat(ctx_, s[D_GATE], f), ggml_mul_mat(ctx_, s[D_UP], f));
        }
        dump(opt_.dump && opt_.dump_ffn, "dec.block." + std::to_string(l) + ".mlp.swiglu", sw);
        x = ggml_add(ctx_, x, ggml_mul_mat(ctx_, s[D_DOWN], rows(sw)));
        dump(opt_.dump, "dec.block." + std::to_string(l) + ".out", x);
    }
    ggml_tensor *t = norm(x, w_.dec_final_norm);
    dump(opt_.dump, "dec.out_before_head", t);
    // The token embedding serves as the output matrix too, so each row's scores are its products
    // with every token's embedding.
    g_.logits = ggml_mul_mat(ctx_, w_.token_embedding, rows(t)); // [V, T]
    ggml_set_output(g_.logits);
    dump(opt_.dump, "dec.logits_raw", g_.logits);
    // With the argmax computed in the graph, a greedy caller can read back one integer per row
    // instead of a full row of logits.
    g_.argmax = ggml_argmax(ctx_, g_.logits);
    ggml_set_output(g_.argmax);
    // Expanding from the argmax pulls in everything it depends on, behind the cache copies that
    // were added earlier.
    ggml_build_forward_expand(g_.graph, g_.argmax);
    for (const auto &d : g_.dumps) ggml_build_forward_expand(g_.graph, d.second);
}

} // namespace

// Any earlier contents are released first, so an instance can be initialised again with other
// sizes. On failure the cache is left empty and false is returned.
bool KvCache::init(ggml_backend_t backend, const HParams &hp, int capacity, int cross_len, ggml_type element_type) {
    free();
    ggml_init_params ip{};
    // Room for tensor headers only; with no_alloc the data lives in the backend buffer allocated
    // below.
    ip.mem_size = 8 * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    const int64_t h = hp.dec_head_dim, G = hp.dec_n_kv_heads, H = hp.dec_n_heads, L = hp.dec_n_layers;
    self_k = ggml_new_tensor_4d(ctx, element_type, h, capacity, G, L);
    self_v = ggml_new_tensor_4d(ctx, element_type, capacity, h, G, L);
    cross_k = ggml_new_tensor_4d(ctx, element_type, h, cross_len, H, L);
    cross_v = ggml_new_tensor_4d(ctx, element_type, cross_len, h, H, L);
    ggml_set_name(self_k, "dec.cache.self_k");
    ggml_set_name(self_v, "dec.cache.self_v");
    ggml_set_name(cross_k, "dec.cache.cross_k");
    ggml_set_name(cross_v, "dec.cache.cross_v");
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        free();
        return false;
    }
    // Static steps compute scores over slots not yet written. Zeros keep those finite, whereas a
    // stray NaN would survive adding minus infinity and spoil the softmax.
    ggml_backend_buffer_clear(buffer, 0);
    type = element_type;
    cap = capacity;
    n_cross = cross_len;
    return true;
}

void KvCache::free() {
    // Graphs built over this cache hold views of its tensors and must not run after this.
    // Resetting the fields makes a second call harmless.
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    *this = KvCache{};
}

// Projects the encoder output to keys and values for every decoder layer and copies them into the
// cross cache, so decode steps don't repeat this work. The input has exactly kv.n_cross frames of
// D values, and the cache must be initialised first.
CrossKvGraph build_cross_kv_graph(ggml_context *ctx, const Weights &w, const HParams &hp, KvCache &kv) {
    CrossKvGraph g;
    g.graph = ggml_new_graph_custom(ctx, kCrossGraphSize, false);
    const int64_t D = hp.dec_d_model, h = hp.dec_head_dim, H = hp.dec_n_heads, Tc = kv.n_cross;
    g.enc_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, Tc);
    ggml_set_name(g.enc_in, "dec.cross.enc_in");
    ggml_set_input(g.enc_in);
    for (int l = 0; l < hp.dec_n_layers; ++l) {
        const auto &s = w.dec_blocks[static_cast<size_t>(l)];
        ggml_tensor *k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, s[D_CROSS_K], g.enc_in), h, H, Tc);
        // The key norm is applied before caching, which is why cross_attention normalises only its
        // queries.
        k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.dec_rms_norm_eps), s[D_CROSS_K_NORM]);
        ggml_tensor *v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, s[D_CROSS_V], g.enc_in), h, H, Tc);
        ggml_tensor *k_dst = ggml_view_3d(ctx, kv.cross_k, h, Tc, H, kv.cross_k->nb[1], kv.cross_k->nb[2],
                                          static_cast<size_t>(l) * kv.cross_k->nb[3]);
        ggml_tensor *v_dst = ggml_view_3d(ctx, kv.cross_v, Tc, h, H, kv.cross_v->nb[1], kv.cross_v->nb[2],
                                          static_cast<size_t>(l) * kv.cross_v->nb[3]);
        // The copies are the graph's end points, and they bring keys to [h, Tc, H] and values to
        // the transposed [Tc, h, H].
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), k_dst));
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, ggml_permute(ctx, v, 1, 2, 0, 3), v_dst));
    }
    return g;
}

DecodeGraph build_decode_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                               const std::vector<DecStream> &streams, const DecodeOptions &opt) {
    DecodeGraph g;
    StepBuilder(ctx, w, hp, streams, opt, g).build();
    return g;
}

// Writes the inputs of a graph built without static_step. n_tokens must equal the
// tokens_per_stream used to build it, n_past must be unchanged since then, and tokens holds
// n_tokens ids for each stream in turn.
void fill_decode_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams, int n_tokens,
                        const std::vector<int32_t> &tokens) {
    ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    const int h = hp.dec_head_dim;
    const size_t row_bytes = static_cast<size_t>(h) * static_cast<size_t>(n_tokens) * sizeof(float);
    std::vector<float> cos, sin;
    for (size_t i = 0; i < streams.size(); ++i) {
        // Positions continue from each stream's own past, and its table goes to the rows that
        // stream occupies in the batch.
        rope_tables(hp.dec_rope_theta, h, streams[i].n_past, n_tokens, cos, sin);
        ggml_backend_tensor_set(g.rope_cos, cos.data(), i * row_bytes, row_bytes);
        ggml_backend_tensor_set(g.rope_sin, sin.data(), i * row_bytes, row_bytes);
    }
    if (g.causal_mask != nullptr && !streams.empty()) {
        const int c = streams[0].n_past, width = c + n_tokens;
        std::vector<float> mask(static_cast<size_t>(width) * static_cast<size_t>(n_tokens), 0.0f);
        for (int i = 0; i < n_tokens; ++i) {
            for (int j = 0; j < width; ++j) {
                // Token i sees the past and the new tokens up to itself. With c = 2 and three
                // tokens the width is 5: row 0 blocks slots 3 and 4, row 1 blocks slot 4, row 2
                // blocks nothing.
                if (j > i + c) mask[static_cast<size_t>(i) * width + j] = -std::numeric_limits<float>::infinity();
            }
        }
        ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
}

// Writes the inputs of a static graph, with one token per stream. Everything that changes between
// steps is set here, so the same graph can run again once n_past has advanced.
void fill_static_step_inputs(const DecodeGraph &g, const HParams &hp, const std::vector<DecStream> &streams,
                             const std::vector<int32_t> &tokens) {
    ggml_backend_tensor_set(g.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> positions;
    for (const DecStream &s : streams) positions.push_back(s.n_past);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    const int64_t hg = int64_t{hp.dec_head_dim} * hp.dec_n_kv_heads;
    for (size_t i = 0; i < streams.size(); ++i) {
        const int64_t p = streams[i].n_past, cap = streams[i].kv->cap;
        ggml_backend_tensor_set(g.k_rows[i], &p, 0, sizeof(int64_t));
        std::vector<int64_t> elements(static_cast<size_t>(hg));
        // Consecutive value elements lie cap apart in the transposed cache. With cap = 448 and p =
        // 10 the indices are 10, 458, 906 and so on, in the order in which the new values are
        // flattened.
        for (int64_t j = 0; j < hg; ++j) elements[static_cast<size_t>(j)] = p + cap * j;
        ggml_backend_tensor_set(g.v_elements[i], elements.data(), 0, elements.size() * sizeof(int64_t));
        const int64_t W = g.key_masks[i]->ne[0];
        std::vector<float> mask(static_cast<size_t>(W), 0.0f);
        // Slots 0 to p stay open, including the one written in this step. With W = 8 and p = 2,
        // slots 3 to 7 are blocked.
        for (int64_t t = p + 1; t < W; ++t) mask[static_cast<size_t>(t)] = -std::numeric_limits<float>::infinity();
        ggml_backend_tensor_set(g.key_masks[i], mask.data(), 0, mask.size() * sizeof(float));
    }
}

} // namespace transcribe::cohere_v2
