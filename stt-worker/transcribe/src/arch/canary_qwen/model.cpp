// The canary_qwen model: its keys and their checks, the tensor table, the limits it publishes, the
// chat prompt pieces tokenized once at load, and the load and session hooks.
#include "arch/canary_qwen/model.h"
#include "arch/canary_qwen/run.h"

#include <cstdio>
#include <functional>
#include <string>

#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::canary_qwen {

namespace {

constexpr const char *kTag = "canary_qwen";

// Leaves the enclosing function, or lambda, with the first nonzero status, which works because
// TRANSCRIBE_OK is 0. The do/while wrapper makes it one statement, so it can stand in an unbraced
// if.
#define CANARY_QWEN_TRY(expr)             \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// The keys are read in turn and the first one that fails ends the reading, so hp may be partly
// filled on error. The values are not compared with each other here; check_hparams does that once
// every group has been read.
int read_encoder_keys(const KeyReader &r, CanaryQwenHParams &hp) {
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.n_layers", hp.enc_n_layers));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.d_model", hp.enc_d_model));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.n_heads", hp.enc_n_heads));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.d_ff", hp.enc_d_ff));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.conv_kernel", hp.enc_conv_kernel));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.subsampling_factor", hp.subsampling_factor));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.encoder.subsampling_channels", hp.subsampling_channels));
    return r.u32("stt.canary_qwen.encoder.pos_emb_max_len", hp.pos_emb_max_len);
}

int read_perception_keys(const gguf_context *ctx, CanaryQwenHParams &hp) {
    uint32_t dim = 0;
    // 0 stands for a width the file does not give. read_canary_qwen_hparams replaces it with the
    // decoder's hidden size, which is known only after the decoder keys have been read.
    hp.output_dim = read_uint32_kv(ctx, "stt.canary_qwen.perception.output_dim", dim) == KV_READ
                        ? static_cast<int32_t>(dim)
                        : 0;
    int id = -1;
    if (read_token_id_kv(ctx, "stt.canary_qwen.perception.audio_locator_id", id) != KV_READ) {
        return reject_file("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kTag);
    }
    hp.audio_locator_id = id;
    return TRANSCRIBE_OK;
}

// All of these keys are required except the last, which counts as true when the file leaves it
// out.
int read_decoder_keys(const KeyReader &r, CanaryQwenHParams &hp) {
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.n_layers", hp.dec_n_layers));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.hidden_size", hp.dec_hidden));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.intermediate_size", hp.dec_intermediate_size));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.n_heads", hp.dec_n_heads));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.n_kv_heads", hp.dec_n_kv_heads));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.head_dim", hp.dec_head_dim));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.max_position_embeddings", hp.dec_max_position));
    CANARY_QWEN_TRY(r.u32("stt.canary_qwen.decoder.vocab_size", hp.vocab_size));
    CANARY_QWEN_TRY(r.f32("stt.canary_qwen.decoder.rms_norm_eps", hp.rms_norm_eps));
    CANARY_QWEN_TRY(r.f32("stt.canary_qwen.decoder.rope_theta", hp.rope_theta));
    return r.opt_bool("stt.canary_qwen.decoder.tie_word_embeddings", true, hp.tie_word_embeddings);
}

int read_frontend_keys(const KeyReader &r, CanaryQwenHParams &hp) {
    CANARY_QWEN_TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    CANARY_QWEN_TRY(r.u32("stt.frontend.num_mels", hp.num_mels));
    CANARY_QWEN_TRY(r.u32("stt.frontend.n_fft", hp.n_fft));
    CANARY_QWEN_TRY(r.u32("stt.frontend.win_length", hp.win_length));
    CANARY_QWEN_TRY(r.u32("stt.frontend.hop_length", hp.hop_length));
    CANARY_QWEN_TRY(r.f32("stt.frontend.pre_emphasis", hp.pre_emphasis));
    CANARY_QWEN_TRY(r.f32("stt.frontend.f_min", hp.f_min));
    CANARY_QWEN_TRY(r.f32("stt.frontend.f_max", hp.f_max));
    CANARY_QWEN_TRY(r.str("stt.frontend.pad_mode", hp.pad_mode));
    return r.str("stt.frontend.normalize", hp.normalize);
}

// The model's own checks, then what the graphs need beyond them: every prompt id goes through the
// embedding lookup, which aborts on an id outside the table; the attention and position-bias extents
// divide by the head counts; an even kernel shortens the depth-wise convolution's output below the
// residual's length; the rotary embedding rotates pairs and aborts on an odd width; a count read as
// an unsigned value above INT32_MAX is negative here.
int check_hparams(const CanaryQwenHParams &hp) {
    // The test for less than 1 comes first because the remainder would otherwise divide by zero.
    // Each key/value head serves a whole number of query heads: 16 heads over 8 give 2 each.
    if (hp.dec_n_kv_heads < 1 || hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kTag, hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    // The query and output matrices are bound as hidden by hidden, which holds only if the heads
    // fill the hidden width exactly, as 16 heads of 128 fill 2048. The 64-bit product cannot
    // overflow.
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden) {
        return reject_file("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kTag, hp.dec_n_heads,
                           hp.dec_head_dim, hp.dec_hidden);
    }
    if (hp.output_dim != hp.dec_hidden) {
        return reject_file("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM "
                           "embedding stream",
                           kTag, hp.output_dim, hp.dec_hidden);
    }
    if (hp.audio_locator_id < 0) return reject_file("%s: audio_locator_id must be >= 0", kTag);
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        return reject_file("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kTag,
                           hp.subsampling_factor, hp.num_mels);
    }
    // Valid ids run from 0 to vocab_size - 1, so an id equal to vocab_size is already refused.
    if (hp.audio_locator_id >= hp.vocab_size) {
        return reject_file("%s: audio_locator_id (%d) must be below vocab_size (%d)", kTag, hp.audio_locator_id,
                           hp.vocab_size);
    }
    // This has to stand before the next check, which takes a remainder by enc_n_heads and would
    // divide by zero for a count of 0.
    if (!all_positive({hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.subsampling_channels})) {
        return reject_file("%s: encoder sizes must be positive (d_model %d, n_heads %d, d_ff %d, "
                           "subsampling_channels %d)",
                           kTag, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.subsampling_channels);
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("%s: enc.d_model (%d) must be divisible by enc.n_heads (%d)", kTag, hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (hp.enc_conv_kernel < 1 || hp.enc_conv_kernel % 2 == 0) {
        return reject_file("%s: enc.conv_kernel (%d) must be odd", kTag, hp.enc_conv_kernel);
    }
    if (!all_positive({hp.dec_hidden, hp.dec_head_dim, hp.dec_intermediate_size})) {
        return reject_file("%s: decoder sizes must be positive (hidden %d, head_dim %d, intermediate %d)", kTag,
                           hp.dec_hidden, hp.dec_head_dim, hp.dec_intermediate_size);
    }
    if (hp.dec_head_dim % 2 != 0) return reject_file("%s: dec.head_dim (%d) must be even", kTag, hp.dec_head_dim);
    // Zero layers are accepted; only negative counts, which come from unsigned values too large
    // for the signed field, are refused.
    if (hp.enc_n_layers < 0 || hp.dec_n_layers < 0) {
        return reject_file("%s: layer counts out of range (encoder %d, decoder %d)", kTag, hp.enc_n_layers,
                           hp.dec_n_layers);
    }
    return TRANSCRIBE_OK;
}

// Publishes what the file's sizes allow. The longest audio is set in any case and is 0 when it
// cannot be worked out. If one of the sizes is not positive, the function returns before
// ctx_limits_known is set, so the context fields are not filled from bad values.
void publish_limits(CanaryQwenModel &m) {
    const CanaryQwenHParams &hp = m.hp;
    m.caps.max_audio_ms = static_cast<int64_t>(canary_qwen_max_audio_ms(hp));
    if (!all_positive({hp.dec_max_position, hp.subsampling_factor, hp.hop_length, hp.sample_rate})) return;
    m.ctx_limits_known = true;
    m.max_n_ctx = hp.dec_max_position;
    m.ctx_prompt_reserve = k_prompt_reserve;
    m.ctx_output_reserve = k_output_reserve;
    m.ms_per_ctx_position = ms_per_encoder_vector(hp);
    // Counts the cache elements that one position takes over all layers, with the factor 2 for
    // keys and values. For example, 8 key/value heads of 128 in 28 layers give 8 * 128 * 28 * 2 =
    // 57344 elements. These are elements, not bytes, because the element type is chosen per
    // session.
    m.kv_elems_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2;
}

const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// The format must contain exactly one %d. A name longer than 127 characters would be cut off and
// then not be found in the file.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Binds the decoder tensors by name, type and shape, and stops at the first one that does not fit.
// Matrices may have any type in matrix_types, while the norms have to be F32. Shapes are in ggml
// order, with the input width first.
int bind_decoder(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate_size, Dh = hp.dec_head_dim;
    // The total width of the keys or values. With fewer key/value heads than query heads it is
    // smaller than H: 8 heads of 128 give 1024 beside a hidden size of 2048.
    const int64_t G = int64_t{hp.dec_n_kv_heads} * Dh;
    const auto bind = [ctx](const std::string &name, const std::vector<ggml_type> &types,
                            const std::vector<int64_t> &ne) {
        return weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
    };
    w.token_embd = bind("dec.token_embd.weight", mat, {H, hp.vocab_size});
    // The norm is looked up only if the embedding was found, so the one null test below covers
    // both tensors.
    w.output_norm = w.token_embd ? bind("dec.output_norm.weight", kF32, {H}) : nullptr;
    if (w.output_norm == nullptr) return TRANSCRIBE_ERR_GGUF;
    w.dec_blocks.clear();
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecBlockSlots b;
        // The slots point into the local block b, so the table is built anew for each layer. The
        // type lists are held by reference and outlive the loop.
        const struct {
            ggml_tensor **slot;
            const char *name;
            const std::vector<ggml_type> &types;
            std::vector<int64_t> ne;
        } table[] = {
            {&b.norm_attn, "dec.blocks.%d.norm_attn.weight", kF32, {H}},
            {&b.norm_ffn, "dec.blocks.%d.norm_ffn.weight", kF32, {H}},
            {&b.q, "dec.blocks.%d.attn.q.weight", mat, {H, H}},
            {&b.k, "dec.blocks.%d.attn.k.weight", mat, {H, G}},
            {&b.v, "dec.blocks.%d.attn.v.weight", mat, {H, G}},
            {&b.o, "dec.blocks.%d.attn.o.weight", mat, {H, H}},
            {&b.q_norm, "dec.blocks.%d.attn.q_norm.weight", kF32, {Dh}},
            {&b.k_norm, "dec.blocks.%d.attn.k_norm.weight", kF32, {Dh}},
            {&b.gate, "dec.blocks.%d.ffn.gate.weight", mat, {H, I}},
            {&b.up, "dec.blocks.%d.ffn.up.weight", mat, {H, I}},
            {&b.down, "dec.blocks.%d.ffn.down.weight", mat, {I, H}},
        };
        for (const auto &e : table) {
            *e.slot = bind(indexed(e.name, i), e.types, e.ne);
            if (*e.slot == nullptr) return TRANSCRIBE_ERR_GGUF;
        }
        // The block is copied into the model only after all of its slots are filled, so dec_blocks
        // does not receive a half-bound layer.
        w.dec_blocks.push_back(b);
    }
    return TRANSCRIBE_OK;
}

