// The voxtral model: its keys and their checks, the tensor table, the capabilities and context limits it
// publishes, and the load and session hooks.
#include "arch/voxtral/model.h"

#include <cstdio>
#include <limits>

#include "arch/voxtral/run.h"
#include "blocks/causal_lm_decode.h"
#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::voxtral {

namespace {

// Leaves the enclosing function with the first nonzero status, so it fits only functions that
// return int. The expression is evaluated once, and the do/while wrapper makes the macro a single
// statement that takes its own semicolon.
#define VOXTRAL_TRY(expr)                 \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Stops at the first key that fails, leaving later fields at the values they had. Nothing here
// judges a value: ranges and cross-checks wait for check_shape and check_graph_inputs, so no code
// should divide by these fields or size anything from them before those have run.
int read_model_keys(const KeyReader &r, VoxtralHParams &hp) {
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.n_layers", hp.enc_n_layers));
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.d_model", hp.enc_d_model));
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.n_heads", hp.enc_n_heads));
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.head_dim", hp.enc_head_dim));
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.ffn_dim", hp.enc_ffn_dim));
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.num_mel_bins", hp.enc_num_mel_bins));
    VOXTRAL_TRY(r.u32("stt.voxtral.encoder.max_source_positions", hp.enc_max_source_positions));
    VOXTRAL_TRY(r.str("stt.voxtral.encoder.activation", hp.enc_activation));
    VOXTRAL_TRY(r.u32("stt.voxtral.projector.downsample_factor", hp.proj_downsample_factor));
    VOXTRAL_TRY(r.u32("stt.voxtral.projector.input_dim", hp.proj_input_dim));
    VOXTRAL_TRY(r.str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.n_layers", hp.dec_n_layers));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.hidden_size", hp.dec_hidden));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.intermediate_size", hp.dec_intermediate));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.n_heads", hp.dec_n_heads));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.n_kv_heads", hp.dec_n_kv_heads));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.head_dim", hp.dec_head_dim));
    VOXTRAL_TRY(r.str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act));
    VOXTRAL_TRY(r.f32("stt.voxtral.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    VOXTRAL_TRY(r.f32("stt.voxtral.decoder.rope_theta", hp.dec_rope_theta));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    VOXTRAL_TRY(r.opt_bool("stt.voxtral.decoder.tie_word_embeddings", false, hp.dec_tie_word_embeddings));
    VOXTRAL_TRY(r.u32("stt.voxtral.decoder.vocab_size", hp.dec_vocab_size));
    return r.u32("stt.voxtral.audio_token_id", hp.audio_token_id);
}

// The defaults for padding, centring and mel norm given here match the initializers in
// VoxtralHParams; change both together. The last three keys describe the window and count as unset
// at 0. A file without nb_max_frames still passes the checks, but limits_derivable then refuses it
// and no audio limit is published.
int read_frontend_keys(const KeyReader &r, VoxtralHParams &hp) {
    VOXTRAL_TRY(r.str("stt.frontend.type", hp.frontend_type));
    VOXTRAL_TRY(r.u32("stt.frontend.num_mels", hp.frontend_num_mels));
    VOXTRAL_TRY(r.u32("stt.frontend.sample_rate", hp.frontend_sample_rate));
    VOXTRAL_TRY(r.u32("stt.frontend.n_fft", hp.frontend_n_fft));
    VOXTRAL_TRY(r.u32("stt.frontend.win_length", hp.frontend_win_length));
    VOXTRAL_TRY(r.u32("stt.frontend.hop_length", hp.frontend_hop_length));
    VOXTRAL_TRY(r.str("stt.frontend.window", hp.frontend_window));
    VOXTRAL_TRY(r.str("stt.frontend.normalize", hp.frontend_normalize));
    VOXTRAL_TRY(r.f32("stt.frontend.dither", hp.frontend_dither));
    VOXTRAL_TRY(r.f32("stt.frontend.pre_emphasis", hp.frontend_pre_emphasis));
    VOXTRAL_TRY(r.f32("stt.frontend.f_min", hp.frontend_f_min));
    VOXTRAL_TRY(r.f32("stt.frontend.f_max", hp.frontend_f_max));
    VOXTRAL_TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.frontend_pad_mode));
    VOXTRAL_TRY(r.opt_bool("stt.frontend.center", true, hp.frontend_center));
    VOXTRAL_TRY(read_optional_string_kv(r.ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.frontend_mel_norm));
    VOXTRAL_TRY(r.opt_u32("stt.frontend.chunk_length", hp.frontend_chunk_length));
    VOXTRAL_TRY(r.opt_u32("stt.frontend.n_samples", hp.frontend_n_samples));
    return r.opt_u32("stt.frontend.nb_max_frames", hp.frontend_nb_max_frames);
}

