/*
 * Wires one conformer layer as ggml nodes; values exist only once the caller computes the graph.
 * build_conformer_block chains feed-forward, rel_pos_mhsa, conv_module, a second feed-forward and
 * a closing norm. Between stages tensors are [D, T, B]; attention splits D into heads, and the
 * convolution works time-major inside. For streaming, cached frames are put in front of the new
 * ones, and the copies that refresh the caches go onto p.cache_graph, because the layer's output
 * does not depend on them. When attention or convolution gives null, the build ends with null.
 */
#include "blocks/conformer_block.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::conformer {

namespace {

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    // With half-precision weights the dot products are accumulated in F32, since long F16 sums
    // lose digits.
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b ? ggml_add(ctx, y, b) : y;
}

void observe(const BlockObserver *o, const char *name, ggml_tensor *t) {
    if (o && o->callback) o->callback(o->user_data, name, t);
}

// Columns of constant value c, [n, rest of like].
ggml_tensor *filled(ggml_context *ctx, ggml_tensor *like, int64_t n, float c) {
    ggml_tensor *t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, like->ne[1], like->ne[2], like->ne[3]);
    return ggml_fill(ctx, t, c);
}

// Drops `n` leading (front) or trailing columns of dimension 0.
ggml_tensor *drop_cols(ggml_context *ctx, ggml_tensor *t, int64_t n, bool front) {
    ggml_tensor *v = ggml_view_4d(ctx, t, t->ne[0] - n, t->ne[1], t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3],
                                  front ? n * t->nb[0] : 0);
    return ggml_cont(ctx, v);
}

// bd[i][j] = raw[i][rows - 1 - i + j] for j < cols, raw [P, rows, ...] contiguous.
ggml_tensor *shift_view(ggml_context *ctx, ggml_tensor *raw, int64_t cols) {
    // The shift needs no copying: a row stride of P - 1 instead of P makes each row start one
    // element earlier in its raw row. With P = 5, rows = 3 and cols = 3, the rows start at
    // elements 2, 6 and 10, which are raw[0][2], raw[1][1] and raw[2][0]. P must be at least rows
    // + cols - 1, or the first row runs into the next one.
    const int64_t P = raw->ne[0], rows = raw->ne[1];
    const size_t es = ggml_element_size(raw);
    return ggml_view_4d(ctx, raw, cols, rows, raw->ne[2], raw->ne[3], (P - 1) * es, raw->nb[2], raw->nb[3],
                        (rows - 1) * es);
}

// GGML_TYPE_COUNT stands for an automatic choice: F32 when the key weights are F32 or absent, F16
// for any other weight type. Values outside the enum fall back to F32.
ggml_type resolve_kv_type(const BlockView &w, const BlockParams &p) {
    if (p.flash_kv_type == GGML_TYPE_COUNT) return w.k_w && w.k_w->type != GGML_TYPE_F32 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    if (p.flash_kv_type < 0 || p.flash_kv_type > GGML_TYPE_COUNT) return GGML_TYPE_F32;
    return (ggml_type)p.flash_kv_type;
}

ggml_tensor *maybe_cast(ggml_context *ctx, ggml_tensor *t, ggml_type type) {
    return t->type == type ? ggml_cont(ctx, t) : ggml_cast(ctx, t, type);
}

// Projected position embeddings as [d, P, H].
ggml_tensor *position_heads(ggml_context *ctx, ggml_tensor *pos_emb, const BlockView &w, const BlockParams &p,
                            int64_t d, int64_t H) {
    // A projection supplied by the caller is used as it is, so it must already be [d, P, H].
    if (p.pos_proj) return p.pos_proj;
    ggml_tensor *pr = linear(ctx, w.pos_w, nullptr, pos_emb); // [D, P]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, pr, d, H, pr->ne[1]), 0, 2, 1, 3));
}

