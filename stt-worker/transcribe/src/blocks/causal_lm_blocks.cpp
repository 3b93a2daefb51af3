/*
 * Builds ggml graph fragments for decoder layers around a key/value cache, plus weight packing,
 * audio row and output helpers. A cached layer projects its input to q, k and v, expands the K/V
 * writes into the graph, attends over views of the cache and ends with the residual and
 * feed-forward tail. Those views have no graph edge to the writes, so expansion order alone puts a
 * write before its read. Prefill and later steps must agree on the slot count, which fixes the
 * cache offsets. The feed-forward expects gate and up weights already packed into one matrix.
 */
#include "blocks/causal_lm_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/env.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::causal_lm {

namespace {

// F16 weights request 32-bit precision for the product, since half-precision accumulation can
// overflow or lose digits; other weight types keep the backend's default.
ggml_tensor *matmul(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    ggml_tensor *r = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(r, GGML_PREC_F32);
    return r;
}

// Tokens stay in the last dimension because ggml_rope_ext matches positions against dimension 2,
// and because a cache row holds one token's heads side by side.
struct Qkv {
    ggml_tensor *q; // [head_dim, n_head, N]
    ggml_tensor *k; // [head_dim, n_kv_head, N]
    ggml_tensor *v; // [head_dim, n_kv_head, N]
};

// Steps 1-4 of the recipe on x [n_embd, N].
Qkv project(ggml_context *ctx, ggml_tensor *x, const BlockView &w, const BlockParams &p, ggml_tensor *positions) {
    const int64_t N = x->ne[1];
    ggml_tensor *h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.attn_norm);
    ggml_tensor *q = ggml_reshape_3d(ctx, matmul(ctx, w.wq, h), p.head_dim, p.n_head, N);
    ggml_tensor *k = ggml_reshape_3d(ctx, matmul(ctx, w.wk, h), p.head_dim, p.n_kv_head, N);
    ggml_tensor *v = ggml_reshape_3d(ctx, matmul(ctx, w.wv, h), p.head_dim, p.n_kv_head, N);
    // The norm runs after the reshape, over head_dim, so each head is normalised on its own and
    // one weight of that width serves all heads.
    if (w.q_norm) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.rms_eps), w.q_norm);
    if (w.k_norm) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, p.rms_eps), w.k_norm);
    // Positions must have N entries, one per token. The extension factor of 0.0f turns YaRN off,
    // so the beta values at the end have no effect.
    q = ggml_rope_ext(ctx, q, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                      0.0f, 1.0f, 32.0f, 1.0f);
    k = ggml_rope_ext(ctx, k, positions, nullptr, p.head_dim, GGML_ROPE_TYPE_NEOX, p.n_ctx_orig, p.rope_theta, 1.0f,
                      0.0f, 1.0f, 32.0f, 1.0f);
    return {q, k, ggml_cont(ctx, v)};
}

// Bytes of one token's heads: 4 K/V heads of width 64 in F16 give 4 * 64 * 2 = 512. The key type
// is used for offsets into the values too, so both cache tensors must share an element type, and a
// non-quantized one.
size_t row_bytes(const KvCache &c, const BlockParams &p) {
    return (size_t)p.n_kv_head * p.head_dim * ggml_type_size(c.k->type);
}

// Byte offset of row 0 of (layer, slot).
size_t block_offset(const KvCache &c, const BlockParams &p, int32_t layer, int32_t slot, int32_t n_slots) {
    // Blocks are ordered by layer, then slot. With 4 slots, layer 2 slot 1 is block 2 * 4 + 1 = 9,
    // which at capacity 100 starts at row 900. The cast comes first so that the product is not
    // formed in 32 bits.
    return ((size_t)layer * n_slots + slot) * c.capacity * row_bytes(c, p);
}

// Strided view [head_dim, n_kv, n_kv_head, n_seq] of keys or values starting at `offset`.
ggml_tensor *kv_view(ggml_context *ctx, const KvCache &c, ggml_tensor *t, const BlockParams &p, int64_t n_kv,
                     int64_t n_seq, size_t offset) {
    const size_t es = ggml_type_size(t->type);
    const size_t rb = row_bytes(c, p);
    // The strides swap tokens and heads without a copy: dimension 1 steps a whole row to the next
    // token, dimension 2 steps head_dim elements inside a row to the next head, and dimension 3
    // steps one slot's capacity. With several heads the view is therefore not contiguous.
    return ggml_view_4d(ctx, t, p.head_dim, n_kv, p.n_kv_head, n_seq, rb, p.head_dim * es, rb * c.capacity, offset);
}

