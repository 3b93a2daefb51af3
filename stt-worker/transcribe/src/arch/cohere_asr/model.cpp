// The cohere_asr descriptor, the model and session objects and the loading hooks.
#include "arch/cohere_asr/model.h"

#include "arch/cohere_asr/graphs.h"
#include "arch/cohere_asr/run.h"
#include "blocks/encdec_hparams.h"
#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::cohere {

// Keys read and used for nothing take any value, and so does the positional length, which gives no
// limit at 0 or below; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.cohere.decoder_start_token_id"),
    checked_by_family("stt.cohere.encoder.pos_emb_max_len"),
};

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast relies on the model having been made by this family's load_header, which is also
    // what fills hp.
    const auto &hp = static_cast<const CohereModel &>(*model).hp;
    return check_mel_cost(kTag, encdec::mel_config(hp));
}

} // namespace

// The address of this object also serves as the family's identity: load_header stores it in the
// model, and load_weights refuses a model that carries another one before casting it.
const Arch arch = {
    .name = "cohere_asr",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

namespace {

const EncDecCacheOptions kCacheOptions{.tag = kTag};

// mel_built is cleared first and set only after the tables have loaded, so a failed call cannot
// leave the front end marked as ready.
int build_frontend(const gguf_context *gguf, CohereModel &m) {
    m.mel_built = false;
    // The tables are optional: without them the front end makes its own.
    if (int st = load_mel_frontend(gguf, m.path, encdec::mel_config(m.hp), false, kTag, m.mel)) return st;
    m.mel_built = true;
    return TRANSCRIBE_OK;
}

// Publishes how audio length and cache memory relate to decoder positions, so that limits can be
// worked out without knowing this family.
void set_context_limits(transcribe_model &model, const CohereHParams &hp) {
    // Leaves the limits marked as unknown when a value is unusable; a sample rate of 0 would
    // otherwise be divided by below.
    if (hp.dec_max_seq_len < 1 || hp.subsampling_factor < 1 || hp.hop_length < 1 || hp.sample_rate < 1) return;
    model.ctx_limits_known = true;
    model.max_audio_fixed = true;
    model.max_n_ctx = hp.dec_max_seq_len;
    model.ctx_prompt_reserve = kPromptLength;
    model.ctx_output_reserve = 512;
    // Audio time covered by one encoder output frame. With a factor of 8, a hop of 160 and 16000
    // Hz it is 8 * 160 * 1000 / 16000 = 80 ms. Starting with a double keeps the product out of int
    // range trouble.
    model.ms_per_ctx_position =
        static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / static_cast<double>(hp.sample_rate);
    // One key and one value vector of dec_hidden elements for each decoder layer, so 1024 wide and
    // 8 layers gives 16384 elements. The leading int64_t makes the whole product 64-bit.
    model.kv_elems_per_position = int64_t{2} * hp.dec_hidden * hp.dec_n_layers;
}

// Every id the decoder is fed must be a row of the token embedding.
int check_vocabulary_fits(const CohereModel &m) {
    const int64_t rows = m.w.token_embedding->ne[1];
    // Ids start at 0, so a vocabulary as large as the row count still fits, while an eos id equal
    // to it does not. With 1000 rows, 1000 pieces pass and eos id 1000 is refused.
    if (m.hp.vocab_size > rows || m.hp.eos_id >= rows) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s: tokenizer has %d pieces and eos id %d, but dec.embed.token.weight has only %lld rows", kTag,
                m.hp.vocab_size, m.hp.eos_id, static_cast<long long>(rows));
        return TRANSCRIBE_ERR_GGUF;
    }
    return TRANSCRIBE_OK;
}

} // namespace

