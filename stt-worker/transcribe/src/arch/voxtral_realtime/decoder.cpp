/*
 * Builds the ggml graphs that turn token ids and audio embeddings into next-token scores, without
 * computing anything itself. Each builder checks its arguments, creates named input tensors in the
 * caller's context and adds the token and audio rows. It then chains the causal_lm blocks, which
 * receive the weights, the key/value cache and the layer index, and multiplies the normed result
 * by the token table. The caller writes the inputs, computes the graph and reads the tensors held
 * in the returned struct. A null graph in that struct means the build failed, even if other fields
 * are already set.
 */
#include "arch/voxtral_realtime/decoder.h"

#include <string>

#include "blocks/causal_lm_blocks.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::voxtral_realtime {

namespace {

// Upper bounds on the nodes a graph can hold. ggml aborts when a graph outgrows its size, so
// adding operations per layer may mean raising these.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

// Gathers one layer's tensors for the causal_lm blocks. Only pointers and a view are passed on, so
// no weight data is copied.
causal_lm::BlockView view_of(ggml_context *ctx, const DecBlock &b, ggml_tensor *ada, size_t layer) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    // nb[1] is the byte stride between columns, so with 1024 F32 values per column layer 3 starts
    // at byte 3 * 4096 = 12288. When `ada` is given, b.norm_ffn is not used at all, and `ada`
    // needs a column for each decoder layer.
    v.ffn_norm = ada != nullptr ? ggml_view_1d(ctx, ada, ada->ne[0], layer * ada->nb[1]) : b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.w_gate_up = b.gate_up;
    v.w_down = b.down;
    return v;
}

causal_lm::BlockParams params_of(const HParams &hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_kv_head = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_position;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

// ggml_rms_norm has no learned scale, so output_norm is multiplied in afterwards and broadcasts
// over the positions.
ggml_tensor *head_norm(ggml_context *ctx, const Weights &w, const HParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// n1 == 0 asks for a 1-D tensor, while n1 == 1 still gives the 2-D shape [n0, 1]. The input flag
// makes the graph allocator give the tensor its own storage up front, so it can be filled before
// compute.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Expanding a tensor the graph already holds adds no nodes, so for such tensors this only sets the
// name and, with dumping on, the dump mark.
void keep(ggml_cgraph *gf, ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    if (debug::enabled()) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, t);
}

// Token rows plus the audio rows, then every layer as one new position per query.
ggml_tensor *step_layers(ggml_context *ctx, ggml_cgraph *gf, const Weights &w, const HParams &hp,
                         const causal_lm::KvCache &cache, ggml_tensor *ada, ggml_tensor *x, int T, int max_n_kv,
                         ggml_tensor *mask, ggml_tensor *positions, ggml_tensor *kv_idx, bool flash) {
    // x comes in with token and audio rows already summed by the caller. T is 1 for a single step
    // and T_verify for a verify pass; the same index l picks the weights, the scale column and the
    // cache layer, so the three must share one order.
    const causal_lm::BlockParams p = params_of(hp);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = causal_lm::block_step_n(ctx, gf, x, view_of(ctx, w.dec_blocks[l], ada, l), p, cache,
                                    static_cast<int32_t>(l), T, max_n_kv, mask, positions, kv_idx, flash);
    }
    return head_norm(ctx, w, hp, x);
}

} // namespace

