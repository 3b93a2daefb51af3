// Diarization sessions: whole-recording runs, streams, and the segment builder behind both.
#include "core/diarize.h"

#include <cmath>
#include <limits>

#include "core/entry.h"
#include "core/ext_check.h"
#include "core/log.h"
#include "core/struct_layout.h"

namespace transcribe {

namespace {

// Halves away from zero.
int64_t round_ms(double frame_ms, int64_t frame) { return std::llround(frame_ms * static_cast<double>(frame)); }

// Covers frames from `from` up to but not including `to`. With 80 ms frames, 3 to 10 gives 240 to
// 800 ms. Speakers are counted from 0 inside and from 1 in the result, which leaves 0 free to mean
// no segment.
SpeakerSegmentEntry segment(double frame_ms, int64_t from, int64_t to, int speaker) {
    SpeakerSegmentEntry e;
    e.t0_ms = round_ms(frame_ms, from);
    e.t1_ms = round_ms(frame_ms, to);
    e.speaker = speaker + 1;
    // No confidence is computed for a segment, and NaN cannot be mistaken for a low score.
    e.confidence = std::numeric_limits<float>::quiet_NaN();
    return e;
}

} // namespace

// Empty vectors are what push takes as "no layout yet", so the next block after a reset may bring
// another speaker count and frame length.
void DiarizeSegmentBuilder::reset() {
    n_speakers = 0;
    frame_ms = 0.0;
    total_frames = 0;
    open_start.clear();
    closed.clear();
}

// Turns probabilities into runs of active frames per speaker. open_start holds the first frame of
// a running run, or -1 when the speaker is silent. Frames are numbered from the start of the
// recording, so a run may cross blocks: with one speaker and 80 ms frames, 0.2 0.9 0.8 opens a run
// at frame 1, and a next block 0.7 0.1 closes it at frame 4, giving 80 to 320 ms. A probability of
// exactly 0.5 is silence.
void DiarizeSegmentBuilder::push(const float *probs, int n_frames, int block_speakers, double block_frame_ms) {
    if (n_frames <= 0 || probs == nullptr) return;
    // The layout is taken from the first block that carries frames: a family may report nothing
    // (not even its speaker count) while it gathers audio.
    if (open_start.empty() && closed.empty()) {
        // Frames dropped here do not advance total_frames. Once the layout is known, a block
        // without speakers does advance it and counts as silence for each of them.
        if (block_speakers <= 0) return;
        n_speakers = block_speakers;
        frame_ms = block_frame_ms;
        open_start.assign(static_cast<size_t>(n_speakers), -1);
        closed.assign(static_cast<size_t>(n_speakers), {});
    }
    // Rows are as wide as the block's own speaker count, which may differ from the first block's.
    // With 2 speakers in the block, speaker 1 of frame 3 is at 3 * 2 + 1 = 7. Speakers beyond the
    // first block's count are ignored.
    const int stride = block_speakers > 0 ? block_speakers : 0;
    for (int i = 0; i < n_frames; ++i) {
        const int64_t g = total_frames + i;
        for (int s = 0; s < n_speakers; ++s) {
            // A speaker the block does not report counts as silent.
            const bool active = s < stride && probs[static_cast<size_t>(i) * stride + s] > 0.5f;
            int64_t &start = open_start[static_cast<size_t>(s)];
            if (active && start < 0) {
                start = g;
            } else if (!active && start >= 0) {
                // g is the first silent frame, so it is the exclusive end of the run.
                closed[static_cast<size_t>(s)].push_back(segment(frame_ms, start, g, s));
                start = -1;
            }
        }
    }
    // Added only after the loop, since g is computed from the count before this block.
    total_frames += n_frames;
}

// Ends the open runs at the last frame seen. A second call adds nothing, because each start is
// back at -1.
void DiarizeSegmentBuilder::close() {
    for (size_t s = 0; s < open_start.size(); ++s) {
        if (open_start[s] < 0) continue;
        closed[s].push_back(segment(frame_ms, open_start[s], total_frames, static_cast<int>(s)));
        open_start[s] = -1;
    }
}

// Appends to `out` without clearing it. The order is by speaker and then by time, not by time
// across speakers.
void DiarizeSegmentBuilder::snapshot(std::vector<SpeakerSegmentEntry> &out) const {
    for (size_t s = 0; s < closed.size(); ++s) {
        out.insert(out.end(), closed[s].begin(), closed[s].end());
        // A run still open is reported as ending at the last frame so far, but the builder is not
        // changed: the next snapshot shows the same run, possibly longer.
        if (s < open_start.size() && open_start[s] >= 0)
            out.push_back(segment(frame_ms, open_start[s], total_frames, static_cast<int>(s)));
    }
}

int64_t DiarizeSegmentBuilder::end_ms() const { return round_ms(frame_ms, total_frames); }

// Runs a whole recording through the stream builder as a single block, so both paths apply the
// same threshold and rounding. Segments are appended to `out`.
void probs_to_segments(const float *probs, int n_frames, int n_speakers, double frame_ms,
                       std::vector<SpeakerSegmentEntry> &out) {
    DiarizeSegmentBuilder b;
    b.push(probs, n_frames, n_speakers, frame_ms);
    b.close();
    b.snapshot(out);
}

namespace {

// The role bit decides: a model without it gets null even if its arch has a diarize table. Callers
// turn null into an unsupported or not implemented status.
const DiarizeOps *diarize_ops_of(const transcribe_model *m) {
    if (m == nullptr || (m->roles & TRANSCRIBE_ROLE_DIARIZE) == 0 || m->arch == nullptr) return nullptr;
    return m->arch->diarize_ops;
}

// A family with only some of the hooks counts as not streaming. The stream functions call begin,
// feed and flush without further null checks because of this.
bool can_stream(const DiarizeOps *ops) {
    return ops != nullptr && ops->stream_begin != nullptr && ops->stream_feed != nullptr &&
           ops->stream_flush != nullptr && ops->stream_reset != nullptr;
}

// A single NaN or infinity refuses the whole buffer before the family sees it. True for n = 0.
bool all_finite(const float *samples, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(samples[i])) return false;
    return true;
}

// A block must hold n_frames x n_speakers values; anything else is the family's fault and would be
// read out of bounds.
int check_block(const DiarizeProbs &p, const char *entry) {
    // The sign checks come before the casts to size_t, where a negative count would turn into a
    // huge one. 100 frames of 4 speakers need at least 400 values; extra values are accepted, and
    // so is a block without frames.
    const bool ok = p.n_frames >= 0 && p.n_speakers >= 0 && std::isfinite(p.frame_ms) && p.frame_ms >= 0.0 &&
                    p.probs.size() >= static_cast<size_t>(p.n_frames) * static_cast<size_t>(p.n_speakers);
    if (ok) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: family returned %zu probabilities for %d frames x %d speakers", entry,
            p.probs.size(), p.n_frames, p.n_speakers);
    return TRANSCRIBE_ERR_BACKEND;
}

