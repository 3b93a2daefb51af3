// The medasr descriptor, the model and session objects, the hyper-parameters with their checks, the
// frame arithmetic, and the loading hooks with the front end built from the file's own tables.
#include "arch/medasr/model.h"

#include <algorithm>

#include "blocks/encdec_load.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::medasr {

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.medasr.encoder.n_kv_heads"),
    unused_key("stt.medasr.encoder.head_dim"),
    unused_key("stt.medasr.encoder.batch_norm_momentum"),
};

namespace {
// Declared ahead because the descriptor below needs its address, while the definition relies on
// helpers that come later.
int check_costs(const transcribe_model *model, const CostLimits &);
} // namespace

// The address of this object also identifies the family: load_weights compares it with the model's
// arch before casting.
const Arch arch = {
    .name = "medasr",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

namespace {

// Leaves the enclosing function with the first nonzero status. The expression is evaluated once,
// and the do/while wrapper makes the macro a single statement that is safe after an if without
// braces.
#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Stops at the first key whose read fails, so on an error hp is only partly filled and must not be
// used.
int read_encoder_keys(const KeyReader &r, MedAsrHParams &hp) {
    TRY(r.u32("stt.medasr.encoder.n_layers", hp.n_layers));
    TRY(r.u32("stt.medasr.encoder.hidden", hp.hidden));
    TRY(r.u32("stt.medasr.encoder.n_heads", hp.n_heads));
    TRY(r.u32("stt.medasr.encoder.n_kv_heads", hp.n_kv_heads));
    TRY(r.u32("stt.medasr.encoder.head_dim", hp.head_dim));
    TRY(r.u32("stt.medasr.encoder.intermediate", hp.intermediate));
    TRY(r.str("stt.medasr.encoder.hidden_act", hp.hidden_act));
    TRY(r.u32("stt.medasr.encoder.conv_kernel", hp.conv_kernel));
    TRY(r.f32("stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0));
    TRY(r.f32("stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1));
    TRY(r.f32("stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0));
    TRY(r.f32("stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1));
    TRY(r.f32("stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps));
    TRY(r.u32("stt.medasr.encoder.max_pos_emb", hp.max_pos_emb));
    TRY(r.f32("stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum));
    TRY(r.f32("stt.medasr.encoder.rope_theta", hp.rope_theta));
    TRY(r.str("stt.medasr.encoder.rope_type", hp.rope_type));
    TRY(r.u32("stt.medasr.encoder.num_mel_bins", hp.num_mel_bins));
    TRY(r.u32("stt.medasr.encoder.sub_kernel", hp.sub_kernel));
    TRY(r.u32("stt.medasr.encoder.sub_stride", hp.sub_stride));
    TRY(r.u32("stt.medasr.encoder.sub_channels", hp.sub_channels));
    return r.u32("stt.medasr.encoder.sub_n_layers", hp.sub_n_layers);
}

int check_encoder_shape(const MedAsrHParams &hp) {
    // The test for n_heads below 1 comes first so that the remainder never divides by zero. A
    // hidden size of 512 passes with 8 heads and is refused with 6, which leaves a remainder of 2.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0) {
        return reject_file("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    }
    // The weight record has exactly two convolutions and encoder_frames loops exactly twice, so
    // another layer count would need changes there and in the graph.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        return reject_file("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
                           "implemented",
                           hp.sub_n_layers, hp.sub_stride);
    }
    // The graph applies plain rotary positions from rope_theta alone, with no scaling, so a file
    // that asks for another scheme cannot be run correctly.
    if (hp.rope_type != "default") {
        return reject_file("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    }
    return TRANSCRIBE_OK;
}

int read_head_and_frontend_keys(const KeyReader &r, MedAsrHParams &hp) {
    TRY(r.u32("stt.medasr.ctc.vocab_size", hp.vocab_size));
    TRY(r.u32("stt.medasr.ctc.blank_id", hp.blank_id));
    TRY(r.str("stt.frontend.type", hp.frontend_type));
    TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    TRY(r.u32("stt.frontend.num_mels", hp.num_mels));
    TRY(r.u32("stt.frontend.n_fft", hp.n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.hop_length));
    TRY(r.str("stt.frontend.window", hp.window));
    TRY(r.str("stt.frontend.normalize", hp.normalize));
    TRY(r.str("stt.frontend.pad_mode", hp.pad_mode));
    TRY(r.str("stt.frontend.mel_norm", hp.mel_norm));
    TRY(r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min));
    TRY(r.f32("stt.frontend.mel_lower_hz", hp.mel_lower_hz));
    return r.f32("stt.frontend.mel_upper_hz", hp.mel_upper_hz);
}

// A zero width passes the divisibility check and a zero kernel makes the graph divide by zero; a
// mel count the first dense layer does not take aborts its product; a blank outside the vocabulary
// would turn every frame into a token.
int check_sizes(const MedAsrHParams &hp) {
    if (!all_positive({hp.n_layers, hp.hidden, hp.intermediate, hp.conv_kernel, hp.sub_kernel, hp.sub_channels,
                       hp.num_mel_bins, hp.vocab_size})) {
        return reject_file("medasr: encoder sizes must be positive (n_layers=%d, hidden=%d, intermediate=%d, "
                           "conv_kernel=%d, sub_kernel=%d, sub_channels=%d, num_mel_bins=%d, vocab_size=%d)",
                           hp.n_layers, hp.hidden, hp.intermediate, hp.conv_kernel, hp.sub_kernel, hp.sub_channels,
                           hp.num_mel_bins, hp.vocab_size);
    }
    if (hp.num_mel_bins != hp.num_mels) {
        return reject_file("medasr: stt.medasr.encoder.num_mel_bins=%d differs from stt.frontend.num_mels=%d",
                           hp.num_mel_bins, hp.num_mels);
    }
    if (hp.blank_id < 0 || hp.blank_id >= hp.vocab_size) {
        return reject_file("medasr: stt.medasr.ctc.blank_id=%d is not below stt.medasr.ctc.vocab_size=%d", hp.blank_id,
                           hp.vocab_size);
    }
    return TRANSCRIBE_OK;
}

// The file's filterbank is stored [num_mels, n_fft/2 + 1] (mel fastest); the front end wants one
// row of n_fft/2 + 1 weights per mel bin.
std::vector<float> filterbank_rows(const ggml_tensor *t, int32_t n_mels, int32_t n_bins) {
    // The bytes are copied as they are, so the tensor must hold F32 values and at least n_mels *
    // n_bins of them.
    std::vector<float> stored(static_cast<size_t>(n_mels) * static_cast<size_t>(n_bins));
    ggml_backend_tensor_get(t, stored.data(), 0, stored.size() * sizeof(float));
    std::vector<float> rows(stored.size());
    for (int32_t k = 0; k < n_bins; ++k) {
        for (int32_t m = 0; m < n_mels; ++m) {
            // With 128 mels and 257 bins, the weight of mel 3 at bin 2 is read from 2 * 128 + 3 =
            // 259 and written to 3 * 257 + 2 = 773.
            rows[static_cast<size_t>(m) * n_bins + k] = stored[static_cast<size_t>(k) * n_mels + m];
        }
    }
    return rows;
}

// The front end the file's sizes ask for, before its own window and filterbank tables are put in.
MelConfig mel_config(const MedAsrHParams &hp) {
    // Both the cost check and build_frontend start from this function, so the costs are judged on
    // the same sizes that are later built.
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = hp.mel_lower_hz;
    cfg.f_max = hp.mel_upper_hz;
    // Padding, window name and normalisation are constants here and do not follow the file's keys;
    // the named window gives way to the file's own values in build_frontend.
    cfg.pad_mode = "none";
    cfg.window = "hann_symmetric";
    cfg.normalize = "none";
    cfg.log_clamp_min = hp.log_clamp_min;
    return cfg;
}

// What the keys add up to: the front end per second of audio, and the encoder's rotary heads, which
// are hidden / n_heads values wide (the file's head_dim is read and used for nothing).
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast expects a model of this family whose header has been read, and the division further
    // down relies on check_encoder_shape having refused fewer than one head.
    const MedAsrHParams &hp = static_cast<const MedAsrModel &>(*model).hp;
    TRY(check_mel_cost(kTag, mel_config(hp)));
    return check_rotary_width(kTag, "stt.medasr.encoder.hidden and stt.medasr.encoder.n_heads",
                              hp.hidden / hp.n_heads);
}

int build_frontend(MedAsrModel &m) {
    const MedAsrHParams &hp = m.hp;
    MelConfig cfg = mel_config(hp);
    // The configuration is examined before win_length and n_fft are used to size buffers and to
    // read from the tensors.
    if (const char *reason = MelFrontend::invalid_reason(cfg)) {
        return reject_file("medasr: mel front end: %s", reason);
    }
    cfg.window_values.resize(static_cast<size_t>(hp.win_length));
    // Reads tensor data and not just shapes, so the weights must already be loaded. The window
    // tensor has to supply win_length floats.
    ggml_backend_tensor_get(m.w.window, cfg.window_values.data(), 0, cfg.window_values.size() * sizeof(float));
    cfg.mel_filterbank = filterbank_rows(m.w.mel_filterbank, hp.num_mels, hp.n_fft / 2 + 1);
    // Frees an earlier front end before the new one is built, so the two never take up memory
    // together.
    m.mel.reset();
    m.mel = std::make_unique<MelFrontend>(cfg);
    return TRANSCRIBE_OK;
}

// The stride raised to the number of layers, 2 * 2 = 4 for the accepted shape, which is also the
// answer when the fields are not set.
int64_t subsampling_factor(const MedAsrHParams &hp) {
    if (hp.sub_stride < 1 || hp.sub_n_layers < 1) return 4;
    int64_t f = 1;
    // The bound is tested before each multiplication: a factor of at most 2^32 times a 32-bit
    // stride still fits in 64 bits, so the product cannot overflow however many layers are given.
    for (int32_t i = 0; i < hp.sub_n_layers && f <= (int64_t{1} << 32); ++i) f *= hp.sub_stride;
    return f;
}

} // namespace

// These values hold for the whole family whatever the file says. The feature bit is added with an
// or, so bits set earlier survive.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.features |= 0x8;
}

// Each check follows the reads it depends on. check_sizes comes last because it compares the
// encoder's mel count with the front end's, and those come from different key groups.
int read_medasr_hparams(const gguf_context *ctx, MedAsrHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(read_encoder_keys(r, hp));
    TRY(check_encoder_shape(hp));
    TRY(read_head_and_frontend_keys(r, hp));
    return check_sizes(hp);
}

int64_t medasr_ms_per_encoder_frame(const MedAsrHParams &hp) {
    if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    // Multiplying before dividing loses only the final fraction: hop 160 at 16000 Hz gives 160 * 4
    // * 1000 / 16000 = 40, while hop 256 at 22050 Hz gives 46.4, cut to 46.
    return int64_t{hp.hop_length} * subsampling_factor(hp) * 1000 / hp.sample_rate;
}

int64_t medasr_max_audio_ms(const MedAsrHParams &hp) {
    const int64_t period = medasr_ms_per_encoder_frame(hp);
    if (period < 1 || hp.max_pos_emb < 1) return 0;
    // One position per encoder frame, so 5000 positions of 40 ms cover 200000 ms.
    return period * hp.max_pos_emb;
}

// Repeats the length rule of the unpadded convolutions in the graph; the two must change together,
// since positions and masks are sized from this result.
int32_t encoder_frames(const MedAsrHParams &hp, int32_t n_mel_frames) {
    if (hp.sub_kernel < 1 || hp.sub_stride < 1) return 0;
    int32_t t = n_mel_frames;
    // With kernel 5 and stride 2, 100 frames become 95 / 2 + 1 = 48 and then 43 / 2 + 1 = 22. With
    // 12 frames the first pass leaves 4, fewer than the kernel, so the second gives 0.
    for (int i = 0; i < 2; ++i) t = t < hp.sub_kernel ? 0 : (t - hp.sub_kernel) / hp.sub_stride + 1;
    return t;
}

MedAsrModel::~MedAsrModel() {
    // The order matters: the tensors' context and the weight storage go before the plan that holds
    // the backends they were loaded for. primary_backend is cleared afterwards, because the base
    // class destructor still runs after this body and must not find a stale pointer.
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// Released here and not left to the base class: once this destructor has finished, a virtual call
// no longer reaches this class's on_scratch_released.
MedAsrSession::~MedAsrSession() { release_scratch(); }

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    return encdec::load_family_header<MedAsrModel>(loader, arch, k_default_variant, apply_family_invariants,
                                                   [&loader](MedAsrModel &m) {
                                                       if (int st = read_medasr_hparams(loader.gguf, m.hp)) return st;
                                                       // Derived from the hop, sample rate and position
                                                       // count, so it can be set only after the
                                                       // hyper-parameters have been read and checked.
                                                       m.caps.max_audio_ms =
                                                           medasr_max_audio_ms(m.hp);
                                                       return 0;
                                                   },
                                                   out);
}

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    // The arch comparison is what makes the static_cast below valid.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<MedAsrModel &>(*model);
    // Local to this call and captured by reference in both lambdas: bind fills it with one record
    // per block and prepare folds and empties it.
    std::vector<RawBnTensors> raw_bn;
    const auto bind = [&m, &raw_bn](ggml_context *ctx) { return build_medasr_weights(ctx, m.hp, m.w, raw_bn); };
    const auto prepare = [&m, &raw_bn] {
        // Both steps read tensor contents, which is why they belong to prepare and not to bind,
        // where tensors are only looked up. A failed fold ends the load before the front end is
        // built.
        if (int st = fuse_batch_norm(m.hp, m.w, raw_bn)) return st;
        return build_frontend(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    return encdec::open_session<MedAsrSession, MedAsrModel>(arch, model, params, out, encdec::FlashOffOnMetal::none);
}

} // namespace transcribe::medasr