// Both the front end that load_weights creates and the cost check take their settings from here,
// so the cost is judged on the settings that will really run.
MelConfig mel_config(const CanaryQwenHParams &hp) {
    MelConfig cfg = mel_config_from_sizes(hp, hp.num_mels);
    cfg.pad_mode = hp.pad_mode;
    cfg.normalize = hp.normalize;
    cfg.global_log_mel_max = 1.5f;
    return cfg;
}

using Slots = std::vector<load_common::ConvPwF32Slot>;

// Appends one slot per tensor of type `type` among `tensors`, in their order.
void add_slots_of_type(Slots &into, std::initializer_list<ggml_tensor **> tensors, ggml_type type) {
    for (ggml_tensor **t : tensors) {
        // A slot pairs the address of the model's pointer with the tensor it holds now, so that
        // the copying code can read the old tensor and then redirect the pointer. Null pointers
        // and other types are passed over.
        if (*t != nullptr && (*t)->type == type) into.push_back({t, *t});
    }
}

// Runs as the last part of the header load and needs the vocabulary to be in the model already.
// The order matters: the limits use the sizes just read, and the prompt pieces use the chat token
// ids.
int load_rest_of_header(CanaryQwenModel &m, const gguf_context *gguf) {
    CANARY_QWEN_TRY(read_canary_qwen_hparams(gguf, m.hp));
    publish_limits(m);
    m.hp.tokenizer_vocab = static_cast<int32_t>(m.vocab.pieces.size());
    m.hp.eos_id = m.vocab.eos_token_id;
    // Token ids index the embedding table directly and the head yields one score per row of it, so
    // the tokenizer and the decoder must agree on the size exactly.
    if (m.hp.vocab_size != m.hp.tokenizer_vocab) {
        return reject_file("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", kTag, m.hp.tokenizer_vocab,
                           m.hp.vocab_size);
    }
    // The batched decoding loop is given this id to end a sequence on, so a file without it is
    // refused at load rather than at the first run.
    if (m.hp.eos_id < 0) return reject_file("%s: GGUF tokenizer has no eos_token_id", kTag);
    CANARY_QWEN_TRY(resolve_chat_tokens(m.vocab, m.chat));
    return build_static_prompt_segments(m);
}

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.canary_qwen.encoder.pos_emb_max_len"),
};

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast holds because this hook is reached only through this family's arch entry.
    const auto &hp = static_cast<const CanaryQwenModel &>(*model).hp;
    return check_mel_cost(kTag, mel_config(hp));
}

} // namespace

