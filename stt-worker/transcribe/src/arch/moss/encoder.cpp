/*
 * Turns one utterance of PCM into rows of decoder-width embeddings with two ggml graphs.
 * encode_one runs the encoder graph once per chunk, copies the wanted frames into a host vector,
 * then runs the adaptor graph once over the frames of the whole utterance. Both graphs are built
 * in the session's compute context, which is reset before each build, and run on the session's one
 * scheduler, so a graph's output has to be read before the next graph is started. The last two
 * functions time single nodes from an evaluation callback and log the totals per operation.
 */
#include "arch/moss/encoder.h"

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <numeric>

#include "arch/moss/prompt.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/conformer_prims.h"
#include "blocks/encdec_cache.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::moss {

namespace {

constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;
// One scheduler serves both graphs, so its node limit has to stay at or above the larger of the
// two limits above.
constexpr int kSchedNodes = 16384;
constexpr int kGraphCtxMiB = 16;

int64_t now_us() {
    // The steady clock does not follow changes to the system time, so the difference of two
    // readings cannot go negative.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Hands back the tensor it was given, so it can wrap an expression while a graph is being built.
ggml_tensor *tapped(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

void dump_if(const char *name, const ggml_tensor *t, const char *stage) {
    if (t != nullptr) debug::dump_tensor(name, t, stage);
}

// One graph on the session's scheduler: allocate, upload `input`, compute. 0, 7 or 8.
int compute_one(MossSession &s, ggml_cgraph *graph, ggml_tensor *input, const float *data, size_t n_floats,
                const char *failure) {
    // The order matters: the reset drops the previous graph's allocation, and the input tensor has
    // memory to write to only after the new graph is allocated. The caller's n_floats must match
    // the input tensor's element count.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "moss", 0, static_cast<int64_t>(n_floats))) {
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(input, data, 0, n_floats * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", failure);
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

} // namespace

EncoderGraph build_encoder_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int n_mel_frames,
                                 bool flash) {
    EncoderGraph g;
    // The second convolution halves the frame count, so an odd count is refused. On an error the
    // returned struct has a null graph, which encode_one checks for.
    if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", n_mel_frames);
        return g;
    }
    const int T = whisper_enc_len(n_mel_frames);
    if (T > hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", T,
                hp.enc_max_source_positions);
        return g;
    }
    // The first dimension is the contiguous one in ggml, so the frames of one band lie side by
    // side, and the mel buffer is uploaded without a transpose.
    g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.enc_num_mel_bins);
    ggml_set_name(g.mel_in, "enc.mel.in");
    ggml_set_input(g.mel_in);
    const WhisperEncStem stem = {w.conv0_w, w.conv0_b, w.conv1_w, w.conv1_b, w.pos_emb, w.final_norm_w, w.final_norm_b};
    const WhisperEncTaps taps = whisper_encoder_forward(ctx, stem, w.enc_blocks, hp.enc_n_heads, g.mel_in, flash,
                                                        {"enc.pos_add.out", "enc.ln_post.out"});
    g.pos_add = taps.pos_add;
    // front and back need at least one block; check_model_shape refuses a file with no encoder
    // layers.
    g.block_first = taps.blocks.front();
    g.block_last = taps.blocks.back();
    g.output = g.ln_post = taps.output;
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    // Expanding a tensor the graph already holds adds nothing, so this just guarantees that the
    // tapped tensors are part of the graph.
    for (ggml_tensor *t : {g.pos_add, g.block_first, g.block_last}) ggml_build_forward_expand(g.graph, t);
    return g;
}

