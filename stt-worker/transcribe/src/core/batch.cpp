/*
 * Runs a batch one item at a time on a single session, copying the session's state into
 * batch_results after each item so the next can overwrite it. One path passes raw samples to a
 * callback; the other hands out slices of an already encoded batch. Both poll for abort between
 * items, so an aborted batch leaves fewer than n entries. Other failures are recorded in the
 * item's status and the batch continues.
 */
#include "core/batch.h"

#include <algorithm>

transcribe_session::ResultSet transcribe_session::capture_result(int status) const {
    ResultSet r;
    r.tokens = tokens;
    r.words = words;
    r.segments = segments;
    r.speaker_segments = speaker_segments;
    r.full_text = full_text;
    r.raw_text = raw_text;
    r.detected_language = detected_language;
    r.returned_timestamp_kind = returned_timestamp_kind;
    r.has_result = has_result;
    r.status = status;
    r.mel_us = mel_us;
    r.encode_us = encode_us;
    r.decode_us = decode_us;
    return r;
}

namespace transcribe {

// Without a callback, nothing can abort. The flag is only raised here, not lowered when the
// callback returns false.
bool abort_requested(SessionCore &session) {
    if (session.abort_callback == nullptr || !session.abort_callback(session.abort_user_data)) return false;
    session.aborted = true;
    return true;
}

namespace {

void start_item(transcribe_session &s) {
    s.clear_result();
    s.truncated = false;
    s.repetition = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
}

} // namespace

int run_batch_serial(transcribe_session *session, const float *const *samples, const int *counts, int n,
                     const std::function<int(const float *, int)> &fn) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Kept outside the session because start_item clears truncated before each item; every later
    // exit writes it back as a batch-wide flag.
    bool any_cut = false;
    for (int i = 0; i < n; ++i) {
        if (abort_requested(*session)) {
            session->truncated = any_cut;
            return TRANSCRIBE_ERR_ABORTED;
        }
        start_item(*session);
        int st = TRANSCRIBE_ERR_INVALID_ARG;
        if (samples != nullptr && counts != nullptr && samples[i] != nullptr && counts[i] >= 1) {
            st = fn(samples[i], counts[i]);
            if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION) any_cut = true;
        }
        // A failed item that still produced a result keeps its partial text along with the error
        // status.
        if (st == TRANSCRIBE_OK || session->has_result) {
            session->batch_results.push_back(session->capture_result(st));
        } else {
            transcribe_session::ResultSet empty;
            empty.status = st;
            session->batch_results.push_back(std::move(empty));
        }
        // Checked after the push, so the interrupted item still has its entry.
        if (st == TRANSCRIBE_ERR_ABORTED) {
            session->truncated = any_cut;
            return TRANSCRIBE_ERR_ABORTED;
        }
    }
    session->truncated = any_cut;
    return TRANSCRIBE_OK;
}

int decode_batch_slices(transcribe_session *session, int n, const float *encoded, size_t stride,
                        int64_t encode_total_us, int64_t mel_total_us,
                        const std::function<int(int, const float *)> &fn) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Batch timings are split evenly, remainder dropped: 1000 us over 3 items gives 333 each.
    const int64_t share = std::max(n, 1);
    for (int i = 0; i < n; ++i) {
        if (abort_requested(*session)) return TRANSCRIBE_ERR_ABORTED;
        session->clear_result();
        // Stride counts floats, not bytes: with stride 1500, item 2 starts at float 3000.
        const float *slice = encoded != nullptr ? encoded + static_cast<size_t>(i) * stride : nullptr;
        const int st = fn(i, slice);
        transcribe_session::ResultSet r = session->capture_result(st);
        r.mel_us = mel_total_us / share;
        r.encode_us = encode_total_us / share;
        session->batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe
