// The moss model: its keys and their checks, the tensor table, the capabilities and context limits it
// publishes, and the load and session hooks.
#include "arch/moss/model.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "arch/moss/prompt.h"
#include "arch/moss/run.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::moss {

namespace {

constexpr const char *kTag = "moss";
constexpr double kMaxAudioTokensPerSecond = 16000;

// Evaluates the expression once and returns a nonzero status from the enclosing function. The
// do/while makes it a single statement, so it can stand as the body of a loop without braces.
#define MOSS_TRY(expr)                    \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Absent, wrongly typed and empty arrays are three separate rejections, so a caller that gets 0
// has at least one id.
int read_required_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    switch (read_int32_array_kv(ctx, key, out)) {
    case KV_ABSENT: return reject_file("moss: missing required KV %s", key);
    case KV_READ: break;
    default: return reject_file("moss: KV %s has wrong type (want i32 array)", key);
    }
    if (out.empty()) return reject_file("moss: KV %s is an empty array", key);
    return TRANSCRIBE_OK;
}

// An absent key leaves the field at the value it had; a key of the wrong type still rejects the
// file.
template <typename Int> int read_optional_u32(const gguf_context *ctx, const char *key, Int &out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case KV_ABSENT: return TRANSCRIBE_OK;
    case KV_READ: out = static_cast<Int>(v); return TRANSCRIBE_OK;
    default: return reject_file("moss: \"%s\" has wrong type", key);
    }
}

