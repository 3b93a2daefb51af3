// The funasr_nano model: its keys and their checks, the tensor table, the capabilities and context
// limits it publishes, and the load and session hooks.
#include "arch/funasr_nano/model.h"
#include "arch/funasr_nano/run.h"

#include <cstdio>
#include <functional>
#include <new>

#include "blocks/encdec_load.h"
#include "core/load_cost.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/scratch.h"
#include "gguf.h"

namespace transcribe::funasr_nano {

namespace {

constexpr const char *kTag = "funasr_nano";

// Evaluates the expression once and returns its status from the enclosing function or lambda if it
// is not zero. The do/while form makes it a single statement, so it also works under an unbraced
// if.
#define FUNASR_TRY(expr)                  \
    do {                                  \
        if (int st_ = (expr)) return st_; \
    } while (0)

// Reading stops at the first key that fails, leaving later fields as they were. Values are only
// stored here; their ranges and how they fit together are checked once all four groups have been
// read.
int read_encoder_keys(const KeyReader &r, FunAsrNanoHParams &hp) {
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.n_blocks", hp.enc_n_blocks));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.tp_blocks", hp.enc_tp_blocks));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.d_model", hp.enc_d_model));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.d_input", hp.enc_d_input));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.n_heads", hp.enc_n_heads));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.d_ff", hp.enc_d_ff));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.kernel_size", hp.enc_kernel_size));
    FUNASR_TRY(r.u32("stt.funasr_nano.encoder.sanm_shift", hp.enc_sanm_shift));
    FUNASR_TRY(r.str("stt.funasr_nano.encoder.attention_type", hp.enc_attention_type));
    return r.opt_bool("stt.funasr_nano.encoder.normalize_before", true, hp.enc_normalize_before);
}

// use_low_frame_rate may be absent and then counts as true, which multiplies the audio time per
// context position by 8 in publish_limits and funasr_nano_max_audio_ms.
int read_adaptor_keys(const KeyReader &r, FunAsrNanoHParams &hp) {
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.n_blocks", hp.adaptor_n_blocks));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.encoder_dim", hp.adaptor_encoder_dim));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.llm_dim", hp.adaptor_llm_dim));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.pre_ffn_dim", hp.adaptor_pre_ffn_dim));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.block_ffn_dim", hp.adaptor_block_ffn_dim));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.n_heads", hp.adaptor_n_heads));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.d_head", hp.adaptor_d_head));
    FUNASR_TRY(r.f32("stt.funasr_nano.adaptor.layer_norm_eps", hp.adaptor_layer_norm_eps));
    FUNASR_TRY(r.str("stt.funasr_nano.adaptor.activation", hp.adaptor_activation));
    FUNASR_TRY(r.u32("stt.funasr_nano.adaptor.downsample_rate", hp.adaptor_downsample_rate));
    return r.opt_bool("stt.funasr_nano.adaptor.use_low_frame_rate", true, hp.adaptor_use_low_frame_rate);
}

// tie_word_embeddings defaults to true, the one value check_adaptor_and_decoder accepts, so a file
// without the key still loads.
int read_decoder_keys(const KeyReader &r, FunAsrNanoHParams &hp) {
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.n_layers", hp.dec_n_layers));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.hidden_size", hp.dec_hidden));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.intermediate_size", hp.dec_intermediate));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.n_heads", hp.dec_n_heads));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.n_kv_heads", hp.dec_n_kv_heads));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.head_dim", hp.dec_head_dim));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.vocab_size", hp.dec_vocab_size));
    FUNASR_TRY(r.u32("stt.funasr_nano.decoder.max_position_embeddings", hp.dec_max_position_embeddings));
    FUNASR_TRY(r.f32("stt.funasr_nano.decoder.rms_norm_eps", hp.dec_rms_norm_eps));
    FUNASR_TRY(r.f32("stt.funasr_nano.decoder.rope_theta", hp.dec_rope_theta));
    FUNASR_TRY(r.opt_bool("stt.funasr_nano.decoder.tie_word_embeddings", true, hp.dec_tie_word_embeddings));
    return r.str("stt.funasr_nano.decoder.activation", hp.dec_activation);
}

