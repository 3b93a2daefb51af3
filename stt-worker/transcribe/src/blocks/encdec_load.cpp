/*
 * Turns a model file into loaded weights on started backends, then sets up sessions on the result.
 * Loading runs in a fixed order in which each step uses what the one before left: tensor
 * descriptions, bindings, backend plan, data. The session half reads that plan only to choose the
 * flash-attention defaults.
 */
#include "blocks/encdec_load.h"

#include "core/loader.h"
#include "core/scratch.h"
#include "core/struct_layout.h"
#include "gguf.h"

namespace transcribe::encdec {

int load_weights(const char *tag, const LoadTarget &t, const transcribe_model_load_params *params,
                 const std::function<int(ggml_context *weights)> &bind, const std::function<int()> &prepare) {
    GgufOwner gguf;
    // The open below overwrites this pointer, so an earlier context must go first or it would
    // leak.
    release_context(t.weight_ctx);
    gguf_init_params gp{true, &t.weight_ctx};
    gguf.ctx = gguf_init_from_file(t.path.c_str(), gp);
    if (gguf.ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = bind(t.weight_ctx)) return st;

    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    if (int st = load_common::init_backends(request, device, tag, t.plan)) return st;
    t.model.backend_name = ggml_backend_name(t.plan.primary);
    t.model.primary_backend = t.plan.primary;
    const int st = load_common::load_weights(t.path, gguf.ctx, t.weight_ctx, t.plan, params, tag, t.storage);
    // The weight context is separate and outlives this; `prepare` runs with the file's metadata
    // already freed.
    gguf_free(gguf.ctx);
    gguf.ctx = nullptr;
    if (st != 0) return st;
    return prepare ? prepare() : TRANSCRIBE_OK;
}

void init_session(transcribe_session &s, transcribe_model &model, const BackendPlan &plan,
                  const transcribe_session_params &params, FlashOffOnMetal off, bool &encoder_flash,
                  bool &decoder_flash) {
    const bool metal = plan.primary_kind == BACKEND_METAL;
    // On Metal with `off` at encoder this passes false, true; on another backend, true, true.
    init_session_with(s, model, params, !(metal && off == FlashOffOnMetal::encoder),
                      !(metal && off == FlashOffOnMetal::decoder), encoder_flash, decoder_flash);
}

void init_session_with(transcribe_session &s, transcribe_model &model, const transcribe_session_params &params,
                       bool encoder_default, bool decoder_default, bool &encoder_flash, bool &decoder_flash) {
    s.model = &model;
    s.n_threads = params.n_threads;
    s.kv_type = params.kv_type;
    // A caller's shorter struct may end before n_ctx, so it is read only when struct_size covers
    // it.
    s.n_ctx = params.struct_size >= layout::kSessionParamsNCtx ? params.n_ctx : 0;
    encoder_flash = encoder_default;
    decoder_flash = decoder_default;
    // Must follow the defaults, which would otherwise overwrite the overrides.
    flash::apply_env_overrides(encoder_flash, decoder_flash);
}

} // namespace transcribe::encdec
