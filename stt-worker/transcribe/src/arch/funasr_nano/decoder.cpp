/*
 * Builds the ggml graphs that turn prompt tokens and audio rows into next-token logits; nothing is
 * computed here. Each builder checks its arguments and the key/value cache, creates the input
 * tensors the caller fills before a run, passes the embedded tokens through the decoder blocks and
 * projects the result onto the token embedding table. A prefill graph covers a whole prompt and is
 * to run first; a step graph then handles one new token per sequence against the same cache. A
 * null graph in the returned struct is the sign of failure.
 */
#include "arch/funasr_nano/decoder.h"

#include <string>

#include "blocks/causal_lm_blocks.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::funasr_nano {

namespace {

// Node capacities handed to ggml_new_graph_custom. ggml aborts when a graph outgrows its capacity,
// so weigh extra operations per layer against the layer count.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

causal_lm::BlockParams block_params(const FunAsrNanoHParams &hp) {
    causal_lm::BlockParams p;
    p.n_head = hp.dec_n_heads;
    p.n_kv_head = hp.dec_n_kv_heads;
    p.head_dim = hp.dec_head_dim;
    p.n_ctx_orig = hp.dec_max_position_embeddings;
    p.rms_eps = hp.dec_rms_norm_eps;
    p.rope_theta = hp.dec_rope_theta;
    return p;
}

// Used by the step and batched graphs. build_prefill_graph writes out the norm and the product
// itself, because it keeps the tensor between them.
ggml_tensor *head(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, ggml_tensor *x) {
    return causal_lm::tied_head(ctx, w.token_embd, w.output_norm, x, hp.dec_rms_norm_eps);
}

// With n1 = 0 the tensor is one-dimensional; n1 = 1 still gives a two-dimensional one with a
// single row. The input flag makes the ggml allocator place it at the start of the graph, where it
// overlaps no other input.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Keeping a tensor also puts it into the graph, since build_prefill_graph expands every entry of
// taps at its end.
void keep(Taps &taps, ggml_tensor *t, const std::string &name) {
    ggml_set_name(t, name.c_str());
    if (debug::enabled()) debug::mark_tensor_for_dump(t);
    taps.emplace_back(name, t);
}

// Gives one I32 index per row, so logits of [V, B] become [B]. Expanding the graph from the argmax
// pulls in the logits and all they depend on, so the callers need no expansion of their own.
ggml_tensor *argmax_output(ggml_context *ctx, ggml_cgraph *gf, ggml_tensor *logits) {
    ggml_tensor *a = ggml_argmax(ctx, logits);
    ggml_set_output(a);
    ggml_build_forward_expand(gf, a);
    return a;
}

} // namespace

// The prompt is laid out as P prefix tokens, A audio rows and S suffix tokens, for example 10 + 50
// + 5 = 65 = T. A = 0 makes a text-only prompt without an audio input.
PrefillGraph build_prefill_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 causal_lm::KvCache &cache, int T, int A, int P, int S, bool flash, bool last_only) {
    PrefillGraph g;
    if (ctx == nullptr || T <= 0 || A < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)", T, A);
        return g;
    }
    // Summed in 64 bits so that large lengths cannot wrap round and happen to equal T.
    if (P < 0 || S < 0 || int64_t{P} + A + S != T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                P, A, S, T);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: kv_cache not initialized");
        return g;
    }
    // A prompt that fills the cache exactly passes, but leaves no cell for a following step.
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.capacity);
        return g;
    }
    g.T = T;
    g.A = A;
    g.P = P;
    g.S = S;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    if (A > 0) g.audio = input(ctx, GGML_TYPE_F32, hp.dec_hidden, A, "dec.audio_in");
    g.positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *e = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    keep(g.taps, e, "dec.token_emb");
    ggml_tensor *x = A > 0 ? causal_lm::splice_audio_rows(ctx, e, g.audio, P, S) : e;
    if (A > 0) keep(g.taps, x, "dec.inputs_embeds.with_audio");
    const causal_lm::BlockParams params = block_params(hp);
    const size_t n = w.dec_blocks.size();
    for (size_t i = 0; i < n; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = flash;
        // Only the final block may drop rows; every earlier block must hand all T rows on, because
        // the next one attends over them.
        opts.last_only = last_only && i + 1 == n;
        x = causal_lm::block_prefill(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), params, cache,
                                     static_cast<int32_t>(i), T, g.mask, g.positions, opts);
        // With a single block the first branch wins, so the tensor is kept once, as block 0.
        if (i == 0) keep(g.taps, x, "dec.block.0.out");
        else if (i + 1 == n) keep(g.taps, x, "dec.block." + std::to_string(i) + ".out");
    }
    ggml_tensor *y = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
    keep(g.taps, y, "dec.out_before_head");
    // Only the last prompt row predicts the next token. With 65 rows of 1024 floats nb[1] is 4096,
    // so the view starts at byte 64 x 4096 = 262144. A single remaining row is used as it is.
    if (y->ne[1] > 1) y = ggml_view_1d(ctx, y, y->ne[0], static_cast<size_t>(y->ne[1] - 1) * y->nb[1]);
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, y), hp.dec_vocab_size);
    keep(g.taps, g.logits, "dec.logits_raw.prefill");
    ggml_set_output(g.logits);
    // The logits enter the graph only through this loop, as the last tap; without their keep call
    // the output would never be computed.
    for (const auto &[name, t] : g.taps) ggml_build_forward_expand(g.graph, t);
    return g;
}

