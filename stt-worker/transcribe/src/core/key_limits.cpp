// The bounds every number of a model file's key table is held to once the family has read and checked it.
#include "core/key_limits.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/loader.h"
#include "gguf.h"

namespace transcribe {

namespace {

// The front-end keys many families share. A transform of more than 4096 points, or more than 512 mel
// bands, is no speech model's; the transform of a size that is not a power of two costs its square
// per frame, which this bound keeps to a fraction of a second per second of audio. No front end
// applies a dither: every family reads it only to check or ignore it.
constexpr KeyLimit kFrontendLimits[] = {
    {"stt.frontend.sample_rate", 1000, 192000},
    {"stt.frontend.n_fft", 1, 4096},
    {"stt.frontend.win_length", 1, 4096},
    {"stt.frontend.hop_length", 1, 4096},
    {"stt.frontend.num_mels", 1, 512},
    // Samples and frames of one padded input window: 30 s at 16 kHz in every real file.
    {"stt.frontend.n_samples", 1, 16000 * 120},
    {"stt.frontend.nb_max_frames", 1, 12000},
    {"stt.frontend.chunk_length", 1, 120},
    {"stt.frontend.lfr_m", 1, 64},
    {"stt.frontend.lfr_n", 1, 64},
    {"stt.frontend.stack_factor", 1, 64},
    {"stt.frontend.delta_win_length", 1, 64},
    unused_key("stt.frontend.dither"),
};

constexpr double kLayerCeiling = 1024;

bool scalar_number(gguf_type t) {
    switch (t) {
    case GGUF_TYPE_UINT8:
    case GGUF_TYPE_INT8:
    case GGUF_TYPE_UINT16:
    case GGUF_TYPE_INT16:
    case GGUF_TYPE_UINT32:
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64:
    case GGUF_TYPE_FLOAT32:
    case GGUF_TYPE_FLOAT64: return true;
    default: return false;
    }
}

double value_of(const gguf_context *ctx, int64_t id, gguf_type t) {
    switch (t) {
    case GGUF_TYPE_UINT8: return gguf_get_val_u8(ctx, id);
    case GGUF_TYPE_INT8: return gguf_get_val_i8(ctx, id);
    case GGUF_TYPE_UINT16: return gguf_get_val_u16(ctx, id);
    case GGUF_TYPE_INT16: return gguf_get_val_i16(ctx, id);
    case GGUF_TYPE_UINT32: return gguf_get_val_u32(ctx, id);
    case GGUF_TYPE_INT32: return gguf_get_val_i32(ctx, id);
    case GGUF_TYPE_UINT64: return static_cast<double>(gguf_get_val_u64(ctx, id));
    case GGUF_TYPE_INT64: return static_cast<double>(gguf_get_val_i64(ctx, id));
    case GGUF_TYPE_FLOAT32: return gguf_get_val_f32(ctx, id);
    case GGUF_TYPE_FLOAT64: return gguf_get_val_f64(ctx, id);
    default: return 0.0;
    }
}

const KeyLimit *find_limit(std::span<const KeyLimit> table, std::string_view key) {
    for (const KeyLimit &l : table) {
        if (key == l.key) return &l;
    }
    return nullptr;
}

// A normalisation epsilon: the last part of the key's name ends in "eps" ("rms_norm_eps", "out_norm.eps").
bool names_epsilon(std::string_view key) {
    const size_t dot = key.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return last.ends_with("eps");
}

// A count of layers or blocks: each is a set of tensors looked up, bound and computed in turn, and no
// speech model has a thousand.
bool names_layer_count(std::string_view key) {
    const size_t dot = key.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
    return last.ends_with("n_layers") || last.ends_with("n_blocks") || last == "num_layers";
}

bool names_tokenizer_id(std::string_view key) {
    return key.starts_with("tokenizer.ggml.") && key.ends_with("_token_id");
}

bool family_namespace(std::string_view key) { return key.starts_with("stt.") || key.starts_with("tokenizer."); }

} // namespace

int check_key_limits(const gguf_context *ctx, const char *tag, std::span<const KeyLimit> limits) {
    if (ctx == nullptr) return 0;
    const int64_t n = gguf_get_n_kv(ctx);
    const int64_t tokens = gguf_find_key(ctx, "tokenizer.ggml.tokens");
    const size_t n_tokens = tokens >= 0 && gguf_get_kv_type(ctx, tokens) == GGUF_TYPE_ARRAY ? gguf_get_arr_n(ctx, tokens) : 0;
    for (int64_t id = 0; id < n; ++id) {
        const gguf_type t = gguf_get_kv_type(ctx, id);
        if (!scalar_number(t)) continue;
        const char *key = gguf_get_key(ctx, id);
        const double v = value_of(ctx, id, t);
        const KeyLimit *limit = find_limit(limits, key);
        if (limit == nullptr) limit = find_limit(kFrontendLimits, key);
        if (limit != nullptr && !limit->bounded) continue;
        if (!std::isfinite(v)) return reject_file("%s: key \"%s\" is not a finite number", tag, key);
        const bool floating = t == GGUF_TYPE_FLOAT32 || t == GGUF_TYPE_FLOAT64;
        double lo = limit != nullptr ? limit->lo : -kKeyCeiling;
        double hi = limit != nullptr ? limit->hi : kKeyCeiling;
        if (limit == nullptr && names_epsilon(key)) {
            // A norm's epsilon keeps a division and a square root away from zero (ggml's norms abort
            // on one below zero).
            if (!(v > 0.0)) return reject_file("%s: key \"%s\" = %.10g is not above 0", tag, key, v);
            continue;
        }
        if (limit == nullptr && names_layer_count(key)) {
            hi = kLayerCeiling;
        } else if (limit == nullptr && names_tokenizer_id(key) && n_tokens > 0) {
            // A special token's id indexes the vocabulary the file lists.
            lo = 0;
            hi = static_cast<double>(n_tokens - 1);
        } else if (limit == nullptr && (floating || !family_namespace(key))) {
            continue;
        }
        if (v < lo || v > hi) return reject_file("%s: key \"%s\" = %.10g is outside [%.10g, %.10g]", tag, key, v, lo, hi);
    }
    return 0;
}

} // namespace transcribe