// The address of this record also identifies the family: load_weights and init_context compare
// model->arch with it before they cast the model to CanaryQwenModel.
const Arch arch = {
    .name = "canary_qwen",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

// Sets the capabilities that are the same for every model of the family and do not come from the
// file. It is handed to the shared header loader as a hook, and it adds to the feature bits
// instead of replacing them.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.features |= 8;
}

// The length of audio behind one encoder vector. With a factor of 8, a hop of 160 samples and a
// rate of 16000, it is 8 * 160 * 1000 / 16000 = 80 ms. A missing rate gives 0 instead of a
// division by zero.
double ms_per_encoder_vector(const CanaryQwenHParams &hp) {
    if (hp.sample_rate < 1) return 0.0;
    return double(hp.subsampling_factor) * double(hp.hop_length) * 1000.0 / double(hp.sample_rate);
}

// The longest audio whose vectors fit the context once the prompt and output reserves are taken
// off. At a factor of 8, a hop of 160 and 16000 samples a second, 1000 remaining positions allow
// 80000 ms. Multiplying before dividing means only the final result is rounded down.
uint64_t canary_qwen_max_audio_ms(const CanaryQwenHParams &hp) {
    if (!all_positive({hp.dec_max_position, hp.subsampling_factor, hp.hop_length, hp.sample_rate})) return 0;
    // Without this test the difference below could be negative and turn into a huge unsigned
    // number. A context that just holds the two reserves leaves no position for audio and gives 0
    // as well.
    if (hp.dec_max_position <= k_prompt_reserve + k_output_reserve) return 0;
    return uint64_t(hp.subsampling_factor) * uint64_t(hp.dec_max_position - k_prompt_reserve - k_output_reserve) *
           uint64_t(hp.hop_length) * 1000u / uint64_t(hp.sample_rate);
}

// Reads the groups of keys in a fixed order and checks them together at the end, since several
// rules compare an encoder value with a decoder value. On error hp may be partly filled and is not
// to be used.
int read_canary_qwen_hparams(const gguf_context *ctx, CanaryQwenHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    CANARY_QWEN_TRY(read_encoder_keys(r, hp));
    CANARY_QWEN_TRY(read_perception_keys(ctx, hp));
    CANARY_QWEN_TRY(read_decoder_keys(r, hp));
    // Must come after the decoder keys and before the checks, which require the two widths to be
    // equal. A file that leaves the width out passes that rule this way.
    if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;
    CANARY_QWEN_TRY(read_frontend_keys(r, hp));
    return check_hparams(hp);
}

// Binds the encoder and its projection first, then the decoder. The tensors stay in ctx and w only
// points at them, which lets the later preparation steps redirect single pointers.
int build_canary_qwen_weights(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    encdec::TensorBinder b{ctx, kTag};
    encdec::EncoderDims dims;
    dims.channels = hp.subsampling_channels;
    // The frequency bins left after subsampling. The checks admit only 128 mels and a factor of 8,
    // so this is 16.
    dims.freq_bins = hp.num_mels / hp.subsampling_factor;
    dims.d_model = hp.enc_d_model;
    dims.d_ff = hp.enc_d_ff;
    dims.kernel = hp.enc_conv_kernel;
    dims.heads = hp.enc_n_heads;
    dims.n_layers = hp.enc_n_layers;
    encdec::bind_encoder(b, dims, w.enc);
    w.enc.proj_w = b.get("enc.proj.weight", encdec::kMatrixTypes, {hp.enc_d_model, hp.output_dim});
    w.enc.proj_b = b.get("enc.proj.bias", encdec::kF32Types, {hp.output_dim});
    // The encoder lookups record failure in b.ok instead of returning it, so it has to be tested
    // before the decoder is bound through a separate path.
    if (!b.ok) return TRANSCRIBE_ERR_GGUF;
    return bind_decoder(ctx, hp, w);
}

