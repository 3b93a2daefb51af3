// The moonshine_streaming descriptor, the model and session objects, the loading hooks and the
// key/value cache.
#include "arch/moonshine_streaming/model.h"
#include "arch/moonshine_streaming/stream.h"

#include <memory>

#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/scratch.h"

namespace transcribe::moonshine_streaming {

// Keys read and used for nothing (beyond the check that no token id is negative) take any value, and
// so does the head padding, which the family's own checks hold (0 or less: none); the shared bounds of
// core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.moonshine_streaming.encoder.frame_ms"),
    unused_key("stt.moonshine_streaming.encoder.n_kv_heads"),
    unused_key("stt.moonshine_streaming.decoder.n_kv_heads"),
    unused_key("stt.moonshine_streaming.bos_token_id"),
    unused_key("stt.moonshine_streaming.pad_token_id"),
    checked_by_family("stt.moonshine_streaming.pad_head_dim_to_multiple_of"),
};

// Besides holding the hooks, this object identifies the family: load_weights compares a model's
// arch pointer with its address, so there must be one instance and never a copy.
const Arch arch = {
    .name = "moonshine_streaming",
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
    .key_limits = kKeyLimits,
};

namespace {

const EncDecCacheOptions kCacheOptions{.tag = kTag};

} // namespace

// Sets fixed values without looking at the capability keys read into hp. The feature bit is or-ed
// in, so bits set earlier survive.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 0;
    model.caps.streaming = 1;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.features |= 0x8;
}

// Storage is released before the plan because backend buffers have to be freed while their backend
// still exists. The base class destructor runs after this body, so primary_backend is cleared to
// keep it from seeing a pointer to a released backend.
MoonshineStreamingModel::~MoonshineStreamingModel() {
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
}

// Runs before the base class destructor, while the cache and the rest of the session are still
// intact.
MoonshineStreamingSession::~MoonshineStreamingSession() {
    kv.free();
    release_scratch();
}

bool kv_cache_init(MoonshineStreamingKvCache &cache, ggml_backend_t backend, int n_ctx, int cross_len, int d_model,
                   int n_layers, ggml_type type) {
    return encdec_kv_cache_init(cache, backend, n_ctx, cross_len, d_model, n_layers, type, kCacheOptions);
}

bool kv_cache_init_batched(MoonshineStreamingKvCache &cache, ggml_backend_t backend, int n_ctx, int cross_len,
                           int d_model, int n_layers, int n_streams, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, backend, n_ctx, cross_len, d_model, n_layers, n_streams, type,
                                        kCacheOptions);
}

// Every value other than 2 selects F32, so an unset or unfamiliar type gets the wider format.
ggml_type session_cache_type(const MoonshineStreamingSession &s) {
    return s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
}

// The callback fills in what is particular to this family, and a non-zero status from it reports a
// failed header.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    return encdec::load_family_header<MoonshineStreamingModel>(loader, arch, "moonshine-streaming", apply_family_invariants,
                                          [&loader](MoonshineStreamingModel &m) {
                                              if (int st = read_moonshine_streaming_hparams(loader.gguf, m.hp)) return st;
                                              // Has to follow the hyper-parameter reading, since
                                              // the limit is computed from max_position and
                                              // frame_len, which are known to be positive only
                                              // after the checks.
                                              m.caps.max_audio_ms = moonshine_streaming_max_audio_ms(m.hp);
                                              return 0;
                                          },
                                          out);
}

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    // The address comparison is what makes the downcast below valid: only a model made for this
    // family's descriptor passes, and null is refused before it is dereferenced.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<MoonshineStreamingModel &>(*model);
    // Fills m.w with the tensor handles, using the sizes in m.hp, so load_header must have
    // succeeded on this model first. The model is captured by reference and has to outlive the
    // call.
    const auto bind = [&m](ggml_context *ctx) { return build_moonshine_streaming_weights(ctx, m.hp, m.w); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, {});
}

// The template arguments pair this family's session type with its model type, and the descriptor
// goes along with the model. The last argument asks for no exception that turns flash attention
// off on Metal.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    return encdec::open_session<MoonshineStreamingSession, MoonshineStreamingModel>(arch, model, params, out,
                                                                                    encdec::FlashOffOnMetal::none);
}

} // namespace transcribe::moonshine_streaming