// Runs a whole prompt of T positions through the layers in one pass. T is fixed into the tensor
// shapes, so a prompt of another length needs another graph.
PrefillBuild build_prefill_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                 const causal_lm::KvCache &cache, ggml_tensor *ada, int T, bool use_flash,
                                 bool all_logits) {
    PrefillBuild g;
    // The cache must have room for all T prompt positions. The early return leaves g.graph null,
    // which is what callers can test.
    if (ctx == nullptr || T <= 0 || cache.k == nullptr || cache.v == nullptr || cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    g.T = T;
    const int64_t H = hp.dec_hidden;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    g.audio_in = input(ctx, GGML_TYPE_F32, H, T, "dec.audio_in");
    g.positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: graph alloc failed");
        return g;
    }
    // Both operands are [H, T], so row t of audio_in lands on token t. A position without audio
    // needs zeros there to keep its plain token embedding.
    g.token_emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    g.audio_injected = ggml_add(ctx, g.token_emb, g.audio_in);
    ggml_tensor *x = g.audio_injected;
    const causal_lm::BlockParams p = params_of(hp);
    const size_t n_layers = w.dec_blocks.size();
    for (size_t l = 0; l < n_layers; ++l) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = use_flash;
        x = causal_lm::block_prefill(ctx, g.graph, x, view_of(ctx, w.dec_blocks[l], ada, l), p, cache,
                                     static_cast<int32_t>(l), T, g.mask, g.positions, opts);
        // Picks three layers to expose. With 32 layers these are 0, 16 and 31; with 2 layers,
        // layer 1 already matches the middle test, so block_last stays null, hence the null checks
        // further down.
        if (l == 0) g.block_first = x;
        else if (l == n_layers / 2) g.block_mid = x;
        else if (l + 1 == n_layers) g.block_last = x;
    }
    ggml_tensor *h = head_norm(ctx, w, hp, x);
    g.out_before_head = h;
    // The token table doubles as the output head: [H, V] times [H, T] gives [V, T], one score per
    // vocabulary entry and position.
    if (all_logits) {
        g.logits = ggml_mul_mat(ctx, w.token_embd, h);
        ggml_set_name(g.logits, "dec.logits_all");
    } else {
        // Only the last position predicts the next token, so its row is cut out before the costly
        // head product. For T = 5 the offset is 4 rows, and the product shrinks from [V, 5] to [V,
        // 1].
        ggml_tensor *last = ggml_cont(ctx, ggml_view_1d(ctx, h, H, static_cast<size_t>(T - 1) * h->nb[1]));
        g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, last), hp.vocab_size);
        ggml_set_name(g.logits, "dec.logits_raw");
    }
    // The output flag stops the allocator from reusing this memory for later nodes, so the scores
    // can still be read after compute.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // These are ancestors of the logits and thus already in the graph. This function does not flag
    // them as outputs, so without the flag their contents may be overwritten during compute.
    keep(g.graph, g.token_emb, "dec.token_emb");
    keep(g.graph, g.audio_injected, "dec.audio_injected");
    keep(g.graph, g.block_first, "dec.block.0.out");
    if (g.block_mid != nullptr) keep(g.graph, g.block_mid, "dec.block." + std::to_string(n_layers / 2) + ".out");
    if (g.block_last != nullptr) keep(g.graph, g.block_last, "dec.block." + std::to_string(n_layers - 1) + ".out");
    keep(g.graph, h, "dec.out_before_head");
    return g;
}

