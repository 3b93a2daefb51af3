// The operations every moonshine_streaming run is built from: padding to whole input frames, the
// encoder over one window or many, the adapter at absolute positions, the key/value cache and greedy
// decoding from it with its token budget. Each returns a transcribe status and logs its failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/model.h"

namespace transcribe::moonshine_streaming {

// A fresh metadata-only compute context of `bytes` in the session; false when it cannot be made.
bool fresh_compute_ctx(MoonshineStreamingSession &s, size_t bytes);

// The session's scheduler over the model's backends, made on first use.
int ensure_scheduler(MoonshineStreamingSession &s, const MoonshineStreamingModel &m);

// Where graphs are allocated, for the scheduler's buffer-growth log.
enum Site {
    kSiteEncoder = 498,
    kSiteAdapter = 728,
    kSiteStep = 1037,
    kSiteCrossKv = 1273,
    kSiteBatchCross = 2169,
    kSiteBatchStep = 2229,
};

// Resets the scheduler and allocates the graph on it (`site` for the buffer-growth log); false when
// the allocation fails.
bool allocate_graph(MoonshineStreamingSession &s, ggml_cgraph *graph, int site);

// Computes the graph with the session's thread count.
bool compute_graph(MoonshineStreamingSession &s, ggml_cgraph *graph);

// The samples followed by zeros up to the next multiple of frame_len (nothing added for frame_len < 1).
std::vector<float> right_pad_pcm(const float *pcm, int64_t n, int32_t frame_len);

// The encoder window in frames from the value of TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW (null:
// unset): a base-10 integer (leading blanks and a sign allowed, anything after the digits ignored) in
// 1..1048576, else 1024.
int32_t encoder_window_frames(const char *value);

// The decode budget for T encoder frames: 6.5 tokens a second of audio plus 24, capped by the
// position limit.
int64_t token_budget(const MoonshineStreamingHParams &hp, int32_t T);

// One encoder graph over n samples (a positive multiple of frame_len): E floats per frame into rows.
int encode_window_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int64_t n,
                          bool dump, std::vector<float> &rows, int32_t &T);

// The encoder over any length, in windows of the configured size with the context the encoder's
// windows need on each side; the rows equal one window's.
int encode_pcm_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int64_t n,
                       bool dump, std::vector<float> &rows, int32_t &T);

// The adapter over n encoder frames at positions first .. first + n - 1: D floats per frame.
int apply_adapter_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const std::vector<float> &rows,
                         int32_t n, int32_t first, bool dump, std::vector<float> &adapted);

// A one-stream cache of cross length T, kept when it already has that shape; its counts reset. With
// `room` (a stream, whose cross length grows) a cache with room for at least T frames is kept too, a
// new one gets room to grow, and the cross rows are laid out at the store's capacity, those of the
// stream's earlier partial decodes kept in place; otherwise the rows are packed and none are kept.
int ensure_kv_cache_for_T(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T,
                          bool room = false);

// Greedy decoding from the start token over a cache whose cross half holds T frames; the result is
// written into the session. `quiet` logs truncation and repetition at debug level. A draft (a likely
// decoding, such as a stream's previous hypothesis) is checked in one pass and only speeds the
// decoding up: the tokens are those of the plain step-by-step decoding.
int decode_from_kv_cache(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T, bool dump,
                         bool quiet, const std::vector<int32_t> *draft = nullptr);

// The self-attention window a batch starts with for a position cap of n_ctx.
int32_t batch_first_window(int32_t n_ctx);

// The position cap of a batch: min(limit, 2048).
int32_t batch_position_cap(const MoonshineStreamingHParams &hp);

} // namespace transcribe::moonshine_streaming
