// The smart_turn descriptor, the keys and tensors of its file, and the load hooks.
#include "arch/smart_turn/model.h"

#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/try.h"
#include "gguf.h"

namespace transcribe::smart_turn {

namespace {

constexpr const char *kTag = "smart_turn";
// Used only when the loader passes an empty variant; a variant named by the loader wins.
constexpr const char *kDefaultVariant = "smart-turn-v3.2";

// Only whole clips are scored: the null reset, step and step_batch go with the step_samples of 0
// that load_header puts in TurnInfo, so callers must test these hooks before using them.
const TurnOps k_turn_ops = {
    .info = turn_info,
    .new_session = turn_new_session,
    .score_clip = score_clip,
    .reset = nullptr,
    .step = nullptr,
    .step_batch = nullptr,
};

// Reads an unsigned key into the signed field the hyper-parameters use. A stored 4294967295
// arrives as -1, so each field read this way needs a later check in check_header.
int read_u32_field(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    TRY(read_required_u32_kv(ctx, key, kTag, v));
    // A value above the int32 range turns negative and fails its check.
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

// Copies the family's own keys into the model without judging them. The front-end fields of the
// same hp are filled separately, and check_header then looks at both sets together.
int read_keys(const gguf_context *ctx, Model &m) {
    whisper::WhisperHParams &hp = m.hp;
    TRY(read_u32_field(ctx, "stt.smart_turn.encoder.n_layers", hp.enc_n_layers));
    TRY(read_u32_field(ctx, "stt.smart_turn.encoder.d_model", hp.enc_d_model));
    TRY(read_u32_field(ctx, "stt.smart_turn.encoder.n_heads", hp.enc_n_heads));
    TRY(read_u32_field(ctx, "stt.smart_turn.encoder.ffn_dim", hp.enc_ffn_dim));
    TRY(read_u32_field(ctx, "stt.smart_turn.encoder.num_mel_bins", hp.enc_n_mels));
    TRY(read_u32_field(ctx, "stt.smart_turn.encoder.max_source_positions", hp.enc_n_positions));
    TRY(read_u32_field(ctx, "stt.smart_turn.max_audio_samples", m.max_audio_samples));
    // A file without this key gets "gelu", the one value check_header accepts, so only an explicit
    // other activation is refused.
    TRY(read_optional_string_kv(ctx, "stt.smart_turn.encoder.activation", kTag, "gelu", hp.enc_activation));
    TRY(read_required_f32_kv(ctx, "stt.smart_turn.threshold", kTag, m.threshold));
    TRY(read_optional_bool_kv(ctx, "stt.smart_turn.waveform_normalize", kTag, true, m.waveform_normalize));
    // Required even when waveform_normalize is false.
    TRY(read_required_f32_kv(ctx, "stt.smart_turn.waveform_normalize_eps", kTag, m.waveform_normalize_eps));
    return TRANSCRIBE_OK;
}

// Must run after both the family keys and the Whisper front-end keys are read, because it compares
// one set with the other. Nothing is changed here, so a refused header leaves only the model for
// load_header to drop.
int check_header(const Model &m) {
    const whisper::WhisperHParams &hp = m.hp;
    // The positive test comes first so that the modulo never divides by zero. The width must split
    // evenly over the heads: 384 over 6 gives 64 each, while 384 over 5 leaves 4 and is refused.
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_n_positions}) ||
        hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("%s: invalid encoder hparams", kTag);
    }
    if (hp.enc_activation != "gelu") {
        return reject_file("%s: unsupported encoder activation \"%s\"", kTag, hp.enc_activation.c_str());
    }
    // enc_n_mels is missing from the positive test above; it is held to the front end's mel count
    // here instead.
    if (hp.fe_num_mels != hp.enc_n_mels || hp.fe_sample_rate != 16000) {
        return reject_file("%s: front end does not match the encoder (%d mels, %d Hz)", kTag, hp.fe_num_mels,
                           hp.fe_sample_rate);
    }
    // Whisper's encoder halves the time axis with a stride-2 convolution, so it takes two mel
    // frames per position. The product is formed in 64 bits because doubling a large int32 would
    // overflow.
    const int64_t frames = 2 * static_cast<int64_t>(hp.enc_n_positions);
    // The clip length must be a whole number of hops and fill the positions exactly. With 400
    // positions and a hop of 160, 128000 samples give the needed 800 frames; 128001 leaves a
    // remainder and 127840 gives 799, so both are refused.
    if (m.max_audio_samples < 1 || m.max_audio_samples % hp.fe_hop_length != 0 ||
        m.max_audio_samples / hp.fe_hop_length != frames) {
        return reject_file("%s: max_audio_samples %d does not give %lld mel frames", kTag, m.max_audio_samples,
                           static_cast<long long>(frames));
    }
    // Written so that NaN fails: a NaN threshold would never be crossed, and a NaN or infinite eps
    // would turn every normalised clip into NaN or zeros.
    if (!(m.threshold >= 0.0f && m.threshold <= 1.0f) || !(m.waveform_normalize_eps > 0.0f) ||
        !std::isfinite(m.waveform_normalize_eps)) {
        return reject_file("%s: invalid threshold or normalisation eps", kTag);
    }
    return TRANSCRIBE_OK;
}