// The order matters: each positivity test comes before the modulo or division that uses the same
// field, so a zero in the file becomes a logged rejection instead of a division by zero. As an
// example of a passing encoder, d_model 1280 with 20 heads needs head_dim 64.
int check_shape(const VoxtralHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins,
                       hp.enc_max_source_positions})) {
        return reject_file("voxtral: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
        return reject_file("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                           hp.enc_d_model / hp.enc_n_heads);
    }
    if (hp.proj_downsample_factor < 1 || hp.proj_input_dim < 1) {
        return reject_file("voxtral: projector hparams must be positive");
    }
    // Widened before multiplying because both factors are 32-bit file values: 65536 * 65536 would
    // not fit in 32 bits. With d_model 1280 and a downsample factor of 4 the projector must take
    // 5120 inputs, the width of four encoder frames laid end to end.
    const int64_t stacked = int64_t{hp.enc_d_model} * hp.proj_downsample_factor;
    if (hp.proj_input_dim != stacked) {
        return reject_file("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                           static_cast<long long>(stacked));
    }
    // A window's encoder frames must split into whole groups: 1500 positions at a factor of 4 give
    // exactly 375 audio tokens. A remainder would leave frames that belong to no token.
    if (hp.enc_max_source_positions % hp.proj_downsample_factor != 0) {
        return reject_file("voxtral: max_source_positions (%d) not divisible by downsample (%d)",
                           hp.enc_max_source_positions, hp.proj_downsample_factor);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate})) {
        return reject_file("voxtral: decoder hparams must be positive");
    }
    // Each key/value head serves an equal group of query heads, for example 32 query heads over 8
    // key/value heads in groups of 4.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    // Both spellings name the same function, x * sigmoid(x), so either is accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return reject_file("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                           hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return reject_file("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return reject_file("voxtral: unsupported projector hidden_act \"%s\" (only gelu)",
                           hp.proj_hidden_act.c_str());
    }
    if (hp.frontend_type != "mel") {
        return reject_file("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    return TRANSCRIBE_OK;
}

// What the graphs need beyond the checks above: every prompt id, placeholders included, goes through
// the embedding lookup, which aborts on an id outside the table; windows and segment ends divide by
// the sample rate; the rotary embedding rotates pairs.
int check_graph_inputs(const VoxtralHParams &hp) {
    // This also rejects a vocab_size of zero or less, which check_shape does not test: no id can
    // be both non-negative and below it.
    if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
        return reject_file("voxtral: audio_token_id %d outside the vocabulary (vocab_size %d)", hp.audio_token_id,
                           hp.dec_vocab_size);
    }
    if (hp.frontend_sample_rate < 1) return reject_file("voxtral: frontend sample_rate must be positive");
    if (hp.dec_head_dim % 2 != 0) {
        return reject_file("voxtral: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
    }
    return TRANSCRIBE_OK;
}

// Guards the divisors in publish_limits and voxtral_max_audio_ms. Requiring the downsample factor
// not to exceed the positions keeps the integer quotient, tokens per window, at 1 or more; 2
// positions with a factor of 4 would give 0 and then a division by zero. The test is repeated here
// because voxtral_max_audio_ms can be called with parameters that never went through check_shape.
bool limits_derivable(const VoxtralHParams &hp) {
    return hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1 &&
           hp.proj_downsample_factor <= hp.enc_max_source_positions && hp.frontend_nb_max_frames >= 1 &&
           hp.frontend_hop_length >= 1 && hp.frontend_sample_rate >= 1;
}

// Audio length is published even when the early return is taken, and is then 0. The context
// figures are set only when they can be derived. With 1 to 464 decoder positions the two differ:
// the context limits are known, yet the reserves leave no room for audio and max_audio_ms is 0.
void publish_limits(VoxtralModel &m) {
    const VoxtralHParams &hp = m.hp;
    m.caps.max_audio_ms = voxtral_max_audio_ms(hp);
    if (!limits_derivable(hp) || hp.dec_max_position_embeddings < 1) return;
    m.ctx_limits_known = true;
    m.max_n_ctx = hp.dec_max_position_embeddings;
    m.ctx_prompt_reserve = k_prompt_reserve;
    m.ctx_output_reserve = k_generation_reserve;
    const int64_t tokens_per_window = hp.enc_max_source_positions / hp.proj_downsample_factor;
    // Audio time covered by one decoder position. With 3000 frames, a hop of 160 and 16000 Hz a
    // window lasts 30000 ms; spread over 375 tokens that is 80 ms each. The leading cast keeps the
    // whole product in floating point, so no fraction is cut off.
    m.ms_per_ctx_position = double(hp.frontend_nb_max_frames) * hp.frontend_hop_length * 1000.0 /
                            hp.frontend_sample_rate / double(tokens_per_window);
    // The 2 counts keys and values. With 8 key/value heads of 128 over 30 layers, one position
    // takes 2 * 8 * 128 * 30 = 61440 elements. The product is 64-bit from its first factor on.
    m.kv_elems_per_position = 2 * int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers;
}

// Callers treat a null result as a failed lookup and return TRANSCRIBE_ERR_GGUF.
ggml_tensor *bind_tensor(ggml_context *ctx, const char *name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne) {
    return weights::find_tensor(ctx, name, types, ne, kTag);
}

// Binds the decoder layers by name, type and shape, then the final norm. Shapes are in ggml order,
// input width first, so {h, q} maps h values to q. Clearing dec_blocks first keeps a second call
// from appending to the earlier layers. After a failure the vector holds just the layers completed
// so far, so the weights must not be used.
int bind_decoder(ggml_context *ctx, const VoxtralHParams &hp, VoxtralWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t h = hp.dec_hidden, I = hp.dec_intermediate;
    // Attention widths come from heads times head_dim, not from the hidden size, and may differ
    // from it: 32 heads of 128 make q 4096 beside a hidden size of 3072, while 8 key/value heads
    // make k 1024. That is why the output matrix is {q, h}.
    const int64_t q = int64_t{hp.dec_n_heads} * hp.dec_head_dim, k = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim;
    w.dec_blocks.clear();
    char name[128];
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        // The table's slots are references into this b, so binding a row fills the block directly.
        // The block is copied into dec_blocks only once its nine tensors are found; gate_up is
        // still null then and is filled by pack_decoder_gate_up.
        VoxtralDecBlock b;
        const struct {
            ggml_tensor *&slot;
            const char *format;
            const std::vector<ggml_type> &types;
            std::vector<int64_t> ne;
        } table[] = {
            {b.norm_attn, "dec.blocks.%d.norm_attn.weight", f32, {h}},
            {b.norm_ffn, "dec.blocks.%d.norm_ffn.weight", f32, {h}},
            {b.q, "dec.blocks.%d.attn.q.weight", mat, {h, q}},
            {b.k, "dec.blocks.%d.attn.k.weight", mat, {h, k}},
            {b.v, "dec.blocks.%d.attn.v.weight", mat, {h, k}},
            {b.o, "dec.blocks.%d.attn.o.weight", mat, {q, h}},
            {b.gate, "dec.blocks.%d.ffn.gate.weight", mat, {h, I}},
            {b.up, "dec.blocks.%d.ffn.up.weight", mat, {h, I}},
            {b.down, "dec.blocks.%d.ffn.down.weight", mat, {I, h}},
        };
        for (const auto &e : table) {
            std::snprintf(name, sizeof(name), e.format, i);
            if ((e.slot = bind_tensor(ctx, name, e.types, e.ne)) == nullptr) return TRANSCRIBE_ERR_GGUF;
        }
        // The two matrices are later packed into one tensor, which has a single type. Each lookup
        // accepts any type in the matrix list, so a mixed pair would otherwise get through.
        if (b.gate->type != b.up->type) {
            return reject_file("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                               static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
        }
        w.dec_blocks.push_back(b);
    }
    w.output_norm = bind_tensor(ctx, "dec.output_norm.weight", f32, {h});
    return w.output_norm != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Each entry carries the address of its block's gate_up field, through which the packed tensor is
// handed back. The blocks must therefore be bound already, and dec_blocks must not grow or be
// reassigned while the entries are in use.
int pack_decoder_gate_up(VoxtralModel &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(m.w.dec_blocks.size());
    for (VoxtralDecBlock &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st =
        causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate, entries, m.packed, kTag);
    if (st != 0) m.packed.free();
    return st;
}

// Expects m.vocab to be filled already, since sizes and ids are copied from it. The limits are
// published only after the parameters have passed their checks, and the specials are resolved
// last, against a vocabulary whose size is known to match the decoder's.
int read_rest_of_header(VoxtralModel &m, const gguf_context *gguf) {
    VOXTRAL_TRY(read_voxtral_hparams(gguf, m.hp));
    publish_limits(m);
    m.hp.tokenizer_vocab = static_cast<int32_t>(m.vocab.pieces.size());
    m.hp.bos_token_id = m.vocab.bos_token_id;
    m.hp.eos_token_id = m.vocab.eos_token_id;
    // With equal sizes, each id from the tokenizer has a row in the embedding table and each
    // output logit has a piece to print. A mismatch in either direction is refused.
    if (m.hp.tokenizer_vocab != m.hp.dec_vocab_size) {
        return reject_file("voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", m.hp.tokenizer_vocab,
                           m.hp.dec_vocab_size);
    }
    if (m.hp.eos_token_id < 0) return reject_file("voxtral: GGUF tokenizer has no eos_token_id");
    return resolve_specials(m.vocab, m.hp, m.specials);
}

} // namespace

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // Reads the mel settings from hp, so the header has to be loaded before this hook is called.
    return check_mel_cost(kTag, mel_config_of(static_cast<const VoxtralModel &>(*model).hp));
}

} // namespace

