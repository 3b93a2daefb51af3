// The Granite decoder graphs; see decoder.h.
#include "arch/granite_speech/decoder.h"

#include <string>

#include "blocks/causal_lm_blocks.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::granite {

namespace {

// Node capacities are fixed when a graph is created, and ggml does not grow them. More layers, or
// more operations per layer, must still fit.
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;

// Maps the family's tensor names to those of the shared blocks. Only pointers are copied, so the
// weights stay owned by the model, and fields not set here keep the view's defaults.
causal_lm::BlockView view_of(const GraniteDecBlock &b) {
    causal_lm::BlockView v;
    v.attn_norm = b.norm_attn;
    v.ffn_norm = b.norm_ffn;
    v.wq = b.q;
    v.wk = b.k;
    v.wv = b.v;
    v.wo = b.o;
    v.w_gate_up = b.gate_up;
    v.w_down = b.down;
    return v;
}

// An n1 of 0 asks for a 1-D tensor, and a null name leaves it unnamed, as the batched graphs do.
// Marking it as an input makes the allocator give it memory that can be filled before the graph
// runs.
ggml_tensor *input(ggml_context *ctx, ggml_type type, int64_t n0, int64_t n1, const char *name) {
    ggml_tensor *t = n1 > 0 ? ggml_new_tensor_2d(ctx, type, n0, n1) : ggml_new_tensor_1d(ctx, type, n0);
    if (name != nullptr) ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// Called after the audio has been put in place, so the multiplier scales audio rows and token rows
// alike. A multiplier of exactly 1 adds no node.
ggml_tensor *embed(ggml_context *ctx, const GraniteHParams &hp, ggml_tensor *x) {
    return hp.dec_embedding_multiplier == 1.0f ? x : ggml_scale(ctx, x, hp.dec_embedding_multiplier);
}

ggml_tensor *final_norm(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp, ggml_tensor *x) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// The head over normalised states, divided by the logits scaling when it is above 0.
ggml_tensor *head(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp, ggml_tensor *normed) {
    // A model without its own output matrix reuses the token embedding matrix as the head.
    ggml_tensor *head_w = w.output != nullptr ? w.output : w.token_embd;
    ggml_tensor *logits = ggml_mul_mat(ctx, head_w, normed);
    // For an F16 head the products are summed in 32-bit precision, since half precision could lose
    // or overflow the sum on some backends.
    if (head_w->type == GGML_TYPE_F16) ggml_prec_set_acc(logits, GGML_PREC_F32);
    // A scaling of 8 multiplies the logits by 0.125. The factor is positive, so it changes their
    // size but not which token is largest.
    const float scale = hp.dec_logits_scaling > 0.0f ? 1.0f / hp.dec_logits_scaling : 1.0f;
    return scale == 1.0f ? logits : ggml_scale(ctx, logits, scale);
}

// The sequence count must match exactly, because it fixes how the cache is divided into regions.
// The capacity may be larger than needed.
bool batched_cache_fits(const causal_lm::KvCache &cache, int32_t batch, int32_t n) {
    return cache.k != nullptr && cache.v != nullptr && cache.n_seq == batch && cache.capacity >= n;
}

} // namespace

// Only describes the computation: the caller allocates the graph, fills the inputs and runs it.
// Each failure is logged and returns a build whose `graph` is null, which is what a caller has to
// test.
PrefillBuild build_prefill_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                 const causal_lm::KvCache &cache, int32_t T_prompt, int32_t n_audio,
                                 int32_t prefix_len, int32_t suffix_len, bool flash) {
    PrefillBuild g;
    const int32_t T = T_prompt;
    if (ctx == nullptr || T < 1 || n_audio < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)", T, n_audio);
        return g;
    }
    // The three parts must cover the prompt exactly, as 12 + 500 + 20 covers 532, or the splice
    // would yield a different number of rows than the positions and the mask expect. The sum is
    // taken in 64 bits so that it cannot wrap.
    if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + n_audio + suffix_len != T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)", prefix_len,
                n_audio, suffix_len, T);
        return g;
    }
    if (cache.k == nullptr || cache.v == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < T) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, cache.capacity);
        return g;
    }
    g.T_prompt = T;
    g.n_audio = n_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, 0, "dec.input_ids");
    g.audio_features = input(ctx, GGML_TYPE_F32, hp.dec_hidden, n_audio, "dec.audio_features");
    g.positions = input(ctx, GGML_TYPE_I32, T, 0, "dec.positions");
    g.attn_mask = input(ctx, GGML_TYPE_F16, T, T, "dec.attn_mask");
    // Created before the layers, unlike in the encoder, because each block takes the graph as an
    // argument along with the cache.
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite decoder: ggml_new_graph_custom failed");
        return PrefillBuild{};
    }
    g.token_emb = debug::named_for_dump(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    // The audio rows replace the token rows between prefix and suffix. They are already dec_hidden
    // wide, so they need no projection here.
    g.audio_injected = debug::named_for_dump(
        causal_lm::splice_audio_rows(ctx, g.token_emb, g.audio_features, prefix_len, suffix_len), "dec.audio_injected");
    ggml_tensor *x = embed(ctx, hp, g.audio_injected);
    const causal_lm::BlockParams p = causal_lm::granite_block_params_of(hp);
    // Picks the layers to keep for dumps: with 40 layers these are 0, 20 and 39.
    const int n_layers = static_cast<int>(w.dec_blocks.size()), middle = n_layers / 2;
    for (int i = 0; i < n_layers; ++i) {
        causal_lm::BlockOpts opts;
        opts.flash_attn = flash;
        x = causal_lm::block_prefill(ctx, g.graph, x, view_of(w.dec_blocks[static_cast<size_t>(i)]), p, cache, i, T,
                                     g.attn_mask, g.positions, opts);
        const std::string name = "dec.block." + std::to_string(i) + ".out";
        // The extra conditions stop one tensor from being named twice when a small model makes the
        // picks coincide. With two layers the middle and the last are both layer 1, which is named
        // once as the middle.
        if (i == 0) g.block_first = debug::named_for_dump(x, name);
        if (i == middle && i != 0) g.block_middle = debug::named_for_dump(x, name);
        if (i == n_layers - 1 && i != 0 && i != middle) g.block_last = debug::named_for_dump(x, name);
    }
    // Fills the picks skipped above with the tensor they coincide with: one layer makes all three
    // the same, and two layers make the last equal to the middle.
    if (g.block_middle == nullptr) g.block_middle = g.block_first;
    if (g.block_last == nullptr) g.block_last = n_layers - 1 == middle ? g.block_middle : g.block_first;
    g.out_before_head = debug::named_for_dump(final_norm(ctx, w, hp, x), "dec.out_before_head");
    // A view of the last row only. The next token depends on that row alone, so the head produces
    // one row of vocabulary logits instead of T.
    ggml_tensor *last = ggml_view_1d(ctx, g.out_before_head, hp.dec_hidden,
                                     static_cast<size_t>(T - 1) * g.out_before_head->nb[1]);
    g.logits = debug::named_for_dump(ggml_reshape_1d(ctx, head(ctx, w, hp, last), hp.dec_vocab_size), "dec.logits_raw");
    g.logits_raw = g.logits;
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // The dump points are added as roots of their own so that they are sure to be computed. ggml
    // adds no second node for a tensor it has already visited.
    for (ggml_tensor *t : {g.token_emb, g.audio_injected, g.block_first, g.block_middle, g.block_last,
                           g.out_before_head}) {
        ggml_build_forward_expand(g.graph, t);
    }
    return g;
}

