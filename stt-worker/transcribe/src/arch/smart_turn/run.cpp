// Scoring one clip: the window, its normalisation and features on the host, then the encoder and the
// pooling head in one graph.
#include <chrono>
#include <cmath>
#include <cstring>

#include "arch/smart_turn/model.h"
#include "core/compute.h"
#include "core/debug_dump.h"
#include "core/log.h"
#include "core/scratch.h"
#include "core/shared_cores.h"
#include "core/threads.h"
#include "ggml-backend.h"

namespace transcribe::smart_turn {

namespace {

constexpr const char *kRunTag = "smart_turn";
// 8 MiB is room for tensor and graph descriptors alone: score_clip opens the context with no_alloc
// set, and the values live in the scheduler's buffers.
constexpr size_t kComputeCtxBytes = 8u * 1024u * 1024u;
constexpr size_t kSchedNodes = 4096;

int64_t elapsed_us(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since).count();
}

// Zero mean and unit variance over the whole window, the leading zeros included.
void normalise(std::vector<float> &x, float eps) {
    // The sums run in double, so a long window of small floats loses no precision. The divisor is
    // the full count n, not n - 1. An empty vector would divide by zero; score_clip passes
    // max_audio_samples values, at least one.
    const double n = static_cast<double>(x.size());
    double sum = 0.0;
    for (float v : x) sum += v;
    const double mean = sum / n;
    double sq = 0.0;
    for (float v : x) sq += (v - mean) * (v - mean);
    // eps sits inside the root and keeps the scale finite for a constant window: an all-zero clip
    // has variance 0, so with eps 1e-7 the scale is about 3162 and every value stays 0.
    const double scale = 1.0 / std::sqrt(sq / n + static_cast<double>(eps));
    for (float &v : x) v = static_cast<float>((v - mean) * scale);
}

// ggml_mul_mat contracts the first extents, so w [in, out] and x [in, T] give [out, T]; the bias
// [out] is then broadcast over the T columns.
ggml_tensor *linear(ggml_context *ctx, ggml_tensor *w, ggml_tensor *b, ggml_tensor *x) {
    return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

} // namespace

// Adds nodes to ctx and computes nothing yet. Each frame gets a score, a softmax over time turns
// the scores into weights that sum to 1, and the weighted mean frame goes through three linear
// layers to one logit.
ggml_tensor *build_head(ggml_context *ctx, const Model &model, ggml_tensor *x, HeadDumps &dumps) {
    const HeadWeights &h = model.head;
    const int64_t T = x->ne[1];
    ggml_tensor *scores = linear(ctx, h.pool2_w, h.pool2_b, ggml_tanh(ctx, linear(ctx, h.pool0_w, h.pool0_b, x)));
    // The scores arrive as [1, T] and ggml_soft_max normalises along the first extent. Without the
    // reshape to [T, 1] each softmax would cover a single value and every weight would be 1.
    ggml_tensor *weights = ggml_soft_max(ctx, ggml_reshape_2d(ctx, scores, T, 1));
    ggml_set_name(weights, "head.pool_weights");
    // The transpose makes [T, D], so the product with [T, 1] sums over time: two frames weighted
    // 0.75 and 0.25 give 0.75 * x0 + 0.25 * x1. ggml_cont is needed because ggml_mul_mat refuses a
    // transposed view as its first operand.
    ggml_tensor *pooled = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), weights); // [D, 1]
    ggml_set_name(pooled, "head.pooled");
    ggml_tensor *z = ggml_norm(ctx, linear(ctx, h.cls0_w, h.cls0_b, pooled), model.head_norm_eps);
    // ggml_norm has no learned part, so the gain and bias applied here complete the layer norm.
    z = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul(ctx, z, h.cls1_w), h.cls1_b));
    z = ggml_gelu_erf(ctx, linear(ctx, h.cls4_w, h.cls4_b, z));
    ggml_tensor *logit = linear(ctx, h.cls6_w, h.cls6_b, z);
    ggml_set_name(logit, "head.logit");
    ggml_tensor *prob = ggml_sigmoid(ctx, logit);
    ggml_set_name(prob, "head.prob");
    dumps.pool_weights = weights;
    dumps.pooled = pooled;
    dumps.logit = logit;
    return prob;
}