// The head's hidden widths have no keys of their own. They are taken from three weight matrices,
// and then all the head tensors, those three included, are matched against them, so a bias or a
// following layer of another width is refused.
int bind_head(ggml_context *ctx, Model &m) {
    const ggml_tensor *pool0 = ggml_get_tensor(ctx, "head.pool.0.weight");
    const ggml_tensor *cls0 = ggml_get_tensor(ctx, "head.cls.0.weight");
    const ggml_tensor *cls4 = ggml_get_tensor(ctx, "head.cls.4.weight");
    if (pool0 == nullptr || cls0 == nullptr || cls4 == nullptr) return reject_file("%s: missing head tensors", kTag);
    for (const ggml_tensor *t : {pool0, cls0, cls4}) {
        // In ggml's order ne[1] of a linear weight is its output count. The bound keeps the int32
        // casts below from truncating.
        if (t->ne[1] < 1 || t->ne[1] > INT32_MAX) return reject_file("%s: missing head tensors", kTag);
    }
    m.head_p = static_cast<int32_t>(pool0->ne[1]);
    m.head_c1 = static_cast<int32_t>(cls0->ne[1]);
    m.head_c2 = static_cast<int32_t>(cls4->ne[1]);
    const std::vector<ggml_type> &linear = weights::matrix_types();
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t D = m.hp.enc_d_model, P = m.head_p, C1 = m.head_c1, C2 = m.head_c2;
    HeadWeights &h = m.head;
    // Extents are in ggml order, inputs first. The pool rows chain D to P to 1 and the cls rows D
    // to C1 to C2 to 1, so each weight's input width is the previous one's output. The types
    // member is a reference, so both type lists must outlive the table.
    const struct {
        ggml_tensor **slot;
        const char *name;
        const std::vector<ggml_type> &types;
        std::vector<int64_t> ne;
    } table[] = {
        {&h.pool0_w, "head.pool.0.weight", linear, {D, P}}, {&h.pool0_b, "head.pool.0.bias", f32, {P}},
        {&h.pool2_w, "head.pool.2.weight", linear, {P, 1}}, {&h.pool2_b, "head.pool.2.bias", f32, {1}},
        {&h.cls0_w, "head.cls.0.weight", linear, {D, C1}},  {&h.cls0_b, "head.cls.0.bias", f32, {C1}},
        {&h.cls1_w, "head.cls.1.weight", f32, {C1}},        {&h.cls1_b, "head.cls.1.bias", f32, {C1}},
        {&h.cls4_w, "head.cls.4.weight", linear, {C1, C2}}, {&h.cls4_b, "head.cls.4.bias", f32, {C2}},
        {&h.cls6_w, "head.cls.6.weight", linear, {C2, 1}},  {&h.cls6_b, "head.cls.6.bias", f32, {1}},
    };
    for (const auto &row : table) {
        *row.slot = weights::find_tensor(ctx, row.name, row.types, row.ne, kTag);
        if (*row.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

} // namespace

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    const whisper::WhisperHParams &hp = static_cast<const Model &>(*model).hp;
    // The hop sets the number of frames per second: at 16000 Hz a hop of 160 means 100 transforms
    // a second, and halving it doubles the work.
    return check_front_end_cost(kTag, {hp.fe_n_fft, hp.fe_hop_length, hp.fe_num_mels});
}

} // namespace

