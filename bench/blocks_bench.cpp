// One conformer block (d 1024, 8 heads, 500 frames) and one decoder-only step (d 2048, 16 query heads,
// 4 key/value heads, 1024 cached positions) on 2 and 8 threads, each with its achieved GFLOP/s, next to
// OpenBLAS sgemm (1024 x 1024 x 1024) on the same thread counts in the same run.
#include <benchmark/benchmark.h>

#include <cblas.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "blocks/causal_lm_blocks.h"
#include "blocks/causal_lm_cache.h"
#include "blocks/conformer_block.h"
#include "core/backend.h"
#include "core/threads.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// Weights of one graph, filled with small random values.
struct Weights {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    // The context is created with no_alloc set, so it holds tensor headers only, with room for n
    // of them. A caller that adds tensors has to keep n at least as large as their count; the data
    // comes later from upload.
    explicit Weights(size_t n) {
        ggml_init_params ip{ggml_tensor_overhead() * n, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Weights() {
        if (buf) ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    // Dimensions go in ggml order, fastest-varying first, so a matrix given as {kD, kF} takes kD
    // inputs to kF outputs.
    ggml_tensor *t(ggml_type type, std::vector<int64_t> ne) {
        return ggml_new_tensor(ctx, type, (int)ne.size(), ne.data());
    }
    void upload(ggml_backend_t be) {
        // One buffer is allocated for the tensors that exist at this moment, so the t() calls must
        // come before upload. The fixed seed below then gives the same weights on each run.
        buf = ggml_backend_alloc_ctx_tensors(ctx, be);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-0.03f, 0.03f);
        for (ggml_tensor *x = ggml_get_first_tensor(ctx); x; x = ggml_get_next_tensor(ctx, x)) {
            const int64_t n = ggml_nelements(x);
            if (x->type == GGML_TYPE_F32) {
                std::vector<float> v((size_t)n);
                for (float &f : v) f = u(rng);
                ggml_backend_tensor_set(x, v.data(), 0, v.size() * 4);
            } else if (x->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> v((size_t)n);
                for (auto &f : v) f = ggml_fp32_to_fp16(u(rng));
                ggml_backend_tensor_set(x, v.data(), 0, v.size() * 2);
            }
        }
    }
};

struct Runner {
    ggml_backend_t be = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_context *ctx = nullptr;
    ggml_cgraph *gf = nullptr;
    explicit Runner(int threads) {
        be = transcribe::new_cpu_backend();
        transcribe::set_backend_n_threads(be, threads);
        // The scheduler is sized for 16384 nodes, the same limit as the graph and the context
        // below; raise them together.
        sched = ggml_backend_sched_new(&be, nullptr, 1, 16384, false, false);
        ggml_init_params ip{ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr, true};
        ctx = ggml_init(ip);
        gf = ggml_new_graph_custom(ctx, 16384, false);
    }
    ~Runner() {
        // The scheduler refers to the backend, so it goes first and the backend last.
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
        ggml_backend_free(be);
    }
    // Writes F32 tensors only and skips other types, which callers set themselves. The tensors
    // need storage already, so the graph must be allocated first. Reseeding on each call gives
    // each iteration identical inputs.
    static void fill_inputs(std::initializer_list<ggml_tensor *> inputs) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (ggml_tensor *t : inputs) {
            const int64_t n = ggml_nelements(t);
            if (t->type == GGML_TYPE_F32) {
                std::vector<float> v((size_t)n);
                for (float &f : v) f = u(rng);
                ggml_backend_tensor_set(t, v.data(), 0, v.size() * 4);
            }
        }
    }
};

constexpr int kD = 1024, kH = 8, kF = 4096, kK = 31, kT = 500;

// A multiply and an add count as two operations. Only matrix products, attention and convolutions
// are counted; norms, activations and biases are left out. With the constants above, the sum is
// about 28.3 GFLOP per block.
double conformer_flops() {
    const double T = kT, D = kD, F = kF, P = 2 * kT - 1;
    // Two feed-forward modules with two matrices each: 2 * 2 * (2 * 500 * 1024 * 4096) is about
    // 16.8 GFLOP.
    const double ff = 2 * (2 * T * D * F * 2);
    const double proj = 4 * 2 * T * D * D + 2 * P * D * D;
    // Frame-to-frame scores, frame-to-position scores, then the weighted sum of values. The head
    // count drops out because heads times head width is D.
    const double scores = 2 * T * T * D + 2 * T * P * D + 2 * T * T * D;
    const double conv = 2 * T * D * 2 * D + 2 * T * D * kK + 2 * T * D * D;
    return ff + proj + scores + conv;
}

void BM_ConformerBlock(benchmark::State &state) {
    const int threads = (int)state.range(0);
    const bool flash = state.range(1) != 0;
    // Declared before the weights so that it is destroyed after them: their buffer is released
    // while its backend still exists.
    Runner r(threads);
    Weights w(64);
    transcribe::conformer::BlockView v;
    auto vec = [&] { return w.t(GGML_TYPE_F32, {kD}); };
    v.norm_ff1_w = vec(), v.norm_ff1_b = vec(), v.ff1_w1 = w.t(GGML_TYPE_F32, {kD, kF});
    v.ff1_b1 = w.t(GGML_TYPE_F32, {kF}), v.ff1_w2 = w.t(GGML_TYPE_F32, {kF, kD}), v.ff1_b2 = vec();
    v.norm_attn_w = vec(), v.norm_attn_b = vec();
    v.q_w = w.t(GGML_TYPE_F32, {kD, kD}), v.q_b = vec(), v.k_w = w.t(GGML_TYPE_F32, {kD, kD}), v.k_b = vec();
    v.v_w = w.t(GGML_TYPE_F32, {kD, kD}), v.v_b = vec(), v.out_w = w.t(GGML_TYPE_F32, {kD, kD}), v.out_b = vec();
    v.pos_w = w.t(GGML_TYPE_F32, {kD, kD});
    v.pos_bias_u = w.t(GGML_TYPE_F32, {kD / kH, kH}), v.pos_bias_v = w.t(GGML_TYPE_F32, {kD / kH, kH});
    v.norm_conv_w = vec(), v.norm_conv_b = vec();
    // The output is twice as wide as the input of pw2_w below, so the block has to halve the
    // channels in between.
    v.pw1_w = w.t(GGML_TYPE_F32, {kD, 2 * kD}), v.pw1_b = w.t(GGML_TYPE_F32, {2 * kD});
    // The middle dimension of 1 makes this a depthwise kernel: 31 taps for each of the 1024
    // channels.
    v.dw_w = w.t(GGML_TYPE_F32, {kK, 1, kD}), v.dw_b = vec();
    v.pw2_w = w.t(GGML_TYPE_F32, {kD, kD}), v.pw2_b = vec();
    v.bn_scale = vec(), v.bn_shift = vec();
    v.norm_ff2_w = vec(), v.norm_ff2_b = vec(), v.ff2_w1 = w.t(GGML_TYPE_F32, {kD, kF});
    v.ff2_b1 = w.t(GGML_TYPE_F32, {kF}), v.ff2_w2 = w.t(GGML_TYPE_F32, {kF, kD}), v.ff2_b2 = vec();
    v.norm_out_w = vec(), v.norm_out_b = vec();
    w.upload(r.be);
    transcribe::conformer::BlockParams p;
    p.d_model = kD;
    p.n_heads = kH;
    p.conv_kernel = kK;
    p.use_flash = flash;
    ggml_tensor *x = ggml_new_tensor_3d(r.ctx, GGML_TYPE_F32, kD, kT, 1);
    // One row per relative offset between two frames, from -499 to 499, which makes 999 rows for
    // 500 frames.
    ggml_tensor *pos = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, kD, 2 * kT - 1);
    ggml_set_input(x);
    ggml_set_input(pos);
    ggml_tensor *out = transcribe::conformer::build_conformer_block(r.ctx, x, pos, v, p, nullptr);
    ggml_build_forward_expand(r.gf, out);
    if (!ggml_backend_sched_alloc_graph(r.sched, r.gf)) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    // Inputs are uploaded before every run: the graph allocator may reuse their memory for intermediates.
    for (auto _ : state) {
        // Generating the random inputs is kept out of the measured time.
        state.PauseTiming();
        Runner::fill_inputs({x, pos});
        state.ResumeTiming();
        ggml_backend_sched_graph_compute(r.sched, r.gf);
    }
    // kIsRate divides the total work by the elapsed time, so a 28.3 GFLOP block that takes 100 ms
    // reports 283.
    state.counters["GFLOP/s"] = benchmark::Counter(conformer_flops() * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

constexpr int kE = 2048, kQH = 16, kKVH = 4, kHD = 128, kFF = 6144, kCtx = 1024;

// Work for one token: projections 21.0 M, feed-forward 75.5 M and attention over the full window
// 8.4 M, about 104.9 MFLOP. Attention scales with the query heads, even though the key/value heads
// are fewer and shared.
double step_flops() {
    const double E = kE, KV = kKVH * kHD;
    const double proj = 2 * (E * E + 2 * E * KV + E * E);
    const double ffn = 2 * (E * 2 * kFF + kFF * E);
    const double att = 2 * 2 * (double)kQH * kHD * kCtx;
    return proj + ffn + att;
}

// Weights in f16 as decoder-only models ship them; f16 cache.
void BM_DecoderStep(benchmark::State &state) {
    const int threads = (int)state.range(0);
    Runner r(threads);
    Weights w(16);
    transcribe::causal_lm::BlockView v;
    v.attn_norm = w.t(GGML_TYPE_F32, {kE}), v.ffn_norm = w.t(GGML_TYPE_F32, {kE});
    v.wq = w.t(GGML_TYPE_F16, {kE, kQH * kHD}), v.wk = w.t(GGML_TYPE_F16, {kE, kKVH * kHD});
    v.wv = w.t(GGML_TYPE_F16, {kE, kKVH * kHD}), v.wo = w.t(GGML_TYPE_F16, {kQH * kHD, kE});
    v.q_norm = w.t(GGML_TYPE_F32, {kHD}), v.k_norm = w.t(GGML_TYPE_F32, {kHD});
    // Gate and up projections share one matrix with 2 * kFF outputs, while w_down takes kFF, the
    // width left once the two halves are combined.
    v.w_gate_up = w.t(GGML_TYPE_F16, {kE, 2 * kFF}), v.w_down = w.t(GGML_TYPE_F16, {kFF, kE});
    w.upload(r.be);
    transcribe::causal_lm::KvCache cache;
    if (!transcribe::causal_lm::kv_init(cache, r.be, kCtx, kKVH, kHD, 1, GGML_TYPE_F16)) {
        state.SkipWithError("cache allocation failed");
        return;
    }
    transcribe::causal_lm::BlockParams p{kQH, kKVH, kHD, 32768, 1e-6f, 1e6f};
    ggml_tensor *x = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, kE, 1);
    ggml_tensor *mask = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F16, kCtx, 1);
    ggml_tensor *posn = ggml_new_tensor_1d(r.ctx, GGML_TYPE_I32, 1);
    ggml_tensor *idx = ggml_new_tensor_1d(r.ctx, GGML_TYPE_I64, 1);
    for (ggml_tensor *t : {x, mask, posn, idx}) ggml_set_input(t);
    ggml_tensor *out = transcribe::causal_lm::block_step(r.ctx, r.gf, x, v, p, cache, 0, kCtx, mask, posn, idx, true);
    ggml_build_forward_expand(r.gf, out);
    if (!ggml_backend_sched_alloc_graph(r.sched, r.gf)) {
        state.SkipWithError("graph allocation failed");
        return;
    }
    // The mask is added to the attention scores, so zeros leave all 1024 cache slots visible.
    std::vector<ggml_fp16_t> m(kCtx, ggml_fp32_to_fp16(0.0f));
    // The step writes the last slot, 1023, so it attends over a full window, as step_flops
    // assumes.
    const int32_t pos = kCtx - 1;
    const int64_t row = kCtx - 1;
    for (auto _ : state) {
        // The timer keeps running here, so the step's time includes these uploads.
        Runner::fill_inputs({x});
        ggml_backend_tensor_set(mask, m.data(), 0, m.size() * 2);
        ggml_backend_tensor_set(posn, &pos, 0, 4);
        ggml_backend_tensor_set(idx, &row, 0, 8);
        ggml_backend_sched_graph_compute(r.sched, r.gf);
    }
    state.counters["GFLOP/s"] = benchmark::Counter(step_flops() * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
    // The cache was set up on the runner's backend, so it is released before the runner is
    // destroyed.
    cache.free();
}

void BM_OpenBlasSgemm(benchmark::State &state) {
    const int threads = (int)state.range(0);
    const int n = 1024;
    openblas_set_num_threads(threads);
    std::vector<float> a((size_t)n * n, 0.01f), b((size_t)n * n, 0.02f), c((size_t)n * n);
    for (auto _ : state) {
        // With beta 0 the product overwrites c, so each iteration does the same work whatever c
        // held.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    // The leading 2.0 keeps the product in double; 2 * 1024^3 is 2^31, one more than a 32-bit int
    // can hold.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * n * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}

} // namespace

// Wall time is used because the work is spread over worker threads, which the main thread's CPU
// time would miss.
BENCHMARK(BM_OpenBlasSgemm)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each pair is thread count, then the flash switch. Both modes are rated with the same operation
// count, so their GFLOP/s compare directly.
BENCHMARK(BM_ConformerBlock)->ArgNames({"threads", "flash"})->Args({2, 0})->Args({8, 0})->Args({2, 1})->Args({8, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderStep)->ArgName("threads")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
