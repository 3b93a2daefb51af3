// The canary descriptor, the model and session objects, the loading hooks and the prefix check that
// runs before a run.
#include "arch/canary/model.h"

#include "arch/canary/run.h"
#include "blocks/encdec_hparams.h"
#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::canary {

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The limits argument goes unused here. The mel settings come from hp, so this check means
    // something only after load_header has filled the hparams.
    const auto &hp = static_cast<const CanaryModel &>(*model).hp;
    return check_mel_cost(kTag, encdec::mel_config(hp));
}

} // namespace

// The address of this object serves as the family's identity: load_header stores it in the model,
// and load_weights refuses a model that carries another before it casts to CanaryModel.
const Arch arch = {
    .name = "canary",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .run_validate = run_validate,
    .check_costs = check_costs,
};

namespace {

const EncDecCacheOptions kCacheOptions{.tag = kTag};

// mel_built goes up only once the load has succeeded, so a failure leaves it false and its status
// makes load_weights stop before any weights are bound.
int build_frontend(const gguf_context *gguf, CanaryModel &m) {
    m.mel_built = false;
    // The tables are optional: without them the front end makes its own.
    if (int st = load_mel_frontend(gguf, m.path, encdec::mel_config(m.hp), false, kTag, m.mel)) return st;
    m.mel_built = true;
    return TRANSCRIBE_OK;
}

// Without a positive max_position the function returns at once, so ctx_limits_known and the other
// limit fields keep the values they had.
void set_context_limits(transcribe_model &model, const CanaryHParams &hp) {
    if (hp.max_position < 1) return;
    model.ctx_limits_known = true;
    model.max_audio_fixed = true;
    model.max_n_ctx = hp.max_position;
    model.ctx_prompt_reserve = 0;
    model.ctx_output_reserve = 512;
    model.ms_per_ctx_position = 0.0;
    // A missing factor, hop or rate leaves 0.0 instead of dividing by zero. With factor 8, hop 160
    // and 16000 Hz, one position covers 8 * 160 * 1000 / 16000 = 80 ms of audio.
    if (hp.subsampling_factor >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        model.ms_per_ctx_position = static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 /
                                    static_cast<double>(hp.sample_rate);
    }
    // Each decoder layer holds a key and a value vector per position, hence the 2; starting with
    // int64_t makes the whole product 64-bit. With d_model 1024 and 8 layers this gives 16384
    // elements.
    model.kv_elems_per_position = int64_t{2} * hp.dec_d_model * hp.dec_n_layers;
}

// A prefix is text, so it needs a tokenizer as well as the right format: the single one or at
// least one sub-tokenizer. A given language can still lack one, which encode_canary2_prefix
// reports per run.
bool has_transcript_prefix(const CanaryHParams &hp) {
    return hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
}

constexpr uint64_t kTranscriptPrefixBit = uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;

} // namespace

// load_header calls this before it reads the capability keys, so these values are already in place
// when the file is consulted. The feature bits are OR-ed in, which keeps those set earlier.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 1;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.features |= 0x18;
}

encdec::NetShape net_shape(const CanaryHParams &hp) {
    encdec::NetShape s;
    s.tag = kTag;
    s.enc_d_model = hp.enc_d_model;
    s.enc_n_heads = hp.enc_n_heads;
    s.enc_conv_kernel = hp.enc_conv_kernel;
    s.subsampling_factor = hp.subsampling_factor;
    s.num_mels = hp.num_mels;
    s.dec_hidden = hp.dec_d_model;
    s.dec_n_heads = hp.dec_n_heads;
    // Any activation other than exactly "relu" gives false here, without an error.
    s.relu = hp.dec_activation == "relu";
    s.log_softmax = true;
    s.dw_direct_default = true;
    s.state_name = "enc.native";
    s.output_name = "enc.final";
    s.mid_is_half = true;
    s.sublayer_dumps = true;
    return s;
}

bool kv_cache_init(CanaryKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int d_model, int n_layers,
                   ggml_type type) {
    return encdec_kv_cache_init(cache, backend, n_ctx, t_enc, d_model, n_layers, type, kCacheOptions);
}

bool kv_cache_init_batched(CanaryKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int d_model,
                           int n_layers, int n_batch, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, backend, n_ctx, t_max, d_model, n_layers, n_batch, type,
                                        kCacheOptions);
}

