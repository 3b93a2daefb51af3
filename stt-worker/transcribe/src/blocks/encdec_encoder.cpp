// The encoder: the conformer subsampling front, relative-position conformer blocks and the optional
// projection into the decoder's width; and the weight preparations the encoder's layers share.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/encdec_net.h"
#include "blocks/conformer_block.h"
#include "blocks/subsampling.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/weights.h"

namespace transcribe::encdec {

namespace {

// Chooses how convolutions are carried out on the given backend. Pointwise ones depend on the
// backend's name alone; for depthwise ones the name or dw_default sets the default that is handed
// to resolve_conv_direct. Without a backend name dw_default alone decides that default.
conformer::ConvPolicy conv_policy(const char *backend_name, bool dw_default) {
    conformer::ConvPolicy policy{};
    policy.direct_pw = conformer::detect_direct_pw(backend_name);
    const bool gpu_default =
        backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr || std::strstr(backend_name, "CUDA"));
    const bool dw = conformer::resolve_conv_direct("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW",
                                                   dw_default || gpu_default);
    // One decision serves the depthwise convolutions of the blocks and those of the subsampling
    // front.
    policy.direct_dw = dw;
    policy.direct_dw_pre = dw;
    return policy;
}

ggml_tensor *observed(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    return t;
}

} // namespace

// Chains the subsampling front, the conformer blocks and the optional projection, naming the
// stages on the way. The result's graph is assigned near the end, so a failure before that point
// returns without one.
EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const NetShape &hp, int n_mel_frames,
                                 int flash_kv_type, bool flash, const char *backend_name) {
    EncoderGraph g;
    if (ctx == nullptr || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", hp.tag,
                static_cast<void *>(ctx), n_mel_frames);
        return g;
    }
    // The mel tensor and its reshape below use 128 literally, so another geometry has to be
    // refused before any tensor is made.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)", hp.tag,
                hp.subsampling_factor, hp.num_mels);
        return g;
    }
    const conformer::ConvPolicy policy = conv_policy(backend_name, hp.dw_direct_default);
    // The first dimension is time, so the values of one mel band are consecutive in memory, and
    // the caller has to fill it in that order.
    ggml_tensor *mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128);
    ggml_set_name(mel, "mel.in");
    ggml_set_input(mel);

    const conformer::PreEncodeView front{
        .conv0_w = w.pre_conv0_w, .conv0_b = w.pre_conv0_b, .conv2_w = w.pre_conv2_w, .conv2_b = w.pre_conv2_b,
        .conv3_w = w.pre_conv3_w, .conv3_b = w.pre_conv3_b, .conv5_w = w.pre_conv5_w, .conv5_b = w.pre_conv5_b,
        .conv6_w = w.pre_conv6_w, .conv6_b = w.pre_conv6_b, .out_w = w.pre_out_w,   .out_b = w.pre_out_b};
    ggml_tensor *x = conformer::build_pre_encode(ctx, front, ggml_reshape_4d(ctx, mel, n_mel_frames, 128, 1, 1), policy,
                                                 "enc.pre_encode", hp.tag, nullptr);
    if (x == nullptr) return g;
    x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]); // [d, T]
    g.pre_encode = observed(x, "enc.pre_encode.out");
    // The frame count after subsampling. It is read from the tensor because the front's
    // convolutions determine it, and the positional input depends on it.
    const int64_t T = x->ne[1];

    ggml_tensor *pos = nullptr;
    const size_t n_blocks = w.enc_blocks.size();
    if (n_blocks > 0) {
        // Relative distances run from T - 1 down to -(T - 1), which makes 2T - 1 rows: 199 for 100
        // frames. fill_positional_table produces a table of this shape for the same T and width.
        // Without blocks there is no such input, and pos_emb_in stays null.
        pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1);
        ggml_set_name(pos, "pos_emb.in");
        ggml_set_input(pos);
        debug::mark_tensor_for_dump(pos);
    }
    conformer::BlockParams params;
    params.d_model = hp.enc_d_model;
    params.n_heads = hp.enc_n_heads;
    params.conv_kernel = hp.enc_conv_kernel;
    params.flash_kv_type = flash_kv_type;
    params.use_flash = flash;
    params.conv = policy;
    // The two conventions differ by one block: with 17 blocks the middle is index 8 when
    // mid_is_half is set and 7 otherwise. The inner test keeps the unsigned subtraction from
    // wrapping when there are fewer than two blocks.
    const size_t mid = hp.mid_is_half ? n_blocks / 2 : (n_blocks / 2 >= 1 ? n_blocks / 2 - 1 : 0);
    for (size_t b = 0; b < n_blocks; ++b) {
        x = conformer::build_conformer_block(ctx, x, pos, block_view(w.enc_blocks[b]), params, nullptr);
        if (x == nullptr) return g;
        x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
        char name[48];
        std::snprintf(name, sizeof(name), "enc.block.%zu.out", b);
        // One block can fill several roles. With a single block it is both block0 and block_last,
        // and block_mid is left unset; with two blocks and mid_is_half, the second is both middle
        // and last.
        if (b == 0) g.block0 = observed(x, name);
        if (b == mid && b != 0) g.block_mid = observed(x, name);
        if (b == n_blocks - 1) g.block_last = observed(x, name);
    }
    // The last stage keeps its name; the state and the output get their own through views.
    x = ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);
    // The transposed form is copied so that its values lie in memory in the order its shape
    // states, [T, d] instead of [d, T].
    g.final_state = observed(hp.state_transposed ? ggml_cont(ctx, ggml_transpose(ctx, x)) : x, hp.state_name);
    // Without projection weights the encoder's width is passed on unchanged. The view is still
    // needed, because naming x itself would replace the name of the state.
    ggml_tensor *out = w.proj_w != nullptr ? encdec_linear(ctx, w.proj_w, w.proj_b, x)
                                           : ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);
    g.projection = observed(out, hp.output_name);
    ggml_set_output(out);

    g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (g.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", hp.tag);
        return g;
    }
    ggml_build_forward_expand(g.graph, out);
    // The transposed copy is a side branch that the output does not depend on, so it has to be
    // added by itself. The untransposed state lies on the path to `out` and is already included.
    if (hp.state_transposed) ggml_build_forward_expand(g.graph, g.final_state);
    g.mel_in = mel;
    g.pos_emb_in = pos;
    g.output = out;
    return g;
}

