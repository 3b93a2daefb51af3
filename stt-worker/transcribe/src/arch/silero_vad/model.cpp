// The silero_vad descriptor, the hyper-parameters and tensors of its GGUF file, and the GGUF load hooks.
#include "arch/silero_vad/model.h"

#include <algorithm>
#include <memory>
#include <string>

#include "gguf.h"
#include "core/loader.h"
#include "core/log.h"

namespace transcribe::silero_vad {

namespace {

// Used by load_header when the loader reports an empty variant.
constexpr const char *kDefaultVariant = "silero-vad-v6.2";

const VadOps k_vad_ops = {
    .frame_samples = vad_frame_samples,
    .new_session = vad_new_session,
    .reset = vad_reset,
    .score = vad_score,
    .lookahead_frames = nullptr,
};

int invalid(const char *reason) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid hparams: %s", kTag, reason);
    return TRANSCRIBE_ERR_GGUF;
}

int read_scalar(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    if (int st = read_required_u32_kv(ctx, key, kTag, v)) return st;
    // A value above the int32 range turns negative and fails its range check.
    out = static_cast<int32_t>(v);
    return TRANSCRIBE_OK;
}

// The checks on the values read, in file-independent order; fills the derived fields.
int check_hparams(HParams &hp) {
    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    // The upper bounds here and below keep the int32 sums that follow far from overflow; an even
    // n_fft makes n_fft / 2 exact.
    if (hp.n_fft < 1 || hp.n_fft > 4096 || hp.n_fft % 2 != 0 || hp.hop_length < 1 || hp.hop_length > hp.n_fft) {
        return invalid("n_fft must be even and positive, 0 < hop_length <= n_fft");
    }
    if (hp.frame_samples < 1 || hp.frame_samples > 16000 || hp.context_samples < 0 ||
        hp.context_samples > hp.frame_samples) {
        return invalid("0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples");
    }
    hp.n_bins = hp.n_fft / 2 + 1;
    // Rounds n_bins up to a multiple of 8, since n_fft / 2 + 8 equals n_bins + 7. For n_fft 256,
    // n_bins is 129 and (128 + 8) & ~7 is 136; for 254, n_bins is 128 and stays 128.
    hp.n_bins_padded = (hp.n_fft / 2 + 8) & ~7;
    hp.window_samples = hp.context_samples + hp.frame_samples;
    if (hp.reflect_pad < 0 || hp.reflect_pad >= hp.window_samples) {
        return invalid("reflect_pad must be in [0, context + frame)");
    }
    hp.padded_samples = hp.window_samples + hp.reflect_pad;
    // Keeps the difference below from going negative, so there is at least one STFT frame.
    if (hp.padded_samples < hp.n_fft) return invalid("padded frame shorter than n_fft");
    if (hp.lstm_hidden < 1 || hp.lstm_hidden > 4096 || hp.lstm_hidden % 8 != 0) {
        return invalid("lstm_hidden must be a positive multiple of 8");
    }
    // bind_weights takes the first convolution's input width from encoder_channels[0], while the
    // basis is sized by n_bins; the two must be the same.
    if (hp.encoder_channels[0] != hp.n_bins) return invalid("encoder_channels[0] must equal n_fft / 2 + 1");
    // steps holds the index of the last time step, not the count, which is why one is added
    // wherever it is stored.
    int32_t steps = (hp.padded_samples - hp.n_fft) / hp.hop_length;
    hp.n_stft_frames = steps + 1;
    for (int l = 0; l < kLayers; ++l) {
        // The stride check also prevents a division by zero a few lines down.
        if (hp.encoder_channels[l + 1] < 1 || hp.encoder_channels[l + 1] > 4096 || hp.encoder_strides[l] < 1) {
            return invalid("encoder channels and strides must be positive");
        }
        // With three taps and one step of padding on either side, outputs sit at 0, stride, 2 *
        // stride and so on up to the last input. Five inputs at stride 2 have last index 4, and 4
        // / 2 = 2 gives three outputs.
        steps /= hp.encoder_strides[l];
        hp.enc_steps[l] = steps + 1;
    }
    // The LSTM input matrix is as wide as the last layer's channels for a single step, so more
    // steps would not fit it.
    if (hp.enc_steps[kLayers - 1] != 1) return invalid("the encoder must end on a single time step");
    return TRANSCRIBE_OK;
}

// Frees the GGUF context on every way out of load_weights.
struct GgufHolder {
    gguf_context *ctx = nullptr;
    ~GgufHolder() {
        if (ctx != nullptr) gguf_free(ctx);
    }
};

} // namespace

