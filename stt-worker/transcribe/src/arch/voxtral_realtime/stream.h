// Streaming for voxtral_realtime: the stream is the left-pad tokens of silence followed by the received
// samples. Each pass recomputes the spectrogram from a few frames before the first new one, runs the
// convolution stem over whole audio tokens with its causal caches carried, the encoder over a key/value
// ring that is compacted when full, and advances the decoder one token per new audio embedding on a
// ring addressed by position modulo its size. Only finalize appends the trailing silence, so the text
// catches up with the audio there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "arch/voxtral_realtime/model.h"
#include "transcribe.h"

namespace transcribe::voxtral_realtime {

inline constexpr int32_t k_enc_ring_slots = 1536;
inline constexpr int32_t k_enc_chunk_frames = 512;
inline constexpr int32_t k_default_interval_ms = 1000;
inline constexpr int32_t k_step_kv_block = 256;

int stream_validate(const transcribe_session *session, const transcribe_run_params *params,
                    const transcribe_stream_params *stream_params);
int stream_begin(transcribe_session *session, const transcribe_run_params *params,
                 const transcribe_stream_params *stream_params);
int stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update);
int stream_finalize(transcribe_session *session, transcribe_stream_update *update);
int stream_reset(transcribe_session *session);
// True only for the stream slot and the kind "VRST".
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);

// The extension's checks; on success `delay` and `interval` (when given) get what the stream runs with.
int resolve_stream_ext(const transcribe_stream_params *sp, const Model &m, int32_t *delay, int32_t *interval);

// The session's one-segment result of the text so far, ending at `end_ms`.
void publish_stream_text(Session &s, const Model &m, std::string text, int64_t end_ms);

// One processing pass over the audio received since the last, up to `total` received samples; `final`
// pads the trailing silence and decodes to the end. A pass the abort callback stopped goes on from
// where it stopped when it is run again with the same `total`.
int stream_process(Session &s, const Model &m, int64_t total, bool final, bool *changed);

// Allocates and computes one graph on the session's scheduler, `set_inputs` filling its inputs in
// between; 0, 7 or 8.
int stream_run_graph(Session &s, const Model &m, ggml_cgraph *graph, const std::function<void()> &set_inputs,
                     int64_t *compute_us);

// Moves the encoder ring's slots w - keep .. w - 1 to 0 .. keep - 1 in every layer.
void compact_enc_ring(Session &s, const Model &m, int32_t keep, int32_t w);

// The decoder ring slots a step graph reads when positions below `stop` are decoded: `stop` rounded
// up to whole blocks of k_step_kv_block, at most the ring's `ring_slots`.
int32_t step_kv_extent(int32_t ring_slots, int32_t stop);

} // namespace transcribe::voxtral_realtime