// All checks come before the session's buffers are touched, and *out is written only after a
// successful compute, so a failing call leaves the caller's value as it was.
int score_clip(transcribe_turn_session *session, const float *samples, int64_t n, float *out) {
    if (session == nullptr || session->model == nullptr || session->model->arch != &arch || out == nullptr) {
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    if (int st = reject_metadata_only(session->model, kRunTag)) return st;
    auto &s = static_cast<Session &>(*session);
    const Model &m = static_cast<const Model &>(*s.model);
    const int threads = s.n_threads > 0 ? s.n_threads : default_n_threads(0);
    debug::init();

    const int32_t M = m.max_audio_samples;
    // This bound keeps M - n at zero or more and the copy below inside the window.
    if (n < 1 || n > M || samples == nullptr) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: clip of %lld samples outside 1..%d", kRunTag, static_cast<long long>(n), M);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }
    const auto fe_start = std::chrono::steady_clock::now();
    s.window.assign(static_cast<size_t>(M), 0.0f);
    // With M = 10 and n = 3 the zeros fill places 0 to 6 and the samples places 7 to 9.
    std::memcpy(s.window.data() + (M - n), samples, static_cast<size_t>(n) * sizeof(float));
    // Runs after the padding, so a clip with a nonzero mean leaves its padding at -mean * scale
    // rather than 0.
    if (m.waveform_normalize) normalise(s.window, m.waveform_normalize_eps);

    int32_t n_mels = 0, n_frames = 0;
    if (int st = m.mel->compute(s.window.data(), static_cast<uint64_t>(M), s.mel_bands, n_mels, n_frames, threads, 0)) {
        return st;
    }
    // 1600 samples at a hop of 160 must give 10 frames. The upload further down relies on the
    // features having exactly the size the graph is built for.
    const int32_t want_frames = M / m.hp.fe_hop_length;
    if (n_frames != want_frames || n_mels != m.hp.enc_n_mels) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: front end gave [%d, %d], expected [%d, %d]", kRunTag, n_mels, n_frames,
                m.hp.enc_n_mels, want_frames);
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.mel_frames.resize(s.mel_bands.size());
    for (int32_t b = 0; b < n_mels; ++b) {
        for (int32_t t = 0; t < n_frames; ++t) {
            // Swaps rows and columns: with 80 bands and 100 frames, band 2 of frame 5 moves from
            // index 205 to index 402.
            s.mel_frames[static_cast<size_t>(t) * n_mels + b] = s.mel_bands[static_cast<size_t>(b) * n_frames + t];
        }
    }
    s.mel_us = elapsed_us(fe_start);

    // The last point at which this function asks for an abort; the graph is built and run without
    // a further check here.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return TRANSCRIBE_ERR_ABORTED;
    }

    // The last clip's context is freed here, not at the end of its own call, so the graph and its
    // tensors outlive the call that made them.
    release_context(s.compute_ctx);
    s.compute_ctx = ggml_init(ggml_init_params{kComputeCtxBytes, nullptr, true});
    if (s.compute_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    whisper::WhisperEncoderGraph g =
        whisper::build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, m.flash, m.backend_name.c_str());
    if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_BACKEND;
    HeadDumps dumps;
    ggml_tensor *prob = build_head(s.compute_ctx, m, g.output, dumps);
    // Marked as an output so that the allocator does not reuse its memory before the value is read
    // back.
    ggml_set_output(prob);
    const bool dumping = debug::enabled();
    // The inner stages are kept only when dumping; otherwise their memory may be reused. All three
    // are inputs of prob, so expanding them first adds no work to the graph.
    if (dumping) {
        for (ggml_tensor *t : {dumps.pool_weights, dumps.pooled, dumps.logit}) {
            ggml_set_output(t);
            ggml_build_forward_expand(g.graph, t);
        }
    }
    ggml_build_forward_expand(g.graph, prob);

    // Made on the session's first clip and kept for the later ones.
    if (s.sched == nullptr) {
        s.sched = new_session_sched(s, m.plan.backends, kSchedNodes);
        if (s.sched == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, threads);
    // Drops the previous graph's allocation, which must happen before a new graph is allocated on
    // the same scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, kRunTag, 0, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: graph allocation failed", kRunTag);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const auto enc_start = std::chrono::steady_clock::now();
    // Has to follow the allocation, since the input tensor has no memory before it.
    ggml_backend_tensor_set(g.mel_in, s.mel_frames.data(), 0, s.mel_frames.size() * sizeof(float));
    const ggml_status st = transcribe::compute_graph(s.sched, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s run: graph compute failed (%d)", kRunTag, static_cast<int>(st));
        return TRANSCRIBE_ERR_BACKEND;
    }
    s.encode_us = elapsed_us(enc_start);
    ggml_backend_tensor_get(prob, out, 0, sizeof(float));

    if (dumping) {
        const int64_t shape[] = {M};
        debug::dump_host_f32("fe.window", s.window.data(), M, shape, 1, "frontend");
        debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        debug::dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
        debug::dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
        debug::dump_tensor("enc.embed.out", g.embed, "encoder.embed");
        char name[48];
        for (size_t i = 0; i < g.blocks.size(); ++i) {
            std::snprintf(name, sizeof(name), "enc.block.%zu.out", i);
            debug::dump_tensor(name, g.blocks[i], "encoder.block");
        }
        debug::dump_tensor("enc.final", g.output, "encoder.final");
        debug::dump_tensor("head.pool_weights", dumps.pool_weights, "head");
        debug::dump_tensor("head.pooled", dumps.pooled, "head");
        debug::dump_tensor("head.logit", dumps.logit, "head");
        debug::dump_tensor("head.prob", prob, "head");
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::smart_turn