// Attention of q [head_dim, n_head, T, S] (S sequences) over key/value views [head_dim, n_kv, n_kv_head, S];
// result [n_head * head_dim, T * S].
ggml_tensor *attend(ggml_context *ctx, ggml_tensor *q, ggml_tensor *kv_k, ggml_tensor *kv_v, ggml_tensor *mask,
                    const BlockParams &p, bool flash) {
    const int64_t T = q->ne[2];
    const int64_t S = q->ne[3];
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt((float)p.head_dim);
    ggml_tensor *qp = ggml_permute(ctx, q, 0, 2, 1, 3); // [head_dim, T, n_head, S]
    if (flash) {
        // The flash op matches query heads to the smaller number of K/V heads itself, and its
        // result already has heads before tokens, so neither a repeat nor a permute is needed.
        ggml_tensor *fa = ggml_flash_attn_ext(ctx, qp, kv_k, kv_v, mask, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(fa, GGML_PREC_F32);
        return ggml_reshape_2d(ctx, fa, (int64_t)p.n_head * p.head_dim, T * S); // [head_dim, n_head, T, S]
    }
    // Explicit grouping: query head j reads key/value head j / (n_head / n_kv_head).
    const int64_t g = p.n_head / p.n_kv_head;
    const int64_t n_kv = kv_k->ne[1];
    // Besides converting the type, the cast lays the strided view out contiguously, which the
    // reshapes below require.
    ggml_tensor *k = ggml_cast(ctx, kv_k, GGML_TYPE_F32);
    ggml_tensor *v = ggml_cast(ctx, kv_v, GGML_TYPE_F32);
    if (g > 1) {
        // Repeating a size-1 dimension placed just before the head dimension puts the copies of
        // one head next to each other. With 8 query heads and 2 K/V heads g is 4, so heads 0-3
        // read K/V head 0 and heads 4-7 read K/V head 1.
        k = ggml_reshape_3d(ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, k, p.head_dim, n_kv, 1, p.n_kv_head),
                                                p.head_dim, n_kv, g, p.n_kv_head),
                            p.head_dim, n_kv, p.n_head);
        v = ggml_reshape_3d(ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, v, p.head_dim, n_kv, 1, p.n_kv_head),
                                                p.head_dim, n_kv, g, p.n_kv_head),
                            p.head_dim, n_kv, p.n_head);
    }
    ggml_tensor *scores = ggml_mul_mat(ctx, k, qp); // [n_kv, T, n_head]
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    // The softmax runs along n_kv, so the weights of each query token sum to 1. Scores are scaled
    // before the mask is added, and a null mask leaves all rows visible.
    ggml_tensor *probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    // ggml_mul_mat sums over dimension 0 of both operands, so n_kv has to move there; it also
    // rejects a transposed first operand, hence the copy.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3)); // [n_kv, head_dim, n_head]
    ggml_tensor *out = ggml_mul_mat(ctx, vt, probs);                     // [head_dim, T, n_head]
    // Heads return next to head_dim so that the reshape can join them; the copy is needed because
    // a permuted tensor cannot be reshaped.
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [head_dim, n_head, T]
    return ggml_reshape_2d(ctx, out, (int64_t)p.n_head * p.head_dim, T);
}

// Steps 7-10: output projection with residual, optional last-token cut, SwiGLU feed-forward.
ggml_tensor *finish(ggml_context *ctx, ggml_tensor *x, ggml_tensor *attn, const BlockView &w, const BlockParams &p,
                    bool last_only) {
    // At a scale of 1 the tensor passes through unchanged, which saves a graph node.
    const auto branch = [&](ggml_tensor *t) { return p.residual_scale == 1.0f ? t : ggml_scale(ctx, t, p.residual_scale); };
    ggml_tensor *r = ggml_add(ctx, x, branch(matmul(ctx, w.wo, attn)));
    // The cut waits until after attention, so K/V rows are still stored for all tokens, yet the
    // feed-forward runs on one row. With 10 rows the view starts at row 9. Replacing r itself
    // keeps both sides of the final addition the same shape.
    if (last_only && r->ne[1] > 1) r = ggml_cont(ctx, ggml_view_2d(ctx, r, r->ne[0], 1, r->nb[1], (r->ne[1] - 1) * r->nb[1]));
    ggml_tensor *f = ggml_mul(ctx, ggml_rms_norm(ctx, r, p.rms_eps), w.ffn_norm);
    // block_view_of leaves ffn_scale null, so a model that needs it must set it in the view
    // itself.
    if (w.ffn_scale) f = ggml_mul(ctx, f, w.ffn_scale);
    // The product holds 2 * n_ff values per token. ggml_swiglu applies SiLU to the first half and
    // multiplies it by the second, so packing up before gate would activate the wrong projection.
    ggml_tensor *gu = ggml_swiglu(ctx, matmul(ctx, w.w_gate_up, f));
    return ggml_add(ctx, r, branch(matmul(ctx, w.w_down, gu)));
}