// Copies tensor pointers, not weights, so the view stays valid as long as the tensors do. It
// passes on the fused bn_scale and bn_shift and not the raw BatchNorm tensors, so fuse_batch_norm
// has to run before a view is taken.
conformer::BlockView block_view(const ConformerLayer &k) {
    conformer::BlockView v;
    v.norm_ff1_w = k.norm_ff1_w, v.norm_ff1_b = k.norm_ff1_b;
    v.ff1_w1 = k.ff1_w1, v.ff1_b1 = k.ff1_b1, v.ff1_w2 = k.ff1_w2, v.ff1_b2 = k.ff1_b2;
    v.norm_attn_w = k.norm_attn_w, v.norm_attn_b = k.norm_attn_b;
    v.q_w = k.q_w, v.q_b = k.q_b, v.k_w = k.k_w, v.k_b = k.k_b, v.v_w = k.v_w, v.v_b = k.v_b;
    v.out_w = k.out_w, v.out_b = k.out_b;
    v.pos_w = k.pos_w, v.pos_bias_u = k.pos_bias_u, v.pos_bias_v = k.pos_bias_v;
    v.norm_conv_w = k.norm_conv_w, v.norm_conv_b = k.norm_conv_b;
    v.pw1_w = k.pw1_w, v.pw1_b = k.pw1_b, v.dw_w = k.dw_w, v.dw_b = k.dw_b, v.pw2_w = k.pw2_w, v.pw2_b = k.pw2_b;
    v.bn_scale = k.bn_scale, v.bn_shift = k.bn_shift;
    v.norm_ff2_w = k.norm_ff2_w, v.norm_ff2_b = k.norm_ff2_b;
    v.ff2_w1 = k.ff2_w1, v.ff2_b1 = k.ff2_b1, v.ff2_w2 = k.ff2_w2, v.ff2_b2 = k.ff2_b2;
    v.norm_out_w = k.norm_out_w, v.norm_out_b = k.norm_out_b;
    return v;
}