// Token, position and cache cell are all inputs, so the graph's shape depends on n_kv alone and
// not on which token is being decoded. The mask has one entry for each of the n_kv cells the token
// may look at.
StepGraph build_step_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                           causal_lm::KvCache &cache, int n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.capacity);
        return g;
    }
    g.n_kv = n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    x = causal_lm::step_layers(ctx, g.graph, x, w.dec_blocks, block_params(hp), cache, n_kv, g.mask, g.position,
                               g.kv_idx, flash);
    g.logits = head(ctx, w, hp, x);
    ggml_set_name(g.logits, "step.logits");
    debug::mark_tensor_for_dump(g.logits); // the eighth step's logits are dumped
    g.argmax = argmax_output(ctx, g.graph, g.logits);
    ggml_set_name(g.argmax, "step.argmax");
    return g;
}

// Needs flash attention and a cache made for exactly B sequences. A_max shapes no tensor here; it
// is checked and stored for the caller.
PrefillGraphBatched build_prefill_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w,
                                                const FunAsrNanoHParams &hp, causal_lm::KvCache &cache, int T,
                                                int A_max, int B, bool flash) {
    PrefillGraphBatched g;
    if (!flash || ctx == nullptr || T < 1 || A_max < 1 || B < 1 || cache.k == nullptr || cache.n_seq != B ||
        cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    g.T = T;
    g.A_max = A_max;
    g.B = B;
    // Sequences lie one after another: with T = 100 and B = 4 there are 400 rows, and row 5 of
    // sequence 2 is row 205.
    const int64_t rows = int64_t{T} * B, H = hp.dec_hidden;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, B, nullptr);
    g.added = input(ctx, GGML_TYPE_F32, H, rows, nullptr);
    g.scale = input(ctx, GGML_TYPE_F32, 1, rows, nullptr);
    g.positions = input(ctx, GGML_TYPE_I32, rows, 0, nullptr);
    g.mask = input(ctx, GGML_TYPE_F16, T, T, nullptr);
    g.kv_idx = input(ctx, GGML_TYPE_I64, T, B, nullptr);
    g.last_idx = input(ctx, GGML_TYPE_I32, 1, B, nullptr);
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) return g;
    // ggml_get_rows pairs the second dimension of the index with the third of the table, which is
    // 1 for the embeddings, so the ids are flattened first.
    ggml_tensor *e = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));
    ggml_tensor *x = ggml_reshape_3d(ctx, causal_lm::inject_audio_rows(ctx, e, g.scale, g.added), H, T, B);
    x = causal_lm::prefill_layers_batched(ctx, g.graph, x, w.dec_blocks, block_params(hp), cache, T, B, g.mask,
                                          g.positions, g.kv_idx);
    // The graph already exists at this point, so it is cleared to report the failure.
    if (x == nullptr) {
        g.graph = nullptr;
        return g;
    }
    // Here the index is [1, B] against [H, T, B], which picks one row per sequence: a prompt of 80
    // tokens padded to 100 needs index 79, not 99.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), H, B);
    g.logits = head(ctx, w, hp, x);
    g.argmax = argmax_output(ctx, g.graph, g.logits);
    return g;
}

StepGraphBatched build_step_graph_batched(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                          causal_lm::KvCache &cache, int n_kv, int B, bool flash) {
    StepGraphBatched g;
    if (!flash || ctx == nullptr || n_kv < 1 || B < 1 || cache.k == nullptr || cache.n_seq != B ||
        cache.capacity < n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano step(batched): invalid arg");
        return g;
    }
    g.n_kv = n_kv;
    g.B = B;
    g.input_ids = input(ctx, GGML_TYPE_I32, B, 0, nullptr);
    g.positions = input(ctx, GGML_TYPE_I32, B, 0, nullptr);
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, nullptr);
    // The input helper makes at most two dimensions, so the mask is built by hand; its last
    // dimension gives each sequence its own view of the cache.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B);
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) return g;
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_ids);
    x = causal_lm::step_layers_batched(ctx, g.graph, x, w.dec_blocks, block_params(hp), cache, n_kv, B, g.mask,
                                       g.positions, g.kv_idx);
    if (x == nullptr) {
        g.graph = nullptr;
        return g;
    }
    g.logits = head(ctx, w, hp, x);
    g.argmax = argmax_output(ctx, g.graph, g.logits);
    return g;
}

} // namespace transcribe::funasr_nano