ggml_tensor *windowed(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *pos,
                      const BlockView &w, const BlockParams &p, int64_t d, int64_t H, int64_t T, int64_t B,
                      int64_t P) {
    // S rounds up to whole chunks: T = 10 with C = 4 gives S = 3, and the time axis is later
    // padded to Tp = 12.
    const int64_t D = d * H, C = p.chunk_size, W = p.window_size, S = (T + C - 1) / C;
    ggml_tensor *m = p.att_mask;
    // P must be exactly C + W - 1, the number of distinct offsets between C queries and W keys, so
    // that shift_view stays inside each score row. The mask carries one [W, C] plane per chunk and
    // sequence, hence B * S in its last dimension.
    if (W < 1 || S < 1 || p.window_left < 0 || P != C + W - 1 || !m || m->ne[0] != W || m->ne[1] != C ||
        m->ne[3] != B * S) {
        fprintf(stderr,
                "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                "pos=%lld)\n",
                (long long)T, (long long)B, (long long)C, (long long)W, (long long)S, (long long)P);
        return nullptr;
    }
    const int64_t Tp = S * C;
    const float s = 1.0f / std::sqrt((float)d);
    const ggml_type kvt = resolve_kv_type(w, p);
    const bool f16_windows = p.use_flash && kvt == GGML_TYPE_F16;
    // Queries [d, H, T, B] -> chunks [d, C, H, S*B] (chunk index s + S*b).
    auto chunks = [&](ggml_tensor *t) {
        if (Tp > T) t = ggml_pad(ctx, t, 0, 0, (int)(Tp - T), 0);
        t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), d, H, C, S * B);
        return ggml_permute(ctx, t, 0, 2, 1, 3);
    };
    ggml_tensor *q4 = ggml_reshape_4d(ctx, q, d, H, T, B);
    ggml_tensor *q_u = chunks(ggml_add(ctx, q4, w.pos_bias_u));
    ggml_tensor *q_v = chunks(ggml_add(ctx, q4, w.pos_bias_v));
    // Keys/values [D, T, B] -> windows [d, W, H, S*B] by im2col along time.
    ggml_tensor *dummy = ggml_new_tensor_2d(ctx, f16_windows ? GGML_TYPE_F16 : GGML_TYPE_F32, W, D);
    // im2col serves as a sliding window: `dummy` lends only its shape, the stride is C and the
    // padding window_left. Chunk i sees frames i * C - window_left onwards: with C = 4, W = 8 and
    // window_left = 2, chunk 0 covers frames -2 to 5 and chunk 1 frames 2 to 9. Frames beyond the
    // ends are zeros rather than absent, so barring them is left to att_mask.
    auto windows = [&](ggml_tensor *t) -> ggml_tensor * {
        if (Tp > T) t = ggml_pad(ctx, t, 0, (int)(Tp - T), 0, 0);
        ggml_tensor *tt = ggml_cont(ctx, ggml_transpose(ctx, t)); // [Tp, D, B]
        ggml_tensor *cols = ggml_im2col(ctx, dummy, tt, (int)C, 0, p.window_left, 0, 1, 0, false,
                                        f16_windows ? GGML_TYPE_F16 : GGML_TYPE_F32); // [D*W, S', B]
        // im2col pads both ends by window_left, so a wider right context can leave too few
        // columns: C = 4, W = 8, window_left = 1 and Tp = 12 give 2 where S is 3. Surplus columns
        // are cut off below.
        if (cols->ne[1] < S) return nullptr;
        if (cols->ne[1] > S) cols = ggml_cont(ctx, ggml_view_3d(ctx, cols, cols->ne[0], S, B, cols->nb[1], cols->nb[2], 0));
        // Within an im2col column the W time steps of one feature lie together, so W comes first
        // in the reshape and the permute then brings d to the front.
        ggml_tensor *r = ggml_reshape_4d(ctx, cols, W, d, H, S * B);
        return ggml_cont(ctx, ggml_permute(ctx, r, 1, 0, 2, 3)); // [d, W, H, S*B]
    };
    ggml_tensor *kw = windows(k), *vw = windows(v);
    if (!kw || !vw) {
        fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        return nullptr;
    }
    ggml_tensor *bd_raw = ggml_mul_mat(ctx, pos, q_v);          // [P, C, H, S*B]
    ggml_tensor *bd = ggml_cont(ctx, shift_view(ctx, bd_raw, W)); // [W, C, H, S*B]
    ggml_tensor *o;
    if (!p.use_flash) {
        ggml_tensor *ac = ggml_mul_mat(ctx, kw, q_u); // [W, C, H, S*B]
        // Content scores, position scores and mask are summed first, then the softmax scales the
        // whole sum by s.
        ggml_tensor *sc = ggml_add(ctx, ggml_add(ctx, ac, bd), m);
        ggml_tensor *probs = ggml_soft_max_ext(ctx, sc, nullptr, s, 0.0f);
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, vw, 1, 0, 2, 3)); // [W, d, H, S*B]
        o = ggml_mul_mat(ctx, vt, probs);                                   // [d, C, H, S*B]
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));               // [d, H, C, S*B]
    } else {
        // Flash attention scales only the query-key product and adds its mask afterwards, so the
        // position scores and the mask are scaled here to match the other branch.
        ggml_tensor *mask = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, bd, m), s), GGML_TYPE_F16);
        o = ggml_flash_attn_ext(ctx, q_u, maybe_cast(ctx, kw, f16_windows ? GGML_TYPE_F16 : kvt),
                                maybe_cast(ctx, vw, f16_windows ? GGML_TYPE_F16 : kvt), mask, s, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32); // [d, H, C, S*B]
    }
    // Chunks of one sequence are adjacent in the last dimension, so a plain reshape joins them
    // back into a time axis; the padded frames are then cut off.
    o = ggml_reshape_3d(ctx, o, D, Tp, B);
    if (Tp > T) o = ggml_cont(ctx, ggml_view_3d(ctx, o, D, T, B, o->nb[1], o->nb[2], 0));
    return linear(ctx, w.out_w, w.out_b, o);
}

} // namespace