// apply_cmvn defaults to false because check_run_inputs refuses true; a file that leaves the key
// out is therefore accepted.
int read_frontend_keys(const KeyReader &r, FunAsrNanoHParams &hp) {
    FUNASR_TRY(r.str("stt.frontend.type", hp.frontend_type));
    FUNASR_TRY(r.u32("stt.frontend.num_mels", hp.frontend_num_mels));
    FUNASR_TRY(r.u32("stt.frontend.sample_rate", hp.frontend_sample_rate));
    FUNASR_TRY(r.u32("stt.frontend.n_fft", hp.frontend_n_fft));
    FUNASR_TRY(r.u32("stt.frontend.win_length", hp.frontend_win_length));
    FUNASR_TRY(r.u32("stt.frontend.hop_length", hp.frontend_hop_length));
    FUNASR_TRY(r.str("stt.frontend.window", hp.frontend_window));
    FUNASR_TRY(r.str("stt.frontend.normalize", hp.frontend_normalize));
    FUNASR_TRY(r.str("stt.frontend.fbank_style", hp.frontend_fbank_style));
    FUNASR_TRY(r.f32("stt.frontend.dither", hp.frontend_dither));
    FUNASR_TRY(r.opt_bool("stt.frontend.upscale_samples", true, hp.frontend_upscale_samples));
    FUNASR_TRY(r.opt_bool("stt.frontend.snip_edges", true, hp.frontend_snip_edges));
    FUNASR_TRY(r.u32("stt.frontend.lfr_m", hp.frontend_lfr_m));
    FUNASR_TRY(r.u32("stt.frontend.lfr_n", hp.frontend_lfr_n));
    return r.opt_bool("stt.frontend.apply_cmvn", false, hp.frontend_apply_cmvn);
}

