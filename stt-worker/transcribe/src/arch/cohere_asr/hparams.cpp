// Reading and checking the cohere_asr hyper-parameters.
#include <cstdint>

#include "arch/cohere_asr/model.h"
#include "core/loader.h"
#include "blocks/encdec_hparams.h"
#include "core/log.h"
#include "core/try.h"

namespace transcribe::cohere {

namespace {

// Stops at the first key that fails, which leaves hp partly filled, so hp must not be used after
// an error. The values are only read here; their ranges are checked by validate.
int read_keys(const KeyReader &r, CohereHParams &hp) {
    TRY(r.u32("stt.cohere.encoder.n_layers", hp.enc_n_layers));
    TRY(r.u32("stt.cohere.encoder.d_model", hp.enc_d_model));
    TRY(r.u32("stt.cohere.encoder.n_heads", hp.enc_n_heads));
    TRY(r.u32("stt.cohere.encoder.d_ff", hp.enc_d_ff));
    TRY(r.u32("stt.cohere.encoder.conv_kernel", hp.enc_conv_kernel));
    TRY(r.u32("stt.cohere.encoder.subsampling_factor", hp.subsampling_factor));
    TRY(r.u32("stt.cohere.encoder.subsampling_channels", hp.subsampling_channels));
    TRY(r.u32("stt.cohere.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    // The second argument is the value taken when the file lacks the key, so leaving it out means
    // true.
    TRY(r.opt_bool("stt.cohere.encoder.use_bias", true, hp.use_bias));
    TRY(r.u32("stt.cohere.decoder.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.cohere.decoder.hidden_size", hp.dec_hidden));
    TRY(r.u32("stt.cohere.decoder.n_heads", hp.dec_n_heads));
    TRY(r.u32("stt.cohere.decoder.inner_size", hp.dec_inner));
    TRY(r.u32("stt.cohere.decoder.max_seq_len", hp.dec_max_seq_len));
    TRY(r.str("stt.cohere.decoder.activation", hp.dec_activation));
    TRY(r.u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id));
    TRY(r.opt_bool("stt.cohere.head.log_softmax", true, hp.head_log_softmax));
    TRY(r.opt_bool("stt.cohere.head.tied_weights", true, hp.head_tied));
    TRY(encdec::read_frontend_keys(r, hp));
    return 0;
}

// Runs through the rules in order and reports the first one broken. The order matters: the
// positive checks come before the remainders and the power-of-two test, which depend on them. The
// token ids and vocabulary size are not looked at, since load_header fills them in later.
int validate(const CohereHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel,
                       hp.subsampling_factor, hp.subsampling_channels})) {
        return reject_file("cohere: encoder hparams must be positive");
    }
    // A head count of 0 has been refused above, so the remainder cannot divide by zero. The
    // positional biases are bound as {d_model / n_heads, n_heads}, which covers d_model only when
    // the division is exact: 1280 and 8 pass, 1280 and 12 do not.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_inner, hp.dec_max_seq_len})) {
        return reject_file("cohere: decoder hparams must be positive");
    }
    if (hp.dec_hidden % hp.dec_n_heads != 0) {
        return reject_file("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden, hp.dec_n_heads);
    }
    // The prompt pass writes its positions into the self cache and reads the position table there.
    if (hp.dec_max_seq_len < kPromptLength) {
        return reject_file("cohere: decoder max_seq_len (%d) is below the %d prompt positions", hp.dec_max_seq_len,
                           kPromptLength);
    }
    // "silu" and "swish" name the same function. net_shape passes on only whether the name is
    // "relu", so an unknown name let through here would run as the other case with no error.
    if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return reject_file("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                           hp.dec_activation.c_str());
    }
    if (!all_positive({hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length})) {
        return reject_file("cohere: frontend dimensions must be positive");
    }
    // A window may be shorter than the transform but cannot be longer, since its samples have to
    // fit in one FFT input.
    if (hp.win_length > hp.n_fft) {
        return reject_file("cohere: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    }
    // Written as negated comparisons so that NaN is refused too: any comparison with NaN is false,
    // and the negation makes it true. An empty band with f_max equal to f_min is refused as well.
    if (!(hp.f_min >= 0.0f) || !(hp.f_max > hp.f_min)) {
        return reject_file("cohere: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                           static_cast<double>(hp.f_max));
    }
    if (hp.frontend_type != "mel") {
        return reject_file("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return reject_file("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                           hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return reject_file("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                           hp.normalize.c_str());
    }
    // A power of two has one bit set, so clearing its lowest bit leaves 0: 512 & 511 is 0, while
    // 400 & 399 is 384. Zero would pass this test and is caught by the positive check above.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        return reject_file("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    }
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return reject_file(
            "cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
            hp.pad_mode.c_str());
    }
    // The encoder graph is built for this geometry only; refusing it here spares every run the failure.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        return reject_file(
            "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
            hp.subsampling_factor, hp.num_mels);
    }
    return TRANSCRIBE_OK;
}

} // namespace

// The single entry point for the hyper-parameters: reads all keys first and then checks them
// together, because several rules compare two values. After a non-zero status the contents of hp
// are not to be relied on.
int read_cohere_hparams(const gguf_context *ctx, CohereHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_keys(KeyReader{ctx, kTag}, hp));
    return validate(hp);
}

// Needs hyper-parameters that have passed read_cohere_hparams; load_header calls it only after
// that.
uint64_t cohere_max_audio_ms(const CohereHParams &hp) { return encdec::max_audio_ms(hp); }

} // namespace transcribe::cohere
