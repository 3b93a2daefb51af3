// The parakeet descriptor, the model and session objects and the loading hooks.
#include "arch/parakeet/model.h"

#include <algorithm>
#include <climits>

#include "arch/parakeet/run.h"
#include "arch/parakeet/stream.h"
#include "arch/sortformer/embedded.h"

#include "blocks/encdec_load.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"

namespace transcribe::parakeet {

// The bounds of this family's numeric keys, held once the header is read and checked (the shared front-end
// keys, epsilons and token ids have theirs in core/key_limits).
constexpr KeyLimit kKeyLimits[] = {
    // Symbols one frame may emit (0: no cap of its own): real files say 10.
    {"stt.parakeet.tdt.max_symbols", 0, 100},
    // Read and used for nothing.
    unused_key("stt.parakeet.encoder.pos_emb_max_len"),
};

namespace {

// Bytes of a cache-aware stream's caches: for every layer the channel, key and value caches of the
// largest left context the file offers, and the convolution's cache of its left context.
double stream_cache_bytes(const ParakeetHParams &hp) {
    int64_t left = hp.att_context_left;
    for (const auto &choice : hp.att_context_size_choices) left = std::max<int64_t>(left, choice.first);
    for (int32_t l : hp.att_chunk_left_choices) left = std::max<int64_t>(left, l);
    const int64_t conv = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    return 4.0 * double(hp.n_layers) * hp.d_model * (3.0 * double(std::max<int64_t>(left, 0)) + double(conv));
}

// What the keys add up to: the front end's work a second of audio, the segmenter's lengths in samples
// (a count of samples is a 64-bit integer, exact as a double up to 2^53), and a stream's caches. The
// diarizer a file may embed is read with its tensors, and its costs are checked there.
int check_costs(const transcribe_model *model, const CostLimits &limits) {
    const ParakeetHParams &hp = static_cast<const ParakeetModel &>(*model).hparams;
    if (int st = check_mel_cost(kTag, mel_config_from_sizes(hp, hp.num_mels))) return st;
    if (hp.has_vad) {
        const double rate = hp.sample_rate, exact = 9007199254740992.0;
        const struct {
            const char *keys;
            float seconds;
        } lengths[] = {
            {"stt.parakeet.segmenter.max_segment_seconds and stt.frontend.sample_rate", hp.seg_max_segment_seconds},
            {"stt.parakeet.segmenter.scan_block_seconds and stt.frontend.sample_rate", hp.seg_scan_block_seconds},
        };
        for (const auto &l : lengths) {
            if (int st = check_float_for_int(kTag, l.keys, double(l.seconds) * rate, 0.0, exact)) return st;
        }
    }
    return check_memory_estimate(kTag, "a stream",
                                 "stt.parakeet.encoder.att_context_left (and its choices) with the encoder's "
                                 "n_layers and d_model",
                                 stream_cache_bytes(hp), limits);
}

} // namespace

const Arch arch = {
    .name = "parakeet",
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
    .check_costs = check_costs,
};

namespace {

constexpr uint64_t kBit = 1;

int embeds_diarizer(const gguf_context *gguf, bool &embedded) {
    return read_optional_bool_kv(gguf, "stt.parakeet.diarizer.embedded", kTag, false, embedded);
}

// The diarizer shares the file: its keys, and its tensors under a name prefix in the weight context
// the speech model binds from. A diarizer frame of less than one whole millisecond cannot be mapped
// back onto the millisecond time axis, so such a file is refused.
int bind_diarizer(const gguf_context *gguf, ggml_context *tensors, ParakeetModel &m) {
    bool embedded = false;
    if (int st = embeds_diarizer(gguf, embedded)) return st;
    if (!embedded) return TRANSCRIBE_OK;
    std::string prefix;
    if (int st = read_optional_string_kv(gguf, "stt.parakeet.diarizer.tensor_prefix", kTag, "sortformer.", prefix)) {
        return st;
    }
    m.diarizer = std::make_unique<sortformer::SortformerEmbedded>();
    if (int st = sortformer::init_embedded_diarizer(gguf, tensors, prefix.c_str(), *m.diarizer)) return st;
    const sortformer::SortformerHParams &dh = m.diarizer->hparams;
    const int64_t frame_ms = int64_t{dh.frame_hop} * 1000 / std::max(dh.sample_rate, 1);
    if (frame_ms < 1 || frame_ms > INT32_MAX) {
        return reject_file("parakeet: embedded diarizer frame_hop (%d samples at %d Hz) must last from 1 ms to 2^31 ms",
                           dh.frame_hop, dh.sample_rate);
    }
    return sortformer::check_diarizer_costs(kTag, dh, cost_limits(gguf));
}

int prepare_diarizer(ParakeetModel &m) {
    if (!m.diarizer) return TRANSCRIBE_OK;
    if (int st = sortformer::fuse_embedded_diar_bn(*m.diarizer, m.plan.backends.back(), m.diar_bn_ctx, m.diar_bn_buffer)) {
        return st;
    }
    const MelConfig cfg = sortformer::mel_config(m.diarizer->hparams);
    if (const char *why = MelFrontend::invalid_reason(cfg)) {
        return reject_file("parakeet: embedded diarizer mel front end: %s", why);
    }
    m.diar_mel = std::make_unique<MelFrontend>(cfg);
    return TRANSCRIBE_OK;
}

int read_rest(const gguf_context *gguf, ParakeetModel &m) {
    ParakeetHParams &hp = m.hparams;
    if (int st = read_parakeet_hparams(gguf, hp)) return st;
    m.set_language_aliases(prompt_language_aliases(hp, m.caps));
    if (hp.has_vad) m.features |= kBit << 2;
    if (hp.att_context_style == STYLE_CHUNKED_LIMITED && hp.att_context_left >= 0 && hp.att_context_right >= 0) {
        m.caps.streaming = 1;
    }
    if (hp.att_context_style == STYLE_CHUNKED_LIMITED_WITH_RC) {
        if (!hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
            !hp.att_chunk_right_choices.empty()) {
            m.caps.streaming = 1;
        }
        if (!hp.length_masking) {
            ParakeetHParams windowed = hp;
            windowed.att_context_style = STYLE_REGULAR;
            windowed.att_context_left = 256;
            windowed.att_context_right = 256;
            windowed.att_context_size_choices.assign(1, {256, 256});
            m.offline_windowed_hparams = std::move(windowed);
        }
    }
    const uint64_t vocabulary = kBit << TRANSCRIBE_FEATURE_VOCABULARY;
    if (hp.head_kind == HEAD_CTC) {
        m.features &= ~vocabulary;
    } else {
        m.features |= vocabulary;
    }
    bool embedded = false;
    if (int st = embeds_diarizer(gguf, embedded)) return st;
    if (embedded) m.features |= kBit << TRANSCRIBE_FEATURE_DIARIZATION;
    return TRANSCRIBE_OK;
}

int build_frontend(ParakeetModel &m) {
    const ParakeetHParams &hp = m.hparams;
    MelConfig cfg = mel_config_from_sizes(hp, hp.num_mels);
    cfg.pad_mode = "constant";
    cfg.normalize = hp.normalize;
    if (const char *why = MelFrontend::invalid_reason(cfg)) return reject_file("parakeet: mel front end: %s", why);
    m.mel = std::make_unique<MelFrontend>(cfg);
    return TRANSCRIBE_OK;
}

} // namespace

void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = 0;
    model.caps.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    model.features |= kBit << 3;
}

