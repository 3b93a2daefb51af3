// The voice-activity and turn tables of zuzu: sessions that each carry one stream, chunked stepping,
// batched turn steps over many sessions, and the debug trace written at reset.
#include <algorithm>
#include <set>
#include <string>

#include "arch/zuzu/model.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::sava {

namespace {

// Matches the 64 spare slots that stream_reset adds to each attention cache, so a full chunk fits
// beside the window of its first frame without landing on a slot that frame still reads.
constexpr int64_t kChunk = 64;

const Model &model_of(const SessionCore &core) { return static_cast<const Model &>(*core.model); }

std::vector<float> fetch(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Appends the first n columns of a [rows, columns] graph tensor.
void append_columns(std::vector<float> &series, const ggml_tensor *t, int n) {
    // A tensor the graph does not have leaves its series empty, and dump_series then skips it.
    if (t == nullptr) return;
    const std::vector<float> v = fetch(t);
    const size_t rows = static_cast<size_t>(t->ne[0]);
    // ggml stores ne[0] contiguously, so the first n columns are the first rows * n floats. The
    // rest is padding: a one-frame step still runs four columns, and only the first is kept.
    series.insert(series.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rows * static_cast<size_t>(n)));
}

// Has to run between one step and the next, since it reads the host vectors and graph tensors that
// the following step overwrites. It relies on a single-stream graph, where columns 0 to n - 1 are
// the real frames in time order.
void trace_chunk(Stream &s, const Model &m, int n) {
    const StepGraph &sg = s.graph;
    const GraphTensors &g = sg.g;
    DumpTrace &t = s.trace;
    const size_t Mv = static_cast<size_t>(m.hp.mel_values_per_step);
    t.features.insert(t.features.end(), sg.features.begin(), sg.features.begin() + static_cast<std::ptrdiff_t>(Mv * n));
    t.log_energy.insert(t.log_energy.end(), sg.log_energy.begin(), sg.log_energy.begin() + n);
    t.speech_logit.insert(t.speech_logit.end(), sg.speech.begin(), sg.speech.begin() + n);
    // step has already put the no-speech logit into the earliest frames here, so the trace shows
    // what was returned and not the raw network value.
    t.lookahead_logit.insert(t.lookahead_logit.end(), sg.lookahead.begin(), sg.lookahead.begin() + n);
    const size_t R = static_cast<size_t>(m.hp.n_turn_horizons);
    t.turn_logits.insert(t.turn_logits.end(), sg.turn.begin(), sg.turn.begin() + static_cast<std::ptrdiff_t>(R * n));
    append_columns(t.mixer_out, g.mixer_out, n);
    append_columns(t.trunk_norm_out, g.trunk_norm_out, n);
    append_columns(t.vad_hidden, g.vad_hidden, n);
    append_columns(t.turn_speech, g.turn_speech, n);
    append_columns(t.turn_input, g.turn_input, n);
    append_columns(t.turn_embed, g.turn_embed, n);
    append_columns(t.turn_hidden, g.turn_hidden, n);
    const size_t L = g.layer_out.size();
    // Sizes the three per-layer lists on the first chunk. Later chunks have the same layer count,
    // so the resize keeps the collected series and the loop extends them.
    t.layer_mixer_out.resize(L);
    t.layer_out.resize(L);
    t.layer_scan.resize(L);
    for (size_t i = 0; i < L; ++i) {
        append_columns(t.layer_mixer_out[i], g.layer_mixer_out[i], n);
        append_columns(t.layer_out[i], g.layer_out[i], n);
        if (g.layer_scan[i] != nullptr) {
            // The scan's outputs are [P, H, T]: n frames of P * H values.
            const std::vector<float> v = fetch(g.layer_scan[i]);
            const size_t per = static_cast<size_t>(g.layer_scan[i]->ne[0] * g.layer_scan[i]->ne[1]);
            t.layer_scan[i].insert(t.layer_scan[i].end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(per * n));
        }
    }
    // dump_series divides by this count to get the width of each series, so it must grow by
    // exactly the frames appended above.
    t.frames += n;
}

// The second dimension is derived from the length: 240 values over 3 frames are written as {3,
// 80}. The early return also keeps the division away from zero frames.
void dump_series(const char *name, const std::vector<float> &v, int64_t frames, const char *stage) {
    if (v.empty() || frames <= 0) return;
    const int64_t shape[2] = {frames, static_cast<int64_t>(v.size()) / frames};
    debug::dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape, 2, stage);
}

void reset_stream(Stream &s, const SessionCore &core) {
    // A model loaded without its weights has no backend to hold the state.
    if (core.model == nullptr || reject_metadata_only(core.model, "zuzu reset") != 0) return;
    const Model &m = model_of(core);
    // Writes out the finished stream and empties its trace, so frames stepped after the reset
    // begin a new one.
    stream_dump(s, m);
    // The caller gets no status, so a failure is only logged. stream_reset can fail only while the
    // stream has no buffer, which is the condition on which ensure_state tries again.
    if (int st = stream_reset(s, m)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: stream reset failed (status %d); the next step retries it", kTag, st);
    }
}

} // namespace

