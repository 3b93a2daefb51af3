/*
 * Checks the arguments for the four decoder graphs and hands them to the shared causal language
 * model code that wires them. Each builder first makes sure that the key/value cache exists and is
 * long enough, then turns the model's weights and sizes into the shared form through
 * decoder_weights. A refused argument is logged and gives a record with a null graph, which
 * callers have to test before use. The cache must therefore be prepared before a builder is
 * called, and a step graph only makes sense on a cache that a prefill has filled.
 */
#include "arch/canary_qwen/decoder.h"

#include "core/log.h"

namespace transcribe::canary_qwen {

// Collects tensor pointers and settings without copying weight data, so the result is valid only
// as long as the model's tensors. The blocks are appended in layer order. No separate output
// matrix is passed on, since the token embedding also serves as the head.
causal_lm::LmWeights decoder_weights(const CanaryQwenWeights &w, const CanaryQwenHParams &hp) {
    causal_lm::LmWeights lm;
    lm.token_embd = w.token_embd;
    lm.output_norm = w.output_norm;
    for (const DecBlockSlots &b : w.dec_blocks) lm.blocks.push_back(causal_lm::block_view_of(b));
    lm.params.n_head = hp.dec_n_heads;
    lm.params.n_kv_head = hp.dec_n_kv_heads;
    lm.params.head_dim = hp.dec_head_dim;
    lm.params.n_ctx_orig = hp.dec_max_position;
    lm.params.rms_eps = hp.rms_norm_eps;
    lm.params.rope_theta = hp.rope_theta;
    lm.hidden = hp.dec_hidden;
    lm.vocab = hp.vocab_size;
    return lm;
}

// T_audio may be 0, which gives a prefill over text alone. The arguments are tested before the
// shape is filled in, so the wiring code can count on consistent lengths.
PrefillBuild build_prefill_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                 causal_lm::KvCache &kv, int T_prompt, int T_audio, int prefix_len, int suffix_len,
                                 bool flash, bool last_only) {
    if (ctx == nullptr || T_prompt < 1 || T_audio < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", T_prompt, T_audio);
        return {};
    }
    // The three parts must cover the prompt exactly: a prefix of 10, 50 audio vectors and a suffix
    // of 6 need T_prompt = 66. The sum is taken in 64 bits, so large lengths cannot wrap around
    // and match by chance.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + T_audio + suffix_len != T_prompt) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_audio, suffix_len, T_prompt);
        return {};
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: kv_cache not initialized");
        return {};
    }
    // The prefill stores one cache row per prompt token, so a prompt equal to the capacity still
    // fits but leaves no room for a generated token.
    if (T_prompt > kv.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt,
                kv.capacity);
        return {};
    }
    causal_lm::PrefillShape shape;
    shape.T = T_prompt;
    shape.T_audio = T_audio;
    shape.audio_width = hp.dec_hidden;
    shape.prefix_len = prefix_len;
    shape.suffix_len = suffix_len;
    shape.flash = flash;
    shape.last_only = last_only;
    shape.audio_name = "dec.audio_in";
    shape.logits_name = "dec.logits_raw.gen0";
    shape.dump_mid = true;
    PrefillBuild g = causal_lm::wire_prefill_graph(ctx, decoder_weights(w, hp), kv, shape);
    if (g.graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: ggml_new_graph_custom failed");
    return g;
}

// max_n_kv is the number of cache positions the step can attend to. It is fixed when the graph is
// built, so it must cover the last step for which the graph is reused, not just the first.
StepBuild build_step_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                           causal_lm::KvCache &kv, int max_n_kv, bool flash) {
    if (ctx == nullptr || max_n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: invalid arg (max_n_kv=%d)", max_n_kv);
        return {};
    }
    if (kv.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: kv_cache not initialized");
        return {};
    }
    if (max_n_kv > kv.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.capacity);
        return {};
    }
    StepBuild g = causal_lm::wire_step_graph(ctx, decoder_weights(w, hp), kv, max_n_kv, flash);
    if (g.graph == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step: ggml_new_graph_custom failed");
    return g;
}

// There is no batched form without flash attention, so flash = false is refused like any bad
// argument. The cache must have been made for exactly B sequences, and T is the padded prompt
// length, not that of a single utterance.
PrefillBuildBatched build_prefill_graph_batched(ggml_context *ctx, const CanaryQwenWeights &w,
                                                const CanaryQwenHParams &hp, causal_lm::KvCache &kv, int T,
                                                int audio_len, int B, bool flash) {
    if (!flash || ctx == nullptr || T < 1 || audio_len < 1 || B < 1 || kv.k == nullptr || kv.n_seq != B ||
        kv.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg");
        return {};
    }
    return causal_lm::wire_prefill_graph_batched(ctx, decoder_weights(w, hp), kv, T, audio_len, B);
}

// Has the same conditions as the batched prefill, with max_n_kv in place of the prompt length.
// Both graphs have to be given the same cache, since the steps read the rows the prefill wrote.
StepBuildBatched build_step_graph_batched(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                          causal_lm::KvCache &kv, int max_n_kv, int B, bool flash) {
    if (!flash || ctx == nullptr || max_n_kv < 1 || B < 1 || kv.k == nullptr || kv.n_seq != B ||
        kv.capacity < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg");
        return {};
    }
    return causal_lm::wire_step_graph_batched(ctx, decoder_weights(w, hp), kv, max_n_kv, B);
}

} // namespace transcribe::canary_qwen