// Queries come from x_q when it is given, otherwise from x; keys and values come from x. A pair
// k_full and v_full, already projected, takes precedence: x then supplies the queries and x_q is
// ignored. Gives [D, T_q, B], or null when the geometry does not fit.
ggml_tensor *rel_pos_mhsa(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const BlockView &w,
                          const BlockParams &p, ggml_tensor *x_q, ggml_tensor *k_full, ggml_tensor *v_full) {
    const int64_t D = p.d_model, H = p.n_heads;
    if (!x || H < 1 || D < H) return nullptr;
    const int64_t d = D / H;
    const bool given_kv = k_full && v_full;
    ggml_tensor *qsrc = (x_q && x_q != x && !given_kv) ? x_q : x;
    const bool rect = given_kv || (x_q && x_q != x);
    const int64_t T_q = qsrc->ne[1], B = qsrc->ne[2];
    const int64_t T_kv = given_kv ? k_full->ne[1] : x->ne[1];
    const int64_t P = p.pos_proj ? p.pos_proj->ne[1] : (pos_emb ? pos_emb->ne[1] : 0);
    // With separate queries and keys the table must fit exactly: 4 queries over 14 keys need 17
    // positions. The square case also accepts a longer table.
    if (rect && P != T_q + T_kv - 1) {
        fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                (long long)P, (long long)(T_q + T_kv - 1));
        return nullptr;
    }
    ggml_tensor *q = linear(ctx, w.q_w, w.q_b, qsrc);
    ggml_tensor *k = given_kv ? k_full : linear(ctx, w.k_w, w.k_b, x);
    ggml_tensor *v = given_kv ? v_full : linear(ctx, w.v_w, w.v_b, x);
    ggml_tensor *pos = position_heads(ctx, pos_emb, w, p, d, H); // [d, P, H]
    const float s = 1.0f / std::sqrt((float)d);

    // Windowed attention builds its own key windows from a single sequence of frames, so it cannot
    // be combined with separate queries or supplied keys.
    if (p.chunk_size >= 1) {
        if (rect) {
            fprintf(stderr,
                    "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld "
                    "N=%lld pos=%lld)\n",
                    (long long)T_q, (long long)B, (long long)p.chunk_size, (long long)p.window_size,
                    (long long)((T_q + p.chunk_size - 1) / p.chunk_size), (long long)P);
            return nullptr;
        }
        return windowed(ctx, q, k, v, pos, w, p, d, H, T_q, B, P);
    }

    ggml_tensor *q4 = ggml_reshape_4d(ctx, q, d, H, T_q, B);
    ggml_tensor *q_u = ggml_permute(ctx, ggml_add(ctx, q4, w.pos_bias_u), 0, 2, 1, 3); // [d, T_q, H, B]
    ggml_tensor *q_v = ggml_permute(ctx, ggml_add(ctx, q4, w.pos_bias_v), 0, 2, 1, 3);
    auto heads = [&](ggml_tensor *t) { // [D, T, B] -> [d, T, H, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, t), d, H, t->ne[1], t->ne[2]), 0, 2, 1, 3));
    };
    ggml_tensor *kh = heads(k), *vh = heads(v);

    // Under limited context the table holds only the offsets from att_left back to att_right
    // ahead. The missing offsets are added as columns of minus infinity, which bar those frames
    // without a mask. With T_q = 10, att_left = 3, att_right = 2 and P = 6, lead is 6 and trail 7,
    // giving the 19 columns that 2 * T_q - 1 asks for. Negative values mean the table is wider
    // than the sequence, and columns are dropped instead.
    const bool limited = p.use_att_mask != 1 && p.att_left >= 0 && p.att_right >= 0;
    const bool plain = !limited && p.use_att_mask != 1 && !p.att_bias;
    const int64_t lead = limited ? T_q - 1 - p.att_left : 0;
    const int64_t trail = limited ? T_q - 1 - p.att_right : 0;
    // The shift reads P - 1 + T_kv ... elements per row: refuse position tables that are too short
    // instead of viewing past the scores.
    const int64_t P_eff = P + lead + trail;
    if (P_eff < T_q + T_kv - 1) {
        fprintf(stderr, "conformer rel_pos_mhsa: pos_emb length %lld too short for T_q=%lld T_kv=%lld\n",
                (long long)P, (long long)T_q, (long long)T_kv);
        return nullptr;
    }
    // Separate queries and keys go through the explicit softmax even when flash attention is
    // requested.
    const bool flash = p.use_flash && !rect;

    ggml_tensor *bd = nullptr;
    if (flash && plain) {
        // One head at a time: only one head's f32 scores exist at once.
        for (int64_t h = 0; h < H; ++h) {
            ggml_tensor *ph = ggml_view_2d(ctx, pos, d, P, pos->nb[1], h * pos->nb[2]);
            ggml_tensor *qh = ggml_view_4d(ctx, q_v, d, T_q, 1, B, q_v->nb[1], q_v->nb[2], q_v->nb[3], h * q_v->nb[2]);
            ggml_tensor *raw = ggml_mul_mat(ctx, ph, qh); // [P, T_q, 1, B]
            // Scaled before use as the flash mask, for the same reason as in `windowed`, and
            // narrowed to F16 per head before the heads are joined along dimension 2.
            ggml_tensor *bh = ggml_cast(ctx, ggml_scale(ctx, ggml_cont(ctx, shift_view(ctx, raw, T_kv)), s), GGML_TYPE_F16);
            bd = bd ? ggml_concat(ctx, bd, bh, 2) : bh;
        }
    } else {
        ggml_tensor *raw = ggml_mul_mat(ctx, pos, q_v); // [P, T_q, H, B]
        if (limited) {
            if (lead > 0) raw = ggml_concat(ctx, filled(ctx, raw, lead, -INFINITY), raw, 0);
            if (lead < 0) raw = drop_cols(ctx, raw, -lead, true);
            if (trail > 0) raw = ggml_concat(ctx, raw, filled(ctx, raw, trail, -INFINITY), 0);
            if (trail < 0) raw = drop_cols(ctx, raw, -trail, false);
        }
        bd = ggml_cont(ctx, shift_view(ctx, raw, T_kv)); // [T_kv, T_q, H, B]
        if (p.use_att_mask == 1 && p.att_mask) bd = ggml_add(ctx, bd, p.att_mask);
        if (p.att_bias) bd = ggml_add(ctx, bd, p.att_bias);
        if (flash) {
            bd = ggml_scale(ctx, bd, s);
            // F16 ends near -65504, so a strongly negative bias would turn into minus infinity,
            // and a row with every key at minus infinity makes the softmax yield NaN. The floor
            // keeps such rows finite, while a score of -30000 beside ordinary ones still gets no
            // weight.
            if (p.att_bias) bd = ggml_clamp(ctx, bd, -30000.0f, INFINITY);
            bd = ggml_cast(ctx, bd, GGML_TYPE_F16);
        }
    }

    ggml_tensor *o;
    if (!flash) {
        ggml_tensor *sc = ggml_add(ctx, ggml_mul_mat(ctx, kh, q_u), bd); // [T_kv, T_q, H, B]
        ggml_tensor *probs = ggml_soft_max_ext(ctx, sc, nullptr, s, 0.0f);
        ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, vh, 1, 0, 2, 3)); // [T_kv, d, H, B]
        o = ggml_mul_mat(ctx, vt, probs);                                   // [d, T_q, H, B]
        // Puts the heads next to their features so the reshape below can merge them into D; flash
        // attention already returns that order.
        o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));               // [d, H, T_q, B]
    } else {
        const ggml_type kvt = resolve_kv_type(w, p);
        o = ggml_flash_attn_ext(ctx, q_u, maybe_cast(ctx, kh, kvt), maybe_cast(ctx, vh, kvt), bd, s, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32); // [d, H, T_q, B]
    }
    o = ggml_reshape_3d(ctx, o, D, T_q, B);
    return linear(ctx, w.out_w, w.out_b, o);
}