void fill_positional_table(int T, int d, std::vector<float> &inv_freq, std::vector<float> &table) {
    // Row 0 stands for distance T - 1, row T - 1 for 0 and the last row for -(T - 1). With T = 3
    // the rows are 2, 1, 0, -1, -2.
    fill_positional_rows(int64_t{2} * T - 1, T - 1, d, inv_freq, table);
}

// Writes sine and cosine pairs for the distances center - j, one row of d values for each j. Both
// vectors are resized and overwritten, so a caller can reuse them between calls.
void fill_positional_rows(int64_t rows, int64_t center, int d, std::vector<float> &inv_freq,
                          std::vector<float> &table) {
    const int half = d / 2;
    inv_freq.resize(static_cast<size_t>(half));
    // Frequencies fall geometrically from 1. With d = 4 the two exponents are 0 and about -4.605,
    // giving 1 and 0.01.
    for (int i = 0; i < half; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(float(2 * i) * (-9.2103405f / float(d)));
    // Filling with zeros also settles the last column when d is odd, since the pairs cover just 2
    // * half columns.
    table.assign(static_cast<size_t>(rows * d), 0.0f);
    for (int64_t j = 0; j < rows; ++j) {
        // Distances fall as the row number rises. At distance 0 the row is 0, 1, 0, 1 and so on,
        // the sine and cosine of zero.
        const float p = static_cast<float>(center - j);
        float *row = table.data() + j * d;
        for (int i = 0; i < half; ++i) {
            row[2 * i] = std::sin(p * inv_freq[static_cast<size_t>(i)]);
            row[2 * i + 1] = std::cos(p * inv_freq[static_cast<size_t>(i)]);
        }
    }
}

} // namespace transcribe::encdec