int read_model_keys(const gguf_context *ctx, const KeyReader &r, MossHParams &hp) {
    MOSS_TRY(r.u32("stt.moss.encoder.n_layers", hp.enc_n_layers));
    MOSS_TRY(r.u32("stt.moss.encoder.d_model", hp.enc_d_model));
    MOSS_TRY(r.u32("stt.moss.encoder.n_heads", hp.enc_n_heads));
    MOSS_TRY(r.u32("stt.moss.encoder.ffn_dim", hp.enc_ffn_dim));
    MOSS_TRY(r.u32("stt.moss.encoder.num_mel_bins", hp.enc_num_mel_bins));
    MOSS_TRY(r.u32("stt.moss.encoder.max_source_positions", hp.enc_max_source_positions));
    MOSS_TRY(r.str("stt.moss.encoder.activation", hp.enc_activation));
    MOSS_TRY(r.u32("stt.moss.adaptor.input_dim", hp.adaptor_input_dim));
    MOSS_TRY(r.u32("stt.moss.audio_merge_size", hp.audio_merge_size));
    MOSS_TRY(r.u32("stt.moss.decoder.n_layers", hp.dec_n_layers));
    MOSS_TRY(r.u32("stt.moss.decoder.hidden_size", hp.dec_hidden));
    MOSS_TRY(r.u32("stt.moss.decoder.intermediate_size", hp.dec_intermediate));
    MOSS_TRY(r.u32("stt.moss.decoder.n_heads", hp.dec_n_heads));
    MOSS_TRY(r.u32("stt.moss.decoder.n_kv_heads", hp.dec_n_kv_heads));
    MOSS_TRY(r.u32("stt.moss.decoder.head_dim", hp.dec_head_dim));
    MOSS_TRY(r.str("stt.moss.decoder.hidden_act", hp.dec_hidden_act));
    MOSS_TRY(r.f32("stt.moss.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    MOSS_TRY(r.f32("stt.moss.decoder.rope_theta", hp.dec_rope_theta));
    MOSS_TRY(r.u32("stt.moss.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    // The key may be absent and then counts as true; an explicit false is read here and refused
    // later by check_model_shape.
    MOSS_TRY(r.opt_bool("stt.moss.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings));
    MOSS_TRY(r.u32("stt.moss.decoder.vocab_size", hp.dec_vocab_size));
    MOSS_TRY(r.u32("stt.moss.audio_token_id", hp.audio_token_id));
    MOSS_TRY(r.f32("stt.moss.audio_tokens_per_second", hp.audio_tokens_per_second));
    MOSS_TRY(r.u32("stt.moss.time_marker_every_seconds", hp.time_marker_every_seconds));
    MOSS_TRY(r.opt_bool("stt.moss.enable_time_marker", true, hp.enable_time_marker));
    MOSS_TRY(read_required_i32_array(ctx, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens));
    MOSS_TRY(read_required_i32_array(ctx, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens));
    MOSS_TRY(read_required_i32_array(ctx, "stt.moss.digit_tokens", hp.digit_tokens));
    MOSS_TRY(read_optional_string_kv(ctx, "stt.moss.prompt_instruction", kTag, "", hp.prompt_instruction));
    // The instruction only means something between its head and tail: without both it is dropped.
    const bool head = read_int32_array_kv(ctx, "stt.moss.prompt_instruction_head_tokens",
                                          hp.instruction_head_tokens) == KV_READ;
    // The tail is read only if the head was. Any result other than a successful read counts as
    // missing here, so a wrongly typed array drops the instruction instead of rejecting the file.
    const bool tail = head && read_int32_array_kv(ctx, "stt.moss.prompt_instruction_tail_tokens",
                                                  hp.instruction_tail_tokens) == KV_READ;
    // All three fields are cleared together, and the empty instruction then makes
    // moss_supports_hotwords answer false.
    if (!head || !tail) {
        hp.prompt_instruction.clear();
        hp.instruction_head_tokens.clear();
        hp.instruction_tail_tokens.clear();
    }
    // One id for each decimal digit, 0 to 9.
    if (hp.digit_tokens.size() != 10) {
        return reject_file("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    }
    return TRANSCRIBE_OK;
}

int read_frontend_keys(const KeyReader &r, MossHParams &hp) {
    MOSS_TRY(r.str("stt.frontend.type", hp.frontend_type));
    MOSS_TRY(r.u32("stt.frontend.num_mels", hp.frontend_num_mels));
    MOSS_TRY(r.u32("stt.frontend.sample_rate", hp.frontend_sample_rate));
    MOSS_TRY(r.u32("stt.frontend.n_fft", hp.frontend_n_fft));
    MOSS_TRY(r.u32("stt.frontend.win_length", hp.frontend_win_length));
    MOSS_TRY(r.u32("stt.frontend.hop_length", hp.frontend_hop_length));
    MOSS_TRY(r.str("stt.frontend.window", hp.frontend_window));
    MOSS_TRY(r.str("stt.frontend.normalize", hp.frontend_normalize));
    MOSS_TRY(r.f32("stt.frontend.dither", hp.frontend_dither));
    MOSS_TRY(r.f32("stt.frontend.pre_emphasis", hp.frontend_pre_emphasis));
    MOSS_TRY(r.f32("stt.frontend.f_min", hp.frontend_f_min));
    MOSS_TRY(r.f32("stt.frontend.f_max", hp.frontend_f_max));
    // From here on the keys are optional. The named defaults apply to the strings and the flag,
    // while an absent integer keeps its field's value; chunk_samples falls back to 30 seconds when
    // n_samples is not positive.
    MOSS_TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.frontend_pad_mode));
    MOSS_TRY(read_optional_string_kv(r.ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.frontend_mel_norm));
    MOSS_TRY(r.opt_bool("stt.frontend.center", true, hp.frontend_center));
    MOSS_TRY(read_optional_u32(r.ctx, "stt.frontend.chunk_length", hp.frontend_chunk_length));
    MOSS_TRY(read_optional_u32(r.ctx, "stt.frontend.n_samples", hp.frontend_n_samples));
    return read_optional_u32(r.ctx, "stt.frontend.nb_max_frames", hp.frontend_nb_max_frames);
}

int check_model_shape(const MossHParams &hp) {
    // The positive checks come before the remainders below, which would otherwise divide by zero
    // on a head count of 0.
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins})) {
        return reject_file("moss: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (hp.enc_activation != "gelu") {
        return reject_file("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    // The adaptor's first layer reads `merge` encoder frames side by side, so its input is the encoder's
    // width times the merge; a file held to the decoder's width instead would pass here and abort in the
    // first matrix product whenever the two widths differ.
    if (hp.audio_merge_size < 1 || int64_t{hp.adaptor_input_dim} != int64_t{hp.enc_d_model} * hp.audio_merge_size) {
        return reject_file("moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                           hp.enc_d_model, hp.audio_merge_size);
    }
    if (!all_positive({hp.dec_hidden, hp.dec_n_layers, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate})) {
        return reject_file("moss: decoder hparams must be positive");
    }
    // Every key/value head is shared by the same number of query heads: 16 query heads over 4
    // key/value heads give groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
    }
    // Both names stand for the same function, x times sigmoid(x).
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return reject_file("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
    }
    if (hp.frontend_type != "mel") {
        return reject_file("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    // No separate head tensor is bound in build_moss_weights, so a file that needs one cannot be
    // run.
    if (!hp.dec_tie_word_embeddings) {
        return reject_file("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    return TRANSCRIBE_OK;
}

// What the graphs and the prompt need beyond the checks above: every prompt id goes through the
// embedding lookup, which aborts on an id outside the table; the first convolution reads the front
// end's bands; the rotary embedding rotates pairs; the time markers divide by the token rate; the
// chunk length sizes int-indexed buffers.
int check_graph_inputs(const MossHParams &hp) {
    if (hp.dec_vocab_size < 1) return reject_file("moss: decoder vocab_size must be positive");
    const auto in_vocab = [&](const char *what, int32_t id) -> int {
        // The range is half open: with a vocabulary of 100, id 99 passes and id 100 is refused.
        if (id >= 0 && id < hp.dec_vocab_size) return TRANSCRIBE_OK;
        return reject_file("moss: %s id %d outside the vocabulary (vocab_size %d)", what, id, hp.dec_vocab_size);
    };
    MOSS_TRY(in_vocab("audio_token_id", hp.audio_token_id));
    const struct {
        const char *what;
        const std::vector<int32_t> &ids;
    } lists[] = {{"prompt prefix", hp.prompt_prefix_tokens},
                 {"prompt suffix", hp.prompt_suffix_tokens},
                 {"digit", hp.digit_tokens},
                 {"instruction head", hp.instruction_head_tokens},
                 {"instruction tail", hp.instruction_tail_tokens}};
    // The entries refer to the vectors in hp without copying them. The instruction lists may be
    // empty, and an empty list passes.
    for (const auto &l : lists) {
        for (int32_t id : l.ids) MOSS_TRY(in_vocab(l.what, id));
    }
    if (hp.frontend_num_mels != hp.enc_num_mel_bins) {
        return reject_file("moss: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend_num_mels,
                           hp.enc_num_mel_bins);
    }
    if (hp.dec_head_dim % 2 != 0) {
        return reject_file("moss: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
    }
    // The rate spaces the time markers: a marker every rate x spacing tokens, counted in 64-bit
    // integers. No audio gives more tokens a second than it has samples.
    if (!(std::fabs(hp.audio_tokens_per_second) <= kMaxAudioTokensPerSecond)) {
        // The comparison is negated so that NaN, which compares false with everything, is refused
        // too. A zero or negative rate passes, and span_length then counts no markers.
        return reject_file("moss: stt.moss.audio_tokens_per_second (%g) is outside [-%g, %g]",
                           static_cast<double>(hp.audio_tokens_per_second), kMaxAudioTokensPerSecond,
                           kMaxAudioTokensPerSecond);
    }
    // Has to come before the next check, since chunk_samples multiplies this rate by 30 when the
    // file gives no chunk size.
    if (hp.frontend_sample_rate < 1) return reject_file("moss: frontend sample_rate must be positive");
    // The comparison is made in 64 bits. At 30 seconds a chunk, a rate of 71582788 still fits and
    // 71582789 does not.
    if (chunk_samples(hp) > std::numeric_limits<int32_t>::max()) {
        return reject_file("moss: encoder chunk of %lld samples is too long", static_cast<long long>(chunk_samples(hp)));
    }
    return TRANSCRIBE_OK;
}

// Turns the checked keys into the limits the model publishes. Without a usable context length, hop
// or sample rate it stops after max_audio_ms, which is then 0, and leaves the other limit fields
// alone.
void publish_limits(MossModel &m) {
    const MossHParams &hp = m.hp;
    const int64_t max_audio = moss_max_audio_ms(hp);
    m.caps.max_audio_ms = max_audio;
    if (hp.dec_max_position_embeddings < 1 || hp.frontend_hop_length < 1 || hp.frontend_sample_rate < 1) return;
    // Positions the prompt takes whatever the length of the audio.
    const int64_t fixed = static_cast<int64_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
    const int64_t room = int64_t{hp.dec_max_position_embeddings} - fixed;
    m.ctx_limits_known = true;
    m.max_audio_fixed = false;
    m.max_n_ctx = hp.dec_max_position_embeddings;
    m.ctx_prompt_reserve = static_cast<int32_t>(fixed);
    m.ctx_output_reserve = k_generation_reserve;
    // With a known maximum this is an average that includes the digits of the time markers, as
    // moss_max_audio_ms counts them. That function cuts off a fraction of a millisecond, and 0.5
    // is the middle of what may be lost. Otherwise it is the plain duration of one audio token.
    // The 257 matches the smallest room for which moss_max_audio_ms gives a length, so the two
    // must change together.
    m.ms_per_ctx_position = max_audio >= 1 && room >= 257
                                ? (double(max_audio) + 0.5) / double(room - k_generation_reserve)
                                : 2.0 * hp.frontend_hop_length * hp.audio_merge_size * 1000.0 / hp.frontend_sample_rate;
    // The factor 2 counts keys and values. For example, 8 key/value heads of 128 over 28 layers
    // take 57344 elements a position.
    m.kv_elems_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2;
}

ggml_tensor *bind(ggml_context *ctx, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne) {
    return weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
}

// Biases and norm weights are accepted in this type alone; the matrices may have any type in
// weights::matrix_types().
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// The format must contain exactly one %d. A name longer than 127 characters would be cut and then
// looked up under the wrong name.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Binds the slots in order; the first that fails ends the binding.
int bind_all(ggml_tensor **const *slots, const std::function<ggml_tensor *()> *binders, size_t n) {
    // Slot k is filled by binder k, so the two arrays must have the same order and length; n is
    // taken from the slots alone. Slots after a failure are not written.
    for (size_t k = 0; k < n; ++k) {
        *slots[k] = binders[k]();
        if (*slots[k] == nullptr) return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

int bind_encoder(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
    const WhisperEncShape shape = {hp.enc_num_mel_bins, hp.enc_d_model, hp.enc_ffn_dim, hp.enc_max_source_positions,
                                   hp.enc_n_layers, "final_norm"};
    // The stem is a temporary that receives the shared encoder's pointers; they are copied into w
    // one by one, while the blocks go into w.enc_blocks directly.
    WhisperEncStem stem;
    MOSS_TRY(bind_whisper_encoder(ctx, shape, kTag, stem, w.enc_blocks));
    w.conv0_w = stem.conv0_w;
    w.conv0_b = stem.conv0_b;
    w.conv1_w = stem.conv1_w;
    w.conv1_b = stem.conv1_b;
    w.pos_emb = stem.pos_emb;
    w.final_norm_w = stem.norm_w;
    w.final_norm_b = stem.norm_b;
    return TRANSCRIBE_OK;
}

int bind_adaptor(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t H = hp.dec_hidden;
    // The dimensions below are in ggml order, input width first. An encoder width of 1024 with a
    // merge of 4 gives fc1 an input of 4096 and an output of H.
    ggml_tensor **slots[] = {&w.ada_fc1_w, &w.ada_fc1_b, &w.ada_fc2_w, &w.ada_fc2_b, &w.ada_norm_w, &w.ada_norm_b};
    const std::function<ggml_tensor *()> binders[] = {
        [&] { return bind(ctx, "adaptor.fc1.weight", mat, {hp.adaptor_input_dim, H}); },
        [&] { return bind(ctx, "adaptor.fc1.bias", kF32, {H}); },
        [&] { return bind(ctx, "adaptor.fc2.weight", mat, {H, H}); },
        [&] { return bind(ctx, "adaptor.fc2.bias", kF32, {H}); },
        [&] { return bind(ctx, "adaptor.norm_out.weight", kF32, {H}); },
        [&] { return bind(ctx, "adaptor.norm_out.bias", kF32, {H}); },
    };
    return bind_all(slots, binders, std::size(slots));
}

int bind_token_embedding(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
    // Looked up directly, so any tensor type is accepted and the shape is compared by hand.
    // bind_decoder reads its width from this tensor and must therefore run after it.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) return reject_file("moss: missing tensor \"dec.token_embd.weight\"");
    if (w.token_embd->ne[0] != hp.dec_hidden || w.token_embd->ne[1] != hp.dec_vocab_size) {
        return reject_file("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                           static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                           static_cast<long long>(hp.dec_hidden), static_cast<long long>(hp.dec_vocab_size));
    }
    return TRANSCRIBE_OK;
}

int bind_decoder(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t E = w.token_embd->ne[0], I = hp.dec_intermediate, hd = hp.dec_head_dim;
    // The attention width need not equal the model width: 16 heads of 128 give 2048 even when E is
    // 1024. That is why the output matrix below maps q_width back to E.
    const int64_t q_width = int64_t{hp.dec_n_heads} * hd, kv_width = int64_t{hp.dec_n_kv_heads} * hd;
    // Binding again starts from an empty list instead of appending a second set of layers.
    w.dec_blocks.clear();
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        MossDecBlock b;
        const auto f32 = [&](const char *f, int64_t n) { return bind(ctx, indexed(f, i), kF32, {n}); };
        const auto m = [&](const char *f, int64_t n0, int64_t n1) { return bind(ctx, indexed(f, i), mat, {n0, n1}); };
        // The slots point into the local block, which is copied into the list only once its eleven
        // tensors are bound, so a failed layer is not left there half filled.
        ggml_tensor **slots[] = {&b.norm_attn, &b.norm_ffn, &b.q,    &b.k,  &b.v,   &b.o,
                                 &b.q_norm,    &b.k_norm,   &b.gate, &b.up, &b.down};
        const std::function<ggml_tensor *()> binders[] = {
            [&] { return f32("dec.blocks.%d.norm_attn.weight", E); },
            [&] { return f32("dec.blocks.%d.norm_ffn.weight", E); },
            [&] { return m("dec.blocks.%d.attn.q.weight", E, q_width); },
            [&] { return m("dec.blocks.%d.attn.k.weight", E, kv_width); },
            [&] { return m("dec.blocks.%d.attn.v.weight", E, kv_width); },
            [&] { return m("dec.blocks.%d.attn.o.weight", q_width, E); },
            [&] { return f32("dec.blocks.%d.attn.q_norm.weight", hd); },
            [&] { return f32("dec.blocks.%d.attn.k_norm.weight", hd); },
            [&] { return m("dec.blocks.%d.ffn.gate.weight", E, I); },
            [&] { return m("dec.blocks.%d.ffn.up.weight", E, I); },
            [&] { return m("dec.blocks.%d.ffn.down.weight", I, E); },
        };
        MOSS_TRY(bind_all(slots, binders, std::size(slots)));
        // pack_decoder_gate_up joins these two matrices into one, which can have just one type.
        if (b.gate->type != b.up->type) return reject_file("moss: ffn gate/up dtype mismatch at layer %d", i);
        w.dec_blocks.push_back(b);
    }
    w.output_norm = bind(ctx, "dec.output_norm.weight", kF32, {E});
    return w.output_norm ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

int pack_decoder_gate_up(MossModel &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(m.w.dec_blocks.size());
    // Iterates by reference because each entry keeps the address of the block's gate_up; a copied
    // block would receive the packed tensor and then vanish. The list of blocks must not be
    // resized while the entries are in use.
    for (MossDecBlock &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st = causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate, entries, m.packed,
                                           kTag);
    // Gives back whatever was packed before the failure.
    if (st != 0) m.packed.free();
    return st;
}

// Tokens the span of T audio tokens takes: T placeholders and the digits of every time marker.
int64_t span_length(const MossHParams &hp, int64_t T) {
    if (T < 1) return 0;
    const int64_t E = hp.time_marker_every_seconds;
    const float R = hp.audio_tokens_per_second;
    const float per_marker = R * static_cast<float>(E);
    // Audio tokens between two markers. Converting an infinite or NaN product to an integer is
    // undefined, so it becomes 0, which the next line treats as no markers.
    const int64_t P = std::isfinite(per_marker) ? static_cast<int64_t>(per_marker) : 0;
    if (!hp.enable_time_marker || E < 1 || P < 1 || !(R > 0.0f)) return T;
    // Whole seconds of audio. For T = 1500, a rate of 12.5 and E = 5, S is 120 and the last marker
    // is number 24. The marker 5 has one digit, 10 to 95 are 18 markers of two, and 100 to 120 are
    // 5 of three: 1 + 36 + 15 = 52, so the span is 1552.
    const int64_t S = static_cast<int64_t>(static_cast<double>(T) / static_cast<double>(R));
    if (E > S) return T;
    // Markers E, 2E, ... up to S, counted by their number of decimal digits.
    const int64_t last = S / E;
    int64_t digits = 0;
    int64_t low = 1; // smallest value with k digits
    for (int k = 1; k <= 19 && low <= S; ++k) {
        // The largest k-digit value, held at the 64-bit maximum when k is 19, where low * 10 would
        // overflow. The break below then leaves the loop before low is multiplied again.
        const int64_t high = low > std::numeric_limits<int64_t>::max() / 10 ? std::numeric_limits<int64_t>::max()
                                                                               : low * 10 - 1;
        // Rounds up to the first multiple of E with k digits. With E = 30 and one digit, first_i
        // is 1 and last_i is 0, so nothing is added.
        const int64_t first_i = (low + E - 1) / E;
        const int64_t last_i = std::min(last, high / E);
        if (last_i >= first_i) digits += (last_i - first_i + 1) * k;
        if (high == std::numeric_limits<int64_t>::max()) break;
        low *= 10;
    }
    return T + digits;
}

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.frontend.chunk_length"),
    unused_key("stt.frontend.nb_max_frames"),
};

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast relies on this hook being reached through the arch table below, whose models are
    // MossModel objects.
    const auto &hp = static_cast<const MossModel &>(*model).hp;
    return check_mel_cost(kTag, mel_config_of(hp));
}

} // namespace

// The address of this object also identifies the family: load_weights and init_context compare
// model->arch with it before they cast the model.
const Arch arch = {
    .name = "moss",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 2;
    model.caps.translate = 0;
    // The bits are added to those already set. The vocabulary bit is not among them because it
    // depends on the file and is decided in load_header.
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION);
}

int64_t chunk_samples(const MossHParams &hp) {
    // For example, 16000 samples a second give 480000. The product is formed in 64 bits so that
    // check_graph_inputs can see a value too large for an int.
    return hp.frontend_n_samples > 0 ? hp.frontend_n_samples : 30 * int64_t{hp.frontend_sample_rate};
}

// Longest audio whose placeholders and marker digits fit the context beside the fixed prompt and
// the generation reserve. Returns 0 when the keys do not allow a figure or the room is too small.
int64_t moss_max_audio_ms(const MossHParams &hp) {
    if (hp.dec_max_position_embeddings < 1 || hp.frontend_hop_length < 1 || hp.frontend_sample_rate < 1) return 0;
    const int64_t C = int64_t{hp.dec_max_position_embeddings} -
                      static_cast<int64_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size());
    if (C < 257) return 0;
    const int64_t B = C - k_generation_reserve;
    // A binary search works because span_length never falls as T grows. The span is at least T
    // itself, so nothing above B can fit, and 0 tokens take no room.
    int64_t lo = 0, hi = B;
    while (lo < hi) {
        // Rounded up on purpose: with lo = 4 and hi = 5 it tries 5, whereas rounding down would
        // try 4 again and never end when 4 fits.
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (span_length(hp, mid) > B) hi = mid - 1;
        else lo = mid;
    }
    // The encoder halves the mel frames, hence the 2. A hop of 160, a merge of 4 and 16000 samples
    // a second give 80 ms a token.
    const double ms_per_token =
        2.0 * hp.frontend_hop_length * hp.audio_merge_size * 1000.0 / static_cast<double>(hp.frontend_sample_rate);
    return static_cast<int64_t>(static_cast<double>(lo) * ms_per_token);
}

// True only if the vocabulary's own encoder, applied to the instruction text and placed between
// the head and tail ids, rebuilds the stored prompt suffix id for id. The vocabulary must be
// loaded before this is called.
bool moss_supports_hotwords(const MossModel &model) {
    const MossHParams &hp = model.hp;
    if (hp.prompt_instruction.empty() || !model.vocab.has_encoder()) return false;
    std::vector<int32_t> encoded;
    if (model.vocab.encode(hp.prompt_instruction, encoded) != 0) return false;
    std::vector<int32_t> expected = hp.instruction_head_tokens;
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    expected.insert(expected.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
    return expected == hp.prompt_suffix_tokens;
}

int read_moss_hparams(const gguf_context *ctx, MossHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    MOSS_TRY(read_model_keys(ctx, r, hp));
    MOSS_TRY(read_frontend_keys(r, hp));
    // Both checks run after all keys are read, because they compare model fields with front-end
    // fields.
    MOSS_TRY(check_model_shape(hp));
    return check_graph_inputs(hp);
}

int build_moss_weights(ggml_context *ctx, const MossHParams &hp, MossWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    MOSS_TRY(bind_encoder(ctx, hp, w));
    MOSS_TRY(bind_adaptor(ctx, hp, w));
    MOSS_TRY(bind_token_embedding(ctx, hp, w));
    return bind_decoder(ctx, hp, w);
}

MossModel::~MossModel() {
    release_context(weight_ctx);
    storage.reset();
    // The packed matrices were made for plan.primary, and a ggml buffer has to be freed before its
    // backend, so this precedes plan.release().
    packed.free();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

MossSession::~MossSession() {
    kv_cache.free();
    kv_cache_batched.free();
    release_scratch();
}

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<MossModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](MossModel &m) {
            MOSS_TRY(read_moss_hparams(loader.gguf, m.hp));
            // The bit is set or cleared explicitly, so the outcome does not depend on what the
            // feature mask held before.
            if (moss_supports_hotwords(m)) m.features |= uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY;
            else m.features &= ~(uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY);
            m.hp.tokenizer_vocab = static_cast<int32_t>(m.vocab.pieces.size());
            m.hp.eos_token_id = m.vocab.eos_token_id;
            // The logits have one entry for each decoder id, so a shorter tokenizer would leave
            // ids with no piece to turn into text.
            if (m.hp.tokenizer_vocab != m.hp.dec_vocab_size) {
                return reject_file("moss: tokenizer vocab (%d) != decoder vocab_size (%d)", m.hp.tokenizer_vocab,
                                   m.hp.dec_vocab_size);
            }
            if (m.hp.eos_token_id < 0) return reject_file("moss: GGUF tokenizer has no eos_token_id");
            // Comes last because it computes with the hop, rates and prompt lists that
            // read_moss_hparams has filled in and checked.
            publish_limits(m);
            return 0;
        },
        out);
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<MossModel &>(*model);
    MOSS_TRY(load_mel_frontend(loader.gguf, m.path, mel_config_of(m.hp), false, kTag, m.mel));
    const auto bind_weights = [&m](ggml_context *ctx) { return build_moss_weights(ctx, m.hp, m.w); };
    // Packing reads the gate and up pointers that bind_weights stores, so it is valid only after
    // binding.
    const auto prepare = [&m] { return pack_decoder_gate_up(m); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind_weights, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &m = static_cast<MossModel &>(*model);
    // The pointer owns the session until release() below. If opening fails, the destructor runs
    // and *out is left untouched.
    auto s = std::make_unique<MossSession>();
    s->model = model;
    if (!causal_lm::open_decoder_session(*s, *params, causal_lm::DecoderSessionShape{m.plan.primary, k_session_kv_positions, m.hp.dec_n_kv_heads, m.hp.dec_head_dim, m.hp.dec_n_layers}, s->kv_cache, s->flash_enc, s->flash_dec)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss init_context: KV cache allocation failed");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::moss
