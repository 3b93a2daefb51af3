// Streaming for moonshine_streaming: frames are committed as soon as their right context has
// arrived, encoded in slices that carry just the context the encoder's windows and convolutions need,
// adapted at their absolute positions and projected once to cross-attention keys and values kept on
// the host per layer. From time to time the whole transcript is decoded again over all committed
// frames; the part the last few hypotheses agree on is committed.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/model.h"

namespace transcribe::moonshine_streaming {

// The descriptor's stream hooks.
int stream_validate(const transcribe_session *session, const transcribe_run_params *params,
                    const transcribe_stream_params *stream_params);
int stream_begin(transcribe_session *session, const transcribe_run_params *params,
                 const transcribe_stream_params *stream_params);
int stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update);
int stream_finalize(transcribe_session *session, transcribe_stream_update *update);
int stream_reset(transcribe_session *session);
// True only for the stream slot and the kind "MSST".
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);

// Least committed frames between two partial decodes for an interval in ms: the interval in encoder
// frames, rounded up, at least 1.
int32_t partial_interval_frames(int64_t interval_ms, int32_t frame_len);

// Commits the new frames [c, d), which follow the committed ones: the encoder continues from its kept
// state over the samples up to frame b (the slice [a, b) names what a whole-slice pass would need,
// with up to the convolutions' context before a, and must still be buffered), and the new frames are
// adapted at their positions, projected and appended to the host key and value rows. Before the end
// of the audio (`at_end` false) b is d plus the right context; at the end b is the last whole frame.
int flush_stable_frames(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t a, int32_t b,
                        int32_t c, int32_t d, bool at_end = false);

// One encoder step over the buffered samples up to frame b: the next state and the final-normed rows
// of the last layer's new frames (those after the committed ones). The session's state is unchanged.
int encode_stream_step(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t b, bool at_end,
                       StreamEncoderState &next, std::vector<float> &rows);

// Projects n adapted frames to every decoder layer's cross keys and values and appends them.
int project_cross_kv_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                            const std::vector<float> &adapted, int32_t n, std::vector<std::vector<float>> &k_rows,
                            std::vector<std::vector<float>> &v_rows);

// Decodes the whole transcript again over every committed frame.
int decode_partial(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool dump, bool quiet);

// How many leading tokens of the newest hypothesis the last few hypotheses (the stream's agreement
// window, 0 meaning 3) share; with a window of 1 every token.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession &s, const std::vector<int32_t> &ids);

std::vector<int32_t> token_ids_from_rows(const std::vector<transcribe_session::TokenEntry> &tokens);

} // namespace transcribe::moonshine_streaming
