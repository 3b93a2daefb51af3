// The qwen3_asr model: its keys and their checks, the tensor table, the capabilities and context
// limits it publishes, and the load and session hooks.
#include "arch/qwen3_asr/model.h"
#include "arch/qwen3_asr/run.h"

#include <cinttypes>
#include <functional>
#include <cstdio>
#include <limits>

#include "blocks/causal_lm_decode.h"
#include "blocks/encdec_load.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::qwen3_asr {

namespace {

// Passed to the shared loaders and checkers so that their messages name this family.
constexpr const char *kTag = "qwen3_asr";

// Leaves the enclosing function or lambda with the status as soon as a step returns nonzero, which
// relies on TRANSCRIBE_OK being 0. Inside the lambdas of load_header it returns from the lambda,
// not from load_header. The do/while form makes it one statement, so it still needs its semicolon
// and can stand under an if.
#define QWEN_TRY(expr)                    \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// The three trailing optional integers: absent keeps the default, another type is refused.
int read_optional_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
    case KV_ABSENT: return TRANSCRIBE_OK;
    // The field is signed, so a stored value above 2147483647 turns negative here: 4294967295
    // becomes -1.
    case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_OK;
    default: return reject_file("qwen3_asr: \"%s\" has wrong type", key);
    }
}

// Stops at the first key that fails, leaving the fields read before it already written in hp.
// Nothing is judged here beyond what the reader itself refuses; the relations between the sizes
// are tested by check_model_shape and check_graph_inputs once the three key groups are in.
int read_encoder_keys(const KeyReader &r, QwenAsrHParams &hp) {
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.n_layers", hp.enc_n_layers));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.d_model", hp.enc_d_model));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.n_heads", hp.enc_n_heads));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.ffn_dim", hp.enc_ffn_dim));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.num_mel_bins", hp.enc_num_mel_bins));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.downsample_hidden", hp.enc_downsample_hidden));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.output_dim", hp.enc_output_dim));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.max_source_positions", hp.enc_max_source_positions));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.n_window", hp.enc_n_window));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.n_window_infer", hp.enc_n_window_infer));
    QWEN_TRY(r.u32("stt.qwen3_asr.encoder.conv_chunksize", hp.enc_conv_chunksize));
    return r.str("stt.qwen3_asr.encoder.activation", hp.enc_activation);
}

