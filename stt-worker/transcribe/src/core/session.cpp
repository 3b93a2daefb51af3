// Speech sessions: creation and release, result getters, timings and limits.
#include "core/session.h"

#include <cstring>

#include "core/entry.h"
#include "core/result_fill.h"
#include "core/scratch.h"
#include "core/struct_layout.h"

namespace transcribe {

// The scheduler works on the backends, so it must be freed before them.
SessionCore::~SessionCore() {
    release_compute_scratch(sched, compute_ctx);
    release_backends();
}

void SessionCore::release_backends() {
    // Freed in the reverse of their order in the list. Clearing the list afterwards keeps the
    // destructor from freeing them again if this was called earlier.
    for (auto it = backends.rbegin(); it != backends.rend(); ++it) safe_backend_free(*it);
    backends.clear();
}

// Keeps the backends, so the session can run again. The hook is called once sched and compute_ctx
// are null; the destructor frees the same two without it.
void SessionCore::release_scratch() {
    release_compute_scratch(sched, compute_ctx);
    on_scratch_released();
}

} // namespace transcribe

// Ends the life of the strings handed out by the getters. The aborted, truncated and repetition
// flags, the timings and the batch results are not touched; run_one_inner and transcribe_run reset
// those themselves.
void transcribe_session::clear_result() {
    tokens.clear();
    words.clear();
    segments.clear();
    speaker_segments.clear();
    full_text.clear();
    raw_text.clear();
    detected_language.clear();
    committed_text.clear();
    tentative_text.clear();
    hypothesis_history.clear();
    // From here on the getters answer with empty text, zero counts and zeroed entries until a new
    // result is stored.
    has_result = false;
    returned_timestamp_kind = 0;
    n_committed_segments = 0;
    n_committed_words = 0;
    n_committed_tokens = 0;
    stream_audio_us = 0;
    stream_committed_audio_us = 0;
    committed_length = 0;
}