// The address of this object serves as the type tag: both weight loaders compare model->arch with
// it before casting to Model.
const Arch arch = {
    .name = "silero_vad",
    .load_header = load_header,
    .load_weights = load_weights,
    .vad_ops = &k_vad_ops,
};

Model::Model() {
    hp = HParams{};
    // The qualified name is required, because inside the class plain arch means the member being
    // assigned.
    arch = &silero_vad::arch;
}

// Storage and the derived buffer were allocated through plan's backends, so they go before
// plan.release(). primary_backend is just a copy of plan.primary and is cleared, not freed.
Model::~Model() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    if (derived_ctx != nullptr) ggml_free(derived_ctx);
    derived_ctx = nullptr;
    if (derived_buffer != nullptr) ggml_backend_buffer_free(derived_buffer);
    derived_buffer = nullptr;
    plan.release();
    primary_backend = nullptr;
}

// Shared by the GGUF and .bin header passes. arch and roles are overwritten, while the feature bit
// is added to those already set.
void apply_family_invariants(Model &model) {
    model.arch = &arch;
    model.roles = TRANSCRIBE_ROLE_VAD;
    model.features |= 8u;
}

// The length must be exactly n, since dst has room for no more; dst is written only after that
// check, so a failure leaves it as it was.
int read_i32_array(const gguf_context *ctx, const char *key, int32_t *dst, size_t n) {
    std::vector<int32_t> values;
    if (read_int32_array_kv(ctx, key, values) != KV_READ || values.size() != n) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV \"%s\" missing or not an int32 array of %zu", kTag, key, n);
        return TRANSCRIBE_ERR_GGUF;
    }
    std::copy(values.begin(), values.end(), dst);
    return TRANSCRIBE_OK;
}

// Reads the stored values first and lets check_hparams validate them and compute the rest. After
// an error hp may be partly filled; load_header then discards the whole model.
int read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
    const struct {
        const char *key;
        int32_t *dst;
    } scalars[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.vad.frame_samples", &hp.frame_samples},
        {"stt.silero_vad.context_samples", &hp.context_samples},
        {"stt.silero_vad.reflect_pad", &hp.reflect_pad},
        {"stt.silero_vad.lstm_hidden", &hp.lstm_hidden},
    };
    // Stops at the first key that cannot be read and passes its status on.
    for (const auto &s : scalars) {
        if (int st = read_scalar(ctx, s.key, *s.dst)) return st;
    }
    if (int st = read_i32_array(ctx, "stt.silero_vad.encoder_channels", hp.encoder_channels.data(),
                                hp.encoder_channels.size())) {
        return st;
    }
    if (int st = read_i32_array(ctx, "stt.silero_vad.encoder_strides", hp.encoder_strides.data(),
                                hp.encoder_strides.size())) {
        return st;
    }
    return check_hparams(hp);
}