ggml_tensor *conv_module(ggml_context *ctx, ggml_tensor *x, const BlockView &w, const BlockParams &p) {
    const int64_t D = x->ne[0], T = x->ne[1], B = x->ne[2];
    const int K = p.conv_kernel;
    // A pointwise convolution of kernel 1 equals a matrix product over the features. That form is
    // required for batches, since the convolution branch is laid out for B = 1, and for weights
    // stored without a kernel axis.
    const bool matrix = p.conv.direct_pw || B > 1 || ggml_n_dims(w.pw1_w) <= 2 || ggml_n_dims(w.pw2_w) <= 2;
    ggml_tensor *g; // gated, time-major [T, D, B]
    if (matrix) {
        ggml_tensor *h = linear(ctx, ggml_reshape_2d(ctx, w.pw1_w, D, 2 * D), w.pw1_b, x); // [2D, T, B]
        ggml_tensor *a = ggml_view_3d(ctx, h, D, T, B, h->nb[1], h->nb[2], 0);
        // The gate is the second half of the 2D features: here they are dimension 0, so the offset
        // is D elements, while in the time-major branch it is D rows.
        ggml_tensor *b = ggml_view_3d(ctx, h, D, T, B, h->nb[1], h->nb[2], D * ggml_element_size(h));
        g = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
        g = ggml_cont(ctx, ggml_transpose(ctx, g));
    } else {
        ggml_tensor *xt = ggml_cont(ctx, ggml_transpose(ctx, x));       // [T, D, 1]
        ggml_tensor *h = conv_1d_f32(ctx, w.pw1_w, xt, 1, 0, 1);        // [T, 2D, 1]
        if (!h) return nullptr;
        if (w.pw1_b) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * D));
        ggml_tensor *a = ggml_view_3d(ctx, h, T, D, 1, h->nb[1], h->nb[2], 0);
        ggml_tensor *b = ggml_view_3d(ctx, h, T, D, 1, h->nb[1], h->nb[2], D * h->nb[1]);
        g = ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
    }
    // Applied before the depthwise convolution, which mixes neighbouring frames, so that frames
    // zeroed here do not leak into the others.
    if (p.conv_time_mask) g = ggml_mul(ctx, g, p.conv_time_mask);

    int pl = p.conv_pad_left, pr = p.conv_pad_right;
    // One negative pad is enough to select symmetric padding, which keeps T for an odd kernel: K =
    // 9 pads 4 on each side.
    if (pl < 0 || pr < 0) pl = pr = (K - 1) / 2;
    int pad = pl;
    // The convolution takes a single pad for both sides, so unequal pads are added to the signal
    // itself and the convolution gets 0. conv_cache takes effect only on this path.
    if (pl != pr) {
        pad = 0;
        if (pl >= 1) {
            if (p.conv_cache) {
                ggml_tensor *cache = ggml_reshape_3d(ctx, p.conv_cache, pl, D, B);
                g = ggml_concat(ctx, cache, g, 0);
                if (p.conv_cache_out && p.cache_graph) {
                    // Taken from cache and new frames together, before any right padding: with pl
                    // = 8 and a chunk of 3 frames, the tail holds 5 old frames and 3 new ones.
                    ggml_tensor *tail = ggml_view_3d(ctx, g, pl, D, B, g->nb[1], g->nb[2], (g->ne[0] - pl) * g->nb[0]);
                    ggml_build_forward_expand(p.cache_graph, ggml_cpy(ctx, tail, p.conv_cache_out));
                }
            } else {
                g = ggml_pad_ext(ctx, g, pl, 0, 0, 0, 0, 0, 0, 0);
            }
        }
        if (pr >= 1) g = ggml_pad_ext(ctx, g, 0, pr, 0, 0, 0, 0, 0, 0);
    }
    ggml_tensor *c;
    if (p.conv.direct_dw) {
        ggml_tensor *k = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
        // Treats time as the width of an image of height 1 with D channels, so the 2D depthwise
        // operator performs the 1D convolution.
        k = ggml_reshape_4d(ctx, k, K, 1, 1, D);
        c = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, ggml_cont(ctx, g), g->ne[0], 1, D, B), 1, 1, pad, 0, 1, 1);
        c = ggml_reshape_3d(ctx, c, c->ne[0], D, B);
    } else {
        c = conv_1d_dw_f32(ctx, ggml_reshape_2d(ctx, w.dw_w, K, D), g, 1, pad, 1);
        if (!c) return nullptr;
    }
    if (w.dw_b) c = ggml_add(ctx, c, ggml_reshape_2d(ctx, w.dw_b, 1, D));
    // Layer norm works along dimension 0, so the features are brought to the front for it and time
    // is restored afterwards.
    if (p.conv_norm_kind == 1) {
        ggml_tensor *cm = ggml_cont(ctx, ggml_transpose(ctx, c));
        cm = layer_norm(ctx, cm, w.conv_ln_w, w.conv_ln_b);
        c = ggml_cont(ctx, ggml_transpose(ctx, cm));
    } else {
        c = fused_batch_norm(ctx, c, w.bn_scale, w.bn_shift);
    }
    c = ggml_silu(ctx, c);
    if (matrix) {
        ggml_tensor *cm = ggml_cont(ctx, ggml_transpose(ctx, c)); // [D, T, B]
        return linear(ctx, ggml_reshape_2d(ctx, w.pw2_w, D, D), w.pw2_b, cm);
    }
    ggml_tensor *o = conv_1d_f32(ctx, w.pw2_w, c, 1, 0, 1); // [T, D, 1]
    if (!o) return nullptr;
    if (w.pw2_b) o = ggml_add(ctx, o, ggml_reshape_2d(ctx, w.pw2_b, 1, D));
    return ggml_cont(ctx, ggml_transpose(ctx, o));
}

