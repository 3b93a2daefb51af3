// Reading and checking the cohere_v2 hyper-parameters.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arch/cohere_v2/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/try.h"

namespace transcribe::cohere_v2 {

namespace {

int invalid(const char *message) {
    log_msg(TRANSCRIBE_LOG_ERROR, message, kTag);
    return TRANSCRIBE_ERR_GGUF;
}

// Returns 0 on a match so that TRY carries on. message needs two %s: the tag, then the value found
// in the file.
int expect_text(const std::string &value, const char *wanted, const char *message) {
    if (value == wanted) return 0;
    log_msg(TRANSCRIBE_LOG_ERROR, message, kTag, value.c_str());
    return TRANSCRIBE_ERR_GGUF;
}

// Fills the encoder fields and refuses unsupported variants. The texts for activation, norm and
// rotary style are compared and dropped, since one value of each is supported; numeric ranges are
// left to check_hparams.
int read_encoder(const KeyReader &r, HParams &hp) {
    TRY(r.u32("stt.cohere_v2.encoder.n_layers", hp.enc_n_layers));
    TRY(r.u32("stt.cohere_v2.encoder.d_model", hp.enc_d_model));
    TRY(r.u32("stt.cohere_v2.encoder.n_heads", hp.enc_n_heads));
    TRY(r.u32("stt.cohere_v2.encoder.head_dim", hp.enc_head_dim));
    TRY(r.u32("stt.cohere_v2.encoder.d_ff", hp.enc_d_ff));
    TRY(r.opt_bool("stt.cohere_v2.encoder.mlp_bias", true, hp.enc_mlp_bias));
    TRY(r.f32("stt.cohere_v2.encoder.ffn_residual_scale", hp.enc_ffn_residual_scale));
    TRY(r.f32("stt.cohere_v2.encoder.rms_norm_eps", hp.enc_rms_norm_eps));
    TRY(r.opt_bool("stt.cohere_v2.encoder.attention_output_bias", true, hp.enc_attention_output_bias));
    TRY(r.f32("stt.cohere_v2.encoder.rope_theta", hp.enc_rope_theta));
    TRY(r.u32("stt.cohere_v2.encoder.max_position_embeddings", hp.enc_max_position_embeddings));
    TRY(r.u32("stt.cohere_v2.encoder.conv_kernel", hp.enc_conv_kernel));
    TRY(r.opt_bool("stt.cohere_v2.encoder.conv_bias", true, hp.enc_conv_bias));
    TRY(r.f32("stt.cohere_v2.encoder.conv_bn_eps", hp.enc_conv_bn_eps));
    TRY(r.u32("stt.cohere_v2.encoder.subsampling_factor", hp.subsampling_factor));
    TRY(r.u32("stt.cohere_v2.encoder.subsampling_channels", hp.subsampling_channels));
    TRY(r.u32("stt.cohere_v2.encoder.subsampling_kernel", hp.subsampling_kernel));
    TRY(r.u32("stt.cohere_v2.encoder.subsampling_stride", hp.subsampling_stride));
    TRY(r.u32("stt.cohere_v2.encoder.num_mel_bins", hp.num_mel_bins));
    std::string text;
    TRY(r.str("stt.cohere_v2.encoder.ffn_act", text));
    TRY(expect_text(text, "swiglu_silu", "%s: unsupported encoder ffn_act \"%s\""));
    TRY(r.str("stt.cohere_v2.encoder.norm", text));
    TRY(expect_text(text, "rms_norm", "%s: unsupported encoder norm \"%s\""));
    TRY(r.str("stt.cohere_v2.encoder.rope_style", text));
    TRY(expect_text(text, "neox", "%s: unsupported encoder rope_style \"%s\""));
    TRY(r.str("stt.cohere_v2.encoder.conv_act", text));
    TRY(expect_text(text, "silu", "%s: unsupported encoder conv_act \"%s\""));
    TRY(r.str("stt.cohere_v2.encoder.subsampling_act", text));
    TRY(expect_text(text, "silu", "%s: unsupported subsampling_act \"%s\""));
    bool attention_bias = false, qk_norm = true;
    TRY(r.opt_bool("stt.cohere_v2.encoder.attention_bias", false, attention_bias));
    if (attention_bias) return invalid("%s: encoder q/k/v biases are not supported");
    TRY(r.opt_bool("stt.cohere_v2.encoder.qk_norm", true, qk_norm));
    if (!qk_norm) return invalid("%s: encoder without qk_norm is not supported");
    return 0;
}

// Must run after read_encoder, because the encoder width the decoder expects is compared with
// hp.enc_d_model. The layout flags live in locals: they are checked here and not passed on.
int read_decoder(const KeyReader &r, HParams &hp) {
    TRY(r.u32("stt.cohere_v2.decoder.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.cohere_v2.decoder.d_model", hp.dec_d_model));
    TRY(r.u32("stt.cohere_v2.decoder.n_heads", hp.dec_n_heads));
    TRY(r.u32("stt.cohere_v2.decoder.n_kv_heads", hp.dec_n_kv_heads));
    TRY(r.u32("stt.cohere_v2.decoder.head_dim", hp.dec_head_dim));
    TRY(r.u32("stt.cohere_v2.decoder.d_ff", hp.dec_d_ff));
    TRY(r.f32("stt.cohere_v2.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    TRY(r.f32("stt.cohere_v2.decoder.rope_theta", hp.dec_rope_theta));
    TRY(r.u32("stt.cohere_v2.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    TRY(r.u32("stt.cohere_v2.decoder.vocab_size", hp.vocab_size));
    int32_t cross_heads = 0, encoder_d_model = 0;
    bool mlp_bias = false, attention_bias = false, tied = true;
    std::string rope;
    TRY(r.u32("stt.cohere_v2.decoder.cross_n_heads", cross_heads));
    TRY(r.u32("stt.cohere_v2.decoder.encoder_d_model", encoder_d_model));
    TRY(r.opt_bool("stt.cohere_v2.decoder.mlp_bias", false, mlp_bias));
    TRY(r.opt_bool("stt.cohere_v2.decoder.attention_bias", false, attention_bias));
    TRY(r.opt_bool("stt.cohere_v2.decoder.tied_head", true, tied));
    TRY(r.str("stt.cohere_v2.decoder.rope_style", rope));
    if (cross_heads != hp.dec_n_heads || encoder_d_model != hp.enc_d_model || mlp_bias || attention_bias || !tied ||
        rope != "neox") {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: unsupported decoder layout (cross heads %d, encoder_d_model %d, mlp_bias %d, attention_bias %d, "
                "tied %d, rope %s)",
                kTag, cross_heads, encoder_d_model, mlp_bias ? 1 : 0, attention_bias ? 1 : 0, tied ? 1 : 0,
                rope.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    TRY(r.u32("stt.cohere_v2.decoder_start_token_id", hp.decoder_start_token_id));
    TRY(r.u32("stt.cohere_v2.generation.max_length", hp.max_length));
    TRY(r.token("tokenizer.ggml.eos_token_id", hp.eos_token_id));
    TRY(r.token("tokenizer.ggml.bos_token_id", hp.bos_token_id));
    TRY(r.token("tokenizer.ggml.padding_token_id", hp.pad_token_id));
    TRY(r.token("tokenizer.ggml.unknown_token_id", hp.unk_token_id));
    return 0;
}

// Reads lists that belong together by index: languages[i] goes with language_token_ids[i], and
// transcript_styles[i] with its token id. Equal lengths and valid ids are tested later in
// check_hparams, not here.
int read_prompt_and_heads(const KeyReader &r, HParams &hp) {
    TRY(r.i32s("stt.cohere_v2.prompt.prefix_token_ids", hp.prefix_token_ids));
    TRY(r.strs("stt.cohere_v2.prompt.languages", hp.languages));
    TRY(r.i32s("stt.cohere_v2.prompt.language_token_ids", hp.language_token_ids));
    TRY(r.u32("stt.cohere_v2.prompt.auto_language_token_id", hp.auto_language_token_id));
    TRY(r.strs("stt.cohere_v2.prompt.transcript_styles", hp.transcript_styles));
    TRY(r.i32s("stt.cohere_v2.prompt.transcript_style_token_ids", hp.transcript_style_token_ids));
    TRY(r.str("stt.cohere_v2.prompt.default_transcript_style", hp.default_transcript_style));
    TRY(r.strs("stt.cohere_v2.no_space_languages", hp.no_space_languages));
    TRY(r.f32("stt.cohere_v2.chunk.max_audio_clip_s", hp.max_audio_clip_s));
    TRY(r.f32("stt.cohere_v2.chunk.overlap_s", hp.overlap_s));
    TRY(r.u32("stt.cohere_v2.chunk.energy_window_samples", hp.energy_window_samples));
    TRY(r.u32("stt.cohere_v2.ts.ctc.layer", hp.ctc_layer));
    TRY(r.u32("stt.cohere_v2.ts.ctc.n_classes", hp.ctc_n_classes));
    TRY(r.u32("stt.cohere_v2.ts.boundary.layer", hp.boundary_layer));
    TRY(r.u32("stt.cohere_v2.ts.boundary.hidden_size", hp.boundary_hidden_size));
    TRY(r.u32("stt.cohere_v2.ts.boundary.kernel_size", hp.boundary_kernel_size));
    TRY(r.i32s("stt.cohere_v2.ts.boundary.dilations", hp.boundary_dilations));
    TRY(r.u32("stt.cohere_v2.ts.boundary.mel_proj_kernel", hp.boundary_mel_proj_kernel));
    TRY(r.f32("stt.cohere_v2.ts.boundary.group_norm_eps", hp.boundary_group_norm_eps));
    TRY(r.u32("stt.cohere_v2.ts.subsampling_factor", hp.ts_subsampling_factor));
    TRY(r.u32("stt.cohere_v2.ts.window_frames", hp.ts_window_frames));
    TRY(r.u32("stt.cohere_v2.ts.min_duration_frames", hp.ts_min_duration_frames));
    float penalty = 0.0f;
    TRY(r.f32("stt.cohere_v2.ts.penalty", penalty));
    // Widening the float directly would carry its rounding error into the double: 0.1 stored as
    // f32 would become 0.10000000149 instead of 0.1.
    hp.ts_penalty = python_float_from_f32(penalty);
    int32_t groups = 0;
    std::string act;
    TRY(r.u32("stt.cohere_v2.ts.boundary.group_norm_groups", groups));
    TRY(r.str("stt.cohere_v2.ts.boundary.act", act));
    if (groups != 1 || act != "gelu_erf") {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported boundary head (groups %d, act %s)", kTag, groups, act.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    TRY(r.u32("stt.cohere_v2.ctc.blank_id", hp.ctc_blank_id));
    return 0;
}

// Needs read_encoder first: the mel count of the frontend must equal hp.num_mel_bins, or the
// features would not fit the encoder's input. A missing pad_mode reads as "constant", the only
// mode accepted.
int read_frontend(const KeyReader &r, HParams &hp) {
    std::string type, window;
    int32_t num_mels = 0;
    TRY(r.str("stt.frontend.type", type));
    TRY(r.str("stt.frontend.window", window));
    TRY(r.u32("stt.frontend.num_mels", num_mels));
    TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    TRY(r.u32("stt.frontend.n_fft", hp.n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.hop_length));
    TRY(r.str("stt.frontend.normalize", hp.normalize));
    TRY(r.f32("stt.frontend.dither", hp.dither));
    TRY(r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis));
    TRY(r.f32("stt.frontend.f_min", hp.f_min));
    TRY(r.f32("stt.frontend.f_max", hp.f_max));
    TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "constant", hp.pad_mode));
    if (type != "mel" || window != "hann" || hp.normalize != "per_feature" || hp.pad_mode != "constant" ||
        num_mels != hp.num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: unsupported frontend (type %s, window %s, normalize %s, pad %s, mels %d vs encoder %d)", kTag,
                type.c_str(), window.c_str(), hp.normalize.c_str(), hp.pad_mode.c_str(), num_mels, hp.num_mel_bins);
        return TRANSCRIBE_ERR_GGUF;
    }
    // Dither is not applied, so a non-zero value is no reason to reject the file: it is logged and
    // cleared, and later readers of hp see 0.
    if (hp.dither != 0.0f) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: stt.frontend.dither=%g ignored (no dither)", kTag,
                static_cast<double>(hp.dither));
        hp.dither = 0.0f;
    }
    return 0;
}

// An odd kernel has a centre tap, so equal padding on both sides can keep the length: 9 taps take
// 4 on each side. The v >= 1 test rules out zero and negative sizes.
bool odd_positive(int32_t v) { return v >= 1 && v % 2 == 1; }

// Prompt ids index the token embedding: one outside the vocabulary would read past it.
bool all_tokens(const std::vector<int32_t> &ids, int32_t vocab) {
    // An empty list passes, which is why the caller tests for an empty prefix and style list
    // itself.
    for (int32_t id : ids) {
        if (id < 0 || id >= vocab) return false;
    }
    return true;
}

// Dilations size the boundary head's convolutions; below 1 there is no convolution to build.
bool all_dilations_valid(const std::vector<int32_t> &dilations) {
    for (int32_t d : dilations) {
        if (d < 1 || d > (1 << 20)) return false;
    }
    return true;
}

// Runs once all four readers are done, as it compares values from different sections. It stops at
// the first failed check, and it takes hp by non-const reference because it also stores the
// derived subsampling_stages.
int check_hparams(HParams &hp) {
    // head_dim must be even because rotary embedding turns values in pairs. The heads must fill
    // the width exactly, e.g. 20 heads of 64 for 1280; the product is taken in 64 bits so that
    // large values cannot wrap and pass.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_d_ff < 1 ||
        hp.enc_head_dim % 2 != 0 || !odd_positive(hp.enc_conv_kernel) ||
        int64_t{hp.enc_d_model} != int64_t{hp.enc_n_heads} * hp.enc_head_dim) {
        return invalid("%s: invalid encoder dimensions");
    }
    if (hp.subsampling_stride < 2 || !odd_positive(hp.subsampling_kernel) || hp.subsampling_channels < 1 ||
        hp.subsampling_factor < 2) {
        return invalid("%s: invalid subsampling parameters");
    }
    int32_t stages = 1;
    // Counts the halvings down to 2 or 3, which gives floor(log2(factor)): 8 goes 8, 4, 2 for 3
    // stages. A factor of 6 gives 2 stages and fails below, as 1 << 2 is 4.
    for (int32_t f = hp.subsampling_factor; f > 3; f /= 2) ++stages;
    int64_t stride_power = 1;
    // The loop stops once the product passes INT32_MAX. The last multiplication is then of two
    // values below 2^31, which fits in 64 bits.
    for (int32_t i = 0; i < stages && stride_power <= INT32_MAX; ++i) stride_power *= hp.subsampling_stride;
    // The factor must equal both 2^stages and stride^stages, which leaves a stride of 2: factor 8
    // passes with stride 2, while stride 4 would give 64.
    if (stages >= 31 || int64_t{hp.subsampling_factor} != (int64_t{1} << stages) ||
        int64_t{hp.subsampling_factor} != stride_power) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: subsampling factor %d is not stride^log2(factor)", kTag,
                hp.subsampling_factor);
        return TRANSCRIBE_ERR_GGUF;
    }
    hp.subsampling_stages = stages;
    // Unlike the encoder, heads times head_dim need not equal d_model here. The query heads must
    // divide evenly among the key/value heads: 8 over 2 gives 4 each.
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_d_ff < 1 || hp.dec_n_heads % hp.dec_n_kv_heads != 0 || hp.dec_head_dim % 2 != 0) {
        return invalid("%s: invalid decoder dimensions");
    }
    if (int64_t{hp.max_length} <= static_cast<int64_t>(hp.prefix_token_ids.size()) + 2) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: generation.max_length %d leaves no room after the prompt", kTag,
                hp.max_length);
        return TRANSCRIBE_ERR_GGUF;
    }
    // The language list may be empty as long as its ids are too; the prefix and the style list may
    // not.
    if (hp.prefix_token_ids.empty() || hp.languages.size() != hp.language_token_ids.size() ||
        hp.transcript_styles.empty() || hp.transcript_styles.size() != hp.transcript_style_token_ids.size() ||
        !all_tokens(hp.prefix_token_ids, hp.vocab_size) || !all_tokens(hp.language_token_ids, hp.vocab_size) ||
        !all_tokens(hp.transcript_style_token_ids, hp.vocab_size) ||
        !all_tokens({hp.auto_language_token_id, hp.decoder_start_token_id}, hp.vocab_size)) {
        return invalid("%s: malformed prompt KVs");
    }
    bool listed = false;
    for (const auto &style : hp.transcript_styles) listed = listed || style == hp.default_transcript_style;
    if (!listed) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: default transcript style \"%s\" is not a listed style", kTag,
                hp.default_transcript_style.c_str());
        return TRANSCRIBE_ERR_GGUF;
    }
    // Layers count from 0, so 32 layers allow 0 to 31. The blank must be the last CTC class, e.g.
    // 1024 of 1025. Equal subsampling factors keep the word-timestamp frames in step with the
    // encoder's output frames.
    if (hp.ctc_layer < 0 || hp.ctc_layer >= hp.enc_n_layers || hp.boundary_layer < 0 ||
        hp.boundary_layer >= hp.enc_n_layers || hp.ctc_n_classes < 1 || hp.ctc_blank_id != hp.ctc_n_classes - 1 ||
        hp.boundary_hidden_size < 1 || !odd_positive(hp.boundary_kernel_size) ||
        !odd_positive(hp.boundary_mel_proj_kernel) || hp.boundary_dilations.empty() ||
        !all_dilations_valid(hp.boundary_dilations) ||
        hp.ts_subsampling_factor != hp.subsampling_factor) {
        return invalid("%s: invalid word-timestamp head parameters");
    }
    // An overlap as long as the clip would leave no audio that fits one pass.
    if (!(hp.max_audio_clip_s > 0.0f) || !(hp.overlap_s >= 0.0f) || !(hp.overlap_s < hp.max_audio_clip_s) ||
        hp.energy_window_samples < 1) {
        // The float tests are written negated so that NaN fails them too: an ordered comparison
        // with NaN is false.
        return invalid("%s: invalid chunker parameters");
    }
    // A power of two shares no bit with the number below it: 512 & 511 is 0, but 400 & 399 is 384.
    // The n_fft >= 1 test is needed because 0 would pass the bit test.
    const bool pow2 = hp.n_fft >= 1 && (hp.n_fft & (hp.n_fft - 1)) == 0;
    if (hp.sample_rate < 1 || !pow2 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1) {
        return invalid("%s: invalid frontend dimensions");
    }
    // Greedy decoding ends a stream on this id, so one outside the vocabulary could never be
    // picked and only the length cap would stop it.
    if (hp.eos_token_id < 0 || hp.eos_token_id >= hp.vocab_size) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid eos token id %d", kTag, hp.eos_token_id);
        return TRANSCRIBE_ERR_GGUF;
    }
    return 0;
}

} // namespace

// Finds the shortest decimal that reads back as the same float and parses it as a double, as
// Python would read the number as written: 0.3f stops at one digit and gives 0.3, not
// 0.30000001192. Nine digits are enough for any finite float; NaN never compares equal and takes
// the plain widening at the end.
double python_float_from_f32(float x) {
    char buffer[64];
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(buffer, sizeof(buffer), "%.*g", p, static_cast<double>(x));
        if (std::strtof(buffer, nullptr) == x) return std::strtod(buffer, nullptr);
    }
    return static_cast<double>(x);
}

// The order is fixed: the decoder and frontend readers compare against encoder fields. Values go
// straight into hp, so after a non-zero return it may be half filled and must not be used.
int read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(read_encoder(r, hp));
    TRY(read_decoder(r, hp));
    TRY(read_prompt_and_heads(r, hp));
    TRY(read_frontend(r, hp));
    return check_hparams(hp);
}

#undef TRY

} // namespace transcribe::cohere_v2
