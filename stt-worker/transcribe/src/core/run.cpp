// transcribe_run: audio and parameter checks in their fixed order, then the family's run hook.
#include "core/run.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/entry.h"
#include "core/prompting.h"
#include "core/struct_layout.h"

namespace transcribe {
namespace {

// Level of a requested timestamp kind (NONE 0, SEGMENT 1, WORD 2, TOKEN 3).
int requested_level(int kind) {
    // AUTO also lands on 0, so callers must sort it out before they compare levels.
    switch (kind) {
    case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
    case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
    case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
    default: return 0;
    }
}

// Level of the model's finest kind; a model reporting AUTO (or anything unknown) takes only AUTO.
int model_level(int kind) {
    switch (kind) {
    case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
    case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
    case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
    case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
    default: return -1;
    }
}

// The feature number is a bit position: feature 3 tests the mask 8.
bool supports(const transcribe_model *m, int feature) { return (m->features >> feature) & 1u; }

bool non_empty(const char *s) { return s != nullptr && *s != '\0'; }

// Returns the status it is given, so that a check can log and leave in one statement.
int prompting_error(const char *words, int status) {
    log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_run: %s", words);
    return status;
}

// Refuses malformed or contradictory prompting input. A vocabulary or context prompt that the
// model merely lacks support for is no error here; prepare_prompting drops it with a warning.
int validate_prompting(const transcribe_model *m, const transcribe_run_params &p) {
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && p.vocabulary == nullptr)) {
        return prompting_error("vocabulary is NULL or n_vocabulary is negative", TRANSCRIBE_ERR_INVALID_ARG);
    }
    // prepare_prompting later turns each entry into a std::string, which must not be built from a
    // null pointer.
    for (int i = 0; i < p.n_vocabulary; ++i) {
        if (p.vocabulary[i] == nullptr) return prompting_error("vocabulary has a NULL entry", TRANSCRIBE_ERR_INVALID_ARG);
    }
    // Outside the instruct task only the prefix can fail here, and an empty prefix counts as none.
    if (p.task != TRANSCRIBE_TASK_INSTRUCT) {
        if (non_empty(p.prefix) && !supports(m, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)) {
            return prompting_error(
                "this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)",
                TRANSCRIBE_ERR_INVALID_ARG);
        }
        return TRANSCRIBE_OK;
    }
    if (!supports(m, TRANSCRIBE_FEATURE_INSTRUCT)) {
        return prompting_error("this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)",
                               TRANSCRIBE_ERR_UNSUPPORTED_TASK);
    }
    if (!non_empty(p.prompt)) {
        return prompting_error("TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt", TRANSCRIBE_ERR_INVALID_ARG);
    }
    // Even an empty string is refused, since only the pointer is tested.
    if (p.target_language != nullptr) {
        return prompting_error("TRANSCRIBE_TASK_INSTRUCT does not take a target_language", TRANSCRIBE_ERR_INVALID_ARG);
    }
    // Depends on the enum order: kinds numbered above AUTO are refused.
    if (p.timestamps > TRANSCRIBE_TIMESTAMPS_AUTO) {
        return prompting_error("TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only",
                               TRANSCRIBE_ERR_INVALID_ARG);
    }
    if (non_empty(p.prefix)) {
        return prompting_error("a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT",
                               TRANSCRIBE_ERR_INVALID_ARG);
    }
    return TRANSCRIBE_OK;
}

const char *name_or_unknown(const char *s) { return non_empty(s) ? s : "(unknown)"; }

} // namespace

