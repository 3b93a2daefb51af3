// The sensevoice descriptor, the model and session objects and the loading hooks.
#include "arch/sensevoice/model.h"

#include <memory>
#include <new>

#include "blocks/encdec_load.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::sensevoice {

// Keys read and used for nothing take any value (the transform size is only checked positive); the
// shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.sensevoice.encoder.sanm_shift"),
    checked_by_family("stt.frontend.n_fft"),
};

namespace {

// What the keys add up to beyond their own bounds: the filterbank's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    const SenseVoiceHParams &hp = static_cast<const SenseVoiceModel &>(*model).hp;
    return check_front_end_cost(kTag, kaldi_front_end_shape(hp.win_length, hp.hop_length, hp.num_mels));
}

} // namespace

const Arch arch = {
    .name = "sensevoice",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

namespace {

// The filterbank front end from the hyper-parameters and the CMVN vectors read back from the loaded
// tensors. A file whose numbers cannot make a front end gives 4, never an exception.
int build_frontend(SenseVoiceModel &m) {
    KaldiFbankParams p;
    p.n_mels = m.hp.num_mels;
    p.sample_rate = m.hp.sample_rate;
    p.frame_length = m.hp.win_length;
    p.frame_shift = m.hp.hop_length;
    p.lfr_m = m.hp.lfr_m;
    p.lfr_n = m.hp.lfr_n;
    p.feature_dim = m.hp.d_input;
    p.upscale_samples = m.hp.upscale_samples;
    p.apply_cmvn = true;
    p.cmvn_shift.resize(static_cast<size_t>(m.hp.d_input));
    p.cmvn_scale.resize(static_cast<size_t>(m.hp.d_input));
    ggml_backend_tensor_get(m.w.cmvn_shift, p.cmvn_shift.data(), 0, p.cmvn_shift.size() * sizeof(float));
    ggml_backend_tensor_get(m.w.cmvn_scale, p.cmvn_scale.data(), 0, p.cmvn_scale.size() * sizeof(float));
    if (const char *why = KaldiFbankFrontend::invalid_reason(p)) {
        return reject_file("sensevoice: front end parameters invalid: %s", why);
    }
    try {
        m.frontend = std::make_unique<KaldiFbankFrontend>(std::move(p));
    } catch (const std::bad_alloc &) {
        m.frontend.reset();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
}

} // namespace

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 0;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.max_audio_ms = 30000;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_ITN);
}

SenseVoiceModel::~SenseVoiceModel() {
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    frontend.reset();
}

SenseVoiceSession::~SenseVoiceSession() { release_scratch(); }

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    return encdec::load_family_header<SenseVoiceModel>(loader, arch, k_default_variant, apply_family_invariants,
                                                       [&loader](SenseVoiceModel &m) {
                                                           m.set_language_aliases({"auto"});
                                                           if (int st = read_sensevoice_hparams(loader.gguf, m.hp)) {
                                                               return st;
                                                           }
                                                           m.hp.vocab_size = static_cast<int32_t>(m.vocab.pieces.size());
                                                           m.caps.max_audio_ms = 30000;
                                                           return 0;
                                                       },
                                                       out);
}

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<SenseVoiceModel &>(*model);
    const auto bind = [&m](ggml_context *ctx) { return build_sensevoice_weights(ctx, m.hp, m.w); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind,
                                [&m] { return build_frontend(m); });
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto *s = new SenseVoiceSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type; // no cache in this family
    *out = s;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::sensevoice
