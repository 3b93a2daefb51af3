// Reading and checking the gigaam hyper-parameters: the head, the encoder, the language-conditioning
// metadata and the front end. Every size the loader, the graphs and the front end rely on is checked
// here, so a malformed file stops with one message and a status.
#include <algorithm>
#include <set>
#include <string>

#include "arch/gigaam/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::gigaam {

namespace {

constexpr const char *kTag = "gigaam";

#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

int refuse_metadata() { return reject_file("gigaam: invalid language conditioning metadata"); }

bool has_key(const gguf_context *ctx, const char *key);

int read_conformer(const KeyReader &r, GigaamHParams &hp) {
    TRY(r.u32("stt.gigaam.encoder.n_heads", hp.n_heads));
    TRY(r.u32("stt.gigaam.encoder.d_ff", hp.d_ff));
    TRY(r.u32("stt.gigaam.encoder.conv_kernel", hp.conv_kernel));
    TRY(r.u32("stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size));
    TRY(r.u32("stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    TRY(r.str("stt.gigaam.encoder.self_attention_model", hp.self_attention_model));
    TRY(r.str("stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type));
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        return reject_file("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
                           hp.n_heads);
    }
    if (hp.self_attention_model != "rotary") {
        return reject_file("gigaam: unsupported self_attention_model=%s (expected rotary)",
                           hp.self_attention_model.c_str());
    }
    if (hp.conv_norm_type != "layer_norm") {
        return reject_file("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    }
    // The graph's sizes and the runner's frame arithmetic rest on these.
    if (!all_positive({hp.n_layers, hp.d_model, hp.d_ff})) {
        return reject_file("gigaam: encoder sizes must be positive (n_layers=%d, d_model=%d, d_ff=%d)", hp.n_layers,
                           hp.d_model, hp.d_ff);
    }
    if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0 || hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0) {
        return reject_file("gigaam: kernels must be odd and positive (subs_kernel_size=%d, conv_kernel=%d)",
                           hp.subs_kernel_size, hp.conv_kernel);
    }
    return TRANSCRIBE_OK;
}

int read_language_conditioning(const gguf_context *ctx, GigaamHParams &hp) {
    hp.language_codes.clear();
    hp.film_layers.clear();
    std::vector<std::string> codes;
    switch (read_string_array_kv(ctx, "stt.gigaam.language.codes", codes)) {
    case KV_WRONG_TYPE: return refuse_metadata();
    case KV_ABSENT:
        if (has_key(ctx, "stt.gigaam.language.embedding_dim") || has_key(ctx, "stt.gigaam.language.film_layers")) {
            return refuse_metadata();
        }
        return TRANSCRIBE_OK;
    case KV_READ: break;
    }
    if (codes.empty() || hp.encoder_type != "zapformer" || !hp.rnnt()) return refuse_metadata();
    uint32_t dim = 0;
    if (read_uint32_kv(ctx, "stt.gigaam.language.embedding_dim", dim) != KV_READ || dim < 1 || dim > INT32_MAX) {
        return refuse_metadata();
    }
    std::vector<int32_t> film;
    if (read_int32_array_kv(ctx, "stt.gigaam.language.film_layers", film) != KV_READ || film.empty() ||
        film.front() < 0 || film.back() >= hp.n_layers) {
        return refuse_metadata();
    }
    for (size_t i = 1; i < film.size(); ++i) {
        if (film[i] <= film[i - 1]) return refuse_metadata();
    }
    std::set<std::string> seen;
    for (const std::string &code : codes) {
        if (code.empty() || code == "auto" || !seen.insert(code).second) {
            return reject_file("gigaam: invalid or duplicate language code '%s'", code.c_str());
        }
    }
    hp.language_codes = std::move(codes);
    hp.language_embedding_dim = static_cast<int32_t>(dim);
    hp.film_layers = std::move(film);
    return TRANSCRIBE_OK;
}

int read_head(const gguf_context *ctx, const KeyReader &r, GigaamHParams &hp) {
    if (hp.rnnt()) {
        TRY(r.u32("stt.gigaam.predictor.hidden", hp.pred_hidden));
        TRY(r.u32("stt.gigaam.predictor.n_layers", hp.pred_n_layers));
        TRY(r.u32("stt.gigaam.predictor.vocab", hp.pred_vocab));
        TRY(r.u32("stt.gigaam.joint.hidden", hp.joint_hidden));
        TRY(r.u32("stt.gigaam.joint.num_classes", hp.joint_num_classes));
        TRY(r.str("stt.gigaam.joint.activation", hp.joint_activation));
        TRY(read_optional_int32_kv(ctx, "stt.gigaam.rnnt.max_symbols", kTag, 10, hp.max_symbols));
        if (hp.max_symbols < 1) {
            return reject_file("gigaam: stt.gigaam.rnnt.max_symbols must be positive, got %d", hp.max_symbols);
        }
        if (hp.pred_vocab != hp.joint_num_classes) {
            return reject_file("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab,
                               hp.joint_num_classes);
        }
        if (!all_positive({hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.joint_num_classes})) {
            return reject_file("gigaam: RNN-T sizes must be positive (hidden=%d, n_layers=%d, joint=%d, classes=%d)",
                               hp.pred_hidden, hp.pred_n_layers, hp.joint_hidden, hp.joint_num_classes);
        }
        return TRANSCRIBE_OK;
    }
    TRY(r.u32("stt.gigaam.head.feat_in", hp.ctc_feat_in));
    TRY(r.u32("stt.gigaam.head.num_classes", hp.ctc_num_classes));
    if (hp.ctc_feat_in != hp.d_model) {
        return reject_file("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.ctc_feat_in, hp.d_model);
    }
    if (hp.ctc_num_classes < 1) {
        return reject_file("gigaam: stt.gigaam.head.num_classes must be positive, got %d", hp.ctc_num_classes);
    }
    return TRANSCRIBE_OK;
}

int read_frontend(const KeyReader &r, GigaamHParams &hp) {
    TRY(r.str("stt.frontend.type", hp.frontend_type));
    TRY(r.u32("stt.frontend.num_mels", hp.num_mels));
    // The first convolution takes num_mels input channels.
    if (hp.feat_in != hp.num_mels) {
        return reject_file("gigaam: stt.gigaam.encoder.feat_in=%d differs from stt.frontend.num_mels=%d", hp.feat_in,
                           hp.num_mels);
    }
    TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    TRY(r.u32("stt.frontend.n_fft", hp.n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.hop_length));
    TRY(r.str("stt.frontend.window", hp.window));
    TRY(r.str("stt.frontend.normalize", hp.normalize));
    TRY(r.f32("stt.frontend.dither", hp.dither));
    TRY(r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis));
    TRY(r.f32("stt.frontend.f_min", hp.f_min));
    TRY(r.f32("stt.frontend.f_max", hp.f_max));
    TRY(r.opt_bool("stt.frontend.center", false, hp.center));
    TRY(r.str("stt.frontend.mel_norm", hp.mel_norm));
    TRY(r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min));
    TRY(r.f32("stt.frontend.log_clamp_max", hp.log_clamp_max));
    // The workers' scratch, the transform's recursion and the frame count rest on these.
    if (hp.num_mels < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1) {
        return reject_file("gigaam: invalid front-end sizes (num_mels=%d, n_fft=%d, win_length=%d, hop_length=%d)",
                           hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
    }
    return TRANSCRIBE_OK;
}

bool has_key(const gguf_context *ctx, const char *key) { return gguf_find_key(ctx, key) >= 0; }

} // namespace

int read_gigaam_hparams(const gguf_context *ctx, GigaamHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(r.str("stt.gigaam.head_kind", hp.head_kind));
    if (hp.head_kind != "rnnt" && hp.head_kind != "ctc") {
        return reject_file("gigaam: unsupported stt.gigaam.head_kind=%s", hp.head_kind.c_str());
    }
    TRY(read_optional_string_kv(ctx, "stt.gigaam.encoder.type", kTag, "conformer", hp.encoder_type));
    if (hp.encoder_type != "conformer" && hp.encoder_type != "zapformer") {
        return reject_file("gigaam: unsupported stt.gigaam.encoder.type=%s (expected conformer or zapformer)",
                           hp.encoder_type.c_str());
    }
    if (hp.encoder_type == "zapformer") {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam: stt.gigaam.encoder.type=zapformer is not implemented");
        return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    TRY(r.u32("stt.gigaam.encoder.n_layers", hp.n_layers));
    TRY(r.u32("stt.gigaam.encoder.d_model", hp.d_model));
    TRY(r.u32("stt.gigaam.encoder.subsampling_factor", hp.subsampling_factor));
    TRY(r.u32("stt.gigaam.encoder.feat_in", hp.feat_in));
    TRY(read_conformer(r, hp));
    TRY(read_language_conditioning(ctx, hp));
    TRY(read_head(ctx, r, hp));
    return read_frontend(r, hp);
}

} // namespace transcribe::gigaam
