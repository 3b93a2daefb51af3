// The cohere_v2 tensor table and the preparation of loaded weights: widening of half-precision
// weights on CPU backends, batch-norm folding and zero-copy packing of adjacent projections.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/cohere_v2/model.h"
#include "core/log.h"

namespace transcribe::cohere_v2 {

namespace {

const std::vector<ggml_type> kMatrixTypes = weights::matrix_types();
// Quantized kernels are refused here, so a convolution tensor in a block format fails its binding
// instead of reaching the graph.
const std::vector<ggml_type> kConvTypes = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

// Binds tensors in order and remembers the first failure.
struct Binder {
    ggml_context *ctx;
    // Latches to false at the first failed lookup and is not set back, so a caller can issue a
    // long run of binds and test it once at the end.
    bool ok = true;

    // Looks a tensor up by name, accepted types and exact shape. After one failure the later calls
    // return null without searching, so the first mismatch is the one that decides the outcome.
    ggml_tensor *get(const char *name, const std::vector<ggml_type> &types, const std::vector<int64_t> &ne) {
        if (!ok) return nullptr;
        ggml_tensor *t = weights::find_tensor(ctx, name, types, ne, kTag);
        if (t == nullptr) ok = false;
        return t;
    }
    template <typename... Args>
    ggml_tensor *getf(const std::vector<ggml_type> &types, const std::vector<int64_t> &ne, const char *format,
                      Args... args) {
        // snprintf cuts a longer name instead of overrunning, and a cut name would then be looked
        // up as it stands. The names built in this file stay well below 128 bytes.
        char name[128];
        std::snprintf(name, sizeof(name), format, args...);
        return get(name, types, ne);
    }
};

// Shapes follow ggml order, input width first: {E, Fe} takes E values to Fe. Clearing the slots
// first matters, because the optional biases stay null when the hyper-parameters leave them out,
// and the derived slots stay null until prepare_batch_norm and pack_weights fill them.
void bind_encoder_block(Binder &b, const HParams &hp, int i, std::array<ggml_tensor *, E_SLOTS> &s) {
    const int64_t E = hp.enc_d_model, Fe = hp.enc_d_ff, He = hp.enc_head_dim, Kc = hp.enc_conv_kernel;
    s.fill(nullptr);
    s[E_NORM_FF1] = b.getf(kF32, {E}, "enc.blocks.%d.norm_ff1.weight", i);
    s[E_FF1_GATE] = b.getf(kMatrixTypes, {E, Fe}, "enc.blocks.%d.ff1.gate_proj.weight", i);
    s[E_FF1_UP] = b.getf(kMatrixTypes, {E, Fe}, "enc.blocks.%d.ff1.up_proj.weight", i);
    s[E_FF1_DOWN] = b.getf(kMatrixTypes, {Fe, E}, "enc.blocks.%d.ff1.down_proj.weight", i);
    s[E_NORM_FF2] = b.getf(kF32, {E}, "enc.blocks.%d.norm_ff2.weight", i);
    s[E_FF2_GATE] = b.getf(kMatrixTypes, {E, Fe}, "enc.blocks.%d.ff2.gate_proj.weight", i);
    s[E_FF2_UP] = b.getf(kMatrixTypes, {E, Fe}, "enc.blocks.%d.ff2.up_proj.weight", i);
    s[E_FF2_DOWN] = b.getf(kMatrixTypes, {Fe, E}, "enc.blocks.%d.ff2.down_proj.weight", i);
    if (hp.enc_mlp_bias) {
        s[E_FF1_GATE_B] = b.getf(kF32, {Fe}, "enc.blocks.%d.ff1.gate_proj.bias", i);
        s[E_FF1_UP_B] = b.getf(kF32, {Fe}, "enc.blocks.%d.ff1.up_proj.bias", i);
        s[E_FF1_DOWN_B] = b.getf(kF32, {E}, "enc.blocks.%d.ff1.down_proj.bias", i);
        s[E_FF2_GATE_B] = b.getf(kF32, {Fe}, "enc.blocks.%d.ff2.gate_proj.bias", i);
        s[E_FF2_UP_B] = b.getf(kF32, {Fe}, "enc.blocks.%d.ff2.up_proj.bias", i);
        s[E_FF2_DOWN_B] = b.getf(kF32, {E}, "enc.blocks.%d.ff2.down_proj.bias", i);
    }
    s[E_NORM_ATTN] = b.getf(kF32, {E}, "enc.blocks.%d.norm_attn.weight", i);
    // Q, K and V have the same row length E, which is what lets alias_concat stack them into one
    // matrix of 3 * E rows.
    s[E_Q] = b.getf(kMatrixTypes, {E, E}, "enc.blocks.%d.attn.linear_q.weight", i);
    s[E_K] = b.getf(kMatrixTypes, {E, E}, "enc.blocks.%d.attn.linear_k.weight", i);
    s[E_V] = b.getf(kMatrixTypes, {E, E}, "enc.blocks.%d.attn.linear_v.weight", i);
    s[E_OUT] = b.getf(kMatrixTypes, {E, E}, "enc.blocks.%d.attn.linear_out.weight", i);
    if (hp.enc_attention_output_bias) s[E_OUT_B] = b.getf(kF32, {E}, "enc.blocks.%d.attn.linear_out.bias", i);
    // Sized to one head, He, and not to the full width E, so the same weights have to serve all
    // heads.
    s[E_Q_NORM] = b.getf(kF32, {He}, "enc.blocks.%d.attn.q_norm.weight", i);
    s[E_K_NORM] = b.getf(kF32, {He}, "enc.blocks.%d.attn.k_norm.weight", i);
    s[E_NORM_CONV] = b.getf(kF32, {E}, "enc.blocks.%d.norm_conv.weight", i);
    // Puts out 2 * E channels, while the depthwise kernel and pointwise2 are sized for E.
    s[E_PW1] = b.getf(kMatrixTypes, {E, 2 * E}, "enc.blocks.%d.conv.pointwise1.weight", i);
    // The middle dimension of 1 is the depthwise layout: one input channel for each of the E
    // kernels of length Kc.
    s[E_DW] = b.getf(kConvTypes, {Kc, 1, E}, "enc.blocks.%d.conv.depthwise.weight", i);
    s[E_PW2] = b.getf(kMatrixTypes, {E, E}, "enc.blocks.%d.conv.pointwise2.weight", i);
    if (hp.enc_conv_bias) {
        s[E_PW1_B] = b.getf(kF32, {2 * E}, "enc.blocks.%d.conv.pointwise1.bias", i);
        s[E_DW_B] = b.getf(kF32, {E}, "enc.blocks.%d.conv.depthwise.bias", i);
        s[E_PW2_B] = b.getf(kF32, {E}, "enc.blocks.%d.conv.pointwise2.bias", i);
    }
    // These four raw batch-norm tensors are the input of prepare_batch_norm, which reads them as E
    // floats; the F32 type and the shape {E} demanded here make that read exact.
    s[E_BN_W] = b.getf(kF32, {E}, "enc.blocks.%d.conv.bn.weight", i);
    s[E_BN_B] = b.getf(kF32, {E}, "enc.blocks.%d.conv.bn.bias", i);
    s[E_BN_MEAN] = b.getf(kF32, {E}, "enc.blocks.%d.conv.bn.running_mean", i);
    s[E_BN_VAR] = b.getf(kF32, {E}, "enc.blocks.%d.conv.bn.running_var", i);
}

void bind_decoder_block(Binder &b, const HParams &hp, int i, std::array<ggml_tensor *, D_SLOTS> &s) {
    // The braces widen a factor to 64 bits before the multiplication, so the product is not formed
    // in 32 bits.
    const int64_t D = hp.dec_d_model, Hh = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
    const int64_t Gh = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim, h = hp.dec_head_dim, Fd = hp.dec_d_ff;
    s.fill(nullptr);
    s[D_NORM_SELF] = b.getf(kF32, {D}, "dec.blocks.%d.norm_self.weight", i);
    s[D_SELF_Q] = b.getf(kMatrixTypes, {D, Hh}, "dec.blocks.%d.self_attn.q.weight", i);
    // Self-attention keys and values use the key/value head count and may be narrower than the
    // queries. With 8 heads, 2 key/value heads and a head width of 64, Q puts out 512 values, K
    // and V 128 each.
    s[D_SELF_K] = b.getf(kMatrixTypes, {D, Gh}, "dec.blocks.%d.self_attn.k.weight", i);
    s[D_SELF_V] = b.getf(kMatrixTypes, {D, Gh}, "dec.blocks.%d.self_attn.v.weight", i);
    s[D_SELF_OUT] = b.getf(kMatrixTypes, {Hh, D}, "dec.blocks.%d.self_attn.out.weight", i);
    s[D_SELF_Q_NORM] = b.getf(kF32, {h}, "dec.blocks.%d.self_attn.q_norm.weight", i);
    s[D_SELF_K_NORM] = b.getf(kF32, {h}, "dec.blocks.%d.self_attn.k_norm.weight", i);
    s[D_NORM_CROSS] = b.getf(kF32, {D}, "dec.blocks.%d.norm_cross.weight", i);
    s[D_CROSS_Q] = b.getf(kMatrixTypes, {D, Hh}, "dec.blocks.%d.cross_attn.q.weight", i);
    // Cross-attention has no reduced head count: its keys and values are as wide as its queries,
    // Hh.
    s[D_CROSS_K] = b.getf(kMatrixTypes, {D, Hh}, "dec.blocks.%d.cross_attn.k.weight", i);
    s[D_CROSS_V] = b.getf(kMatrixTypes, {D, Hh}, "dec.blocks.%d.cross_attn.v.weight", i);
    s[D_CROSS_OUT] = b.getf(kMatrixTypes, {Hh, D}, "dec.blocks.%d.cross_attn.out.weight", i);
    s[D_CROSS_Q_NORM] = b.getf(kF32, {h}, "dec.blocks.%d.cross_attn.q_norm.weight", i);
    s[D_CROSS_K_NORM] = b.getf(kF32, {h}, "dec.blocks.%d.cross_attn.k_norm.weight", i);
    s[D_NORM_FF] = b.getf(kF32, {D}, "dec.blocks.%d.norm_ff.weight", i);
    s[D_GATE] = b.getf(kMatrixTypes, {D, Fd}, "dec.blocks.%d.ffn.gate_proj.weight", i);
    s[D_UP] = b.getf(kMatrixTypes, {D, Fd}, "dec.blocks.%d.ffn.up_proj.weight", i);
    s[D_DOWN] = b.getf(kMatrixTypes, {Fd, D}, "dec.blocks.%d.ffn.down_proj.weight", i);
}

// Binds the CTC classifier and the boundary network, F32 throughout, so neither promotion nor
// quantization concerns them.
void bind_heads(Binder &b, const HParams &hp, Weights &w) {
    const int64_t E = hp.enc_d_model, N = hp.ctc_n_classes, B = hp.boundary_hidden_size;
    const int64_t S = hp.subsampling_factor, Km = hp.boundary_mel_proj_kernel, M = hp.num_mel_bins;
    const int64_t Kb = hp.boundary_kernel_size;
    w.ctc_w = b.get("ts.ctc.weight", kF32, {E, N});
    w.ctc_b = b.get("ts.ctc.bias", kF32, {N});
    w.bnd_enc_proj_w = b.get("ts.boundary.enc_proj.weight", kF32, {E, B});
    w.bnd_enc_proj_b = b.get("ts.boundary.enc_proj.bias", kF32, {B});
    // Holds S vectors of width B, one for each of the S input frames that subsampling merges into
    // one encoder frame.
    w.bnd_subframe_emb = b.get("ts.boundary.subframe_emb", kF32, {B, S});
    w.bnd_mel_proj_w = b.get("ts.boundary.mel_proj.weight", kF32, {Km, M, B});
    w.bnd_mel_proj_b = b.get("ts.boundary.mel_proj.bias", kF32, {B});
    // The number of dilations decides the number of blocks. The empty initializer sets the slots
    // to null, so a bind that is skipped after a failure leaves no stale pointer.
    w.bnd_blocks.assign(hp.boundary_dilations.size(), {});
    for (size_t j = 0; j < hp.boundary_dilations.size(); ++j) {
        auto &s = w.bnd_blocks[j];
        const int i = static_cast<int>(j);
        s[B_NORM_W] = b.getf(kF32, {B}, "ts.boundary.blocks.%d.norm.weight", i);
        s[B_NORM_B] = b.getf(kF32, {B}, "ts.boundary.blocks.%d.norm.bias", i);
        s[B_CONV_W] = b.getf(kF32, {Kb, B, B}, "ts.boundary.blocks.%d.conv.weight", i);
        s[B_CONV_B] = b.getf(kF32, {B}, "ts.boundary.blocks.%d.conv.bias", i);
        s[B_PW_W] = b.getf(kF32, {B, B}, "ts.boundary.blocks.%d.pw.weight", i);
        s[B_PW_B] = b.getf(kF32, {B}, "ts.boundary.blocks.%d.pw.bias", i);
    }
    w.bnd_classifier_w = b.get("ts.boundary.classifier.weight", kF32, {B, 2});
    w.bnd_classifier_b = b.get("ts.boundary.classifier.bias", kF32, {2});
}

// Makes a context for tensor descriptors only. With no_alloc set, a tensor gets its data address
// later from a backend buffer, so n_tensors has to cover each tensor the caller will create;
// callers pass one more than they need. A null result is left for the caller to test.
ggml_context *new_meta_ctx(size_t n_tensors, size_t extra) {
    ggml_init_params ip{};
    ip.mem_size = n_tensors * ggml_tensor_overhead() + extra;
    ip.no_alloc = true;
    return ggml_init(ip);
}

// An unknown kind counts as CPU, so promote_weights_to_f32 also widens when the backend could not
// be classified.
bool is_cpu_like(BackendKind kind) { return kind == BACKEND_UNKNOWN || kind == BACKEND_CPU || kind == BACKEND_ACCEL; }

} // namespace

// Binds the whole table in one pass through the Binder and reports success only if no lookup
// failed. On an error the weights may be partly filled, so they must not be used.
int build_weights(ggml_context *ctx, const HParams &hp, Weights &w) {
    if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    Binder b{ctx};
    const int64_t k = hp.subsampling_kernel, C = hp.subsampling_channels, E = hp.enc_d_model;
    int64_t F = hp.num_mel_bins;
    // Tracks how many mel features survive the strided convolutions, each padded by (k - 1) / 2 on
    // both sides and rounded down. With 128 bins, k = 3, stride 2 and 3 stages, F goes 128, 64,
    // 32, 16; with C = 256 the output projection then takes 4096 inputs.
    for (int s = 0; s < hp.subsampling_stages; ++s) F = (F + 2 * ((k - 1) / 2) - k) / hp.subsampling_stride + 1;
    w.pre_conv0_w = b.get("enc.pre_encode.conv.0.weight", kConvTypes, {k, k, 1, C});
    w.pre_conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32, {C});
    // The lists grow by push_back, so they are emptied first to keep a second call from appending
    // to the first one's tensors.
    w.pre_dw_w.clear();
    w.pre_dw_b.clear();
    w.pre_pw_w.clear();
    w.pre_pw_b.clear();
    // Later stages are a depthwise and a pointwise pair, numbered with a gap of one between pairs:
    // stage 1 uses conv.2 and conv.3, stage 2 uses conv.5 and conv.6.
    for (int j = 1; j < hp.subsampling_stages; ++j) {
        w.pre_dw_w.push_back(b.getf(kConvTypes, {k, k, 1, C}, "enc.pre_encode.conv.%d.weight", 3 * j - 1));
        w.pre_dw_b.push_back(b.getf(kF32, {C}, "enc.pre_encode.conv.%d.bias", 3 * j - 1));
        w.pre_pw_w.push_back(b.getf(kConvTypes, {1, 1, C, C}, "enc.pre_encode.conv.%d.weight", 3 * j));
        w.pre_pw_b.push_back(b.getf(kF32, {C}, "enc.pre_encode.conv.%d.bias", 3 * j));
    }
    // Has to come before the projection below, whose expected shape is built from C * F.
    if (F < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: %d mel bins leave no features after subsampling", kTag, hp.num_mel_bins);
        return TRANSCRIBE_ERR_GGUF;
    }
    w.pre_out_w = b.get("enc.pre_encode.out.weight", kMatrixTypes, {C * F, E});
    w.pre_out_b = b.get("enc.pre_encode.out.bias", kF32, {E});
    w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) bind_encoder_block(b, hp, i, w.enc_blocks[static_cast<size_t>(i)]);
    w.enc_final_norm = b.get("enc.final_norm.weight", kF32, {E});
    w.enc_dec_proj = b.get("enc_dec_proj.weight", kMatrixTypes, {E, hp.dec_d_model});
    w.token_embedding = b.get("dec.embed.token.weight", kMatrixTypes, {hp.dec_d_model, hp.vocab_size});
    w.dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) bind_decoder_block(b, hp, i, w.dec_blocks[static_cast<size_t>(i)]);
    w.dec_final_norm = b.get("dec.final_norm.weight", kF32, {hp.dec_d_model});
    bind_heads(b, hp, w);
    return b.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

