// The load-time cost checks: what a front end spends a second of audio, rotary head widths, memory
// estimates and floats bound for an integer, each refused with status 4 and a message naming its keys;
// and the ceiling on a graph's compute buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/load_cost.h"
#include "core/scratch.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "log_capture.h"
#include "transcribe.h"

namespace tolva::test {
namespace {

using transcribe::FrontEndShape;

// The front ends of real files keep loading; a transform of a size that is not a power of two costs
// n_fft times its odd factor a frame, and a hop of a few samples multiplies every frame's cost.
TEST(LoadCost, FrontEndWorkASecondOfAudio) {
    const struct {
        int64_t n_fft, hop, bands;
        bool loads;
    } cases[] = {
        {400, 160, 128, true},   // whisper-large, voxtral: 16 x 25 points every 10 ms
        {512, 160, 128, true},   // the conformer families
        {320, 160, 64, true},
        {1200, 160, 128, true},  // an odd factor of 75 is still cheap
        {4096, 160, 16, true},   // the largest transform, few bands
        {512, 16, 80, true},     // a frame every millisecond
        {1023, 160, 16, false},  // odd: a million multiply-adds a frame
        {2047, 160, 16, false},
        {4095, 160, 16, false},
        {4096, 160, 512, false}, // a projection of a million weights every 10 ms
        {512, 1, 128, false},    // 16,000 frames a second
        {512, 0, 128, true},     // a hop of 0 is the family's own check
    };
    for (const auto &c : cases) {
        LogCapture log;
        const FrontEndShape s{c.n_fft, c.hop, c.bands};
        const int st = transcribe::check_front_end_cost("fam", s);
        EXPECT_EQ(st, c.loads ? 0 : TRANSCRIBE_ERR_GGUF) << c.n_fft << " every " << c.hop << ", " << c.bands << " bands";
        EXPECT_EQ(log.count_containing("fam: stt.frontend.n_fft, stt.frontend.hop_length and stt.frontend.num_mels"),
                  c.loads ? 0u : 1u)
            << c.n_fft << " every " << c.hop;
    }
    EXPECT_DOUBLE_EQ(transcribe::transform_work(400), 400.0 * 25 + 400.0 * 4);
    EXPECT_DOUBLE_EQ(transcribe::transform_work(512), 512.0 + 512.0 * 9);
    EXPECT_DOUBLE_EQ(transcribe::transform_work(4095), 4095.0 * 4095);
}

TEST(LoadCost, RefusalsNameTheKeysAndTheFigures) {
    LogCapture log;
    EXPECT_EQ(transcribe::check_front_end_cost("fam", FrontEndShape{1023, 160, 16, "the window keys"}),
              TRANSCRIBE_ERR_GGUF);
    const transcribe::CostLimits small_model = transcribe::cost_limits(1e6), large_model = transcribe::cost_limits(4e9);
    EXPECT_EQ(transcribe::check_memory_estimate("fam", "a stream", "fam.a and fam.b", 3.0 * (1 << 30), small_model),
              TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(transcribe::check_memory_estimate("fam", "a stream", "fam.a and fam.b", 2.0 * (1 << 30), small_model), 0);
    // A model of billions of weights may hold as much again in its runs and streams.
    EXPECT_EQ(transcribe::check_memory_estimate("fam", "a stream", "fam.a and fam.b", 3.0 * (1 << 30), large_model), 0);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: the window keys (n_fft 1023, hop 160, 16 bands) cost 1.05e+08 "
                                                   "multiply-adds a second of audio, above the 6.4e+07 a front end may "
                                                   "spend"));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "fam: fam.a and fam.b make a stream hold 3072 MiB, above the 2048 MiB this model may ask for"));
    EXPECT_EQ(log.messages().size(), 2u);
}

