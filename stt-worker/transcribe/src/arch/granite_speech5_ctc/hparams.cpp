// Reading and checking the granite_speech5_ctc hyper-parameters.
#include <algorithm>
#include <cstdint>

#include "arch/granite_speech5_ctc/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/try.h"

namespace transcribe::granite5_ctc {

namespace {

// Fills Granite5CtcHParams from the GGUF metadata and rejects settings that the encoder and the
// feature code cannot run with. read_granite5_ctc_hparams first reads all keys and then validates
// them together, since many checks compare values from different keys. Two helpers derive frame
// counts and frame durations from the result.
constexpr const char *kSubsampleKey = "stt.granite5_ctc.encoder.subsample_layers";

int read_subsample_layers(const gguf_context *ctx, Granite5CtcHParams &hp) {
    // The list is cleared first, so a file without this key ends up with no subsampling layers;
    // only a wrong type is an error.
    hp.subsample_layers.clear();
    const KvResult r = read_int32_array_kv(ctx, kSubsampleKey, hp.subsample_layers);
    if (r == KV_WRONG_TYPE) return reject_file("%s: %s has wrong type", kTag, kSubsampleKey);
    // The encoder graph searches this list with binary_search and takes back() as the last
    // subsampling layer, and both need ascending order.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (int32_t layer : hp.subsample_layers) {
        // The entries are compared with n_layers, so this function must run after the encoder keys
        // have been read.
        if (layer < 0 || layer >= hp.n_layers) {
            return reject_file("%s: subsample_layers entry %d out of range [0, %d)", kTag, layer, hp.n_layers);
        }
    }
    return TRANSCRIBE_OK;
}

int read_keys(const gguf_context *ctx, Granite5CtcHParams &hp) {
    const KeyReader r{ctx, kTag};
    TRY(read_optional_string_kv(ctx, "stt.variant", kTag, "", hp.variant));
    // Each key is paired with the field it fills, so a new required integer needs only one more
    // row.
    const std::pair<const char *, int32_t *> encoder[] = {
        {"stt.granite5_ctc.encoder.n_layers", &hp.n_layers},
        {"stt.granite5_ctc.encoder.hidden", &hp.hidden},
        {"stt.granite5_ctc.encoder.n_heads", &hp.n_heads},
        {"stt.granite5_ctc.encoder.head_dim", &hp.head_dim},
        {"stt.granite5_ctc.encoder.intermediate", &hp.intermediate},
        {"stt.granite5_ctc.encoder.input_dim", &hp.input_dim},
        {"stt.granite5_ctc.encoder.output_dim", &hp.output_dim},
        {"stt.granite5_ctc.encoder.conv_kernel_size", &hp.conv_kernel_size},
        {"stt.granite5_ctc.encoder.conv_expansion", &hp.conv_expansion},
        {"stt.granite5_ctc.encoder.context_size", &hp.context_size},
        {"stt.granite5_ctc.encoder.max_pos_emb", &hp.max_pos_emb},
        {"stt.granite5_ctc.encoder.self_cond_layer", &hp.self_cond_layer}};
    for (const auto &[key, field] : encoder) TRY(r.u32(key, *field));
    TRY(read_subsample_layers(ctx, hp));
    TRY(r.u32("stt.granite5_ctc.blank_id", hp.blank_id));
    TRY(r.str("stt.frontend.type", hp.frontend_type));
    const std::pair<const char *, int32_t *> frontend[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length},
        {"stt.frontend.delta_win_length", &hp.delta_win_length},
        {"stt.frontend.stack_factor", &hp.stack_factor}};
    for (const auto &[key, field] : frontend) TRY(r.u32(key, *field));
    TRY(r.str("stt.frontend.window", hp.window));
    TRY(r.str("stt.frontend.normalize", hp.normalize));
    // Padding mode and mel scale may be missing from the file and then take the defaults given
    // here, unlike the keys read through r.u32, r.str and r.f32.
    TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "htk", hp.mel_norm));
    TRY(r.f32("stt.frontend.dither", hp.dither));
    TRY(r.f32("stt.frontend.logmel_floor_db", hp.logmel_floor_db));
    // Deltas count as enabled when the key is missing, which doubles the feature width checked in
    // validate.
    return r.opt_bool("stt.frontend.deltas", true, hp.deltas);
}