// Returns the addresses of the pointers, not the tensors, so that promote_weights_to_f32 can swap
// a tensor in place. Null slots are left out, hence a caller may dereference each entry. The
// addresses hold until one of the block or stage vectors is resized.
std::vector<ggml_tensor **> Weights::all_slots() {
    std::vector<ggml_tensor **> out;
    auto add = [&](ggml_tensor *&t) {
        if (t != nullptr) out.push_back(&t);
    };
    add(pre_conv0_w);
    add(pre_conv0_b);
    for (size_t j = 0; j < pre_dw_w.size(); ++j) {
        add(pre_dw_w[j]);
        add(pre_dw_b[j]);
        add(pre_pw_w[j]);
        add(pre_pw_b[j]);
    }
    add(pre_out_w);
    add(pre_out_b);
    for (auto &s : enc_blocks) {
        // The numeric range depends on the order of the slot enumeration; a slot inserted or moved
        // there changes which tensors are listed here.
        for (int i = 0; i <= 19; ++i) add(s[static_cast<size_t>(i)]);
        add(s[E_PW2]);
        add(s[E_PW2_B]);
        // Relies on the second feed-forward's weights and biases being numbered in one run from
        // E_NORM_FF2 to E_FF2_DOWN_B.
        for (int i = E_NORM_FF2; i <= E_FF2_DOWN_B; ++i) add(s[static_cast<size_t>(i)]);
    }
    add(enc_final_norm);
    add(enc_dec_proj);
    add(token_embedding);
    for (auto &s : dec_blocks) {
        for (int i = 0; i <= D_DOWN; ++i) add(s[static_cast<size_t>(i)]);
    }
    add(dec_final_norm);
    add(ctc_w);
    add(ctc_b);
    add(bnd_enc_proj_w);
    add(bnd_enc_proj_b);
    add(bnd_subframe_emb);
    add(bnd_mel_proj_w);
    add(bnd_mel_proj_b);
    for (auto &s : bnd_blocks) {
        for (auto &t : s) add(t);
    }
    add(bnd_classifier_w);
    add(bnd_classifier_b);
    return out;
}

