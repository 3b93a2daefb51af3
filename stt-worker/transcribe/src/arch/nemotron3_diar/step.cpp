// The step graph: stacked projection, the cache and FIFO in front, a pre-norm transformer with NeoX
// rotary positions over whole heads, the head projection, a kernel-3 upsampling convolution read
// back as U output frames per encoder frame, and the per-speaker sigmoid.
#include <cmath>
#include <cstring>
#include <utility>

#include "arch/nemotron3_diar/step.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::nemotron3_diar {

namespace {

// The context is created with no_alloc, so these 32 MiB hold tensor and graph descriptions, not
// tensor data.
constexpr size_t kStepCtxBytes = size_t(32) << 20;
// Used both for the graph's capacity and for the scheduler's, which must be able to take the whole
// graph.
constexpr size_t kGraphNodes = 16384;

// ggml_norm works along the first dimension, so every frame is normalised by itself, then scaled
// by w and shifted by b.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *w, ggml_tensor *b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// The tensors belong to the ggml context they were built in, so a Graph must not outlive it.
// prev_in stays null when there are no previous rows, and run_step tests for that before
// uploading.
struct Graph {
    ggml_cgraph *gf = nullptr;
    ggml_tensor *mel_in = nullptr, *prev_in = nullptr, *positions = nullptr;
    ggml_tensor *new_embs = nullptr, *probs = nullptr;
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

// Rows [offset, offset + D) of the fused projection as [d_h, heads, N], positions applied.
ggml_tensor *head_part(ggml_context *ctx, ggml_tensor *qkv, int64_t part, int64_t dh, int64_t heads, int64_t N,
                       ggml_tensor *pos, const Nemotron3DiarHParams &hp, bool rotate) {
    const size_t es = ggml_element_size(qkv);
    // Each frame's row holds queries, keys and values one after another, so a part starts at part
    // * D. With dh 64 and 8 heads, part 2 starts at element 1024. The stride between frames
    // remains the full fused row, qkv->nb[1].
    ggml_tensor *t = ggml_view_3d(ctx, qkv, dh, heads, N, dh * es, qkv->nb[1], size_t(part * dh * heads) * es);
    t = ggml_cont(ctx, t);
    if (!rotate) return t;
    // ggml_rope_ext takes one position per entry of the third dimension, so rotation has to happen
    // while that dimension is still frames, before attention permutes it.
    return ggml_rope_ext(ctx, t, pos, nullptr, int(dh), GGML_ROPE_TYPE_NEOX, 0, hp.rope_base, 1.0f, 0.0f, 1.0f, 0.0f,
                         0.0f);
}

// Both branches compute the same scaled dot-product attention without a mask: each frame sees all
// N frames, earlier and later, cached and new. They differ in how v must be laid out.
ggml_tensor *attention(ggml_context *ctx, const Nemotron3DiarModel &m, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v,
                       int64_t dh, int64_t heads, int64_t N) {
    const float scale = 1.0f / std::sqrt(float(dh));
    q = ggml_permute(ctx, q, 0, 2, 1, 3); // [dh, N, heads]
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
    if (m.use_flash) {
        v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
        ggml_tensor *o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f); // [dh, heads, N]
        return ggml_reshape_2d(ctx, o, dh * heads, N);
    }
    // The product puts keys in the first dimension, along which the softmax normalises, so each
    // query's weights sum to 1. With dh 64 the scores are first scaled by 0.125.
    ggml_tensor *kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), nullptr, scale, 0.0f); // [N_k, N_q, heads]
    // ggml_mul_mat sums over the first dimension of both operands, so v needs its frames there to
    // meet the key dimension of kq.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));                      // [N, dh, heads]
    ggml_tensor *o = ggml_mul_mat(ctx, vt, kq);                                               // [dh, N_q, heads]
    // Heads return next to dh before they are merged, and ggml_cont is needed because a reshape
    // requires contiguous data.
    return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), dh * heads, N);
}