void stream_dump(Stream &s, const Model &m) {
    (void)m;
    DumpTrace &t = s.trace;
    if (t.frames > 0 && debug::enabled()) {
        const int64_t f = t.frames;
        dump_series("fe.mel", t.features, f, "frontend");
        dump_series("fe.log_energy", t.log_energy, f, "frontend");
        dump_series("mixer.out", t.mixer_out, f, "trunk");
        // The three per-layer lists are resized together in trace_chunk, so the size of one bounds
        // the index into all of them.
        for (size_t i = 0; i < t.layer_out.size(); ++i) {
            dump_series(("trunk." + std::to_string(i) + ".mixer").c_str(), t.layer_mixer_out[i], f, "trunk");
            dump_series(("trunk." + std::to_string(i) + ".out").c_str(), t.layer_out[i], f, "trunk");
            dump_series(("trunk." + std::to_string(i) + ".ssm_state").c_str(), t.layer_scan[i], f, "trunk");
        }
        dump_series("trunk.norm_out", t.trunk_norm_out, f, "trunk");
        dump_series("head.vad.hidden", t.vad_hidden, f, "heads");
        dump_series("head.turn.speech", t.turn_speech, f, "heads");
        dump_series("head.turn.input", t.turn_input, f, "heads");
        dump_series("head.turn.embed", t.turn_embed, f, "heads");
        dump_series("head.turn.hidden", t.turn_hidden, f, "heads");
        dump_series("stream.speech_logit", t.speech_logit, f, "stream");
        dump_series("stream.lookahead_logit", t.lookahead_logit, f, "stream");
        dump_series("zuzu.speech", t.lookahead_logit, f, "output");
        dump_series("zuzu.turn", t.turn_logits, f, "output");
    }
    // Runs even when nothing was written, so a trace never carries over a reset.
    t.clear();
}

