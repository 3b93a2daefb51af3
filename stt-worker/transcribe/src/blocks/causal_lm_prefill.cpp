/*
 * Feeds a prompt of n rows to the decoder as consecutive graphs of at most C rows. Each pass
 * resets the compute context, has `build` declare the graph, allocates it and only then writes the
 * inputs, because the input tensors have no storage earlier. Chunks must run in order, since each
 * attends to the cache rows its predecessors wrote. An early return leaves the cache counters at
 * the last chunk that computed.
 */
#include "blocks/causal_lm_prefill.h"

#include <algorithm>

#include "blocks/causal_lm_decode.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/session.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::causal_lm {

int prefill_in_chunks(SessionCore &s, KvCache &cache, int n, int C, int context_mib, const char *tag,
                      const BuildPrefillChunk &build, const UploadPrefillChunk &upload, std::vector<float> &logits) {
    if (n < 1 || C < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    // Rounds up, so the last chunk may be short: n = 10 with C = 4 gives chunks of 4, 4 and 2
    // rows.
    const int chunks = (n + C - 1) / C;
    log_msg(TRANSCRIBE_LOG_DEBUG, "%s prefill: %d tokens in %d chunks of %d", tag, n, chunks, C);
    // One mask, position and row buffer serve every chunk.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * std::min(C, n));
    std::vector<int32_t> positions(static_cast<size_t>(C));
    std::vector<int64_t> rows(static_cast<size_t>(C));
    for (int c = 0; c < chunks; ++c) {
        // For the third of those chunks n_past is 8, len 2 and n_kv 10, the width of its mask.
        const int n_past = c * C, len = std::min(C, n - n_past), n_kv = n_past + len;
        const bool last = c + 1 == chunks;
        if (reset_compute_ctx(s, context_mib) != 0) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        const PrefillChunkIO io = build(n_past, len, n_kv, last);
        if (io.graph == nullptr || (last && io.logits == nullptr)) return TRANSCRIBE_ERR_GGUF;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, io.graph, tag, 3, n_kv)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill: chunk %d/%d graph alloc failed", tag, c + 1, chunks);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
        for (int i = 0; i < len; ++i) {
            positions[static_cast<size_t>(i)] = n_past + i;
            rows[static_cast<size_t>(i)] = n_past + i;
        }
        // Repacked from the start of the buffer because the row width n_kv grows with every chunk.
        fill_prefill_chunk_mask(mask.data(), n_kv, len, n_past);
        upload(io, n_past, len);
        ggml_backend_tensor_set(io.positions, positions.data(), 0, static_cast<size_t>(len) * sizeof(int32_t));
        ggml_backend_tensor_set(io.kv_idx, rows.data(), 0, static_cast<size_t>(len) * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, static_cast<size_t>(len) * n_kv * sizeof(ggml_fp16_t));
        configure_sched_n_threads(s.sched, s.n_threads);
        if (transcribe::compute_graph(s.sched, io.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s prefill: chunk %d/%d compute failed", tag, c + 1, chunks);
            return TRANSCRIBE_ERR_BACKEND;
        }
        // Moved only after a successful compute, so the counters do not cover rows that were not
        // written.
        cache.used = cache.pos = n_kv;
        if (last) {
            logits.resize(static_cast<size_t>(ggml_nelements(io.logits)));
            ggml_backend_tensor_get(io.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::causal_lm