// Handles one token against a cache window of fixed width. The shapes do not depend on how many
// tokens the cache already holds: that is expressed through `mask`, `position` and `kv_idx`, which
// the caller fills before each run.
StepBuild build_step_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                           const causal_lm::KvCache &cache, int32_t max_n_kv, bool flash) {
    StepBuild g;
    if (ctx == nullptr || max_n_kv < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: invalid arg (max_n_kv=%d)", max_n_kv);
        return g;
    }
    if (cache.k == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: kv_cache not initialized");
        return g;
    }
    if (cache.capacity < max_n_kv) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.capacity);
        return g;
    }
    g.max_n_kv = max_n_kv;
    g.input_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.input_id");
    g.position = input(ctx, GGML_TYPE_I32, 1, 0, "step.position");
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
    g.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step: ggml_new_graph_custom failed");
        return StepBuild{};
    }
    ggml_tensor *x = embed(ctx, hp, ggml_get_rows(ctx, w.token_embd, g.input_id));
    const causal_lm::BlockParams p = causal_lm::granite_block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step(ctx, g.graph, x, view_of(w.dec_blocks[i]), p, cache, static_cast<int32_t>(i),
                                  max_n_kv, g.mask, g.position, g.kv_idx, flash);
    }
    g.logits = ggml_reshape_1d(ctx, head(ctx, w, hp, final_norm(ctx, w, hp, x)), hp.dec_vocab_size);
    ggml_set_name(g.logits, "step.logits");
    ggml_set_output(g.logits);
    // The argmax is part of the graph, so a greedy caller can read back one integer rather than
    // the whole vocabulary. The logits are marked as output too, which keeps their memory from
    // being reused before they can be read.
    g.argmax = ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, hp.dec_vocab_size, 1));
    ggml_set_name(g.argmax, "step.argmax");
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// Handles `batch` prompts, each padded to T rows. It works only with flash attention, so a false
// `flash` is refused like any other bad argument. The cache must have been made for exactly this
// batch size.
PrefillBuildBatched build_prefill_graph_batched(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                                const causal_lm::KvCache &cache, int32_t T, int32_t n_audio,
                                                int32_t batch, bool flash) {
    PrefillBuildBatched g;
    if (!flash || ctx == nullptr || T < 1 || n_audio < 1 || batch < 1 || !batched_cache_fits(cache, batch, T)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): invalid arg");
        return g;
    }
    g.T = T;
    g.n_audio = n_audio;
    g.batch = batch;
    const int64_t rows = int64_t{T} * batch, D = hp.dec_hidden;
    g.input_ids = input(ctx, GGML_TYPE_I32, T, batch, nullptr);
    g.audio_rows = input(ctx, GGML_TYPE_F32, D, rows, nullptr);
    g.keep = input(ctx, GGML_TYPE_F32, 1, rows, nullptr);
    g.positions = input(ctx, GGML_TYPE_I32, rows, 0, nullptr);
    g.mask = input(ctx, GGML_TYPE_F16, T, T, nullptr);
    g.kv_idx = input(ctx, GGML_TYPE_I64, T, batch, nullptr);
    g.last_idx = input(ctx, GGML_TYPE_I32, 1, batch, nullptr);
    g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite prefill(batched): ggml_new_graph_custom failed");
        return PrefillBuildBatched{};
    }
    // The ids are flattened so that the embeddings come out as one list of T * batch rows, the
    // layout of `keep` and `audio_rows`; four prompts of 100 give 400 rows. A mask and a sum can
    // then place audio at different rows in each sequence, which a single splice point could not.
    // The sequence dimension returns with the reshape to 3-D.
    ggml_tensor *emb = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));
    ggml_tensor *x = embed(ctx, hp, causal_lm::inject_audio_rows(ctx, emb, g.keep, g.audio_rows));
    x = ggml_reshape_3d(ctx, x, D, T, batch);
    const causal_lm::BlockParams p = causal_lm::granite_block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_prefill_batched(ctx, g.graph, x, view_of(w.dec_blocks[i]), p, cache,
                                             static_cast<int32_t>(i), T, batch, g.mask, g.positions, g.kv_idx, true);
        // A refused layer clears `graph`, so the caller sees the failure, and `logits` is still
        // null at this point as well.
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
    }
    // Takes one row per sequence, at that sequence's own last prompt position, which gives {D, 1,
    // batch}, then drops the middle dimension. The head thus runs on `batch` rows instead of T *
    // batch.
    x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), D, batch);
    g.logits = head(ctx, w, hp, final_norm(ctx, w, hp, x));
    ggml_set_output(g.logits);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