// Scatters k and v ([head_dim, n_kv_head, T*S]) into rows kv_idx [T, S] of each slot of the layer.
void scatter(ggml_context *ctx, ggml_cgraph *gf, const KvCache &c, const BlockParams &p, int32_t layer,
             int32_t n_slots, ggml_tensor *k, ggml_tensor *v, ggml_tensor *kv_idx, int64_t T, int64_t S) {
    const int64_t row = (int64_t)p.n_kv_head * p.head_dim;
    const size_t off = block_offset(c, p, layer, 0, n_slots);
    const size_t rb = row_bytes(c, p);
    ggml_tensor *idx = ggml_reshape_2d(ctx, kv_idx, T, S);
    for (int which = 0; which < 2; ++which) {
        // Dimension 2 steps from slot to slot, so an index counts rows from the start of its own
        // slot: value 5 in column 2 of kv_idx writes row 5 of slot 2.
        ggml_tensor *dst = ggml_view_3d(ctx, which == 0 ? c.k : c.v, row, c.capacity, S, rb, rb * c.capacity, off);
        ggml_tensor *src = ggml_reshape_3d(ctx, which == 0 ? k : v, row, T, S);
        // No later node uses the result of ggml_set_rows, so without this expansion the write
        // would not be part of the graph.
        ggml_build_forward_expand(gf, ggml_set_rows(ctx, dst, src, idx));
    }
}

} // namespace

// The prompt fills consecutive rows, so a plain copy replaces the indexed write of the step forms.
// x must have exactly T columns, and T must not exceed the cache capacity, or the write would run
// past the slot's block.
ggml_tensor *block_prefill(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                           const BlockParams &p, const KvCache &cache, int32_t layer, int32_t T, ggml_tensor *mask,
                           ggml_tensor *positions, BlockOpts opts) {
    Qkv qkv = project(ctx, x, w, p, positions);
    const int64_t row = (int64_t)p.n_kv_head * p.head_dim;
    // When filling one slot of a batched cache, n_slots must equal cache.n_seq, because
    // block_step_batched computes its offsets with that count. The default of 1 matches
    // block_step_n.
    const size_t off = block_offset(cache, p, layer, opts.slot, opts.n_slots);
    ggml_build_forward_expand(gf, ggml_cpy(ctx, qkv.k, ggml_view_1d(ctx, cache.k, row * T, off)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, qkv.v, ggml_view_1d(ctx, cache.v, row * T, off)));
    ggml_tensor *q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_head, T, 1);
    ggml_tensor *attn = attend(ctx, q, kv_view(ctx, cache, cache.k, p, T, 1, off),
                               kv_view(ctx, cache, cache.v, p, T, 1, off), mask, p, opts.flash_attn);
    return finish(ctx, x, attn, w, p, opts.last_only);
}

// n_kv must be greater than the largest index in kv_idx, or a new token could not attend to its
// own key. Rows below n_kv that a token must not see have to be hidden by the mask.
ggml_tensor *block_step_n(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                          const BlockParams &p, const KvCache &cache, int32_t layer, int32_t T, int32_t n_kv,
                          ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    Qkv qkv = project(ctx, x, w, p, positions);
    scatter(ctx, gf, cache, p, layer, 1, qkv.k, qkv.v, kv_idx, T, 1);
    const size_t off = block_offset(cache, p, layer, 0, 1);
    ggml_tensor *q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_head, T, 1);
    ggml_tensor *attn = attend(ctx, q, kv_view(ctx, cache, cache.k, p, n_kv, 1, off),
                               kv_view(ctx, cache, cache.v, p, n_kv, 1, off), mask, p, flash);
    return finish(ctx, x, attn, w, p, false);
}

