// The moonshine descriptor, the model and session objects, the loading hooks and the key/value cache.
#include "arch/moonshine/model.h"

#include <memory>

#include "arch/cohere_asr/model.h"
#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/scratch.h"

namespace transcribe::moonshine {

// Keys read and used for nothing take any value, and so does the head padding, which the family's
// own checks hold (below 1: none); the shared bounds of core/key_limits hold the rest. The position
// limit sizes the decoder's cache and caps its loop: real files say a few hundred.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.moonshine.encoder.n_kv_heads"),
    unused_key("stt.moonshine.decoder.n_kv_heads"),
    checked_by_family("stt.moonshine.pad_head_dim_to_multiple_of"),
    {"stt.moonshine.decoder.max_position_embeddings", 1, 4096},
};

const Arch arch = {
    .name = "moonshine",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
};

namespace {

const EncDecCacheOptions kCacheOptions{.tag = kTag};

} // namespace

// One routine with the cohere_asr family: 16 kHz, no translation, no timestamps, feature bit 3.
void apply_family_invariants(transcribe_model &model) { cohere::apply_family_invariants(model); }

MoonshineModel::~MoonshineModel() {
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
}

MoonshineSession::~MoonshineSession() {
    kv.free();
    release_scratch();
}

bool kv_cache_init(MoonshineKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int width, int layers,
                   ggml_type type) {
    return encdec_kv_cache_init(cache, backend, n_ctx, t_enc, width, layers, type, kCacheOptions);
}

bool kv_cache_init_batched(MoonshineKvCache &cache, ggml_backend_t backend, int n_ctx, int t_max, int width,
                           int layers, int n_batch, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, backend, n_ctx, t_max, width, layers, n_batch, type, kCacheOptions);
}

ggml_type session_cache_type(const MoonshineSession &s) { return s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    return encdec::load_family_header<MoonshineModel>(loader, arch, "moonshine", apply_family_invariants,
                                          [&loader](MoonshineModel &m) {
                                              if (int st = read_moonshine_hparams(loader.gguf, m.hp)) return st;
                                              m.caps.max_audio_ms = moonshine_max_audio_ms(m.hp);
                                              return 0;
                                          },
                                          out);
}

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<MoonshineModel &>(*model);
    const auto bind = [&m](ggml_context *ctx) { return build_moonshine_weights(ctx, m.hp, m.w); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, {});
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    return encdec::open_session<MoonshineSession, MoonshineModel>(arch, model, params, out,
                                                                  encdec::FlashOffOnMetal::decoder);
}

} // namespace transcribe::moonshine