// n_blocks counts the projecting first block, so the minimum of 2 leaves at least one residual
// block. An odd kernel has a centre frame and can be padded equally at both ends, 5 and 5 for a
// kernel of 11, which keeps the number of frames.
int check_encoder(const FunAsrNanoHParams &hp) {
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0) {
        return reject_file("funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                           "n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
                           hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads,
                           hp.enc_d_ff, hp.enc_kernel_size);
    }
    // Each head takes an equal share of the width, for example 512 / 4 = 128.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return reject_file("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                           hp.enc_n_heads);
    }
    // A stacked frame is lfr_m filterbank frames side by side: 80 mels x 7 = 560 values. The
    // product is taken in 64 bits so that it cannot overflow before the comparison.
    const int64_t stacked = int64_t{hp.frontend_num_mels} * hp.frontend_lfr_m;
    if (hp.enc_d_input != stacked) {
        return reject_file("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                           hp.enc_d_input, hp.frontend_num_mels, hp.frontend_lfr_m, static_cast<long long>(stacked));
    }
    if (hp.enc_attention_type != "sanm") {
        return reject_file("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
    }
    return TRANSCRIBE_OK;
}

// adaptor_block reshapes llm_dim values into n_heads x d_head, so the two must agree exactly; a
// mismatch would trip an assertion in ggml while the graph is being built.
int check_adaptor_and_decoder(const FunAsrNanoHParams &hp) {
    if (hp.adaptor_n_heads < 1 || hp.adaptor_d_head < 1 ||
        int64_t{hp.adaptor_llm_dim} != int64_t{hp.adaptor_n_heads} * hp.adaptor_d_head) {
        return reject_file("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.adaptor_llm_dim,
                           hp.adaptor_n_heads, hp.adaptor_d_head);
    }
    if (hp.adaptor_activation != "relu") {
        return reject_file("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                           hp.adaptor_activation.c_str());
    }
    // Must come before the divisibility test below, which would otherwise divide by zero when
    // n_kv_heads is 0.
    if (!all_positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                       hp.dec_intermediate})) {
        return reject_file("funasr_nano: decoder hparams must be positive");
    }
    // Each key/value head serves a whole number of query heads: 16 query heads over 8 key/value
    // heads make groups of 2.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return reject_file("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    }
    // Both names stand for the same function, x times sigmoid(x).
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
        return reject_file("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    }
    if (!hp.dec_tie_word_embeddings) {
        return reject_file("funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                           "dec.token_embd.weight as the lm_head)");
    }
    // Audio rows take the place of token embeddings in the prompt, so both must have the same
    // width.
    if (hp.adaptor_llm_dim != hp.dec_hidden) {
        return reject_file("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.adaptor_llm_dim,
                           hp.dec_hidden);
    }
    return TRANSCRIBE_OK;
}

// Compares the descriptive strings only; the numeric front end parameters are tested in
// check_run_inputs.
int check_frontend(const FunAsrNanoHParams &hp) {
    if (hp.frontend_type != "kaldi_fbank_lfr") {
        return reject_file("funasr_nano: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    if (hp.frontend_window != "hamming") {
        return reject_file("funasr_nano: unsupported frontend window \"%s\"", hp.frontend_window.c_str());
    }
    if (hp.frontend_normalize != "none") {
        return reject_file("funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
                           "dropped at convert)",
                           hp.frontend_normalize.c_str());
    }
    if (hp.frontend_fbank_style != "kaldi_htk") {
        return reject_file("funasr_nano: unsupported fbank_style \"%s\"", hp.frontend_fbank_style.c_str());
    }
    return TRANSCRIBE_OK;
}

// What a run needs beyond the checks above: the run copies d_model-wide encoder rows into an
// encoder_dim-wide adaptor input; the file carries no CMVN statistics, so a front end told to apply
// them could not be made; the front end refuses parameters it cannot frame; the rotary embedding
// rotates pairs and aborts on an odd width. Each is refused here rather than failing mid-run.
int check_run_inputs(const FunAsrNanoHParams &hp) {
    if (hp.adaptor_encoder_dim != hp.enc_d_model) {
        return reject_file("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.adaptor_encoder_dim,
                           hp.enc_d_model);
    }
    if (hp.frontend_apply_cmvn) {
        return reject_file("funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN "
                           "statistics)");
    }
    // A null reason means the parameters are usable. build_frontend later constructs the front end
    // from the same frontend_params result, so bad values are caught here, before any weights are
    // read.
    if (const char *why = KaldiFbankFrontend::invalid_reason(frontend_params(hp))) {
        return reject_file("funasr_nano: front end parameters invalid: %s", why);
    }
    if (hp.dec_head_dim % 2 != 0) {
        return reject_file("funasr_nano: decoder head_dim (%d) must be even for the rotary embedding", hp.dec_head_dim);
    }
    return TRANSCRIBE_OK;
}

// Tells callers how audio length, context positions and cache memory relate. The early return
// guards the division below and leaves ctx_limits_known as it was, while max_audio_ms has been set
// by then and is 0 for such values.
void publish_limits(FunAsrNanoModel &m) {
    const FunAsrNanoHParams &hp = m.hp;
    m.caps.max_audio_ms = static_cast<int64_t>(funasr_nano_max_audio_ms(hp));
    if (hp.dec_max_position_embeddings < 1 || hp.frontend_hop_length < 1 || hp.frontend_sample_rate < 1 ||
        hp.frontend_lfr_n < 1) {
        return;
    }
    m.ctx_limits_known = true;
    m.max_audio_fixed = false;
    m.max_n_ctx = hp.dec_max_position_embeddings;
    m.ctx_prompt_reserve = k_prompt_reserve;
    m.ctx_output_reserve = k_output_reserve;
    // Milliseconds of audio behind one context position. With lfr_n = 6, a hop of 160 samples at
    // 16000 Hz and the low frame rate on, it is 8 x 6 x 160 x 1000 / 16000 = 480 ms; with it off,
    // 60 ms.
    m.ms_per_ctx_position = (hp.adaptor_use_low_frame_rate ? 8.0 : 1.0) * double(hp.frontend_lfr_n) *
                            double(hp.frontend_hop_length) * 1000.0 / double(hp.frontend_sample_rate);
    // The factor 2 stands for keys and values. With 8 heads of 128 and 28 layers a position takes
    // 2 x 8 x 128 x 28 = 57344 elements. These are elements and not bytes, since the cache type is
    // chosen per session.
    m.kv_elems_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
}

// Norms and biases must be F32, and the convolution kernel of the encoder blocks may also be F16.
// Weight matrices use the wider list from weights::matrix_types.
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};
const std::vector<ggml_type> kF32F16 = {GGML_TYPE_F32, GGML_TYPE_F16};

// Binds the named tensors in order; 4 at the first that fails.
struct Binder {
    ggml_context *ctx;
    std::string prefix;
    // Looks up prefix + suffix and demands one of the given types and the exact shape. Shapes are
    // in ggml order, innermost dimension first, so a matrix from width a to width b is {a, b}. On
    // failure the slot is left null.
    int operator()(ggml_tensor *&slot, const char *suffix, const std::vector<ggml_type> &types,
                   std::vector<int64_t> ne) const {
        slot = weights::find_tensor(ctx, (prefix + suffix).c_str(), types, ne, kTag);
        return slot != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
    }
};

// The format must hold exactly one integer conversion. Names longer than 127 characters would be
// cut off by the buffer.
std::string indexed(const char *format, int i) {
    char name[128];
    std::snprintf(name, sizeof(name), format, i);
    return name;
}

// Fills the weights with pointers to tensors that belong to ctx, so they are valid only as long as
// that context lives.
int bind_encoder(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
    const int64_t d = hp.enc_d_model, ff = hp.enc_d_ff, k = hp.enc_kernel_size;
    FUNASR_TRY(load_enc_block(ctx, "enc.encoders0.0", hp.enc_d_input, d, ff, k, w.encoders0));
    // Emptied first, so that binding again replaces the blocks instead of appending to them.
    w.encoders.clear();
    // The projecting block is one of the n_blocks: for 50 the loop binds 49 residual blocks, named
    // 0 to 48.
    for (int i = 0; i + 1 < hp.enc_n_blocks; ++i) {
        EncBlock b;
        FUNASR_TRY(load_enc_block(ctx, indexed("enc.encoders.%d", i), d, d, ff, k, b));
        w.encoders.push_back(b);
    }
    const Binder bind{ctx, "enc."};
    FUNASR_TRY(bind(w.after_norm_w, "after_norm.weight", kF32, {d}));
    FUNASR_TRY(bind(w.after_norm_b, "after_norm.bias", kF32, {d}));
    w.tp_encoders.clear();
    for (int i = 0; i < hp.enc_tp_blocks; ++i) {
        EncBlock b;
        FUNASR_TRY(load_enc_block(ctx, indexed("enc.tp_encoders.%d", i), d, d, ff, k, b));
        w.tp_encoders.push_back(b);
    }
    FUNASR_TRY(bind(w.tp_norm_w, "tp_norm.weight", kF32, {d}));
    return bind(w.tp_norm_b, "tp_norm.bias", kF32, {d});
}

// The widths chain: each matrix takes the output width of the one before it, E to pre to D, and
// within a block D to F and back to D. The attention matrices are square because the heads
// together are exactly D wide.
int bind_adaptor(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t E = hp.adaptor_encoder_dim, pre = hp.adaptor_pre_ffn_dim, D = hp.adaptor_llm_dim,
                  F = hp.adaptor_block_ffn_dim;
    const Binder top{ctx, "adaptor."};
    FUNASR_TRY(top(w.linear1_w, "linear1.weight", mat, {E, pre}));
    FUNASR_TRY(top(w.linear1_b, "linear1.bias", kF32, {pre}));
    FUNASR_TRY(top(w.linear2_w, "linear2.weight", mat, {pre, D}));
    FUNASR_TRY(top(w.linear2_b, "linear2.bias", kF32, {D}));
    w.adaptor_blocks.clear();
    for (int i = 0; i < hp.adaptor_n_blocks; ++i) {
        AdaptorBlock b;
        const Binder bind{ctx, indexed("adaptor.blocks.%d", i)};
        FUNASR_TRY(bind(b.norm_attn_w, ".norm_attn.weight", kF32, {D}));
        FUNASR_TRY(bind(b.norm_attn_b, ".norm_attn.bias", kF32, {D}));
        FUNASR_TRY(bind(b.q_w, ".attn.q.weight", mat, {D, D}));
        FUNASR_TRY(bind(b.q_b, ".attn.q.bias", kF32, {D}));
        FUNASR_TRY(bind(b.k_w, ".attn.k.weight", mat, {D, D}));
        FUNASR_TRY(bind(b.k_b, ".attn.k.bias", kF32, {D}));
        FUNASR_TRY(bind(b.v_w, ".attn.v.weight", mat, {D, D}));
        FUNASR_TRY(bind(b.v_b, ".attn.v.bias", kF32, {D}));
        FUNASR_TRY(bind(b.out_w, ".attn.out.weight", mat, {D, D}));
        FUNASR_TRY(bind(b.out_b, ".attn.out.bias", kF32, {D}));
        FUNASR_TRY(bind(b.norm_ffn_w, ".norm_ffn.weight", kF32, {D}));
        FUNASR_TRY(bind(b.norm_ffn_b, ".norm_ffn.bias", kF32, {D}));
        FUNASR_TRY(bind(b.fc1_w, ".ffn.fc1.weight", mat, {D, F}));
        FUNASR_TRY(bind(b.fc1_b, ".ffn.fc1.bias", kF32, {F}));
        FUNASR_TRY(bind(b.fc2_w, ".ffn.fc2.weight", mat, {F, D}));
        FUNASR_TRY(bind(b.fc2_b, ".ffn.fc2.bias", kF32, {D}));
        w.adaptor_blocks.push_back(b);
    }
    return TRANSCRIBE_OK;
}

int bind_decoder(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const int64_t H = hp.dec_hidden, I = hp.dec_intermediate, hd = hp.dec_head_dim;
    // Query and key/value widths come from the head counts and need not equal the hidden size: 16
    // heads of 128 give Q = 2048 and 8 give K = 1024, even with H = 1024. The output matrix {Q, H}
    // brings the result back to H.
    const int64_t Q = int64_t{hp.dec_n_heads} * hd, K = int64_t{hp.dec_n_kv_heads} * hd;
    FUNASR_TRY(causal_lm::bind_tied_embedding(ctx, H, hp.dec_vocab_size, kTag, w.token_embd));
    w.dec_blocks.clear();
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        DecBlock b;
        const Binder bind{ctx, indexed("dec.layers.%d", i)};
        FUNASR_TRY(bind(b.norm_attn, ".norm_attn.weight", kF32, {H}));
        FUNASR_TRY(bind(b.norm_ffn, ".norm_ffn.weight", kF32, {H}));
        FUNASR_TRY(bind(b.q, ".attn.q.weight", mat, {H, Q}));
        FUNASR_TRY(bind(b.k, ".attn.k.weight", mat, {H, K}));
        FUNASR_TRY(bind(b.v, ".attn.v.weight", mat, {H, K}));
        FUNASR_TRY(bind(b.o, ".attn.o.weight", mat, {Q, H}));
        // One head wide, so all heads of a layer share the same norm weights.
        FUNASR_TRY(bind(b.q_norm, ".attn.q_norm.weight", kF32, {hd}));
        FUNASR_TRY(bind(b.k_norm, ".attn.k_norm.weight", kF32, {hd}));
        FUNASR_TRY(bind(b.gate, ".ffn.gate.weight", mat, {H, I}));
        FUNASR_TRY(bind(b.up, ".ffn.up.weight", mat, {H, I}));
        FUNASR_TRY(bind(b.down, ".ffn.down.weight", mat, {I, H}));
        // Each tensor was accepted against the type list on its own, so a differing pair gets this
        // far. pack_decoder_gate_up hands the two over as one entry to be packed, hence the demand
        // for a single type.
        if (b.gate->type != b.up->type) return reject_file("funasr_nano: ffn gate/up dtype mismatch at layer %d", i);
        w.dec_blocks.push_back(b);
    }
    return Binder{ctx, "dec."}(w.output_norm, "output_norm.weight", kF32, {H});
}