// Only describes the computation for T new frames behind P previous ones; no tensor has data yet.
// run_step allocates the graph, fills the inputs and computes it.
Graph build(ggml_context *ctx, const Nemotron3DiarModel &m, int T, int P, bool dump) {
    const Nemotron3DiarHParams &hp = m.hparams;
    const Nemotron3DiarWeights &w = m.weights;
    const int64_t D = hp.d_model, heads = hp.n_heads, dh = D / heads, H = hp.head_d_model, U = hp.upsample_factor;
    const int64_t N = int64_t(P) + T;
    const float eps = hp.layer_norm_eps;
    Graph g;
    const auto mark = [&](const char *name, ggml_tensor *t) {
        if (dump) g.dumps.emplace_back(name, t);
    };
    g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, int64_t(hp.feat_in) * hp.subsampling_factor, T, 1);
    ggml_set_name(g.mel_in, "step.mel.in");
    ggml_set_input(g.mel_in);
    g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
    ggml_set_name(g.positions, "step.positions");
    ggml_set_input(g.positions);
    // These rows are the bare projection, before embed_norm, and are also an output of the step.
    g.new_embs = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, w.pre_proj_w, g.mel_in), D, T);
    mark("enc.pre_encode.out", g.new_embs);
    ggml_tensor *x = g.new_embs;
    // Previous rows join ahead of embed_norm, so prev_in must hold projected rows that have not
    // been normalised. They come first: the new frames are rows P to N - 1 in everything that
    // follows.
    if (P >= 1) {
        g.prev_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, P, 1);
        ggml_set_name(g.prev_in, "step.prev.in");
        ggml_set_input(g.prev_in);
        x = ggml_concat(ctx, ggml_reshape_2d(ctx, g.prev_in, D, P), g.new_embs, 1);
    }
    x = norm(ctx, x, w.embed_norm_w, w.embed_norm_b, eps);
    mark("enc.embed_norm.out", x);
    char name[64];
    for (size_t l = 0; l < w.blocks.size(); ++l) {
        const Nemotron3DiarBlock &b = w.blocks[l];
        ggml_tensor *h = norm(ctx, x, b.norm_1_w, b.norm_1_b, eps);
        ggml_tensor *qkv = ggml_mul_mat(ctx, b.qkv_w, h); // [3D, N]
        ggml_tensor *q = head_part(ctx, qkv, 0, dh, heads, N, g.positions, hp, true);
        ggml_tensor *k = head_part(ctx, qkv, 1, dh, heads, N, g.positions, hp, true);
        ggml_tensor *v = head_part(ctx, qkv, 2, dh, heads, N, g.positions, hp, false);
        // Attention reads the normalised h, but the residual adds to the unnormalised x; the
        // feed-forward half below does the same.
        x = ggml_add(ctx, x, linear(ctx, b.out_w, b.out_b, attention(ctx, m, q, k, v, dh, heads, N)));
        h = norm(ctx, x, b.norm_2_w, b.norm_2_b, eps);
        h = ggml_gelu_erf(ctx, linear(ctx, b.ff_in_w, b.ff_in_b, h));
        x = ggml_add(ctx, x, linear(ctx, b.ff_out_w, b.ff_out_b, h));
        std::snprintf(name, sizeof name, "enc.layers.%zu.out", l);
        if (dump) g.dumps.emplace_back(name, x);
    }
    x = norm(ctx, x, w.final_norm_w, w.final_norm_b, eps);
    mark("enc.final_norm.out", x);
    ggml_tensor *y = linear(ctx, w.proj_w, w.proj_b, x); // [H, N]
    mark("diar.encoder_proj.out", y);
    // Kernel-3 convolution over frames: im2col of the frame-major copy, then one product.
    ggml_tensor *frames = ggml_cont(ctx, ggml_transpose(ctx, y)); // [N, H]
    // Stride 1 with one zero frame of padding at each end keeps the count: N + 2 - 3 + 1 = N.
    ggml_tensor *cols = ggml_im2col(ctx, w.upsample_w, frames, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32); // [3H, N]
    // Flattening the kernel to one row of 3H weights per output channel matches the columns of
    // im2col, so a plain matrix product performs the convolution.
    ggml_tensor *kernel = ggml_reshape_2d(ctx, w.upsample_w, 3 * H, U * H);
    ggml_tensor *conv = ggml_add(ctx, ggml_mul_mat(ctx, kernel, ggml_reshape_2d(ctx, cols, 3 * H, N)), w.upsample_b);
    mark("diar.subpixel_conv.out", conv);
    // No data moves here. With U = 2 and H = 192, channels 0 to 191 of frame 5 become output frame
    // 10, and channels 192 to 383 become frame 11.
    ggml_tensor *up = ggml_reshape_2d(ctx, conv, H, U * N); // output frame n·U + u: channels u·H … of frame n
    mark("diar.upsample.out", up);
    ggml_tensor *z = ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, ggml_relu(ctx, up)));
    ggml_tensor *logits = linear(ctx, w.head_w, w.head_b, z); // [S, U·N]
    mark("diar.logits", logits);
    g.probs = ggml_sigmoid(ctx, logits);
    g.gf = ggml_new_graph_custom(ctx, kGraphNodes, false);
    // Marking outputs keeps the allocator from reusing their memory for later nodes. new_embs
    // needs this most, since it is computed early and read only after the whole graph has run.
    ggml_set_output(g.probs);
    ggml_set_output(g.new_embs);
    ggml_build_forward_expand(g.gf, g.probs);
    ggml_build_forward_expand(g.gf, g.new_embs);
    for (auto &[n, t] : g.dumps) {
        ggml_set_output(t);
        debug::mark_tensor_for_dump(t);
        ggml_build_forward_expand(g.gf, t);
    }
    return g;
}

} // namespace

