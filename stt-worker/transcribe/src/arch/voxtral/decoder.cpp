/*
 * Lays out the ggml graphs that run the decoder: the whole prompt at once, the prompt in chunks,
 * or one token at a time, with batched forms of the first and last. A single-sequence graph turns
 * its inputs into hidden rows, runs the blocks against the key/value cache and, where logits are
 * wanted, puts one normalised row through the output matrix. The cache links the graphs, so the
 * prompt has to be written by a prefill before a step can attend to it. Builders only describe the
 * computation; input values are uploaded afterwards, which prefill_chunked partly does itself.
 */
#include "arch/voxtral/decoder.h"

#include <algorithm>
#include <cstdio>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_prefill.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::voxtral {

namespace {

// Upper bound on graph nodes, shared by the whole-prompt and chunk builders. ggml fixes a graph's
// capacity at creation and aborts when it overflows, so extra operations per block may need a
// larger value.
constexpr int kPrefillGraphNodes = 16384;
constexpr int kStepGraphNodes = 8192;
// Handed to prefill_in_chunks; the builders here never read it.
constexpr int kChunkContextMiB = 64;

// With n1 = 0 the tensor is one-dimensional; n1 = 1 still takes the 2D branch, which is how the
// step mask becomes [K, 1]. Marking it as an input tells the ggml allocator that its data comes
// from outside the graph.
ggml_tensor *graph_input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Normalises each row over the hidden dimension, then scales it by the learned weights, which
// ggml_mul broadcasts over the rows. It therefore works for one row or for many.
ggml_tensor *final_norm(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// Returns its argument so that a tap can wrap an expression in place. A tensor holds a single
// name, so tapping it twice would lose the first one.
ggml_tensor *dump_tap(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

} // namespace

VoxtralPrefillGraph build_prefill_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        causal_lm::KvCache &cache, int T, int N, int prefix, int suffix, bool flash,
                                        bool last_only) {
    VoxtralPrefillGraph g;
    if (ctx == nullptr || T <= 0 || N <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, N);
        return g;
    }
    // The sum is taken in 64 bits so that large int arguments cannot wrap around and match T by
    // accident. For example, prefix 4, N 375 and suffix 6 are accepted only with T = 385.
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + N + suffix != T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, N,
                suffix, T);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (T > cache.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.capacity);
        return g;
    }
    g.T = T;
    g.N = N;
    g.prefix = prefix;
    g.suffix = suffix;
    g.input_ids = graph_input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    g.enc_out = graph_input(ctx, GGML_TYPE_F32, hp.dec_hidden, N, "dec.enc_out");
    g.positions = graph_input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.mask = graph_input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    // The input tensors are already set here, so a caller has to test graph, not the inputs, to
    // notice this failure.
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
        return g;
    }
    g.token_emb = dump_tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    // input_ids covers all T rows, placeholders included; the splice then puts the N audio rows
    // between the first prefix rows and the last suffix rows, so the row count stays T.
    ggml_tensor *x = g.audio_injected =
        dump_tap(causal_lm::splice_audio_rows(ctx, g.token_emb, g.enc_out, prefix, suffix), "dec.audio_injected");
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    const int n_layers = static_cast<int>(w.dec_blocks.size());
    for (int i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = flash;
        // Only the final block may get last_only, because every earlier block has to hand all its
        // rows on to the next one.
        opts.last_only = last_only && i + 1 == n_layers;
        x = causal_lm::block_prefill(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache, i, T,
                                     g.mask, g.positions, opts);
        // A stack buffer is enough, since ggml_set_name copies the text into the tensor.
        char name[48];
        std::snprintf(name, sizeof(name), "dec.block.%d.out", i);
        // The three taps are kept on different tensors. With 30 layers they fall on blocks 0, 15
        // and 29; with 2 layers block 1 is the middle one and the last tap is skipped, and with 1
        // layer only the first is made.
        if (i == 0) g.block_first = dump_tap(x, name);
        if (i == n_layers / 2 && i != 0) g.block_mid = dump_tap(x, name);
        if (i + 1 == n_layers && i != 0 && i != n_layers / 2) g.block_last = dump_tap(x, name);
    }
    // Short stacks reach this with no separate last tap, so the field aliases the final block's
    // output, which already carries its name.
    if (g.block_last == nullptr) g.block_last = x;
    g.out_before_head = dump_tap(final_norm(ctx, w, hp, x), "dec.out_before_head");
    ggml_tensor *row = g.out_before_head;
    // Picks the last row, the one that predicts the token after the prompt. With 10 rows the view
    // starts 9 * nb[1] bytes in; if the last block already returned a single row, no view is
    // needed.
    if (row->ne[1] > 1) row = ggml_cont(ctx, ggml_view_1d(ctx, row, row->ne[0], static_cast<size_t>(row->ne[1] - 1) * row->nb[1]));
    // Just one row meets the output matrix, which saves computing a vocabulary-sized vector per
    // prompt row. The reshape also depends on it, as it requires exactly dec_vocab_size elements.
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, row), hp.dec_vocab_size);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // Makes the taps part of the graph explicitly. Expanding a tensor that is already in it adds
    // nothing, and block_mid is null for a one-layer stack.
    for (ggml_tensor *t : {g.token_emb, g.audio_injected, g.block_first, g.block_mid, g.block_last, g.out_before_head}) {
        if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

// Unlike build_prefill_graph, the cache rows to write arrive as the input kv_idx, so a chunk can
// land anywhere in the prompt. K has to be at least C, because the chunk's own rows lie among the
// K attended ones.
VoxtralChunkGraph build_prefill_chunk_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                            causal_lm::KvCache &cache, int C, int K, int before, int audio, int after,
                                            bool flash, bool last) {
    VoxtralChunkGraph g;
    if (ctx == nullptr || C <= 0 || K < C) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", C, K);
        return g;
    }
    if (before < 0 || audio < 0 || after < 0 || int64_t{before} + audio + after != C) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", before, audio, after,
                C);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
        return g;
    }
    if (K > cache.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", K, cache.capacity);
        return g;
    }
    g.C = C;
    g.K = K;
    // A chunk lying wholly inside the audio has no input_ids, and one without audio has no
    // enc_out. Uploaders must test both for null. When present, input_ids still spans all C rows,
    // including those the splice replaces.
    if (before + after > 0) g.input_ids = graph_input(ctx, GGML_TYPE_I32, C, 0, "dec.chunk.input_ids");
    if (audio > 0) g.enc_out = graph_input(ctx, GGML_TYPE_F32, hp.dec_hidden, audio, "dec.chunk.enc_out");
    g.positions = graph_input(ctx, GGML_TYPE_I32, C, 0, "dec.chunk.positions");
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, C, 0, "dec.chunk.kv_idx");
    g.mask = graph_input(ctx, GGML_TYPE_F16, K, C, "dec.chunk.attn_mask");
    g.graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral prefill: ggml_new_graph_custom failed");
        return g;
    }
    // Covers the audio-only chunk, whose rows enter the blocks without any embedding lookup. The
    // segment check guarantees that at least one of the two inputs exists.
    ggml_tensor *x = g.enc_out;
    if (g.input_ids != nullptr) {
        ggml_tensor *embedded = ggml_get_rows(ctx, w.token_embd, g.input_ids);
        x = audio > 0 ? causal_lm::splice_audio_rows(ctx, embedded, g.enc_out, before, after) : embedded;
    }
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step_n(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                    static_cast<int32_t>(i), C, K, g.mask, g.positions, g.kv_idx, flash);
    }
    // Earlier chunks matter only for what they leave in the cache, so the norm and head are
    // skipped and logits stays null. The final hidden rows serve as the graph's root instead.
    if (!last) {
        ggml_build_forward_expand(g.graph, x);
        return g;
    }
    ggml_tensor *row = final_norm(ctx, w, hp, x);
    if (row->ne[1] > 1) row = ggml_cont(ctx, ggml_view_1d(ctx, row, row->ne[0], static_cast<size_t>(row->ne[1] - 1) * row->nb[1]));
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, row), hp.dec_vocab_size);
    ggml_set_name(g.logits, "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Hands the chunk loop to prefill_in_chunks and supplies two callbacks: build makes the graph for
// a range of prompt rows, upload fills in its ids and audio. Returns a status code; the size check
// ensures that N full audio rows of H floats exist before any are read.
int prefill_chunked(VoxtralSession &s, const VoxtralModel &m, const std::vector<int32_t> &ids, int prefix, int N,
                    int chunk, std::vector<float> &logits) {
    const int T = static_cast<int>(ids.size());
    const int64_t H = m.hp.dec_hidden;
    if (chunk < 1 || prefix < 0 || N < 0 || int64_t{prefix} + N > T ||
        static_cast<int64_t>(s.audio_embd.size()) < int64_t{N} * H) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral prefill: invalid arg (T=%d, N=%d, chunk=%d)", T, N, chunk);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    log_msg(TRANSCRIBE_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", T, (T + chunk - 1) / chunk, chunk);
    // Rows of [n_past, n_past + len) before, inside and after the audio span.
    const auto split = [prefix, N](int n_past, int len, int &before, int &audio, int &after) {
        const int end = n_past + len, a0 = prefix, a1 = prefix + N;
        before = std::max(0, std::min(end, a0) - n_past);
        audio = std::max(0, std::min(end, a1) - std::max(n_past, a0));
        after = len - before - audio;
    };
    // Shared by both callbacks: build replaces it and upload writes to its tensors, so each upload
    // must follow the build for the same range.
    VoxtralChunkGraph g;
    const auto build = [&](int n_past, int len, int n_kv, bool last) {
        int before = 0, audio = 0, after = 0;
        split(n_past, len, before, audio, after);
        // compute_ctx is read from the session on each call, so the graph goes into whichever
        // context the session holds at that moment.
        g = build_prefill_chunk_graph(s.compute_ctx, m.w, m.hp, s.kv_cache, len, n_kv, before, audio, after,
                                      s.flash_dec, last);
        return causal_lm::PrefillChunkIO{g.graph, g.positions, g.kv_idx, g.mask, g.logits};
    };
    const auto upload = [&](const causal_lm::PrefillChunkIO &, int n_past, int len) {
        int before = 0, audio = 0, after = 0;
        split(n_past, len, before, audio, after);
        if (g.input_ids != nullptr) {
            ggml_backend_tensor_set(g.input_ids, ids.data() + n_past, 0, static_cast<size_t>(len) * sizeof(int32_t));
        }
        if (g.enc_out != nullptr) {
            // Index of the chunk's first audio row within the whole audio span. In the example
            // above, the second chunk gives max(8, 4) - 4 = 4, continuing after rows 0-3 of the
            // first.
            const int64_t first = std::max(n_past, prefix) - prefix;
            ggml_backend_tensor_set(g.enc_out, s.audio_embd.data() + first * H, 0,
                                    static_cast<size_t>(audio * H) * sizeof(float));
        }
    };
    const int st =
        causal_lm::prefill_in_chunks(s, s.kv_cache, T, chunk, kChunkContextMiB, "voxtral", build, upload, logits);
    // g still holds the graph built last, and its logits are non-null only if that build was for
    // the final chunk.
    if (st == TRANSCRIBE_OK && debug::enabled() && g.logits != nullptr) {
        debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
    }
    return st;
}