void zero_times(SessionCore &s) { s.mel_us = s.encode_us = s.decode_us = 0; }

// Leaves segments and duration_ms alone, so the result of a finished stream can still be read
// after its bookkeeping is gone.
void clear_stream_bookkeeping(transcribe_diarize_session &s) {
    s.flushing = false;
    s.samples_fed = 0;
    s.builder.reset();
    s.kept_blocks.clear();
}

// Ends a running stream (the family forgets it) and clears the bookkeeping.
void end_stream(transcribe_diarize_session &s, const DiarizeOps *ops) {
    if (s.streaming) {
        // Cleared before the hook runs, so that a throwing stream_reset does not leave the session
        // marked as streaming.
        s.streaming = false;
        if (ops != nullptr && ops->stream_reset != nullptr) ops->stream_reset(&s);
    }
    clear_stream_bookkeeping(s);
}

// What a failed stream call leaves: no segments, no stream.
void tear_down(transcribe_diarize_session &s, const DiarizeOps *ops, const char *entry) {
    // The results are cleared before the family's hook is called, so they are gone even if that
    // hook throws.
    s.segments.clear();
    s.duration_ms = 0;
    zero_times(s);
    guarded_teardown(entry, [&] { end_stream(s, ops); });
}

// Calls a stream hook; a failure or a throw tears the stream down. Throws are reported under `entry`.
// A stop asked by the abort callback does not: the family keeps the audio and the steps it made, and
// the next feed or flush goes on from there.
template <typename F> int stream_call(transcribe_diarize_session &s, const DiarizeOps *ops, const char *entry, F &&hook) {
    const int st = guarded(entry, hook);
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) tear_down(s, ops, entry);
    return st;
}

