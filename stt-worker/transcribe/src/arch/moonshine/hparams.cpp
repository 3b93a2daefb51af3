// Reading and checking the moonshine hyper-parameters: sizes, activations, token ids, rotary and head
// padding settings, the convolution stem and the raw-sample front end.
#include <cstdint>
#include <string>

#include "arch/moonshine/model.h"
#include "arch/moonshine/graphs.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::moonshine {

namespace {

// The bound is inclusive: a padding multiple of 256 passes and 257 is rejected.
constexpr int32_t kMaxHeadPadding = 256;

// These three wrappers bind the family's tag, so the key table in read_keys stays one line a key
// while the readers at the end remain shared by both moonshine families.
int opt_i32(const gguf_context *ctx, const char *key, int32_t def, int32_t &out) {
    return read_optional_u32_kv(ctx, key, kTag, def, out);
}

int opt_f32(const gguf_context *ctx, const char *key, float def, float &out) {
    return read_optional_f32_kv(ctx, key, kTag, def, out);
}

int stem_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    return read_required_u32_array_kv(ctx, key, kTag, out);
}

// Evaluates the expression once and returns its status from the enclosing function when it is not
// zero, so it fits only functions that return an int status. The do/while makes it a single
// statement that needs its semicolon.
#define TRY(expr)                         \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Reads the keys in order and stops at the first failure, which leaves hp partly filled; the
// caller must drop it on a nonzero status. Values are only read here. Ranges and supported
// settings are judged afterwards by check and check_stem_and_ids.
int read_keys(const gguf_context *ctx, MoonshineHParams &hp) {
    const KeyReader r{ctx, kTag};
    TRY(r.u32("stt.moonshine.encoder.n_layers", hp.enc_n_layers));
    TRY(r.u32("stt.moonshine.encoder.d_model", hp.enc_d_model));
    TRY(r.u32("stt.moonshine.encoder.n_heads", hp.enc_n_heads));
    // The default is the head count read one line above, so the order matters: read earlier, it
    // would be the struct's initial 0. A file with 8 heads and no such key gets 8.
    TRY(opt_i32(ctx, "stt.moonshine.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads));
    TRY(r.u32("stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim));
    TRY(r.str("stt.moonshine.encoder.activation", hp.enc_activation));
    TRY(r.u32("stt.moonshine.decoder.n_layers", hp.dec_n_layers));
    TRY(r.u32("stt.moonshine.decoder.d_model", hp.dec_d_model));
    TRY(r.u32("stt.moonshine.decoder.n_heads", hp.dec_n_heads));
    TRY(opt_i32(ctx, "stt.moonshine.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads));
    TRY(r.u32("stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim));
    TRY(r.u32("stt.moonshine.decoder.max_position_embeddings", hp.max_position));
    TRY(r.u32("stt.moonshine.decoder.vocab_size", hp.vocab_size));
    TRY(r.str("stt.moonshine.decoder.activation", hp.dec_activation));
    // An absent key means tied embeddings, the one setting check accepts; a file has to say false
    // explicitly to be rejected for it. attention_bias below works the same way with false as its
    // default.
    TRY(r.opt_bool("stt.moonshine.decoder.tie_word_embeddings", true, hp.tie_word_embeddings));
    TRY(r.u32("stt.moonshine.bos_token_id", hp.bos_id));
    TRY(r.u32("stt.moonshine.eos_token_id", hp.eos_id));
    TRY(r.u32("stt.moonshine.pad_token_id", hp.pad_id));
    TRY(r.u32("stt.moonshine.decoder_start_token_id", hp.decoder_start_id));
    TRY(opt_f32(ctx, "stt.moonshine.partial_rotary_factor", 0.9f, hp.partial_rotary_factor));
    TRY(opt_f32(ctx, "stt.moonshine.rope_theta", 10000.0f, hp.rope_theta));
    TRY(r.opt_bool("stt.moonshine.attention_bias", false, hp.attention_bias));
    // Absent gives 0, which means no padding of the head width.
    TRY(opt_i32(ctx, "stt.moonshine.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to));
    TRY(stem_array(ctx, "stt.moonshine.conv_stem.channels", hp.stem_channels));
    TRY(stem_array(ctx, "stt.moonshine.conv_stem.kernel_sizes", hp.stem_kernels));
    TRY(stem_array(ctx, "stt.moonshine.conv_stem.strides", hp.stem_strides));
    TRY(opt_i32(ctx, "stt.moonshine.conv_stem.groupnorm_num_groups", 1, hp.groupnorm_groups));
    TRY(opt_f32(ctx, "stt.moonshine.conv_stem.groupnorm_eps", 1e-5f, hp.groupnorm_eps));
    TRY(r.str("stt.frontend.type", hp.frontend_type));
    TRY(r.u32("stt.frontend.sample_rate", hp.sample_rate));
    TRY(r.opt_bool("stt.capability.lang_detect", false, hp.lang_detect));
    TRY(r.opt_bool("stt.capability.translate", false, hp.translate));
    TRY(r.opt_bool("stt.capability.timestamps", false, hp.timestamps));
    return TRANSCRIBE_OK;
}

// Rejects what the graphs do not support, with one message for each cause. Later checks rely on
// earlier ones: sizes are proved positive before they divide, and the stem arrays are proved to
// have three entries before they are indexed.
int check(const MoonshineHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim})) {
        return reject_file("moonshine: encoder hparams must be positive");
    }
    // The positive check above must come first, since a head count of 0 would divide by zero here.
    // A width of 288 with 8 heads passes and gives 36 dimensions a head; 290 leaves 2 over and is
    // rejected.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.max_position,
                       hp.vocab_size})) {
        return reject_file("moonshine: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return reject_file("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                           hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return reject_file("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                           hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu") {
        return reject_file("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                           hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return reject_file("moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                           hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return reject_file("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                           "lm_head tensor)");
    }
    if (hp.attention_bias) {
        return reject_file(
            "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    }
    // Written as a negated range so that NaN is rejected too: both comparisons are false for it.
    // 1.0 passes and 0 does not.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return reject_file("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                           static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return reject_file("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000) {
        return reject_file("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    // Guards the indexing just below and the three values that check_stem_and_ids prints, so this
    // size check has to stay ahead of both.
    if (hp.stem_channels.size() != 3 || hp.stem_kernels.size() != 3 || hp.stem_strides.size() != 3) {
        return reject_file("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                           hp.stem_channels.size(), hp.stem_kernels.size(), hp.stem_strides.size());
    }
    const auto &c = hp.stem_channels;
    // The first and last stem layers must have the encoder's width; the middle one may differ. For
    // a width of 288, [288, 576, 288] passes.
    if (c[0] != hp.enc_d_model || c[2] != c[0]) {
        return reject_file("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                           hp.enc_d_model);
    }
    if (hp.groupnorm_groups != 1) {
        return reject_file("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_groups);
    }
    // The struct starts these ids at -1, so a negative one counts as not set. This is the lower
    // bound only; check_stem_and_ids holds the upper one against the vocabulary.
    if (hp.bos_id < 0 || hp.eos_id < 0 || hp.pad_id < 0 || hp.decoder_start_id < 0) {
        return reject_file("moonshine: special token IDs must be set");
    }
    return TRANSCRIBE_OK;
}

// A kernel or stride below 1 would make ggml divide by zero in the stem's convolutions. An id at or
// past the vocabulary would read past the token table.
int check_stem_and_ids(const MoonshineHParams &hp) {
    // The table holds references, so the vectors are not copied, and it pairs each with its key so
    // that the message can name the one at fault.
    const struct {
        const char *key;
        const std::vector<int32_t> &values;
    } arrays[] = {{"stt.moonshine.conv_stem.kernel_sizes", hp.stem_kernels},
                  {"stt.moonshine.conv_stem.strides", hp.stem_strides}};
    for (const auto &a : arrays) {
        for (int32_t v : a.values) {
            if (v < 1) {
                // Printing exactly three values relies on check having run before and fixed the
                // length at 3.
                return reject_file("moonshine: %s [%d, %d, %d] must hold values of at least 1", a.key, a.values[0],
                                   a.values[1], a.values[2]);
            }
        }
    }
    const struct {
        const char *key;
        int32_t id;
    } ids[] = {{"stt.moonshine.bos_token_id", hp.bos_id},
               {"stt.moonshine.eos_token_id", hp.eos_id},
               {"stt.moonshine.pad_token_id", hp.pad_id},
               {"stt.moonshine.decoder_start_token_id", hp.decoder_start_id}};
    for (const auto &t : ids) {
        // Ids count from 0, so with a vocabulary of 32768 the last one accepted is 32767.
        if (t.id >= hp.vocab_size) {
            return reject_file("moonshine: %s=%d is not below stt.moonshine.decoder.vocab_size=%d", t.key, t.id,
                               hp.vocab_size);
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace

// The value goes through an unsigned local, and one above 2147483647 comes out negative:
// 4294967295 becomes -1. Callers that need a range must check the result themselves. On a wrong
// type `out` is left as it was.
int read_optional_u32_kv(const gguf_context *ctx, const char *key, const char *tag, int32_t def, int32_t &out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case KV_ABSENT: out = def; return TRANSCRIBE_OK;
    case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_OK;
    default: return reject_file("%s: KV %s has wrong type", tag, key);
    }
}

int read_optional_f32_kv(const gguf_context *ctx, const char *key, const char *tag, float def, float &out) {
    switch (read_float32_kv(ctx, key, out)) {
    case KV_ABSENT: out = def; return TRANSCRIBE_OK;
    case KV_READ: return TRANSCRIBE_OK;
    default: return reject_file("%s: KV %s has wrong type", tag, key);
    }
}

// The checks run from the key to its type to its element type, because gguf's array accessors may
// only be asked about a key that exists and holds an array.
int read_required_u32_array_kv(const gguf_context *ctx, const char *key, const char *tag, std::vector<int32_t> &out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return reject_file("%s: missing required KV %s", tag, key);
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return reject_file("%s: KV %s is not an array", tag, key);
    const gguf_type type = gguf_get_arr_type(ctx, id);
    if (type != GGUF_TYPE_UINT32 && type != GGUF_TYPE_INT32) {
        return reject_file("%s: KV %s array element type is not u32/i32 (got %d)", tag, key, static_cast<int>(type));
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    // Both accepted element types are 32 bits wide, so one signed view serves them; an unsigned
    // element above 2147483647 reads as negative.
    const auto *data = static_cast<const int32_t *>(gguf_get_arr_data(ctx, id));
    if (n > 0 && data == nullptr) return reject_file("%s: KV %s is not an array", tag, key);
    // Copies the elements, so `out` does not depend on the gguf context's lifetime. An empty array
    // gives an empty vector and success here; for the stem, check then rejects the length.
    out.assign(data, data + n);
    return TRANSCRIBE_OK;
}

int check_rotary_and_padding(const char *tag, const char *ns, float rotary_factor, int32_t pad_to,
                             std::initializer_list<int32_t> head_widths) {
    // Each width is tested on its own, since encoder and decoder heads may differ: one factor can
    // leave a wide head enough dimensions to rotate and a narrow one too few.
    for (int32_t hd : head_widths) {
        if (rotary_dims(hd, rotary_factor) < 2) {
            return reject_file("%s: %s.partial_rotary_factor=%g rotates no dimension of a %d-wide head", tag, ns,
                               static_cast<double>(rotary_factor), hd);
        }
    }
    // There is no lower bound on purpose of the setting: 0 and negative values mean no padding and
    // pass.
    if (pad_to > kMaxHeadPadding) {
        return reject_file("%s: %s.pad_head_dim_to_multiple_of=%d is above %d", tag, ns, pad_to, kMaxHeadPadding);
    }
    return TRANSCRIBE_OK;
}

// The entry point for the model's header loading. The order is fixed: keys, then the checks on
// them, then the rotary check, whose head widths are quotients of values already checked.
int read_moonshine_hparams(const gguf_context *ctx, MoonshineHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    TRY(read_keys(ctx, hp));
    TRY(check(hp));
    TRY(check_stem_and_ids(hp));
    // Both divisions are exact and cannot divide by zero, because check has established positive
    // head counts that divide the widths.
    return check_rotary_and_padding(kTag, "stt.moonshine", hp.partial_rotary_factor, hp.pad_head_dim_to,
                                    {hp.enc_d_model / hp.enc_n_heads, hp.dec_d_model / hp.dec_n_heads});
}

int64_t moonshine_max_audio_ms(const MoonshineHParams &hp) {
    // The 64-bit factor makes the product 64-bit, so a large position limit cannot overflow it. A
    // limit of 194 gives 48500 ms.
    return hp.max_position > 0 ? int64_t{250} * hp.max_position : 0;
}

// Applies the unpadded convolution length formula, (length - kernel) / stride + 1 rounded down,
// once for each layer. For example, kernels 127, 7, 3 and strides 64, 3, 2 turn 16000 samples into
// 249, then 81, then 40 frames.
int32_t encoder_t_enc(const MoonshineHParams &hp, int64_t n) {
    if (n <= 0 || hp.stem_kernels.size() < 3 || hp.stem_strides.size() < 3) return 0;
    int64_t length = n;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.stem_kernels[i], s = hp.stem_strides[i];
        // Fewer values than the kernel is wide yield no output at all; without this exit the
        // formula would go on with a negative difference.
        if (length < k) return 0;
        // The test of the stride keeps this from dividing by zero even for hyper-parameters that
        // have not gone through the checks.
        length = (s > 0 ? (length - k) / s : 0) + 1;
    }
    return static_cast<int32_t>(length);
}

} // namespace transcribe::moonshine
