// Reading and checking the granite_speech hyper-parameters, and the limits derived from them.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "arch/granite_speech/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/try.h"

namespace transcribe::granite {

namespace {

// Fills a GraniteHParams from the GGUF metadata and refuses files whose sizes do not fit together,
// before any tensor is bound to them. Four readers copy keys into the struct, then four checks
// test it, and the first failing status ends the pass. The checks compare fields from different
// readers, so reading has to be complete before checking starts. The helpers at the end derive the
// mel settings, the queries per window and the longest audio from the same struct; they hold no
// state and must agree with the limits the model publishes.
constexpr const char *kCatKey = "stt.granite.encoder.cat_hidden_layers";

// The integer keys go through a table of key and destination, so a new one needs just a row here
// and a place in check_encoder. The loop stops at the first key that fails, leaving the later
// fields as they were.
int read_encoder_keys(const KeyReader &r, GraniteHParams &hp) {
    const std::pair<const char *, int32_t *> keys[] = {
        {"stt.granite.encoder.n_layers", &hp.enc_n_layers},
        {"stt.granite.encoder.hidden", &hp.enc_hidden},
        {"stt.granite.encoder.n_heads", &hp.enc_n_heads},
        {"stt.granite.encoder.head_dim", &hp.enc_head_dim},
        {"stt.granite.encoder.input_dim", &hp.enc_input_dim},
        {"stt.granite.encoder.output_dim", &hp.enc_output_dim},
        {"stt.granite.encoder.feedforward_mult", &hp.enc_ff_mult},
        {"stt.granite.encoder.conv_kernel_size", &hp.enc_conv_kernel},
        {"stt.granite.encoder.conv_expansion", &hp.enc_conv_expansion},
        {"stt.granite.encoder.max_pos_emb", &hp.enc_max_pos_emb},
        {"stt.granite.encoder.context_size", &hp.enc_context_size}};
    for (const auto &[key, field] : keys) TRY(r.u32(key, *field));
    // Cleared first so that a file without the key ends with an empty list even when hp was filled
    // before. Only a wrong type is an error here; with an empty list check_encoder expects the
    // projector to read exactly one encoder width.
    hp.enc_cat_hidden_layers.clear();
    if (read_int32_array_kv(r.ctx, kCatKey, hp.enc_cat_hidden_layers) == KV_WRONG_TYPE) {
        return reject_file("%s: %s has wrong type", kTag, kCatKey);
    }
    return TRANSCRIBE_OK;
}

// Stores values as they come; nothing is judged until check_projector, apart from the encoder
// width, which check_encoder compares with the encoder's own sizes.
int read_projector_keys(const KeyReader &r, GraniteHParams &hp) {
    TRY(r.u32("stt.granite.projector.n_layers", hp.prj_n_layers));
    TRY(r.u32("stt.granite.projector.hidden", hp.prj_hidden));
    TRY(r.u32("stt.granite.projector.intermediate", hp.prj_intermediate));
    TRY(r.u32("stt.granite.projector.n_heads", hp.prj_n_heads));
    TRY(r.u32("stt.granite.projector.encoder_hidden_size", hp.prj_encoder_hidden));
    TRY(r.u32("stt.granite.projector.cross_attn_frequency", hp.prj_cross_attn_frequency));
    TRY(r.str("stt.granite.projector.hidden_act", hp.prj_hidden_act));
    TRY(r.f32("stt.granite.projector.layer_norm_eps", hp.prj_layer_norm_eps));
    TRY(r.u32("stt.granite.projector.max_pos_emb", hp.prj_max_pos_emb));
    return r.str("stt.granite.projector.position_embedding_type", hp.prj_position_embedding_type);
}

// Besides the decoder sizes this reads downsample_rate and window_size, which check_projector
// needs, one reason the checks cannot be interleaved with the readers.
int read_decoder_keys(const KeyReader &r, GraniteHParams &hp) {
    TRY(r.u32("stt.granite.decoder.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.granite.decoder.hidden_size", hp.dec_hidden));
    TRY(r.u32("stt.granite.decoder.intermediate_size", hp.dec_intermediate));
    TRY(r.u32("stt.granite.decoder.n_heads", hp.dec_n_heads));
    TRY(r.u32("stt.granite.decoder.n_kv_heads", hp.dec_n_kv_heads));
    TRY(r.u32("stt.granite.decoder.head_dim", hp.dec_head_dim));
    TRY(r.str("stt.granite.decoder.hidden_act", hp.dec_hidden_act));
    TRY(r.f32("stt.granite.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    TRY(r.f32("stt.granite.decoder.rope_theta", hp.dec_rope_theta));
    TRY(r.u32("stt.granite.decoder.max_position_embeddings", hp.dec_max_pos));
    TRY(r.opt_bool("stt.granite.decoder.tie_word_embeddings", false, hp.dec_tie_embeddings));
    TRY(r.u32("stt.granite.decoder.vocab_size", hp.dec_vocab_size));
    TRY(r.f32("stt.granite.decoder.embedding_multiplier", hp.dec_embedding_multiplier));
    TRY(r.f32("stt.granite.decoder.logits_scaling", hp.dec_logits_scaling));
    TRY(r.f32("stt.granite.decoder.attention_multiplier", hp.dec_attention_multiplier));
    TRY(r.f32("stt.granite.decoder.residual_multiplier", hp.dec_residual_multiplier));
    TRY(r.u32("stt.granite.audio_token_id", hp.audio_token_id));
    TRY(r.u32("stt.granite.downsample_rate", hp.downsample_rate));
    return r.u32("stt.granite.window_size", hp.window_size);
}

// Padding mode, centring and mel norm have defaults (reflect, true, htk), so a file may leave them
// out.
int read_frontend_keys(const KeyReader &r, GraniteHParams &hp) {
    TRY(r.str("stt.frontend.type", hp.fe_type));
    TRY(r.u32("stt.frontend.num_mels", hp.fe_num_mels));
    TRY(r.u32("stt.frontend.sample_rate", hp.fe_sample_rate));
    TRY(r.u32("stt.frontend.n_fft", hp.fe_n_fft));
    TRY(r.u32("stt.frontend.win_length", hp.fe_win_length));
    TRY(r.u32("stt.frontend.hop_length", hp.fe_hop_length));
    TRY(r.str("stt.frontend.window", hp.fe_window));
    TRY(r.str("stt.frontend.normalize", hp.fe_normalize));
    TRY(r.f32("stt.frontend.dither", hp.fe_dither));
    TRY(r.f32("stt.frontend.pre_emphasis", hp.fe_pre_emphasis));
    TRY(r.f32("stt.frontend.f_min", hp.fe_f_min));
    TRY(r.f32("stt.frontend.f_max", hp.fe_f_max));
    TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.fe_pad_mode));
    TRY(r.opt_bool("stt.frontend.center", true, hp.fe_center));
    return read_optional_string_kv(r.ctx, "stt.frontend.mel_norm", kTag, "htk", hp.fe_mel_norm);
}

// Positivity comes first because the later tests rely on it: the layer range test casts
// enc_n_layers to unsigned, and the products would mean nothing with negative factors.
int check_encoder(const GraniteHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_input_dim,
                       hp.enc_output_dim, hp.enc_ff_mult, hp.enc_conv_kernel, hp.enc_conv_expansion,
                       hp.enc_max_pos_emb, hp.enc_context_size})) {
        return reject_file("granite: encoder hparams must be positive");
    }
    // Widened to 64 bits before multiplying, so two large factors cannot wrap round to a value
    // that happens to equal hidden.
    if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden) {
        return reject_file("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                           hp.enc_head_dim, hp.enc_hidden);
    }
    // Within a block of C frames the relative offsets run from -(C - 1) to C - 1, which is 2C - 1
    // values. This bound keeps every one of them below max_pos_emb in size: C = 200 gives 399
    // offsets, the farthest being 199.
    if (hp.enc_context_size > hp.enc_max_pos_emb) {
        return reject_file("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    }
    // The encoder output is its final state with each kept layer state joined along the width.
    // With hidden 1024 and two kept layers the projector must therefore declare 1024 * (1 + 2) =
    // 3072.
    const int64_t n_cat = static_cast<int64_t>(hp.enc_cat_hidden_layers.size());
    const int64_t wanted = int64_t{hp.enc_hidden} * (1 + n_cat);
    if (wanted != hp.prj_encoder_hidden) {
        return reject_file("granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d "
                           "* (1 + %d) = %lld",
                           hp.prj_encoder_hidden, hp.enc_hidden, static_cast<int>(n_cat),
                           static_cast<long long>(wanted));
    }
    for (int32_t layer : hp.enc_cat_hidden_layers) {
        // The unsigned cast lets one comparison catch both ends: -1 becomes 4294967295, which is
        // above any layer count. Together with the zero test below, accepted entries lie between 1
        // and n_layers - 1.
        if (static_cast<uint32_t>(layer) >= static_cast<uint32_t>(hp.enc_n_layers)) {
            return reject_file("granite: cat_hidden_layers entry %d out of range [0, %d)", layer, hp.enc_n_layers);
        }
    }
    // The graph counts layers from 1: an entry 0 names no block, and a repeated entry would be kept
    // once; either leaves the concatenated width short of what the projector reads.
    for (size_t i = 0; i < hp.enc_cat_hidden_layers.size(); ++i) {
        const int32_t layer = hp.enc_cat_hidden_layers[i];
        if (layer == 0) return reject_file("granite: cat_hidden_layers entry 0 names no layer (layers count from 1)");
        // Searches only the entries before i, and a result equal to the end of that prefix means
        // not found. For {3, 7, 3} the first two pass, then i = 2 finds the 3 at index 0 and the
        // file is refused.
        if (std::find(hp.enc_cat_hidden_layers.begin(), hp.enc_cat_hidden_layers.begin() + static_cast<ptrdiff_t>(i),
                      layer) != hp.enc_cat_hidden_layers.begin() + static_cast<ptrdiff_t>(i)) {
            return reject_file("granite: cat_hidden_layers entry %d repeated", layer);
        }
    }
    // The depth-wise convolution pads (K - 1) / 2 frames on each side: only an odd kernel keeps the length.
    if (hp.enc_conv_kernel % 2 == 0) {
        // With K = 15 the padding adds 7 + 7 frames and the kernel takes 14 away, so T stays T. K
        // = 4 would add 1 + 1 and take 3, leaving T - 1 frames that no longer line up with the
        // residual path.
        return reject_file("granite: encoder conv_kernel_size (%d) must be odd", hp.enc_conv_kernel);
    }
    return TRANSCRIBE_OK;
}

int check_projector(const GraniteHParams &hp) {
    // Has to precede the remainder below, which divides by prj_n_heads.
    if (!all_positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads, hp.prj_encoder_hidden})) {
        return reject_file("granite: projector hparams must be positive");
    }
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return reject_file("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                           hp.prj_n_heads);
    }
    if (hp.prj_hidden_act != "gelu") {
        return reject_file("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    }
    if (hp.prj_position_embedding_type != "absolute") {
        return reject_file("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                           hp.prj_position_embedding_type.c_str());
    }
    // The three learned query rows are tiled to the queries of a window.
    if (hp.downsample_rate < 1 || hp.window_size < hp.downsample_rate ||
        (hp.window_size / hp.downsample_rate) % 3 != 0) {
        // The order of the three tests matters. A rate below 1 is caught before it can divide, and
        // a window shorter than the rate is caught because its quotient 0 would pass the remainder
        // test. A window of 15 at rate 5 gives 3 queries and passes; at rate 3 it gives 5 and is
        // refused.
        return reject_file("granite: window_size (%d) / downsample_rate (%d) must be a positive multiple of 3",
                           hp.window_size, hp.downsample_rate);
    }
    return TRANSCRIBE_OK;
}

// Covers the shapes, the activation and the multipliers. The vocabulary size is compared with the
// tokenizer in read_rest, and a small dec_max_pos is handled by granite_max_audio_ms, which then
// returns 0.
int check_decoder(const GraniteHParams &hp) {
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate})) {
        return reject_file("granite: decoder hparams must be positive");
    }
    // Each key/value head serves an equal group of query heads, for example 32 query heads over 8
    // key/value heads make groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden) {
        return reject_file("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads,
                           hp.dec_head_dim, hp.dec_hidden);
    }
    // Two names for the same function, x * sigmoid(x), so both are accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return reject_file("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                           hp.dec_hidden_act.c_str());
    }
    // A NaN or infinite multiplier turns every logit into NaN or infinity, and the transcript into noise.
    const float m[] = {hp.dec_embedding_multiplier, hp.dec_logits_scaling, hp.dec_attention_multiplier,
                       hp.dec_residual_multiplier};
    // Zero and negative values are refused as well. The finiteness test is needed for infinity,
    // which would pass v > 0; NaN fails both tests.
    if (!std::all_of(std::begin(m), std::end(m), [](float v) { return std::isfinite(v) && v > 0.0f; })) {
        return reject_file("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                           static_cast<double>(m[0]), static_cast<double>(m[1]), static_cast<double>(m[2]),
                           static_cast<double>(m[3]));
    }
    // The rotary embedding turns pairs of values.
    if (hp.dec_head_dim % 2 != 0) {
        return reject_file("granite: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
    }
    return TRANSCRIBE_OK;
}

