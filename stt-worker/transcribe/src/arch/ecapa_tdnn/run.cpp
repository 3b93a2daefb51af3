/*
 * Turns a block of audio samples into one raw score per language label. langid_run computes mel
 * features, lays them out as host-side input buffers, has build_graph record the whole network for
 * that frame count, then allocates, uploads, computes and reads back the scores. The session keeps
 * the buffers and scheduler between runs, while the tensor context and graph are rebuilt on each
 * run that gets as far as the graph. Order matters: padding is checked against the frame count
 * before the index tables are built, and inputs are written only after the graph has memory.
 */
#include "arch/ecapa_tdnn/run.h"

#include <cfloat>
#include <chrono>
#include <cstring>

#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"

namespace transcribe::ecapa_tdnn {

namespace {

constexpr const char *kRunTag = "ecapa_tdnn";
// Holds tensor and graph records only, because the context is created with no_alloc set; tensor
// data lives in the scheduler's buffers.
constexpr size_t kComputeCtxBytes = 4194304;

int64_t elapsed_us(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
}

// W·x with F32 accumulation for half-precision weights.
ggml_tensor *matmul(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x) {
    ggml_tensor *y = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

// One multiply and one add per channel, broadcast over the frames, so a frame's result does not
// depend on the other frames.
ggml_tensor *norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *scale, ggml_tensor *shift) {
    return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

// Mean over the frames of [channels, T]: [channels].
ggml_tensor *time_mean(ggml_context *ctx, ggml_tensor *x) {
    // ggml_mean averages along the first dimension, so time is moved there; the transpose is only
    // a strided view, hence the copy.
    return ggml_reshape_1d(ctx, ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x))), x->ne[0]);
}

// Returns its argument so it can wrap an expression. Tensors listed in g.dumps are also added to
// the graph at the end of build_graph.
ggml_tensor *named(ggml_tensor *t, Graph &g, const std::string &name, bool dump = true) {
    ggml_set_name(t, name.c_str());
    if (dump) {
        g.dumps.emplace_back(name, t);
        debug::mark_tensor_for_dump(t);
    }
    return t;
}

bool aborting(Session &s) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return true;
    }
    return false;
}

} // namespace

Session::~Session() {
    mel.clear();
    frames.clear();
    im2col.clear();
    for (auto &r : reflect) r.clear();
}

// Gathers, for each frame, the k0 dilated neighbours the stage-0 kernel sees into one row of W
// values, so the convolution becomes a single matrix product. With M = 60 and k0 = 5, 300 values
// are padded to W = 320 and the last 20 stay zero.
void build_blk0_im2col(const HParams &hp, const float *frames, int64_t T, std::vector<float> &out) {
    const int64_t M = hp.num_mels, W = unfolded_width(hp), k0 = hp.kernel_sizes[0], d0 = hp.dilations[0];
    const int64_t p0 = stage_padding(hp, 0);
    out.assign(size_t(T * W), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < k0; ++j) {
            // Reflects without repeating the edge frame. With p0 = 2, d0 = 1 and T = 10, frame 0
            // reads 2, 1, 0, 1, 2 and frame 9 reads 7, 8, 9, 8, 7. One reflection per side is
            // enough only while p0 < T.
            int64_t s = t - p0 + j * d0;
            if (s < 0) s = -s;
            if (s >= T) s = 2 * T - 2 - s;
            std::memcpy(out.data() + t * W + j * M, frames + s * M, size_t(M) * sizeof(float));
        }
    }
}

// Source frame for each row of the padded sequence: T = 5, p = 2 gives 2 1 0 1 2 3 4 3 2. Requires
// p < T; otherwise the indices leave 0..T-1.
void build_reflect_index(int64_t T, int64_t p, std::vector<int32_t> &out) {
    out.resize(size_t(T + 2 * p));
    for (int64_t i = 0; i < p; ++i) out[size_t(i)] = int32_t(p - i);
    for (int64_t t = 0; t < T; ++t) out[size_t(p + t)] = int32_t(t);
    for (int64_t i = 0; i < p; ++i) out[size_t(p + T + i)] = int32_t(T - 2 - i);
}

// A convolution of kernel size 1 is a matrix product per frame, so no padding is needed. The bias
// may be absent, and the scale and shift come after the ReLU.
ggml_tensor *tdnn_1x1(ggml_context *ctx, const TdnnLayer &layer, ggml_tensor *x) {
    ggml_tensor *y = matmul(ctx, layer.weight, x);
    if (layer.bias != nullptr) y = ggml_add(ctx, y, layer.bias);
    return norm(ctx, ggml_relu(ctx, y), layer.bn_scale, layer.bn_shift);
}

