/*
 * Describes the moss decoder as ggml graphs: token embeddings, with audio rows put in during
 * prefill, pass through the transformer blocks and a final norm, and the token embedding matrix
 * serves again as the output head. Nothing is computed here; the caller allocates the returned
 * graph, fills its named inputs, runs it and reads the outputs. A prefill graph has to run first,
 * since the step graphs continue from the keys and values it leaves in the cache. Single and
 * batched graphs need caches of matching shape. On failure the returned struct has no usable
 * graph, so the graph pointer must be checked before use.
 */
#include "arch/moss/decoder.h"

#include <string>

#include "blocks/causal_lm_blocks.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::moss {

namespace {

// Node capacity of the graphs. ggml does not grow a graph and aborts when it is full, so more
// layers or more operations per block may call for higher numbers.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

// Root-mean-square norm followed by a learned scale per channel, with no offset. The epsilon keeps
// an all-zero row from dividing by zero.
ggml_tensor *moss_final_norm(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// Creates a named input; n1 = 0 asks for a vector, while n1 = 1 still gives a matrix with one row.
// The input flag makes ggml's allocator give the tensor memory up front, so that the caller can
// write it before the graph runs.
ggml_tensor *moss_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Names an intermediate tensor and marks it for the debug dump. A second call on the same tensor
// would replace its name.
void moss_keep(ggml_cgraph *gf, ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, t);
}

// The last row of [H, T] through the tied head: [V].
ggml_tensor *moss_logits_of_last(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, ggml_tensor *x) {
    // Only the last row predicts the next token, so the head is applied to that one alone: with 10
    // rows the view starts 9 row strides in. If the last block already returned a single row, it
    // is used as it is.
    if (x->ne[1] > 1) x = ggml_view_1d(ctx, x, x->ne[0], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
    return ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size);
}

} // namespace

// Graph for a whole prompt of T_prompt tokens in one pass, filling the cache for that many
// positions, so the capacity must be at least that. It gives the logits of the last row and
// exposes intermediate tensors for the debug dump.
PrefillGraph build_prefill_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                 causal_lm::KvCache &cache, int T_prompt, bool flash, bool last_only) {
    PrefillGraph g;
    const int T = T_prompt;
    if (ctx == nullptr || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T, cache.capacity);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = moss_input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    g.audio_dense = moss_input(ctx, GGML_TYPE_F32, H, T, "dec.audio_dense");
    // One value per row, which ggml spreads over the H channels when the audio rows are mixed in.
    g.keep_mask = moss_input(ctx, GGML_TYPE_F32, 1, T, "dec.keep_mask");
    g.positions = moss_input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.mask = moss_input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return g;
    }
    g.token_emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    ggml_tensor *x = g.audio_injected = causal_lm::inject_audio_rows(ctx, g.token_emb, g.keep_mask, g.audio_dense);
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    const size_t n_layers = w.dec_blocks.size();
    for (size_t i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = flash;
        // Only the last layer may drop the other rows. Earlier layers must pass on all of them,
        // because the next layer builds its keys and values from them.
        opts.last_only = last_only && i + 1 == n_layers;
        x = causal_lm::block_prefill(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                     static_cast<int32_t>(i), T, g.mask, g.positions, opts);
        if (i == 0) g.block_first = x;
        if (i + 1 == n_layers) g.block_last = x;
    }
    g.out_before_head = moss_final_norm(ctx, w, hp, x);
    g.logits = moss_logits_of_last(ctx, w, hp, g.out_before_head);
    ggml_set_name(g.logits, "dec.logits_raw");
    // The output flag keeps the allocator from reusing this memory for a later tensor, so the
    // logits can be read after the run.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // These tensors already lie on the way to the logits, so keeping them adds names and dump
    // marks, not extra computation.
    moss_keep(g.graph, g.token_emb, "dec.token_emb");
    moss_keep(g.graph, g.audio_injected, "dec.audio_injected");
    moss_keep(g.graph, g.block_first, "dec.block.0.out");
    // With a single layer both pointers are the same tensor, and keeping it again would only
    // rename it.
    if (g.block_last != g.block_first) {
        moss_keep(g.graph, g.block_last, "dec.block." + std::to_string(n_layers - 1) + ".out");
    }
    moss_keep(g.graph, g.out_before_head, "dec.out_before_head");
    return g;
}