// Builds the graph for one new token. The position and the cache index are input data rather than
// shapes, so the same graph can be computed again for later tokens by rewriting its inputs, as
// long as max_n_kv cache slots are enough.
StepBuild build_step_graph(ggml_context *ctx, const Weights &w, const HParams &hp, const causal_lm::KvCache &cache,
                           ggml_tensor *ada, int max_n_kv, bool use_flash) {
    StepBuild g;
    if (ctx == nullptr || max_n_kv <= 0 || cache.k == nullptr || cache.v == nullptr || cache.capacity < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    g.max_n_kv = max_n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.audio_in = input(ctx, GGML_TYPE_F32, hp.dec_hidden, 1, "step.audio_in");
    g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: graph alloc failed");
        return g;
    }
    ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.input_id), g.audio_in);
    x = step_layers(ctx, g.graph, w, hp, cache, ada, x, 1, max_n_kv, g.mask, g.position, g.kv_idx, use_flash);
    // The reshape to [V] holds only because x has a single column here; ggml asserts that the
    // element counts match.
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.vocab_size);
    ggml_set_name(g.logits, "step.logits");
    // Picking the best token inside the graph lets a greedy caller read back one I32 instead of V
    // floats.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.vocab_size, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    // Expanding argmax already pulls in the logits it reads, so the second call adds no nodes.
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Scores T_verify positions in one pass, so argmax holds one greedy token per position that can be
// compared with a draft.
VerifyBuild build_verify_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                               const causal_lm::KvCache &cache, ggml_tensor *ada, int T_verify, int max_n_kv,
                               bool use_flash) {
    VerifyBuild g;
    if (ctx == nullptr || T_verify <= 0 || max_n_kv <= 0 || cache.k == nullptr || cache.v == nullptr ||
        cache.capacity < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify,
                max_n_kv);
        return g;
    }
    g.T_verify = T_verify;
    g.max_n_kv = max_n_kv;
    g.input_ids = input(ctx, GGML_TYPE_I32, T_verify, 0, "verify.input_ids");
    g.audio = input(ctx, GGML_TYPE_F32, hp.dec_hidden, T_verify, "verify.audio");
    g.positions = input(ctx, GGML_TYPE_I32, T_verify, 0, "verify.positions");
    g.kv_idx = input(ctx, GGML_TYPE_I64, T_verify, 0, "verify.kv_idx");
    // One row per query: with T_verify = 4 and max_n_kv = 512 this is [512, 4], which lets the
    // caller hide a different set of cache slots from each position.
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, T_verify, "verify.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: graph alloc failed");
        return g;
    }
    ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.audio);
    x = step_layers(ctx, g.graph, w, hp, cache, ada, x, T_verify, max_n_kv, g.mask, g.positions, g.kv_idx,
                    use_flash);
    g.logits = ggml_mul_mat(ctx, w.token_embd, x);
    ggml_set_name(g.logits, "verify.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "verify.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Prefills n prompts padded to a common length T. Positions and audio are flat over the clips:
// with T = 40, position 5 of clip 2 is row 2 * 40 + 5 = 85.
PrefillBuildBatched build_prefill_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                const causal_lm::KvCache &cache, ggml_tensor *ada, int T_prompt,
                                                int n_batch, bool use_flash) {
    PrefillBuildBatched g;
    const int T = T_prompt, n = n_batch;
    // This path exists only for flash attention, which is why the block call below passes a
    // literal true. The cache must also have been made for exactly n sequences.
    if (!use_flash || ctx == nullptr || T <= 0 || n <= 0 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_seq != n || cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, n);
        return g;
    }
    g.T_prompt = T;
    g.n_batch = n;
    // T is widened before the product so that T * n cannot overflow int.
    const int64_t H = hp.dec_hidden, rows = int64_t{T} * n;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, n, "dec.batched.input_ids");
    g.audio_dense = input(ctx, GGML_TYPE_F32, H, rows, "dec.batched.audio_dense");
    g.positions = input(ctx, GGML_TYPE_I32, rows, 0, "dec.batched.positions");
    g.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.batched.mask");
    g.kv_idx = input(ctx, GGML_TYPE_I64, T, n, "dec.batched.kv_idx");
    // Each index counts within its own clip, not over the flat rows. A clip with 31 real tokens in
    // T = 40 uses 30, so the padding behind it is not what gets scored.
    g.last_idx = input(ctx, GGML_TYPE_I32, 1, n, "dec.batched.last_idx");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): graph alloc failed");
        return g;
    }
    // ggml_get_rows matches the second dimension of the ids with the third of the table, which is
    // 1, so the ids must be flattened first.
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));
    x = ggml_reshape_3d(ctx, ggml_add(ctx, x, g.audio_dense), H, T, n);
    const causal_lm::BlockParams p = params_of(hp);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = causal_lm::block_prefill_batched(ctx, g.graph, x, view_of(ctx, w.dec_blocks[l], ada, l), p, cache,
                                             static_cast<int32_t>(l), T, n, g.mask, g.positions, g.kv_idx, true);
        // A refused layer makes the whole build fail. Clearing the pointer is enough, since the
        // graph's memory belongs to ctx.
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
    }
    // Selecting before the norm and head means only n rows go through them instead of T * n.
    x = ggml_get_rows(ctx, x, g.last_idx); // [H, 1, n]
    g.logits = ggml_mul_mat(ctx, w.token_embd, head_norm(ctx, w, hp, ggml_reshape_2d(ctx, x, H, n)));
    ggml_set_name(g.logits, "dec.batched.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "dec.batched.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Advances n_batch sequences by one token each. Column i of the inputs belongs to sequence i, and
// each has its own position and cache index, so the sequences may differ in length.
StepBuildBatched build_step_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                          const causal_lm::KvCache &cache, ggml_tensor *ada, int max_n_kv,
                                          int n_batch, bool use_flash) {
    StepBuildBatched g;
    if (!use_flash || ctx == nullptr || max_n_kv <= 0 || n_batch <= 0 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_seq != n_batch || cache.capacity < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", max_n_kv,
                n_batch);
        return g;
    }
    g.max_n_kv = max_n_kv;
    g.n_batch = n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.batched.input_ids");
    g.audio_in = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_batch, "step.batched.audio_in");
    g.positions = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.batched.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, n_batch, "step.batched.kv_idx");
    // Built by hand because input() stops at two dimensions. The last axis gives each sequence its
    // own mask, and the size 1 before it is shared by the heads.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch);
    ggml_set_name(g.mask, "step.batched.mask");
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): graph alloc failed");
        return g;
    }
    ggml_tensor *x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.audio_in);
    const causal_lm::BlockParams p = params_of(hp);
    for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
        x = causal_lm::block_step_batched(ctx, g.graph, x, view_of(ctx, w.dec_blocks[l], ada, l), p, cache,
                                          static_cast<int32_t>(l), max_n_kv, n_batch, g.mask, g.positions, g.kv_idx,
                                          true);
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
    }
    g.logits = ggml_mul_mat(ctx, w.token_embd, head_norm(ctx, w, hp, x));
    ggml_set_name(g.logits, "step.batched.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.batched.argmax");
    // Only argmax is flagged as an output here, so the logits are not guaranteed to survive
    // compute.
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

} // namespace transcribe::voxtral_realtime
