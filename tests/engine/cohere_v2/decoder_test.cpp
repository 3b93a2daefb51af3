/*
 * Compares the cached decoder graph with a double-precision reference decoder that uses the same
 * weights and encoder memory. Each test fills the cross part of a cache first, then runs one or
 * more decode steps that read and extend the self part, and compares the logits column by column.
 * The steps cover whole sequences, single tokens, batches with unequal pasts, padded rows,
 * half-precision caches and fixed-shape static graphs. All graphs share one session, so results
 * are copied out before the next graph is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <list>

#include "arch/cohere_v2/decoder.h"
#include "core/loader.h"
#include "model_fixture.h"
#include "reference.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;
using D = Dims;


// Column-major [rows, cols] doubles.
using Cols = Mat;

class DecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = dir_.file("m.gguf");
        ASSERT_TRUE(write_model(path, ModelRecipe{}, &values_));
        ASSERT_EQ(load_model(path, model_), 0);
        session_ = new_session(model_.get());
        ASSERT_TRUE(session_);
        enc_.rows = D::D;
        enc_.cols = kTc;
        const auto e = seeded_values(77, static_cast<size_t>(D::D) * kTc);
        // Kept in double for the reference decoder; new_cache narrows the same values to float for
        // the graph, so both sides see one memory.
        enc_.v.assign(e.begin(), e.end());
    }
    // Runs before the members are destroyed, so the caches are released while the model that holds
    // their backend still exists.
    void TearDown() override {
        for (auto &kv : caches_) kv.free();
    }

    cv2::CohereV2Model &m() { return static_cast<cv2::CohereV2Model &>(*model_); }
    const std::vector<float> &w(const std::string &name) { return values_.at(name).values; }

    // A cache of the given capacity with its cross part filled from enc_.
    cv2::KvCache &new_cache(int cap, ggml_type type = GGML_TYPE_F32) {
        // The list keeps earlier elements in place, so references returned by previous calls and
        // the pointers held in DecStream stay valid when another cache is added.
        caches_.emplace_back();
        cv2::KvCache &kv = caches_.back();
        EXPECT_TRUE(kv.init(m().plan.primary, m().hp, cap, kTc, type));
        transcribe_session *s = session_.get();
        EXPECT_EQ(transcribe::new_compute_ctx(s, 1024, 1024), 0);
        EXPECT_EQ(transcribe::ensure_sched(s, m().plan.backends, cv2::kGraphSize), 0);
        cv2::CrossKvGraph g = cv2::build_cross_kv_graph(s->compute_ctx, m().w, m().hp, kv);
        // ggml takes floats here, whereas enc_ holds doubles.
        std::vector<float> in(enc_.v.begin(), enc_.v.end());
        // The input is written from a callback because g.enc_in has no backend memory until the
        // graph has been allocated.
        EXPECT_EQ(transcribe::alloc_and_compute(
                      s, g.graph, [&] { ggml_backend_tensor_set(g.enc_in, in.data(), 0, in.size() * sizeof(float)); },
                      "cross kv"),
                  0);
        return kv;
    }

    // Runs one step; returns logits [V, T] and the arg-max row.
    Cols step(const std::vector<cv2::DecStream> &streams, int S, const std::vector<int32_t> &tokens,
              std::vector<int32_t> *argmax = nullptr, bool row_pad = false) {
        // The order is fixed: a fresh compute context, then the scheduler, then the graph built
        // inside that context, and only then allocation and compute.
        transcribe_session *s = session_.get();
        EXPECT_EQ(transcribe::new_compute_ctx(s, 8192, 16384), 0);
        EXPECT_EQ(transcribe::ensure_sched(s, m().plan.backends, cv2::kGraphSize), 0);
        cv2::DecodeOptions opt;
        opt.tokens_per_stream = S;
        opt.row_pad = row_pad;
        cv2::DecodeGraph g = cv2::build_decode_graph(s->compute_ctx, m().w, m().hp, streams, opt);
        EXPECT_EQ(transcribe::alloc_and_compute(s, g.graph, [&] { cv2::fill_decode_inputs(g, m().hp, streams, S, tokens); },
                                         "decode"),
                  0);
        Cols out;
        // One column of logits per token fed; with a single token per stream, column i belongs to
        // stream i.
        out.rows = static_cast<int>(g.logits->ne[0]);
        out.cols = static_cast<int>(g.logits->ne[1]);
        std::vector<float> f(static_cast<size_t>(out.rows) * out.cols);
        ggml_backend_tensor_get(g.logits, f.data(), 0, f.size() * sizeof(float));
        out.v.assign(f.begin(), f.end());
        if (argmax != nullptr) {
            argmax->resize(static_cast<size_t>(out.cols));
            ggml_backend_tensor_get(g.argmax, argmax->data(), 0, argmax->size() * sizeof(int32_t));
        }
        return out;
    }

    // One static-mode step (one token per stream).
    Cols static_step(const std::vector<cv2::DecStream> &streams, const std::vector<int32_t> &tokens, int key_window) {
        transcribe_session *s = session_.get();
        EXPECT_EQ(transcribe::new_compute_ctx(s, 8192, 16384), 0);
        EXPECT_EQ(transcribe::ensure_sched(s, m().plan.backends, cv2::kGraphSize), 0);
        cv2::DecodeOptions opt;
        opt.static_step = 16;
        opt.key_window = key_window;
        cv2::DecodeGraph g = cv2::build_decode_graph(s->compute_ctx, m().w, m().hp, streams, opt);
        // With one token per stream there is no later token in the step to hide, so a causal mask
        // is not needed; the key masks decide which cache rows count.
        EXPECT_EQ(g.causal_mask, nullptr);
        EXPECT_EQ(alloc_and_compute_static(g), 0);
        Cols out;
        out.rows = static_cast<int>(g.logits->ne[0]);
        out.cols = static_cast<int>(g.logits->ne[1]);
        std::vector<float> f(static_cast<size_t>(out.rows) * out.cols);
        ggml_backend_tensor_get(g.logits, f.data(), 0, f.size() * sizeof(float));
        out.v.assign(f.begin(), f.end());
        // The tensors in this copy live in the session's compute context, so read them before the
        // next graph is built.
        last_static_ = g;
        return out;
    }
    int alloc_and_compute_static(cv2::DecodeGraph &g) {
        return transcribe::alloc_and_compute(session_.get(), g.graph,
                                      [&] { cv2::fill_static_step_inputs(g, m().hp, pending_streams_, pending_tokens_); },
                                      "static step");
    }
    // The static input callback reads these two members, so set both before calling static_step
    // and pass the same streams to it.
    std::vector<cv2::DecStream> pending_streams_;
    std::vector<int32_t> pending_tokens_;
    cv2::DecodeGraph last_static_;

    // Teacher-forced logits of the reference decoder, in double precision: [V, n].
    Cols reference(const std::vector<int32_t> &tokens);

    static constexpr int kTc = 6;
    TempDir dir_;
    std::map<std::string, TensorValues> values_;
    ModelPtr model_;
    SessionPtr session_;
    std::list<cv2::KvCache> caches_;
    Cols enc_;
};

// The double-precision decoder over the same weights and the same memory.
Cols DecoderTest::reference(const std::vector<int32_t> &tokens) { return reference_decoder(values_, enc_, tokens); }

// Compares n columns starting at col_a in a and col_b in b; a negative n means all columns of a.
// For example, (got, ref, 0, 3, 1) sets column 0 of got against column 3 of ref. The row count
// comes from a, so both must have the same height.
double max_diff(const Cols &a, const Cols &b, int col_a = 0, int col_b = 0, int n = -1) {
    if (n < 0) n = a.cols;
    double d = 0.0;
    for (int c = 0; c < n; ++c) {
        for (int r = 0; r < a.rows; ++r) d = std::max(d, std::fabs(a.at(r, col_a + c) - b.at(r, col_b + c)));
    }
    return d;
}

const std::vector<int32_t> kTokens = {1, 7, 12, 3, 30, 5, 9};

// All seven tokens go through one step from position 0, so column i must depend only on tokens 0
// to i, as in the reference.
TEST_F(DecoderTest, TeacherForcedLogitsMatchTheReference) {
    const Cols ref = reference(kTokens);
    cv2::KvCache &kv = new_cache(16);
    const Cols got = step({{&kv, 0}}, static_cast<int>(kTokens.size()), kTokens);
    ASSERT_EQ(got.cols, static_cast<int>(kTokens.size()));
    EXPECT_LT(max_diff(got, ref), 1e-4);
}

// Feeds one token at a time, with i as the number of tokens already cached. Step i attends to the
// keys and values that steps 0 to i-1 left in kv, so the steps must run in order on the same
// cache.
TEST_F(DecoderTest, StepLogitsEqualTeacherForcedLogits) {
    const Cols ref = reference(kTokens);
    cv2::KvCache &kv = new_cache(16);
    for (size_t i = 0; i < kTokens.size(); ++i) {
        std::vector<int32_t> argmax;
        const Cols got = step({{&kv, static_cast<int>(i)}}, 1, {kTokens[i]}, &argmax);
        EXPECT_LT(max_diff(got, ref, 0, static_cast<int>(i), 1), 1e-4) << "step " << i;
        int best = 0;
        // The strict comparison keeps the lowest index when logits are equal.
        for (int r = 1; r < got.rows; ++r) best = got.at(r, 0) > got.at(best, 0) ? r : best;
        EXPECT_EQ(argmax[0], best);
    }
}

TEST_F(DecoderTest, BatchedStreamsEqualSingleStreams) {
    // Stream a has a three-token past, stream b none: one step advances both.
    const std::vector<int32_t> a = {1, 7, 12, 3}, b = {2};
    const Cols ra = reference(a), rb = reference(b);
    cv2::KvCache &ka = new_cache(16);
    cv2::KvCache &kb = new_cache(16);
    // Puts a's first three tokens in its cache; the joint step then adds token 3 at position 3 for
    // a and token 2 at position 0 for b.
    step({{&ka, 0}}, 3, {1, 7, 12});
    const Cols got = step({{&ka, 3}, {&kb, 0}}, 1, {3, 2});
    EXPECT_LT(max_diff(got, ra, 0, 3, 1), 1e-4);
    EXPECT_LT(max_diff(got, rb, 1, 0, 1), 1e-4);
}

TEST_F(DecoderTest, RowPaddingAndHalfCachesKeepTheResult) {
    const Cols ref = reference(kTokens);
    cv2::KvCache &kv = new_cache(16);
    const Cols padded = step({{&kv, 0}}, static_cast<int>(kTokens.size()), kTokens, nullptr, true);
    EXPECT_LT(max_diff(padded, ref), 1e-4);
    cv2::KvCache &half = new_cache(16, GGML_TYPE_F16);
    const Cols h = step({{&half, 0}}, static_cast<int>(kTokens.size()), kTokens);
    // The half-precision cache rounds the stored keys and values, hence a wider bound than the
    // 1e-4 used for F32.
    EXPECT_LT(max_diff(h, ref), 2e-2);
}

TEST_F(DecoderTest, StaticStepsEqualDynamicSteps) {
    const Cols ref = reference(kTokens);
    // A window of 8 narrows the keys to 8 rows, still enough for the last position, 6. Windows 0
    // and 64 both end up at the full capacity of 16, as the mask width below shows.
    for (int window : {0, 8, 64}) {
        cv2::KvCache &kv = new_cache(16);
        for (size_t i = 0; i < kTokens.size(); ++i) {
            pending_streams_ = {{&kv, static_cast<int>(i)}};
            pending_tokens_ = {kTokens[i]};
            const Cols got = static_step(pending_streams_, pending_tokens_, window);
            EXPECT_LT(max_diff(got, ref, 0, static_cast<int>(i), 1), 1e-4) << "window " << window << " step " << i;
        }
        EXPECT_EQ(last_static_.key_masks[0]->ne[0], window == 8 ? 8 : 16);
    }
    // Two streams at different positions share one static step.
    const std::vector<int32_t> a = {1, 7, 12, 3}, b = {2};
    const Cols ra = reference(a), rb = reference(b);
    cv2::KvCache &ka = new_cache(16);
    cv2::KvCache &kb = new_cache(16);
    // The dynamic step fills the cache that the static step then continues, so both kinds must
    // agree on its layout.
    step({{&ka, 0}}, 3, {1, 7, 12});
    pending_streams_ = {{&ka, 3}, {&kb, 0}};
    pending_tokens_ = {3, 2};
    const Cols got = static_step(pending_streams_, pending_tokens_, 0);
    EXPECT_LT(max_diff(got, ra, 0, 3, 1), 1e-4);
    // Stream b sits at position 0 of a zero-filled cache: only its key mask keeps the unwritten rows
    // out of the softmax, so the match above also checks the mask.
    EXPECT_LT(max_diff(got, rb, 1, 0, 1), 1e-4);
}

// Keys and values are laid out differently: the capacity of 8 is ne[1] of self_k but ne[0] of
// self_v, and the cross length of 4 follows the same pattern.
TEST_F(DecoderTest, CacheInitStartsFromZero) {
    cv2::KvCache kv;
    ASSERT_TRUE(kv.init(m().plan.primary, m().hp, 8, 4, GGML_TYPE_F32));
    EXPECT_EQ(kv.self_k->ne[0], D::Dhd);
    EXPECT_EQ(kv.self_k->ne[1], 8);
    EXPECT_EQ(kv.self_v->ne[0], 8);
    EXPECT_EQ(kv.cross_k->ne[1], 4);
    EXPECT_EQ(kv.cross_v->ne[0], 4);
    // Filled with ones beforehand, so the zeros checked below can only come from the cache.
    std::vector<float> data(static_cast<size_t>(ggml_nelements(kv.self_v)), 1.0f);
    ggml_backend_tensor_get(kv.self_v, data.data(), 0, data.size() * sizeof(float));
    for (float f : data) ASSERT_EQ(f, 0.0f);
    kv.free();
    EXPECT_EQ(kv.ctx, nullptr);
    kv.free(); // safe twice
}

} // namespace
} // namespace tolva::test::cohere_v2
