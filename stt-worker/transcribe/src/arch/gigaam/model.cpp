// The gigaam descriptor, the model and session objects and the loading hooks.
#include "arch/gigaam/model.h"

#include "blocks/encdec_load.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::gigaam {

// The bounds of this family's numeric keys, held once the header is read and checked (the shared front-end
// keys, epsilons and token ids have theirs in core/key_limits).
constexpr KeyLimit kKeyLimits[] = {
    // Symbols one frame may emit: real files say 10; thousands per frame is a runaway decode.
    {"stt.gigaam.rnnt.max_symbols", 1, 100},
    // Read and used for nothing: positions are not capped, and the front end declares its rate and
    // clamps at fixed values.
    unused_key("stt.gigaam.encoder.pos_emb_max_len"),
    unused_key("stt.frontend.sample_rate"),
    unused_key("stt.frontend.pre_emphasis"),
    unused_key("stt.frontend.f_min"),
    unused_key("stt.frontend.f_max"),
    unused_key("stt.frontend.log_clamp_min"),
    unused_key("stt.frontend.log_clamp_max"),
};

namespace {

// What the keys add up to: the front end's transform and projection per second of audio, and the
// conformer's rotary heads (d_model / n_heads values each). The zapformer rotates its qdim-wide
// queries through its own tables, and its stage checks already hold qdim even.
int check_costs(const transcribe_model *model, const CostLimits &) {
    const GigaamHParams &hp = static_cast<const GigaamModel &>(*model).hp;
    if (int st = check_front_end_cost(kTag, {hp.n_fft, hp.hop_length, hp.num_mels})) return st;
    if (hp.zapformer()) return TRANSCRIBE_OK;
    return check_rotary_width(kTag, "stt.gigaam.encoder.d_model and stt.gigaam.encoder.n_heads",
                              hp.d_model / hp.n_heads);
}

} // namespace

const Arch arch = {
    .name = "gigaam",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

namespace {

constexpr size_t kTrimBytes = size_t{4} << 20;

void trim(std::vector<float> &v) {
    if (v.capacity() * sizeof(float) > kTrimBytes) std::vector<float>().swap(v);
}

} // namespace

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 0;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.caps.lang_detect = 0;
    model.caps.streaming = 0;
    model.caps.max_audio_ms = 0;
    model.features |= 0xC;
}

GigaamModel::~GigaamModel() {
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
}

GigaamSession::~GigaamSession() { release_scratch(); }

void GigaamSession::on_scratch_released() {
    trim(mel);
    trim(window_mel);
    trim(encoder_out);
}

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    return encdec::load_family_header<GigaamModel>(loader, arch, kDefaultVariant, apply_family_invariants,
                                                   [&loader](GigaamModel &m) {
                                                       if (int st = read_gigaam_hparams(loader.gguf, m.hp)) return st;
                                                       if (!m.hp.language_codes.empty()) {
                                                           m.set_languages(m.hp.language_codes);
                                                           m.set_language_aliases({"auto"});
                                                           m.caps.lang_detect = 0;
                                                       }
                                                       m.caps.max_audio_ms = 0;
                                                       return 0;
                                                   },
                                                   out);
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<GigaamModel &>(*model);
    GgufOwner gguf;
    gguf_init_params gp{.no_alloc = true, .ctx = &m.weight_ctx};
    gguf.ctx = gguf_init_from_file(loader.path.c_str(), gp);
    if (gguf.ctx == nullptr || m.weight_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: cannot read the tensor directory of %s", loader.path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    if (int st = build_gigaam_weights(m.weight_ctx, m.hp, m.w)) return st;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    const int32_t request = params != nullptr ? params->backend : 0;
    if (int st = load_common::init_backends(request, device, kTag, m.plan)) return st;
    m.primary_backend = m.plan.primary;
    m.backend_name = ggml_backend_name(m.plan.primary);
    if (int st = load_common::load_weights(loader.path, gguf.ctx, m.weight_ctx, m.plan, params, kTag, m.storage)) {
        return st;
    }
    build_host_decoder_weights(m.w, m.hp, m.host);
    m.mel.init(m.hp, m.w);
    return TRANSCRIBE_OK;
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto *s = new GigaamSession();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
    }
    *out = s;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::gigaam
