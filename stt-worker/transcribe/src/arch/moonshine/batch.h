// The batched decoding both moonshine families share on GPU-class backends: every utterance's encoder
// rows projected into one batched cache, then one token of every stream per step through the batched
// step graph, its self window growing as positions reach it.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "core/session.h"

namespace transcribe::moonshine {

// One utterance of a batch: its rows (decoder width per frame) when it was encoded.
struct BatchStream {
    bool ready = false;
    int32_t T = 0;
    std::vector<float> rows;
};

// What differs between the families around the shared steps.
struct BatchDecodeSetup {
    const char *tag;                // "moonshine" or "moonshine_streaming": log lines and scheduler tag
    int cross_site = 0, step_site = 0; // scheduler allocation sites
    int32_t n_ctx = 0;              // self positions per stream in the cache
    int32_t first_window = 0;       // the step graph's first self window
    int32_t max_new = 0;            // tokens a stream may take after the start token
    int32_t kv_max = 0;             // the largest self window
    int32_t start = 0, eos = 0;
    ggml_type cache_type = GGML_TYPE_F32;
    // The family's batched cache creation (it logs under the family's tag).
    bool (*init_cache)(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int width, int layers,
                       int n_streams, ggml_type type) = nullptr;
};

struct BatchDecodeResult {
    int32_t T_max = 0;
    int32_t window = 0; // the last self window
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> stops; // greedy-loop stop reasons per stream
};

// Decodes every ready stream together over the session's cache (reused when its shape matches) on
// the session's scheduler, which must exist. 0, or the status of the failing step (7, 8, 4, 13).
int decode_batch_together(SessionCore &s, EncDecKvCache &kv, const DecoderNet &net, ggml_backend_t primary,
                          const BatchDecodeSetup &setup, const std::vector<BatchStream> &streams,
                          BatchDecodeResult &out);

} // namespace transcribe::moonshine
