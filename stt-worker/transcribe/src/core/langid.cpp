// Language-identification sessions and their label tables.
#include "core/langid.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/entry.h"
#include "core/log.h"
#include "core/struct_layout.h"

namespace transcribe {

namespace {

constexpr int kSampleRate = 16000;
// transcribe_langid_get_info reports these two bounds as the literals 500 and 30000 ms, so change
// them together: 8000 / 16000 = 0.5 s and 480000 / 16000 = 30 s.
constexpr int kMinSamples = 8000;    // 500 ms
constexpr int kMaxSamples = 480000;  // 30 s analysed at most

int label_error(const char *tag, const char *what, const std::string &detail) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %s '%s'", tag, what, detail.c_str());
    return TRANSCRIBE_ERR_GGUF;
}

} // namespace

// Works on its own copies and a local index, and moves them into `out` after the last check, so a
// refused table leaves `out` as it was. Codes {"en", "de"} with the alias "eng=en" give the index
// en=0, de=1, eng=0.
int build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                        std::vector<std::string> aliases, const char *tag, LangidLabels &out) {
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: label table: %zu codes vs %zu names", tag, codes.size(), names.size());
        return TRANSCRIBE_ERR_GGUF;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return label_error(tag, "empty code at index", std::to_string(i));
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return label_error(tag, "duplicate code", codes[i]);
    }
    for (const std::string &entry : aliases) {
        const size_t eq = entry.find('=');
        // The split is at the first '=', with text needed on both sides: "en", "=en" and "eng="
        // are refused.
        if (eq == std::string::npos || eq == 0 || eq + 1 >= entry.size())
            return label_error(tag, "malformed alias (want alias=code)", entry);
        // Aliases accepted earlier share this map, so finding the target is not enough. After
        // "eng=en", the key "eng" leads to 0, but codes[0] is "en", so "x=eng" is refused.
        const auto code = index.find(entry.substr(eq + 1));
        // An alias may only name one of the codes, never another alias.
        if (code == index.end() || codes[static_cast<size_t>(code->second)] != code->first)
            return label_error(tag, "alias names an unknown code", entry);
        // emplace does not overwrite, so a repeated alias is refused even when it names the same
        // code both times.
        if (!index.emplace(entry.substr(0, eq), code->second).second)
            return label_error(tag, "alias collides with a code or another alias", entry);
    }
    out.codes = std::move(codes);
    out.names = std::move(names);
    out.index = std::move(index);
    return TRANSCRIBE_OK;
}

// Matches codes and aliases exactly, case included; -1 stands for null or unknown text.
int32_t label_index(const LangidLabels &labels, const char *text) {
    if (text == nullptr) return -1;
    const auto it = labels.index.find(text);
    return it == labels.index.end() ? -1 : it->second;
}

// Subtracting the largest admitted logit makes the biggest exponential exp(0) = 1, so large logits
// cannot overflow. Logits {2, 1, 0} with mask {1, 0, 1} give 1, 0 and 0.135, which divided by
// 1.135 become 0.881, 0 and 0.119.
void masked_softmax(const std::vector<float> &logits, const std::vector<uint8_t> *mask, std::vector<double> &out) {
    const size_t n = logits.size();
    out.assign(n, 0.0);
    auto admitted = [&](size_t i) { return mask == nullptr || (i < mask->size() && (*mask)[i] != 0); };
    double top = -INFINITY;
    for (size_t i = 0; i < n; ++i)
        if (admitted(i)) top = std::max(top, static_cast<double>(logits[i]));
    // With nothing admitted the sum would be 0; returning here leaves zeros instead of dividing by
    // it.
    if (top == -INFINITY) return;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (!admitted(i)) continue;
        out[i] = std::exp(static_cast<double>(logits[i]) - top);
        sum += out[i];
    }
    for (double &p : out) p /= sum;
}

