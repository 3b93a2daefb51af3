// Turning per-utterance work into a session's list of batch results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/session.h"

namespace transcribe {

// Runs fn on each utterance in turn, capturing each result (with its own status) into the session's
// batch results. A null utterance or a count below 1 is recorded with status 1. Returns 0, or 13 when
// the abort callback stops the batch; the truncated flag then summarises every utterance that
// answered 18 or 19.
int run_batch_serial(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const std::function<int(const float *samples, int count)> &fn);

// For one batched encoder output: calls fn(i, encoded + i * stride) for each utterance and captures
// the result, sharing the batch's mel and encode times evenly. Returns 0, or 13 on abort.
int decode_batch_slices(transcribe_session *session, int n, const float *encoded, size_t stride,
                        int64_t encode_total_us, int64_t mel_total_us,
                        const std::function<int(int index, const float *slice)> &fn);

// True (and the session marked aborted) when the session's abort callback asks to stop.
bool abort_requested(SessionCore &session);

} // namespace transcribe