int pack_decoder_gate_up(FunAsrNanoModel &m) {
    std::vector<causal_lm::GateUpEntry> entries;
    entries.reserve(m.w.dec_blocks.size());
    // Each entry holds the address of a gate_up slot inside dec_blocks, so that vector must not
    // grow or be reassigned until the packing has finished.
    for (DecBlock &b : m.w.dec_blocks) entries.push_back({b.gate, b.up, &b.gate_up});
    const int st =
        causal_lm::pack_gate_up(m.plan.primary, m.hp.dec_hidden, m.hp.dec_intermediate, entries, m.packed, kTag);
    // A failed packing gives back whatever it had allocated, so the model is not left with
    // half-filled buffers.
    if (st != 0) m.packed.free();
    return st;
}

// Built last, once the weights are in: the parameters were already checked at the header.
int build_frontend(FunAsrNanoModel &m) {
    // Turns the exceptions of the constructor into status codes for the loader. Either way the
    // pointer is reset, so a failed load leaves no front end behind.
    try {
        m.frontend = std::make_unique<KaldiFbankFrontend>(frontend_params(m.hp));
    } catch (const std::bad_alloc &) {
        m.frontend.reset();
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    } catch (const std::invalid_argument &e) {
        m.frontend.reset();
        return reject_file("funasr_nano: front end parameters invalid: %s", e.what());
    }
    return TRANSCRIBE_OK;
}

} // namespace