// One quantized matrix in any encoder block is enough for true. Norms, biases and the depthwise
// kernel are not looked at, since they are bound with F32 or F16 types.
bool weights_are_quantized(const std::vector<std::array<ggml_tensor *, E_SLOTS>> &blocks) {
    static const int kMatrices[] = {E_FF1_GATE, E_FF1_UP, E_FF1_DOWN, E_Q,        E_K,      E_V,
                                    E_OUT,      E_PW1,    E_PW2,      E_FF2_GATE, E_FF2_UP, E_FF2_DOWN};
    for (const auto &s : blocks) {
        for (int slot : kMatrices) {
            const ggml_tensor *t = s[static_cast<size_t>(slot)];
            if (t != nullptr && ggml_is_quantized(t->type)) return true;
        }
    }
    return false;
}

// Copies the half-precision weights into a new F32 buffer and repoints their slots. It must
// precede pack_weights: a packed tensor is tied to the memory its parts had when it was made, so
// parts replaced afterwards would not show in it. Non-CPU backends and models without
// half-precision weights return at once with nothing allocated.
int promote_weights_to_f32(CohereV2Model &m) {
    if (!is_cpu_like(m.plan.primary_kind)) return TRANSCRIBE_OK;
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor **slot : m.w.all_slots()) {
        if ((*slot)->type == GGML_TYPE_F16 || (*slot)->type == GGML_TYPE_BF16) slots.push_back(slot);
    }
    if (slots.empty()) return TRANSCRIBE_OK;
    m.promote_ctx = new_meta_ctx(slots.size() + 1, 256);
    if (m.promote_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> wide;
    wide.reserve(slots.size());
    for (ggml_tensor **slot : slots) {
        const ggml_tensor *src = *slot;
        // Passing the full dimension count keeps the shape exactly as bound, trailing ones
        // included. The order of creation follows all_slots and guides the placement in the new
        // buffer, on which the adjacency tests in alias_concat depend.
        ggml_tensor *t = ggml_new_tensor(m.promote_ctx, GGML_TYPE_F32, GGML_MAX_DIMS, src->ne);
        ggml_set_name(t, src->name);
        wide.push_back(t);
    }
    // Gives memory to the tensors created above in one step. Context and buffer stay in the model,
    // because the slots point into them once this function returns.
    m.promote_buffer = ggml_backend_alloc_ctx_tensors(m.promote_ctx, m.plan.primary);
    if (m.promote_buffer == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: F32 weight buffer allocation failed", kTag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Marks the contents as weights, a hint the ggml scheduler uses when it picks the backend for
    // an operation.
    ggml_backend_buffer_set_usage(m.promote_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    int64_t elements = 0;
    std::vector<uint8_t> raw;
    std::vector<float> floats;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor *src = *slots[i];
        const int64_t n = ggml_nelements(src);
        // Both scratch vectors are reused from tensor to tensor, so their capacity settles at the
        // largest one.
        raw.resize(ggml_nbytes(src));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        floats.resize(static_cast<size_t>(n));
        if (src->type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(raw.data()), floats.data(), n);
        } else {
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t *>(raw.data()), floats.data(), n);
        }
        // The upload comes before the slot is repointed, so a slot does not refer to a widened
        // tensor that has no values yet.
        ggml_backend_tensor_set(wide[i], floats.data(), 0, floats.size() * sizeof(float));
        *slots[i] = wide[i];
        elements += n;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu BF16/F16 weights (%.1f M params) to F32", kTag, slots.size(),
            static_cast<double>(elements) / 1000000.0);
    return TRANSCRIBE_OK;
}