// Records operations only; no values are read or computed here. Shapes depend on T, so the graph
// fits exactly one frame count, and the caller must fill im2col, reflect and chunk_ids after
// allocation.
Graph build_graph(ggml_context *ctx, const Model &model, int64_t T) {
    const HParams &hp = model.hp;
    const Weights &w = model.w;
    // Blocks 1 to 3 all use the stage-0 width C, which the residual add relies on. C must be a
    // multiple of 8 or the reshape into groups fails; C = 1024 gives Cs = 128.
    const int64_t C = hp.channels[0], Cs = C / kGroups, W = unfolded_width(hp);
    Graph g;
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);

    g.im2col = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, W, T);
    ggml_set_name(g.im2col, "fe.mel.im2col");
    ggml_set_input(g.im2col);
    for (int i = 0; i < kBlocks; ++i) {
        g.reflect[size_t(i)] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * stage_padding(hp, i + 1));
        ggml_set_name(g.reflect[size_t(i)], ("reflect.idx." + std::to_string(i)).c_str());
        ggml_set_input(g.reflect[size_t(i)]);
    }
    g.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kGroups);
    ggml_set_name(g.chunk_ids, "res2.chunk_ids");
    ggml_set_input(g.chunk_ids);

    ggml_tensor *x = ggml_add(ctx, matmul(ctx, w.blk0_conv_weight_im2col, g.im2col), w.blk0_conv_bias);
    x = named(norm(ctx, ggml_relu(ctx, x), w.blk0_bn_scale, w.blk0_bn_shift), g, "enc.blk.0.out");

    std::array<ggml_tensor *, kBlocks> outs{};
    for (int i = 0; i < kBlocks; ++i) {
        const Block &b = w.blocks[size_t(i)];
        const bool first = i == 0;
        const int64_t k = hp.kernel_sizes[i + 1], d = hp.dilations[i + 1];
        ggml_tensor *h = tdnn_1x1(ctx, b.tdnn1, x);
        if (first) named(h, g, "enc.blk.1.tdnn1.out");
        // [Cs, 8, T]: group g at row g of every frame.
        ggml_tensor *groups = ggml_cont(ctx, ggml_reshape_3d(ctx, h, Cs, kGroups, T));
        // Output of the previous group, added to the next group's input, so later groups see a
        // wider span of frames. Group 0 passes through unchanged and group 1 has nothing to add.
        ggml_tensor *r = nullptr;
        for (int grp = 1; grp < kGroups; ++grp) {
            const GroupConv &conv = b.res2[size_t(grp - 1)];
            // Selects one group's channels from every frame by keeping the full frame stride; with
            // Cs = 128, group 2 starts at element 256.
            ggml_tensor *a = ggml_view_2d(ctx, h, Cs, T, h->nb[1], size_t(grp * Cs) * ggml_element_size(h));
            a = ggml_cont(ctx, a);
            if (r != nullptr) a = ggml_add(ctx, a, r);
            ggml_tensor *padded = ggml_get_rows(ctx, a, g.reflect[size_t(i)]); // [Cs, T + 2p]
            ggml_tensor *sum = nullptr;
            // Dilated convolution as a sum of one matrix product per kernel tap, each over the
            // padded frames shifted by j·d. With k = 3, d = 2 and p = 2, the views start at rows
            // 0, 2 and 4, which are frames t-2, t and t+2 for output t.
            for (int64_t j = 0; j < k; ++j) {
                ggml_tensor *tap = ggml_view_2d(ctx, conv.weight, Cs, Cs, conv.weight->nb[1], size_t(j) * conv.weight->nb[2]);
                ggml_tensor *frames = ggml_view_2d(ctx, padded, Cs, T, padded->nb[1], size_t(j * d) * padded->nb[1]);
                ggml_tensor *p = matmul(ctx, tap, frames);
                sum = sum == nullptr ? p : ggml_add(ctx, sum, p);
            }
            sum = ggml_add(ctx, sum, conv.bias);
            r = norm(ctx, ggml_relu(ctx, sum), conv.bn_scale, conv.bn_shift);
            ggml_tensor *id = ggml_view_2d(ctx, g.chunk_ids, 1, 1, sizeof(int32_t), size_t(grp) * sizeof(int32_t));
            // ggml_set_rows writes into its destination, which is why groups began as a copy and h
            // stays intact. Reassigning the result chains the writes, so the final reshape depends
            // on all seven.
            groups = ggml_set_rows(ctx, groups, ggml_reshape_3d(ctx, r, Cs, 1, T), id);
        }
        ggml_tensor *res2 = ggml_reshape_2d(ctx, groups, C, T);
        if (first) named(res2, g, "enc.blk.1.res2.out");
        ggml_tensor *v = tdnn_1x1(ctx, b.tdnn2, res2);
        // Squeeze-excitation: the time average passes through two layers to give one gain between
        // 0 and 1 per channel, applied equally to every frame.
        ggml_tensor *s = time_mean(ctx, v);
        ggml_tensor *e = ggml_relu(ctx, ggml_add(ctx, matmul(ctx, b.se_c1_weight, s), b.se_c1_bias));
        ggml_tensor *sw = ggml_sigmoid(ctx, ggml_add(ctx, matmul(ctx, b.se_c2_weight, e), b.se_c2_bias));
        v = ggml_mul(ctx, v, sw);
        if (first) named(v, g, "enc.blk.1.se.out");
        x = named(ggml_add(ctx, v, x), g, "enc.blk." + std::to_string(i + 1) + ".out");
        outs[size_t(i)] = x;
    }

    // Equals one kernel-1 convolution over the three block outputs joined by channel, with the
    // weight split per block so that the joined tensor is never built.
    ggml_tensor *a = ggml_add(ctx, matmul(ctx, w.mfa_w[2], outs[2]), matmul(ctx, w.mfa_w[0], outs[0]));
    a = ggml_add(ctx, ggml_add(ctx, a, matmul(ctx, w.mfa_w[1], outs[1])), w.mfa_bias);
    a = named(norm(ctx, ggml_relu(ctx, a), w.mfa_bn_scale, w.mfa_bn_shift), g, "enc.mfa.out");

    const float eps = hp.asp_eps;
    ggml_tensor *mu = time_mean(ctx, a);
    ggml_tensor *delta = ggml_sub(ctx, a, mu);
    // The floor at eps keeps a channel that is constant over time from giving a zero deviation.
    ggml_tensor *sigma = ggml_sqrt(ctx, ggml_clamp(ctx, time_mean(ctx, ggml_sqr(ctx, delta)), eps, FLT_MAX));
    // The attention input is frame, mean and deviation together. The last two are the same for
    // every frame, so their share is computed once and broadcast.
    ggml_tensor *context = ggml_add(ctx, matmul(ctx, w.asp_mean_weight, mu), matmul(ctx, w.asp_std_weight, sigma));
    context = ggml_add(ctx, context, w.asp_bias);
    ggml_tensor *hdn = ggml_relu(ctx, ggml_add(ctx, matmul(ctx, w.asp_x_weight, a), context));
    hdn = ggml_tanh(ctx, norm(ctx, hdn, w.asp_bn_scale, w.asp_bn_shift));
    ggml_tensor *att = matmul(ctx, w.asp_attn_weight, hdn); // [Cm, T]
    // The bias adds one value to every frame of a channel, which the softmax over time cancels.
    if (debug::enabled()) named(ggml_add(ctx, att, w.asp_attn_bias), g, "enc.asp.attn_logits");
    // ggml_soft_max normalises along the first dimension, so time goes first and each channel's
    // weights sum to 1 over the frames.
    ggml_tensor *alpha = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, att))); // [T, Cm]
    ggml_tensor *delta_t = ggml_cont(ctx, ggml_transpose(ctx, delta));
    const int64_t Cm = a->ne[0];
    // Moments are taken around the plain mean, which avoids subtracting large squares. Values 4
    // and 6 with weights 0.25 and 0.75 give mu = 5, m1 = 0.5 and m2 = 1, so the weighted mean is
    // 5.5 and the variance 1 - 0.25 = 0.75.
    ggml_tensor *m1 = ggml_reshape_1d(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, alpha, delta_t)), Cm);
    ggml_tensor *m2 = ggml_reshape_1d(ctx, ggml_sum_rows(ctx, ggml_mul(ctx, alpha, ggml_sqr(ctx, delta_t))), Cm);
    ggml_tensor *mean_w = ggml_add(ctx, mu, m1);
    ggml_tensor *std_w = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_sub(ctx, m2, ggml_sqr(ctx, m1)), eps, FLT_MAX));
    ggml_tensor *pooled = named(ggml_concat(ctx, mean_w, std_w, 0), g, "enc.asp.out");

    ggml_tensor *emb = named(ggml_add(ctx, matmul(ctx, w.fc_weight, pooled), w.fc_bias), g, "enc.emb");
    const float slope = hp.classifier_leaky_slope;
    ggml_tensor *hid = ggml_leaky_relu(ctx, emb, slope, false);
    hid = ggml_add(ctx, matmul(ctx, w.cls_l1_weight, hid), w.cls_l1_bias);
    hid = named(ggml_leaky_relu(ctx, hid, slope, false), g, "cls.hidden");
    g.logits = ggml_add(ctx, matmul(ctx, w.cls_out_weight, hid), w.cls_out_bias);
    named(g.logits, g, "cls.logits_raw");
    // Keeps the allocator from reusing this memory, since the values are read after the compute.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    // The attention logits dump does not feed the result, so it would not be computed unless added
    // here; tensors already in the graph are not added twice.
    for (auto &[name, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
    return g;
}

// The pointer refers into the model and is valid only as long as the model is.
const LangidLabels *langid_labels(const transcribe_model *model) {
    return model == nullptr ? nullptr : &static_cast<const Model *>(model)->labels;
}

transcribe_langid_session *langid_new_session() { return new Session(); }

// Writes raw scores, with no softmax applied. On every error return the caller's logits are left
// untouched.
int langid_run(transcribe_langid_session *session, const float *samples, int n, std::vector<float> &logits) {
    if (session == nullptr || session->model == nullptr || samples == nullptr || n < 0) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &s = static_cast<Session &>(*session);
    const Model &model = static_cast<const Model &>(*s.model);
    const HParams &hp = model.hp;
    if (aborting(s)) return TRANSCRIBE_ERR_ABORTED;
    debug::init();
    const int threads = s.n_threads > 0 ? s.n_threads : default_n_threads(8);

    auto t0 = std::chrono::steady_clock::now();
    int32_t n_mels = 0, T32 = 0;
    if (int st = model.frontend->compute(samples, uint64_t(n), s.mel, n_mels, T32, threads)) return st;
    const int64_t T = T32, M = hp.num_mels;
    // The front end stores all frames of one mel band together; the rest of the run needs all
    // bands of one frame together.
    s.frames.resize(size_t(T * M));
    for (int64_t t = 0; t < T; ++t)
        for (int64_t m = 0; m < M; ++m) s.frames[size_t(t * M + m)] = s.mel[size_t(m * T + t)];
    s.mel_us = elapsed_us(t0);
    if (aborting(s)) return TRANSCRIBE_ERR_ABORTED;
    if (debug::enabled()) {
        debug::dump_host_rows("fe.mel", s.frames.data(), T, M, "frontend"); // a row per frame
    }
    // Covers stage 0 and the three blocks, the stages that pad by reflection. Padding of 4 needs
    // at least 5 frames; this check keeps the index builders below in range.
    for (int i = 0; i < 4; ++i) {
        const int64_t p = stage_padding(hp, i);
        if (p >= T) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: T=%d is too short for reflect padding %lld", kRunTag, int(T),
                    (long long)p);
            return TRANSCRIBE_ERR_AUDIO_TOO_SHORT;
        }
    }
    build_blk0_im2col(hp, s.frames.data(), T, s.im2col);
    for (int i = 0; i < kBlocks; ++i) build_reflect_index(T, stage_padding(hp, i + 1), s.reflect[size_t(i)]);

    // Releases the previous run's tensor records; the graph is rebuilt in a fresh context for the
    // new frame count.
    if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
    s.compute_ctx = ggml_init(ggml_init_params{kComputeCtxBytes, nullptr, true});
    if (s.compute_ctx == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: compute context allocation failed", kRunTag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    Graph g = build_graph(s.compute_ctx, model, T);
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, model.plan.backends, kGraphNodes);
        if (s.sched == nullptr) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s run: scheduler allocation failed", kRunTag);
            return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        }
    }
    configure_sched_n_threads(s.sched, threads);
    // Drops the allocation of the previous graph, whose tensors went with the old context, before
    // the new graph is placed.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kRunTag, 0, T)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: graph allocation failed", kRunTag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    // Graph tensors have no memory until the allocation above succeeds, so uploads cannot move
    // earlier.
    ggml_backend_tensor_set(g.im2col, s.im2col.data(), 0, s.im2col.size() * sizeof(float));
    for (int i = 0; i < kBlocks; ++i) {
        const auto &r = s.reflect[size_t(i)];
        ggml_backend_tensor_set(g.reflect[size_t(i)], r.data(), 0, r.size() * sizeof(int32_t));
    }
    const int32_t ids[kGroups] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
    // Restarted here so that encode_us covers the compute alone, without graph building or
    // uploads.
    t0 = std::chrono::steady_clock::now();
    const int status = transcribe::compute_graph(s.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: graph compute failed (%d)", kRunTag, status);
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.encode_us = elapsed_us(t0);
    logits.assign(size_t(hp.n_labels), 0.0f);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (debug::enabled()) {
        for (auto &[name, t] : g.dumps) {
            debug::dump_tensor(name.c_str(), t, name.rfind("cls.", 0) == 0 ? "classifier" : "encoder");
        }
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::ecapa_tdnn
