// What the encoder-decoder families share when they load a file and open a session: the tensors bound
// into the model's weight context, the backends started, the data loaded and then prepared; a
// session carrying the caller's threads, cache type and context with its two flash-attention switches.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/backend.h"
#include "core/loader.h"
#include "core/model.h"
#include "core/session.h"
#include "core/weights.h"
#include "ggml.h"

namespace transcribe::encdec {

// The parts of a family's model the load step fills.
struct LoadTarget {
    transcribe_model &model; // its backend name and primary backend
    const std::string &path;
    ggml_context *&weight_ctx;
    BackendPlan &plan;
    load_common::WeightStorage &storage;
};

// Opens the file's tensors (metadata only) into the weight context, binds them with `bind`, starts
// the backends the parameters ask for (or the defaults without parameters) under `tag`, loads the
// tensor data and finally runs `prepare` (may be empty) on the loaded weights. The status of the
// first failing step.
int load_weights(const char *tag, const LoadTarget &target, const transcribe_model_load_params *params,
                 const std::function<int(ggml_context *weights)> &bind, const std::function<int()> &prepare);

// A family's load_header for a model with `path`, `vocab` and the base fields: a new Model of
// `arch`, its variant (`default_variant` when the file names none), no backend name yet, the
// family's invariants, then the capability keys, languages, vocabulary and `read_rest` (the
// hyper-parameters and the limits derived from them). The first failing step's status; the model
// is kept in `out` only on success.
template <typename Model>
int load_family_header(Loader &loader, const Arch &arch, const char *default_variant,
                       void (*invariants)(transcribe_model &), const std::function<int(Model &)> &read_rest,
                       transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<Model>();
    m->arch = &arch;
    m->path = loader.path;
    m->variant = loader.variant.empty() ? default_variant : loader.variant;
    m->backend_name.clear();
    invariants(*m);
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    if (int st = read_capability_kv(loader.gguf, m->caps)) return st;
    if (int st = read_languages_kv(loader.gguf, *m)) return st;
    if (int st = m->vocab.load(loader.gguf)) return st;
    if (int st = read_rest(*m)) return st;
    *out = m.release();
    return TRANSCRIBE_OK;
}

// The switch a family turns off when the primary backend is Metal (none: both stay on).
enum class FlashOffOnMetal { encoder, decoder, none };

// Fills a new session from the caller's parameters: threads, cache type, the decoder context (when
// the parameters carry it) and the two flash switches, on unless `off` names one on Metal, after the
// environment's overrides.
void init_session(transcribe_session &session, transcribe_model &model, const BackendPlan &plan,
                  const transcribe_session_params &params, FlashOffOnMetal off, bool &encoder_flash,
                  bool &decoder_flash);

// The same with the two flash switches at the family's own defaults, whatever the backend.
void init_session_with(transcribe_session &session, transcribe_model &model, const transcribe_session_params &params,
                       bool encoder_default, bool decoder_default, bool &encoder_flash, bool &decoder_flash);
// A family's init_context: 1 for missing arguments or a model of another family.
template <typename Session, typename Model>
int open_session(const Arch &arch, transcribe_model *model, const transcribe_session_params *params,
                 transcribe_session **out, FlashOffOnMetal off) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto *s = new Session();
    init_session(*s, *model, static_cast<Model &>(*model).plan, *params, off, s->encoder_flash, s->decoder_flash);
    *out = s;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::encdec