// Looks only at names, types and shapes, so it can run before the tensors have memory. The
// pointers put in w belong to ctx and are dangling once it is freed; a reload has to bind again.
int bind_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    const auto &C = hp.encoder_channels;
    const int64_t H = hp.lstm_hidden;
    const std::initializer_list<ggml_type> f32 = {GGML_TYPE_F32};
    // The rows are two blocks of n_bins each, which padded_basis later copies apart; 256 by 258
    // for n_fft 256.
    w.stft_basis = weights::find_tensor(ctx, "frontend.stft_basis", f32, {hp.n_fft, 2 * int64_t(hp.n_bins)}, kTag);
    if (w.stft_basis == nullptr) return TRANSCRIBE_ERR_GGUF;
    for (int l = 0; l < kLayers; ++l) {
        const std::string prefix = "enc." + std::to_string(l) + ".conv.";
        // The tap index runs fastest, then input channel, then output channel, the order in which
        // unrolled_conv indexes the data.
        w.conv_w[l] = weights::find_tensor(ctx, (prefix + "weight").c_str(), f32, {3, C[l], C[l + 1]}, kTag);
        if (w.conv_w[l] == nullptr) return TRANSCRIBE_ERR_GGUF;
        w.conv_b[l] = weights::find_tensor(ctx, (prefix + "bias").c_str(), f32, {C[l + 1]}, kTag);
        if (w.conv_b[l] == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    // The LSTM tensors have 4 * H rows, one block of H per gate; H = 128 gives 512.
    const struct {
        ggml_tensor **slot;
        const char *name;
        std::initializer_list<int64_t> ne;
    } rest[] = {
        {&w.lstm_w_ih, "lstm.weight_ih", {C[kLayers], 4 * H}},
        {&w.lstm_w_hh, "lstm.weight_hh", {H, 4 * H}},
        {&w.lstm_b_ih, "lstm.bias_ih", {4 * H}},
        {&w.lstm_b_hh, "lstm.bias_hh", {4 * H}},
        {&w.head_w, "head.weight", {H}},
        {&w.head_b, "head.bias", {1}},
    };
    for (const auto &r : rest) {
        *r.slot = weights::find_tensor(ctx, r.name, f32, r.ne, kTag);
        if (*r.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Both weight loaders call this after bind_weights and before filling tensors. It also sets
// plan.primary, on which build_derived_weights allocates.
int init_storage(Model &model, const transcribe_model_load_params *params, const gguf_context *gguf) {
    int32_t request = params != nullptr ? params->backend : TRANSCRIBE_BACKEND_CPU;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    // An automatic choice without a named device means the CPU here; with a device the request
    // goes on unchanged.
    if (request == TRANSCRIBE_BACKEND_AUTO && device == nullptr) request = TRANSCRIBE_BACKEND_CPU;
    if (int st = load_common::init_backends(request, device, kTag, model.plan)) return st;
    model.backend_name = ggml_backend_name(model.plan.primary);
    model.primary_backend = model.plan.primary;
    // Without a GGUF context the caller copies the values in itself, as the .bin loader does with
    // ggml_backend_tensor_set.
    if (gguf == nullptr) return load_common::allocate_copied_weights(model.weight_ctx, model.plan, kTag, model.storage);
    return load_common::allocate_weights(model.path, gguf, model.weight_ctx, model.plan, params, kTag, model.storage);
}

// Reads hyper-parameters only and keeps the path, from which load_weights opens the file again.
// *out stays null on failure; on success the caller owns the model.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    auto m = std::make_unique<Model>();
    m->path = loader.path;
    m->variant = loader.variant.empty() ? kDefaultVariant : loader.variant;
    if (int st = read_hparams(loader.gguf, m->hp)) return st;
    apply_family_invariants(*m);
    *out = m.release();
    return TRANSCRIBE_OK;
}

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Model &>(*model);
    GgufHolder gguf;
    if (m.weight_ctx != nullptr) ggml_free(m.weight_ctx);
    // Cleared so that a failed open does not leave a freed pointer for the destructor to free
    // again.
    m.weight_ctx = nullptr;
    // The true flag is no_alloc: weight_ctx receives tensor descriptions without data. The GGUF
    // context must live until stream_tensor_data has used it.
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gguf_init_params{true, &m.weight_ctx});
    if (gguf.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to reopen \"%s\" for tensor data", kTag, m.path.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    // Binding first lets a missing or misshapen tensor fail before backends are started and memory
    // is taken.
    if (int st = bind_weights(m.weight_ctx, m.hp, m.w)) return st;
    if (int st = init_storage(m, params, gguf.ctx)) return st;
    if (int st = load_common::stream_tensor_data(m.path, gguf.ctx, m.weight_ctx, kTag, &m.storage)) return st;
    // Comes last because it reads the streamed weights back from their tensors.
    if (int st = build_derived_weights(m)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: derived weight allocation failed", kTag);
        return st;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::silero_vad
