// Runs each role a loaded model serves once, as a host would through its entries: transcription (with
// speaker decoding where the model offers it, and streamed where asked and the model streams), language
// identification, diarization (whole and streamed), whole-clip turn scoring, and the streaming turn and
// VAD tables. The loader fuzz target and the key sweep use it; statuses are not checked, only that every
// entry returns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/model.h"
#include "core/session.h"
#include "transcribe.h"

namespace tolva::test {

struct RoleRun {
    int samples = 3200;    // clip length at 16 kHz
    float level = -0.5f;   // the constant the clip holds
    int max_checks = 0;    // transcription stops after this many abort checks; 0 runs it whole
    bool asr_stream = false; // also stream the clip through the transcription stream, in 0.1 s pieces
};

namespace role_detail {

inline bool enough_checks(void *user_data) {
    auto *left = static_cast<int *>(user_data);
    return --*left < 0;
}

// One thread: the graphs of a made-up model are tiny, and these runs go side by side. Null when no
// session can be made.
inline transcribe_session *one_thread_session(transcribe_model *model) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session *session = nullptr;
    if (transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK) return session;
    transcribe_session_free(session);
    return nullptr;
}

inline void transcribe_once(transcribe_model *model, const RoleRun &r) {
    transcribe_session *session = one_thread_session(model);
    if (session == nullptr) return;
    int left = r.max_checks;
    if (r.max_checks > 0) transcribe_set_abort_callback(session, enough_checks, &left);
    std::vector<float> audio(static_cast<size_t>(r.samples), r.level);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    // A model that tells speakers apart while it transcribes decodes each speaker.
    if (transcribe_model_supports(model, TRANSCRIBE_FEATURE_DIARIZATION)) rp.diarize = 2;
    transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    (void)transcribe_full_text(session);
    transcribe_session_free(session);
}

// Begun, fed in pieces of 0.1 s and finalized, as a live caption would; a failed step ends the stream.
inline void stream_once(transcribe_model *model, const RoleRun &r) {
    transcribe_session *session = one_thread_session(model);
    if (session == nullptr) return;
    if (transcribe_stream_begin(session, nullptr, nullptr) == TRANSCRIBE_OK) {
        std::vector<float> audio(static_cast<size_t>(r.samples), r.level);
        transcribe_stream_update update;
        transcribe_stream_update_init(&update);
        int st = TRANSCRIBE_OK;
        for (int at = 0; st == TRANSCRIBE_OK && at < r.samples; at += 1600) {
            st = transcribe_stream_feed(session, audio.data() + at, std::min(1600, r.samples - at), &update);
        }
        if (st == TRANSCRIBE_OK) transcribe_stream_finalize(session, &update);
    }
    transcribe_session_free(session);
}

inline void run_langid(transcribe_model *model, const RoleRun &r) {
    transcribe_langid_session_params lp;
    transcribe_langid_session_params_init(&lp);
    lp.n_threads = 1;
    transcribe_langid_session *langid = nullptr;
    if (transcribe_langid_session_init(model, &lp, &langid) != TRANSCRIBE_OK) return;
    std::vector<float> audio(static_cast<size_t>(std::max(r.samples, 8000)), r.level);
    transcribe_langid_run(langid, audio.data(), static_cast<int>(audio.size()), nullptr);
    transcribe_langid_session_free(langid);
}

// Whole, then streamed in two pieces and flushed.
inline void run_diarize(transcribe_model *model, const RoleRun &r) {
    transcribe_diarize_session_params dp;
    transcribe_diarize_session_params_init(&dp);
    dp.n_threads = 1;
    transcribe_diarize_session *s = nullptr;
    if (transcribe_diarize_session_init(model, &dp, &s) != TRANSCRIBE_OK) return;
    std::vector<float> audio(static_cast<size_t>(r.samples), r.level);
    const int n = static_cast<int>(audio.size());
    transcribe_diarize_run(s, audio.data(), n, nullptr);
    if (transcribe_diarize_stream_begin(s, nullptr) == TRANSCRIBE_OK) {
        const int first = std::min(n, 1000);
        transcribe_diarize_stream_feed(s, audio.data(), first);
        transcribe_diarize_stream_feed(s, audio.data() + first, n - first);
        transcribe_diarize_stream_flush(s);
    }
    transcribe_diarize_session_free(s);
}

inline void score_turn_clip(transcribe_model *model, const RoleRun &r) {
    const transcribe::TurnOps *ops = model->arch != nullptr ? model->arch->turn_ops : nullptr;
    const transcribe::TurnInfo *info = ops != nullptr && ops->info != nullptr ? ops->info(model) : nullptr;
    if ((model->roles & TRANSCRIBE_ROLE_TURN) == 0 || info == nullptr || info->step_samples != 0 ||
        info->max_audio_samples <= 0 || ops->new_session == nullptr || ops->score_clip == nullptr)
        return;
    transcribe_turn_session *s = ops->new_session();
    s->model = model;
    s->n_threads = 1;
    std::vector<float> clip(static_cast<size_t>(std::min(info->max_audio_samples, r.samples)), r.level);
    float p_end = 0.0f;
    ops->score_clip(s, clip.data(), static_cast<int64_t>(clip.size()), &p_end);
    delete s;
}

// Two frames through each streaming table, then one batched turn step.
inline void step_streams(transcribe_model *model, const RoleRun &r) {
    const transcribe::VadOps *vad = model->arch != nullptr ? model->arch->vad_ops : nullptr;
    const transcribe::TurnOps *turn = model->arch != nullptr ? model->arch->turn_ops : nullptr;
    const transcribe::TurnInfo *info = turn != nullptr && turn->info != nullptr ? turn->info(model) : nullptr;
    if (info == nullptr || info->step_samples <= 0 || info->step_samples > 16000 || turn->new_session == nullptr ||
        turn->step == nullptr || turn->step_batch == nullptr)
        return;
    std::vector<float> pcm(static_cast<size_t>(info->step_samples) * 2, r.level);
    transcribe_turn_session *s = turn->new_session();
    s->model = model;
    s->n_threads = 1;
    float out[2] = {0.0f, 0.0f}, speech[2] = {0.0f, 0.0f};
    turn->step(s, pcm.data(), 2, out, speech);
    const float *frames[1] = {pcm.data()};
    turn->step_batch(&s, 1, 1, frames, out, nullptr);
    delete s;
    if ((model->roles & TRANSCRIBE_ROLE_VAD) != 0 && vad != nullptr && vad->new_session != nullptr &&
        vad->score != nullptr) {
        transcribe_vad_session *v = vad->new_session();
        v->model = model;
        v->n_threads = 1;
        vad->score(v, pcm.data(), 2, out);
        delete v;
    }
}

} // namespace role_detail

inline void run_every_role(transcribe_model *model, const RoleRun &r) {
    role_detail::transcribe_once(model, r);
    if (r.asr_stream && model->caps.streaming) role_detail::stream_once(model, r);
    role_detail::run_langid(model, r);
    role_detail::run_diarize(model, r);
    role_detail::score_turn_clip(model, r);
    role_detail::step_streams(model, r);
}

} // namespace tolva::test
