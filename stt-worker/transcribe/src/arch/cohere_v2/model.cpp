// The cohere_v2 descriptor, the model and session objects and the loading hooks.
#include "arch/cohere_v2/model.h"

#include "arch/cohere_v2/decoder.h"
#include "arch/cohere_v2/run.h"

#include <stdexcept>

#include "gguf.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::cohere_v2 {

// The bounds of this family's numeric keys, held once the header is read and checked (the shared front-end
// keys, epsilons and token ids have theirs in core/key_limits).
constexpr KeyLimit kKeyLimits[] = {
    // The decoder's sequence cap and the size of its cache: real files say a few hundred, and a
    // model that never ends decodes to it.
    {"stt.cohere_v2.generation.max_length", 1, 8192},
};

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    const auto &hp = static_cast<const CohereV2Model &>(*model).hp;
    return check_mel_cost(kTag, per_feature_mel_config(hp, hp.num_mel_bins));
}

} // namespace

// The address of this object is the family's identity: load_weights, init_context, run and
// run_batch compare a model's arch pointer with it before they downcast, so there must be a single
// instance.
const Arch arch = {
    .name = "cohere_v2",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

namespace {

// mel_built turns true only after load_mel_frontend has succeeded, so a failed load leaves it
// false whatever it held before.
int build_frontend(const gguf_context *gguf, CohereV2Model &m) {
    const HParams &hp = m.hp;
    const MelConfig cfg = per_feature_mel_config(hp, hp.num_mel_bins);
    m.mel_built = false;
    if (int st = load_mel_frontend(gguf, m.path, cfg, true, kTag, m.mel)) return st;
    m.mel_built = true;
    return TRANSCRIBE_OK;
}

} // namespace

// Runs in load_header before the capability keys are read, so whatever read_capability_kv writes
// lands on top of these values. The feature bits are OR-ed in and leave bits already set alone.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    model.caps.translate = 0;
    model.caps.max_audio_ms = 0;
    model.features |= 0x80c;
}

// Buffers must go before the backends that allocated them, so promote_buffer, bn_buffer and
// storage are dropped ahead of plan.release(). primary_backend is just a copy of plan.primary,
// hence cleared and not released.
CohereV2Model::~CohereV2Model() {
    release_context(promote_ctx);
    release_buffer(promote_buffer);
    release_context(bn_ctx);
    release_context(pack_ctx);
    release_buffer(bn_buffer);
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    plan.primary = nullptr;
    plan.primary_kind = BACKEND_UNKNOWN;
    primary_backend = nullptr;
    mel.reset();
    mel_built = false;
    storage.reset();
}

// Defined here and not in the header, because destroying a unique_ptr to KvCache needs the
// complete type and the header only declares it. Caches are freed from last to first, and empty
// entries are tolerated.
CohereV2Session::~CohereV2Session() {
    for (auto it = kv_caches.rbegin(); it != kv_caches.rend(); ++it) {
        if (*it) (*it)->free();
        it->reset();
    }
}

// The unique_ptr owns the model until every check has passed, so an early return destroys the
// half-read model and leaves *out unwritten.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<CohereV2Model>();
    m->arch = &arch;
    m->path = loader.path;
    m->variant = loader.variant.empty() ? "cohere-transcribe-2.0" : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    m->caps.n_languages = 0;
    m->caps.languages = nullptr;
    if (int st = read_capability_kv(loader.gguf, m->caps)) return st;
    if (int st = read_languages_kv(loader.gguf, *m)) return st;
    if (int st = read_hparams(loader.gguf, m->hp)) return st;
    if (int st = m->text.load(loader.gguf)) return st;
    // The ids the decoder picks are turned into text by this tokenizer, so both must cover the
    // same id range; a mismatch is refused here and not met in the middle of a decode.
    if (m->text.n_tokens() != m->hp.vocab_size) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tokenizer has %d tokens, decoder vocab_size %d", kTag, m->text.n_tokens(),
                m->hp.vocab_size);
        return TRANSCRIBE_ERR_GGUF;
    }
    m->text.vocab.eos_token_id = m->hp.eos_token_id;
    *out = m.release();
    return TRANSCRIBE_OK;
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<CohereV2Model &>(*model);
    if (int st = build_frontend(loader.gguf, m)) return st;

    GgufOwner gguf;
    // Drops the tensors of an earlier attempt, since gguf_init_from_file overwrites the pointer
    // below. With no_alloc set to true it creates tensor descriptions without data;
    // load_common::load_weights brings in the data further down.
    release_context(m.weight_ctx);
    gguf_init_params gp{true, &m.weight_ctx};
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gp);
    if (gguf.ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (int st = build_weights(m.weight_ctx, m.hp, m.w)) return st;

    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    if (int st = load_common::init_backends(request, device, kTag, m.plan)) return st;
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    if (int st = load_common::load_weights(m.path, gguf.ctx, m.weight_ctx, m.plan, params, kTag, m.storage)) {
        return st;
    }
    gguf_free(gguf.ctx);
    gguf.ctx = nullptr;

    // Decided before promote_weights_to_f32 runs, so the choice follows the dtypes found in the
    // file. It matters on the CPU alone: encode_piece uses the direct op on a GPU in either case.
    m.direct_dw = weights_are_quantized(m.w.enc_blocks);
    log_msg(TRANSCRIBE_LOG_INFO, "%s: %s weights: pre-encode depthwise convs %s on the CPU", kTag,
            m.direct_dw ? "quantized" : "reference-dtype", m.direct_dw ? "use the direct op" : "keep the im2col form");
    if (int st = promote_weights_to_f32(m)) return st;
    if (int st = prepare_batch_norm(m)) return st;
    return pack_weights(m);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto *s = new CohereV2Session();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // A caller built against a shorter params struct has no n_ctx field, and reading it would run
    // past the end of its object. The 0 used instead makes make_run_config keep the model's
    // max_length.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    *out = s;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::cohere_v2
