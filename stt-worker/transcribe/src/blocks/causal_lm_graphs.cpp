/*
 * Wires the compute graphs of a decoder-only model: prompt prefill and single-token step, each for
 * one sequence and for a batch. They share one path, in which tokens are embedded, audio rows are
 * merged in for a prefill, the blocks run against the cache, and the final norm and output head
 * give logits. Nothing is computed here: the caller allocates the graph, uploads the named inputs
 * and runs it. A prefill has to run before the steps that read its cache rows. A null graph in the
 * result means that wiring failed.
 */
#include "blocks/causal_lm_graphs.h"

#include <string>

#include "core/debug_dump.h"

namespace transcribe::causal_lm {

namespace {

// n1 of 0 asks for a one-dimensional tensor. The input flag makes the graph allocator give the
// tensor memory that can be filled before the compute.
ggml_tensor *graph_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// The name is set in every run, the dump mark only while debugging is on. Expanding a tensor that
// the graph already contains adds nothing, so these calls do not change the computation.
void keep_for_dump(ggml_cgraph *gf, ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    if (debug::enabled()) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, t);
}

std::string block_name(size_t layer) { return "dec.block." + std::to_string(layer) + ".out"; }

// Models without a separate output matrix reuse the token embedding table as the head.
ggml_tensor *lm_output_head(const LmWeights &w) { return w.output != nullptr ? w.output : w.token_embd; }

} // namespace

// RMS normalisation of each row followed by the learned scale, which ggml_mul broadcasts over the
// rows. It works alike for one row or many, so the four graphs share it.
ggml_tensor *final_norm(ggml_context *ctx, const LmWeights &w, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, w.params.rms_eps), w.output_norm);
}

// Takes the whole prompt of T tokens in one pass with a T x T mask. Without audio, audio_in stays
// null, the embeddings enter the blocks unchanged, and the caller has no audio tensor to fill.
PrefillGraph wire_prefill_graph(ggml_context *ctx, const LmWeights &w, KvCache &cache, const PrefillShape &s) {
    PrefillGraph g;
    const int T = s.T;
    g.T_prompt = T;
    g.T_audio = s.T_audio;
    g.prefix_len = s.prefix_len;
    g.suffix_len = s.suffix_len;
    g.input_ids = graph_input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    if (s.T_audio > 0) g.audio_in = graph_input(ctx, GGML_TYPE_F32, s.audio_width, s.T_audio, s.audio_name);
    g.positions = graph_input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.mask = graph_input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    // The inputs are already set at this point, so callers must test graph and not the tensors.
    if (g.graph == nullptr) return g;
    g.token_emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    ggml_tensor *x = g.audio_in != nullptr ? splice_audio_rows(ctx, g.token_emb, g.audio_in, s.prefix_len, s.suffix_len)
                                           : g.token_emb;
    g.audio_injected = x;
    const size_t n_layers = w.blocks.size();
    for (size_t i = 0; i < n_layers; ++i) {
        BlockOpts opts;
        opts.flash_attn = s.flash;
        // Only the final block may reduce its output to the last row; the earlier ones have to
        // pass on every position, because the next block attends over them.
        opts.last_only = s.last_only && i + 1 == n_layers;
        opts.slot = s.slot;
        opts.n_slots = s.n_slots;
        x = block_prefill(ctx, g.graph, x, w.blocks[i], w.params, cache, static_cast<int32_t>(i), T, g.mask,
                          g.positions, opts);
        if (i == 0) g.block_first = x;
        if (s.dump_mid && i == n_layers / 2) g.block_mid = x;
        if (i + 1 == n_layers) g.block_last = x;
    }
    x = final_norm(ctx, w, x);
    g.out_before_head = x;
    // Only the last position predicts the next token, so the head runs on one row. With 10 rows
    // the view starts at row 9; a last_only block has already left a single row and needs no view.
    if (x->ne[1] > 1) x = ggml_view_1d(ctx, x, x->ne[0], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, lm_output_head(w), x), w.vocab);
    ggml_set_name(g.logits, s.logits_name);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    keep_for_dump(g.graph, g.token_emb, "dec.token_emb");
    keep_for_dump(g.graph, g.audio_injected, "dec.audio_injected");
    if (g.block_first != nullptr) keep_for_dump(g.graph, g.block_first, "dec.block.0.out");
    // A tensor has one name, so a block that is first, middle and last at once must not be named
    // again. With two layers the middle is block 1, which is also the last, and it is kept once as
    // block 1.
    if (g.block_mid != nullptr && g.block_mid != g.block_first) keep_for_dump(g.graph, g.block_mid, block_name(n_layers / 2));
    if (g.block_last != nullptr && g.block_last != g.block_first && g.block_last != g.block_mid) {
        keep_for_dump(g.graph, g.block_last, block_name(n_layers - 1));
    }
    keep_for_dump(g.graph, g.out_before_head, "dec.out_before_head");
    return g;
}