// Parameters and extension, shared by run and stream begin.
int take_params(const transcribe_diarize_session &s, const DiarizeOps *ops, const transcribe_diarize_params *in,
                transcribe_diarize_params &p) {
    // The defaults have to be in place before the caller's struct is read.
    transcribe_diarize_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinDiarizeParams, p)) return st;
    if (p.ext == nullptr) return TRANSCRIBE_OK;
    // The kind is checked before run_validate, so the family's validator is not handed an
    // extension meant for something else. A family without a validator accepts the extension on
    // its kind alone. `ops` must not be null here.
    if (int st = check_ext_kind(s.model, p.ext, TRANSCRIBE_EXT_SLOT_DIARIZE)) return st;
    if (ops->run_validate != nullptr) return ops->run_validate(&p);
    return TRANSCRIBE_OK;
}

// Rebuilds the whole list instead of appending, because a run that was open at the last snapshot
// may have grown or closed since. The duration is that of the frames reported so far, which can
// lag behind the audio fed.
void publish_delta(transcribe_diarize_session &s, const DiarizeProbs &block) {
    s.builder.push(block.probs.data(), block.n_frames, block.n_speakers, block.frame_ms);
    s.segments.clear();
    s.builder.snapshot(s.segments);
    s.duration_ms = s.builder.end_ms();
}

