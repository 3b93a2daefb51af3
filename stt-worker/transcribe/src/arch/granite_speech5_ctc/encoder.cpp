// The granite_speech5_ctc encoder graph: input projection, conformer blocks with block-local Shaw
// attention and a convolution module that halves the frame rate at chosen layers, the intermediate
// CTC distribution fed back once, and the CTC logits.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/granite_speech5_ctc/model.h"
#include "blocks/conformer_prims.h"
#include "blocks/shaw_attention.h"
#include "core/debug_dump.h"
#include "core/log.h"

namespace transcribe::granite5_ctc {

namespace {

// Builds the ggml graph that turns stacked mel frames into CTC logits and encoder states. A first
// pass over the layers only follows the frame count and groups layers with equal counts into
// stages, each with its own mask and padding inputs; the second pass builds the layers and picks
// the inputs through layer_stage. Both passes must therefore halve at the same layers and round
// the same way. The input tensors are only declared and named here, and their values have to be
// set before the graph is computed. A failure returns a fresh EncoderBuild instead of a
// half-filled one.
constexpr float kNormEps = 1e-5f;

struct Builder {
    ggml_context *ctx;
    // A reference to the result being built, so recorded tensors land directly in its dumps list.
    EncoderBuild &out;

    // Returns its argument so that a call can wrap an expression in the middle of the graph code.
    ggml_tensor *record(ggml_tensor *t, const std::string &name) {
        ggml_set_name(t, name.c_str());
        debug::mark_tensor_for_dump(t);
        out.dumps.emplace_back(name, t);
        return t;
    }
    ggml_tensor *record_layer(ggml_tensor *t, const char *format, int layer) {
        char name[64];
        std::snprintf(name, sizeof(name), format, layer);
        return record(t, name);
    }
};

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    // Half-precision weights could otherwise be accumulated in F16 on some backends, where large
    // sums overflow or lose digits.
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Frames t0, t0 + 2, ... of x [C, T, B]: n of them.
ggml_tensor *every_other(ggml_context *ctx, ggml_tensor *x, int64_t n, int64_t t0) {
    // The doubled row stride skips every second frame: n = 3 and t0 = 1 read frames 1, 3 and 5.
    // Such a view is not contiguous, so ggml_cont copies it into a dense tensor.
    return ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], 2 * x->nb[1], x->nb[2], t0 * x->nb[1]));
}

// LN, pointwise1, GLU, frame mask, depth-wise convolution (stride 2 when subsampling), folded batch
// norm, SiLU, pointwise2.
ggml_tensor *conv_module(ggml_context *ctx, const Granite5CtcEncBlock &k, const Granite5CtcHParams &hp,
                         ggml_tensor *x, ggml_tensor *frame_mask, bool subsample) {
    const int64_t E = int64_t{hp.hidden} * hp.conv_expansion;
    ggml_tensor *y = conformer::layer_norm(ctx, x, k.norm_conv_w, k.norm_conv_b);
    y = linear(ctx, k.pw1_w, k.pw1_b, y); // [2E, T, B]
    // The GLU splits the 2E channels in two: the first E are values, the rest are gates. The
    // offset of g is in bytes, so E = 2048 in F32 starts at 8192.
    ggml_tensor *a = ggml_view_3d(ctx, y, E, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    ggml_tensor *g = ggml_view_3d(ctx, y, E, y->ne[1], y->ne[2], y->nb[1], y->nb[2], E * ggml_element_size(y));
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));
    // Padding frames are zeroed before the depth-wise convolution, whose kernel would otherwise
    // carry them into the last real frames.
    if (frame_mask != nullptr) y = ggml_mul(ctx, y, frame_mask);
    // Padding of (kernel - 1) / 2 keeps the length at stride 1. At stride 2 it gives ceil(T / 2):
    // kernel 15, padding 7 and T = 7 yield 4 frames.
    y = conformer::conv_1d_dw_channels_f32(ctx, k.dw_w, y, subsample ? 2 : 1, (hp.conv_kernel_size - 1) / 2, 1);
    if (y == nullptr) return nullptr;
    // The folded batch norm, per channel: channels are innermost here.
    if (k.bn_scale != nullptr) y = ggml_mul(ctx, y, ggml_reshape_1d(ctx, k.bn_scale, E));
    // The shift comes after the scale, as the folded form is y * scale + shift.
    if (k.bn_shift != nullptr) y = ggml_add(ctx, y, ggml_reshape_1d(ctx, k.bn_shift, E));
    return linear(ctx, k.pw2_w, k.pw2_b, ggml_silu(ctx, y)); // [E, T', B]
}

} // namespace

