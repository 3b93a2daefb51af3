// The voxtral_realtime model: its keys and their checks, the tensor table, the capabilities, and the
// load and session hooks.
#include "arch/voxtral_realtime/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/stream.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/encdec_load.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::voxtral_realtime {

namespace {

// Leaves the enclosing function, or the enclosing lambda, with the first nonzero status; zero
// means success and falls through. The do/while wrapper makes it a single statement, so it can be
// the whole body of an unbraced for.
#define VRT_TRY(expr)                     \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Fills the encoder and projector fields and stops at the first key that fails, which leaves hp
// partly filled; a caller must drop hp on a nonzero status. Ranges are not looked at here:
// check_shapes and check_run_inputs do that once every group has been read.
int read_encoder_keys(const KeyReader &r, HParams &hp) {
    // Each key is paired with the address of its field, so a new size needs one row here and no
    // further code.
    const std::pair<const char *, int32_t *> sizes[] = {
        {"stt.voxtral_realtime.encoder.n_layers", &hp.enc_n_layers},
        {"stt.voxtral_realtime.encoder.d_model", &hp.enc_d_model},
        {"stt.voxtral_realtime.encoder.n_heads", &hp.enc_n_heads},
        {"stt.voxtral_realtime.encoder.n_kv_heads", &hp.enc_n_kv_heads},
        {"stt.voxtral_realtime.encoder.head_dim", &hp.enc_head_dim},
        {"stt.voxtral_realtime.encoder.ffn_dim", &hp.enc_ffn_dim},
        {"stt.voxtral_realtime.encoder.num_mel_bins", &hp.num_mel_bins},
        {"stt.voxtral_realtime.encoder.max_position_embeddings", &hp.enc_max_position_embeddings},
        {"stt.voxtral_realtime.encoder.sliding_window", &hp.enc_sliding_window}};
    for (const auto &[key, field] : sizes) VRT_TRY(r.u32(key, *field));
    VRT_TRY(r.f32("stt.voxtral_realtime.encoder.rope_theta", hp.enc_rope_theta));
    VRT_TRY(r.f32("stt.voxtral_realtime.encoder.rms_norm_eps", hp.enc_rms_norm_eps));
    VRT_TRY(r.str("stt.voxtral_realtime.encoder.hidden_act", hp.enc_hidden_act));
    VRT_TRY(r.u32("stt.voxtral_realtime.projector.downsample_factor", hp.downsample_factor));
    VRT_TRY(r.u32("stt.voxtral_realtime.projector.input_dim", hp.proj_input_dim));
    VRT_TRY(r.str("stt.voxtral_realtime.projector.hidden_act", hp.proj_hidden_act));
    return r.u32("stt.voxtral_realtime.projector.audio_length_per_tok", hp.audio_length_per_tok);
}

int read_decoder_keys(const KeyReader &r, HParams &hp) {
    const std::pair<const char *, int32_t *> sizes[] = {
        {"stt.voxtral_realtime.decoder.n_layers", &hp.dec_n_layers},
        {"stt.voxtral_realtime.decoder.hidden_size", &hp.dec_hidden},
        {"stt.voxtral_realtime.decoder.intermediate_size", &hp.dec_intermediate_size},
        {"stt.voxtral_realtime.decoder.n_heads", &hp.dec_n_heads},
        {"stt.voxtral_realtime.decoder.n_kv_heads", &hp.dec_n_kv_heads},
        {"stt.voxtral_realtime.decoder.head_dim", &hp.dec_head_dim}};
    for (const auto &[key, field] : sizes) VRT_TRY(r.u32(key, *field));
    VRT_TRY(r.str("stt.voxtral_realtime.decoder.hidden_act", hp.dec_hidden_act));
    VRT_TRY(r.f32("stt.voxtral_realtime.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    VRT_TRY(r.f32("stt.voxtral_realtime.decoder.rope_theta", hp.dec_rope_theta));
    VRT_TRY(r.u32("stt.voxtral_realtime.decoder.sliding_window", hp.dec_sliding_window));
    VRT_TRY(r.u32("stt.voxtral_realtime.decoder.max_position_embeddings", hp.dec_max_position));
    // A file without this key counts as tied. Only an explicit false reaches the refusal in
    // check_shapes.
    VRT_TRY(r.opt_bool("stt.voxtral_realtime.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
    VRT_TRY(r.u32("stt.voxtral_realtime.decoder.vocab_size", hp.vocab_size));
    VRT_TRY(r.u32("stt.voxtral_realtime.time.default_num_delay_tokens", hp.default_num_delay_tokens));
    VRT_TRY(r.f32("stt.voxtral_realtime.time.embed_theta", hp.time_embed_theta));
    VRT_TRY(r.u32("stt.voxtral_realtime.time.embed_dim", hp.time_embed_dim));
    VRT_TRY(r.u32("stt.voxtral_realtime.time.ada_hidden", hp.ada_hidden));
    uint32_t pad = 0;
    // An absent key is no error at this point: the field keeps the value it had, and load_header
    // decides later whether that id is usable. A key of another type is refused at once. An id of
    // 2^31 or more turns negative in the cast, for example 4294967295 becomes -1, and load_header
    // refuses it too.
    switch (read_uint32_kv(r.ctx, "stt.voxtral_realtime.streaming_pad_token_id", pad)) {
    case KV_ABSENT: return TRANSCRIBE_OK;
    case KV_READ: hp.streaming_pad_token_id = static_cast<int32_t>(pad); return TRANSCRIBE_OK;
    default: return reject_file("voxtral_realtime: streaming_pad_token_id wrong type");
    }
}

// Reads the settings of the mel front end. Most keys are required; pad_mode, center and mel_norm
// fall back to the defaults given in their calls. The values that mel_config copies reach the
// front end through it.
int read_frontend_keys(const KeyReader &r, HParams &hp) {
    VRT_TRY(r.str("stt.frontend.type", hp.frontend_type));
    const std::pair<const char *, int32_t *> sizes[] = {
        {"stt.frontend.num_mels", &hp.num_mels},   {"stt.frontend.sample_rate", &hp.sample_rate},
        {"stt.frontend.n_fft", &hp.n_fft},         {"stt.frontend.win_length", &hp.win_length},
        {"stt.frontend.hop_length", &hp.hop_length}};
    for (const auto &[key, field] : sizes) VRT_TRY(r.u32(key, *field));
    VRT_TRY(r.str("stt.frontend.window", hp.window));
    VRT_TRY(r.str("stt.frontend.normalize", hp.normalize));
    const std::pair<const char *, float *> reals[] = {
        {"stt.frontend.global_log_mel_max", &hp.global_log_mel_max}, {"stt.frontend.dither", &hp.dither},
        {"stt.frontend.pre_emphasis", &hp.pre_emphasis},             {"stt.frontend.f_min", &hp.f_min},
        {"stt.frontend.f_max", &hp.f_max}};
    for (const auto &[key, field] : reals) VRT_TRY(r.f32(key, *field));
    VRT_TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.pad_mode));
    VRT_TRY(r.opt_bool("stt.frontend.center", true, hp.center));
    return read_optional_string_kv(r.ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.mel_norm);
}

// Both limits are inclusive. At 160 samples a hop, 64 hops make a token of 10240 samples, against
// 1280 for the usual 8 hops.
constexpr int32_t kMaxHopsPerToken = 64;
constexpr int32_t kMaxDelayTokens = 1024;

// Both spellings name the same activation function, so either is accepted.
bool is_silu(const std::string &act) { return act == "silu" || act == "swish"; }

// Checks that the groups of keys agree with one another and with the one architecture the graphs
// build. The order matters: the positivity tests come before the arithmetic that relies on them.
int check_shapes(const HParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim,
                       hp.num_mel_bins, hp.enc_sliding_window})) {
        return reject_file("voxtral_realtime: encoder hparams must be positive");
    }
    // bind_encoder sizes the query, key and value matrices all as n_heads * head_dim, so fewer
    // key/value heads would have no matching tensor shape.
    if (hp.enc_n_heads != hp.enc_n_kv_heads) {
        return reject_file("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // The product is taken in 64 bits so that large keys cannot wrap around to a matching value.
    // As an example, a width of 1280 with a factor of 4 needs an input_dim of 5120. A factor of 0
    // with an input_dim of 0 passes here and is refused by check_run_inputs.
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
    if (hp.proj_input_dim != stacked) {
        return reject_file("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)",
                           hp.proj_input_dim, static_cast<int32_t>(stacked));
    }
    // Has to precede the remainder below, which would otherwise divide by a zero dec_n_kv_heads.
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate_size})) {
        return reject_file("voxtral_realtime: decoder hparams must be positive");
    }
    // Each key/value head serves a whole group of query heads: 32 heads over 8 give groups of 4,
    // while 32 over 6 leave a remainder and are refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    // bind_decoder binds no separate output matrix, only the token embedding, so an untied file
    // would have an output head that nothing reads.
    if (!hp.tie_word_embeddings) return reject_file("voxtral_realtime: decoder expects tied lm_head");
    if (!is_silu(hp.dec_hidden_act)) {
        return reject_file("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    }
    if (!is_silu(hp.enc_hidden_act)) {
        return reject_file("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return reject_file("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    }
    // The adaptive layers take inputs of dec_hidden width (see ada.linear_1 in bind_decoder), so
    // the time embedding must have that width too.
    if (hp.time_embed_dim != hp.dec_hidden) {
        return reject_file("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim,
                           hp.dec_hidden);
    }
    if (hp.frontend_type != "mel") {
        return reject_file("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    // The first convolution reads num_mel_bins rows of the front end's num_mels.
    if (hp.num_mels != hp.num_mel_bins) {
        return reject_file("voxtral_realtime: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                           hp.num_mel_bins);
    }
    return TRANSCRIBE_OK;
}

// What the graphs and the run need beyond the checks above: the token counts divide by the stacking
// factor and by the samples per token; the rotary embedding aborts on an odd head width; the prompt
// embeds the pad id and the decoding embeds the fixed ids 32 and 11; a size read as 2^31 or more
// turns negative; a decoder window of 0 would let a query attend nothing. Every clip and stream is
// padded with whole tokens of audio and the delay in tokens: real files give 8 hops a token and a
// delay of a few tokens, and thousands of either pad one second of audio to gigabytes.
int check_run_inputs(const HParams &hp) {
    if (hp.downsample_factor < 1 || hp.audio_length_per_tok < 1) {
        return reject_file("voxtral_realtime: downsample_factor (%d) and audio_length_per_tok (%d) must be positive",
                           hp.downsample_factor, hp.audio_length_per_tok);
    }
    if (hp.audio_length_per_tok > kMaxHopsPerToken) {
        return reject_file("voxtral_realtime: stt.voxtral_realtime.projector.audio_length_per_tok (%d) is above %d",
                           hp.audio_length_per_tok, kMaxHopsPerToken);
    }
    // Only the upper bound is tested here; a negative delay passes this line and is caught by the
    // loop over as_read below.
    if (hp.default_num_delay_tokens > kMaxDelayTokens) {
        return reject_file("voxtral_realtime: stt.voxtral_realtime.time.default_num_delay_tokens (%d) is above %d",
                           hp.default_num_delay_tokens, kMaxDelayTokens);
    }
    // These keys have no positivity test elsewhere, and zero passes the loop. The message prints
    // the value as unsigned, so it shows the number that stands in the file: 3000000000 is held as
    // -1294967296 but reported as 3000000000.
    const struct {
        const char *name;
        int32_t value;
    } as_read[] = {{"encoder.max_position_embeddings", hp.enc_max_position_embeddings},
                   {"decoder.sliding_window", hp.dec_sliding_window},
                   {"decoder.max_position_embeddings", hp.dec_max_position},
                   {"time.default_num_delay_tokens", hp.default_num_delay_tokens}};
    for (const auto &v : as_read) {
        if (v.value < 0) {
            return reject_file("voxtral_realtime: %s (%u) out of range", v.name, static_cast<uint32_t>(v.value));
        }
    }
    // The loop above lets 0 through, so the window needs its own test.
    if (hp.dec_sliding_window < 1) return reject_file("voxtral_realtime: decoder sliding_window must be positive");
    if (hp.enc_head_dim % 2 != 0 || hp.dec_head_dim % 2 != 0) {
        return reject_file("voxtral_realtime: head_dim (encoder %d, decoder %d) must be even for the rotary "
                           "embedding",
                           hp.enc_head_dim, hp.dec_head_dim);
    }
    // Ids run from 0 to vocab_size - 1, so a size equal to the id is still one too small.
    if (hp.vocab_size <= k_draft_fallback_id) {
        return reject_file("voxtral_realtime: vocab_size (%d) must exceed %d", hp.vocab_size, k_draft_fallback_id);
    }
    // Only the upper bound. A negative id goes on to load_header, which has its own message for
    // it.
    if (hp.streaming_pad_token_id >= hp.vocab_size) {
        return reject_file("voxtral_realtime: streaming_pad_token_id (%d) outside the vocabulary (vocab_size %d)",
                           hp.streaming_pad_token_id, hp.vocab_size);
    }
    return TRANSCRIBE_OK;
}

// Looks a tensor up by name, accepted types and exact shape. Dimensions are in ggml order,
// innermost first, so a matrix from d to qw is {d, qw}. The callers treat a null result as a
// failed load.
ggml_tensor *bind(ggml_context *ctx, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne) {
    return weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
}

const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
// For the convolution kernels, which may be half precision; norms, biases and the frequency table
// must be F32.
const std::vector<ggml_type> kF32F16 = {GGML_TYPE_F32, GGML_TYPE_F16};

// The format must hold exactly one %d. With i = 3, "enc.blocks.%d.attn.q.weight" gives
// "enc.blocks.3.attn.q.weight". A name longer than 127 characters would be cut, and the lookup
// would then ask for the wrong tensor.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Binds the slots in order; the first missing or malformed tensor fails.
int bind_all(ggml_tensor **const *slots, const std::function<ggml_tensor *()> *binders, size_t n) {
    // Slot k and binder k belong together purely by position. Binders are called one at a time, so
    // nothing is looked up after the first failure. Both arrays must hold at least n entries.
    for (size_t k = 0; k < n; ++k) {
        *slots[k] = binders[k]();
        if (*slots[k] == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

// Binds the stem, the layers and the projector from shapes computed out of hp, so a file whose
// tensors disagree with its own keys fails here. On failure w is left partly bound.
int bind_encoder(ggml_context *ctx, const HParams &hp, Weights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    // The attention width need not equal d_model: it is heads times head width, computed in 64
    // bits. The output matrix brings it back from qw to d.
    const int64_t d = hp.enc_d_model, F = hp.enc_ffn_dim, qw = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
    // Kernel shapes are {kernel width, input channels, output channels}: the first convolution
    // turns mel bins into d channels, the second keeps d.
    w.conv0_w = bind(ctx, "enc.conv.0.weight", kF32F16, {3, hp.num_mel_bins, d});
    // Each lookup in this chain runs only if the one before it succeeded, and a null is passed
    // down to the end. One test of the last pointer therefore covers the chain.
    w.conv0_b = w.conv0_w ? bind(ctx, "enc.conv.0.bias", kF32, {d}) : nullptr;
    w.conv1_w = w.conv0_b ? bind(ctx, "enc.conv.1.weight", kF32F16, {3, d, d}) : nullptr;
    w.conv1_b = w.conv1_w ? bind(ctx, "enc.conv.1.bias", kF32, {d}) : nullptr;
    w.enc_final_norm = w.conv1_b ? bind(ctx, "enc.final_norm.weight", kF32, {d}) : nullptr;
    if (w.enc_final_norm == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Binding again replaces the layers instead of appending to them.
    w.enc_blocks.clear();
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        EncBlock b;
        const auto f32 = [&](const char *f, int64_t n) { return bind(ctx, indexed(f, i), kF32, {n}); };
        const auto m = [&](const char *f, int64_t n0, int64_t n1) { return bind(ctx, indexed(f, i), mat, {n0, n1}); };
        // The slots point into the local b, which is copied into w only after all of them are
        // bound. Their order must match the binders below line for line; a swap between two
        // tensors of equal shape, such as the q and v biases, would pass unnoticed.
        ggml_tensor **const slots[] = {&b.norm_attn, &b.q_w,      &b.q_b,  &b.k_w, &b.v_w,    &b.v_b,   &b.out_w,
                                       &b.out_b,     &b.norm_ffn, &b.gate, &b.up,  &b.down,   &b.down_b};
        // The bias pattern is part of the layout: query, value, output and the down matrix have
        // one, while key, gate and up have none.
        const std::function<ggml_tensor *()> binders[] = {
            [&] { return f32("enc.blocks.%d.norm_attn.weight", d); },
            [&] { return m("enc.blocks.%d.attn.q.weight", d, qw); },
            [&] { return f32("enc.blocks.%d.attn.q.bias", qw); },
            [&] { return m("enc.blocks.%d.attn.k.weight", d, qw); },
            [&] { return m("enc.blocks.%d.attn.v.weight", d, qw); },
            [&] { return f32("enc.blocks.%d.attn.v.bias", qw); },
            [&] { return m("enc.blocks.%d.attn.out.weight", qw, d); },
            [&] { return f32("enc.blocks.%d.attn.out.bias", d); },
            [&] { return f32("enc.blocks.%d.norm_ffn.weight", d); },
            [&] { return m("enc.blocks.%d.ffn.gate.weight", d, F); },
            [&] { return m("enc.blocks.%d.ffn.up.weight", d, F); },
            [&] { return m("enc.blocks.%d.ffn.down.weight", F, d); },
            [&] { return f32("enc.blocks.%d.ffn.down.bias", d); },
        };
        VRT_TRY(bind_all(slots, binders, std::size(slots)));
        // The two lookups accept any matrix type independently, so a pair of mixed types gets past
        // them and has to be refused here.
        if (b.gate->type != b.up->type) {
            return reject_file("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
        }
        w.enc_blocks.push_back(b);
    }
    // The projector ends at the decoder width, so each of its output rows can stand as an
    // embedding for the decoder.
    const int64_t H = hp.dec_hidden;
    w.proj_1 = bind(ctx, "proj.linear_1.weight", mat, {hp.proj_input_dim, H});
    w.proj_2 = w.proj_1 ? bind(ctx, "proj.linear_2.weight", mat, {H, H}) : nullptr;
    return w.proj_2 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Same scheme as bind_encoder, without biases and with two adaptive matrices per layer. It leaves
// gate_up alone: pack_decoder_gate_up fills that later.
int bind_decoder(ggml_context *ctx, const HParams &hp, Weights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate_size, A = hp.ada_hidden;
    // Queries use all heads, keys and values only the key/value heads. With a head width of 128,
    // 32 heads and 8 key/value heads give qw = 4096 and kvw = 1024.
    const int64_t qw = int64_t{hp.dec_n_heads} * hp.dec_head_dim, kvw = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    // One row of H values per token id. With tied embeddings this matrix also serves as the output
    // head.
    w.token_embd = bind(ctx, "dec.token_embd.weight", mat, {H, hp.vocab_size});
    if (w.token_embd == nullptr) return TRANSCRIBE_ERR_GGUF;
    w.dec_blocks.clear();
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecBlock b;
        const auto f32 = [&](const char *f, int64_t n) { return bind(ctx, indexed(f, i), kF32, {n}); };
        const auto m = [&](const char *f, int64_t n0, int64_t n1) { return bind(ctx, indexed(f, i), mat, {n0, n1}); };
        // Both norms come first here, unlike in the encoder's list; the binders below follow this
        // same order.
        ggml_tensor **const slots[] = {&b.norm_attn, &b.norm_ffn, &b.q,    &b.k,     &b.v,
                                       &b.o,         &b.gate,     &b.up,   &b.down,  &b.ada_1,
                                       &b.ada_2};
        const std::function<ggml_tensor *()> binders[] = {
            [&] { return f32("dec.blocks.%d.norm_attn.weight", H); },
            [&] { return f32("dec.blocks.%d.norm_ffn.weight", H); },
            [&] { return m("dec.blocks.%d.attn.q.weight", H, qw); },
            [&] { return m("dec.blocks.%d.attn.k.weight", H, kvw); },
            [&] { return m("dec.blocks.%d.attn.v.weight", H, kvw); },
            [&] { return m("dec.blocks.%d.attn.o.weight", qw, H); },
            [&] { return m("dec.blocks.%d.ffn.gate.weight", H, I); },
            [&] { return m("dec.blocks.%d.ffn.up.weight", H, I); },
            [&] { return m("dec.blocks.%d.ffn.down.weight", I, H); },
            [&] { return m("dec.blocks.%d.ada.linear_1.weight", H, A); },
            [&] { return m("dec.blocks.%d.ada.linear_2.weight", A, H); },
        };
        VRT_TRY(bind_all(slots, binders, std::size(slots)));
        // The pair is handed over together for packing in pack_decoder_gate_up, so both must share
        // a type.
        if (b.gate->type != b.up->type) {
            return reject_file("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
        }
        w.dec_blocks.push_back(b);
    }
    w.output_norm = bind(ctx, "dec.output_norm.weight", kF32, {H});
    // Holds half as many entries as the embedding is wide: 1536 for a time_embed_dim of 3072.
    w.time_inv_freq = w.output_norm ? bind(ctx, "dec.time_embed.inv_freq", kF32, {hp.time_embed_dim / 2}) : nullptr;
    return w.time_inv_freq ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Needs bound decoder layers and a chosen backend in m.plan. Each entry carries the address of the
// layer's own gate_up, so the loop must go by reference, and dec_blocks must not be resized while
// the entries are in use.
int pack_decoder_gate_up(Model &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(m.w.dec_blocks.size());
    for (DecBlock &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st =
        causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate_size, entries, m.packed, kTag);
    // Whatever was packed before the failure is given back here, and the caller gets the status.
    if (st != 0) m.packed.free();
    return st;
}

// Bytes of the padded audio of one second of input and what it leads to: the audio rounded up to whole
// tokens with `left` tokens before it and delay + 11 after, its mel (power spectrum and bands), the
// frame-major copy the encoder reads, and the encoder's window mask and scores over all its frames.
double padded_second_bytes(const HParams &hp, int64_t left, int64_t delay, bool whole_encoder) {
    // Samples per token: 8 hops of 160 samples make 1280.
    const double S = double(hp.audio_length_per_tok) * double(hp.hop_length);
    // At 16000 samples a second and 1280 a token, one second is 12.5 tokens, rounded up to 13.
    // With 32 before, a delay of 30 and 11 extra, that makes 86 tokens, or 110080 samples and 689
    // mel frames at a hop of 160.
    const double tokens = std::ceil(kInputRate / S) + double(left + delay + k_right_pad_extra);
    const double samples = tokens * S;
    const double frames = samples / double(hp.hop_length) + 1.0;
    // Samples and mel values count as 4 bytes each. The sums stay in double, so extreme keys give
    // a huge estimate rather than an integer overflow.
    double bytes = 4.0 * samples + front_end_bytes(front_end_shape(mel_config(hp)), samples) +
                   4.0 * frames * double(hp.num_mel_bins);
    if (whole_encoder) {
        // The stride-2 convolution halves the frames. The first term grows with the square of the
        // length: one mask and one plane of scores per head. For 689 mel frames and 32 heads,
        // t_enc is 344.5 and that term is about 15.7 MB.
        const double t_enc = frames / 2.0;
        bytes += 4.0 * t_enc * t_enc * double(1 + hp.enc_n_heads) + 4.0 * t_enc * double(hp.enc_d_model) * 8.0;
    }
    return bytes;
}

// What the keys add up to. A whole-clip run pads a second of audio with 32 tokens before it and 41
// after and encodes every frame at once; a stream pads at its end by its delay (the file's default or
// the 30 a caller may choose) and keeps an encoder ring of 1536 frames and a decoder ring of one
// sliding window. Real files give 1280 samples a token and a window of a few thousand positions.
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    // Expects a model of this family whose hp and specials are already set by load_header, since
    // the left padding is taken from specials.
    const auto &m = static_cast<const Model &>(*model);
    const HParams &hp = m.hp;
    VRT_TRY(check_mel_cost(kTag, mel_config(hp)));
    const int64_t left = m.specials.left_pad_tokens;
    if (int st = check_memory_estimate(kTag, "a run on a second of audio",
                                       "stt.frontend.hop_length and stt.voxtral_realtime.projector.audio_length_per_tok",
                                       padded_second_bytes(hp, left, k_offline_delay, true), limits)) {
        return st;
    }
    // A stream may run with either delay, so the larger one is charged.
    const int64_t delay = std::max<int64_t>(hp.default_num_delay_tokens, k_offline_delay);
    // The decoder ring is charged for at least k_session_kv_positions, the size init_context
    // opens, even when the sliding window is smaller.
    const double rings = kv_bytes(k_enc_ring_slots, hp.enc_n_heads, hp.enc_head_dim, hp.enc_n_layers, 4.0) +
                         kv_bytes(std::max(hp.dec_sliding_window, k_session_kv_positions), hp.dec_n_kv_heads,
                                  hp.dec_head_dim, hp.dec_n_layers, 2.0);
    // The encoder's quadratic term is left out (false): a stream encodes in chunks against its
    // ring, so the ring is charged instead.
    return check_memory_estimate(kTag, "a stream",
                                 "stt.frontend.hop_length, stt.voxtral_realtime.projector.audio_length_per_tok, "
                                 "stt.voxtral_realtime.time.default_num_delay_tokens and the encoder and decoder "
                                 "sizes with stt.voxtral_realtime.decoder.sliding_window",
                                 padded_second_bytes(hp, left, delay, false) + rings, limits);
}

} // namespace

// The hooks of this family. Its address also serves as the family's identity: load_weights and
// init_context compare model->arch with it before they downcast.
const Arch arch = {
    .name = "voxtral_realtime",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .stream_validate = stream_validate,
    .stream_begin = stream_begin,
    .stream_feed = stream_feed,
    .stream_finalize = stream_finalize,
    .stream_reset = stream_reset,
    .accepts_ext_kind = accepts_ext_kind,
    .check_costs = check_costs,
};

// Capabilities that hold for the whole family and do not come from the file. The feature bit is
// added with |=, so bits already set stay.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.caps.streaming = 1;
    model.features |= 0x8;
}

// All three groups are read before any check, because the checks compare across groups, such as
// the front end's num_mels with the encoder's num_mel_bins. check_run_inputs comes last and builds
// on the positive sizes that check_shapes has established.
int read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    VRT_TRY(read_encoder_keys(r, hp));
    VRT_TRY(read_decoder_keys(r, hp));
    VRT_TRY(read_frontend_keys(r, hp));
    VRT_TRY(check_shapes(hp));
    return check_run_inputs(hp);
}

// The pointers in w refer to tensors held by ctx, so ctx must live as long as w is used.
int build_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    VRT_TRY(bind_encoder(ctx, hp, w));
    return bind_decoder(ctx, hp, w);
}

// The cost checks and load_mel_frontend both take their settings from here, so the estimate
// describes the front end that is really built.
MelConfig mel_config(const HParams &hp) {
    MelConfig cfg;
    cfg.sample_rate = hp.sample_rate;
    cfg.n_mels = hp.num_mels;
    cfg.n_fft = hp.n_fft;
    cfg.win_length = hp.win_length;
    cfg.hop_length = hp.hop_length;
    cfg.pre_emphasis = hp.pre_emphasis;
    cfg.f_min = hp.f_min;
    cfg.f_max = hp.f_max;
    cfg.pad_mode = hp.pad_mode;
    cfg.window = hp.window;
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = hp.global_log_mel_max;
    return cfg;
}

// Tensor memory goes before the plan: storage and the packed matrices are released while the
// plan's backends still exist. primary_backend is only cleared, with no release of its own.
Model::~Model() {
    release_context(weight_ctx);
    storage.reset();
    packed.free();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// Frees the caches for single runs, batches and the streaming encoder, then the ada tensors, with
// their buffer before the context that describes them, and the scratch memory last.
Session::~Session() {
    kv_cache.free();
    kv_cache_batched.free();
    enc_ring.free();
    release_buffer(ada_buffer);
    release_context(ada_ctx);
    release_scratch();
}

// The shared loader does the common part and calls the lambda for what is specific to this family.
// The lambda relies on m.vocab being filled by then, and any nonzero status from it fails the
// load.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<Model>(loader, arch, k_default_variant, apply_family_invariants,
                                             [&loader](Model &m) {
                                                 VRT_TRY(read_hparams(loader.gguf, m.hp));
                                                 m.caps.max_audio_ms = 0;
                                                 HParams &hp = m.hp;
                                                 hp.tokenizer_vocab = static_cast<int32_t>(m.vocab.pieces.size());
                                                 hp.bos_id = m.vocab.bos_token_id;
                                                 hp.eos_id = m.vocab.eos_token_id;
                                                 // Every id the decoder can score needs a piece in
                                                 // the tokenizer, and the reverse, so the two sizes
                                                 // must be equal.
                                                 if (hp.tokenizer_vocab != hp.vocab_size) {
                                                     return reject_file("voxtral_realtime: tokenizer vocab (%d) != "
                                                                        "decoder vocab_size (%d)",
                                                                        hp.tokenizer_vocab, hp.vocab_size);
                                                 }
                                                 // The last value is the number of pad tokens put
                                                 // before the audio, which check_costs reads back as
                                                 // left_pad_tokens. The ids are stored before the
                                                 // tests below; a failed test fails the load.
                                                 m.specials = {hp.bos_id, hp.streaming_pad_token_id, hp.eos_id, 32};
                                                 if (hp.bos_id < 0 || hp.eos_id < 0) {
                                                     return reject_file("voxtral_realtime: tokenizer missing bos/eos id");
                                                 }
                                                 // This is the lower bound that goes with the upper
                                                 // bound in check_run_inputs.
                                                 if (hp.streaming_pad_token_id < 0) {
                                                     return reject_file("voxtral_realtime: invalid streaming_pad token id");
                                                 }
                                                 return 0;
                                             },
                                             out);
}

// Needs a model from load_header, as the mel settings and every tensor shape come from m.hp. The
// front end is loaded first, so a failure there returns before any weights are read.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Model &>(*model);
    VRT_TRY(load_mel_frontend(loader.gguf, m.path, mel_config(m.hp), false, kTag, m.mel));
    const auto bind_weights = [&m](ggml_context *ctx) { return build_weights(ctx, m.hp, m.w); };
    // Packing works on the pointers that bind_weights has set, so it can only run after binding.
    const auto prepare = [&m] { return pack_decoder_gate_up(m); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind_weights, prepare);
}

// Opens a session with its decoder cache. *out is written only on success; on failure the
// unique_ptr destroys the half-built session.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &m = static_cast<Model &>(*model);
    auto s = std::make_unique<Session>();
    // A plain pointer without ownership: the model must outlive its sessions.
    s->model = model;
    // The cache is opened with k_session_kv_positions, not with the decoder's sliding window, and
    // is sized by key/value heads rather than query heads.
    const causal_lm::DecoderSessionShape shape{m.plan.primary, k_session_kv_positions, m.hp.dec_n_kv_heads,
                                               m.hp.dec_head_dim, m.hp.dec_n_layers};
    if (!causal_lm::open_decoder_session(*s, *params, shape, s->kv_cache, s->flash_enc, s->flash_dec)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral_realtime