// Keys read and used for nothing take any value; the shared bounds of core/key_limits hold the rest.
constexpr KeyLimit kKeyLimits[] = {
    unused_key("stt.funasr_nano.encoder.sanm_shift"),
    unused_key("stt.funasr_nano.adaptor.downsample_rate"),
    unused_key("stt.frontend.n_fft"),
};

namespace {

// What the keys add up to beyond their own bounds: the filterbank's work a second of audio.
int check_costs(const transcribe_model *model, const CostLimits &) {
    // The downcast holds because this hook is reached through the arch table of this family. A
    // shorter hop means more frames a second, 100 for 160 samples at 16000 Hz, and so more
    // filterbank work.
    const FunAsrNanoHParams &hp = static_cast<const FunAsrNanoModel &>(*model).hp;
    return check_front_end_cost(
        kTag, kaldi_front_end_shape(hp.frontend_win_length, hp.frontend_hop_length, hp.frontend_num_mels));
}

} // namespace

// The address of this table also serves as the family's identity: load_weights and init_context
// compare it with model->arch before they cast the model to FunAsrNanoModel.
const Arch arch = {
    .name = "funasr_nano",
    .load_header = load_header,
    .load_weights = load_weights,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
    .key_limits = kKeyLimits,
    .check_costs = check_costs,
};