// An empty `lengths` stands for one utterance that fills all T_enc frames. The number of bound
// blocks must equal hp.n_layers, as the second pass indexes them by layer.
EncoderBuild build_encoder_graph(ggml_context *ctx, const Granite5CtcWeights &w, const Granite5CtcHParams &hp,
                                 int T_enc, const std::vector<int32_t> &lengths) {
    EncoderBuild out;
    if (ctx == nullptr || T_enc < 1 || static_cast<int>(w.blocks.size()) != hp.n_layers) return out;
    Builder b{ctx, out};
    const int C = hp.context_size;
    const int64_t H = hp.hidden;
    out.B = std::max(1, static_cast<int>(lengths.size()));
    const int64_t B = out.B;
    // Frame masks are made only when some utterance is shorter than the batch; otherwise they
    // would be all ones.
    const bool ragged = std::any_of(lengths.begin(), lengths.end(), [T_enc](int32_t l) { return l != T_enc; });

    // 1. Stages of the walk through the layers.
    std::vector<int32_t> lens = lengths.empty() ? std::vector<int32_t>{T_enc} : lengths;
    int T = T_enc;
    // The binary search relies on the ascending order that read_subsample_layers establishes.
    const auto subsamples = [&hp](int l) {
        return std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), l);
    };
    for (int l = 0; l < hp.n_layers; ++l) {
        // Layers running at the same frame count share one stage, and with it one set of input
        // tensors.
        auto it = std::find_if(out.stages.begin(), out.stages.end(), [T](const AttnStage &s) { return s.T == T; });
        if (it == out.stages.end()) {
            // The block count is rounded up: 401 frames with C = 200 need 3 blocks.
            out.stages.push_back(AttnStage{T, static_cast<int32_t>((int64_t{T} + C - 1) / C)});
            it = out.stages.end() - 1;
        }
        // The stage is stored before T is halved, because a subsampling layer still attends at the
        // incoming rate and halves only in its convolution module.
        out.layer_stage.push_back(static_cast<int32_t>(it - out.stages.begin()));
        if (subsamples(l)) {
            // Lengths round down just as T does, so 101 frames become 50.
            for (int32_t &len : lens) len /= 2;
            if (T < 2) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                        "block %d (T_enc=%d)",
                        l, T_enc);
                return EncoderBuild{};
            }
            T /= 2;
        }
    }
    out.T_out = T;
    out.out_lengths = lens;

    // 2. Inputs.
    out.mel_in = b.record(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.input_dim, T_enc, B), "mel.in");
    ggml_set_input(out.mel_in);
    // One row per relative offset from -(C - 1) to C - 1, so C = 200 gives 399.
    out.pos_rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, int64_t{2} * C - 1);
    ggml_set_name(out.pos_rows, "enc.pos_rows");
    ggml_set_input(out.pos_rows);
    for (size_t i = 0; i < out.stages.size(); ++i) {
        AttnStage &s = out.stages[i];
        char name[48];
        std::snprintf(name, sizeof(name), "enc.pad_mask.%zu", i);
        // The utterances' blocks lie one after another in the last dimension, a C by C square for
        // each block.
        s.pad_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, int64_t{s.n_blocks} * B);
        ggml_set_name(s.pad_mask, name);
        ggml_set_input(s.pad_mask);
        // Zero frames fill the last block: 401 frames in 3 blocks of 200 need 199 of them. When T
        // is a multiple of C no tensor is made, since its length would be zero.
        if (int64_t{s.n_blocks} * C > s.T) {
            std::snprintf(name, sizeof(name), "enc.zero_pad.%zu", i);
            s.zero_pad = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, int64_t{s.n_blocks} * C - s.T, B);
            ggml_set_name(s.zero_pad, name);
            ggml_set_input(s.zero_pad);
        }
        if (ragged) {
            std::snprintf(name, sizeof(name), "enc.frame_mask.%zu", i);
            s.frame_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, s.T, B);
            ggml_set_name(s.frame_mask, name);
            ggml_set_input(s.frame_mask);
        }
    }

    // 3. Input projection.
    ggml_tensor *x = linear(ctx, w.input_linear_w, w.input_linear_b, out.mel_in);
    // The bias makes even all-zero padding frames non-zero, so the mask is applied after the
    // projection.
    if (!out.stages.empty() && out.stages[0].frame_mask != nullptr) x = ggml_mul(ctx, x, out.stages[0].frame_mask);
    b.record(x, "enc.input_linear.out");

    // 4. Blocks.
    const int last_sub = hp.subsample_layers.empty() ? -1 : hp.subsample_layers.back();
    for (int l = 0; l < hp.n_layers; ++l) {
        const Granite5CtcEncBlock &k = w.blocks[static_cast<size_t>(l)];
        const AttnStage &s = out.stages[static_cast<size_t>(out.layer_stage[static_cast<size_t>(l)])];
        // Intermediate tensors are recorded up to one layer past the last subsampling layer: with
        // subsampling at 3 and 7, layers 0 to 8. Without subsampling none of these taps is
        // recorded.
        const bool taps = last_sub >= 0 && l <= last_sub + 1;
        const auto tap = [&](ggml_tensor *t, const char *format) {
            if (taps) b.record_layer(t, format, l);
            return t;
        };
        x = conformer::macaron_ff_residual(ctx, x, k.norm_ff1_w, k.norm_ff1_b, k.ff1_up_w, k.ff1_up_b, k.ff1_down_w,
                                           k.ff1_down_b);
        if (x == nullptr) return EncoderBuild{};
        tap(x, "enc.block.%d.post_ff1");

        const granite_conformer::ShawAttnWeights aw{k.norm_attn_w, k.norm_attn_b, k.attn_q_w, k.attn_kv_w,
                                                    k.attn_rel_pos_emb, k.attn_out_w, k.attn_out_b};
        ggml_tensor *attn = granite_conformer::shaw_block_attn(ctx, x, s.zero_pad, nullptr, s.pad_mask, aw, hp.n_heads,
                                                               hp.head_dim, C, s.n_blocks, s.T, kNormEps, out.pos_rows);
        if (attn == nullptr) return EncoderBuild{};
        x = tap(ggml_add(ctx, x, attn), "enc.block.%d.post_attn");

        const bool sub = std::binary_search(hp.subsample_layers.begin(), hp.subsample_layers.end(), l);
        ggml_tensor *y = conv_module(ctx, k, hp, x, s.frame_mask, sub);
        if (y == nullptr) return EncoderBuild{};
        if (sub) {
            const int64_t half = s.T / 2;
            // The residual path is halved by averaging neighbouring frames, so that its length
            // matches the convolution output. With T = 7, half is 3: pairs (0,1), (2,3) and (4,5)
            // are averaged and frame 6 is dropped.
            x = ggml_scale(ctx, ggml_add(ctx, every_other(ctx, x, half, 0), every_other(ctx, x, half, 1)), 0.5f);
            // The strided convolution gives ceil(T / 2) frames.
            if (y->ne[1] > half) y = ggml_view_3d(ctx, y, y->ne[0], half, y->ne[2], y->nb[1], y->nb[2], 0);
        }
        x = tap(ggml_add(ctx, x, y), "enc.block.%d.post_conv");

        x = conformer::macaron_ff_residual(ctx, x, k.norm_ff2_w, k.norm_ff2_b, k.ff2_up_w, k.ff2_up_b, k.ff2_down_w,
                                           k.ff2_down_b);
        if (x == nullptr) return EncoderBuild{};
        tap(x, "enc.block.%d.post_ff2");
        x = b.record_layer(conformer::layer_norm(ctx, x, k.norm_post_w, k.norm_post_b), "enc.block.%d.out", l);

        // self_cond_layer counts from one: a value of 6 acts after layer index 5, and 0 never
        // matches, which turns the feedback off.
        if (l + 1 == hp.self_cond_layer) {
            ggml_tensor *mid = b.record(linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc.mid_logits");
            // The class probabilities, not the raw logits, are mapped back to the hidden width and
            // added to the stream that the following layers read.
            ggml_tensor *inj = linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, ggml_soft_max(ctx, mid));
            x = ggml_add(ctx, x, b.record(inj, "enc.ctc.mid_injection"));
        }
    }

    // 5. Outputs; the intermediate and final logits share the projection.
    out.enc_out = ggml_cont(ctx, x);
    ggml_set_name(out.enc_out, "enc.out");
    ggml_set_output(out.enc_out);
    out.ctc_logits = b.record(linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
    // The output mark keeps the graph allocator from reusing this memory before the caller has
    // read it.
    ggml_set_output(out.ctc_logits);

    // 6. The graph.
    out.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (out.graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
        return EncoderBuild{};
    }
    ggml_build_forward_expand(out.graph, out.ctc_logits);
    // enc_out is a side branch that the logits do not depend on, so expanding the logits alone
    // would leave it out.
    ggml_build_forward_expand(out.graph, out.enc_out);
    return out;
}

} // namespace transcribe::granite5_ctc