namespace {

const LangidOps *langid_ops_of(const transcribe_model *m) {
    if (m == nullptr || (m->roles & TRANSCRIBE_ROLE_LANGID) == 0 || m->arch == nullptr) return nullptr;
    return m->arch->langid_ops;
}

// Null can also mean a family that has the role but no table: transcribe_langid_get_info then
// reports 0 labels, while a run is refused.
const LangidLabels *labels_of(const transcribe_model *m) {
    const LangidOps *ops = langid_ops_of(m);
    return ops != nullptr && ops->labels != nullptr ? ops->labels(m) : nullptr;
}

// Builds the mask of allowed labels: 0, 1 (malformed list) or 10 (unknown language, logged).
int allowed_mask(const LangidLabels &labels, const transcribe_langid_params &p, std::vector<uint8_t> &mask,
                 bool &all) {
    const size_t n = labels.codes.size();
    all = p.allowed == nullptr;
    if (all) {
        if (p.n_allowed != 0) return TRANSCRIBE_ERR_INVALID_ARG;
        mask.assign(n, 1);
        return TRANSCRIBE_OK;
    }
    if (p.n_allowed < 1) return TRANSCRIBE_ERR_INVALID_ARG;
    mask.assign(n, 0);
    // The whole list is checked for nulls before a name is looked up, so {"xx", null} gives 1 and
    // not 10, even if "xx" is unknown.
    for (int i = 0; i < p.n_allowed; ++i)
        if (p.allowed[i] == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    for (int i = 0; i < p.n_allowed; ++i) {
        const int32_t label = label_index(labels, p.allowed[i]);
        if (label < 0 || static_cast<size_t>(label) >= n) {
            log_msg(TRANSCRIBE_LOG_WARN, "transcribe_langid_run: unknown language '%s'", p.allowed[i]);
            return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
        }
        // A code and its alias, or a repeated name, set the same element and so allow one label.
        mask[static_cast<size_t>(label)] = 1;
    }
    // A list that names every label allows as much as no list.
    all = std::all_of(mask.begin(), mask.end(), [](uint8_t m) { return m != 0; });
    return TRANSCRIBE_OK;
}

// Appends to s.candidates, which the caller must have emptied. The masked softmax gives each
// candidate's p, renormalised over the allowed labels; the full one shows how much probability
// those labels held among all. Logits {2, 1, 0} with mask {1, 0, 1} give p 0.881 and 0.119, and an
// allowed_mass of 0.665 + 0.090 = 0.755.
int rank_candidates(transcribe_langid_session &s, const std::vector<float> &logits, const std::vector<uint8_t> &mask,
                    bool all) {
    std::vector<double> full, masked;
    masked_softmax(logits, nullptr, full);
    masked_softmax(logits, &mask, masked);
    double mass = 0.0;
    for (size_t i = 0; i < logits.size(); ++i) {
        if (!mask[i]) continue;
        mass += full[i];
        s.candidates.push_back({static_cast<int32_t>(i), static_cast<float>(masked[i]), logits[i]});
    }
    // An unrestricted run reports exactly 1, free of the rounding in the sum.
    s.allowed_mass = all ? 1.0f : static_cast<float>(mass);
    // Stable, so labels with equal p stay in label order.
    std::stable_sort(s.candidates.begin(), s.candidates.end(),
                     [](const LangidCandidateEntry &a, const LangidCandidateEntry &b) { return a.p > b.p; });
    return TRANSCRIBE_OK;
}

int langid_run(transcribe_langid_session *s, const float *samples, int n, const transcribe_langid_params *in) {
    if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
    // Covers all n samples, including those past the 30 s that are analysed.
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(samples[i])) return TRANSCRIBE_ERR_INVALID_ARG;
    // Defaults go in first because read_input_struct overwrites just the bytes the caller's
    // struct_size covers.
    transcribe_langid_params p;
    transcribe_langid_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinLangidParams, p)) return st;

    const LangidOps *ops = langid_ops_of(s->model);
    const LangidLabels *labels = labels_of(s->model);
    if (ops == nullptr || ops->run == nullptr || labels == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    std::vector<uint8_t> mask;
    bool all = true;
    if (int st = allowed_mask(*labels, p, mask, all)) return st;
    // Comes after the language list, so a short clip with an unknown language gives 10. 8000
    // samples pass, 7999 do not.
    if (n < kMinSamples) return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;

    // Refusals above this point keep the previous result readable; a failure in the family's run
    // or in the logit checks leaves no candidates.
    s->candidates.clear();
    s->allowed_mass = 0.0f;
    s->mel_us = s->encode_us = s->decode_us = 0;
    // The destructor releases the scratch on each way out below, exceptions included. The guard is
    // needed because an exception leaving a destructor would end the process.
    struct ScratchRelease {
        SessionCore &s;
        ~ScratchRelease() { guarded_teardown("transcribe_langid_run", [&] { s.release_scratch(); }); }
    } release{*s};

    std::vector<float> logits;
    if (int st = ops->run(s, samples, std::min(n, kMaxSamples), logits)) return st;
    // Logits, mask and codes share one index, so a longer logit vector would make rank_candidates
    // read past the mask.
    if (logits.size() != labels->codes.size()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_langid_run: %zu logits for %zu labels", logits.size(),
                labels->codes.size());
        return TRANSCRIBE_ERR_BACKEND;
    }
    // A NaN would break the ordering that the sort in rank_candidates relies on.
    for (float l : logits) {
        if (!std::isfinite(l)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_langid_run: non-finite logit");
            return TRANSCRIBE_ERR_BACKEND;
        }
    }
    return rank_candidates(*s, logits, mask, all);
}