AdaptorGraph build_adaptor_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int T_trim) {
    AdaptorGraph g;
    const int merge = hp.audio_merge_size;
    if (ctx == nullptr || T_trim < 1 || merge < 1 || T_trim % merge != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, merge);
        return g;
    }
    // With a merge of 4, for example, 1500 frames become 375 tokens; the check above rules out a
    // remainder, which the reshape below could not hold.
    g.n_tokens = T_trim / merge;
    const int64_t d = hp.enc_d_model;
    g.input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, T_trim);
    ggml_set_name(g.input, "enc.merge.in");
    ggml_set_input(g.input);
    // Frames are stored one after another, so token j's m frames are already adjacent.
    g.merge = tapped(ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, d * merge, g.n_tokens)), "enc.merge.out");
    ggml_tensor *h = ggml_silu(ctx, encdec_linear(ctx, w.ada_fc1_w, w.ada_fc1_b, g.merge));
    ggml_tensor *y = encdec_linear(ctx, w.ada_fc2_w, w.ada_fc2_b, h);
    // A layer norm written out: normalise each token's row, then apply the learned scale and bias.
    // Its epsilon is the decoder's rms_norm_eps value.
    y = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, y, hp.dec_rms_norm_eps), w.ada_norm_w), w.ada_norm_b);
    g.output = g.adaptor = tapped(y, "enc.adaptor.out");
    ggml_set_output(g.output);
    g.graph = ggml_new_graph_custom(ctx, kAdaptorNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss adaptor: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.output);
    ggml_build_forward_expand(g.graph, g.merge);
    return g;
}

int ensure_sched(MossSession &s, const MossModel &m) {
    if (s.sched != nullptr) return TRANSCRIBE_OK;
    s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
    if (s.sched == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss: ggml_backend_sched_new failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    return TRANSCRIBE_OK;
}

// Returns at the first failing step. embd and n_tokens are written at the very end, so a failure
// leaves them as they were, while the two timers keep what earlier chunks added.
int encode_one(MossSession &s, const MossModel &m, const float *pcm, int64_t n_samples, bool dumps,
               std::vector<float> &embd, int32_t &n_tokens, int64_t &mel_us, int64_t &encode_us) {
    const MossHParams &hp = m.hp;
    const int64_t L = chunk_samples(hp);
    if (int st = ensure_sched(s, m)) return st;
    if (n_samples < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%d", 0);
        return TRANSCRIBE_ERR_GGUF;
    }
    const int64_t d = hp.enc_d_model;
    std::vector<float> kept;
    std::vector<float> chunk(static_cast<size_t>(L));
    int64_t T_trim = 0;
    bool first = true;
    // With chunks of 480000 samples, an utterance of 1120000 samples starts chunks at 0, 480000
    // and 960000, and the last one has 160000 real samples.
    for (int64_t start = 0; start < n_samples; start += L) {
        const int64_t real = std::min(n_samples - start, L);
        const int64_t token_len = static_cast<int64_t>(audio_token_length(hp, static_cast<uint64_t>(real)));
        if (token_len < 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)",
                    static_cast<int>(real));
            return TRANSCRIBE_ERR_GGUF;
        }
        // The buffer is reused, so without the fill a short last chunk would be followed by
        // samples of the chunk before it. The mel is computed over all L samples whatever the real
        // length.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        std::copy(pcm + start, pcm + start + real, chunk.begin());
        int64_t t0 = now_us();
        int32_t n_mels = 0, n_frames = 0;
        if (int st = m.mel->compute(chunk.data(), static_cast<uint64_t>(L), s.mel, n_mels, n_frames, s.n_threads)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: mel compute failed (%s)", transcribe_status_string(st));
            return st;
        }
        mel_us += now_us() - t0;
        if (first && dumps && debug::enabled()) {
            const int64_t shape[2] = {n_mels, n_frames};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        if (causal_lm::reset_compute_ctx(s, kGraphCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, n_frames, s.flash_enc);
        if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF;
        t0 = now_us();
        if (int st = compute_one(s, g.graph, g.mel_in, s.mel.data(), static_cast<size_t>(n_mels) * n_frames,
                                 "moss encode: encoder graph compute failed")) {
            return st;
        }
        // Covers allocation, upload and compute; building the graph and reading the result back
        // are not counted.
        encode_us += now_us() - t0;
        if (first && dumps) {
            dump_if("enc.pos_add.out", g.pos_add, "enc.pos_add");
            dump_if("enc.block.0.out", g.block_first, "enc.block.0");
            dump_if(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
            dump_if("enc.ln_post.out", g.ln_post, "enc.ln_post");
        }
        first = false;
        // Frames past this point come from the zero padding. For example, 125 tokens with a merge
        // of 4 keep the first 500 frames.
        const int64_t keep = token_len * hp.audio_merge_size;
        const int64_t T_w = g.output->ne[1];
        if (T_w < keep) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", static_cast<int>(keep),
                    static_cast<int>(T_w));
            return TRANSCRIBE_ERR_GGUF;
        }
        // The whole output is read, but one frame is d adjacent floats, so the frames to keep are
        // simply the first keep * d values. Copying them here also frees them from the compute
        // context before its next reset.
        std::vector<float> out(static_cast<size_t>(T_w * d));
        ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
        kept.insert(kept.end(), out.begin(), out.begin() + keep * d);
        T_trim += keep;
    }
    // Each chunk added a multiple of the merge size, so tokens do not straddle a chunk's padding;
    // the upper bound protects the cast to int below.
    if (T_trim < 1 || T_trim % hp.audio_merge_size != 0 || T_trim > INT32_MAX) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%d", static_cast<int>(T_trim));
        return TRANSCRIBE_ERR_GGUF;
    }
    if (causal_lm::reset_compute_ctx(s, kGraphCtxMiB) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const AdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.w, hp, static_cast<int>(T_trim));
    if (a.graph == nullptr || a.output == nullptr) return TRANSCRIBE_ERR_GGUF;
    const int64_t t0 = now_us();
    if (int st = compute_one(s, a.graph, a.input, kept.data(), kept.size(), "moss encode: adaptor graph compute failed")) {
        return st;
    }
    encode_us += now_us() - t0;
    if (dumps) {
        dump_if("enc.merge.out", a.merge, "enc.merge");
        dump_if("enc.adaptor.out", a.adaptor, "enc.adaptor");
    }
    n_tokens = a.n_tokens;
    // The adaptor's last layer is dec_hidden wide, so this size equals the output tensor's element
    // count.
    embd.resize(static_cast<size_t>(n_tokens) * hp.dec_hidden);
    ggml_backend_tensor_get(a.output, embd.data(), 0, embd.size() * sizeof(float));
    return TRANSCRIBE_OK;
}