// Sets values that hold for the whole family and are not read from the file. The feature bits are
// added with OR, so bits already set stay set.
void apply_family_invariants(transcribe_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamps = 0;
    model.caps.translate = 0;
    model.features |= 0xa8;
}

// Longest clip whose audio still fits the context once 304 positions are held back. For 40960
// positions, 40656 x 8 = 325248 frames of 60 ms (hop 160, lfr_n 6, 16000 Hz) make 19514880 ms,
// about 5.4 hours. Missing values, or a context of 304 or fewer, give 0.
uint64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams &hp) {
    const int32_t P = hp.dec_max_position_embeddings;
    if (P < 1 || hp.frontend_hop_length < 1 || hp.frontend_sample_rate < 1 || P <= 304 || hp.frontend_lfr_n < 1) {
        return 0;
    }
    // The guard above has made P - 304 positive, so the unsigned conversion cannot wrap.
    const uint64_t tokens = uint64_t(P - 304) * (hp.adaptor_use_low_frame_rate ? 8u : 1u);
    // All factors are multiplied before the one division, so rounding down happens only once, at
    // the end.
    return uint64_t(uint32_t(hp.frontend_hop_length)) * uint64_t(uint32_t(hp.frontend_lfr_n)) * tokens * 1000u /
           uint64_t(uint32_t(hp.frontend_sample_rate));
}

