// The granite_speech encoder and projector graphs: stacked mel frames through the block-attention
// conformer with its mid-depth CTC bypass, chosen hidden states kept beside the output, then the
// windowed Q-Former and the linear map into the language model's width.
#include "arch/granite_speech/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "blocks/conformer_prims.h"
#include "blocks/shaw_conformer.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::granite {

namespace {

using granite_conformer::layer_norm_eps;
using granite_conformer::linear;

// Upper limits set at graph creation. The dump points and every layer's operations count towards
// them.
constexpr size_t kEncoderNodes = 16384;
constexpr size_t kProjectorNodes = 4096;

// The length of the list chooses the rank, from one to three dimensions. A name is required here,
// since it is set without a test.
ggml_tensor *input(ggml_context *ctx, ggml_type type, std::initializer_list<int64_t> ne, const char *name) {
    const int64_t *n = ne.begin();
    ggml_tensor *t = nullptr;
    switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, n[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, n[0], n[1]); break;
    default: t = ggml_new_tensor_3d(ctx, type, n[0], n[1], n[2]); break;
    }
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

std::string block_name(int i) {
    char name[48];
    std::snprintf(name, sizeof(name), "enc.block.%d.out", i);
    return name;
}

} // namespace

// The batched run calls this from several threads at once with the same `mel`, so the front end
// must not change shared state while it computes.
int compute_mel_encoder_input(const MelFrontend &mel, const float *samples, int64_t n_samples, int n_threads,
                              std::vector<float> &out, int32_t &n_frames) {
    return stack_mel_pairs(mel, samples, n_samples, n_threads, "granite", out, n_frames);
}

// The layer count is checked against the weights because the loop below indexes `enc_blocks` by
// it. A build with a null `graph` means failure.
EncoderBuild build_encoder_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp, int32_t T,
                                 bool /*flash*/) {
    EncoderBuild out;
    const int64_t C = hp.enc_context_size, H = hp.enc_hidden;
    if (ctx == nullptr || T < 1 || C < 1 || static_cast<int>(w.enc_blocks.size()) != hp.enc_n_layers) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite encoder: invalid arg (T=%d)", T);
        return out;
    }
    // Frames are cut into blocks of C, rounding up. With T 450 and C 200 there are 3 blocks, the
    // last holds 50 frames, and 150 rows of padding complete it. When T is a multiple of C the
    // last block is full and its length is C, not 0.
    const int64_t nb = (int64_t{T} + C - 1) / C;
    out.n_blocks = static_cast<int32_t>(nb);
    out.last_block_len = static_cast<int32_t>(T - C * (nb - 1));

    out.mel_in = input(ctx, GGML_TYPE_F32, {hp.enc_input_dim, T}, "enc.mel_in");
    // Two frames in a block of C can be from -(C - 1) to C - 1 apart, which makes 2C - 1
    // distances, 399 for C 200.
    out.pos_rows = input(ctx, GGML_TYPE_I32, {2 * C - 1}, "enc.pos_rows");
    out.last_block_mask = input(ctx, GGML_TYPE_F32, {C, C, nb}, "enc.last_block_mask");
    // Stays null when the frames fill their blocks exactly, and the null is passed on both to the
    // layers and to the upload.
    if (T < nb * C) out.zero_pad = input(ctx, GGML_TYPE_F32, {H, nb * C - T}, "enc.zero_pad");

    ggml_tensor *x = linear(ctx, w.input_linear_w, w.input_linear_b, out.mel_in);
    out.input_linear_out = debug::named_for_dump(x, "enc.input_linear.out");

    const int n_layers = hp.enc_n_layers, middle = n_layers / 2;
    const granite_conformer::ShawLayerDims dims = encoder_dims(hp);
    const granite_conformer::ShawBlocks blocks{out.zero_pad, out.last_block_mask, out.pos_rows, static_cast<int32_t>(C),
                                               out.n_blocks, T};
    std::vector<ggml_tensor *> kept;
    for (int i = 0; i < n_layers; ++i) {
        x = granite_conformer::shaw_conformer_layer(ctx, w.enc_blocks[static_cast<size_t>(i)], dims, x, blocks, false);
        if (x == nullptr) return EncoderBuild{};
        const auto &cat = hp.enc_cat_hidden_layers;
        // The list counts layers from 1, hence i + 1. The state is kept before the bypass below,
        // so a kept middle layer is the plain layer output.
        if (std::find(cat.begin(), cat.end(), i + 1) != cat.end()) kept.push_back(x);
        // With 16 layers the bypass follows the eighth, i = 7, and its result is what the ninth
        // receives.
        if (i + 1 == middle) {
            x = granite_conformer::mid_ctc_bypass(ctx, w.ctc_proj_w, w.ctc_proj_b, w.ctc_bypass_w, w.ctc_bypass_b, x)
                    .out;
        }
        // Named after the bypass step, so a dump shows what the next layer receives.
        // `block_middle` is layer index `middle`, the first layer after the bypass.
        if (i == 0) out.block_first = debug::named_for_dump(x, block_name(i));
        if (i == middle && i != 0) out.block_middle = debug::named_for_dump(x, block_name(i));
        if (i == n_layers - 1 && i != 0 && i != middle) out.block_last = debug::named_for_dump(x, block_name(i));
    }
    if (out.block_middle == nullptr) out.block_middle = out.block_first;
    if (out.block_last == nullptr) out.block_last = n_layers - 1 == middle ? out.block_middle : out.block_first;

    // Going backwards and putting each state in front leaves them in layer order, with the final
    // output last: kept a and b give a, b, x. They are joined along the feature dimension, so each
    // kept state adds H to the width, and the projector's prj_encoder_hidden has to equal that
    // total.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) x = ggml_concat(ctx, *it, x, 0);
    // Makes a contiguous tensor of its own, which can be marked as output and read back in one
    // copy even when no state was kept.
    out.out = debug::named_for_dump(ggml_cont(ctx, x), "enc.out");
    ggml_set_output(out.out);
    out.output = out.out;

    out.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(out.graph, out.out);
    for (ggml_tensor *t : {out.input_linear_out, out.block_first, out.block_middle, out.block_last}) {
        ggml_build_forward_expand(out.graph, t);
    }
    return out;
}