int diarize_run(transcribe_diarize_session *s, const float *samples, int n, const transcribe_diarize_params *in) {
    if (s == nullptr || samples == nullptr || n <= 0 || !all_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARG;
    const DiarizeOps *ops = diarize_ops_of(s->model);
    if (ops == nullptr || ops->run == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    transcribe_diarize_params p;
    // Checked before anything is cleared, so a refused run leaves the earlier segments and a
    // running stream as they were.
    if (int st = take_params(*s, ops, in, p)) return st;

    s->segments.clear();
    s->duration_ms = 0;
    zero_times(*s);
    // A run and a stream share the session, so a running stream is ended here and cannot be fed
    // afterwards.
    end_stream(*s, ops);

    // A destructor, so the scratch memory is released on each return below and also when the
    // family throws.
    struct ScratchRelease {
        SessionCore &s;
        ~ScratchRelease() { guarded_teardown("transcribe_diarize_run", [&] { s.release_scratch(); }); }
    } release{*s};
    DiarizeProbs probs;
    // On failure the segment list stays empty, as it was cleared above.
    if (int st = ops->run(s, samples, n, &p, probs)) return st;
    if (int st = check_block(probs, "transcribe_diarize_run")) return st;
    probs_to_segments(probs.probs.data(), probs.n_frames, probs.n_speakers, probs.frame_ms, s->segments);
    // 16 samples make a millisecond at 16 kHz. The length comes from the audio and not from the
    // frames: 16007 samples give 1000 ms.
    s->duration_ms = n / 16;
    return TRANSCRIBE_OK;
}

int stream_begin(transcribe_diarize_session *s, const transcribe_diarize_params *in) {
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const DiarizeOps *ops = diarize_ops_of(s->model);
    if (!can_stream(ops)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    transcribe_diarize_params p;
    // Unlike in diarize_run, a refusal here also ends a running stream and drops its segments.
    if (int st = take_params(*s, ops, in, p)) {
        // A refused begin ends a stream that was running, as every failed stream call does.
        if (s->streaming) tear_down(*s, ops, "transcribe_diarize_stream_begin");
        return st;
    }
    s->segments.clear();
    s->duration_ms = 0;
    zero_times(*s);
    // The old stream goes before the new one starts, so the family's stream_reset cannot wipe out
    // what stream_begin sets up.
    end_stream(*s, ops);
    // Set before the hook: if stream_begin fails or throws, the teardown still sees a stream and
    // calls the family's stream_reset to drop what was half made.
    s->streaming = true;
    return stream_call(*s, ops, "transcribe_diarize_stream_begin", [&] { return ops->stream_begin(s, &p); });
}

// Adds audio to a running stream and publishes the segments known so far. A call with n = 0 is
// valid, even with null samples, and still reaches the family.
int stream_feed(transcribe_diarize_session *s, const float *samples, int n) {
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const DiarizeOps *ops = diarize_ops_of(s->model);
    // Refused audio ends the stream: going on would splice the audio around the refused piece.
    if (n < 0 || (samples == nullptr && n > 0) || (n > 0 && !all_finite(samples, n))) {
        if (s->streaming) tear_down(*s, ops, "transcribe_diarize_stream_feed");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (!can_stream(ops)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // After a stopped flush the family may have padded the end of its audio: only flush goes on.
    if (!s->streaming || s->flushing) return TRANSCRIBE_ERR_INVALID_ARG;
    // Timings are per call, so those of the previous feed are dropped.
    zero_times(*s);
    return stream_call(*s, ops, "transcribe_diarize_stream_feed", [&]() -> int {
        DiarizeProbs block;
        const int st = ops->stream_feed(s, samples, n, block);
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) return st;
        // A stopped feed has kept its samples, and the frames that became final before the stop are
        // published as any others; the rest come with the next feed or the flush.
        s->samples_fed += n;
        // Returned from inside the hook so that stream_call sees the failure and tears the stream
        // down.
        if (int bad = check_block(block, "transcribe_diarize_stream_feed")) return bad;
        publish_delta(*s, block);
        // The status of a stopped feed is passed on although its segments were published, so the
        // caller learns of the stop. The samples must not be fed again, as the family has kept
        // them.
        return st;
    });
}

// Ends the stream and leaves its final segments to be read. After a stop it may be called again,
// because flushing blocks only further feeds.
int stream_flush(transcribe_diarize_session *s) {
    if (s == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const DiarizeOps *ops = diarize_ops_of(s->model);
    if (!can_stream(ops)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (!s->streaming) return TRANSCRIBE_ERR_INVALID_ARG;
    zero_times(*s);
    return stream_call(*s, ops, "transcribe_diarize_stream_flush", [&]() -> int {
        DiarizeProbs block;
        const int st = ops->stream_flush(s, block);
        // Other failures leave before the block is looked at, as its contents mean nothing then.
        if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) return st;
        if (int bad = check_block(block, "transcribe_diarize_stream_flush")) return bad;
        if (st == TRANSCRIBE_ERR_ABORTED) {
            // The stream stays open for the flush to be called again.
            s->flushing = true;
            publish_delta(*s, block);
            return st;
        }
        // The last block has to go in before close, so that runs reaching the end of the audio get
        // the final frame as their end.
        s->builder.push(block.probs.data(), block.n_frames, block.n_speakers, block.frame_ms);
        s->builder.close();
        s->segments.clear();
        s->builder.snapshot(s->segments);
        // Replaces the frame-based duration of the feeds with the length of the audio: 32000
        // samples fed give 2000 ms.
        s->duration_ms = s->samples_fed / 16;
        // Comes last because it resets samples_fed and the builder, both read just above.
        end_stream(*s, ops);
        return TRANSCRIBE_OK;
    });
}

int session_init(transcribe_model *model, const transcribe_diarize_session_params *in,
                 transcribe_diarize_session **out) {
    // `out` is set to null before the other checks, so a failed init leaves the caller with null
    // and not with an old pointer.
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const DiarizeOps *ops = diarize_ops_of(model);
    if (ops == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    if (int st = reject_metadata_only(model, "transcribe_diarize_session_init")) return st;
    transcribe_diarize_session_params p;
    transcribe_diarize_session_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinDiarizeSessionParams, p)) return st;
    if (p.n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (ops->new_session == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    transcribe_diarize_session *s = ops->new_session();
    if (s == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // Later calls find the family's hooks through this pointer, so the model has to outlive the
    // session.
    s->model = model;
    s->n_threads = p.n_threads;
    *out = s;
    return TRANSCRIBE_OK;
}


} // namespace
} // namespace transcribe

using namespace transcribe;

extern "C" {

int transcribe_diarize_get_info(const transcribe_model *model, transcribe_diarize_info *out) {
    return guarded("transcribe_diarize_get_info", [&]() -> int {
        if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        if (int st = check_output_struct(out, layout::kMinDiarizeInfo)) return st;
        const DiarizeOps *ops = diarize_ops_of(model);
        if (ops == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
        transcribe_diarize_info info{};
        info.sample_rate = 16000;
        // 0 means that the family does not state a limit.
        info.max_speakers = ops->max_speakers != nullptr ? ops->max_speakers(model) : 0;
        // The same test that the stream calls use, so a model reported as streaming is not refused
        // by them as not implemented.
        info.streaming = can_stream(ops) ? 1 : 0;
        write_output_struct(out, info);
        return TRANSCRIBE_OK;
    });
}

int transcribe_diarize_session_init(transcribe_model *model, const transcribe_diarize_session_params *params,
                                    transcribe_diarize_session **out) {
    return guarded("transcribe_diarize_session_init", [&] { return session_init(model, params, out); });
}

void transcribe_diarize_session_free(transcribe_diarize_session *session) {
    if (session == nullptr) return;
    guarded_teardown("transcribe_diarize_session_free", [&] { delete session; });
}

void transcribe_diarize_set_abort_callback(transcribe_diarize_session *session, transcribe_abort_callback callback,
                                           void *user_data) {
    if (session == nullptr) return;
    // Both values are stored as given and stay until replaced, so user_data must remain valid
    // while the session can still call the callback.
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

int transcribe_diarize_run(transcribe_diarize_session *session, const float *samples, int n,
                           const transcribe_diarize_params *params) {
    return guarded("transcribe_diarize_run", [&] { return diarize_run(session, samples, n, params); });
}

int transcribe_diarize_stream_begin(transcribe_diarize_session *session, const transcribe_diarize_params *params) {
    return guarded("transcribe_diarize_stream_begin", [&] { return stream_begin(session, params); });
}

int transcribe_diarize_stream_feed(transcribe_diarize_session *session, const float *samples, int n) {
    return guarded("transcribe_diarize_stream_feed", [&] { return stream_feed(session, samples, n); });
}

int transcribe_diarize_stream_flush(transcribe_diarize_session *session) {
    return guarded("transcribe_diarize_stream_flush", [&] { return stream_flush(session); });
}

// Abandons a stream without flushing it. Segments and duration already published stay readable
// until the next run or begin; without a running stream nothing happens.
void transcribe_diarize_stream_reset(transcribe_diarize_session *session) {
    if (session == nullptr || !session->streaming) return;
    guarded_teardown("transcribe_diarize_stream_reset", [&] { end_stream(*session, diarize_ops_of(session->model)); });
}

int transcribe_diarize_n_segments(const transcribe_diarize_session *session) {
    return session != nullptr ? static_cast<int>(session->segments.size()) : 0;
}

int transcribe_diarize_get_segment(const transcribe_diarize_session *session, int index,
                                   transcribe_speaker_segment *out) {
    if (int st = check_output_struct(out, layout::kMinSpeakerSegment)) return st;
    // A null session or an index out of range is not an error: the caller gets OK and a zeroed
    // segment. Its speaker 0 sets it apart, as real speakers start at 1.
    transcribe_speaker_segment local{};
    if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->segments.size()) {
        const SpeakerSegmentEntry &e = session->segments[static_cast<size_t>(index)];
        local.t0_ms = e.t0_ms;
        local.t1_ms = e.t1_ms;
        local.speaker = e.speaker;
        local.confidence = e.confidence;
    }
    write_output_struct(out, local);
    return TRANSCRIBE_OK;
}

int transcribe_diarize_get_result(const transcribe_diarize_session *session, transcribe_diarize_result *out) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_output_struct(out, layout::kMinDiarizeResult)) return st;
    transcribe_diarize_result r{};
    // After a run or a completed flush this is the length of the audio; between feeds it is the
    // end of the last reported frame, and after a failed stream call it is 0.
    r.duration_ms = session->duration_ms;
    r.n_segments = static_cast<int32_t>(session->segments.size());
    write_output_struct(out, r);
    return TRANSCRIBE_OK;
}

int transcribe_diarize_get_timings(const transcribe_diarize_session *session, transcribe_timings *out) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_output_struct(out, layout::kMinTimings)) return st;
    transcribe_timings t{};
    // Loading belongs to the model and is the same for its sessions; the other times are from the
    // session's latest call that reset them.
    t.load_ms = session->model != nullptr ? ms(session->model->load_time_us) : 0.0f;
    t.mel_ms = ms(session->mel_us);
    t.encode_ms = ms(session->encode_us);
    t.decode_ms = ms(session->decode_us);
    write_output_struct(out, t);
    return TRANSCRIBE_OK;
}

} // extern "C"