// The first failing check decides the status, so their order is part of what callers see. Nothing
// is changed here, neither the model nor the parameters.
int validate_run_params_common(const transcribe_model *m, const transcribe_run_params &p) {
    if (p.task < 0 || p.task > 2 || p.timestamps < 0 || p.timestamps > 4 || p.pnc < 0 || p.pnc > 2 || p.itn < 0 ||
        p.itn > 2 || p.diarize < 0 || p.diarize > 2 || p.transcript_style < 0 || p.transcript_style > 2) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The requested kind may not be finer than the model's: WORD (2) on a SEGMENT model (1) is
    // refused. A model level of -1 refuses even NONE, because 0 > -1.
    if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO &&
        requested_level(p.timestamps) > model_level(m->caps.timestamps)) {
        return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    }
    if (p.language != nullptr && !m->accepts_language(p.language)) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && p.target_language != nullptr) {
        // An empty list means the model names no targets, so the target is not checked against it.
        if (!m->target_storage.empty()) {
            bool listed = false;
            for (const std::string &t : m->target_storage) listed = listed || t == p.target_language;
            if (!listed) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
        // Without a source language there is no pair to look up.
        if (p.language != nullptr && !m->allows_translation_pair(p.language, p.target_language)) {
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
    }
    return validate_prompting(m, p);
}

void warn_unsupported_advisory(const transcribe_model *m, const transcribe_run_params &p) {
    const char *family = name_or_unknown(m->arch != nullptr ? m->arch->name : nullptr);
    const char *variant = name_or_unknown(m->variant.c_str());
    // snprintf cuts a message that is too long for this buffer, so long model names shorten the
    // warning.
    char buf[512];
    struct Switch {
        int value;
        int feature;
        const char *key;
        const char *what;
        const char *feature_name;
    };
    const Switch switches[] = {
        {p.pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc control", "TRANSCRIBE_FEATURE_PNC"},
        {p.itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn control", "TRANSCRIBE_FEATURE_ITN"},
        {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization control", "TRANSCRIBE_FEATURE_DIARIZATION"},
    };
    for (const Switch &s : switches) {
        // 0 means the caller asked for nothing. An explicit OFF (1) warns just as ON (2) does,
        // because the model cannot honour either.
        if (s.value == 0 || supports(m, s.feature)) continue;
        std::snprintf(buf, sizeof buf,
                      "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; "
                      "output will use the model's default behavior. Use transcribe_model_supports(model, %s) to "
                      "pre-check.",
                      s.key, s.value == 2 ? "ON" : "OFF", family, variant, s.what, s.feature_name);
        log_msg(TRANSCRIBE_LOG_WARN, "%s", buf);
    }
    if (p.transcript_style != 0 && !supports(m, TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE)) {
        std::snprintf(buf, sizeof buf,
                      "transcribe_run: caller requested transcript_style=%s but model '%s' (variant '%s') does not "
                      "support transcript style control; output will use the model's default behavior. Use "
                      "transcribe_model_supports(model, TRANSCRIBE_FEATURE_TRANSCRIPT_STYLE) to pre-check.",
                      p.transcript_style == 2 ? "CLEAN" : "VERBATIM", family, variant);
        log_msg(TRANSCRIBE_LOG_WARN, "%s", buf);
    }
}

// Must follow validate_run_params_common, which has already refused null vocabulary entries and an
// instruct task without a prompt. It changes only the pointers and the count in p, never the
// caller's strings.
int prepare_prompting(const transcribe_model *m, transcribe_run_params &p) {
    const char *family = name_or_unknown(m->arch != nullptr ? m->arch->name : nullptr);
    if (p.n_vocabulary > 0 && !supports(m, TRANSCRIBE_FEATURE_VOCABULARY)) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "transcribe_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                family, p.n_vocabulary);
        // Both fields are reset together, so that the check below and the family's hooks see no
        // terms at all.
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // An empty prompt becomes null without a warning, so later code needs to test only the
    // pointer.
    if (p.prompt != nullptr && *p.prompt == '\0') {
        p.prompt = nullptr;
    } else if (p.prompt != nullptr && p.task != TRANSCRIBE_TASK_INSTRUCT &&
               !supports(m, TRANSCRIBE_FEATURE_CONTEXT_PROMPT)) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "transcribe_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT.",
                family);
        p.prompt = nullptr;
    }
    if (p.prefix != nullptr && *p.prefix == '\0') p.prefix = nullptr;
    // No control token may slip into the decoder's prompt through caller text.
    if (const Tokenizer *tok = m->tokenizer()) {
        // Only what the steps above left in place is checked, so a vocabulary or prompt that is
        // being ignored cannot fail the run.
        for (int i = 0; i < p.n_vocabulary; ++i) {
            if (int st = prompting::check_plain_text(*tok, p.vocabulary[i], "vocabulary")) return st;
        }
        if (p.prompt != nullptr) {
            if (int st = prompting::check_plain_text(*tok, p.prompt, "prompt")) return st;
        }
        if (p.prefix != nullptr) {
            if (int st = prompting::check_plain_text(*tok, p.prefix, "prefix")) return st;
        }
    }
    return TRANSCRIBE_OK;
}

// All checks come before the session is reset, so a call refused by them keeps the previous
// result. scratch_used tells the caller whether that point was passed.
int run_one_inner(transcribe_session *session, const float *samples, int n, const transcribe_run_params *in,
                  bool &scratch_used) {
    if (session == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    transcribe_run_params p;
    // p starts from the defaults and is the run's own copy, which prepare_prompting may change.
    transcribe_run_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinRunParams, p)) return st;
    // A run resets the result and the stream state, which would destroy what an active stream has
    // built up.
    if (session->stream_state == STREAM_STREAMING) return TRANSCRIBE_ERR_INVALID_ARG;

    transcribe_model *m = session->model;
    if (p.ext != nullptr && m != nullptr && m->arch != nullptr) {
        transcribe_ext_header h;
        // The size is read alone first, because the caller's struct may be shorter than the
        // header; the full header is copied only once the size covers it. memcpy also avoids any
        // demand on the alignment of ext.
        std::memcpy(&h.struct_size, p.ext, sizeof h.struct_size);
        if (h.struct_size < layout::kMinExtHeader) return TRANSCRIBE_ERR_STRUCT_SIZE;
        std::memcpy(&h, p.ext, sizeof h);
        // A family without this hook accepts no extension at all.
        if (m->arch->accepts_ext_kind == nullptr || !m->arch->accepts_ext_kind(m, TRANSCRIBE_EXT_SLOT_RUN, h.kind)) {
            return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    if (m != nullptr) {
        if (int st = validate_run_params_common(m, p)) return st;
        warn_unsupported_advisory(m, p);
        // Tested after the common checks, so a bad language or target is reported before the
        // missing translation support.
        if (p.task == TRANSCRIBE_TASK_TRANSLATE && !m->caps.translate) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
        if (int st = prepare_prompting(m, p)) return st;
        // The family sees the adjusted parameters and can still refuse before the old result is
        // cleared.
        if (m->arch != nullptr && m->arch->run_validate != nullptr) {
            if (int st = m->arch->run_validate(session, &p)) return st;
        }
    }

    // Set before the family is called, so that the scratch is released even when the run fails
    // half-way.
    scratch_used = true;
    session->clear_result();
    session->aborted = false;
    session->truncated = false;
    session->repetition = false;
    session->stream_state = STREAM_IDLE;
    // The three times are those of a single run and do not add up over runs.
    session->mel_us = session->encode_us = session->decode_us = 0;
    // A session without a usable run hook gets this far, so its old result is already gone when
    // the status is returned.
    if (m == nullptr || m->arch == nullptr || m->arch->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    return m->arch->run(session, samples, n, &p);
}

} // namespace transcribe

extern "C" int transcribe_run(transcribe_session *session, const float *samples, int n,
                              const transcribe_run_params *params) {
    // One NaN or infinite sample refuses the whole call before the session is touched. For n <= 0
    // the loop does nothing, and run_one_inner refuses the count.
    if (samples != nullptr) {
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(samples[i])) return TRANSCRIBE_ERR_INVALID_ARG;
        }
    }
    // The batch results go as soon as the basic arguments are usable, even if a later parameter
    // check refuses the run.
    if (session != nullptr && samples != nullptr && n > 0) session->batch_results.clear();
    // Declared outside the guarded call, so its value can still be read however that call ends.
    bool scratch_used = false;
    const int st = transcribe::guarded("transcribe_run", [&] {
        return transcribe::run_one_inner(session, samples, n, params, scratch_used);
    });
    // The session cannot be null here, since the flag is set only after the null check. The status
    // returned stays that of the run, not of the release.
    if (scratch_used) {
        transcribe::guarded_teardown("transcribe_run", [&] { session->release_scratch(); });
    }
    return st;
}
