/*
 * Checks the arguments and the cache for a decoder graph, then hands the wiring to the causal_lm
 * functions, with the qwen3_asr weights and sizes translated by lm_of. Prefill and step share one
 * KvCache, so a cache must exist and be large enough before either kind of graph is built. Each
 * builder logs the reason for a rejection and returns its default-constructed result, and a failed
 * wiring call is logged but its result still handed back. Nothing is computed here: the caller
 * gets a graph to allocate and run.
 */
#include "arch/qwen3_asr/decoder.h"

#include "core/log.h"

namespace transcribe::qwen3_asr {

namespace {

// Gathers what the shared causal_lm wiring needs into one value: tensor pointers from the weights
// and sizes from the hyperparameters. Blocks are appended in dec_blocks order, which is the order
// of the layers. Each builder passes the result as a temporary that ends with the call statement.
causal_lm::LmWeights lm_of(const QwenAsrWeights &w, const QwenAsrHParams &hp) {
    causal_lm::LmWeights lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    for (const QwenAsrDecBlock &b : w.dec_blocks) lm.blocks.push_back(causal_lm::block_view_of(b));
    lm.params.n_head = hp.dec_n_heads;
    lm.params.n_kv_head = hp.dec_n_kv_heads;
    lm.params.head_dim = hp.dec_head_dim;
    lm.params.n_ctx_orig = hp.dec_max_position_embeddings;
    lm.params.rms_eps = hp.dec_rms_norm_eps;
    lm.params.rope_theta = hp.dec_rope_theta;
    lm.hidden = hp.dec_hidden;
    lm.vocab = hp.dec_vocab_size;
    return lm;
}

} // namespace

PrefillGraph build_prefill_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                 causal_lm::KvCache &cache, int T_prompt, int T_enc, int prefix_len, int suffix_len,
                                 bool use_flash, bool last_only, int sequence_slot, int n_sequences) {
    PrefillGraph g;
    const int T = T_prompt;
    if (ctx == nullptr || T < 1 || T_enc < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, T_enc);
        return g;
    }
    // The three parts must tile the prompt exactly: 9 prefix tokens, 100 audio positions and 6
    // suffix tokens need T_prompt = 115. Widening the first term makes the whole sum 64-bit, so
    // large lengths cannot wrap around to a matching value.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + T_enc + suffix_len != T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_enc, suffix_len, T);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    // A prompt that fills the cache exactly passes, so with a capacity of 448 a T of 448 is
    // accepted and 449 is refused.
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.capacity);
        return g;
    }
    causal_lm::PrefillShape shape;
    shape.T = T;
    shape.T_audio = T_enc;
    shape.audio_width = hp.enc_output_dim;
    shape.prefix_len = prefix_len;
    shape.suffix_len = suffix_len;
    shape.flash = use_flash;
    shape.last_only = last_only;
    shape.slot = sequence_slot;
    shape.n_slots = n_sequences;
    // This is the name the header documents for the audio input tensor, so the two have to change
    // together.
    shape.audio_name = "dec.enc_out";
    // A null graph is only logged, and g is returned as the wiring left it, so callers have to
    // test g.graph before using the result.
    g = causal_lm::wire_prefill_graph(ctx, lm_of(w, hp), cache, shape);
    if (g.graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
    return g;
}

StepGraph build_step_graph(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                           causal_lm::KvCache &cache, int n_kv, bool use_flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
        return g;
    }
    // n_kv counts cache positions, and it may equal the capacity but not pass it.
    if (cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    g = causal_lm::wire_step_graph(ctx, lm_of(w, hp), cache, n_kv, use_flash);
    if (g.graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
    return g;
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                                causal_lm::KvCache &cache, int T_prompt_max, int T_enc_max,
                                                int n_batch, bool use_flash) {
    BatchedPrefillGraph g;
    const int T = T_prompt_max, n = n_batch;
    if (ctx == nullptr || T < 1 || T_enc_max < 1 || n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)",
                T, T_enc_max, n);
        return g;
    }
    // The batch size must equal the cache's sequence count, not merely fit in it: a cache made for
    // 4 sequences is refused for a batch of 3.
    if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return g;
    }
    // The batched wiring call takes no flash argument, so the flag is only checked here and a
    // caller without flash attention gets an error instead of a different graph.
    if (!use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return g;
    }
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, cache.capacity);
        return g;
    }
    g = causal_lm::wire_prefill_graph_batched(ctx, lm_of(w, hp), cache, T, T_enc_max, n);
    // A non-negative failed_block is the index of the block that could not be built. It is tested
    // before the graph pointer so that the log names the block rather than blaming graph creation.
    if (g.failed_block >= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): block %d failed", g.failed_block);
    } else if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
    }
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp,
                                          causal_lm::KvCache &cache, int n_kv, int n_batch, bool use_flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || n_kv < 1 || n_batch < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n_batch);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache not initialized");
        return g;
    }
    if (cache.n_seq != n_batch) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", cache.n_seq, n_batch);
        return g;
    }
    if (cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    // As in the batched prefill, flash attention is a precondition and not an option, since the
    // flag goes no further than this test.
    if (!use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return g;
    }
    g = causal_lm::wire_step_graph_batched(ctx, lm_of(w, hp), cache, n_kv, n_batch);
    // Block 0 is a valid index, hence the comparison with >= 0; only a negative value means that
    // no block failed.
    if (g.failed_block >= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): block %d build failed", g.failed_block);
    } else if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): ggml_new_graph_custom failed");
    }
    return g;
}

} // namespace transcribe::qwen3_asr