TEST(LoadCost, RotaryHeadsNeedAnEvenWidthOfAtLeastTwo) {
    const struct {
        int64_t width;
        bool loads;
    } cases[] = {{0, false}, {1, false}, {3, false}, {63, false}, {-2, false}, {2, true}, {64, true}, {128, true}};
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(transcribe::check_rotary_width("fam", "fam.d_model and fam.n_heads", c.width),
                  c.loads ? 0 : TRANSCRIBE_ERR_GGUF)
            << c.width;
        EXPECT_EQ(log.count_containing("fam: fam.d_model and fam.n_heads give heads " + std::to_string(c.width) +
                                       " values wide"),
                  c.loads ? 0u : 1u)
            << c.width;
    }
}

TEST(LoadCost, AFloatBoundForAnIntegerIsFiniteAndWithinItsRange) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double value;
        bool loads;
    } cases[] = {{0.0, true},   {-2147483648.0, true}, {2147483647.0, true}, {49.5, true}, {2147483648.0, false},
                 {-2147483649.0, false}, {6.5e21, false}, {-6.5e31, false}, {inf, false}, {-inf, false}, {nan, false}};
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(transcribe::check_float_for_int("fam", "fam.rate", c.value, INT32_MIN, INT32_MAX),
                  c.loads ? 0 : TRANSCRIBE_ERR_GGUF)
            << c.value;
        EXPECT_EQ(log.count_containing("fam: fam.rate give "), c.loads ? 0u : 1u) << c.value;
    }
}

// A graph whose compute buffers come to more than the ceiling is refused after they are reserved and
// before anything writes them: 3 GiB of one tensor and its scaled copy.
TEST(LoadCost, AGraphAboveTheCeilingIsRefusedBeforeItRuns) {
    ASSERT_GE(transcribe_device_count(), 1);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    const auto graph_of = [](ggml_context *ctx, int64_t n) {
        ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_input(x);
        ggml_tensor *y = ggml_scale(ctx, x, 2.0f);
        ggml_set_output(y);
        ggml_cgraph *g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, y);
        return g;
    };
    ggml_context *ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    EXPECT_FALSE(transcribe::alloc_sched_graph(sched, graph_of(ctx, int64_t{3} << 28), "fam", 7, -1));
    EXPECT_EQ(log.count_containing("fam@7: compute buffers of"), 1u);
    ggml_free(ctx);
    // A graph of a few MiB on the same scheduler still runs.
    ggml_backend_sched_reset(sched);
    ctx = ggml_init({16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(transcribe::alloc_sched_graph(sched, graph_of(ctx, int64_t{1} << 20), "fam", 8, -1));
    EXPECT_EQ(log.count_containing("fam@8: compute buffers of"), 0u);
    ggml_free(ctx);
    // Forty steps of 64 MiB each hold 2.6 GiB on paper but reuse one another's memory: measured, they fit,
    // and the graph computes what it should.
    ggml_backend_sched_reset(sched);
    ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    const int64_t n = int64_t{1} << 24;
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(x);
    ggml_tensor *y = x;
    for (int i = 0; i < 40; ++i) y = ggml_scale(ctx, y, i % 2 == 0 ? 2.0f : 0.5f);
    ggml_set_output(y);
    ggml_cgraph *chain = ggml_new_graph(ctx);
    ggml_build_forward_expand(chain, y);
    ASSERT_TRUE(transcribe::alloc_sched_graph(sched, chain, "fam", 9, -1));
    EXPECT_EQ(log.count_containing("fam@9: compute buffers of"), 0u);
    EXPECT_LE(static_cast<double>(ggml_backend_sched_get_buffer_size(sched, cpu)), transcribe::kMemoryCeiling);
    const std::vector<float> ones(static_cast<size_t>(n), 3.0f);
    ggml_backend_tensor_set(x, ones.data(), 0, ggml_nbytes(x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, chain), GGML_STATUS_SUCCESS);
    float ends[2] = {0.0f, 0.0f};
    ggml_backend_tensor_get(y, &ends[0], 0, sizeof(float));
    ggml_backend_tensor_get(y, &ends[1], ggml_nbytes(y) - sizeof(float), sizeof(float));
    EXPECT_EQ(ends[0], 3.0f);
    EXPECT_EQ(ends[1], 3.0f);
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

} // namespace
} // namespace tolva::test
