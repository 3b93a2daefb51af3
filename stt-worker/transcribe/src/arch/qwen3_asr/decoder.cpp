#include "arch/qwen3_asr/decoder.h"

#include <string>

#include "blocks/causal_lm_blocks.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::qwen3_asr {

namespace {

constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

ggml_tensor *head(ggml_context *ctx, const QwenAsrWeights &w, const QwenAsrHParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

void keep(ggml_cgraph *gf, ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    if (debug::enabled()) debug::mark_tensor_for_dump(t);
    ggml_build_forward_expand(gf, t);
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
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + T_enc + suffix_len != T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)",
                prefix_len, T_enc, suffix_len, T);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.capacity);
        return g;
    }
    g.T_prompt = T;
    g.T_enc = T_enc;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    g.enc_out = input(ctx, GGML_TYPE_F32, hp.enc_output_dim, T_enc, "dec.enc_out");
    g.positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }
    g.token_emb = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    ggml_tensor *x = causal_lm::splice_audio_rows(ctx, g.token_emb, g.enc_out, prefix_len, suffix_len);
    g.audio_injected = x;
    const causal_lm::BlockParams p = causal_lm::block_causal_lm::block_params_of(hp);
    const size_t n_layers = w.dec_blocks.size();
    for (size_t i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = use_flash;
        opts.last_only = last_only && i + 1 == n_layers;
        opts.slot = sequence_slot;
        opts.n_slots = n_sequences;
        x = causal_lm::block_prefill(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache, static_cast<int32_t>(i), T,
                                     g.mask, g.positions, opts);
        if (i == 0) g.block_first = x;
        if (i + 1 == n_layers) g.block_last = x;
    }
    x = head(ctx, w, hp, x);
    g.out_before_head = x;
    if (x->ne[1] > 1) x = ggml_view_1d(ctx, x, x->ne[0], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    keep(g.graph, g.token_emb, "dec.token_emb");
    keep(g.graph, g.audio_injected, "dec.audio_injected");
    keep(g.graph, g.block_first, "dec.block.0.out");
    if (g.block_last != g.block_first) keep(g.graph, g.block_last, "dec.block." + std::to_string(n_layers - 1) + ".out");
    keep(g.graph, g.out_before_head, "dec.out_before_head");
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
    if (cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    g.n_kv = n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    x = causal_lm::step_layers(ctx, g.graph, x, w.dec_blocks, causal_lm::block_params_of(hp), cache, n_kv, g.mask, g.position, g.kv_idx,
                               use_flash);
    x = head(ctx, w, hp, x);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size);
    ggml_set_name(g.logits, "step.logits");
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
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
    if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != n) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): kv_cache mismatch");
        return g;
    }
    if (!use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): requires use_flash");
        return g;
    }
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, cache.capacity);
        return g;
    }
    g.T_prompt_max = T;
    g.T_enc_max = T_enc_max;
    g.n_batch = n;
    const int64_t rows = int64_t{T} * n, H = hp.dec_hidden;
    g.input_ids = input(ctx, GGML_TYPE_I32, rows, 0, "prefill.input_ids");
    g.audio_dense = input(ctx, GGML_TYPE_F32, H, rows, "prefill.audio_dense");
    g.keep_mask = input(ctx, GGML_TYPE_F32, 1, rows, "prefill.keep_mask");
    g.positions = input(ctx, GGML_TYPE_I32, rows, 0, "prefill.positions");
    g.mask = input(ctx, GGML_TYPE_F16, T, T, "prefill.mask");
    g.kv_idx = input(ctx, GGML_TYPE_I64, T, n, "prefill.kv_idx");
    g.last_idx = input(ctx, GGML_TYPE_I32, 1, n, "prefill.last_idx");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = causal_lm::inject_audio_rows(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.keep_mask,
                                                  g.audio_dense);
    x = ggml_reshape_3d(ctx, x, H, T, n);
    x = causal_lm::prefill_layers_batched(ctx, g.graph, x, w.dec_blocks, causal_lm::block_params_of(hp), cache, T, n, g.mask,
                                          g.positions, g.kv_idx);
    if (x == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): a block failed");
        g.graph = nullptr;
        return g;
    }
    // Each sequence's last prompt row: rows of the (H, T) slab of sequence j picked by last_idx[j].
    x = ggml_get_rows(ctx, x, g.last_idx); // (H, 1, n)
    x = head(ctx, w, hp, ggml_reshape_2d(ctx, x, H, n));
    g.logits = ggml_mul_mat(ctx, w.token_embd, x);
    ggml_set_name(g.logits, "prefill.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "prefill.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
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
    if (!use_flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): requires use_flash");
        return g;
    }
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.input_ids");
    g.positions = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, n_batch, "step.kv_idx");
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_batch);
    ggml_set_name(g.mask, "step.mask");
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    x = causal_lm::step_layers_batched(ctx, g.graph, x, w.dec_blocks, causal_lm::block_params_of(hp), cache, n_kv, n_batch, g.mask,
                                       g.positions, g.kv_idx);
    if (x == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): a block build failed");
        g.graph = nullptr;
        return g;
    }
    g.logits = ggml_mul_mat(ctx, w.token_embd, head(ctx, w, hp, x));
    ggml_set_name(g.logits, "step.logits");
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
}

} // namespace transcribe::qwen3_asr