namespace transcribe::encdec {

namespace {

// Copies through the backend interface, so it also works for tensors in device memory. The tensor
// must be F32, because the byte count is taken as four per element.
std::vector<float> read_f32(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void write_f32(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

} // namespace

// The slots hold the addresses of bn_scale and bn_shift inside `layers`, so the vector must not be
// resized until the fusion is done. The null tag makes failures silent apart from the return code.
int fuse_batch_norm(std::vector<ConformerLayer> &layers, int64_t d, const BackendPlan &plan, ggml_context *&ctx,
                    ggml_backend_buffer_t &buffer) {
    std::vector<BatchNormSlots> slots;
    slots.reserve(layers.size());
    for (ConformerLayer &k : layers) slots.push_back({k.bn_w, k.bn_b, k.bn_mean, k.bn_var, &k.bn_scale, &k.bn_shift});
    return fuse_batch_norm(slots, d, plan, ctx, buffer, nullptr);
}

// Places the fused tensors on the last backend of the plan, whose list must not be empty.
int fuse_batch_norm(const std::vector<BatchNormSlots> &layers, int64_t d, const BackendPlan &plan,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer, const char *tag) {
    return fuse_batch_norm(layers, d, plan.backends.back(), ctx, buffer, tag);
}

// Turns each layer's BatchNorm statistics into one scale and one shift per channel, so that
// inference needs a multiplication and an addition. The context and buffer are handed to the
// caller through the references and must live as long as the fused tensors are used. An empty list
// succeeds and leaves both untouched.
int fuse_batch_norm(const std::vector<BatchNormSlots> &layers, int64_t d, ggml_backend_t backend,
                    ggml_context *&ctx, ggml_backend_buffer_t &buffer, const char *tag) {
    if (layers.empty()) return TRANSCRIBE_OK;
    ggml_init_params ip{};
    // Room for the descriptions of two tensors per layer and a little spare. With no_alloc set,
    // the data itself goes into the backend buffer.
    ip.mem_size = 2 * layers.size() * ggml_tensor_overhead() + 256;
    ip.no_alloc = true;
    ctx = ggml_init(ip);
    if (ctx == nullptr) {
        if (tag != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", tag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // The new tensors must all exist before the buffer is allocated, since the allocation covers
    // what the context holds at that moment. Their data can be written only after it.
    for (const BatchNormSlots &k : layers) {
        *k.scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
        *k.shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        if (tag != nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", tag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    for (const BatchNormSlots &k : layers) {
        // The four source tensors must be loaded and hold d values each, so the encoder has to be
        // bound with running_stats set.
        const std::vector<float> gamma = read_f32(k.weight), beta = read_f32(k.bias);
        const std::vector<float> mean = read_f32(k.mean), var = read_f32(k.var);
        std::vector<float> scale(gamma.size()), shift(gamma.size());
        for (size_t c = 0; c < gamma.size(); ++c) {
            // Expands (x - mean) * scale + beta into x * scale + shift. With gamma 2, variance 4,
            // mean 3 and beta 0.5, the scale is about 1 and the shift about -2.5. The small
            // constant keeps a channel with zero variance from dividing by zero.
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = std::fma(-mean[c], scale[c], beta[c]);
        }
        write_f32(*k.scale, scale);
        write_f32(*k.shift, shift);
    }
    return TRANSCRIBE_OK;
}

// Collects the F16 pointwise weights; those already in F32 or stored as another matrix type are
// left out. A slot carries the address of the layer's pointer as well as the present tensor, so
// `layers` must not be resized during the call.
int promote_pointwise_to_f32_on_cpu(std::vector<ConformerLayer> &layers, const BackendPlan &plan, const char *tag,
                                    ggml_context **ctx, ggml_backend_buffer_t *buffer) {
    std::vector<load_common::ConvPwF32Slot> slots;
    for (ConformerLayer &k : layers) {
        if (k.pw1_w->type == GGML_TYPE_F16) slots.push_back({&k.pw1_w, k.pw1_w});
        if (k.pw2_w->type == GGML_TYPE_F16) slots.push_back({&k.pw2_w, k.pw2_w});
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(plan, slots, tag, ctx, buffer);
}

} // namespace transcribe::encdec

namespace transcribe::encdec {

// A copy, not a reference: other files bind references to it before dynamic initialisation runs.
const std::vector<ggml_type> kMatrixTypes = weights::matrix_types();
// Stored types accepted for convolution kernels. The bind functions use kF32Types for biases and
// norms.
const std::vector<ggml_type> kConvTypes = {GGML_TYPE_F32, GGML_TYPE_F16};
const std::vector<ggml_type> kF32Types = {GGML_TYPE_F32};

// After the first failure `ok` stays false and later lookups return null at once. Callers can
// therefore bind a long list without testing each result and check `ok` at the end.
ggml_tensor *TensorBinder::get(const std::string &name, const std::vector<ggml_type> &types,
                               const std::vector<int64_t> &ne) {
    if (!ok) return nullptr;
    ggml_tensor *t = weights::find_tensor(ctx, name.c_str(), types, ne, tag);
    if (t == nullptr) ok = false;
    return t;
}

// Builds names such as "enc.blocks.3.norm_out.weight" from the prefix, the layer index and the
// rest.
ggml_tensor *TensorBinder::layer(const char *prefix, int index, const char *rest, const std::vector<ggml_type> &types,
                                 const std::vector<int64_t> &ne) {
    char name[128];
    std::snprintf(name, sizeof(name), "%s.%d.%s", prefix, index, rest);
    return get(name, types, ne);
}

void TensorBinder::norm(const char *prefix, int index, const char *rest, int64_t d, ggml_tensor *&w,
                        ggml_tensor *&b) {
    const std::string base = std::string(rest) + ".";
    w = layer(prefix, index, (base + "weight").c_str(), kF32Types, {d});
    b = layer(prefix, index, (base + "bias").c_str(), kF32Types, {d});
}

// The weight has the input width first, ggml's order for a matrix multiplication. A bias is
// required here; bind_layer handles layers without one itself.
void TensorBinder::linear(const char *prefix, int index, const char *rest, int64_t in, int64_t out, ggml_tensor *&w,
                          ggml_tensor *&b) {
    const std::string base = std::string(rest) + ".";
    w = layer(prefix, index, (base + "weight").c_str(), kMatrixTypes, {in, out});
    b = layer(prefix, index, (base + "bias").c_str(), kF32Types, {out});
}

// Binds one decoder layer of width D with feed-forward width G. The prefix, the three norms, the
// attention output and the two dense layers take their names from `n`, while q, k and v are fixed.
// norms[0], [1] and [2] belong to self-attention, cross-attention and feed-forward, in that order.
void bind_decoder_layer(TensorBinder &b, const DecoderLayerNames &n, int i, int64_t D, int64_t G, DecoderLayer &k) {
    const char *p = n.prefix;
    const std::string self = "self_attn.", cross = "cross_attn.";
    b.norm(p, i, n.norms[0], D, k.norm_self_w, k.norm_self_b);
    b.linear(p, i, (self + "q").c_str(), D, D, k.self_q_w, k.self_q_b);
    b.linear(p, i, (self + "k").c_str(), D, D, k.self_k_w, k.self_k_b);
    b.linear(p, i, (self + "v").c_str(), D, D, k.self_v_w, k.self_v_b);
    b.linear(p, i, (self + n.attn_out).c_str(), D, D, k.self_out_w, k.self_out_b);
    b.norm(p, i, n.norms[1], D, k.norm_cross_w, k.norm_cross_b);
    b.linear(p, i, (cross + "q").c_str(), D, D, k.cross_q_w, k.cross_q_b);
    b.linear(p, i, (cross + "k").c_str(), D, D, k.cross_k_w, k.cross_k_b);
    b.linear(p, i, (cross + "v").c_str(), D, D, k.cross_v_w, k.cross_v_b);
    b.linear(p, i, (cross + n.attn_out).c_str(), D, D, k.cross_out_w, k.cross_out_b);
    b.norm(p, i, n.norms[2], D, k.norm_ff_w, k.norm_ff_b);
    b.linear(p, i, n.ff_in, D, G, k.dense_in_w, k.dense_in_b);
    b.linear(p, i, n.ff_out, G, D, k.dense_out_w, k.dense_out_b);
}

namespace {

// A pointwise convolution [1, in, out] (F32/F16), or with `flat_pointwise` a matrix [in, out] of any
// matrix type when the file stores it with exactly two dimensions.
ggml_tensor *bind_pointwise(TensorBinder &b, const EncoderDims &d, int i, const char *rest, int64_t in, int64_t out) {
    char name[128];
    std::snprintf(name, sizeof(name), "enc.blocks.%d.%s", i, rest);
    // The stored tensor is looked up first because its number of dimensions decides which shape to
    // demand. A kernel [1, in, out] counts as three dimensions, so it takes the convolution path
    // even when flat_pointwise is set.
    const ggml_tensor *stored = d.flat_pointwise ? ggml_get_tensor(b.ctx, name) : nullptr;
    if (stored != nullptr && ggml_n_dims(stored) == 2) return b.get(name, kMatrixTypes, {in, out});
    return b.get(name, kConvTypes, {1, in, out});
}

// Binds one conformer block by name and demands the exact shape derived from the encoder's
// dimensions.
void bind_layer(TensorBinder &b, const EncoderDims &d, int i, ConformerLayer &k) {
    const int64_t E = d.d_model, F = d.d_ff, K = d.kernel, H = d.heads;
    const auto &C = kConvTypes, &S = kF32Types;
    const char *p = "enc.blocks";
    const auto bias = [&](const char *rest, int64_t n) { return d.biases ? b.layer(p, i, rest, S, {n}) : nullptr; };
    const auto linear = [&](const char *rest, int64_t in, int64_t out, ggml_tensor *&w, ggml_tensor *&bi) {
        // Without biases just the weight is looked up, and the bias pointer keeps the value it
        // had.
        if (d.biases) return b.linear(p, i, rest, in, out, w, bi);
        w = b.layer(p, i, (std::string(rest) + ".weight").c_str(), kMatrixTypes, {in, out});
    };
    b.norm(p, i, "norm_ff1", E, k.norm_ff1_w, k.norm_ff1_b);
    linear("ff1.linear1", E, F, k.ff1_w1, k.ff1_b1);
    linear("ff1.linear2", F, E, k.ff1_w2, k.ff1_b2);
    b.norm(p, i, "norm_attn", E, k.norm_attn_w, k.norm_attn_b);
    linear("attn.linear_q", E, E, k.q_w, k.q_b);
    linear("attn.linear_k", E, E, k.k_w, k.k_b);
    linear("attn.linear_v", E, E, k.v_w, k.v_b);
    linear("attn.linear_out", E, E, k.out_w, k.out_b);
    k.pos_w = b.layer(p, i, "attn.linear_pos.weight", kMatrixTypes, {E, E});
    // One bias vector per head: with E = 1024 and 8 heads the shape is [128, 8].
    k.pos_bias_u = b.layer(p, i, "attn.pos_bias_u", S, {E / H, H});
    k.pos_bias_v = b.layer(p, i, "attn.pos_bias_v", S, {E / H, H});
    b.norm(p, i, "norm_conv", E, k.norm_conv_w, k.norm_conv_b);
    // Produces twice the width because the gated linear unit that follows halves it again, which
    // is why the second pointwise convolution takes E channels.
    k.pw1_w = bind_pointwise(b, d, i, "conv.pointwise1.weight", E, 2 * E);
    k.pw1_b = bias("conv.pointwise1.bias", 2 * E);
    // The middle size of 1 makes it depthwise: each of the E channels has its own kernel of length
    // K.
    k.dw_w = b.layer(p, i, "conv.depthwise.weight", C, {K, 1, E});
    k.dw_b = bias("conv.depthwise.bias", E);
    k.pw2_w = bind_pointwise(b, d, i, "conv.pointwise2.weight", E, E);
    k.pw2_b = bias("conv.pointwise2.bias", E);
    b.norm(p, i, "conv.bn", E, k.bn_w, k.bn_b);
    // When the statistics are not requested, bn_mean and bn_var are not set, and fuse_batch_norm
    // cannot be used on these layers.
    if (d.running_stats) {
        k.bn_mean = b.layer(p, i, "conv.bn.running_mean", S, {E});
        k.bn_var = b.layer(p, i, "conv.bn.running_var", S, {E});
    }
    b.norm(p, i, "norm_ff2", E, k.norm_ff2_w, k.norm_ff2_b);
    linear("ff2.linear1", E, F, k.ff2_w1, k.ff2_b1);
    linear("ff2.linear2", F, E, k.ff2_w2, k.ff2_b2);
    b.norm(p, i, "norm_out", E, k.norm_out_w, k.norm_out_b);
}

} // namespace

// Binds the subsampling front and then the blocks. Failures do not stop it midway through the
// front, so the caller has to check b.ok before using the weights.
void bind_encoder(TensorBinder &b, const EncoderDims &d, Weights &w) {
    const int64_t C = d.channels;
    w.pre_conv0_w = b.get("enc.pre_encode.conv.0.weight", kConvTypes, {3, 3, 1, C});
    w.pre_conv0_b = b.get("enc.pre_encode.conv.0.bias", kF32Types, {C});
    // One input channel per filter marks this as depthwise, like conv.5. The 1x1 kernels of conv.3
    // and conv.6 then mix the C channels.
    w.pre_conv2_w = b.get("enc.pre_encode.conv.2.weight", kConvTypes, {3, 3, 1, C});
    w.pre_conv2_b = b.get("enc.pre_encode.conv.2.bias", kF32Types, {C});
    w.pre_conv3_w = b.get("enc.pre_encode.conv.3.weight", kConvTypes, {1, 1, C, C});
    w.pre_conv3_b = b.get("enc.pre_encode.conv.3.bias", kF32Types, {C});
    w.pre_conv5_w = b.get("enc.pre_encode.conv.5.weight", kConvTypes, {3, 3, 1, C});
    w.pre_conv5_b = b.get("enc.pre_encode.conv.5.bias", kF32Types, {C});
    w.pre_conv6_w = b.get("enc.pre_encode.conv.6.weight", kConvTypes, {1, 1, C, C});
    w.pre_conv6_b = b.get("enc.pre_encode.conv.6.bias", kF32Types, {C});
    // The front's channels and remaining frequency bins are flattened into one vector per frame.
    // With C = 256 and 16 bins the input width is 4096.
    w.pre_out_w = b.get("enc.pre_encode.out.weight", kMatrixTypes, {C * d.freq_bins, d.d_model});
    w.pre_out_b = b.get("enc.pre_encode.out.bias", kF32Types, {d.d_model});
    // The list grows by bound layer: a file's layer count is not trusted for an allocation.
    w.enc_blocks.clear();
    for (int i = 0; i < d.n_layers && b.ok; ++i) {
        ConformerLayer k;
        bind_layer(b, d, i, k);
        // A layer is added only when it was bound completely, so after a failure the list ends
        // with the last complete layer.
        if (b.ok) w.enc_blocks.push_back(k);
    }
}

} // namespace transcribe::encdec