ggml_tensor *block_step(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w, const BlockParams &p,
                        const KvCache &cache, int32_t layer, int32_t n_kv, ggml_tensor *mask, ggml_tensor *positions,
                        ggml_tensor *kv_idx, bool flash) {
    return block_step_n(ctx, gf, x, w, p, cache, layer, 1, n_kv, mask, positions, kv_idx, flash);
}

ggml_tensor *block_step_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                                const BlockParams &p, const KvCache &cache, int32_t layer, int32_t n_kv,
                                int32_t n_seq, ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx,
                                bool flash) {
    if (!flash) {
        log_msg(3, "causal_lm block_step_batched: non-flash path unsupported");
        return nullptr;
    }
    // x has one column per sequence, so project sees n_seq tokens, each with its own position. The
    // reshape of q then turns that dimension into sequences, which keeps them from attending to
    // one another.
    Qkv qkv = project(ctx, x, w, p, positions);
    // The layout follows cache.n_seq, not n_seq: with 4 slots and 3 running sequences, layer 1
    // still starts at block 4 and slots 0 to 2 are used.
    scatter(ctx, gf, cache, p, layer, cache.n_seq, qkv.k, qkv.v, kv_idx, 1, n_seq);
    const size_t off = block_offset(cache, p, layer, 0, cache.n_seq);
    ggml_tensor *q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_head, 1, n_seq);
    ggml_tensor *m = ggml_reshape_4d(ctx, mask, n_kv, 1, 1, n_seq);
    ggml_tensor *attn = attend(ctx, q, kv_view(ctx, cache, cache.k, p, n_kv, n_seq, off),
                               kv_view(ctx, cache, cache.v, p, n_kv, n_seq, off), m, p, true);
    return finish(ctx, x, attn, w, p, false);
}

ggml_tensor *block_prefill_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const BlockView &w,
                                   const BlockParams &p, const KvCache &cache, int32_t layer, int32_t T,
                                   int32_t n_seq, ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx,
                                   bool flash) {
    if (!flash) {
        log_msg(3, "causal_lm block_prefill_batched: non-flash unsupported");
        return nullptr;
    }
    // project and finish work on [n_embd, N], so sequences are laid end to end and positions needs
    // T * n_seq entries in that order. With T = 5, token 2 of sequence 1 is column 7.
    ggml_tensor *x2 = ggml_reshape_2d(ctx, x, x->ne[0], (int64_t)T * n_seq);
    Qkv qkv = project(ctx, x2, w, p, positions);
    scatter(ctx, gf, cache, p, layer, cache.n_seq, qkv.k, qkv.v, kv_idx, T, n_seq);
    const size_t off = block_offset(cache, p, layer, 0, cache.n_seq);
    ggml_tensor *q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_head, T, n_seq);
    ggml_tensor *m = mask;
    // A flat mask with one column per token gains its sequence dimension here; any other shape is
    // passed on unchanged and must already fit the attention.
    if (ggml_n_dims(mask) <= 2 && mask->ne[1] == (int64_t)T * n_seq) m = ggml_reshape_4d(ctx, mask, mask->ne[0], T, 1, n_seq);
    ggml_tensor *attn = attend(ctx, q, kv_view(ctx, cache, cache.k, p, T, n_seq, off),
                               kv_view(ctx, cache, cache.v, p, T, n_seq, off), m, p, true);
    ggml_tensor *out = finish(ctx, x2, attn, w, p, false);
    return ggml_reshape(ctx, out, x);
}

ggml_tensor *block_bidirectional(ggml_context *ctx, ggml_tensor *x, const BlockView &w, const BlockParams &p,
                                 ggml_tensor *positions, bool flash) {
    const int64_t N = x->ne[1];
    Qkv qkv = project(ctx, x, w, p, positions);
    ggml_tensor *q = ggml_reshape_4d(ctx, qkv.q, p.head_dim, p.n_head, N, 1);
    // These permutes give k and v the dimension order that kv_view produces for cached rows, so
    // attend handles both cases.
    ggml_tensor *k = ggml_permute(ctx, qkv.k, 0, 2, 1, 3); // [head_dim, N, n_kv_head]
    ggml_tensor *v = ggml_permute(ctx, qkv.v, 0, 2, 1, 3);
    return finish(ctx, x, attend(ctx, q, k, v, nullptr, p, flash), w, p, false);
}