// Looks up the pieces the chat prompt is made of. Each must be a single vocabulary entry; the
// first that is absent ends the load with an error, so a missing marker does not show up only at
// run time.
int resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat) {
    const struct {
        const char *piece;
        int32_t *id;
    } wanted[] = {{"<|im_start|>", &chat.im_start},
                  {"<|im_end|>", &chat.im_end},
                  {"user", &chat.user},
                  {"assistant", &chat.assistant}};
    for (const auto &p : wanted) {
        *p.id = vocab.find(p.piece);
        if (*p.id < 0) return reject_file("%s: chat-template piece \"%s\" not in tokenizer", kTag, p.piece);
    }
    return TRANSCRIBE_OK;
}

// Builds the fixed token runs on both sides of the audio, so that a run only has to put its audio
// between them. The whole prompt reads: im_start, "user", a line break, the instruction, the
// audio, im_end, a line break, im_start, "assistant", a line break. Both lists are cleared first,
// so a second call does not append to them.
int build_static_prompt_segments(CanaryQwenModel &m) {
    m.prefix_ids.clear();
    m.suffix_ids.clear();
    if (!m.vocab.has_encoder()) {
        return reject_file("%s: tokenizer has no BPE encoder — cannot tokenize chat template at load time", kTag);
    }
    std::vector<int32_t> ids;
    // The markers are added by id and only the plain text between them goes through the encoder.
    m.prefix_ids.push_back(m.chat.im_start);
    if (int st = m.vocab.encode("user\nTranscribe the following: ", ids)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: prefix BPE encode failed", kTag);
        return st;
    }
    m.prefix_ids.insert(m.prefix_ids.end(), ids.begin(), ids.end());
    m.suffix_ids.push_back(m.chat.im_end);
    CANARY_QWEN_TRY(m.vocab.encode("\n", ids));
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    m.suffix_ids.push_back(m.chat.im_start);
    CANARY_QWEN_TRY(m.vocab.encode("assistant\n", ids));
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    return TRANSCRIBE_OK;
}

int fuse_batch_norm(CanaryQwenModel &m) {
    return encdec::fuse_batch_norm(m.w.enc.enc_blocks, m.hp.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer);
}

// Replaces the 16-bit weights of the point-wise and depth-wise convolutions with F32 copies. The
// model's pointers are redirected to the copies, which belong to conv_f32_ctx and conv_f32_buffer
// and are released with the model. Weights of other types stay as they are, and without any F16
// weight there is nothing to do.
int promote_conv_pw_to_f32_on_cpu(CanaryQwenModel &m) {
    Slots slots;
    for (EncBlockSlots &k : m.w.enc.enc_blocks) add_slots_of_type(slots, {&k.pw1_w, &k.dw_w, &k.pw2_w}, GGML_TYPE_F16);
    if (slots.empty()) return TRANSCRIBE_OK;
    static constexpr load_common::F32CopyLines kLines = {"conv F16->F32 promotion buffer alloc failed",
                                                         "no f16 to_float trait — skipping conv promotion"};
    CANARY_QWEN_TRY(load_common::replace_with_f32_copies(m.plan.primary, GGML_TYPE_F16, slots, kTag, kLines,
                                                         &m.conv_f32_ctx, &m.conv_f32_buffer));
    // The call can succeed without making copies, and the context is then null, so the count is
    // logged only when the weights were really replaced.
    if (m.conv_f32_ctx != nullptr) log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu F16 conv weights to F32", kTag, slots.size());
    return TRANSCRIBE_OK;
}

