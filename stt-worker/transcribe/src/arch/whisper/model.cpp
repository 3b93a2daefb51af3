// The whisper descriptor, the model and session objects, the cache and encoder-output buffers and the
// loading hooks.
#include "arch/whisper/model.h"

#include <tuple>

#include "arch/whisper/hparams.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/try.h"
#include "gguf.h"

namespace transcribe::whisper {

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio (the legacy
// files fix a 400-point transform every 160 samples).
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast is unchecked: the hook counts on being called through this family's descriptor,
    // whose load_header makes every model as a WhisperModel.
    const WhisperHParams &hp = static_cast<const WhisperModel &>(*model).hp;
    // At 16000 samples a second a hop of 160 means 100 transforms a second; a smaller hop raises
    // that count in proportion.
    return check_front_end_cost(kTag, {hp.fe_n_fft, hp.fe_hop_length, hp.fe_num_mels});
}

} // namespace

// The address of this record is the family's identity: load_header stores it in the model, and
// load_weights and init_context refuse a model that carries another one.
const Arch arch = {
    .name = "whisper",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = whisper_run,
    .run_batch = whisper_run_batch,
    .accepts_ext_kind = accepts_ext_kind,
    .run_validate = run_validate,
    .check_costs = check_costs,
};

namespace {

constexpr const char *kBatchedNames[4] = {"kv_self_k_b", "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"};
const EncDecCacheOptions kCacheOptions{
    .tag = kTag, .cross_round = 256, .batched_names = kBatchedNames, .batched_logs = true};

// Language ids come from the tokenizer's pieces and feed the embedding gather: every piece must be a
// row of it.
int check_tokenizer_fits(const WhisperModel &m) {
    // Fewer pieces than rows is fine. With 100 rows, 100 pieces pass (ids 0 to 99) and 101 are
    // refused.
    if (m.vocab.pieces.size() <= static_cast<size_t>(m.hp.vocab_size)) return TRANSCRIBE_OK;
    return reject_file("whisper: tokenizer has %zu pieces, more than stt.whisper.decoder.vocab_size (%d)",
                       m.vocab.pieces.size(), m.hp.vocab_size);
}

// Builds two parallel lists: while language detection is on, entry i of both belongs to the same
// code, because an empty code is skipped before either list grows. Needs lang_detect and the
// vocabulary settled beforehand.
int read_language_tokens(WhisperModel &m) {
    m.languages.clear();
    m.language_token_ids.clear();
    for (const std::string &code : m.language_storage) {
        if (code.empty()) continue;
        m.languages.push_back(code);
        // Without detection the code is still listed, but its token is neither looked up nor
        // required.
        if (m.caps.lang_detect == 0) continue;
        const std::string piece = "<|" + code + "|>";
        const int32_t id = m.vocab.find(piece);
        if (id < 0) {
            return reject_file("whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                               piece.c_str());
        }
        m.language_token_ids.push_back(id);
    }
    return TRANSCRIBE_OK;
}

// The order matters. The vocabulary check needs vocab_size from the hyperparameters, the family
// values go in before the file's capability keys so that they cannot overwrite what those keys
// set, and the language tokens depend on the final lang_detect.
int read_header(Loader &loader, WhisperModel &m) {
    TRY(read_whisper_hparams(loader.gguf, m.hp));
    TRY(m.vocab.load(loader.gguf));
    TRY(check_tokenizer_fits(m));
    // Whatever the load left in pre, the model goes on with "gpt2".
    if (m.vocab.pre != "gpt2") m.vocab.pre = "gpt2";
    apply_family_invariants(m);
    TRY(read_capability_kv(loader.gguf, m.caps));
    TRY(read_languages_kv(loader.gguf, m));
    return read_language_tokens(m);
}

} // namespace

void WhisperKvCache::free() {
    EncDecKvCache::free();
    t_enc = 0;
    t_cross = 0;
}

// The tensor record lives inside ctx, so its pointer is dead once the context goes and must be
// cleared with it. This also runs on a record that holds nothing yet, through enc_out_init.
void WhisperEncOut::free() {
    release_buffer(buffer);
    release_context(ctx);
    tensor = nullptr;
    d_model = 0;
    T = 0;
}

// The capability fields are overwritten, whereas the feature bits are added to those already set.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = 1;
    model.caps.translate = 1;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    model.features |= 0x58f;
}

bool kv_cache_init(WhisperKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int d_model, int n_layers,
                   ggml_type type) {
    return encdec_kv_cache_init(cache, backend, n_ctx, t_enc, d_model, n_layers, type, kCacheOptions);
}