ggml_tensor *bidirectional_layers(ggml_context *ctx, ggml_tensor *x, const std::vector<LayerTensors> &layers,
                                  const BlockParams &p, ggml_tensor *positions, bool flash) {
    for (const LayerTensors &l : layers) x = block_bidirectional(ctx, x, block_view_of(l), p, positions, flash);
    return x;
}

// Tensors handed out through GateUpEntry::out live in ctx, so those pointers dangle after this
// call. Aliased ones use the memory of the original weights, which is not released here and must
// outlive their use.
void PackedGateUpHandles::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// Works in two passes: the first creates a packed tensor per entry and aliases it where it can,
// the second allocates one buffer for the rest and copies. A failure after the context exists
// leaves it in handles with some outputs already set, so the caller must free handles and not use
// those outputs.
int pack_gate_up(ggml_backend_t backend, int32_t n_embd, int32_t n_ff, std::vector<GateUpEntry> &entries,
                 PackedGateUpHandles &handles, const char *name) {
    if (!name) name = "causal_lm";
    if (!backend || n_embd <= 0 || n_ff <= 0 || entries.empty()) {
        log_msg(3, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", name, n_embd, n_ff,
                entries.size());
        return 4;
    }
    // Releases the result of an earlier call; the argument check above returns before this and
    // leaves that result alone.
    handles.free();
    // With no_alloc set the context holds tensor metadata only, so its size depends on the entry
    // count and not on the weights. Data pointers stay null until aliasing or allocation sets
    // them.
    ggml_init_params ip{1024 + ggml_tensor_overhead() * entries.size(), nullptr, true};
    handles.ctx = ggml_init(ip);
    if (!handles.ctx) {
        log_msg(3, "%s: pack_gate_up ggml_init failed", name);
        return 7;
    }
    // These values index reason_text and counts, so the strings must keep the same order and
    // kReasons must stay last.
    enum { kDisabled, kBuffers, kView, kContig, kFollow, kSplit, kPadded, kReasons };
    static const char *const reason_text[kReasons] = {
        "disabled by TRANSCRIBE_NO_GATE_UP_ALIAS", "gate/up in different buffers", "gate/up is a view",
        "gate/up not contiguous", "up does not follow gate", "mapping split into several views",
        "padded tensor storage"};
    size_t counts[kReasons] = {};
    const bool alias_off = env::flag("TRANSCRIBE_NO_GATE_UP_ALIAS");
    std::vector<ggml_tensor *> packed(entries.size(), nullptr);
    std::vector<bool> aliased(entries.size(), false);
    size_t aliased_bytes = 0, n_aliased = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        GateUpEntry &e = entries[i];
        if (!e.gate || !e.up || !e.out) {
            log_msg(3, "%s: pack_gate_up entry %zu has null member", name, i);
            return 4;
        }
        if (e.gate->type != e.up->type) {
            log_msg(3, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", name, i, (int)e.gate->type,
                    (int)e.up->type);
            return 4;
        }
        // Rows are the outer dimension, so stacking up below gate equals joining their bytes. For
        // n_embd 1024 and n_ff 4096 in F16, each part is 8388608 bytes and the packed tensor
        // 16777216.
        ggml_tensor *t = ggml_new_tensor_2d(handles.ctx, e.gate->type, n_embd, 2 * (int64_t)n_ff);
        if (!t) {
            log_msg(3, "%s: pack_gate_up new_tensor_2d failed at %zu", name, i);
            return 7;
        }
        if (ggml_nbytes(t) != ggml_nbytes(e.gate) + ggml_nbytes(e.up)) {
            log_msg(3, "%s: pack_gate_up entry %zu size mismatch (%zu vs %zu + %zu)", name, i, ggml_nbytes(t),
                    ggml_nbytes(e.gate), ggml_nbytes(e.up));
            return 4;
        }
        ggml_format_name(t, "blk.%zu.ffn_gate_up", i);
        packed[i] = t;
        *e.out = t;

        int reason = -1;
        ggml_backend_buffer_t buf = e.gate->buffer;
        // The first matching reason wins. The null tests must come before the address comparison
        // and the buffer queries that rely on them.
        if (alias_off)
            reason = kDisabled;
        else if (!buf || e.up->buffer != buf || !e.gate->data || !e.up->data)
            reason = kBuffers;
        else if (e.gate->view_src || e.up->view_src)
            reason = kView;
        else if (!ggml_is_contiguous(e.gate) || !ggml_is_contiguous(e.up))
            reason = kContig;
        else if ((const char *)e.gate->data + ggml_nbytes(e.gate) != (const char *)e.up->data)
            reason = kFollow;
        else {
            // SIZE_MAX means the buffer type has no limit. Otherwise a buffer whose size plus
            // 16384 exceeds the limit counts as split, and a packed tensor could cross between
            // views. Storage larger than the raw bytes also rules out aliasing, since the excess
            // would reach past the end of up.
            const size_t max = ggml_backend_buft_get_max_size(ggml_backend_buffer_get_type(buf));
            if (max != SIZE_MAX && ggml_backend_buffer_get_size(buf) + 16384 > max)
                reason = kSplit;
            else if (ggml_backend_buffer_get_alloc_size(buf, t) != ggml_nbytes(t))
                reason = kPadded;
        }
        if (reason >= 0) {
            // The tensor keeps a null data pointer, which is how the allocation below picks it up.
            ++counts[reason];
            continue;
        }
        if (ggml_backend_tensor_alloc(buf, t, e.gate->data) != GGML_STATUS_SUCCESS) {
            log_msg(3, "%s: pack_gate_up could not alias gate/up at block %zu", name, i);
            return 8;
        }
        aliased[i] = true;
        aliased_bytes += ggml_nbytes(t);
        ++n_aliased;
    }
    const size_t n_copied = entries.size() - n_aliased;
    // ggml_backend_alloc_ctx_tensors skips tensors that already have data and returns null when
    // none are left, so calling it with everything aliased would look like a failed allocation.
    if (n_copied > 0) {
        handles.buffer = ggml_backend_alloc_ctx_tensors(handles.ctx, backend);
        if (!handles.buffer) {
            log_msg(3, "%s: pack_gate_up backend buffer alloc failed", name);
            return 7;
        }
        ggml_backend_buffer_set_usage(handles.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<uint8_t> staging;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (aliased[i]) continue;
            const size_t ng = ggml_nbytes(entries[i].gate), nu = ggml_nbytes(entries[i].up);
            // The host buffer is reused for all blocks and holds one half at a time, so peak extra
            // memory is the largest single gate or up matrix.
            staging.resize(std::max(ng, nu));
            ggml_backend_tensor_get(entries[i].gate, staging.data(), 0, ng);
            ggml_backend_tensor_set(packed[i], staging.data(), 0, ng);
            ggml_backend_tensor_get(entries[i].up, staging.data(), 0, nu);
            ggml_backend_tensor_set(packed[i], staging.data(), ng, nu);
        }
    }
    // Produces text such as "gate/up is a view x2, padded tensor storage x1"; it is empty when
    // every block was aliased.
    std::string reasons;
    for (int r = 0; r < kReasons; ++r) {
        if (!counts[r]) continue;
        if (!reasons.empty()) reasons += ", ";
        reasons += std::string(reason_text[r]) + " x" + std::to_string(counts[r]);
    }
    if (n_aliased == 0)
        log_msg(1, "%s: gate+up packed by copying (%zu blocks; %s)", name, entries.size(), reasons.c_str());
    else
        log_msg(1, "%s: gate+up aliased for %zu/%zu blocks (%.1f MiB not duplicated)%s%s", name, n_aliased,
                entries.size(), aliased_bytes / 1048576.0, n_copied ? "; copied " : "", n_copied ? reasons.c_str() : "");
    return 0;
}

