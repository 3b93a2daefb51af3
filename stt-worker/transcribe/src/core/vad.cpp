// The in-process voice-activity interface: role sessions made as the core makes every role session
// (role bit and table checked, the family's new_session, the model bound), then reset.
#include "transcribe_vad.hpp"

#include <cmath>
#include <cstdint>

#include "core/entry.h"
#include "core/log.h"
#include "core/model.h"
#include "core/session.h"

namespace transcribe::vad {

namespace {

const VadOps *ops_of(const transcribe_model *model) {
    if (model == nullptr || (model->roles & TRANSCRIBE_ROLE_VAD) == 0 || model->arch == nullptr) return nullptr;
    return model->arch->vad_ops;
}

} // namespace

int load_model(const char *path, const transcribe_model_load_params *params, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    transcribe_model *model = nullptr;
    if (int st = transcribe_model_load_file(path, params, &model)) return st;
    if (ops_of(model) == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe::vad::load_model: %s serves no voice-activity role", path);
        transcribe_model_free(model);
        return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    }
    *out = model;
    return TRANSCRIBE_OK;
}

int frame_samples(const transcribe_model *model) {
    const VadOps *ops = ops_of(model);
    return ops != nullptr && ops->frame_samples != nullptr ? ops->frame_samples(model) : 0;
}

int session_new(transcribe_model *model, int32_t n_threads, transcribe_vad_session **out) {
    return guarded("transcribe::vad::session_new", [&]() -> int {
        if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        *out = nullptr;
        if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        const VadOps *ops = ops_of(model);
        if (ops == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
        if (int st = reject_metadata_only(model, "transcribe::vad::session_new")) return st;
        if (ops->new_session == nullptr || ops->reset == nullptr || ops->score == nullptr) {
            return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
        }
        transcribe_vad_session *s = ops->new_session();
        if (s == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        s->model = model;
        s->n_threads = n_threads < 1 ? 0 : n_threads;
        ops->reset(s);
        *out = s;
        return TRANSCRIBE_OK;
    });
}

void session_free(transcribe_vad_session *session) {
    if (session == nullptr) return;
    guarded_teardown("transcribe::vad::session_free", [&] { delete session; });
}

void set_abort_callback(transcribe_vad_session *session, transcribe_abort_callback callback, void *user_data) {
    if (session == nullptr) return;
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

void reset(transcribe_vad_session *session) {
    if (session == nullptr) return;
    const VadOps *ops = ops_of(session->model);
    if (ops == nullptr) return;
    guarded("transcribe::vad::reset", [&] {
        ops->reset(session);
        return TRANSCRIBE_OK;
    });
}

int score(transcribe_vad_session *session, const float *pcm, int64_t n, float *probs) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const VadOps *ops = ops_of(session->model);
    if (ops == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const int st = guarded("transcribe::vad::score", [&]() -> int {
        if (n < 0 || (n > 0 && (pcm == nullptr || probs == nullptr))) return TRANSCRIBE_ERR_INVALID_ARG;
        // A non-finite sample would stay in the carried state and spoil every later frame.
        const int64_t fs = ops->frame_samples != nullptr ? ops->frame_samples(session->model) : 0;
        if (fs < 0 || (fs > 0 && n > INT64_MAX / fs)) return TRANSCRIBE_ERR_INVALID_ARG;
        const int64_t count = n * fs;
        for (int64_t i = 0; i < count; ++i)
            if (!std::isfinite(pcm[i])) return TRANSCRIBE_ERR_INVALID_ARG;
        return ops->score(session, pcm, n, probs);
    });
    // A stop asked by the callback falls between blocks of frames, so the stream stands where its last
    // scored frame left it and the caller goes on from the next one. Every other failure ends the
    // stream: the state goes back to the start rather than carrying a partial step or a gap in the
    // audio into the next call.
    if (st != TRANSCRIBE_OK && st != TRANSCRIBE_ERR_ABORTED) reset(session);
    return st;
}

} // namespace transcribe::vad