int check_frontend(const GraniteHParams &hp) {
    if (hp.fe_type != "mel") return reject_file("granite: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.fe_normalize != "per_utterance") {
        return reject_file("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                           hp.fe_normalize.c_str());
    }
    if (hp.fe_mel_norm != "htk") {
        return reject_file("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe_mel_norm.c_str());
    }
    if (hp.fe_sample_rate < 1) return reject_file("granite: frontend sample_rate must be positive");
    // Two consecutive mel frames are stacked into one encoder frame, so the encoder's input width
    // has to match a pair: 80 mel bands go with an input_dim of 160.
    if (int st = check_stacked_pair_width("granite", hp.fe_num_mels, hp.enc_input_dim)) return st;
    // Tests the very configuration that load_weights later builds the front end from, so a bad
    // setting is refused while the header is read. A null result means there is no objection.
    if (const char *why = MelFrontend::invalid_reason(granite_mel_config(hp))) {
        return reject_file("granite: mel front end: %s", why);
    }
    return TRANSCRIBE_OK;
}

} // namespace

// The single place where file keys become front-end settings. check_frontend, check_costs and
// load_weights all go through it, so what is checked and costed is also what is built; fields not
// set here keep MelConfig's own defaults.
MelConfig granite_mel_config(const GraniteHParams &hp) {
    MelConfig cfg;
    cfg.sample_rate = hp.fe_sample_rate;
    cfg.n_mels = hp.fe_num_mels;
    cfg.n_fft = hp.fe_n_fft;
    cfg.win_length = hp.fe_win_length;
    cfg.hop_length = hp.fe_hop_length;
    cfg.pre_emphasis = hp.fe_pre_emphasis;
    cfg.f_min = hp.fe_f_min;
    cfg.f_max = hp.fe_f_max;
    cfg.pad_mode = hp.fe_pad_mode;
    cfg.window = hp.fe_window;
    cfg.normalize = hp.fe_normalize;
    return cfg;
}

// A failure leaves hp partly or wholly filled with unchecked values, so callers must drop it
// unless the status is TRANSCRIBE_OK.
int read_granite_hparams(const gguf_context *ctx, GraniteHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    TRY(read_optional_string_kv(ctx, "stt.variant", kTag, "", hp.variant));
    TRY(read_encoder_keys(r, hp));
    TRY(read_projector_keys(r, hp));
    TRY(read_decoder_keys(r, hp));
    TRY(read_frontend_keys(r, hp));
    TRY(check_encoder(hp));
    TRY(check_projector(hp));
    TRY(check_decoder(hp));
    return check_frontend(hp);
}

// Gives 0 when no whole query fits, which callers test for before dividing by the result. A window
// of 15 at rate 5 gives 3.
int32_t queries_per_window(const GraniteHParams &hp) {
    if (hp.downsample_rate < 1 || hp.window_size < hp.downsample_rate) return 0;
    return hp.window_size / hp.downsample_rate;
}

uint64_t granite_max_audio_ms(const GraniteHParams &hp) {
    const int32_t Q = queries_per_window(hp);
    // The test on dec_max_pos also protects the subtraction below, whose result is cast to
    // unsigned and would turn huge if negative.
    if (Q < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1 || hp.dec_max_pos <= 320) return 0;
    // 320 positions are held back for prompt and output, and only whole windows count. With
    // dec_max_pos 4096 and Q = 3, (4096 - 320) / 3 gives 1258 windows.
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_pos - 320) / static_cast<uint64_t>(Q);
    // The factor 2000 is two mel frames per encoder frame times 1000 ms. Continuing with 15 frames
    // a window, hop 160 and 16000 Hz: 15 * 160 * 1258 * 2000 / 16000 = 377400 ms. The product
    // passes 6 billion on the way, hence 64 bits, and dividing last avoids rounding each window.
    return static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.fe_hop_length) * windows * 2000u /
           static_cast<uint64_t>(hp.fe_sample_rate);
}

} // namespace transcribe::granite