// Expects every field to be filled already. The checks on strings and fixed values refuse variants
// outright instead of falling back to a near match.
int validate(const Granite5CtcHParams &hp) {
    if (hp.normalize != "per_utterance") {
        return reject_file("%s: unsupported frontend normalize \"%s\" (only \"per_utterance\")", kTag,
                           hp.normalize.c_str());
    }
    if (hp.window != "hann_periodic") {
        return reject_file("%s: unsupported frontend window \"%s\" (only \"hann_periodic\")", kTag, hp.window.c_str());
    }
    if (hp.mel_norm != "htk") {
        return reject_file("%s: unsupported frontend mel_norm \"%s\" (only \"htk\")", kTag, hp.mel_norm.c_str());
    }
    if (hp.stack_factor != 2) {
        return reject_file("%s: unsupported frontend stack_factor %d (only 2)", kTag, hp.stack_factor);
    }
    if (hp.delta_win_length != 3) {
        return reject_file("%s: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                           "win_length=3 special case)",
                           kTag, hp.delta_win_length);
    }
    const int delta = hp.deltas ? 2 : 1;
    // For example, 80 mels * 2 for deltas * 2 stacked frames = 320 must equal input_dim. The
    // product is taken in 64 bits, so oversized values cannot wrap around to a match.
    if (int64_t{hp.num_mels} * delta * hp.stack_factor != hp.input_dim) {
        return reject_file("%s: frontend produces %lld features (%d mel x %d delta x %d stack) but encoder.input_dim "
                           "is %d",
                           kTag, static_cast<long long>(int64_t{hp.num_mels} * delta * hp.stack_factor), hp.num_mels,
                           delta, hp.stack_factor, hp.input_dim);
    }
    // The convolution pads (kernel - 1) / 2 on each side. Kernel 15 pads 7 and keeps T frames, but
    // kernel 16 would also pad 7 and return T - 1, which no longer fits the residual addition.
    if (hp.conv_kernel_size % 2 == 0) {
        return reject_file("%s: conv_kernel_size %d is even; SAME padding requires an odd kernel", kTag,
                           hp.conv_kernel_size);
    }
    // context_size is the divisor when frames are split into attention blocks, so zero would
    // divide by zero.
    if (hp.context_size <= 0) {
        return reject_file("%s: context_size must be positive, got %d", kTag, hp.context_size);
    }
    // Both ends are allowed: 0 disables the intermediate feedback, and n_layers places it after
    // the last layer because the graph compares against l + 1.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
        return reject_file("%s: self_cond_layer %d out of range [0, %d]", kTag, hp.self_cond_layer, hp.n_layers);
    }
    // Widths shape every tensor the graph makes; a zero or wrapped-around value would make them empty or
    // negative.
    if (!all_positive({hp.hidden, hp.n_heads, hp.head_dim, hp.intermediate, hp.output_dim, hp.conv_expansion})) {
        return reject_file("%s: encoder widths must be positive (hidden %d, n_heads %d, head_dim %d, intermediate %d, "
                           "output_dim %d, conv_expansion %d)",
                           kTag, hp.hidden, hp.n_heads, hp.head_dim, hp.intermediate, hp.output_dim,
                           hp.conv_expansion);
    }
    // A blank outside the classes is never the argmax, so every frame would emit a token.
    if (hp.blank_id < 0 || hp.blank_id >= hp.output_dim) {
        return reject_file("%s: blank_id %d outside the %d output classes", kTag, hp.blank_id, hp.output_dim);
    }
    // The position rows reach max_pos_emb +- (context_size - 1) of the table's 2 max_pos_emb + 1 rows.
    if (int64_t{hp.context_size} - 1 > hp.max_pos_emb) {
        return reject_file("%s: context_size %d needs relative positions up to %d but max_pos_emb is %d", kTag,
                           hp.context_size, hp.context_size - 1, hp.max_pos_emb);
    }
    return TRANSCRIBE_OK;
}

} // namespace

// On failure hp may be partly filled or hold rejected values, so it is only meaningful when the
// status is TRANSCRIBE_OK.
int read_granite5_ctc_hparams(const gguf_context *ctx, Granite5CtcHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_keys(ctx, hp));
    return validate(hp);
}

// Predicts the row count of compute_encoder_input without computing features: 16160 samples at hop
// 160 are 101 frames, which stack in twos to 51 rows. This is the length before any subsampling
// layer. Audio shorter than one hop gives 0.
int encoder_frames_for(const Granite5CtcHParams &hp, long long n_samples) {
    if (n_samples <= 0 || hp.hop_length <= 0 || hp.stack_factor <= 0) return 0;
    const long long frames = n_samples / hp.hop_length;
    return static_cast<int>((frames + hp.stack_factor - 1) / hp.stack_factor);
}

// Duration of one frame at the encoder's output, after all subsampling. Hop 160 and stack 2 cover
// 320 samples, or 20 ms at 16000 Hz; two subsampling layers raise that to 80 ms.
double ms_per_encoder_frame(const Granite5CtcHParams &hp) {
    // A missing or invalid rate yields 0.0 instead of a division by zero.
    if (hp.sample_rate < 1) return 0.0;
    double frames = static_cast<double>(hp.hop_length) * hp.stack_factor;
    // Only the number of entries matters here, not which layers they name, since each one halves
    // the frame rate.
    for (size_t i = 0; i < hp.subsample_layers.size(); ++i) frames *= 2.0;
    return frames * 1000.0 / hp.sample_rate;
}

} // namespace transcribe::granite5_ctc