// The address of this object also identifies the family: load_weights and init_context compare
// model->arch with it before downcasting. The extern declaration in the header gives this const
// external linkage.
const Arch arch = {
    .name = "voxtral",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .check_costs = check_costs,
};

// Capability fields are overwritten, while feature bits are added to those already set. The 1 is
// 64 bits wide before shifting, as the feature mask is.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 1;
    model.features |= (uint64_t{1} << 3) | (uint64_t{1} << TRANSCRIBE_FEATURE_INSTRUCT);
}

// Converts the positions left after the reserves into time. With 131072 positions, 131072 - 464 =
// 130608 remain; at 375 tokens per 30000 ms window that is 30000 * 130608 / 375 = 10448640 ms. A
// context of 464 positions or fewer yields 0.
int64_t voxtral_max_audio_ms(const VoxtralHParams &hp) {
    const int64_t reserved = k_prompt_reserve + k_generation_reserve;
    if (!limits_derivable(hp) || hp.dec_max_position_embeddings <= reserved) return 0;
    // Wide arithmetic: the product of three file values overflows 64 bits for absurd files.
    using u128 = unsigned __int128;
    const u128 window_ms = u128(uint64_t(hp.frontend_nb_max_frames)) * uint64_t(hp.frontend_hop_length) * 1000u /
                           uint64_t(hp.frontend_sample_rate);
    const uint64_t tokens_per_window = uint64_t(hp.enc_max_source_positions) / uint64_t(hp.proj_downsample_factor);
    // Multiplies before dividing, so a window that is not a whole number of milliseconds per token
    // loses less to truncation. Integer division rounds down here and in window_ms, so the result
    // never promises more audio than fits.
    const u128 ms = window_ms * uint64_t(hp.dec_max_position_embeddings - reserved) / tokens_per_window;
    // Clamps instead of converting directly, as a value above the int64 range would come out
    // wrong, possibly negative.
    return ms > u128(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(ms);
}

// All keys are read before any check, since the checks compare encoder, projector, decoder and
// frontend values with each other. After a failure hp may be partly filled and should be
// discarded.
int read_voxtral_hparams(const gguf_context *ctx, VoxtralHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    VOXTRAL_TRY(read_model_keys(r, hp));
    VOXTRAL_TRY(read_frontend_keys(r, hp));
    VOXTRAL_TRY(check_shape(hp));
    return check_graph_inputs(hp);
}

// Binds encoder, projector, embedding and head, then the decoder layers, stopping at the first
// tensor that does not match. It takes its shapes from hp, which must have passed
// read_voxtral_hparams.
int build_voxtral_weights(ggml_context *ctx, const VoxtralHParams &hp, VoxtralWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const WhisperEncShape enc = {hp.enc_num_mel_bins, hp.enc_d_model, hp.enc_ffn_dim, hp.enc_max_source_positions,
                                 hp.enc_n_layers, "ln_post"};
    VOXTRAL_TRY(bind_whisper_encoder(ctx, enc, kTag, w.enc, w.enc_blocks));
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t h = hp.dec_hidden, V = hp.dec_vocab_size;
    // The first projector matrix takes the stacked frame width to the decoder width and the second
    // keeps it. The embedding holds one row of h values per token id. The output head is looked up
    // as a tensor of its own whatever the tie_word_embeddings key says.
    if ((w.proj_1 = bind_tensor(ctx, "proj.linear_1.weight", mat, {hp.proj_input_dim, h})) == nullptr ||
        (w.proj_2 = bind_tensor(ctx, "proj.linear_2.weight", mat, {h, h})) == nullptr ||
        (w.token_embd = bind_tensor(ctx, "dec.token_embd.weight", mat, {h, V})) == nullptr ||
        (w.output = bind_tensor(ctx, "dec.output.weight", mat, {h, V})) == nullptr) {
        return TRANSCRIBE_ERR_GGUF;
    }
    return bind_decoder(ctx, hp, w);
}

// Control ids are found by their text, so they follow the file's own tokenizer. The table holds
// references into out, which is therefore partly written when a later piece is missing. Failing at
// load matters because the prompt builders push these ids without testing them, and a -1 would
// reach the embedding lookup.
int resolve_specials(const Tokenizer &tok, const VoxtralHParams &, PromptSpecials &out) {
    const struct {
        const char *piece;
        int32_t &id;
    } controls[] = {{"[INST]", out.inst},
                    {"[BEGIN_AUDIO]", out.begin_audio},
                    {"[/INST]", out.inst_end},
                    {"[TRANSCRIBE]", out.transcribe}};
    for (const auto &c : controls) {
        c.id = tok.find(c.piece);
        if (c.id < 0) return reject_file("voxtral: control token \"%s\" not in tokenizer", c.piece);
    }
    out.bos = tok.bos_token_id;
    out.eos = tok.eos_token_id;
    if (out.bos < 0 || out.eos < 0) return reject_file("voxtral: tokenizer missing bos/eos id");
    return TRANSCRIBE_OK;
}

// The packed matrices were created on the plan's primary backend, so they are freed before the
// plan is released. The weight storage goes before it as well; keep that order when adding members
// that hold backend memory.
VoxtralModel::~VoxtralModel() {
    release_context(weight_ctx);
    storage.reset();
    packed.free();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// Both caches are freed whatever runs took place, including after a failed init_context, so free()
// has to accept a cache that was never allocated.
VoxtralSession::~VoxtralSession() {
    kv_cache.free();
    kv_cache_batched.free();
    release_scratch();
}

// The family-specific part of the header runs as a callback on the VoxtralModel that the shared
// loader supplies. It captures loader by reference and so is usable only during this call.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<VoxtralModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](VoxtralModel &m) { return read_rest_of_header(m, loader.gguf); }, out);
}

// Needs the parameters that load_header stored in m.hp. The arch comparison is what makes the
// downcast valid. The mel front end is built first, so a failure there returns before any weights
// are loaded; after that, one callback binds the tensors and the other packs gate and up.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<VoxtralModel &>(*model);
    VOXTRAL_TRY(load_mel_frontend(loader.gguf, m.path, mel_config_of(m.hp), false, kTag, m.mel));
    const auto bind_weights = [&m](ggml_context *ctx) { return build_voxtral_weights(ctx, m.hp, m.w); };
    const auto prepare = [&m] { return pack_decoder_gate_up(m); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind_weights, prepare);
}

// Needs a model whose weights are loaded, since the cache is placed on plan.primary. *out is
// written only on success; on the error paths the unique_ptr destroys the half-built session.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &m = static_cast<VoxtralModel &>(*model);
    auto s = std::make_unique<VoxtralSession>();
    s->model = model;
    // The cache is requested for 4096 positions, not for the model's full context. With 61440
    // elements per position, as in the example for kv_elems_per_position, that is 251658240
    // elements.
    if (!causal_lm::open_decoder_session(*s, *params, causal_lm::DecoderSessionShape{m.plan.primary, k_session_kv_positions, m.hp.dec_n_kv_heads, m.hp.dec_head_dim, m.hp.dec_n_layers}, s->kv_cache, s->flash_enc, s->flash_dec)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                "\xE2\x80\x94 out of memory.",
                k_session_kv_positions, m.hp.dec_n_kv_heads, m.hp.dec_head_dim, m.hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::voxtral