ParakeetModel::~ParakeetModel() {
    release_context(bn_ctx);
    release_buffer(bn_buffer);
    release_context(pw_ctx);
    release_buffer(pw_buffer);
    release_context(diar_bn_ctx);
    release_buffer(diar_bn_buffer);
    release_context(weight_ctx);
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    diar_mel.reset();
    diarizer.reset();
    mel.reset();
}

ParakeetSession::ParakeetSession() = default;
ParakeetSession::~ParakeetSession() = default;

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    const std::function<int(ParakeetModel &)> rest = [&loader](ParakeetModel &m) {
        return read_rest(loader.gguf, m);
    };
    return encdec::load_family_header<ParakeetModel>(loader, arch, k_default_variant, apply_family_invariants, rest,
                                                     out);
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<ParakeetModel &>(*model);
    if (int st = build_frontend(m)) return st;
    const gguf_context *gguf = loader.gguf;
    const auto bind = [&m, gguf](ggml_context *ctx) {
        if (int st = build_parakeet_weights(ctx, m.hparams, m.weights)) return st;
        return bind_diarizer(gguf, ctx, m);
    };
    const auto prepare = [&m] {
        if (m.hparams.conv_norm_type == CONV_NORM_BATCH) {
            if (int st = fuse_batch_norm(m)) return st;
        }
        if (int st = promote_conv_pw_to_f32_on_cpu(m)) return st;
        if (int st = build_host_decoder_weights(m, m.host_decoder)) return st;
        return prepare_diarizer(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind, prepare);
}

int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto s = std::make_unique<ParakeetSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type; // 1 f32, 2 f16, other: the encoder's default
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::parakeet