// Does for BF16 matrices in the encoder and decoder what the previous step does for F16
// convolutions, but returns at once unless the primary backend is the CPU. The norms and biases
// are not listed because binding requires them to be F32. The copies take twice the memory of the
// BF16 data.
int promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel &m) {
    if (m.plan.primary_kind != BACKEND_CPU) return TRANSCRIBE_OK;
    encdec::Weights &e = m.w.enc;
    Slots slots;
    add_slots_of_type(slots, {&e.pre_out_w}, GGML_TYPE_BF16);
    for (EncBlockSlots &k : e.enc_blocks) {
        add_slots_of_type(slots, {&k.ff1_w1, &k.ff1_w2, &k.q_w, &k.k_w, &k.v_w, &k.out_w, &k.pos_w, &k.ff2_w1, &k.ff2_w2},
                          GGML_TYPE_BF16);
    }
    // The token embedding belongs here because it is also the output head, where it takes part in
    // a matrix product at every step.
    add_slots_of_type(slots, {&e.proj_w, &m.w.token_embd}, GGML_TYPE_BF16);
    for (DecBlockSlots &b : m.w.dec_blocks) {
        add_slots_of_type(slots, {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}, GGML_TYPE_BF16);
    }
    if (slots.empty()) return TRANSCRIBE_OK;
    static constexpr load_common::F32CopyLines kLines = {"BF16→F32 linear promotion buffer alloc failed",
                                                         "no bf16 to_float trait — skipping linear promotion"};
    CANARY_QWEN_TRY(load_common::replace_with_f32_copies(m.plan.primary, GGML_TYPE_BF16, slots, kTag, kLines,
                                                         &m.linear_f32_ctx, &m.linear_f32_buffer));
    if (m.linear_f32_ctx != nullptr) {
        log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu BF16 linear weights to F32 for CPU backend", kTag, slots.size());
    }
    return TRANSCRIBE_OK;
}

// Gathers the gate and up matrices of each layer for packing, with the address of the slot that
// receives the packed tensor. These addresses point into dec_blocks, so that vector must not grow
// or be reassigned while the entries are in use. On failure whatever has been packed is freed
// before the status is returned.
int pack_gate_up(CanaryQwenModel &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(m.w.dec_blocks.size());
    for (DecBlockSlots &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st = causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate_size, entries,
                                           m.packed, kTag);
    if (st != 0) m.packed.free();
    return st;
}

// The order matters: the contexts and buffers go first and plan.release() comes after them,
// because a buffer has to be freed while the backend it was allocated on still exists.
// primary_backend is only cleared here.
CanaryQwenModel::~CanaryQwenModel() {
    release_context(weight_ctx);
    release_context(bn_ctx);
    release_context(conv_f32_ctx);
    release_context(linear_f32_ctx);
    safe_buffer_free(bn_buffer);
    safe_buffer_free(conv_f32_buffer);
    safe_buffer_free(linear_f32_buffer);
    packed.free();
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// Frees both caches, the one for single runs and the one for batches, before the session's scratch
// memory is released.
CanaryQwenSession::~CanaryQwenSession() {
    kv_cache.free();
    kv_cache_batched.free();
    release_scratch();
}

// The shared loader creates the model and calls the two hooks: one sets the family's fixed
// capabilities, the other reads the remaining keys. The second captures the loader by reference,
// which is fine because it is used only during this call.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<CanaryQwenModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](CanaryQwenModel &m) { return load_rest_of_header(m, loader.gguf); }, out);
}

// Second stage of loading, which relies on the header stage having filled m.hp. Comparing the arch
// pointer makes the cast below valid. The front end is created first, so a file whose front end is
// refused fails before any weights are bound.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<CanaryQwenModel &>(*model);
    // The window is always the symmetric Hann unless the file carries its own values.
    CANARY_QWEN_TRY(load_mel_frontend(loader.gguf, m.path, mel_config(m.hp), false, kTag, m.mel));
    const auto bind_all = [&m](ggml_context *ctx) { return build_canary_qwen_weights(ctx, m.hp, m.w); };
    // The steps build on each other: packing reads the gate and up pointers, so it must come after
    // the promotion that may redirect them to F32 copies. The first step that fails ends the
    // preparation with its status.
    const auto prepare = [&m] {
        CANARY_QWEN_TRY(fuse_batch_norm(m));
        CANARY_QWEN_TRY(promote_conv_pw_to_f32_on_cpu(m));
        CANARY_QWEN_TRY(promote_linears_bf16_to_f32_on_cpu(m));
        return pack_gate_up(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind_all, prepare);
}

// Creates a session with its cache for single runs. The session is held by a unique_ptr until
// everything has succeeded, so an early return frees it, and out is written only on success.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &m = static_cast<CanaryQwenModel &>(*model);
    auto s = std::make_unique<CanaryQwenSession>();
    encdec::init_session_with(*s, *model, *params, false, true, s->enc_flash, s->dec_flash);
    // Comes after the shared session setup because it reads the session's kv_type. The cache for
    // batched runs is not made here; run_batch prepares it once the number of utterances and the
    // length are known.
    if (int st = causal_lm::init_session_cache(s->kv_cache, m.plan.primary, m.hp.dec_n_kv_heads, m.hp.dec_head_dim,
                                               m.hp.dec_n_layers, s->kv_type, kTag)) {
        return st;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::canary_qwen