// n counts frames, not samples, and is worked off in chunks: 150 frames run as 64, 64 and 22. The
// second chunk reuses the graph of the first, while the third has another length and makes step
// rebuild it. An abort or error part way leaves the earlier chunks in the stream's state and in
// the outputs.
int stream_step(SessionCore &core, Stream &s, const Model &m, const float *pcm, int64_t n, float *turn_out,
                float *vad_out) {
    debug::init();
    // Comes before the length check, so a call with no frames still allocates the state.
    if (int st = ensure_state(s, m)) return st;
    if (n <= 0) return TRANSCRIBE_OK;
    if (pcm == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Stream *streams[1] = {&s};
    SessionCore *cores[1] = {&core};
    for (int64_t off = 0; off < n; off += kChunk) {
        // Polled before each chunk, so a stop request waits at most for the chunk in progress as
        // far as this loop is concerned.
        if (core.abort_callback != nullptr && core.abort_callback(core.abort_user_data) != 0) {
            core.aborted = true;
            return TRANSCRIBE_ERR_ABORTED;
        }
        const int frames = static_cast<int>(std::min(kChunk, n - off));
        // off is in frames, so the sample pointer advances by frame_samples per frame while the
        // outputs advance by one value.
        const float *chunk = pcm + off * m.hp.frame_samples;
        if (int st = step(s.graph, m, streams, cores, 1, frames, core.n_threads, &chunk,
                          turn_out != nullptr ? turn_out + off : nullptr, vad_out != nullptr ? vad_out + off : nullptr)) {
            return st;
        }
        if (debug::enabled()) trace_chunk(s, m, frames);
    }
    return TRANSCRIBE_OK;
}

// Deeper models get smaller groups: 4 layers give 384 / 6 = 64, 10 layers give 32, 30 layers give
// 12. Past 382 layers the division yields 0, which the clamp raises to 1 so that the batch loop
// still advances.
int batch_group_size(int layers) { return std::clamp(384 / (layers + 2), 1, 64); }

// Drops only the graph. The recurrent state and position stay, and because release empties the
// recorded uids, the next step rebuilds the graph and the stream continues where it was.
void VadSession::on_scratch_released() { stream.graph.release(); }

// A turn session can hold two graphs: its own stream's, used by turn_step, and the one for batches
// in which it comes first in a group.
void TurnSession::on_scratch_released() {
    stream.graph.release();
    batch_graph.release();
}

int vad_frame_samples(const transcribe_model *model) { return static_cast<const Model *>(model)->hp.frame_samples; }

transcribe_vad_session *vad_new_session() { return new VadSession(); }

void vad_reset(transcribe_vad_session *session) {
    auto *s = static_cast<VadSession *>(session);
    reset_stream(s->stream, *s);
}

// probs receives one value per frame, taken from the lookahead logit and not from the plain speech
// logit. It may be null only when there are no frames to score.
int vad_score(transcribe_vad_session *session, const float *pcm, int64_t n, float *probs) {
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = reject_metadata_only(session->model, "zuzu vad_score")) return st;
    if (n > 0 && probs == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto *s = static_cast<VadSession *>(session);
    return stream_step(*s, s->stream, model_of(*s), pcm, n, nullptr, probs);
}

// For this many frames after a reset, step returns the fixed no-speech probability in place of the
// network's own.
int vad_lookahead_frames(const transcribe_model *model) {
    return static_cast<const Model *>(model)->hp.lookahead_frames;
}

// Points into the model, so the result must not outlive it.
const TurnInfo *turn_info(const transcribe_model *model) { return &static_cast<const Model *>(model)->turn; }

transcribe_turn_session *turn_new_session() { return new TurnSession(); }

void turn_reset(transcribe_turn_session *session) {
    auto *s = static_cast<TurnSession *>(session);
    reset_stream(s->stream, *s);
}

int turn_step(transcribe_turn_session *session, const float *pcm, int64_t n, float *turn, float *vad) {
    if (session == nullptr || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = reject_metadata_only(session->model, "zuzu turn_step")) return st;
    auto *s = static_cast<TurnSession *>(session);
    return stream_step(*s, s->stream, model_of(*s), pcm, n, turn, vad);
}

// Advances each session by one frame: pcm[i] holds frame_samples samples, and turn[i] and vad[i]
// receive the results. Arguments are checked in full before any stream moves, but an error in a
// later group leaves the earlier groups already advanced.
int turn_step_batch(transcribe_turn_session **sessions, int count, int n_threads, const float *const *pcm,
                    float *turn, float *vad) {
    if (count == 0) return TRANSCRIBE_OK;
    if (count < 0 || sessions == nullptr || pcm == nullptr || turn == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    // Every session runs on the first one's graph, so each must share its model and appear once:
    // another model's state shapes would not fit, and a repeated stream would be written twice.
    std::set<const transcribe_turn_session *> seen;
    const transcribe_model *model = sessions[0] != nullptr ? sessions[0]->model : nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = reject_metadata_only(model, "zuzu turn_step_batch")) return st;
    for (int i = 0; i < count; ++i) {
        if (sessions[i] == nullptr || sessions[i]->model != model || pcm[i] == nullptr) {
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
        if (!seen.insert(sessions[i]).second) return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const Model &m = static_cast<const Model &>(*model);
    debug::init();
    // Tracing needs single-stream graphs, so here the sessions run one after another through
    // stream_step, which records each chunk.
    if (debug::enabled()) {
        for (int i = 0; i < count; ++i) {
            auto *s = static_cast<TurnSession *>(sessions[i]);
            const int32_t saved = s->n_threads;
            // stream_step takes its thread count from the session, so the batch's count is lent to
            // it and put back before the status is looked at.
            s->n_threads = n_threads;
            const int st = stream_step(*s, s->stream, m, pcm[i], 1, turn + i, vad != nullptr ? vad + i : nullptr);
            s->n_threads = saved;
            if (st != 0) return st;
        }
        return TRANSCRIBE_OK;
    }
    // State and abort requests are settled for the whole batch before anything is computed, so an
    // abort here leaves every stream at its old position. step also needs the attention states
    // that ensure_state creates.
    for (int i = 0; i < count; ++i) {
        auto *s = static_cast<TurnSession *>(sessions[i]);
        if (int st = ensure_state(s->stream, m)) return st;
        if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data) != 0) {
            s->aborted = true;
            return TRANSCRIBE_ERR_ABORTED;
        }
    }
    const int g = batch_group_size(static_cast<int>(m.hp.layer_is_mamba.size()));
    std::vector<Stream *> streams;
    std::vector<SessionCore *> cores;
    // With groups of 32, 70 sessions run as 32, 32 and 6.
    for (int i = 0; i < count; i += g) {
        const int n = std::min(g, count - i);
        streams.clear();
        cores.clear();
        for (int j = i; j < i + n; ++j) {
            auto *s = static_cast<TurnSession *>(sessions[j]);
            streams.push_back(&s->stream);
            cores.push_back(s);
        }
        // The group's graph is cached in its first session. It is reused only when the same
        // sessions return in the same order, so callers that keep the order stable avoid a rebuild
        // per call.
        auto *leader = static_cast<TurnSession *>(sessions[i]);
        if (int st = step(leader->batch_graph, m, streams.data(), cores.data(), n, 1, n_threads, pcm + i, turn + i,
                          vad != nullptr ? vad + i : nullptr)) {
            return st;
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::sava