// Both the header check and build_frontend go through this mapping, so what was checked is what
// gets built. Window and hop are counted in samples, and feature_dim equals num_mels x lfr_m by
// the rule in check_encoder.
KaldiFbankParams frontend_params(const FunAsrNanoHParams &hp) {
    KaldiFbankParams p;
    p.n_mels = hp.frontend_num_mels;
    p.sample_rate = hp.frontend_sample_rate;
    p.frame_length = hp.frontend_win_length;
    p.frame_shift = hp.frontend_hop_length;
    p.lfr_m = hp.frontend_lfr_m;
    p.lfr_n = hp.frontend_lfr_n;
    p.feature_dim = hp.enc_d_input;
    p.upscale_samples = hp.frontend_upscale_samples;
    p.apply_cmvn = hp.frontend_apply_cmvn;
    return p;
}

// All groups are read before any check runs, because the checks reach across groups:
// check_encoder, for one, compares d_input with the front end's mel and stacking counts.
int read_funasr_nano_hparams(const gguf_context *ctx, FunAsrNanoHParams &hp) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    const KeyReader r{ctx, kTag};
    FUNASR_TRY(read_encoder_keys(r, hp));
    FUNASR_TRY(read_adaptor_keys(r, hp));
    FUNASR_TRY(read_decoder_keys(r, hp));
    FUNASR_TRY(read_frontend_keys(r, hp));
    FUNASR_TRY(check_encoder(hp));
    FUNASR_TRY(check_adaptor_and_decoder(hp));
    FUNASR_TRY(check_frontend(hp));
    return check_run_inputs(hp);
}

// Only the first block has an input width other than d_model. It affects the attention norm and
// the qkv matrix alone, since everything after the attention is d_model wide.
int load_enc_block(ggml_context *ctx, const std::string &prefix, int64_t in, int64_t d_model, int64_t d_ff,
                   int64_t kernel_size, EncBlock &b) {
    const std::vector<ggml_type> &mat = weights::matrix_types();
    const Binder bind{ctx, prefix};
    FUNASR_TRY(bind(b.norm_attn_w, ".norm_attn.weight", kF32, {in}));
    FUNASR_TRY(bind(b.norm_attn_b, ".norm_attn.bias", kF32, {in}));
    // One matrix yields query, key and value together: 3 x 512 = 1536 outputs for d_model = 512.
    FUNASR_TRY(bind(b.qkv_w, ".attn.qkv.weight", mat, {in, 3 * d_model}));
    FUNASR_TRY(bind(b.qkv_b, ".attn.qkv.bias", kF32, {3 * d_model}));
    FUNASR_TRY(bind(b.out_w, ".attn.out.weight", mat, {d_model, d_model}));
    FUNASR_TRY(bind(b.out_b, ".attn.out.bias", kF32, {d_model}));
    // The middle dimension of 1 makes the convolution depthwise, with one kernel of kernel_size
    // per channel; it has no bias.
    FUNASR_TRY(bind(b.fsmn_w, ".attn.fsmn.weight", kF32F16, {kernel_size, 1, d_model}));
    FUNASR_TRY(bind(b.norm_ffn_w, ".norm_ffn.weight", kF32, {d_model}));
    FUNASR_TRY(bind(b.norm_ffn_b, ".norm_ffn.bias", kF32, {d_model}));
    FUNASR_TRY(bind(b.fc1_w, ".ffn.fc1.weight", mat, {d_model, d_ff}));
    FUNASR_TRY(bind(b.fc1_b, ".ffn.fc1.bias", kF32, {d_ff}));
    FUNASR_TRY(bind(b.fc2_w, ".ffn.fc2.weight", mat, {d_ff, d_model}));
    return bind(b.fc2_b, ".ffn.fc2.bias", kF32, {d_model});
}