// Graph for len consecutive rows of a longer prompt. kv_idx says which cache slots they fill, and
// the mask spans n_kv slots so that the rows can attend to earlier chunks. A prompt of 1200 tokens
// in chunks of 512 takes passes of 512, 512 and 176 rows, run in order, and only the last needs
// want_logits.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                            causal_lm::KvCache &cache, int len, int n_kv, bool flash,
                                            bool want_logits) {
    PrefillChunkGraph g;
    // n_kv counts the visible cache slots, the chunk's own included, so it cannot be smaller than
    // the chunk.
    if (ctx == nullptr || len < 1 || len > n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", len, n_kv);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    const int64_t H = hp.dec_hidden;
    g.input_ids = moss_input(ctx, GGML_TYPE_I32, len, 0, "dec.chunk.input_ids");
    g.audio_dense = moss_input(ctx, GGML_TYPE_F32, H, len, "dec.chunk.audio_dense");
    g.keep_mask = moss_input(ctx, GGML_TYPE_F32, 1, len, "dec.chunk.keep_mask");
    g.positions = moss_input(ctx, GGML_TYPE_I32, len, 0, "dec.chunk.positions");
    g.kv_idx = moss_input(ctx, GGML_TYPE_I64, len, 0, "dec.chunk.kv_idx");
    g.mask = moss_input(ctx, GGML_TYPE_F16, n_kv, len, "dec.chunk.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    x = causal_lm::inject_audio_rows(ctx, x, g.keep_mask, g.audio_dense);
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step_n(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                    static_cast<int32_t>(i), len, n_kv, g.mask, g.positions, g.kv_idx, flash);
    }
    if (want_logits) {
        g.logits = moss_logits_of_last(ctx, w, hp, moss_final_norm(ctx, w, hp, x));
        ggml_set_name(g.logits, "dec.logits_raw");
        ggml_set_output(g.logits);
        ggml_build_forward_expand(g.graph, g.logits);
    } else {
        // Earlier chunks matter only for what they leave in the cache. The last block's output
        // becomes the end of the graph, which leaves out the norm and the costly product with the
        // vocabulary.
        ggml_build_forward_expand(g.graph, x);
    }
    return g;
}

// Graph for one generated token. Its shapes depend on n_kv and not on how far decoding has come,
// so the same graph can serve successive tokens by rewriting the four inputs. n_kv may be smaller
// than the cache's capacity but not larger.
StepGraph build_step_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, causal_lm::KvCache &cache,
                           int n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1 || cache.k == nullptr || cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    g.input_id = moss_input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = moss_input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = moss_input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = moss_input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                  static_cast<int32_t>(i), n_kv, g.mask, g.position, g.kv_idx, flash);
    }
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, moss_final_norm(ctx, w, hp, x)),
                               hp.dec_vocab_size);
    ggml_set_name(g.logits, "step.logits");
    debug::mark_tensor_for_dump(g.logits);
    // Choosing the token inside the graph means that one int32 is read back instead of a float for
    // every vocabulary entry. The reshape presents the logits as one row of vocabulary size, for
    // which argmax returns one index.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

