/*
 * Decodes a batch of encoded utterances in lockstep on one scheduler and one key-value cache. The
 * cache is fitted to the batch first, then a one-time graph projects the padded encoder rows into
 * its cross part, and last a step graph yields one token per stream until the loop ends. Each
 * stage renews the session's compute context, so a stage's graph is gone once the next begins, and
 * only the cache carries state between them. Stream order is the batch index throughout, and
 * streams that are not ready keep their place as inactive rows.
 */
#include "arch/moonshine/batch.h"

#include <algorithm>
#include <cmath>

#include "blocks/encdec_step_loop.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::moonshine {

namespace {

int oom(const char *tag, const char *what) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: %s — out of memory.", tag, what);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// renew_compute_ctx takes a reference to an output tensor; no such tensor is kept here, so a local
// stands in.
bool renew(SessionCore &s, size_t bytes) {
    ggml_tensor *unused = nullptr;
    return renew_compute_ctx(s, bytes, unused);
}

bool allocate(SessionCore &s, ggml_cgraph *graph, const char *tag, int site) {
    // The scheduler must let go of the previous graph before it can allocate this one.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, tag, site, -1);
}

int prepare_cache(EncDecKvCache &kv, ggml_backend_t primary, const DecoderNet &net, const BatchDecodeSetup &setup, int n,
                  int32_t T_max) {
    if (encdec_kv_cache_reuse(kv, setup.n_ctx, T_max, n)) return TRANSCRIBE_OK;
    // The old cache is released before the new one is allocated, so the two never need memory at
    // the same time.
    kv.free();
    const int layers = static_cast<int>(net.blocks->size());
    if (!setup.init_cache(kv, primary, setup.n_ctx, T_max, static_cast<int>(net.d_model), layers, n, setup.cache_type)) {
        return oom(setup.tag, "batched KV cache allocation failed");
    }
    return TRANSCRIBE_OK;
}

int fill_cross(SessionCore &s, EncDecKvCache &kv, const DecoderNet &net, const BatchDecodeSetup &setup,
               const std::vector<BatchStream> &streams, int32_t T_max) {
    const int B = static_cast<int>(streams.size());
    if (!renew(s, 8 * kMiB)) return oom(setup.tag, "compute context allocation failed (cross_kv)");
    MoonshineCrossKvGraph g = build_cross_kv_graph_batched(s.compute_ctx, net, kv, T_max, B);
    if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (!allocate(s, g.graph, setup.tag, setup.cross_site)) return oom(setup.tag, "cross_kv graph allocation failed");
    const size_t slab = static_cast<size_t>(net.d_model) * static_cast<size_t>(T_max);
    // Zeros fill both the frames past a stream's end and the whole slab of a stream that is not
    // ready. With d_model 4 and T_max 3 a slab is 12 floats, so stream 2 starts at float 24.
    std::vector<float> host(slab * streams.size(), 0.0f);
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].ready) {
            std::copy(streams[i].rows.begin(), streams[i].rows.end(), host.begin() + static_cast<ptrdiff_t>(i * slab));
        }
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
    // Set only after the computation succeeded, so a failed pass does not mark the cross part as
    // filled.
    kv.cross_ready = true;
    return TRANSCRIBE_OK;
}

// Each ready stream sees its own frames; one that is not ready sees its first, so that no attention
// row is closed.
std::vector<ggml_fp16_t> cross_mask(const std::vector<BatchStream> &streams, int32_t T_max) {
    std::vector<ggml_fp16_t> mask(streams.size() * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < streams.size(); ++i) {
        // Softmax over a row of only -inf would give NaN, hence the one open frame. With T_max 5,
        // a ready stream of 3 frames gets 0 0 0 -inf -inf.
        const int32_t visible = streams[i].ready ? std::min(T_max, streams[i].T) : 1;
        std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * static_cast<size_t>(T_max)), visible,
                    ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

} // namespace

int decode_batch_together(SessionCore &s, EncDecKvCache &kv, const DecoderNet &net, ggml_backend_t primary,
                          const BatchDecodeSetup &setup, const std::vector<BatchStream> &streams,
                          BatchDecodeResult &out) {
    const int n = static_cast<int>(streams.size());
    out = BatchDecodeResult{};
    // Only ready streams count towards the width. At least one must be ready, because the cross
    // graph builder refuses a T_max of 0.
    for (const BatchStream &x : streams) {
        if (x.ready) out.T_max = std::max(out.T_max, x.T);
    }
    if (int st = prepare_cache(kv, primary, net, setup, n, out.T_max)) return st;
    if (int st = fill_cross(s, kv, net, setup, streams, out.T_max)) return st;
    const std::vector<ggml_fp16_t> mask = cross_mask(streams, out.T_max);
    // Builds a step graph for self window w. Renewing the context discards the previous step
    // graph, so `io` is filled with the new tensors each time.
    const EncDecStepBuilder builder = [&](int w, EncDecStepIO &io) -> int {
        if (!renew(s, 16 * kMiB)) return oom(setup.tag, "compute context allocation failed (step)");
        MoonshineBatchedStepGraph g = build_step_graph_batched(s.compute_ctx, net, kv, w, out.T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
        if (!allocate(s, g.graph, setup.tag, setup.step_site)) return oom(setup.tag, "step graph allocation failed");
        // A new graph has a new mask tensor, so the mask is uploaded again here; within one graph
        // it does not change between steps.
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        out.window = w;
        return TRANSCRIBE_OK;
    };
    std::vector<uint8_t> active(streams.size());
    for (size_t i = 0; i < streams.size(); ++i) active[i] = streams[i].ready ? 1 : 0;
    out.tokens.assign(streams.size(), {});
    configure_sched_n_threads(s.sched, s.n_threads);
    return run_batched_encdec_step_loop(s, s.sched, builder, {setup.start}, 1, setup.first_window, setup.max_new,
                                        setup.kv_max, setup.eos, n, active, out.tokens, nullptr, &out.stops);
}

} // namespace transcribe::moonshine