// Position, cache row and mask are all inputs, so the graph itself is not tied to one place in the
// sequence; K only bounds how many cache rows it can attend to.
VoxtralStepGraph build_step_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                  causal_lm::KvCache &cache, int K, bool flash) {
    VoxtralStepGraph g;
    if (ctx == nullptr || K <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: invalid arg (max_n_kv=%d)", K);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: kv_cache not initialized");
        return g;
    }
    if (K > cache.capacity) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", K, cache.capacity);
        return g;
    }
    g.K = K;
    g.input_id = graph_input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = graph_input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = graph_input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = graph_input(ctx, GGML_TYPE_F16, K, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor *x = ggml_get_rows(ctx, w.token_embd, g.input_id);
    const causal_lm::BlockParams p = causal_lm::block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step(ctx, g.graph, x, causal_lm::block_view_of(w.dec_blocks[i]), p, cache,
                                  static_cast<int32_t>(i), K, g.mask, g.position, g.kv_idx, flash);
    }
    g.logits = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, final_norm(ctx, w, hp, x)), hp.dec_vocab_size);
    ggml_set_name(g.logits, "step.logits");
    debug::mark_tensor_for_dump(g.logits);
    ggml_set_output(g.logits);
    // Seen as one row of dec_vocab_size values, the logits yield a single index, so a greedy
    // caller can read one integer instead of the whole vector.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

VoxtralBatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const VoxtralWeights &w,
                                                       const VoxtralHParams &hp, causal_lm::KvCache &cache, int T,
                                                       int N_max, int B, bool flash) {
    // The cache must have been made for exactly B sequences, while its capacity may exceed T.
    if (!flash || ctx == nullptr || T < 1 || N_max < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr ||
        cache.n_seq != B || cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): invalid arg");
        return {};
    }
    VoxtralBatchedPrefillGraph g = causal_lm::wire_prefill_graph_batched(
        ctx, causal_lm::lm_weights_of(w.token_embd, w.output, w.output_norm, w.dec_blocks, hp), cache, T, N_max, B);
    // A failed_block of zero or more marks a different failure, which this message would
    // misreport.
    if (g.graph == nullptr && g.failed_block < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral prefill(batched): ggml_new_graph_custom failed");
    }
    return g;
}

VoxtralBatchedStepGraph build_step_graph_batched(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                                 causal_lm::KvCache &cache, int K, int B, bool flash) {
    if (!flash || ctx == nullptr || K < 1 || B < 1 || cache.k == nullptr || cache.v == nullptr || cache.n_seq != B ||
        cache.capacity < K) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): invalid arg");
        return {};
    }
    // lm_weights_of bundles the same embedding, head, norm and blocks that the single-sequence
    // step uses, so both run on one set of weights.
    VoxtralBatchedStepGraph g = causal_lm::wire_step_graph_batched(
        ctx, causal_lm::lm_weights_of(w.token_embd, w.output, w.output_norm, w.dec_blocks, hp), cache, K, B);
    if (g.graph == nullptr && g.failed_block < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral step(batched): ggml_new_graph_custom failed");
    }
    return g;
}

} // namespace transcribe::voxtral