encdec::NetShape net_shape(const CohereHParams &hp) {
    encdec::NetShape s;
    s.tag = kTag;
    s.enc_d_model = hp.enc_d_model;
    s.enc_n_heads = hp.enc_n_heads;
    s.enc_conv_kernel = hp.enc_conv_kernel;
    s.subsampling_factor = hp.subsampling_factor;
    s.num_mels = hp.num_mels;
    s.dec_hidden = hp.dec_hidden;
    s.dec_n_heads = hp.dec_n_heads;
    // False stands for "silu" and "swish" alike, the only other names that validate accepts.
    s.relu = hp.dec_activation == "relu";
    s.log_softmax = hp.head_log_softmax;
    return s;
}

// load_header calls this before it reads the file's capability keys into the same caps. The
// feature bit is or-ed in, so bits already set stay.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 0;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.features |= 0x8;
}

bool kv_cache_init(CohereKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int H, int n_layers,
                   ggml_type type) {
    return encdec_kv_cache_init(cache, backend, n_ctx, t_enc, H, n_layers, type, kCacheOptions);
}

// Takes n_batch and the longest encoder length t_max in place of one utterance's length, and
// shares kCacheOptions with the single version so the two cannot drift apart.
bool kv_cache_init_batched(CohereKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int H, int n_layers,
                           int n_batch, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, backend, n_ctx, t_max, H, n_layers, n_batch, type, kCacheOptions);
}

// The buffers made while preparing the weights go before plan.release(), because they were
// allocated on the plan's backends and a backend must outlive its buffers. primary_backend is only
// cleared, not freed.
CohereModel::~CohereModel() {
    release_context(bias_ctx);
    release_buffer(bias_buffer);
    release_context(bn_ctx);
    release_buffer(bn_buffer);
    release_context(promote_ctx);
    release_buffer(promote_buffer);
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
    mel_built = false;
}

// Builds the model from metadata alone, with no tensor data. Until the last step the unique_ptr
// owns it, so each early return frees it and leaves *out untouched; on success ownership passes to
// the caller.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<CohereModel>();
    m->arch = &arch;
    m->path = loader.path;
    m->variant = loader.variant.empty() ? "cohere-asr" : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    if (int st = read_capability_kv(loader.gguf, m->caps)) return st;
    if (int st = read_languages_kv(loader.gguf, *m)) return st;
    if (int st = m->vocab.load(loader.gguf)) return st;
    // Has to come before the audio limit and the context limits, which are both computed from hp.
    if (int st = read_cohere_hparams(loader.gguf, m->hp)) return st;
    m->caps.max_audio_ms = cohere_max_audio_ms(m->hp);
    set_context_limits(*m, m->hp);
    // The vocabulary size and special ids come from the tokenizer and not from the hyper-parameter
    // keys. They are set here so that check_vocabulary_fits can compare them with the embedding.
    m->hp.vocab_size = static_cast<int32_t>(m->vocab.pieces.size());
    m->hp.bos_id = m->vocab.bos_token_id;
    m->hp.eos_id = m->vocab.eos_token_id;
    // A negative id means the tokenizer names no end token, and decoding would have nothing to
    // tell it that the text is finished.
    if (m->hp.eos_id < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return TRANSCRIBE_ERR_GGUF;
    }
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Second stage of loading, on a model that load_header made. The front end is built first, so bad
// tables are reported before the weights are touched.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<CohereModel &>(*model);
    if (int st = build_frontend(loader.gguf, m)) return st;

    // The row check runs only when every tensor has been bound, which ensures that token_embedding
    // is not null.
    const auto bind = [&m](ggml_context *ctx) {
        if (int st = build_cohere_weights(ctx, m.hp, m.w)) return st;
        return check_vocabulary_fits(m);
    };
    // These steps rewrite weight values, so they need the tensor data in place, whereas bind needs
    // only names, types and shapes. The first failure ends the sequence, and buffers made up to
    // then are freed with the model.
    const auto prepare = [&m] {
        if (int s = fuse_batch_norm(m)) return s;
        if (int s = fuse_encoder_q_bias(m)) return s;
        return promote_conv_pw_to_f32_on_cpu(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    return encdec::open_session<CohereSession, CohereModel>(arch, model, params, out, encdec::FlashOffOnMetal::encoder);
}

} // namespace transcribe::cohere