// The mask is a single row of n_kv columns for the one new token, and kv_idx tells the blocks
// which cache row it takes. The graph does not depend on the position, so it can be run again for
// each token with fresh inputs.
StepGraph wire_step_graph(ggml_context *ctx, const LmWeights &w, KvCache &cache, int32_t n_kv, bool flash) {
    StepGraph g;
    g.n_kv = n_kv;
    g.input_id = graph_input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = graph_input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = graph_input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (g.graph == nullptr) return g;
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_step(ctx, g.graph, x, w.blocks[i], w.params, cache, static_cast<int32_t>(i), n_kv, g.mask,
                       g.position, g.kv_idx, flash);
    }
    // Logits and argmax are both flagged as outputs, so either can be read after the compute: the
    // id for greedy choice, the full row for other uses.
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, lm_output_head(w), final_norm(ctx, w, x)), w.vocab);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, w.vocab, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Prompts are padded to T and laid end to end, so position t of sequence j is flat row j * T + t:
// with T 100, position 5 of sequence 2 is row 205. The ids, positions, audio rows and keep mask
// follow this order.
BatchedPrefillGraph wire_prefill_graph_batched(ggml_context *ctx, const LmWeights &w, KvCache &cache,
                                               int32_t T_prompt_max, int32_t T_audio_max, int32_t n_batch) {
    BatchedPrefillGraph g;
    const int T = T_prompt_max, n = n_batch;
    g.T_prompt_max = T;
    g.T_audio_max = T_audio_max;
    g.n_batch = n;
    const int64_t rows = int64_t{T} * n, H = w.hidden;
    g.input_ids = graph_input(ctx, GGML_TYPE_I32, rows, 0, "prefill.input_ids");
    g.audio_dense = graph_input(ctx, GGML_TYPE_F32, H, rows, "prefill.audio_dense");
    g.keep_mask = graph_input(ctx, GGML_TYPE_F32, 1, rows, "prefill.keep_mask");
    g.positions = graph_input(ctx, GGML_TYPE_I32, rows, 0, "prefill.positions");
    // One T x T mask serves the whole batch and cannot express separate lengths. When it is
    // causal, padding placed after a short prompt does not reach the real rows before it.
    g.mask = graph_input(ctx, GGML_TYPE_F16, T, T, "prefill.mask");
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, T, n, "prefill.kv_idx");
    // Counts within the sequence's own T rows, not in the flat order: a prompt of 42 tokens uses
    // 41. The second dimension pairs each index with its slab.
    g.last_idx = graph_input(ctx, GGML_TYPE_I32, 1, n, "prefill.last_idx");
    g.graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (g.graph == nullptr) return g;
    ggml_tensor *x = inject_audio_rows(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.keep_mask, g.audio_dense);
    x = ggml_reshape_3d(ctx, x, H, T, n);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_prefill_batched(ctx, g.graph, x, w.blocks[i], w.params, cache, static_cast<int32_t>(i), T, n, g.mask,
                                  g.positions, g.kv_idx, true);
        // A block that cannot be wired gives null. The graph is cleared so that the half-built one
        // is not run, and failed_block tells the caller which layer refused.
        if (x == nullptr) {
            g.failed_block = static_cast<int32_t>(i);
            g.graph = nullptr;
            return g;
        }
    }
    // Each sequence's last prompt row: rows of the (H, T) slab of sequence j picked by last_idx[j].
    x = ggml_get_rows(ctx, x, g.last_idx); // (H, 1, n)
    // Dropping the middle dimension leaves one row per sequence, so the norm and head handle n
    // rows, for example 3 and not 300 for three prompts of 100.
    x = final_norm(ctx, w, ggml_reshape_2d(ctx, x, H, n));
    g.logits = ggml_mul_mat(ctx, lm_output_head(w), x);
    ggml_set_name(g.logits, "prefill.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    // Only the argmax is flagged as output here. The allocator may reuse the logits' memory once
    // the argmax has been taken, so read the ids from this graph and not the logits.
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

BatchedStepGraph wire_step_graph_batched(ggml_context *ctx, const LmWeights &w, KvCache &cache, int32_t n_kv,
                                         int32_t n_batch) {
    BatchedStepGraph g;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    g.input_ids = graph_input(ctx, GGML_TYPE_I32, n_batch, 0, "step.input_ids");
    g.positions = graph_input(ctx, GGML_TYPE_I32, n_batch, 0, "step.position");
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, 1, n_batch, "step.kv_idx");
    // One row of n_kv per sequence, with the sequence outermost. The data is contiguous, so the
    // decode loop can upload its flat n_seq x n_kv mask in one call, and each sequence opens
    // columns independently of the others.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_batch);
    ggml_set_name(g.mask, "step.mask");
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (g.graph == nullptr) return g;
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    for (size_t i = 0; i < w.blocks.size(); ++i) {
        x = block_step_batched(ctx, g.graph, x, w.blocks[i], w.params, cache, static_cast<int32_t>(i), n_kv, n_batch,
                               g.mask, g.positions, g.kv_idx, true);
        // Same contract as the batched prefill: a null graph together with the index of the layer
        // that failed.
        if (x == nullptr) {
            g.failed_block = static_cast<int32_t>(i);
            g.graph = nullptr;
            return g;
        }
    }
    g.logits = ggml_mul_mat(ctx, lm_output_head(w), final_norm(ctx, w, x));
    ggml_set_name(g.logits, "step.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace transcribe::causal_lm