// Contexts, buffers and weight storage go before plan.release(), because ggml buffers have to be
// freed while their backend still exists. primary_backend is only cleared, not freed, as this
// class does not own it separately.
CanaryModel::~CanaryModel() {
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

// The model stays in a unique_ptr until the last step, so an early return destroys it and leaves
// *out untouched. On success the caller receives a raw pointer and with it the ownership.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<CanaryModel>();
    m->arch = &arch;
    m->path = loader.path;
    m->variant = loader.variant.empty() ? "canary" : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    if (int st = read_capability_kv(loader.gguf, m->caps)) return st;
    if (int st = read_languages_kv(loader.gguf, *m)) return st;
    if (int st = m->vocab.load(loader.gguf)) return st;
    CanaryHParams &hp = m->hp;
    if (int st = read_canary_hparams(loader.gguf, hp)) return st;
    // The bit is forced both ways, so the hparams decide it whatever the earlier steps left in
    // features.
    if (has_transcript_prefix(hp)) {
        m->features |= kTranscriptPrefixBit;
    } else {
        m->features &= ~kTranscriptPrefixBit;
    }
    // This comes after read_capability_kv, so the length computed from the hparams replaces any
    // value already in caps.
    m->caps.max_audio_ms = canary_max_audio_ms(hp);
    set_context_limits(*m, hp);
    // A vocabulary without pieces skips the comparison; otherwise the counts must be equal,
    // because the ids the decoder emits are looked up among these pieces.
    const int64_t pieces = static_cast<int64_t>(m->vocab.pieces.size());
    if (pieces > 0 && pieces != hp.vocab_size) {
        return reject_file("canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                           static_cast<int>(pieces), hp.vocab_size);
    }
    // bos_id is taken over even when negative, but an end token is mandatory: the tokenizer's own
    // comes first, then the special endoftext id, and with neither the file is rejected.
    hp.bos_id = m->vocab.bos_token_id;
    hp.eos_id = m->vocab.eos_token_id >= 0 ? m->vocab.eos_token_id : hp.special.endoftext;
    if (hp.eos_id < 0) {
        return reject_file(
            "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
    }
    *out = m.release();
    return TRANSCRIBE_OK;
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<CanaryModel &>(*model);
    if (int st = build_frontend(loader.gguf, m)) return st;

    const auto bind = [&m](ggml_context *ctx) { return build_canary_weights(ctx, m.hp, m.w); };
    // The steps run in this order and the first failure ends the preparation with its status.
    const auto prepare = [&m] {
        if (int s = fuse_batch_norm(m)) return s;
        return promote_conv_pw_to_f32_on_cpu(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    return encdec::open_session<CanarySession, CanaryModel>(arch, model, params, out, encdec::FlashOffOnMetal::encoder);
}

// Answers OK for whatever it does not judge: null arguments, no prefix, or a format other than
// "canary2", whose prompt has no place for a prefix.
int run_validate(const transcribe_session *session, const transcribe_run_params *params) {
    if (session == nullptr || params == nullptr || session->model == nullptr || params->prefix == nullptr) {
        return TRANSCRIBE_OK;
    }
    const auto &m = static_cast<const CanaryModel &>(*session->model);
    if (m.hp.prompt_format != "canary2") return TRANSCRIBE_OK;
    // This must pick the same language as the target in choose_task, or the prefix would be
    // measured with a different sub-tokenizer from the one the run uses.
    const char *lang = params->language != nullptr ? params->language : "en";
    if (params->task == TRANSCRIBE_TASK_TRANSLATE && params->target_language != nullptr) {
        lang = params->target_language;
    }
    std::vector<int32_t> prefix;
    if (int st = encode_canary2_prefix(m, params->prefix, lang, prefix)) return st;
    const int32_t n_ctx = decoder_context(session->n_ctx, m.hp);
    // The length is added up without building the prompt, so it must stay in step with
    // build_prompt_canary2. With a single tokenizer, 1014 prefix tokens give 1014 + 9 + 1 = 1024
    // and just fit a context of 1024; one more is refused.
    const int64_t length = static_cast<int64_t>(prefix.size()) + kCanary2PromptLength + (m.hp.single_sp ? 1 : 0);
    if (length > n_ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise transcribe_session_params.n_ctx",
                static_cast<int>(length), n_ctx);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::canary