bool kv_cache_init_batched(WhisperKvCache &cache, ggml_backend_t backend, int n_ctx, int t_enc, int d_model,
                           int n_layers, int n_streams, ggml_type type) {
    return encdec_kv_cache_init_batched(cache, backend, n_ctx, t_enc, d_model, n_layers, n_streams, type,
                                        kCacheOptions);
}

// A padding of 1 leaves lengths as they are, so only Metal with the flash path pays for extra
// positions.
int kv_pad_self_attn(BackendKind kind, bool flash) { return kind == BACKEND_METAL && flash ? 32 : 1; }

// Whatever the record held is released first, so one record can be set up again for another
// length.
bool enc_out_init(WhisperEncOut &out, ggml_backend_t backend, int d_model, int T) {
    out.free();
    ggml_init_params ip{};
    // The context holds only the bookkeeping of one tensor plus a little slack. With no_alloc the
    // data goes to the backend buffer instead: 512 by 1500 floats take 3,072,000 bytes there.
    ip.mem_size = ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    out.ctx = ggml_init(ip);
    if (out.ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d_model, T);
    ggml_set_name(out.tensor, "enc_out");
    // A null backend takes the same path as a failed allocation, so the caller sees one kind of
    // failure.
    out.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(out.ctx, backend) : nullptr;
    if (out.buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        out.free();
        return false;
    }
    // The sizes are set last, so non-zero sizes imply a live buffer.
    out.d_model = d_model;
    out.T = T;
    return true;
}

// The weight storage goes before the plan, since the weights were loaded onto the plan's backends.
// primary_backend is only a copy of the plan's pointer and is cleared, not released.
WhisperModel::~WhisperModel() {
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// WhisperEncOut has no destructor of its own, so its buffer and context would leak without the
// explicit call.
WhisperSession::~WhisperSession() {
    kv.free();
    enc_out.free();
    release_scratch();
}

// The model stays owned here until every header check has passed; on an error it is destroyed and
// *out is left untouched. The path is kept because load_weights opens the file again.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr || loader.gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    auto m = std::make_unique<WhisperModel>();
    m->arch = &arch;
    m->path = loader.path;
    m->variant = loader.variant.empty() ? "whisper" : loader.variant;
    TRY(read_header(loader, *m));
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Takes the front end's tables from the already open file, then reopens it for the tensor records,
// binds them, picks the backends and loads the data. An error part way leaves the model partly
// filled and still the caller's.
int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<WhisperModel &>(*model);
    const WhisperHParams &hp = m.hp;
    std::vector<float> filterbank, window;
    // A real transform of n points has n / 2 + 1 distinct bins: 400 points give 201, so 80 mel
    // bands need a filterbank of 16080 values.
    const size_t bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
    for (auto [name, count, values] :
         {std::tuple{"frontend.mel_filterbank", static_cast<size_t>(hp.fe_num_mels) * bins, &filterbank},
          std::tuple{"frontend.window", static_cast<size_t>(hp.fe_n_fft), &window}}) {
        const int st = load_common::read_f32_tensor_checked(loader.gguf, m.path, name, count, kTag, *values);
        // Status 1 is let through like 0, and install_mel_from_buffers then gets the vector as the
        // read left it.
        if (st != 0 && st != 1) return TRANSCRIBE_ERR_GGUF;
    }
    TRY(install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m.mel));

    GgufOwner gguf;
    // gguf_init_from_file overwrites the pointer, so an earlier context has to be released first
    // or a second call would leak it.
    release_context(m.weight_ctx);
    // The leading true is no_alloc: the context receives tensor shapes and types but no data,
    // which load_common::load_weights brings in once the backends are known.
    gguf_init_params gp{true, &m.weight_ctx};
    gguf.ctx = gguf_init_from_file(m.path.c_str(), gp);
    if (gguf.ctx == nullptr) return TRANSCRIBE_ERR_GGUF;
    TRY(build_whisper_weights(m.weight_ctx, hp, m.w));

    const int32_t request = params != nullptr ? params->backend : 0;
    transcribe_device *device = params != nullptr ? params->device : nullptr;
    TRY(load_common::init_backends(request, device, kTag, m.plan));
    m.backend_name = ggml_backend_name(m.plan.primary);
    m.primary_backend = m.plan.primary;
    return load_common::load_weights(m.path, gguf.ctx, m.weight_ctx, m.plan, params, kTag, m.storage);
}

// Unlike load_weights, this needs non-null params. The session keeps the caller's model pointer,
// so the model has to outlive it.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto *s = new WhisperSession();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    s->encoder_flash = true;
    s->decoder_flash = true;
    // Both flags start on and the environment is applied last, so it has the final say.
    flash::apply_env_overrides(s->encoder_flash, s->decoder_flash);
    *out = s;
    return TRANSCRIBE_OK;
}

} // namespace transcribe::whisper