int read_decoder_keys(const KeyReader &r, QwenAsrHParams &hp) {
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.n_layers", hp.dec_n_layers));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.hidden_size", hp.dec_hidden));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.intermediate_size", hp.dec_intermediate));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.n_heads", hp.dec_n_heads));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.n_kv_heads", hp.dec_n_kv_heads));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.head_dim", hp.dec_head_dim));
    QWEN_TRY(r.str("stt.qwen3_asr.decoder.hidden_act", hp.dec_hidden_act));
    QWEN_TRY(r.f32("stt.qwen3_asr.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    QWEN_TRY(r.f32("stt.qwen3_asr.decoder.rope_theta", hp.dec_rope_theta));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.rope_mrope_section_t", hp.dec_rope_mrope_section_t));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.rope_mrope_section_h", hp.dec_rope_mrope_section_h));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.rope_mrope_section_w", hp.dec_rope_mrope_section_w));
    // This flag and tie_word_embeddings default to true, the one value check_model_shape accepts.
    // A file without the keys therefore loads, while one that states false is refused.
    QWEN_TRY(r.opt_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", true, hp.dec_rope_mrope_interleaved));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    QWEN_TRY(r.opt_bool("stt.qwen3_asr.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings));
    QWEN_TRY(r.u32("stt.qwen3_asr.decoder.vocab_size", hp.dec_vocab_size));
    QWEN_TRY(r.u32("stt.qwen3_asr.audio_token_id", hp.audio_token_id));
    QWEN_TRY(r.u32("stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id));
    return r.u32("stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id);
}

// The string, size and float keys up to f_max are read as required ones. From pad_mode on the keys
// are optional, and the fallbacks given here match the initial values in QwenAsrHParams, so both
// places have to change together.
int read_frontend_keys(const KeyReader &r, QwenAsrHParams &hp) {
    QWEN_TRY(r.str("stt.frontend.type", hp.frontend_type));
    QWEN_TRY(r.u32("stt.frontend.num_mels", hp.frontend_num_mels));
    QWEN_TRY(r.u32("stt.frontend.sample_rate", hp.frontend_sample_rate));
    QWEN_TRY(r.u32("stt.frontend.n_fft", hp.frontend_n_fft));
    QWEN_TRY(r.u32("stt.frontend.win_length", hp.frontend_win_length));
    QWEN_TRY(r.u32("stt.frontend.hop_length", hp.frontend_hop_length));
    QWEN_TRY(r.str("stt.frontend.window", hp.frontend_window));
    QWEN_TRY(r.str("stt.frontend.normalize", hp.frontend_normalize));
    QWEN_TRY(r.f32("stt.frontend.dither", hp.frontend_dither));
    QWEN_TRY(r.f32("stt.frontend.pre_emphasis", hp.frontend_pre_emphasis));
    QWEN_TRY(r.f32("stt.frontend.f_min", hp.frontend_f_min));
    QWEN_TRY(r.f32("stt.frontend.f_max", hp.frontend_f_max));
    QWEN_TRY(read_optional_string_kv(r.ctx, "stt.frontend.pad_mode", kTag, "reflect", hp.frontend_pad_mode));
    QWEN_TRY(read_optional_string_kv(r.ctx, "stt.frontend.mel_norm", kTag, "slaney", hp.frontend_mel_norm));
    QWEN_TRY(r.opt_bool("stt.frontend.center", true, hp.frontend_center));
    QWEN_TRY(read_optional_u32(r.ctx, "stt.frontend.chunk_length", hp.frontend_chunk_length));
    QWEN_TRY(read_optional_u32(r.ctx, "stt.frontend.n_samples", hp.frontend_n_samples));
    return read_optional_u32(r.ctx, "stt.frontend.nb_max_frames", hp.frontend_nb_max_frames);
}

// Halves three times, rounding up each time, which is the size left along one axis after three
// stride-2 convolutions. 128 gives 64, 32, 16; 100 gives 50, 25, 13. The subsampler's output width
// is derived from it, both in the size check and in the expected shape of enc.conv_out.weight.
int64_t ceil3(int64_t x) { return (((x + 1) / 2 + 1) / 2 + 1) / 2; }

// Tests the sizes against each other and refuses variants the graphs are not built for. The
// positivity tests come before the remainders because n_heads and n_kv_heads are divisors there,
// and a zero would be a division by zero.
int check_model_shape(const QwenAsrHParams &hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_num_mel_bins,
                       hp.enc_downsample_hidden, hp.enc_output_dim})) {
        return reject_file("qwen3_asr: encoder hparams must be positive");
    }
    // Attention splits d_model evenly over the heads: 896 with 14 heads gives 64 per head, while
    // 900 with 14 heads is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate})) {
        return reject_file("qwen3_asr: decoder hparams must be positive");
    }
    // Key/value heads are shared by equal groups of query heads, so 16 heads with 8 key/value
    // heads makes groups of 2, and 16 with 6 is refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    // Silu and swish are two names for the same function, so either spelling selects the same
    // graph.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return reject_file("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)",
                           hp.dec_hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return reject_file("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    if (hp.frontend_type != "mel") {
        return reject_file("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    // The decoder binding looks up no separate output matrix: token_embd serves as both the input
    // table and the output head. A file with an untied head would have a tensor that nothing here
    // binds.
    if (!hp.dec_tie_word_embeddings) {
        return reject_file("qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes "
                           "tied lm_head)");
    }
    // Summed in 64 bits so that three large sections cannot overflow before the comparison. A
    // head_dim of 128 needs a sum of 64, for example 24 + 20 + 20. The halving rounds down, so an
    // odd head_dim such as 129 can pass here, and it is check_graph_inputs that refuses it.
    const int64_t sections = int64_t{hp.dec_rope_mrope_section_t} + hp.dec_rope_mrope_section_h +
                             hp.dec_rope_mrope_section_w;
    if (sections != hp.dec_head_dim / 2) {
        return reject_file("qwen3_asr: mrope_section t+h+w (%" PRId64 ") != head_dim/2 (%d); single-modality RoPE "
                           "reduction no longer valid",
                           sections, hp.dec_head_dim / 2);
    }
    if (!hp.dec_rope_mrope_interleaved) {
        return reject_file("qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes "
                           "the interleaved MRoPE layout");
    }
    if (hp.enc_output_dim != hp.dec_hidden) {
        return reject_file("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                           hp.enc_output_dim, hp.dec_hidden);
    }
    return TRANSCRIBE_OK;
}

// What the graphs need beyond the checks above: every prompt id goes through the embedding lookup,
// which aborts on an id outside the table; the rotary embedding rotates pairs and aborts on an odd
// width; the chunk packing reads the front end's bands while the subsampler reads the encoder's; the
// segment times divide by the sample rate; the chunk sizes are int-sized everywhere they are used.
int check_graph_inputs(const QwenAsrHParams &hp) {
    if (hp.dec_vocab_size < 1) return reject_file("qwen3_asr: decoder vocab_size must be positive");
    const struct {
        const char *name;
        int32_t id;
    } ids[] = {{"audio_token_id", hp.audio_token_id},
               {"audio_start_token_id", hp.audio_start_token_id},
               {"audio_end_token_id", hp.audio_end_token_id}};
    for (const auto &id : ids) {
        // Ids are zero-based, so with a vocab_size of 1000 the id 999 passes and 1000 is refused.
        if (id.id < 0 || id.id >= hp.dec_vocab_size) {
            return reject_file("qwen3_asr: %s (%d) outside the vocabulary (vocab_size %d)", id.name, id.id,
                               hp.dec_vocab_size);
        }
    }
    if (hp.dec_head_dim % 2 != 0) {
        return reject_file("qwen3_asr: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
    }
    if (hp.frontend_num_mels != hp.enc_num_mel_bins) {
        return reject_file("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend_num_mels,
                           hp.enc_num_mel_bins);
    }
    if (hp.frontend_sample_rate < 1) return reject_file("qwen3_asr: frontend sample_rate must be positive");
    // A chunk is two windows of mel frames, so n_window 50 gives 100 frames. Going through
    // uint32_t reads a negative field as the large unsigned number with the same bits, so it fails
    // the limit below instead of slipping under it as a negative size.
    const int64_t chunk = 2 * int64_t{static_cast<uint32_t>(hp.enc_n_window)};
    const int64_t limit = std::numeric_limits<int32_t>::max();
    // The order matters: once chunk is known to fit 31 bits, its product with the bin count fits
    // in int64_t. The second test bounds the values in one chunk (100 frames by 128 bins is
    // 12800), the third the flattened convolution width (480 channels by 16 remaining bins is
    // 7680).
    if (chunk > limit || chunk * hp.enc_num_mel_bins > limit ||
        int64_t{hp.enc_downsample_hidden} * ceil3(hp.enc_num_mel_bins) > limit) {
        return reject_file("qwen3_asr: encoder n_window (%u) gives chunks too large (num_mel_bins %d, "
                           "downsample_hidden %d)",
                           static_cast<uint32_t>(hp.enc_n_window), hp.enc_num_mel_bins, hp.enc_downsample_hidden);
    }
    return TRANSCRIBE_OK;
}

// Turns the checked sizes into the limits callers see. It needs m.hp filled, so load_header calls
// it after read_qwen3_asr_hparams.
void publish_limits(QwenAsrModel &m) {
    const QwenAsrHParams &hp = m.hp;
    m.caps.max_audio_ms = static_cast<int64_t>(max_audio_ms(hp));
    // With any of these sizes below 1, max_audio_ms has already given 0 and the context fields
    // below keep the values they had, so ctx_limits_known is not set here. The test also keeps the
    // division by the sample rate from meeting a zero.
    if (hp.dec_max_position_embeddings < 1 || hp.frontend_hop_length < 1 || hp.frontend_sample_rate < 1) return;
    m.ctx_limits_known = true;
    m.max_audio_fixed = false;
    m.max_n_ctx = hp.dec_max_position_embeddings;
    m.ctx_prompt_reserve = k_prompt_reserve;
    m.ctx_output_reserve = k_output_reserve;
    // One decoder position holds one audio embedding, which covers 8 mel frames after the three
    // halvings. With a hop of 160 at 16000 Hz that is 160 * 8 * 1000 / 16000 = 80 ms. The factor 8
    // has to agree with ceil3 and with the 8000 in max_audio_ms.
    m.ms_per_ctx_position = double(hp.frontend_hop_length) * 8.0 * 1000.0 / double(hp.frontend_sample_rate);
    // Counts elements, not bytes; the final 2 stands for keys plus values. With 8 key/value heads
    // of 128 over 28 layers it is 8 * 128 * 28 * 2 = 57344 per position. The first factor is
    // widened so that the whole product is computed in 64 bits.
    m.kv_elems_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2;
}

// Looks up one tensor by name with its allowed types and exact shape. The callers take a null
// result as failure and turn it into TRANSCRIBE_ERR_GGUF. Shapes follow the ggml order,
// fastest-varying dimension first, so a matrix from n0 inputs to n1 outputs is {n0, n1}.
ggml_tensor *bind(ggml_context *ctx, const std::string &name, const std::vector<ggml_type> &types,
                  const std::vector<int64_t> &ne) {
    return weights::find_tensor(ctx, name.c_str(), types, ne, kTag);
}

// Norms and biases must be F32 and convolution kernels may also be F16, while the other matrices
// take the wider list from weights::matrix_types().
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kF32F16 = {GGML_TYPE_F32, GGML_TYPE_F16};

// The format must hold exactly one %d, which receives the layer index. A result longer than 127
// characters would be cut and the lookup would then search for the wrong name.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Binds the encoder in the order subsampler, blocks, final norm and projections, and gives up at
// the first tensor that cannot be bound. Earlier fields of w stay set on failure, so w is usable
// only after TRANSCRIBE_OK.
int bind_encoder(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t d = hp.enc_d_model, c = hp.enc_downsample_hidden, F = hp.enc_ffn_dim;
    w.conv0_w = bind(ctx, "enc.conv.0.weight", kF32F16, {3, 3, 1, c});
    // Each lookup runs only if the one before it succeeded, so a failure leaves the rest of the
    // chain null and the single test on conv_out_w covers all seven tensors. A tensor added to the
    // chain has to be linked in the same way.
    w.conv0_b = w.conv0_w ? bind(ctx, "enc.conv.0.bias", kF32, {c}) : nullptr;
    w.conv1_w = w.conv0_b ? bind(ctx, "enc.conv.1.weight", kF32F16, {3, 3, c, c}) : nullptr;
    w.conv1_b = w.conv1_w ? bind(ctx, "enc.conv.1.bias", kF32, {c}) : nullptr;
    w.conv2_w = w.conv1_b ? bind(ctx, "enc.conv.2.weight", kF32F16, {3, 3, c, c}) : nullptr;
    w.conv2_b = w.conv2_w ? bind(ctx, "enc.conv.2.bias", kF32, {c}) : nullptr;
    // The input width is the channel count times the mel bins left after subsampling: with 128
    // bins and c = 480 it is 480 * 16 = 7680.
    w.conv_out_w = w.conv2_b ? bind(ctx, "enc.conv_out.weight", mat, {c * ceil3(hp.enc_num_mel_bins), d}) : nullptr;
    if (w.conv_out_w == nullptr) return TRANSCRIBE_ERR_GGUF;
    // Binding into the same weights again replaces the blocks instead of appending a second set.
    w.enc_blocks.clear();
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        QwenAsrEncBlock b;
        const auto f32 = [&](const char *f, int64_t n) { return bind(ctx, indexed(f, i), kF32, {n}); };
        const auto m = [&](const char *f, int64_t n0, int64_t n1) { return bind(ctx, indexed(f, i), mat, {n0, n1}); };
        // slots and binders are paired by index: entry k of binders fills entry k of slots. A new
        // tensor needs an entry at the same place in both lists, or later tensors land in the
        // wrong fields, and two that share a shape, such as q and k, would be swapped without any
        // error.
        ggml_tensor **slots[] = {&b.norm_attn_w, &b.norm_attn_b, &b.q_w, &b.q_b, &b.k_w, &b.k_b, &b.v_w, &b.v_b,
                                 &b.out_w, &b.out_b, &b.norm_ffn_w, &b.norm_ffn_b, &b.fc1_w, &b.fc1_b, &b.fc2_w,
                                 &b.fc2_b};
        // The lookups are wrapped in functions so that they run one by one in the loop below,
        // which can then stop at the first failure. They capture the loop variables by reference
        // and must not outlive this iteration.
        const std::function<ggml_tensor *()> binders[] = {
            [&] { return f32("enc.blocks.%d.norm_attn.weight", d); },
            [&] { return f32("enc.blocks.%d.norm_attn.bias", d); },
            [&] { return m("enc.blocks.%d.attn.q.weight", d, d); },
            [&] { return f32("enc.blocks.%d.attn.q.bias", d); },
            [&] { return m("enc.blocks.%d.attn.k.weight", d, d); },
            [&] { return f32("enc.blocks.%d.attn.k.bias", d); },
            [&] { return m("enc.blocks.%d.attn.v.weight", d, d); },
            [&] { return f32("enc.blocks.%d.attn.v.bias", d); },
            [&] { return m("enc.blocks.%d.attn.out.weight", d, d); },
            [&] { return f32("enc.blocks.%d.attn.out.bias", d); },
            [&] { return f32("enc.blocks.%d.norm_ffn.weight", d); },
            [&] { return f32("enc.blocks.%d.norm_ffn.bias", d); },
            [&] { return m("enc.blocks.%d.ffn.fc1.weight", d, F); },
            [&] { return f32("enc.blocks.%d.ffn.fc1.bias", F); },
            [&] { return m("enc.blocks.%d.ffn.fc2.weight", F, d); },
            [&] { return f32("enc.blocks.%d.ffn.fc2.bias", d); },
        };
        // The bound comes from slots alone, so a shorter binders list would be read past its end.
        for (size_t k = 0; k < std::size(slots); ++k) {
            *slots[k] = binders[k]();
            if (*slots[k] == nullptr) return TRANSCRIBE_ERR_GGUF;
        }
        w.enc_blocks.push_back(b);
    }
    const int64_t out = hp.enc_output_dim;
    w.ln_post_w = bind(ctx, "enc.ln_post.weight", kF32, {d});
    w.ln_post_b = w.ln_post_w ? bind(ctx, "enc.ln_post.bias", kF32, {d}) : nullptr;
    w.proj1_w = w.ln_post_b ? bind(ctx, "enc.proj1.weight", mat, {d, d}) : nullptr;
    w.proj1_b = w.proj1_w ? bind(ctx, "enc.proj1.bias", kF32, {d}) : nullptr;
    // The last projection goes from d_model to enc_output_dim, which check_model_shape has matched
    // to the decoder's hidden size so that audio embeddings can take the place of token
    // embeddings.
    w.proj2_w = w.proj1_b ? bind(ctx, "enc.proj2.weight", mat, {d, out}) : nullptr;
    w.proj2_b = w.proj2_w ? bind(ctx, "enc.proj2.bias", kF32, {out}) : nullptr;
    return w.proj2_b ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Follows the same paired-list scheme as bind_encoder, with the same rule that both lists keep one
// order. The token embedding is not bound here but just before, in build_qwen3_asr_weights.
int bind_decoder(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, hd = hp.dec_head_dim;
    // Attention widths come from head_dim and need not equal the hidden size: 16 heads of 128 give
    // a q_width of 2048 even when H is 1024, and 8 key/value heads give a kv_width of 1024. The o
    // matrix brings q_width back to H.
    const int64_t q_width = int64_t{hp.dec_n_heads} * hd, kv_width = int64_t{hp.dec_n_kv_heads} * hd;
    w.dec_blocks.clear();
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        QwenAsrDecBlock b;
        const auto f32 = [&](const char *f, int64_t n) { return bind(ctx, indexed(f, i), kF32, {n}); };
        const auto m = [&](const char *f, int64_t n0, int64_t n1) { return bind(ctx, indexed(f, i), mat, {n0, n1}); };
        ggml_tensor **slots[] = {&b.norm_attn, &b.norm_ffn, &b.q,    &b.k,  &b.v,   &b.o,
                                 &b.q_norm,    &b.k_norm,   &b.gate, &b.up, &b.down};
        const std::function<ggml_tensor *()> binders[] = {
            [&] { return f32("dec.blocks.%d.norm_attn.weight", H); },
            [&] { return f32("dec.blocks.%d.norm_ffn.weight", H); },
            [&] { return m("dec.blocks.%d.attn.q.weight", H, q_width); },
            [&] { return m("dec.blocks.%d.attn.k.weight", H, kv_width); },
            [&] { return m("dec.blocks.%d.attn.v.weight", H, kv_width); },
            [&] { return m("dec.blocks.%d.attn.o.weight", q_width, H); },
            [&] { return f32("dec.blocks.%d.attn.q_norm.weight", hd); },
            [&] { return f32("dec.blocks.%d.attn.k_norm.weight", hd); },
            [&] { return m("dec.blocks.%d.ffn.gate.weight", H, I); },
            [&] { return m("dec.blocks.%d.ffn.up.weight", H, I); },
            [&] { return m("dec.blocks.%d.ffn.down.weight", I, H); },
        };
        for (size_t k = 0; k < std::size(slots); ++k) {
            *slots[k] = binders[k]();
            if (*slots[k] == nullptr) return TRANSCRIBE_ERR_GGUF;
        }
        // pack_decoder_gate_up later hands these two matrices over as a pair, so a layer that
        // stores them in different types is refused while its index is still at hand.
        if (b.gate->type != b.up->type) {
            return reject_file("qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                               static_cast<int>(b.gate->type), static_cast<int>(b.up->type));
        }
        w.dec_blocks.push_back(b);
    }
    w.output_norm = bind(ctx, "dec.output_norm.weight", kF32, {H});
    return w.output_norm ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Each entry carries the address of the gate_up field inside its block, which the packing fills
// in. dec_blocks must therefore be complete and must not be resized while entries is in use. It
// also needs the gate and up pointers from bind_decoder and the primary backend from the plan. On
// failure the partly built handles are freed at once.
int pack_decoder_gate_up(QwenAsrModel &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(m.w.dec_blocks.size());
    for (QwenAsrDecBlock &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st = causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate, entries, m.packed,
                                           kTag);
    if (st != 0) m.packed.free();
    return st;
}

} // namespace

// The bounds of this family's numeric keys, held once the header is read and checked (the shared front-end
// keys, epsilons and token ids have theirs in core/key_limits).
constexpr KeyLimit kKeyLimits[] = {
    // Half the mel frames of one encoder chunk (50 in real files): the chunk is padded to its full
    // width, so the encoder's memory grows with it. 0 loads, and every run then finds no chunk.
    {"stt.qwen3_asr.encoder.n_window", 0, 1024},
    // Read and used for nothing, or only checked against the head width.
    unused_key("stt.qwen3_asr.encoder.max_source_positions"),
    unused_key("stt.qwen3_asr.encoder.n_window_infer"),
    unused_key("stt.qwen3_asr.encoder.conv_chunksize"),
    unused_key("stt.frontend.chunk_length"),
    unused_key("stt.frontend.n_samples"),
    unused_key("stt.frontend.nb_max_frames"),
    checked_by_family("stt.qwen3_asr.decoder.rope_mrope_section_t"),
    checked_by_family("stt.qwen3_asr.decoder.rope_mrope_section_h"),
    checked_by_family("stt.qwen3_asr.decoder.rope_mrope_section_w"),
};

namespace {

// What the keys add up to beyond their own bounds: the front end's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The cast relies on this hook being reached through the arch table below, whose models are
    // created by load_header as QwenAsrModel.
    const auto &hp = static_cast<const QwenAsrModel &>(*model).hp;
    return check_mel_cost(kTag, mel_config_of(hp));
}

} // namespace

// The address of this object also serves as the family's identity: load_weights and init_context
// compare model->arch with it before they cast the model down.
const Arch arch = {
    .name = "qwen3_asr",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

// Sets capabilities that do not depend on the file's keys. The feature bits are added with OR, so
// bits set earlier survive.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.features |= 0x188;
}

// 304 is k_prompt_reserve + k_output_reserve (48 + 256), so changing either constant means
// changing both numbers here. What remains is positions for audio, at 8 hops each: with P = 305,
// hop 160 and 16000 Hz, one position gives 160 * 1 * 8000 / 16000 = 80 ms. Dividing last keeps the
// rounding loss below one millisecond.
uint64_t max_audio_ms(const QwenAsrHParams &hp) {
    const int32_t P = hp.dec_max_position_embeddings;
    if (P < 305 || hp.frontend_hop_length < 1 || hp.frontend_sample_rate < 1) return 0;
    return uint64_t(uint32_t(hp.frontend_hop_length)) * uint64_t(P - 304) * 8000u /
           uint64_t(uint32_t(hp.frontend_sample_rate));
}

// Reads the three key groups first, because the checks compare values across them, such as the mel
// count of the front end with that of the encoder. check_graph_inputs runs last and relies on the
// positive sizes that check_model_shape has established.
int read_qwen3_asr_hparams(const gguf_context *ctx, QwenAsrHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    QWEN_TRY(read_encoder_keys(r, hp));
    QWEN_TRY(read_decoder_keys(r, hp));
    QWEN_TRY(read_frontend_keys(r, hp));
    QWEN_TRY(check_model_shape(hp));
    return check_graph_inputs(hp);
}

// Expects hp to have passed read_qwen3_asr_hparams, since the expected shapes are computed from it
// without further checks. The tensor pointers stored in w belong to ctx and are valid only as long
// as it lives.
int build_qwen3_asr_weights(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    QWEN_TRY(bind_encoder(ctx, hp, w));
    QWEN_TRY(causal_lm::bind_tied_embedding(ctx, hp.dec_hidden, hp.dec_vocab_size, kTag, w.token_embd));
    return bind_decoder(ctx, hp, w);
}

// The weights and the packed matrices go before the plan, because packed was created on
// plan.primary and a buffer must not outlive its backend. primary_backend is cleared so that no
// handle to a released backend remains when the base destructor runs.
QwenAsrModel::~QwenAsrModel() {
    release_context(weight_ctx);
    storage.reset();
    packed.free();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

QwenAsrSession::~QwenAsrSession() {
    kv_cache.free();
    kv_cache_batched.free();
    release_scratch();
}

// Fills everything that needs only the file's header; the tensors follow in load_weights. The
// steps of the second lambda depend on each other: publish_limits and read_tokenizer_facts both
// use sizes that read_qwen3_asr_hparams has just stored in m.hp.
int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<QwenAsrModel>(
        loader, arch, k_default_variant,
        [](transcribe_model &m) {
            apply_family_invariants(m);
            m.caps.streaming = 0;
            m.caps.lang_detect = 0;
        },
        [&loader](QwenAsrModel &m) {
            QWEN_TRY(causal_lm::read_chat_layout(loader.gguf, m.vocab, kTag, m.chat_template, m.chat));
            QWEN_TRY(read_qwen3_asr_hparams(loader.gguf, m.hp));
            publish_limits(m);
            return causal_lm::read_tokenizer_facts(m.vocab, m.hp.dec_vocab_size, kTag, m.hp.tokenizer_vocab,
                                                   m.hp.bos_token_id, m.hp.eos_token_id);
        },
        out);
}

int load_weights(Loader &loader, const transcribe_model_load_params *params, transcribe_model *model) {
    // Comparing the arch address proves the model belongs to this family, which makes the
    // static_cast below valid.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<QwenAsrModel &>(*model);
    // The mel front end is set up before the tensors, so a failure there ends the load before any
    // weights are read.
    QWEN_TRY(load_mel_frontend(loader.gguf, m.path, mel_config_of(m.hp), false, kTag, m.mel));
    const auto bind_all = [&m](ggml_context *ctx) { return build_qwen3_asr_weights(ctx, m.hp, m.w); };
    // Packing needs the gate and up pointers that bind_all stores in m.w, so it is passed as a
    // separate later step. Both lambdas hold m by reference.
    const auto prepare = [&m] { return pack_decoder_gate_up(m); };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind_all, prepare);
}

// The session stays in the unique_ptr until it is fully opened, so the error path destroys it
// together with its caches. *out is written only on success, and the caller then owns the session,
// which keeps a plain pointer to the model and must not outlive it.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &m = static_cast<QwenAsrModel &>(*model);
    auto s = std::make_unique<QwenAsrSession>();
    s->model = model;
    // The cache is opened with k_session_kv_positions (2048) positions, not with the model's full
    // context. The error text below spells out the same number and has to follow the constant.
    const causal_lm::DecoderSessionShape shape{m.plan.primary, k_session_kv_positions, m.hp.dec_n_kv_heads,
                                               m.hp.dec_head_dim, m.hp.dec_n_layers};
    if (!causal_lm::open_decoder_session(*s, *params, shape, s->kv_cache, s->flash_enc, s->flash_dec)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "qwen3_asr init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                "layers) — out of memory.",
                m.hp.dec_n_kv_heads, m.hp.dec_head_dim, m.hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::qwen3_asr
