// What the encoder-decoder families share when they load a file and open a session: the tensors bound
// into the model's weight context, the backends started, the data loaded and then prepared; a
// session carrying the caller's threads, cache type and context with its two flash-attention switches.
#pragma once

#include <functional>
#include <string>

#include "core/backend.h"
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

// The switch a family turns off when the primary backend is Metal (none: both stay on).
enum class FlashOffOnMetal { encoder, decoder, none };

// Fills a new session from the caller's parameters: threads, cache type, the decoder context (when
// the parameters carry it) and the two flash switches, on unless `off` names one on Metal, after the
// environment's overrides.
void init_session(transcribe_session &session, transcribe_model &model, const BackendPlan &plan,
                  const transcribe_session_params &params, FlashOffOnMetal off, bool &encoder_flash,
                  bool &decoder_flash);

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
