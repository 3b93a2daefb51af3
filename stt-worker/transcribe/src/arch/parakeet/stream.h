// Streaming for parakeet. chunked_limited models stream cache-aware: fixed chunks of mel frames run
// through one step of the streaming encoder against per-layer caches, and each chunk's frames are
// decoded at once by the RNN-T decoder carried over from chunk to chunk, so every token is final.
// chunked_limited_with_rc models stream buffered: overlapping windows of left context, chunk and
// right context run through the whole-utterance encoder.
#pragma once

#include <cstdint>

#include "arch/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// The descriptor's stream hooks.
int stream_validate(const transcribe_session *session, const transcribe_run_params *params,
                    const transcribe_stream_params *stream_params);
int stream_begin(transcribe_session *session, const transcribe_run_params *params,
                 const transcribe_stream_params *stream_params);
int stream_feed(transcribe_session *session, const float *samples, int n, transcribe_stream_update *update);
int stream_finalize(transcribe_session *session, transcribe_stream_update *update);
int stream_reset(transcribe_session *session);
// True only for the stream slot with "PKST" on a chunked_limited model or "PKBS" on a
// chunked_limited_with_rc model.
bool accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind);

// The stream's left and right attention context from the model and the "PKST" record.
int resolve_cache_aware_stream_geom(const ParakeetModel &m, const transcribe_stream_params *sp, int32_t &left,
                                    int32_t &right);
// The buffered stream's L, C and R in encoder frames from the model and the "PKBS" record; the
// off-menu notice is logged only when `notice` is set.
int resolve_buffered_stream_geom(const ParakeetModel &m, const transcribe_stream_params *sp, bool notice,
                                 int32_t &left, int32_t &chunk, int32_t &right);

int init_streaming_caches(ParakeetSession &s, const ParakeetModel &m);
void zero_streaming_caches(ParakeetSession &s);
void reset_streaming_decoder_state(ParakeetSession &s, const ParakeetModel &m);

// One chunk step: `window` holds n_mels rows of `frames` floats; `shift` of them are new.
int emit_streaming_chunk(ParakeetSession &s, const ParakeetModel &m, const float *window, int frames, int drop,
                         int shift, const float *spk_mask, const float *bg_mask, int n_mask);
// One buffered window taking `new_samples` more samples of the stream.
int emit_buffered_chunk(ParakeetSession &s, const ParakeetModel &m, int64_t new_samples, bool final,
                        int64_t right_padding);

void rebuild_streaming_result_text(ParakeetSession &s, const ParakeetModel &m);

// The buffered mode's parts of begin, feed and finalize. A feed's part is what one feed whose audio ends
// at stream sample `end` does (every window whose audio is in); the finalize's the last window.
int buffered_stream_begin(ParakeetSession &s, const ParakeetModel &m, const transcribe_stream_params *sp);
int buffered_stream_feed(ParakeetSession &s, const ParakeetModel &m, int64_t end);
int buffered_stream_finalize(ParakeetSession &s, const ParakeetModel &m);

// Shared by both modes: the result rebuilt and counted after the token list grew, and the update.
void publish_stream_tokens(ParakeetSession &s, const ParakeetModel &m);
void fill_stream_update(transcribe_stream_update *u, bool changed, int32_t revision, int64_t received_us,
                        int64_t decoded_us);
int finish_stream(ParakeetSession &s, const ParakeetModel &m, transcribe_stream_update *update);
int64_t stream_received_us(const ParakeetSession &s);

} // namespace transcribe::parakeet