// Stops at the first part that fails, which can leave w partly bound; it must not be used after a
// non-zero status.
int build_funasr_nano_weights(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    FUNASR_TRY(bind_encoder(ctx, hp, w));
    FUNASR_TRY(bind_adaptor(ctx, hp, w));
    return bind_decoder(ctx, hp, w);
}

// The packed tensors were allocated on plan.primary, so they and the weight storage go before the
// plan that holds that backend. Moving plan.release() up would free buffers after their backend is
// gone.
FunAsrNanoModel::~FunAsrNanoModel() {
    release_context(weight_ctx);
    storage.reset();
    packed.free();
    plan.release();
    primary_backend = nullptr;
    frontend.reset();
}

// init_context sets up kv_cache alone, so the batched cache may arrive here never used. The caches
// live on the model's backend, which is why a session has to be destroyed before its model.
FunAsrNanoSession::~FunAsrNanoSession() {
    kv_cache.free();
    kv_cache_batched.free();
    release_scratch();
}

int load_header(Loader &loader, const transcribe_model_load_params *, transcribe_model **out) {
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    return encdec::load_family_header<FunAsrNanoModel>(
        loader, arch, k_default_variant, apply_family_invariants,
        [&loader](FunAsrNanoModel &m) {
            // The steps depend on each other: the limits are derived from parameters that have
            // been read and checked, and the tokenizer facts need dec_vocab_size.
            FUNASR_TRY(causal_lm::read_chat_layout(loader.gguf, m.vocab, kTag, m.chat_template, m.chat));
            FUNASR_TRY(read_funasr_nano_hparams(loader.gguf, m.hp));
            publish_limits(m);
            return causal_lm::read_tokenizer_facts(m.vocab, m.hp.dec_vocab_size, kTag, m.hp.tokenizer_vocab,
                                                   m.hp.bos_token_id, m.hp.eos_token_id);
        },
        out);
}

int load_weights(Loader &, const transcribe_model_load_params *params, transcribe_model *model) {
    // The arch comparison is what makes the downcast below valid.
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<FunAsrNanoModel &>(*model);
    const auto bind_all = [&m](ggml_context *ctx) { return build_funasr_nano_weights(ctx, m.hp, m.w); };
    // Packing reads the gate and up tensors, so it needs the weights bound and loaded; the front
    // end comes after it and is not built if packing fails.
    const auto prepare = [&m] {
        FUNASR_TRY(pack_decoder_gate_up(m));
        return build_frontend(m);
    };
    return encdec::load_weights(kTag, {m, m.path, m.weight_ctx, m.plan, m.storage}, params, bind_all, prepare);
}

// Creates a session with its single-sequence cache ready. The unique_ptr frees the session on an
// allocation failure, and *out is written only on success.
int init_context(transcribe_model *model, const transcribe_session_params *params, transcribe_session **out) {
    if (model == nullptr || params == nullptr || out == nullptr || model->arch != &arch) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    auto &m = static_cast<FunAsrNanoModel &>(*model);
    auto s = std::make_unique<FunAsrNanoSession>();
    s->model = model;
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // struct_size tells how much of the struct the caller knows. A caller built with a shorter one
    // has no n_ctx to read, so 0 is stored instead of whatever lies beyond its end.
    s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    flash::apply_env_overrides(s->flash_enc, s->flash_dec);
    // Only kv_type 1 selects F32; every other value falls back to F16, which takes half the
    // memory.
    const ggml_type kv = s->kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // The cache size is a fixed number of positions and does not follow the n_ctx stored above.
    // For 2048 positions, 8 heads of 128 and 28 layers in F16 it is 2048 x 57344 x 2 bytes = 224
    // MiB, claimed when the session is created and not at the first run.
    if (!causal_lm::kv_init(s->kv_cache, m.plan.primary, k_session_kv_positions, m.hp.dec_n_kv_heads,
                            m.hp.dec_head_dim, m.hp.dec_n_layers, kv)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
                "layers) — out of memory.",
                m.hp.dec_n_kv_heads, m.hp.dec_head_dim, m.hp.dec_n_layers);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::funasr_nano