ggml_tensor *qformer_attn(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, int32_t n_heads,
                          int32_t head_dim) {
    return granite_conformer::window_attention(ctx, q, k, v, n_heads, head_dim);
}

// Squeezes each window of W encoder frames into Q rows, so the audio length in the prompt depends
// only on the number of windows. The head count is tested first because P is divided by it here
// and again further down.
ProjectorBuild build_projector_graph(ggml_context *ctx, const GraniteWeights &w, const GraniteHParams &hp, int32_t T) {
    ProjectorBuild out;
    const int64_t P = hp.prj_hidden, EH = hp.prj_encoder_hidden, W = hp.window_size;
    if (hp.prj_n_heads < 1 || P % hp.prj_n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                hp.prj_n_heads);
        return out;
    }
    const int64_t Q = queries_per_window(hp);
    // Q must be a multiple of 3 because the learned query has 3 rows and is tiled to fill the
    // window.
    if (ctx == nullptr || T < 1 || W < 1 || Q < 3 || Q % 3 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: invalid arg (T=%d, window_size=%d, downsample_rate=%d)", T,
                hp.window_size, hp.downsample_rate);
        return out;
    }
    // Windows are rounded up too. With T 100, W 15 and Q 3 there are 7 windows, 5 padding frames
    // and 21 audio rows.
    const int64_t nw = (int64_t{T} + W - 1) / W, pad = W * nw - T;
    out.n_windows = static_cast<int32_t>(nw);
    out.n_audio = static_cast<int32_t>(nw * Q);
    out.n_padding = static_cast<int32_t>(pad);

    out.enc_in = input(ctx, GGML_TYPE_F32, {EH, T}, "proj.enc_in");
    ggml_tensor *frames = out.enc_in;
    if (pad > 0) {
        out.enc_pad = input(ctx, GGML_TYPE_F32, {EH, pad}, "proj.enc_pad");
        frames = ggml_concat(ctx, frames, out.enc_pad, 1);
    }
    // The window becomes the third dimension, so attention stays within a window and no frame
    // reaches the queries of another.
    frames = ggml_reshape_3d(ctx, frames, EH, W, nw);

    const float eps = hp.prj_layer_norm_eps;
    // Cast to F32 so that the normalisation and the tiling do not depend on the type the query is
    // stored in. Normalising before the tiling handles 3 rows instead of Q * nw.
    ggml_tensor *query = ggml_reshape_2d(ctx, ggml_cast(ctx, w.proj_query, GGML_TYPE_F32), P, 3);
    query = layer_norm_eps(ctx, query, w.qformer_norm_w, w.qformer_norm_b, eps);
    ggml_tensor *t = ggml_repeat_4d(ctx, query, P, Q, nw, 1); // rows 0, 1, 2, 0, 1, 2, ... in every window

    const int32_t nh = hp.prj_n_heads, hd = static_cast<int32_t>(P / nh);
    for (const GraniteProjBlock &k : w.proj_blocks) {
        // Self-attention among the Q queries of one window comes first, then the queries read the
        // frames. Each step adds its input back and normalises the sum afterwards, so the order of
        // add and norm matters to the result.
        ggml_tensor *a = qformer_attn(ctx, linear(ctx, k.sa_q_w, k.sa_q_b, t), linear(ctx, k.sa_k_w, k.sa_k_b, t),
                                      linear(ctx, k.sa_v_w, k.sa_v_b, t), nh, hd);
        ggml_tensor *t1 =
            layer_norm_eps(ctx, ggml_add(ctx, linear(ctx, k.sa_out_w, k.sa_out_b, a), t), k.norm_sa_w, k.norm_sa_b, eps);
        // Keys and values come from the encoder frames and only the queries from t1. No mask is
        // passed, so in the last window the zero padding frames take part as well.
        a = qformer_attn(ctx, linear(ctx, k.ca_q_w, k.ca_q_b, t1), linear(ctx, k.ca_k_w, k.ca_k_b, frames),
                         linear(ctx, k.ca_v_w, k.ca_v_b, frames), nh, hd);
        ggml_tensor *t2 =
            layer_norm_eps(ctx, ggml_add(ctx, linear(ctx, k.ca_out_w, k.ca_out_b, a), t1), k.norm_ca_w, k.norm_ca_b, eps);
        // Uses the exact, erf-based GELU; the tanh approximation would give slightly different
        // values.
        ggml_tensor *f = linear(ctx, k.ffn_down_w, k.ffn_down_b, ggml_gelu_erf(ctx, linear(ctx, k.ffn_up_w, k.ffn_up_b, t2)));
        t = layer_norm_eps(ctx, ggml_add(ctx, f, t2), k.norm_ffn_w, k.norm_ffn_b, eps);
    }
    out.qformer_out = debug::named_for_dump(ggml_cont(ctx, t), "proj.qformer.out");
    // Lays the windows end to end, giving Q * nw rows, the `n_audio` computed above, and maps each
    // to the language model's width.
    out.out = debug::named_for_dump(
        linear(ctx, w.proj_linear_w, w.proj_linear_b, ggml_reshape_2d(ctx, out.qformer_out, P, Q * nw)), "proj.out");
    ggml_set_output(out.out);
    out.output = out.out;

    out.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
        return ProjectorBuild{};
    }
    ggml_build_forward_expand(out.graph, out.out);
    ggml_build_forward_expand(out.graph, out.qformer_out);
    return out;
}

