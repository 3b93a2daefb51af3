// What a parakeet session keeps while it streams: the cache-aware mode's per-layer caches and
// memoised position projections, the decoder state carried from chunk to chunk, the reusable chunk
// graph, and the buffered mode's window counters.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/decoder.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::parakeet {

struct ParakeetStreamingCaches {
    ParakeetStreamingCaches() = default;
    ParakeetStreamingCaches(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches &operator=(const ParakeetStreamingCaches &) = delete;
    ~ParakeetStreamingCaches();

    ggml_context *cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> last_channel; // "stream.cache.last_channel.<l>", D x C
    std::vector<ggml_tensor *> last_time;    // "stream.cache.last_time.<l>", K x D
    std::vector<ggml_tensor *> last_k;       // "stream.cache.last_k.<l>", D x C
    std::vector<ggml_tensor *> last_v;       // "stream.cache.last_v.<l>", D x C
    ggml_context *pos_proj_ctx = nullptr;
    ggml_backend_buffer_t pos_proj_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj; // "stream.pos_proj.<l>", (D / heads) x P x heads
    int32_t pos_proj_len = -1;
    int32_t cache_len = 0;
    int64_t mel_consumed = 0;
    int64_t samples_dropped = 0; // a multiple of the hop length
    int32_t att_right = 0, att_left = 0;
    int32_t shift_first = 0, shift_next = 0;
    int32_t window_first = 0, window_next = 0;
    int32_t drop_first = 0, drop_next = 0;
    bool first_chunk = true;
    int32_t chunk_index = 0;
    bool ready = false;

    void free_pos_proj();
    // Exchanges everything, buffers included (one speaker's stream for another's).
    void swap(ParakeetStreamingCaches &other) noexcept;
};

struct ParakeetStreamingDecoderState {
    LstmState lstm;
    int32_t last_token = -1;
    int64_t frame_offset = 0;
    bool fresh = true;
};

// The chunk step's graph, kept while its keys hold; it lives in the session's compute context, so
// whoever frees that context forgets it.
struct ParakeetChunkGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr, *pos_emb_in = nullptr, *att_mask_in = nullptr, *prompt_in = nullptr;
    ggml_tensor *spk_mask_in = nullptr, *bg_mask_in = nullptr, *output = nullptr;
    std::vector<ggml_tensor *> channel_out, time_out, key_out, value_out;
    int32_t key_frames = -1, key_drop = -1, key_pos_proj_len = -1, key_type = -1;
    bool key_speaker = false;
    bool valid = false;

    void forget() { *this = ParakeetChunkGraph{}; }
};

struct ParakeetBufferedStream {
    int32_t left_frames = 0, chunk_frames = 0, right_frames = 0;
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t consumed = 0; // stream samples taken by windows
    int64_t context = 0;  // left-context samples of the last window
    int64_t span = 0;     // chunk plus right padding of the last window
    int64_t pending = 0;  // taken but not yet decoded (the last window's right context)
    int64_t samples_dropped = 0; // removed from the front of the stream buffer
    bool started = false;
    int32_t windows = 0;
};

} // namespace transcribe::parakeet