std::vector<ggml_tensor *> argmax_chunks(ggml_context *ctx, ggml_tensor *w, ggml_tensor *bias, ggml_tensor *x,
                                         int64_t chunk) {
    std::vector<ggml_tensor *> out;
    const int64_t N = x->ne[1];
    // A chunk of zero or less yields an empty list instead of an endless loop. N = 2500 with chunk
    // 1000 gives chunks of 1000, 1000 and 500 columns.
    for (int64_t c0 = 0; chunk > 0 && c0 < N; c0 += chunk) {
        const int64_t n = std::min(chunk, N - c0);
        ggml_tensor *cols = ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(c0) * x->nb[1]);
        ggml_tensor *scores = matmul(ctx, w, cols);
        if (bias != nullptr) scores = ggml_add(ctx, scores, bias);
        ggml_tensor *ids = ggml_argmax(ctx, scores);
        // Marking the ids as output stops the graph allocator from reusing their memory before
        // they are read back.
        ggml_set_output(ids);
        out.push_back(ids);
    }
    return out;
}

std::vector<int32_t> read_argmax_chunks(const std::vector<ggml_tensor *> &chunks) {
    std::vector<int32_t> ids;
    for (const ggml_tensor *t : chunks) {
        const size_t at = ids.size();
        // Growing the vector may move it, so the write address is taken from data() afterwards.
        // The byte count fits because the chunks are I32, the same width as the elements here.
        ids.resize(at + static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, ids.data() + at, 0, ggml_nbytes(t));
    }
    return ids;
}

