// Reading and checking the moonshine_streaming hyper-parameters, and the limits derived from them.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "arch/moonshine_streaming/model.h"
#include "core/loader.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::moonshine_streaming {

namespace {

// Reads the keys in the order that decides which error a file with several faults reports.
int read_keys(const gguf_context *ctx, MoonshineStreamingHParams &hp) {
    // The reader carries the context and tag for every required key, while the two lambdas below
    // supply a default, which lets an optional key be absent.
    const KeyReader r{ctx, kTag};
    const auto opt_u32 = [ctx](const char *key, int32_t def, int32_t &out) {
        return moonshine::read_optional_u32_kv(ctx, key, kTag, def, out);
    };
    const auto opt_f32 = [ctx](const char *key, float def, float &out) {
        return moonshine::read_optional_f32_kv(ctx, key, kTag, def, out);
    };
    // Holds the first non-zero status. Once it is set, every later step is skipped, so the fields
    // after the failing key keep the initial values from the struct and the caller gets the status
    // of the earliest fault.
    int st = 0;
    // Each step runs only while every earlier one succeeded.
    const auto step = [&st](const auto &read) {
        if (st == 0) st = read();
    };
    step([&] { return r.u32("stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers); });
    step([&] { return r.u32("stt.moonshine_streaming.encoder.d_model", hp.enc_d_model); });
    step([&] { return r.u32("stt.moonshine_streaming.encoder.n_heads", hp.enc_n_heads); });
    // The fallback is the head count read two steps earlier, so this step has to stay after the
    // n_heads one. The lambda reads hp.enc_n_heads only when it runs: a file with 8 heads and no
    // n_kv_heads key gets 8, while an earlier position would give the initial 0.
    step([&] { return opt_u32("stt.moonshine_streaming.encoder.n_kv_heads", hp.enc_n_heads, hp.enc_n_kv_heads); });
    step([&] { return r.u32("stt.moonshine_streaming.encoder.head_dim", hp.enc_head_dim); });
    step([&] { return r.u32("stt.moonshine_streaming.encoder.ffn_dim", hp.enc_ffn_dim); });
    step([&] { return r.str("stt.moonshine_streaming.encoder.activation", hp.enc_activation); });
    step([&] { return r.f32("stt.moonshine_streaming.encoder.frame_ms", hp.enc_frame_ms); });
    step([&] { return r.u32("stt.moonshine_streaming.encoder.frame_len", hp.frame_len); });
    // A flat list of (left, right) pairs, so layer l has its left side at index 2l and its right
    // side at 2l + 1. The length and the values are checked later, once the layer count is known
    // to be positive.
    step([&] {
        return moonshine::read_required_u32_array_kv(ctx, "stt.moonshine_streaming.encoder.sliding_windows", kTag,
                                                     hp.sliding_windows);
    });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.d_model", hp.dec_d_model); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.n_heads", hp.dec_n_heads); });
    step([&] { return opt_u32("stt.moonshine_streaming.decoder.n_kv_heads", hp.dec_n_heads, hp.dec_n_kv_heads); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.head_dim", hp.dec_head_dim); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.ffn_dim", hp.dec_ffn_dim); });
    step([&] { return r.str("stt.moonshine_streaming.decoder.activation", hp.dec_activation); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.vocab_size", hp.vocab_size); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder.max_position_embeddings", hp.max_position); });
    step([&] { return r.opt_bool("stt.moonshine_streaming.decoder.tie_word_embeddings", false, hp.tie_word_embeddings); });
    step([&] { return r.u32("stt.moonshine_streaming.bos_token_id", hp.bos_id); });
    step([&] { return r.u32("stt.moonshine_streaming.eos_token_id", hp.eos_id); });
    step([&] { return r.u32("stt.moonshine_streaming.pad_token_id", hp.pad_id); });
    step([&] { return r.u32("stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_id); });
    step([&] { return opt_f32("stt.moonshine_streaming.partial_rotary_factor", 0.8f, hp.partial_rotary_factor); });
    step([&] { return opt_f32("stt.moonshine_streaming.rope_theta", 10000.0f, hp.rope_theta); });
    step([&] { return r.opt_bool("stt.moonshine_streaming.attention_bias", false, hp.attention_bias); });
    step([&] { return opt_u32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", 0, hp.pad_head_dim_to); });
    step([&] { return opt_f32("stt.moonshine_streaming.cmvn_eps", 1e-6f, hp.cmvn_eps); });
    // Falls back to the encoder width, so a file without this key passes the equality test in
    // check(), and only a file that states a different width is rejected.
    step([&] {
        return opt_u32("stt.moonshine_streaming.encoder_hidden_size", hp.enc_d_model, hp.encoder_hidden_size);
    });
    step([&] { return r.opt_bool("stt.moonshine_streaming.adapter_has_proj", false, hp.adapter_has_proj); });
    step([&] { return r.str("stt.frontend.type", hp.frontend_type); });
    step([&] { return r.u32("stt.frontend.sample_rate", hp.sample_rate); });
    step([&] { return r.opt_bool("stt.capability.lang_detect", false, hp.lang_detect); });
    step([&] { return r.opt_bool("stt.capability.translate", false, hp.translate); });
    step([&] { return r.opt_bool("stt.capability.timestamps", false, hp.timestamps); });
    step([&] { return r.opt_bool("stt.capability.streaming", true, hp.streaming); });
    return st;
}

// Returns at the first failed test, so the order of the tests decides which message a file with
// several faults gives. The positivity tests come first because later ones multiply these values
// or convert them to unsigned.
int check(const MoonshineStreamingHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim})) {
        return reject_file("moonshine_streaming: encoder hparams must be positive");
    }
    // The encoder may be wider than its heads together: a d_model of 320 with 8 heads of 32 (256)
    // passes. The product is taken in 64 bits, since 65536 * 65536 would wrap to 0 in 32 bits and
    // slip through.
    if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim) {
        return reject_file("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                           hp.enc_n_heads, hp.enc_head_dim);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim, hp.dec_ffn_dim,
                       hp.max_position, hp.vocab_size})) {
        return reject_file("moonshine_streaming: decoder hparams must be positive");
    }
    // Stricter than the encoder's test: the decoder's heads must fill its width exactly, so 8
    // heads of 32 need a d_model of 256 and nothing wider.
    if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim) {
        return reject_file("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                           hp.dec_n_heads, hp.dec_head_dim);
    }
    if (hp.enc_activation != "gelu") {
        return reject_file("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                           hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return reject_file("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                           hp.dec_activation.c_str());
    }
    if (hp.tie_word_embeddings) {
        return reject_file("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries "
                           "a separate proj_out.weight)");
    }
    if (hp.attention_bias) return reject_file("moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range so that NaN is rejected too: both comparisons are false for NaN,
    // which makes the negation true. A factor of exactly 1 is accepted, 0 is not.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return reject_file("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                           static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return reject_file("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                           hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000) {
        return reject_file("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    if (hp.frame_len <= 0) return reject_file("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // Two values per layer, so 6 layers need exactly 12. The layer count is known to be positive
    // here; a negative one would turn into a huge unsigned number in the cast.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
        return reject_file("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                           hp.sliding_windows.size(), hp.enc_n_layers);
    }
    if (hp.encoder_hidden_size != hp.enc_d_model) {
        return reject_file("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                           hp.encoder_hidden_size, hp.enc_d_model);
    }
    // Zero is a valid id; -1 is the initial value of all four fields. Only the lower bound is
    // tested here, and the upper bound of the start and end ids follows in
    // check_ids_windows_and_frames.
    if (hp.bos_id < 0 || hp.eos_id < 0 || hp.pad_id < 0 || hp.decoder_start_id < 0) {
        return reject_file("moonshine_streaming: special token IDs must be set");
    }
    return TRANSCRIBE_OK;
}

// Values the checks above let through but the engine cannot use safely. The start id feeds the
// embedding gather and the end id is compared with argmax results, so both must name a row of the
// table. A window whose left side is below 1 leaves the last frame (and with a small right side every
// frame) without a visible key: its softmax row is NaN, and the NaN spreads through the convolutions
// and later layers. Window values beyond the frame limit mean nothing and would let the summed
// contexts overflow. One encoder frame is 4 * frame_len samples, which must fit 32 bits.
int check_ids_windows_and_frames(const MoonshineStreamingHParams &hp) {
    const struct {
        const char *key;
        int32_t id;
    } ids[] = {{"stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_id},
               {"stt.moonshine_streaming.eos_token_id", hp.eos_id}};
    // The ids are already known to be non-negative, so this upper bound completes the range [0,
    // vocab_size). With a vocabulary of 32768 the largest accepted id is 32767.
    for (const auto &t : ids) {
        if (t.id >= hp.vocab_size) {
            return reject_file("moonshine_streaming: %s=%d is not below stt.moonshine_streaming.decoder.vocab_size=%d",
                               t.key, t.id, hp.vocab_size);
        }
    }
    // Covers left and right sides alike and lets 0 pass for both. A right side of 0 is legitimate
    // and, like 1, means that no later frame is seen; a left side of 0 is caught by the next loop.
    for (size_t i = 0; i < hp.sliding_windows.size(); ++i) {
        const int32_t v = hp.sliding_windows[i];
        if (v < 0 || v > hp.max_position) {
            return reject_file("moonshine_streaming: encoder.sliding_windows[%zu]=%d is outside [0, "
                               "max_position_embeddings=%d]",
                               i, v, hp.max_position);
        }
    }
    // Visits the left sides only, two entries at a time, so l / 2 is the layer number: index 4
    // belongs to layer 2. A left side of 1 is the smallest that works, because the frame then
    // still sees itself (distance 0 < 1).
    for (size_t l = 0; l + 1 < hp.sliding_windows.size(); l += 2) {
        if (hp.sliding_windows[l] < 1) {
            return reject_file("moonshine_streaming: encoder layer %zu window (left %d, right %d) leaves a frame "
                               "without a visible key",
                               l / 2, hp.sliding_windows[l], hp.sliding_windows[l + 1]);
        }
    }
    // Dividing the limit keeps the test itself from overflowing. The largest accepted value is
    // 536870911, and four times that is 2147483644, just inside the range.
    if (hp.frame_len > INT32_MAX / 4) {
        return reject_file("moonshine_streaming: encoder frame_len=%d is too large (4 * frame_len must fit 32 bits)",
                           hp.frame_len);
    }
    return TRANSCRIBE_OK;
}

// `side` is 0 for the left values and 1 for the right ones, and the stride of 2 stays on that
// side. Each layer adds its window less one, because a window of w reaches w - 1 frames away: (16,
// 4) and (16, 4) give 30 on the left and 6 on the right. The max makes a window of 0 count as 0
// instead of -1.
int64_t context_sum(const MoonshineStreamingHParams &hp, size_t side) {
    int64_t sum = 0;
    for (size_t i = side; i < hp.sliding_windows.size(); i += 2) sum += std::max<int64_t>(hp.sliding_windows[i] - 1, 0);
    return sum;
}

// Only the upper end needs a limit, since context_sum adds no negative terms.
int32_t clamped(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); }

} // namespace

// The order matters: the id and window checks rely on the signs and the list length that check()
// has established. On failure the first non-zero status is returned and hp stays as far filled as
// the reading got, so it must not be used then.
int read_moonshine_streaming_hparams(const gguf_context *ctx, MoonshineStreamingHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = read_keys(ctx, hp)) return st;
    if (int st = check(hp)) return st;
    if (int st = check_ids_windows_and_frames(hp)) return st;
    return moonshine::check_rotary_and_padding(kTag, "stt.moonshine_streaming", hp.partial_rotary_factor,
                                               hp.pad_head_dim_to, {hp.dec_head_dim});
}

int adapter_max_frames(const MoonshineStreamingHParams &hp) { return hp.max_position; }

// At 16 samples per ms, an encoder frame of 4 * frame_len samples lasts frame_len / 4 ms. With
// frame_len 80 and 4096 positions that is 20 ms a frame and 81920 ms in all; the second term, 250
// ms a frame, takes over once frame_len exceeds 1000. P is 64-bit, so the product cannot overflow,
// and multiplying before dividing keeps the fraction of a frame_len that is not a multiple of 4.
int64_t moonshine_streaming_max_audio_ms(const MoonshineStreamingHParams &hp) {
    if (hp.max_position <= 0 || hp.frame_len <= 0) return 0;
    const int64_t P = hp.max_position;
    return std::min(P * hp.frame_len / 4, P * 250);
}

// The reach adds up over the layers, because each one attends to outputs of the layer below that
// already depend on their own neighbours.
int32_t left_context_frames(const MoonshineStreamingHParams &hp) { return clamped(context_sum(hp, 0)); }

// The number of later frames that can still change a frame's encoding through attention, which is
// how long a stream has to wait before that frame is final.
int32_t right_context_frames(const MoonshineStreamingHParams &hp) { return clamped(context_sum(hp, 1)); }

} // namespace transcribe::moonshine_streaming