// Folds inference-time batch norm into one multiplication and one addition per channel. With
// weight 2, bias 1, mean 3, variance 4 and a negligible eps, scale is 2 / 2 = 1 and shift is 1 - 3
// * 1 = -2; an input of 5 gives 3 both ways. The weights must already hold their data.
int prepare_batch_norm(CohereV2Model &m) {
    const size_t n_blocks = m.w.enc_blocks.size();
    m.bn_ctx = new_meta_ctx(2 * n_blocks + 1, 256);
    if (m.bn_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    const int64_t E = m.hp.enc_d_model;
    // Descriptors for all blocks are created first, since the allocation below covers just the
    // tensors present in the context at that moment.
    for (auto &s : m.w.enc_blocks) {
        s[E_BN_SCALE] = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, E);
        s[E_BN_SHIFT] = ggml_new_tensor_1d(m.bn_ctx, GGML_TYPE_F32, E);
    }
    m.bn_buffer = ggml_backend_alloc_ctx_tensors(m.bn_ctx, m.plan.primary);
    if (m.bn_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    ggml_backend_buffer_set_usage(m.bn_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const float eps = m.hp.enc_conv_bn_eps;
    const size_t bytes = static_cast<size_t>(E) * sizeof(float);
    std::vector<float> weight(static_cast<size_t>(E)), bias(weight.size()), mean(weight.size()), var(weight.size());
    std::vector<float> scale(weight.size()), shift(weight.size());
    for (auto &s : m.w.enc_blocks) {
        ggml_backend_tensor_get(s[E_BN_W], weight.data(), 0, bytes);
        ggml_backend_tensor_get(s[E_BN_B], bias.data(), 0, bytes);
        ggml_backend_tensor_get(s[E_BN_MEAN], mean.data(), 0, bytes);
        ggml_backend_tensor_get(s[E_BN_VAR], var.data(), 0, bytes);
        for (size_t c = 0; c < weight.size(); ++c) {
            // With a positive eps the root stays above zero for a channel whose variance is 0,
            // which keeps the scale finite.
            scale[c] = weight[c] * (1.0f / std::sqrt(eps + var[c]));
            // Uses the scale just computed, so the order of the two lines matters; fma rounds once
            // for the product and the sum together.
            shift[c] = std::fma(-mean[c], scale[c], bias[c]);
        }
        ggml_backend_tensor_set(s[E_BN_SCALE], scale.data(), 0, bytes);
        ggml_backend_tensor_set(s[E_BN_SHIFT], shift.data(), 0, bytes);
    }
    return TRANSCRIBE_OK;
}

// Makes one tensor that covers several neighbours in the same buffer without copying. Null means
// the parts can't be joined and is not an error: the caller keeps using them separately. The parts
// need their memory already, so this works only after allocation.
ggml_tensor *alias_concat(ggml_context *ctx, const std::vector<ggml_tensor *> &parts) {
    if (ctx == nullptr || parts.empty() || parts[0] == nullptr || parts[0]->buffer == nullptr) return nullptr;
    const ggml_tensor *first = parts[0];
    // ggml_n_dims ignores trailing ones, so a matrix with a single row is treated as a vector and
    // joined along ne[0].
    const bool one_dim = ggml_n_dims(first) == 1;
    // The address at which the next part has to start. Two F32 vectors of 5 values take 20 bytes
    // each; if the allocator aligns to 32, the second starts at 32 and not at 20, and the join is
    // refused.
    const char *expected = static_cast<const char *>(first->data);
    int64_t total = 0;
    size_t spanned = 0;
    for (const ggml_tensor *t : parts) {
        if (t == nullptr || t->type != first->type || t->buffer != first->buffer || !ggml_is_contiguous(t) ||
            t->ne[2] != 1 || t->ne[3] != 1 || static_cast<const char *>(t->data) != expected) {
            return nullptr;
        }
        if (one_dim) {
            if (ggml_n_dims(t) != 1) return nullptr;
            total += t->ne[0];
        } else {
            // Matrices are stacked by rows, so the row length must agree while the row counts may
            // differ, as they do for grouped keys and values.
            if (t->ne[0] != first->ne[0]) return nullptr;
            total += t->ne[1];
        }
        expected += ggml_nbytes(t);
        spanned += ggml_nbytes(t);
    }
    ggml_tensor *packed = one_dim ? ggml_new_tensor_1d(ctx, first->type, total)
                                  : ggml_new_tensor_2d(ctx, first->type, first->ne[0], total);
    // The joined shape must need exactly the bytes walked over, otherwise the alias would reach
    // past its parts or stop short of them.
    if (packed == nullptr || ggml_nbytes(packed) != spanned) return nullptr;
    // Points the new tensor at the first part's address in the existing buffer, so the buffer has
    // to outlive it.
    if (ggml_backend_tensor_alloc(first->buffer, packed, first->data) != GGML_STATUS_SUCCESS) return nullptr;
    return packed;
}

// Offers joined projections where the memory layout allows them, so that one matrix product can
// replace two or three. A null packed slot tells a reader to use the separate tensors; missing
// packing still returns success.
int pack_weights(CohereV2Model &m) {
    const size_t n_enc = m.w.enc_blocks.size(), n_dec = m.w.dec_blocks.size();
    // Up to five joined tensors per encoder block (QKV, and a weight and a bias for both
    // feed-forwards) and two per decoder block.
    m.pack_ctx = new_meta_ctx(5 * n_enc + 2 * n_dec + 1, 0);
    if (m.pack_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    int enc_qkv = 0, enc_gate_up = 0, dec_qkv = 0, dec_gate_up = 0;
    for (auto &s : m.w.enc_blocks) {
        // The order of the parts fixes the row order of the result: Q first, then K, then V.
        s[E_QKV] = alias_concat(m.pack_ctx, {s[E_Q], s[E_K], s[E_V]});
        enc_qkv += s[E_QKV] != nullptr;
        const int ffn[2][6] = {{E_FF1_GATE, E_FF1_UP, E_FF1_GATE_B, E_FF1_UP_B, E_FF1_GATE_UP, E_FF1_GATE_UP_B},
                               {E_FF2_GATE, E_FF2_UP, E_FF2_GATE_B, E_FF2_UP_B, E_FF2_GATE_UP, E_FF2_GATE_UP_B}};
        for (const auto &f : ffn) {
            ggml_tensor *weight = alias_concat(m.pack_ctx, {s[static_cast<size_t>(f[0])], s[static_cast<size_t>(f[1])]});
            ggml_tensor *bias = alias_concat(m.pack_ctx, {s[static_cast<size_t>(f[2])], s[static_cast<size_t>(f[3])]});
            // Weight and bias are published as a pair or not at all, so a reader can't meet a
            // joined weight with split biases. A model without feed-forward biases has null parts
            // here and keeps its separate matrices.
            if (weight != nullptr && bias != nullptr) {
                s[static_cast<size_t>(f[4])] = weight;
                s[static_cast<size_t>(f[5])] = bias;
                ++enc_gate_up;
            }
        }
    }
    for (auto &s : m.w.dec_blocks) {
        s[D_SELF_QKV] = alias_concat(m.pack_ctx, {s[D_SELF_Q], s[D_SELF_K], s[D_SELF_V]});
        dec_qkv += s[D_SELF_QKV] != nullptr;
        // The decoder's feed-forward has no biases, so the weights alone decide.
        s[D_GATE_UP] = alias_concat(m.pack_ctx, {s[D_GATE], s[D_UP]});
        dec_gate_up += s[D_GATE_UP] != nullptr;
    }
    // Encoder gate+up is counted against 2 * n_enc because a block has two feed-forwards.
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "%s: packed (aliased, no copy): encoder qkv %d/%zu, gate+up %d/%zu; decoder qkv %d/%zu, gate+up %d/%zu",
            kTag, enc_qkv, n_enc, enc_gate_up, 2 * n_enc, dec_qkv, n_dec, dec_gate_up, n_dec);
    return TRANSCRIBE_OK;
}

} // namespace transcribe::cohere_v2