namespace {

using transcribe::guarded;

int session_init(transcribe_model *model, const transcribe_session_params *in, transcribe_session **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    // out is already null at this point, so a refused call never leaves the caller with a stale
    // pointer.
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    if (int st = transcribe::reject_metadata_only(model, "transcribe_session_init")) return st;

    transcribe_session_params params;
    transcribe_session_params_init(&params);
    if (in != nullptr) {
        // The size must be checked before the other fields are read, since a shorter struct does
        // not hold them.
        if (in->struct_size < transcribe::layout::kMinSessionParams) return TRANSCRIBE_ERR_STRUCT_SIZE;
        params.n_threads = in->n_threads;
        params.kv_type = in->kv_type;
        // n_ctx exists only for callers whose struct reaches it.
        params.n_ctx = in->struct_size >= transcribe::layout::kSessionParamsNCtx ? in->n_ctx : 0;
        // Keeps the caller's own size, so init_context does not see the size of the full struct.
        params.struct_size = in->struct_size;
    }
    if (params.n_threads < 0 || params.kv_type > 2 || params.n_ctx < 0) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (model->arch == nullptr || model->arch->init_context == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const int st = model->arch->init_context(model, &params, out);
    // The family's hook may fail after it has created a session; that one is deleted so that a
    // failure never hands one out.
    if (st != TRANSCRIBE_OK && *out != nullptr) {
        delete *out;
        *out = nullptr;
    }
    return st;
}

bool has_result(const transcribe_session *s) { return s != nullptr && s->has_result; }

// Shared body of the entry getters. The entry is put together in a full-size local, not straight
// in out, which is only checked against a minimum size.
template <typename T, typename Fill>
int get_entry(const transcribe_session *s, int index, T *out, size_t minimum, size_t count, Fill fill) {
    if (int st = transcribe::check_output_struct(out, minimum)) return st;
    T local{};
    // A missing result or an index out of range is no error: asking for index 5 of 3 entries gives
    // a zeroed entry and TRANSCRIBE_OK.
    if (has_result(s) && index >= 0 && static_cast<size_t>(index) < count) fill(local, static_cast<size_t>(index));
    transcribe::write_output_struct(out, local);
    return TRANSCRIBE_OK;
}


} // namespace

extern "C" {

int transcribe_session_init(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    const int st = guarded("transcribe_session_init", [&] { return session_init(model, params, out); });
    // session_init cleans up after a plain failure itself; this covers a failing status that
    // arrives with a session already stored in out.
    if (st != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
        transcribe_session_free(*out);
        *out = nullptr;
    }
    return st;
}

// Loads a model and opens a session that owns it. Until ownership passes, the local pointer holds
// the model, so each failure on the way ends in the release at the bottom.
int transcribe_open(const char *path, const transcribe_model_load_params *load_params,
                    const transcribe_session_params *session_params, transcribe_session **out) {
    transcribe_model *model = nullptr;
    const int st = guarded("transcribe_open", [&]() -> int {
        if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        *out = nullptr;
        if (int s = transcribe_model_load_file(path, load_params, &model)) return s;
        if (int s = transcribe_session_init(model, session_params, out)) return s;
        (*out)->owns_model = true;
        model = nullptr; // the session owns it now
        return TRANSCRIBE_OK;
    });
    if (st != TRANSCRIBE_OK) {
        if (out != nullptr && *out != nullptr) {
            transcribe_session_free(*out);
            *out = nullptr;
        }
    }
    // After success the pointer is null. After a failed session init it still holds the loaded
    // model, which is released here.
    transcribe_model_free(model);
    return st;
}

// Deletes the session and, if it came from transcribe_open, its model as well; otherwise the model
// stays with the caller.
void transcribe_session_free(transcribe_session *session) {
    if (session == nullptr) return;
    transcribe_model *owned = nullptr;
    transcribe::guarded_teardown("transcribe_session_free", [&] {
        // Must be read before the delete, because the session's fields are gone afterwards.
        owned = session->owns_model ? session->model : nullptr;
        delete session;
    });
    // The model goes last, as the session points to it, and in a guarded step of its own, apart
    // from the session's teardown.
    transcribe::guarded_teardown("transcribe_session_free", [&] { delete owned; });
}

void transcribe_close(transcribe_session *session) { transcribe_session_free(session); }

transcribe_model *transcribe_get_model(const transcribe_session *session) {
    return session == nullptr ? nullptr : session->model;
}

// user_data is only stored, never freed here, so the caller must keep it alive while the callback
// may be called.
void transcribe_set_abort_callback(transcribe_session *session, transcribe_abort_callback callback, void *user_data) {
    if (session == nullptr) return;
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

// Does not ask for has_result, so the flag can be read even after a run that left no result.
bool transcribe_was_aborted(const transcribe_session *session) { return session != nullptr && session->aborted; }
bool transcribe_was_truncated(const transcribe_session *session) { return session != nullptr && session->truncated; }

// Never returns null. The text belongs to the session and holds until the result is cleared or
// changed, or the session is freed.
const char *transcribe_full_text(const transcribe_session *session) {
    return has_result(session) ? session->full_text.c_str() : "";
}

const char *transcribe_raw_text(const transcribe_session *session) {
    return has_result(session) ? session->raw_text.c_str() : "";
}

const char *transcribe_detected_language(const transcribe_session *session) {
    return has_result(session) ? session->detected_language.c_str() : "";
}

int transcribe_returned_timestamp_kind(const transcribe_session *session) {
    return has_result(session) ? session->returned_timestamp_kind : 0;
}

int transcribe_n_segments(const transcribe_session *s) { return has_result(s) ? static_cast<int>(s->segments.size()) : 0; }
int transcribe_n_words(const transcribe_session *s) { return has_result(s) ? static_cast<int>(s->words.size()) : 0; }
int transcribe_n_tokens(const transcribe_session *s) { return has_result(s) ? static_cast<int>(s->tokens.size()) : 0; }
int transcribe_n_speaker_segments(const transcribe_session *s) {
    return has_result(s) ? static_cast<int>(s->speaker_segments.size()) : 0;
}

// The count is worked out before get_entry can test s, hence the null test here. The lambda reads
// s only after has_result has confirmed it.
int transcribe_get_segment(const transcribe_session *s, int index, transcribe_segment *out) {
    return get_entry(s, index, out, transcribe::layout::kMinSegment, s ? s->segments.size() : 0,
                     [&](transcribe_segment &o, size_t i) { transcribe::fill(o, s->segments[i]); });
}

int transcribe_get_word(const transcribe_session *s, int index, transcribe_word *out) {
    return get_entry(s, index, out, transcribe::layout::kMinWord, s ? s->words.size() : 0,
                     [&](transcribe_word &o, size_t i) { transcribe::fill(o, s->words[i]); });
}

int transcribe_get_token(const transcribe_session *s, int index, transcribe_token *out) {
    return get_entry(s, index, out, transcribe::layout::kMinToken, s ? s->tokens.size() : 0,
                     [&](transcribe_token &o, size_t i) { transcribe::fill(o, s->tokens[i]); });
}

int transcribe_get_speaker_segment(const transcribe_session *s, int index, transcribe_speaker_segment *out) {
    return get_entry(s, index, out, transcribe::layout::kMinSpeakerSegment, s ? s->speaker_segments.size() : 0,
                     [&](transcribe_speaker_segment &o, size_t i) { transcribe::fill(o, s->speaker_segments[i]); });
}

// A null session is an error here, unlike in the entry getters, and no result is needed.
int transcribe_get_timings(const transcribe_session *session, transcribe_timings *out) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = transcribe::check_output_struct(out, transcribe::layout::kMinTimings)) return st;
    using transcribe::ms;
    transcribe_timings t{};
    // The load time belongs to the model, so transcribe_reset_timings leaves it alone.
    t.load_ms = session->model != nullptr ? ms(session->model->load_time_us) : 0.0f;
    t.mel_ms = ms(session->mel_us);
    t.encode_ms = ms(session->encode_us);
    t.decode_ms = ms(session->decode_us);
    transcribe::write_output_struct(out, t);
    return TRANSCRIBE_OK;
}

void transcribe_print_timings(const transcribe_session *session) {
    if (session == nullptr) return;
    using transcribe::ms;
    const float load = session->model != nullptr ? ms(session->model->load_time_us) : 0.0f;
    transcribe::log_msg(TRANSCRIBE_LOG_INFO, "timings: load=%.2f ms  mel=%.2f ms  encode=%.2f ms  decode=%.2f ms",
                        static_cast<double>(load), static_cast<double>(ms(session->mel_us)),
                        static_cast<double>(ms(session->encode_us)), static_cast<double>(ms(session->decode_us)));
}

void transcribe_reset_timings(transcribe_session *session) {
    if (session == nullptr) return;
    session->mel_us = session->encode_us = session->decode_us = 0;
}

int transcribe_session_get_limits(const transcribe_session *session, transcribe_session_limits *out) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = transcribe::check_output_struct(out, transcribe::layout::kMinSessionLimits)) return st;
    transcribe_session_limits lim{};
    const transcribe_model *m = session->model;
    // Without known context limits only the model's general audio limit is reported; n_ctx and
    // kv_bytes stay 0.
    if (m == nullptr || !m->ctx_limits_known || m->max_n_ctx < 1) {
        lim.max_audio_ms = m != nullptr ? m->caps.max_audio_ms : 0;
    } else {
        // The session may lower the model's maximum but not raise it: with a maximum of 4096, 1024
        // gives 1024, while 0 and 8192 both give 4096.
        lim.n_ctx = (session->n_ctx >= 1 && session->n_ctx < m->max_n_ctx) ? session->n_ctx : m->max_n_ctx;
        if (m->max_audio_fixed) {
            lim.max_audio_ms = m->caps.max_audio_ms;
        } else {
            // Positions left for audio after the prompt and output reserves, in 64 bits. With
            // n_ctx 1024 and reserves of 100 and 200, 724 remain; at 80 ms each that is 57920 ms.
            // If none remain, the limit is 0.
            const int64_t room = int64_t{lim.n_ctx} - m->ctx_prompt_reserve - m->ctx_output_reserve;
            lim.max_audio_ms = (room >= 1 && m->ms_per_ctx_position > 0.0)
                                   ? static_cast<int64_t>(static_cast<double>(room) * m->ms_per_ctx_position)
                                   : 0;
        }
        // An element takes 4 bytes for kv_type 1 and 2 bytes otherwise: 1000 elements per position
        // and 1024 positions make 2048000 bytes at 2 bytes each.
        lim.kv_bytes = m->kv_elems_per_position * lim.n_ctx * (session->kv_type == 1 ? 4 : 2);
    }
    transcribe::write_output_struct(out, lim);
    return TRANSCRIBE_OK;
}

} // extern "C"
