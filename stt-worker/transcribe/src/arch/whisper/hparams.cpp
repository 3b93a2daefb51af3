// Reading and checking the whisper hyper-parameters.
#include "arch/whisper/hparams.h"
#include "arch/whisper/model.h"

#include "core/loader.h"
#include "core/try.h"

namespace transcribe::whisper {

namespace {

// Fills a WhisperHParams record from GGUF metadata and refuses combinations the graphs or front
// end cannot run. Reading and checking are separate passes: the key readers only store values, and
// the check functions then test fields singly and against each other. read_whisper_hparams drives
// the whole sequence, while read_whisper_frontend_hparams is the front-end part on its own. TRY
// leaves at the first failure, so a rejected file can leave the record partly filled.
int wrong_type(const char *key) { return reject_file("%s: KV %s has wrong type", kTag, key); }

// An absent key leaves the field as it was.
int opt_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    // Read into a local so that only a successful read touches the field; the defaults in
    // WhisperHParams, such as -1 for ids, survive an absent key.
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case KV_ABSENT: return TRANSCRIBE_OK;
    case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_OK;
    default: return wrong_type(key);
    }
}

// Differs from opt_u32 in that an absent key overwrites the field with def instead of keeping its
// earlier value.
int opt_f32(const gguf_context *ctx, const char *key, float def, float &out) {
    switch (read_float32_kv(ctx, key, out)) {
    case KV_ABSENT: out = def; return TRANSCRIBE_OK;
    case KV_READ: return TRANSCRIBE_OK;
    default: return wrong_type(key);
    }
}

int opt_i32s(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    // Only a wrong type is an error, so a file may leave a suppression list out.
    if (read_int32_array_kv(ctx, key, out) != KV_WRONG_TYPE) return TRANSCRIBE_OK;
    return reject_file("%s: KV %s has wrong type (expected int32 array)", kTag, key);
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
    // Both defaults are the values check_model accepts, so a file without these keys passes those
    // checks.
    TRY(r.opt_bool("stt.whisper.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
    TRY(r.opt_bool("stt.whisper.decoder.scale_embedding", false, hp.scale_embedding));
    TRY(r.u32("stt.whisper.decoder_start_token_id", hp.decoder_start_token_id));
    TRY(r.u32("stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id));
    TRY(opt_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
    TRY(opt_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
    TRY(opt_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
    TRY(opt_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    // Has to follow both reads: an explicit sot id wins, and an absent one, still -1, takes the
    // decoder start token. With a start token of 50258 and no sot key, sot becomes 50258.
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
    // The fallbacks for dither, pad_mode, center and mel_norm are exactly what check_frontend
    // demands, so changing one here would make files that omit the key fail.
    TRY(opt_f32(ctx, "stt.frontend.dither", 0.0f, hp.fe_dither));
    TRY(opt_f32(ctx, "stt.frontend.pre_emphasis", 0.0f, hp.fe_pre_emphasis));
    TRY(opt_f32(ctx, "stt.frontend.f_min", 0.0f, hp.fe_f_min));
    // 8000 Hz is the highest frequency a 16000 Hz sample rate can carry.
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
    // An ability the file does not declare is taken as missing.
    TRY(r.opt_bool("stt.capability.lang_detect", false, hp.cap_lang_detect));
    TRY(r.opt_bool("stt.capability.translate", false, hp.cap_translate));
    TRY(r.opt_bool("stt.capability.timestamps", false, hp.cap_timestamps));
    return TRANSCRIBE_OK;
}

// Settings outside the supported set are refused rather than ignored, since features computed
// another way would not suit the weights.
int check_frontend(const WhisperHParams &hp) {
    if (!all_positive({hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length})) {
        return reject_file("whisper: frontend dimensions must be positive");
    }
    // The window tensor holds n_fft values, so the two lengths have to agree: 400 and 400 pass,
    // 320 and 400 do not.
    if (hp.fe_win_length != hp.fe_n_fft) {
        return reject_file("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                           hp.fe_win_length, hp.fe_n_fft);
    }
    if (hp.fe_type != "mel") {
        return reject_file("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
    }
    if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
        return reject_file("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                           hp.fe_window.c_str());
    }
    // Stricter than install_mel_from_buffers, which also takes per_utterance; a record that passed
    // here never carries that name.
    if (hp.fe_normalize != "whisper_logmel") {
        return reject_file("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                           hp.fe_normalize.c_str());
    }
    if (hp.fe_mel_norm != "slaney") {
        return reject_file("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                           hp.fe_mel_norm.c_str());
    }
    if (hp.fe_pad_mode != "reflect") {
        return reject_file("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                           hp.fe_pad_mode.c_str());
    }
    if (!hp.fe_center) return reject_file("whisper: non-centered STFT is not supported");
    // An exact comparison works since the fallback is literally 0.0f; any other stored amount is
    // refused.
    if (hp.fe_dither != 0.0f) {
        return reject_file("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                           static_cast<double>(hp.fe_dither));
    }
    return TRANSCRIBE_OK;
}

int check_model(const WhisperHParams &hp) {
    // Positivity comes first because the remainder tests below divide by n_heads, and zero there
    // would be undefined.
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_n_mels,
                       hp.enc_n_positions})) {
        return reject_file("whisper: encoder hparams must be positive");
    }
    // Each head gets an equal slice of the width: 384 over 6 heads is 64 each, whereas 7 heads
    // would leave 6 over.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.dec_n_positions,
                       hp.vocab_size})) {
        return reject_file("whisper: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return reject_file("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                           hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return reject_file("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                           hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
        return reject_file("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                           hp.enc_activation.c_str(), hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return reject_file(
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
            "tensor in the catalog)");
    }
    if (hp.scale_embedding) {
        return reject_file("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                           "apply the sqrt(d_model) embed scale)");
    }
    // 0 is a legal id; only negative values, such as the -1 default, count as unset.
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return reject_file("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    // The front end's output is the encoder graph's mel input, whose first dimension is
    // enc_n_mels, so the counts must match. This is why check_model runs after the front-end keys
    // are read.
    if (hp.fe_num_mels != hp.enc_n_mels) {
        return reject_file("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels,
                           hp.enc_n_mels);
    }
    return TRANSCRIBE_OK;
}

// Every special id set in the file is fed to the embedding gather, so it must name a row of it.
int check_token_ids(const WhisperHParams &hp) {
    // Pairs each id with its key so that the log names the offending entry.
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
        // Only the upper bound is tested, so optional ids left at -1 get through; the two
        // mandatory ids were already held non-negative by check_model. With a vocabulary of 51865,
        // id 51864 passes and 51865 fails.
        if (t.id >= hp.vocab_size) {
            return reject_file("whisper: %s (%d) is not below stt.whisper.decoder.vocab_size (%d)", t.key, t.id,
                        hp.vocab_size);
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

// Needs no encoder or decoder key, so a model that shares only the front end can call it alone.
int read_whisper_frontend_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_frontend_keys(ctx, hp));
    return check_frontend(hp);
}

// Order matters at the end: check_model compares model fields with front-end ones, so both groups
// have to be read by then, and check_token_ids relies on its sign test.
int read_whisper_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_model_keys(ctx, hp));
    TRY(read_whisper_frontend_hparams(ctx, hp));
    TRY(read_capability_keys(ctx, hp));
    TRY(check_model(hp));
    return check_token_ids(hp);
}

} // namespace transcribe::whisper