// The caller must supply mel rows covering start to end, with start no earlier than mel_base.
int stack_mel_window(const Nemotron3DiarHParams &hp, const float *mel, int64_t mel_base, int64_t start, int64_t end,
                     std::vector<float> &out) {
    const int64_t k = hp.subsampling_factor, M = hp.num_mels;
    // Rounds up so a partial last group still gets a frame: 20 mel frames with k = 8 give T = 3,
    // the last one half zeros.
    const int T = static_cast<int>((end - start + k - 1) / k);
    out.assign(size_t(T) * size_t(k * M), 0.0f);
    // Rows are copied back to back, so k consecutive mel rows form one stacked frame without
    // further rearranging.
    for (int64_t f = start; f < end; ++f) {
        std::memcpy(out.data() + (f - start) * M, mel + (f - mel_base) * M, size_t(M) * sizeof(float));
    }
    return T;
}

int run_step(SessionCore &s, const Nemotron3DiarModel &m, StepBuffers &b, int T, int P, bool dump) {
    const Nemotron3DiarHParams &hp = m.hparams;
    // Frees the preceding step's graph, so no tensor pointer from an earlier step may be used
    // beyond this point.
    release_context(s.compute_ctx);
    ggml_init_params ip{};
    ip.mem_size = kStepCtxBytes;
    ip.no_alloc = true;
    s.compute_ctx = ggml_init(ip);
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "nemotron3_diar: step context — out of memory.");
        return TRANSCRIBE_ERR_BACKEND;
    }
    Graph g = build(s.compute_ctx, m, T, P, dump);
    if (ensure_sched(&s, m.plan.backends, kGraphNodes) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
    const int64_t N = int64_t(P) + T;
    ggml_backend_sched_reset(s.sched);
    // Input tensors have no memory until this succeeds, so the uploads must come after it.
    if (!alloc_sched_graph(s.sched, g.gf, "nemotron3_diar", 1, N)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "nemotron3_diar: graph alloc failed (T_cat=%d, B=%d)", int(N), 1);
        return TRANSCRIBE_ERR_BACKEND;
    }
    b.positions.resize(size_t(N));
    for (int64_t i = 0; i < N; ++i) b.positions[size_t(i)] = static_cast<int32_t>(i);
    // The byte count comes from the tensor, not the vector: mel_in and prev_in must already be
    // sized for T and P.
    ggml_backend_tensor_set(g.mel_in, b.mel_in.data(), 0, ggml_nbytes(g.mel_in));
    if (g.prev_in != nullptr) ggml_backend_tensor_set(g.prev_in, b.prev_in.data(), 0, ggml_nbytes(g.prev_in));
    ggml_backend_tensor_set(g.positions, b.positions.data(), 0, ggml_nbytes(g.positions));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (transcribe::compute_graph(s.sched, g.gf) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "nemotron3_diar: step compute failed");
        return TRANSCRIBE_ERR_BACKEND;
    }
    const int S = hp.max_speakers, U = hp.upsample_factor;
    // Results are written only after a successful compute; on an earlier failure new_embs,
    // frame_probs and pooled still hold the preceding contents.
    b.new_embs.resize(size_t(ggml_nelements(g.new_embs)));
    ggml_backend_tensor_get(g.new_embs, b.new_embs.data(), 0, ggml_nbytes(g.new_embs));
    b.frame_probs.resize(size_t(ggml_nelements(g.probs)));
    ggml_backend_tensor_get(g.probs, b.frame_probs.data(), 0, ggml_nbytes(g.probs));
    b.pooled.assign(size_t(N * S), 0.0f);
    for (int64_t i = 0; i < N; ++i) {
        for (int sp = 0; sp < S; ++sp) {
            float sum = 0.0f;
            // Averages a frame's U output frames per speaker. With U = 2 and S = 4, frame 3,
            // speaker 1 reads entries 25 and 29; 0.25 and 0.75 give 0.5 at pooled[13].
            for (int u = 0; u < U; ++u) sum += b.frame_probs[size_t((i * U + u) * S + sp)];
            b.pooled[size_t(i * S + sp)] = sum / float(U);
        }
    }
    for (const auto &[name, t] : g.dumps) debug::dump_tensor(name.c_str(), t, "encoder");
    return TRANSCRIBE_OK;
}

} // namespace transcribe::nemotron3_diar