namespace {

// Copies the last A frames of seq [D, N] (N >= A) into out, on the cache graph.
void store_tail(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *seq, ggml_tensor *out) {
    // Without an output tensor or a graph nothing is stored, and a tail longer than the sequence
    // leaves the cache as it was.
    if (!out || !gf) return;
    const int64_t A = out->ne[1], N = seq->ne[1];
    if (A < 1 || A > N) return;
    ggml_tensor *tail = ggml_view_2d(ctx, seq, seq->ne[0], A, seq->nb[1], (N - A) * seq->nb[1]);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, tail, out));
}

} // namespace

ggml_tensor *build_conformer_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *pos_emb, const BlockView &w,
                                   const BlockParams &p, const BlockObserver *observer) {
    ggml_tensor *r1 = macaron_ff_residual(ctx, x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    observe(observer, "after_ff1", r1);
    ggml_tensor *a = layer_norm(ctx, r1, w.norm_attn_w, w.norm_attn_b);
    ggml_tensor *att;
    // Three modes: cached projected keys and values, cached attention inputs, or no cache. The
    // first also needs att_input_cache to be set, although it does not read it. Both cached modes
    // reshape the cache to a batch of 1.
    if (p.att_input_cache && p.k_cache && p.v_cache) {
        ggml_tensor *kn = linear(ctx, w.k_w, w.k_b, a), *vn = linear(ctx, w.v_w, w.v_b, a);
        // Only the new frames are projected; older ones come ready from the cache. 10 cached
        // frames and 4 new ones give 14 keys for 4 queries.
        ggml_tensor *ks = ggml_concat(ctx, ggml_reshape_3d(ctx, p.k_cache, p.k_cache->ne[0], p.k_cache->ne[1], 1), kn, 1);
        ggml_tensor *vs = ggml_concat(ctx, ggml_reshape_3d(ctx, p.v_cache, p.v_cache->ne[0], p.v_cache->ne[1], 1), vn, 1);
        if (p.k_cache_out && p.v_cache_out && p.cache_graph) {
            store_tail(ctx, p.cache_graph, ks, p.k_cache_out);
            store_tail(ctx, p.cache_graph, vs, p.v_cache_out);
        }
        att = rel_pos_mhsa(ctx, a, pos_emb, w, p, nullptr, ks, vs);
    } else if (p.att_input_cache) {
        ggml_tensor *c = p.att_input_cache;
        // The cache holds normalized inputs here, so keys and values are projected again for old
        // and new frames alike, while `a` alone supplies the queries.
        ggml_tensor *src = ggml_concat(ctx, ggml_reshape_3d(ctx, c, c->ne[0], c->ne[1], 1), a, 1);
        store_tail(ctx, p.cache_graph, src, p.att_input_cache_out);
        att = rel_pos_mhsa(ctx, src, pos_emb, w, p, a, nullptr, nullptr);
    } else {
        att = rel_pos_mhsa(ctx, a, pos_emb, w, p, nullptr, nullptr, nullptr);
    }
    if (!att) return nullptr;
    ggml_tensor *r2 = ggml_add(ctx, r1, att);
    observe(observer, "after_attn", r2);
    ggml_tensor *cm = conv_module(ctx, layer_norm(ctx, r2, w.norm_conv_w, w.norm_conv_b), w, p);
    if (!cm) return nullptr;
    ggml_tensor *r3 = ggml_add(ctx, r2, cm);
    observe(observer, "after_conv", r3);
    ggml_tensor *r4 = macaron_ff_residual(ctx, r3, w.norm_ff2_w, w.norm_ff2_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    observe(observer, "after_ff2", r4);
    ggml_tensor *out = layer_norm(ctx, r4, w.norm_out_w, w.norm_out_b);
    observe(observer, "out", out);
    return out;
}

} // namespace transcribe::conformer
