// The granite_speech5_ctc descriptor, the model and session objects and the loading hooks.
#include "arch/granite_speech5_ctc/model.h"

#include "blocks/encdec_load.h"
#include "blocks/shaw_attention.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::granite5_ctc {

namespace {

// Connects the family to the loader through the arch table, whose hooks share one model object.
// The header hook fills the hyperparameters, and the weight hook then reads them to build the mel
// front end, bind the tensors and fold the batch norms, so the header has to come first. Sessions
// are made from a model that carries this arch.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    return encdec::load_family_header<Granite5CtcModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](Granite5CtcModel &m) { return read_granite5_ctc_hparams(loader.gguf, m.hp); }, out);
}

// Serves both the weight loading and the cost check, so the front end that is costed has the same
// settings as the one that is built. The top mel frequency is half the sample rate, 8000 Hz for
// 16000.
MelConfig mel_config(const Granite5CtcHParams &hp) {
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    cfg.f_max = static_cast<float>(hp.sample_rate) / 2.0f;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    return cfg;
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Granite5CtcModel &>(*model);
    // The old front end goes first and mel_built turns true only after a successful load, so a
    // failed load leaves a model that the runs refuse.
    m.mel.reset();
    m.mel_built = false;
    if (int st = load_mel_frontend(loader.gguf, m.path, mel_config(m.hp), true, kTag, m.mel)) return st;
    m.mel_built = true;
    const auto bind = [&m](ggml_context *ctx) { return build_granite5_ctc_weights(ctx, m.hp, m.w); };
    // Folding needs a backend in the plan and bound blocks, so this step depends on what bind and
    // the loading have already put into m.
    const auto prepare = [&m] { return fuse_batch_norm(m); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // The scheduler and compute context are left to the first encoder run. The session keeps a
    // plain pointer to the model, which has to outlive its runs.
    auto *s = new Granite5CtcSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    *out = s;
    return TRANSCRIBE_OK;
}

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.frontend.logmel_floor_db"),
};

namespace {

// What the keys add up to: the front end a second of audio, and the encoder's blocks of context_size
// frames over a second of stacked mel frames.
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    const auto &hp = static_cast<const Granite5CtcModel &>(*model).hp;
    if (int st = check_mel_cost(kTag, mel_config(hp))) return st;
    // At a rate of 16000, a hop of 160 and a stack of 2 give (100 + 1) / 2 = 50.5 stacked frames.
    // Both divisors must be nonzero by now.
    const double frames = (kInputRate / hp.hop_length + 1.0) / hp.stack_factor;
    return check_memory_estimate(kTag, "a run on a second of audio",
                                 "stt.granite5_ctc.encoder.context_size with the encoder sizes",
                                 granite_conformer::shaw_pass_bytes(hp.n_heads, hp.head_dim, hp.hidden,
                                                                    hp.context_size, frames),
                                 limits);
}

} // namespace

// The header's extern declaration gives this const object external linkage. Its address is the
// family's identity: the hooks and runs compare it before casting a model.
const Arch arch = {
    .name = "granite_speech5_ctc",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 0;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.max_audio_ms = 0;
    model.features |= 0x8;
}

// Contexts and buffers are released while the plan still holds its backends. The base class is
// destroyed after this body and finds no backend pointer left.
Granite5CtcModel::~Granite5CtcModel() {
    release_context(weight_ctx);
    storage.reset();
    release_buffer(bn_buffer);
    release_context(bn_ctx);
    plan.release();
    primary_backend = nullptr;
    mel.reset();
    mel_built = false;
}

} // namespace transcribe::granite5_ctc