ggml_tensor *splice_audio_rows(ggml_context *ctx, ggml_tensor *embedded, ggml_tensor *audio, int32_t prefix_len,
                               int32_t suffix_len) {
    // With T = 20, prefix_len 4 and suffix_len 6, the result is rows 0-3, the audio, then rows
    // 14-19. The audio may have any number of rows, not just the 10 it replaces; with both lengths
    // 0 the audio tensor itself is returned.
    const int64_t T = embedded->ne[1];
    ggml_tensor *x = nullptr;
    const auto join = [&](ggml_tensor *part) { x = x == nullptr ? part : ggml_concat(ctx, x, part, 1); };
    if (prefix_len > 0) join(ggml_view_2d(ctx, embedded, embedded->ne[0], prefix_len, embedded->nb[1], 0));
    join(audio);
    if (suffix_len > 0) {
        join(ggml_view_2d(ctx, embedded, embedded->ne[0], suffix_len, embedded->nb[1],
                          static_cast<size_t>(T - suffix_len) * embedded->nb[1]));
    }
    return x;
}

ggml_tensor *inject_audio_rows(ggml_context *ctx, ggml_tensor *embedded, ggml_tensor *keep, ggml_tensor *audio) {
    // keep has one value per row and is broadcast across n_embd. The row count does not change, so
    // token positions in a batch stay aligned.
    return ggml_add(ctx, ggml_mul(ctx, embedded, keep), audio);
}

ggml_tensor *step_layers(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x, const std::vector<LayerTensors> &layers,
                         const BlockParams &p, const KvCache &cache, int32_t n_kv, ggml_tensor *mask,
                         ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    // The index i selects the cache block, so layers must come in the same order as when the cache
    // was filled. The null test stops before a refused layer's result is used as input.
    for (size_t i = 0; i < layers.size() && x != nullptr; ++i) {
        x = block_step(ctx, gf, x, block_view_of(layers[i]), p, cache, static_cast<int32_t>(i), n_kv, mask, positions, kv_idx,
                       flash);
    }
    return x;
}

ggml_tensor *step_layers_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x,
                                 const std::vector<LayerTensors> &layers, const BlockParams &p, const KvCache &cache,
                                 int32_t n_kv, int32_t n_seq, ggml_tensor *mask, ggml_tensor *positions,
                                 ggml_tensor *kv_idx) {
    for (size_t i = 0; i < layers.size() && x != nullptr; ++i) {
        // Flash is fixed to true because the batched form refuses anything else.
        x = block_step_batched(ctx, gf, x, block_view_of(layers[i]), p, cache, static_cast<int32_t>(i), n_kv, n_seq, mask,
                               positions, kv_idx, true);
    }
    return x;
}

ggml_tensor *prefill_layers_batched(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *x,
                                    const std::vector<LayerTensors> &layers, const BlockParams &p,
                                    const KvCache &cache, int32_t T, int32_t n_seq, ggml_tensor *mask,
                                    ggml_tensor *positions, ggml_tensor *kv_idx) {
    for (size_t i = 0; i < layers.size() && x != nullptr; ++i) {
        x = block_prefill_batched(ctx, gf, x, block_view_of(layers[i]), p, cache, static_cast<int32_t>(i), T, n_seq, mask,
                                  positions, kv_idx, true);
    }
    return x;
}

ggml_tensor *tied_head(ggml_context *ctx, ggml_tensor *token_embd, ggml_tensor *output_norm, ggml_tensor *x, float eps) {
    // token_embd serves as the output matrix: its dimension 0 is n_embd, which the product sums
    // over, leaving one score per vocabulary entry for each row of x.
    return ggml_mul_mat(ctx, token_embd, ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), output_norm));
}

} // namespace transcribe::causal_lm