bool op_prof_eval_cb(ggml_tensor *t, bool ask, void *user_data) {
    // ggml calls this twice for a node: with ask set before computing it, where true requests the
    // node's result, and again once it is done, where true lets the run go on. Asking for every
    // node makes the scheduler stop after each, which is what makes the times separable.
    if (user_data == nullptr) return true;
    auto *prof = static_cast<OpProf *>(user_data);
    if (ask) {
        prof->start_us = now_us();
        return true;
    }
    const int op = static_cast<int>(t->op);
    // The arrays have 101 slots; an operation number beyond them goes uncounted instead of writing
    // past the end.
    if (op >= 0 && op <= 100) {
        prof->time_us[op] += now_us() - prof->start_us;
        prof->count[op] += 1;
    }
    return true;
}

void op_prof_report(const char *section, const OpProf &prof) {
    // Sorts slot numbers by time and leaves the profile itself untouched.
    int order[101];
    std::iota(order, order + 101, 0);
    std::sort(order, order + 101, [&](int a, int b) { return prof.time_us[a] > prof.time_us[b]; });
    const int64_t total = std::accumulate(prof.time_us, prof.time_us + 101, int64_t{0});
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", section, total / 1000.0);
    for (int i : order) {
        // The order is descending, so the first slot without time ends the list.
        if (prof.time_us[i] <= 0) break;
        const double pct = total < 1 ? 0.0 : prof.time_us[i] * 100.0 / static_cast<double>(total);
        // The table has a fixed size and may be longer than ggml's list of operations, so the name
        // lookup is bounded.
        log_msg(TRANSCRIBE_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld",
                i < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(i)) : "?", prof.time_us[i] / 1000.0, pct,
                static_cast<long long>(prof.count[i]));
    }
}

} // namespace transcribe::moss