// Prefill for B prompts padded to P rows each. The cache must have been made for exactly B
// sequences and hold at least P positions. Only flash attention is supported: without it the call
// is refused, and the blocks below are passed a fixed true.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                                causal_lm::KvCache &cache, int P, int B, bool flash) {
    BatchedPrefillGraph g;
    if (!flash || ctx == nullptr || P < 1 || B < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != B || cache.capacity < P) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
        return g;
    }
    // Widened before multiplying. Token, audio, keep and position inputs are flat over all
    // utterances, so the embedding lookup and the audio mixing need no batch dimension.
    const int64_t rows = int64_t{P} * B, H = hp.dec_hidden;
    g.input_ids = moss_input(ctx, GGML_TYPE_I32, rows, 0, "prefill.input_ids");
    g.audio_dense = moss_input(ctx, GGML_TYPE_F32, H, rows, "prefill.audio_dense");
    g.keep_mask = moss_input(ctx, GGML_TYPE_F32, 1, rows, "prefill.keep_mask");
    g.positions = moss_input(ctx, GGML_TYPE_I32, rows, 0, "prefill.positions");
    // Shared by the batch, so it cannot hide padding per utterance; the caller has to put the
    // padding after the prompt.
    g.mask = moss_input(ctx, GGML_TYPE_F16, P, P, "prefill.mask");
    g.kv_idx = moss_input(ctx, GGML_TYPE_I64, P, B, "prefill.kv_idx");
    // Shaped [1, B] so that ggml_get_rows picks one row from each utterance's own slab. The index
    // therefore counts within the utterance: a prompt of 80 tokens uses 79, with no multiple of P
    // added.
    g.last_idx = moss_input(ctx, GGML_TYPE_I32, 1, B, "prefill.last_idx");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) return g;
    ggml_tensor *x = causal_lm::inject_audio_rows(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.keep_mask,
                                                  g.audio_dense);
    // Splits the flat rows into one slab per utterance. With P = 100, flat rows 200 to 299 become
    // utterance 2, which is the layout the caller must fill.
    x = ggml_reshape_3d(ctx, x, H, P, B);
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                             static_cast<int32_t>(i), P, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            // The graph object exists by now, so it is cleared to let the caller's null check see
            // the failure.
            g.graph = nullptr;
            return g;
        }
    }
    x = ggml_get_rows(ctx, x, g.last_idx); // [H, 1, B]
    // Dropping the middle dimension leaves one row per utterance, so the head gives [V, B] and
    // argmax returns B tokens.
    x = moss_final_norm(ctx, w, hp, ggml_reshape_2d(ctx, x, H, B));
    g.logits = ggml_mul_mat(ctx, w.token_embd, x);
    ggml_set_name(g.logits, "prefill.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// One token for each of B utterances in a single pass, with the same demands on flash attention
// and sequence count as the batched prefill. Utterances that have finished still take up a row,
// because B is fixed in the shapes.
BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                          causal_lm::KvCache &cache, int n_kv, int B, bool flash) {
    BatchedStepGraph g;
    if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.n_seq != B ||
        cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
        return g;
    }
    g.input_ids = moss_input(ctx, GGML_TYPE_I32, B, 0, "step.input_ids");
    g.positions = moss_input(ctx, GGML_TYPE_I32, B, 0, "step.position");
    // One cache slot per utterance, since prompts of different lengths put their next tokens at
    // different places: after prompts of 80 and 120 tokens the first step writes slots 80 and 120.
    g.kv_idx = moss_input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
    // Unlike in prefill, every utterance has its own mask row. With P = 120, a prompt of 80 tokens
    // has padding in slots 80 to 119, which must stay hidden until generated tokens overwrite it,
    // while the longer prompt needs those slots visible. It is built by hand because moss_input
    // makes at most two dimensions.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B);
    ggml_set_name(g.mask, "step.mask");
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) return g;
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                          static_cast<int32_t>(i), n_kv, B, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            // Clears the graph for the same reason as in the batched prefill.
            g.graph = nullptr;
            return g;
        }
    }
    g.logits = ggml_mul_mat(ctx, w.token_embd, moss_final_norm(ctx, w, hp, x));
    ggml_set_name(g.logits, "step.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    // Only the chosen tokens, one per utterance, are flagged as output; the logits' memory may be
    // reused once argmax has read them.
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

} // namespace transcribe::moss
