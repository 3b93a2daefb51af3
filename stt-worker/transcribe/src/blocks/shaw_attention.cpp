#include "blocks/shaw_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/conformer_prims.h"
#include "core/log.h"

namespace transcribe::granite_conformer {

namespace {

ggml_tensor *matmul(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

} // namespace

ggml_tensor *shaw_block_attn(ggml_context *ctx, ggml_tensor *x, ggml_tensor *zero_pad, ggml_tensor *rel_index,
                             ggml_tensor *mask, const ShawAttnWeights &w, int32_t n_heads, int32_t d_head,
                             int32_t block_size, int32_t n_blocks, int32_t n_frames, float eps,
                             ggml_tensor *rel_index_1d) {
    const int64_t H = n_heads, d = d_head, bs = block_size, nb = n_blocks;
    const int64_t T_pad = bs * nb, B = x->ne[2], HD = H * d;
    ggml_tensor *y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w);
    if (w.norm_b) y = ggml_add(ctx, y, w.norm_b);
    if (T_pad > n_frames) {
        if (!zero_pad) {
            log_msg(3, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        y = ggml_concat(ctx, y, zero_pad, 1);
    }
    const int64_t NB = nb * B;
    ggml_tensor *q4 = ggml_reshape_4d(ctx, matmul(ctx, w.q_w, y), d, H, bs, NB); // [d, H, bs, NB]
    ggml_tensor *kv = matmul(ctx, w.kv_w, y);                                   // [2HD, T_pad, B]
    // Keys or values of kv seen as [d, H, bs, NB] in place: T_pad is a whole number of blocks, so
    // one block stride steps over utterances too.
    auto half = [&](int i) {
        return ggml_view_4d(ctx, kv, d, H, bs, NB, (size_t)d * ggml_element_size(kv), kv->nb[1], bs * kv->nb[1],
                            (size_t)i * HD * ggml_element_size(kv));
    };
    // Queries contiguous: both score products then take the blocked matrix kernels.
    ggml_tensor *q = ggml_cont(ctx, ggml_permute(ctx, q4, 0, 2, 1, 3)); // [d, bs, H, NB]
    ggml_tensor *k = ggml_cont(ctx, ggml_permute(ctx, half(0), 0, 2, 1, 3));
    ggml_tensor *s = ggml_mul_mat(ctx, k, q); // [bs keys, bs queries, H, NB]
    ggml_tensor *sp;
    if (rel_index_1d) {
        ggml_tensor *E = ggml_get_rows(ctx, w.rel_pos_emb, rel_index_1d); // [d, N]
        ggml_tensor *raw = ggml_mul_mat(ctx, E, q);                      // [N, bs, H, NB]
        raw = conformer::rel_shift(ctx, raw);
        sp = ggml_view_4d(ctx, raw, bs, bs, H, NB, raw->nb[1], raw->nb[2], raw->nb[3], 0);
    } else {
        ggml_tensor *E = ggml_get_rows(ctx, w.rel_pos_emb, ggml_reshape_1d(ctx, rel_index, bs * bs));
        E = ggml_reshape_3d(ctx, E, d, bs, bs);                        // [d, keys, queries]
        ggml_tensor *qr = ggml_cont(ctx, ggml_permute(ctx, q4, 0, 1, 3, 2)); // [d, H, NB, bs]
        qr = ggml_reshape_3d(ctx, qr, d, H * NB, bs);
        ggml_tensor *raw = ggml_mul_mat(ctx, E, qr); // [bs keys, H*NB, bs queries]
        raw = ggml_reshape_4d(ctx, raw, bs, H, NB, bs);
        sp = ggml_cont(ctx, ggml_permute(ctx, raw, 0, 2, 3, 1)); // [bs keys, bs queries, H, NB]
    }
    s = ggml_add(ctx, s, sp);
    ggml_tensor *m = mask ? ggml_reshape_4d(ctx, mask, bs, bs, 1, NB) : nullptr;
    ggml_tensor *probs = ggml_soft_max_ext(ctx, s, m, 1.0f / std::sqrt((float)d_head), 0.0f);
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, half(1), 1, 2, 0, 3)); // [bs keys, d, H, NB]
    ggml_tensor *o = ggml_mul_mat(ctx, vt, probs);                      // [d, bs, H, NB]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));               // [d, H, bs, NB]
    o = ggml_reshape_3d(ctx, o, HD, T_pad, B);
    // The padding frames are dropped by reading the real rows in place.
    if (T_pad > n_frames) o = ggml_view_3d(ctx, o, HD, n_frames, B, o->nb[1], o->nb[2], 0);
    o = matmul(ctx, w.out_w, o);
    return w.out_b ? ggml_add(ctx, o, w.out_b) : o;
}

std::vector<int32_t> precompute_pos_rows(int context_size, int max_pos_emb) {
    const int64_t C = context_size, n = std::max<int64_t>(0, 2 * C - 1);
    std::vector<int32_t> rows(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) rows[static_cast<size_t>(j)] = static_cast<int32_t>(max_pos_emb + C - 1 - j);
    return rows;
}

std::vector<float> precompute_last_block_mask(int context_size, int valid) {
    const int64_t C = std::max(context_size, 0);
    std::vector<float> mask(static_cast<size_t>(C * C), 0.0f);
    for (int64_t i = 0; i < C; ++i) {
        for (int64_t j = std::max(valid, 0); j < C; ++j) {
            mask[static_cast<size_t>(i * C + j)] = -std::numeric_limits<float>::infinity();
        }
    }
    return mask;
}

double shaw_pass_bytes(int64_t n_heads, int64_t d_head, int64_t hidden, int64_t block_size, double frames) {
    if (block_size < 1) return 0.0;
    const double C = double(block_size), blocks = std::ceil(frames / C);
    const double per_block = C * C * (2.0 * double(n_heads) + double(d_head)) + 16.0 * C * double(hidden);
    return 4.0 * blocks * per_block;
}

} // namespace transcribe::granite_conformer
