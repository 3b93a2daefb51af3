// Reading and checking the whisper hyper-parameters.
#include "arch/whisper/hparams.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::whisper {

namespace {

constexpr const char *kTag = "whisper";

#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

int fail(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", text);
    return TRANSCRIBE_ERR_GGUF;
}

int wrong_type(const char *key) { return fail("%s: KV %s has wrong type", kTag, key); }

// An absent key leaves the field as it was.
int opt_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return TRANSCRIBE_OK;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return wrong_type(key);
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return TRANSCRIBE_OK;
}

int opt_f32(const gguf_context *ctx, const char *key, float def, float &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        out = def;
        return TRANSCRIBE_OK;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return wrong_type(key);
    out = gguf_get_val_f32(ctx, id);
    return TRANSCRIBE_OK;
}

int opt_i32s(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return TRANSCRIBE_OK;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) {
        return fail("%s: KV %s has wrong type (expected int32 array)", kTag, key);
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    std::vector<int32_t> values(n);
    if (n > 0) std::memcpy(values.data(), gguf_get_arr_data(ctx, id), n * sizeof(int32_t));
    out = std::move(values);
    return TRANSCRIBE_OK;
}

bool all_positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        if (v < 1) return false;
    }
    return true;
}

int read_model_keys(const gguf_context *ctx, WhisperHParams &hp) {
    const KeyReader r{ctx, kTag};
    TRY(r.u32("stt.whisper.encoder.n_layers", hp.enc_n_layers));
    TRY(r.u32("stt.whisper.encoder.d_model", hp.enc_d_model));
    TRY(r.u32("stt.whisper.encoder.n_heads", hp.enc_n_heads));
    TRY(r.u32("stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim));
    TRY(r.u32("stt.whisper.encoder.num_mel_bins", hp.enc_n_mels));
    TRY(r.u32("stt.whisper.encoder.max_source_positions", hp.enc_n_positions));
    TRY(r.str("stt.whisper.encoder.activation", hp.enc_activation));
    TRY(r.u32("stt.whisper.decoder.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.whisper.decoder.d_model", hp.dec_d_model));
    TRY(r.u32("stt.whisper.decoder.n_heads", hp.dec_n_heads));
    TRY(r.u32("stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim));
    TRY(r.u32("stt.whisper.decoder.max_target_positions", hp.dec_n_positions));
    TRY(r.u32("stt.whisper.decoder.vocab_size", hp.vocab_size));
    TRY(r.str("stt.whisper.decoder.activation", hp.dec_activation));
    TRY(r.opt_bool("stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
    TRY(r.opt_bool("stt.whisper.decoder.scale_embedding", false, hp.scale_embedding));
    TRY(r.u32("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id));
    TRY(r.u32("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id));
    TRY(opt_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
    TRY(opt_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
    TRY(opt_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
    TRY(opt_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    TRY(opt_i32s(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens));
    TRY(opt_i32s(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
    return TRANSCRIBE_OK;
}

int read_frontend_keys(const gguf_context *ctx, WhisperHParams &hp) {
    const KeyReader r{ctx, kTag};
    TRY(r.str("stt.frontend.type", hp.fe_type));
    TRY(r.u32("stt.frontend.num_mels", hp.fe_num_mels));
    TRY(r.u32("stt.frontend.sample_rate", hp.fe_sample_rate));
    TRY(r.u32("stt.frontend.n_fft", hp.fe_n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.fe_win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.fe_hop_length));
    TRY(r.str("stt.frontend.window", hp.fe_window));
    TRY(r.str("stt.frontend.normalize", hp.fe_normalize));
    TRY(opt_f32(ctx, "stt.frontend.dither", 0.0f, hp.fe_dither));
    TRY(opt_f32(ctx, "stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis));
    TRY(opt_f32(ctx, "stt.frontend.f_min", 0.0f, hp.fe_f_min));
    TRY(opt_f32(ctx, "stt.frontend.f_max", 8000.0f, hp.fe_f_max));
    TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.fe_pad_mode));
    TRY(r.opt_bool("stt.frontend.center", true, hp.fe_center));
    TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.fe_mel_norm));
    TRY(opt_u32(ctx, "stt.frontend.chunk_length", hp.fe_chunk_length));
    TRY(opt_u32(ctx, "stt.frontend.n_samples", hp.fe_n_samples));
    TRY(opt_u32(ctx, "stt.frontend.nb_max_frames", hp.fe_nb_max_frames));
    return TRANSCRIBE_OK;
}

int read_capability_keys(const gguf_context *ctx, WhisperHParams &hp) {
    const KeyReader r{ctx, kTag};
    TRY(r.opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect));
    TRY(r.opt_bool("stt.capability.translate", false, hp.cap_translate));
    TRY(r.opt_bool("stt.capability.timestamps", false, hp.cap_timestamps));
    return TRANSCRIBE_OK;
}

int check_frontend(const WhisperHParams &hp) {
    if (!all_positive({hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length})) {
        return fail("whisper: frontend dimensions must be positive");
    }
    if (hp.fe_win_length != hp.fe_n_fft) {
        return fail("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                    hp.fe_win_length, hp.fe_n_fft);
    }
    if (hp.fe_type != "mel") return fail("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
        return fail("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                    hp.fe_window.c_str());
    }
    if (hp.fe_normalize != "whisper_logmel") {
        return fail("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                    hp.fe_normalize.c_str());
    }
    if (hp.fe_mel_norm != "slaney") {
        return fail("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                    hp.fe_mel_norm.c_str());
    }
    if (hp.fe_pad_mode != "reflect") {
        return fail("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                    hp.fe_pad_mode.c_str());
    }
    if (!hp.fe_center) return fail("whisper: non-centered STFT is not supported");
    if (hp.fe_dither != 0.0f) {
        return fail("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                    static_cast<double>(hp.fe_dither));
    }
    return TRANSCRIBE_OK;
}

int check_model(const WhisperHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_n_mels,
                       hp.enc_n_positions})) {
        return fail("whisper: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.dec_n_positions,
                       hp.vocab_size})) {
        return fail("whisper: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return fail("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return fail("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
        return fail("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                    hp.enc_activation.c_str(), hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return fail("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor in the catalog)");
    }
    if (hp.scale_embedding) {
        return fail("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                    "apply the sqrt(d_model) embed scale)");
    }
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return fail("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    if (hp.fe_num_mels != hp.enc_n_mels) {
        return fail("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.enc_n_mels);
    }
    return TRANSCRIBE_OK;
}

// Every special id set in the file is fed to the embedding gather, so it must name a row of it.
int check_token_ids(const WhisperHParams &hp) {
    const struct {
        const char *key;
        int32_t id;
    } ids[] = {
        {"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id},
        {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id},
        {"stt.whisper.sot_token_id", hp.sot_token_id},
        {"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
        {"stt.whisper.translate_token_id", hp.translate_token_id},
        {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id},
    };
    for (const auto &t : ids) {
        if (t.id >= hp.vocab_size) {
            return fail("whisper: %s (%d) is not below stt.whisper.decoder.vocab_size (%d)", t.key, t.id,
                        hp.vocab_size);
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

int read_whisper_frontend_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_frontend_keys(ctx, hp));
    return check_frontend(hp);
}

int read_whisper_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_model_keys(ctx, hp));
    TRY(read_whisper_frontend_hparams(ctx, hp));
    TRY(read_capability_keys(ctx, hp));
    TRY(check_model(hp));
    return check_token_ids(hp);
}

} // namespace transcribe::whisper
