/*
 * Builds, without running it, the graph that turns a mel spectrogram into one speech probability
 * per encoder frame. The mel passes through the encoder's subsampling, a projection, a convolution
 * over neighbouring frames and a one-output layer with a sigmoid. Tensors live in the caller's
 * context, and the returned struct holds the handles needed to fill inputs and read results. A
 * caller must check that the graph handle is set before using the others.
 */
#include "arch/parakeet/vad_head.h"

#include "arch/parakeet/encoder.h"
#include "blocks/conformer_prims.h"
#include "blocks/subsampling.h"
#include "core/log.h"

namespace transcribe::parakeet {

namespace {

constexpr int kVadNodes = 1024;

} // namespace

VadBuild build_vad_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int n_mel_frames,
                         const char *backend_name) {
    VadBuild b;
    if (ctx == nullptr || n_mel_frames < 1 || !hp.has_vad || w.vad_proj_w == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet vad: invalid arg (no vad head or empty mel)");
        return b;
    }
    const int64_t D = hp.d_model, H = hp.vad_hidden;
    b.mel_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, 1, 1);
    ggml_set_name(b.mel_in, "vad.mel.in");
    ggml_set_input(b.mel_in);

    conformer::ConvPolicy policy = conv_policy(hp, backend_name);
    policy.causal_pre = false;
    conformer::PreEncodeValidMasks stage{};
    ggml_tensor *x = conformer::build_pre_encode(ctx, pre_encode_view(w), b.mel_in, policy, "vad.pre_encode",
                                                 "parakeet vad", hp.length_masking ? &stage : nullptr);
    // On this and later early returns, b already holds some tensors, but b.graph is still null.
    if (x == nullptr) return b;
    b.pre_encode_masks = {stage.valid_s1, stage.valid_s2, stage.valid_s3, stage.extent_s2, stage.extent_s3};
    b.pre_encode_out = dump_candidate(x, "vad.pre_encode.out");
    const int64_t T = x->ne[1];
    // ggml_cont makes the data contiguous, which a reshape needs.
    x = ggml_reshape_2d(ctx, ggml_cont(ctx, x), D, T);

    // The projection is stored as a convolution of width 1, so dropping that dimension turns it
    // into a plain matrix product per frame.
    ggml_tensor *proj = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_proj_w, D, H), x);
    proj = ggml_silu(ctx, ggml_add(ctx, proj, w.vad_proj_b));
    b.proj = dump_candidate(proj, "vad.proj"); // [H, T]

    // The context convolution runs over time: frames fastest.
    ggml_tensor *frames = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, proj)), T, H, 1);
    const int kernel = hp.vad_context_kernel;
    // Padding by kernel / 2 keeps T frames for an odd kernel: with 5, two frames are added on each
    // side and four are lost.
    ggml_tensor *conv = conformer::conv_1d_f32(ctx, w.vad_ctx_w, frames, 1, kernel / 2, 1); // [T, H, 1]
    if (conv == nullptr) return b;
    ggml_tensor *c = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, conv->ne[0], H)));
    c = ggml_silu(ctx, ggml_add(ctx, c, w.vad_ctx_b));
    b.ctx = dump_candidate(c, "vad.ctx"); // [H, T]

    ggml_tensor *logit = ggml_add(ctx, ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.vad_out_w, H, 1), c), w.vad_out_b);
    b.prob = ggml_sigmoid(ctx, logit);
    ggml_set_name(b.prob, "vad.prob");
    ggml_set_output(b.prob);

    ggml_cgraph *graph = ggml_new_graph_custom(ctx, kVadNodes, false);
    if (graph == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet vad: ggml_new_graph_custom failed");
        return b;
    }
    ggml_build_forward_expand(graph, b.prob);
    // Set last, so that a non-null graph means that each step above succeeded.
    b.graph = graph;
    return b;
}

} // namespace transcribe::parakeet