// Call it only after the graph has been allocated. The size copied comes from the tensor, so
// `stacked` must hold at least enc_input_dim * T values; T is read back from the tensor, so it
// always agrees with the graph.
void upload_encoder_inputs(const EncoderBuild &b, const GraniteHParams &hp, const std::vector<float> &stacked) {
    ggml_backend_tensor_set(b.mel_in, stacked.data(), 0, ggml_nbytes(b.mel_in));
    const int32_t T = static_cast<int32_t>(b.mel_in->ne[1]);
    granite_conformer::upload_shaw_blocks(
        {b.zero_pad, b.last_block_mask, b.pos_rows, hp.enc_context_size, b.n_blocks, T}, hp.enc_max_pos_emb);
}

void upload_projector_inputs(const ProjectorBuild &b, const GraniteHParams &, const std::vector<float> &enc_out) {
    ggml_backend_tensor_set(b.enc_in, enc_out.data(), 0, ggml_nbytes(b.enc_in));
    // The padding has to be written for each run, since memory from the graph allocator is not
    // cleared and old values would leak into the last window.
    if (b.enc_pad != nullptr) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(b.enc_pad)), 0.0f);
        ggml_backend_tensor_set(b.enc_pad, zeros.data(), 0, ggml_nbytes(b.enc_pad));
    }
}

} // namespace transcribe::granite