// The address of this object also identifies the family: turn_info and load_weights compare
// model->arch with it before they downcast.
const Arch arch = {
    .name = "smart_turn",
    .load_header = load_header,
    .load_weights = load_weights,
    .turn_ops = &k_turn_ops,
    .check_costs = check_costs,
};

// The qualified name is needed because the inherited arch member hides the namespace's descriptor
// inside the constructor.
Model::Model() { arch = &smart_turn::arch; }

// The weights' context and storage go before the backends they were placed on. primary_backend is
// a copy of plan.primary, so it is cleared once the plan has been released and not freed again.
Model::~Model() {
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

Session::~Session() { release_scratch(); }

// The result points into the model and is valid only as long as the model lives. Null, or a model
// of another family, gives null.
const TurnInfo *turn_info(const transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return nullptr;
    return &static_cast<const Model *>(model)->info;
}

transcribe_turn_session *turn_new_session() { return new Session(); }

// Works from metadata alone, without touching tensor data. The model stays in a unique_ptr until
// every check has passed, so an early return frees it and leaves *out null.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr || loader.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    auto m = std::make_unique<Model>();
    m->path = loader.path;
    m->variant = loader.variant.empty() ? kDefaultVariant : loader.variant;
    TRY(read_keys(loader.gguf, *m));
    if (int st = whisper::read_whisper_frontend_hparams(loader.gguf, m->hp)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: Whisper front-end metadata rejected", kTag);
        return st;
    }
    TRY(check_header(*m));
    m->info = TurnInfo{.max_audio_samples = m->max_audio_samples,
                       .step_samples = 0,
                       .flag = 0,
                       .lookahead_frames = 0,
                       .threshold = static_cast<double>(m->threshold)};
    m->roles = TRANSCRIBE_ROLE_TURN;
    m->features |= 8u;
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Second pass, on a model load_header accepted. Tensors are bound and their shapes checked before
// any backend is started, so a malformed file fails before weights are placed.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Model &>(*model);
    const whisper::WhisperHParams &hp = m.hp;
    std::vector<float> filterbank, window;
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 400 gives 201, so 80 mels
    // need a filterbank of 16080 floats.
    const size_t bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf, m.path, "frontend.mel_filterbank",
                                             static_cast<size_t>(hp.fe_num_mels) * bins, kTag, filterbank) != 0 ||
        load_common::read_f32_tensor_checked(loader.gguf, m.path, "frontend.window", static_cast<size_t>(hp.fe_n_fft),
                                             kTag, window) != 0) {
        return reject_file("%s: frontend.mel_filterbank / frontend.window missing or unreadable", kTag);
    }
    TRY(whisper::install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m.mel));

    GgufOwner gguf;
    // gguf_init_from_file overwrites the pointer, so a context left by an earlier call must be
    // released first or it would leak.
    release_context(m.weight_ctx);
    // The true is no_alloc: weight_ctx receives tensor descriptions without data. That is enough
    // for binding; load_common::load_weights brings in the contents afterwards.
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gguf_init_params{true, &m.weight_ctx});
    if (gguf.ctx == nullptr) return reject_file("%s: failed to reopen \"%s\" for tensor data", kTag, m.path.c_str());
    // Every layer needs its own sixteen tensors: a layer count beyond the file's tensors is refused
    // before the binding sizes its block list by it.
    if (hp.enc_n_layers > gguf_get_n_tensors(gguf.ctx)) {
        return reject_file("%s: %d encoder layers but the file holds %lld tensors", kTag, hp.enc_n_layers,
                           static_cast<long long>(gguf_get_n_tensors(gguf.ctx)));
    }
    TRY(whisper::build_whisper_encoder_weights(m.weight_ctx, hp, m.w));
    TRY(bind_head(m.weight_ctx, m));

    int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_CPU;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    // Automatic choice without a named device means the CPU for this family; with a device, the
    // automatic request is passed on as it is.
    if (request == TRANSCRIBE_BACKEND_AUTO && device == nullptr) request = TRANSCRIBE_BACKEND_CPU;
    TRY(load_common::init_backends(request, device, kTag, m.plan));
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    TRY(load_common::load_weights(m.path, gguf.ctx, m.weight_ctx, m.plan, params, kTag, m.storage));

    // The default is set first so that the environment can override it. The second switch has no
    // use here and is dropped.
    m.flash = false;
    bool unused = false;
    flash::apply_env_overrides(m.flash, unused);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::smart_turn
