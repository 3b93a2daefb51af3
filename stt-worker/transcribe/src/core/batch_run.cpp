// Batch runs: several utterances through one session, one stored result per utterance.
#include <cmath>
#include <cstring>

#include "core/batch.h"
#include "core/entry.h"
#include "core/ext_check.h"
#include "core/log.h"
#include "core/result_fill.h"
#include "core/run.h"
#include "core/struct_layout.h"

namespace transcribe {
namespace {

using ResultSet = transcribe_session::ResultSet;

// After an abort the list still holds one set per utterance.
void pad_batch_results_aborted(transcribe_session &s, int n) {
    // Only appends, so results captured before the abort keep their place and status. With n = 4
    // and 2 captured sets, indexes 2 and 3 become aborted ones.
    while (s.batch_results.size() < static_cast<size_t>(n)) {
        ResultSet r;
        r.status = TRANSCRIBE_ERR_ABORTED;
        s.batch_results.push_back(std::move(r));
    }
}

// The first utterance's result becomes the current one, so the single-result getters work too.
void restore_scratch_from_result(transcribe_session &s) {
    // Needs a non-empty list, which run_batch checks first. The fields are copied, not moved,
    // because the batch getters still read set 0 from the list.
    const ResultSet &r = s.batch_results.front();
    s.tokens = r.tokens;
    s.words = r.words;
    s.segments = r.segments;
    s.speaker_segments = r.speaker_segments;
    s.full_text = r.full_text;
    s.raw_text = r.raw_text;
    s.detected_language = r.detected_language;
    s.returned_timestamp_kind = r.returned_timestamp_kind;
    s.has_result = r.has_result;
}

// Every check of a single run, plus the batch's own; leaves the session untouched.
int validate_batch(transcribe_session *s, const float *const *samples, const int *counts, int n,
                   const transcribe_run_params *in, transcribe_run_params &p) {
    // A batch holds at least one utterance, which run_batch relies on when it pads after an abort.
    if (s == nullptr || samples == nullptr || counts == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    for (int i = 0; i < n; ++i) {
        // A null or empty utterance does not refuse the whole batch here; the serial path records
        // it with its own status. Non-finite samples are different: one NaN in one utterance
        // rejects the call before work starts.
        if (samples[i] == nullptr || counts[i] < 1) continue;
        for (int j = 0; j < counts[i]; ++j) {
            if (!std::isfinite(samples[i][j])) {
                log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_run_batch: utterance %d has non-finite samples (NaN / Inf)", i);
                return TRANSCRIBE_ERR_INVALID_ARG;
            }
        }
    }
    transcribe_run_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinRunParams, p)) return st;
    // Has to be refused here, since run_batch sets the stream state to idle and clears the current
    // result, which would drop a stream in progress.
    if (s->stream_state == STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARG;
    if (p.prefix != nullptr && *p.prefix != '\0') {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_run_batch: a transcript prefix is per-utterance and is not accepted in a batch");
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const transcribe_model *m = s->model;
    if (int st = check_ext_kind(m, p.ext, TRANSCRIBE_EXT_SLOT_RUN)) return st;
    if (m == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if (int st = validate_run_params_common(m, p)) return st;
    warn_unsupported_advisory(m, p);
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && !m->caps.translate) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (int st = prepare_prompting(m, p)) return st;
    // The model family's own check comes after the common ones, so it sees parameters that have
    // already passed them and been through prepare_prompting.
    if (m->arch != nullptr && m->arch->run_validate != nullptr) {
        if (int st = m->arch->run_validate(s, &p)) return st;
    }
    // The single-run entry is required even when the family has its own batch entry. Once this
    // passes, run_batch can use the model and its arch without testing them again.
    if (m->arch == nullptr || m->arch->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return TRANSCRIBE_OK;
}

// Expects arguments that validate_batch accepted. It resets the session's result, flags and
// timings, then hands the whole batch to the family's run_batch if there is one, or else loops
// over the utterances with the single-run path.
int run_batch(transcribe_session *s, const float *const *samples, const int *counts, int n,
              const transcribe_run_params &p) {
    s->clear_result();
    s->aborted = s->truncated = s->repetition = false;
    s->stream_state = STREAM_IDLE;
    s->mel_us = s->encode_us = s->decode_us = 0;
    // Old sets must go before the new run: results are appended, so leftovers would shift the new
    // utterances away from their indexes.
    s->batch_results.clear();

    const Arch *arch = s->model->arch;
    int st;
    if (arch->run_batch != nullptr) {
        st = arch->run_batch(s, samples, counts, n, &p);
    } else {
        s->batch_results.reserve(static_cast<size_t>(n));
        st = run_batch_serial(s, samples, counts, n, [&](const float *x, int count) {
            bool scratch_used = false; // released once for the whole batch
            return run_one_inner(s, x, count, &p, scratch_used);
        });
    }
    // Padding comes before the restore. If the abort hits before the first result, the list is
    // still non-empty and the current result is taken from its aborted first set.
    if (st == TRANSCRIBE_ERR_ABORTED) pad_batch_results_aborted(*s, n);
    if (!s->batch_results.empty()) restore_scratch_from_result(*s);
    return st;
}

// The set selected by index i for the text and list getters, or null; with an empty batch list index 0
// stands for the current result (read through the single-result getters).
const ResultSet *selected_set(const transcribe_session *s, int i) {
    if (s == nullptr || s->batch_results.empty() || i < 0 || static_cast<size_t>(i) >= s->batch_results.size())
        return nullptr;
    const ResultSet &r = s->batch_results[static_cast<size_t>(i)];
    // A set without a result is treated like an index out of range, so its text reads as empty and
    // its counts as 0. The reason for the failure is available through transcribe_batch_status.
    return r.has_result ? &r : nullptr;
}

// Holds only while no batch list exists. As soon as the list has entries, index 0 means its first
// set, even if that set has no result.
bool selects_current(const transcribe_session *s, int i) {
    return s != nullptr && s->batch_results.empty() && i == 0;
}

// Batch entry getter: a set's list entry, or the current result's through the single getter.
template <typename T, typename List, typename Single>
int get_batch_entry(const transcribe_session *s, int i, int j, T *out, size_t minimum, List list, Single single) {
    if (selects_current(s, i)) return single(s, j, out);
    if (int st = check_output_struct(out, minimum)) return st;
    // Stays value-initialised when i or j selects nothing, and the call still returns
    // TRANSCRIBE_OK. Callers therefore have to bound j by the matching count getter, not by the
    // return code.
    T local{};
    if (const ResultSet *r = selected_set(s, i)) {
        const auto &entries = list(*r);
        if (j >= 0 && static_cast<size_t>(j) < entries.size()) fill(local, entries[static_cast<size_t>(j)]);
    }
    write_output_struct(out, local);
    return TRANSCRIBE_OK;
}


} // namespace
} // namespace transcribe

using namespace transcribe;

extern "C" {

int transcribe_run_batch(transcribe_session *session, const float *const *samples, const int *counts, int n,
                         const transcribe_run_params *params) {
    bool scratch_used = false;
    const int st = guarded("transcribe_run_batch", [&]() -> int {
        transcribe_run_params p;
        if (int v = validate_batch(session, samples, counts, n, params, p)) return v;
        // Set only after validation has passed, so a refused call releases nothing, and the
        // teardown below can rely on a non-null session.
        scratch_used = true;
        return run_batch(session, samples, counts, n, p);
    });
    // Sits outside the guarded run, so the scratch memory is released once whether the batch
    // succeeded, failed or was aborted.
    if (scratch_used) guarded_teardown("transcribe_run_batch", [&] { session->release_scratch(); });
    return st;
}

int transcribe_batch_n_results(const transcribe_session *s) {
    if (s == nullptr) return 0;
    // After a single run there is no list, and the current result counts as a batch of one.
    if (s->batch_results.empty()) return s->has_result ? 1 : 0;
    return static_cast<int>(s->batch_results.size());
}

int transcribe_batch_status(const transcribe_session *s, int i) {
    if (s == nullptr || i < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // Without a list there is no stored status to report, so index 0 is either OK or, when no
    // result exists, an invalid argument.
    if (s->batch_results.empty()) return (i == 0 && s->has_result) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_INVALID_ARG;
    if (static_cast<size_t>(i) >= s->batch_results.size()) return TRANSCRIBE_ERR_INVALID_ARG;
    return s->batch_results[static_cast<size_t>(i)].status;
}

const char *transcribe_batch_full_text(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_full_text(s);
    const ResultSet *r = selected_set(s, i);
    // The pointer refers to the string inside the stored set. It stays usable only until the list
    // changes, for example when the next batch clears it, so callers who need the text longer must
    // copy it.
    return r != nullptr ? r->full_text.c_str() : "";
}

const char *transcribe_batch_raw_text(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_raw_text(s);
    const ResultSet *r = selected_set(s, i);
    return r != nullptr ? r->raw_text.c_str() : "";
}

const char *transcribe_batch_detected_language(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_detected_language(s);
    const ResultSet *r = selected_set(s, i);
    return r != nullptr ? r->detected_language.c_str() : "";
}

int transcribe_batch_returned_timestamp_kind(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_returned_timestamp_kind(s);
    const ResultSet *r = selected_set(s, i);
    return r != nullptr ? r->returned_timestamp_kind : 0;
}

int transcribe_batch_n_segments(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_n_segments(s);
    const ResultSet *r = selected_set(s, i);
    // An utterance that failed and one that produced no segments both give 0; the status tells
    // them apart.
    return r != nullptr ? static_cast<int>(r->segments.size()) : 0;
}

int transcribe_batch_n_words(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_n_words(s);
    const ResultSet *r = selected_set(s, i);
    return r != nullptr ? static_cast<int>(r->words.size()) : 0;
}

int transcribe_batch_n_tokens(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_n_tokens(s);
    const ResultSet *r = selected_set(s, i);
    return r != nullptr ? static_cast<int>(r->tokens.size()) : 0;
}

int transcribe_batch_n_speaker_segments(const transcribe_session *s, int i) {
    if (selects_current(s, i)) return transcribe_n_speaker_segments(s);
    const ResultSet *r = selected_set(s, i);
    return r != nullptr ? static_cast<int>(r->speaker_segments.size()) : 0;
}

int transcribe_batch_get_segment(const transcribe_session *s, int i, int j, transcribe_segment *out) {
    // The explicit reference return type matters: a plain auto would copy the whole vector for
    // each entry fetched. The other entry getters do the same with their own lists.
    return get_batch_entry(s, i, j, out, layout::kMinSegment, [](const ResultSet &r) -> const auto & { return r.segments; },
                           transcribe_get_segment);
}

int transcribe_batch_get_word(const transcribe_session *s, int i, int j, transcribe_word *out) {
    return get_batch_entry(s, i, j, out, layout::kMinWord, [](const ResultSet &r) -> const auto & { return r.words; },
                           transcribe_get_word);
}

int transcribe_batch_get_token(const transcribe_session *s, int i, int j, transcribe_token *out) {
    return get_batch_entry(s, i, j, out, layout::kMinToken, [](const ResultSet &r) -> const auto & { return r.tokens; },
                           transcribe_get_token);
}

int transcribe_batch_get_speaker_segment(const transcribe_session *s, int i, int j, transcribe_speaker_segment *out) {
    return get_batch_entry(s, i, j, out, layout::kMinSpeakerSegment,
                           [](const ResultSet &r) -> const auto & { return r.speaker_segments; },
                           transcribe_get_speaker_segment);
}

// Stricter than the text and list getters: a bad index is an error here. It also does not look at
// has_result, so the times stored for a failed utterance can still be read.
int transcribe_batch_get_timings(const transcribe_session *s, int i, transcribe_timings *out) {
    if (s == nullptr || out == nullptr || i < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // The caller must set struct_size before the call, as it is read here before anything is
    // written.
    if (out->struct_size < layout::kMinTimings) return TRANSCRIBE_ERR_STRUCT_SIZE;
    transcribe_timings t{};
    // Load time belongs to the model, so it is the same for each utterance index.
    t.load_ms = s->model != nullptr ? ms(s->model->load_time_us) : 0.0f;
    if (s->batch_results.empty()) {
        if (i != 0) return TRANSCRIBE_ERR_INVALID_ARG;
        t.mel_ms = ms(s->mel_us);
        t.encode_ms = ms(s->encode_us);
        t.decode_ms = ms(s->decode_us);
    } else {
        if (static_cast<size_t>(i) >= s->batch_results.size()) return TRANSCRIBE_ERR_INVALID_ARG;
        const ResultSet &r = s->batch_results[static_cast<size_t>(i)];
        t.mel_ms = ms(r.mel_us);
        t.encode_ms = ms(r.encode_us);
        t.decode_ms = ms(r.decode_us);
    }
    write_output_struct(out, t);
    return TRANSCRIBE_OK;
}

} // extern "C"