int session_init(transcribe_model *model, const transcribe_langid_session_params *in, transcribe_langid_session **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const LangidOps *ops = langid_ops_of(model);
    if (ops == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    if (int st = reject_metadata_only(model, "transcribe_langid_session_init")) return st;
    transcribe_langid_session_params p;
    transcribe_langid_session_params_init(&p);
    if (int st = read_input_struct(in, layout::kMinLangidSessionParams, p)) return st;
    if (p.n_threads < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    if (ops->new_session == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // Created after the last check, so no error return has a session to free.
    transcribe_langid_session *s = ops->new_session();
    if (s == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    // A plain pointer that runs, candidate lookups and timings read later, so the model must still
    // be alive when they are called.
    s->model = model;
    s->n_threads = p.n_threads;
    *out = s;
    return TRANSCRIBE_OK;
}

// Returns a pointer into the model's own table, not a copy; the exported code and name lookups
// pass its characters on, so callers must not free them.
const std::string *label_field(const transcribe_model *model, int index, bool code) {
    const LangidLabels *labels = labels_of(model);
    if (labels == nullptr || index < 0) return nullptr;
    const auto &list = code ? labels->codes : labels->names;
    return static_cast<size_t>(index) < list.size() ? &list[static_cast<size_t>(index)] : nullptr;
}


} // namespace
} // namespace transcribe

using namespace transcribe;

extern "C" {

int transcribe_langid_get_info(const transcribe_model *model, transcribe_langid_info *out) {
    return guarded("transcribe_langid_get_info", [&]() -> int {
        if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
        if (int st = check_output_struct(out, layout::kMinLangidInfo)) return st;
        if (langid_ops_of(model) == nullptr) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
        const LangidLabels *labels = labels_of(model);
        transcribe_langid_info info{};
        info.sample_rate = kSampleRate;
        info.n_labels = labels != nullptr ? static_cast<int32_t>(labels->codes.size()) : 0;
        info.min_audio_ms = 500;
        info.max_audio_ms = 30000;
        write_output_struct(out, info);
        return TRANSCRIBE_OK;
    });
}

const char *transcribe_langid_label_code(const transcribe_model *model, int index) {
    const std::string *s = label_field(model, index, true);
    return s != nullptr ? s->c_str() : nullptr;
}

const char *transcribe_langid_label_name(const transcribe_model *model, int index) {
    const std::string *s = label_field(model, index, false);
    return s != nullptr ? s->c_str() : nullptr;
}

// The lookup builds a std::string and may throw; the status is dropped and `index` then stays -1,
// the same answer as for an unknown code.
int transcribe_langid_label_index(const transcribe_model *model, const char *code) {
    int index = -1;
    guarded("transcribe_langid_label_index", [&] {
        const LangidLabels *labels = labels_of(model);
        if (labels != nullptr) index = label_index(*labels, code);
        return TRANSCRIBE_OK;
    });
    return index;
}

int transcribe_langid_session_init(transcribe_model *model, const transcribe_langid_session_params *params,
                                   transcribe_langid_session **out) {
    return guarded("transcribe_langid_session_init", [&] { return session_init(model, params, out); });
}

void transcribe_langid_session_free(transcribe_langid_session *session) {
    if (session == nullptr) return;
    guarded_teardown("transcribe_langid_session_free", [&] { delete session; });
}

void transcribe_langid_set_abort_callback(transcribe_langid_session *session, transcribe_abort_callback callback,
                                          void *user_data) {
    if (session == nullptr) return;
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

int transcribe_langid_run(transcribe_langid_session *session, const float *samples, int n,
                          const transcribe_langid_params *params) {
    return guarded("transcribe_langid_run", [&] { return langid_run(session, samples, n, params); });
}

// Before the first run the candidate list is empty, so n_candidates is 0.
int transcribe_langid_get_result(const transcribe_langid_session *session, transcribe_langid_result *out) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_output_struct(out, layout::kMinLangidResult)) return st;
    transcribe_langid_result r{};
    r.n_candidates = static_cast<int32_t>(session->candidates.size());
    r.allowed_mass = session->allowed_mass;
    write_output_struct(out, r);
    return TRANSCRIBE_OK;
}

// `index` is a rank, 0 being the most probable, not a label number. A null session or an index out
// of range still returns 0, with the fields cleared: label 0 is also a real label, so go by
// n_candidates.
int transcribe_langid_get_candidate(const transcribe_langid_session *session, int index,
                                    transcribe_langid_candidate *out) {
    if (int st = check_output_struct(out, layout::kMinLangidCandidate)) return st;
    transcribe_langid_candidate c{};
    if (session != nullptr && index >= 0 && static_cast<size_t>(index) < session->candidates.size()) {
        const LangidCandidateEntry &e = session->candidates[static_cast<size_t>(index)];
        c.label = e.label;
        c.code = transcribe_langid_label_code(session->model, e.label);
        c.name = transcribe_langid_label_name(session->model, e.label);
        c.p = e.p;
        c.logit = e.logit;
    }
    write_output_struct(out, c);
    return TRANSCRIBE_OK;
}

// load_ms belongs to the model and is the same for its sessions; the other three are reset at the
// start of each accepted run.
int transcribe_langid_get_timings(const transcribe_langid_session *session, transcribe_timings *out) {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = check_output_struct(out, layout::kMinTimings)) return st;
    transcribe_timings t{};
    t.load_ms = session->model != nullptr ? ms(session->model->load_time_us) : 0.0f;
    t.mel_ms = ms(session->mel_us);
    t.encode_ms = ms(session->encode_us);
    t.decode_ms = ms(session->decode_us);
    write_output_struct(out, t);
    return TRANSCRIBE_OK;
}

} // extern "C"