// One token per sequence and per run. The batched run builds this graph once, with max_n_kv equal
// to its cache length K, and hands the same input tensors to the step loop for all steps.
StepBuildBatched build_step_graph_batched(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp,
                                          const causal_lm::KvCache &cache, int32_t max_n_kv, int32_t batch,
                                          bool flash) {
    StepBuildBatched g;
    if (!flash || ctx == nullptr || max_n_kv < 1 || batch < 1 || !batched_cache_fits(cache, batch, max_n_kv)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step(batched): invalid arg");
        return g;
    }
    g.max_n_kv = max_n_kv;
    g.batch = batch;
    g.input_ids = input(ctx, GGML_TYPE_I32, batch, 0, nullptr);
    g.positions = input(ctx, GGML_TYPE_I32, batch, 0, nullptr);
    g.kv_idx = input(ctx, GGML_TYPE_I64, 1, batch, nullptr);
    // Each sequence has its own mask row, because prompts of different lengths have filled
    // different parts of the cache; the prefill could share one. The helper makes at most two
    // dimensions, so this tensor is created and marked as an input by hand.
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, batch);
    ggml_set_input(g.mask);
    g.graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite step(batched): ggml_new_graph_custom failed");
        return StepBuildBatched{};
    }
    // One row per sequence here. The sequences share the weights, while each uses its own
    // position, cache row and mask.
    ggml_tensor *x = embed(ctx, hp, ggml_get_rows(ctx, w.token_embd, g.input_ids));
    const causal_lm::BlockParams p = causal_lm::granite_block_params_of(hp);
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        x = causal_lm::block_step_batched(ctx, g.graph, x, view_of(w.dec_blocks[i]), p, cache, static_cast<int32_t>(i),
                                          max_n_kv, batch, g.mask, g.positions, g.kv_idx, true);
        if (x == nullptr) {
            g.graph = nullptr;
            return g;
        }
    }
    g.logits = head(ctx, w, hp, final_norm(ctx, w, hp, x));
    ggml_set_output(g.logits);
    g.argmax = ggml_argmax(ctx, g.logits);
    ggml_set_output(g.argmax);
    ggml_build_forward_expand(g.graph, g.argmax);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

} // namespace transcribe::granite
