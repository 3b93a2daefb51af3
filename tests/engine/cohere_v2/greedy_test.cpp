/*
 * Tests greedy decoding of several encoded pieces at once, from a fixed prompt to the finished
 * token lists. A small model is written and loaded for each test, and synthetic encoder outputs
 * stand in for audio. Most tests decode the same pieces in two ways and expect identical tokens:
 * batched or alone, with dynamic or static steps, on a new or a reused cache, to the end or
 * aborted. Because a session keeps its caches between calls, runs that must be independent get a
 * session of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "arch/cohere_v2/greedy.h"
#include "core/loader.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;
using D = Dims;


class GreedyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = dir_.file("m.gguf");
        ASSERT_TRUE(write_model(path, ModelRecipe{}, nullptr));
        ASSERT_EQ(load_model(path, model_), 0);
        session_ = new_session();
        ASSERT_TRUE(session_);
    }
    SessionPtr new_session() {
        // The namespace is spelled out because this member hides the free function of the same
        // name.
        SessionPtr s = cohere_v2::new_session(model_.get());
        EXPECT_TRUE(s);
        return s;
    }
    cv2::CohereV2Model &m() { return static_cast<cv2::CohereV2Model &>(*model_); }
    cv2::CohereV2Session &s() { return static_cast<cv2::CohereV2Session &>(*session_); }

    // Builds an encoder output of n_mem positions with D::D values each.
    static cv2::Encoded piece(int n_mem, uint32_t seed) {
        cv2::Encoded e;
        e.n_mem = n_mem;
        const auto v = seeded_values(seed, static_cast<size_t>(n_mem) * D::D);
        // Strong memories so that the prompt alone does not decide every token.
        for (float x : v) e.enc_out.push_back(3.0f * x);
        return e;
    }

    // n_ctx caps prompt and generated tokens together: with the three-token prompt, a cap of 12
    // leaves room for at most 9 new tokens.
    int decode(cv2::CohereV2Session &session, const std::vector<const cv2::Encoded *> &pieces, int n_ctx,
               std::vector<cv2::StreamOut> &out, int cache_type = 0, bool force_static = false) {
        cv2::DecodeRequest req{prompt_, n_ctx, cache_type, 0, false, force_static};
        return cv2::decode_streams(session, m(), pieces, req, out);
    }

    TempDir dir_;
    ModelPtr model_;
    SessionPtr session_;
    std::vector<int32_t> prompt_{2, 3, 6};
};

TEST_F(GreedyTest, BatchedDecodeEqualsSingleDecodes) {
    // The memory lengths differ (5, 9 and 3), so the batch also checks that a longer neighbour
    // does not change a shorter stream's tokens.
    const cv2::Encoded a = piece(5, 1), b = piece(9, 2), c = piece(3, 3);
    std::vector<cv2::StreamOut> batched;
    ASSERT_EQ(decode(s(), {&a, &b, &c}, 12, batched), 0);
    ASSERT_EQ(batched.size(), 3u);
    size_t i = 0;
    for (const cv2::Encoded *p : {&a, &b, &c}) {
        // A new session has no caches from the batched run, so the single result cannot depend on
        // them.
        auto fresh = new_session();
        std::vector<cv2::StreamOut> single;
        ASSERT_EQ(decode(static_cast<cv2::CohereV2Session &>(*fresh), {p}, 12, single), 0);
        EXPECT_EQ(batched[i].generated, single[0].generated) << "stream " << i;
        EXPECT_EQ(batched[i].ended, single[0].ended);
        EXPECT_EQ(batched[i].capped, single[0].capped);
        EXPECT_NE(batched[i].ended, batched[i].capped) << "every stream stops by one rule";
        EXPECT_LE(batched[i].generated.size() + prompt_.size(), 12u);
        // The end token stops a stream but is not stored in its output.
        for (int32_t t : batched[i].generated) EXPECT_NE(t, m().hp.eos_token_id);
        ++i;
    }
}

// The static step graphs of the GPU backends, forced on the CPU, give the same tokens; a cap above 64
// makes the key/value length grow by one bucket.
TEST_F(GreedyTest, StaticStepsEqualDynamicSteps) {
    const cv2::Encoded a = piece(5, 1), b = piece(9, 2), c = piece(3, 3);
    for (int n_ctx : {12, 80}) {
        std::vector<cv2::StreamOut> dynamic, fixed;
        ASSERT_EQ(decode(s(), {&a, &b, &c}, n_ctx, dynamic), 0);
        auto fresh = new_session();
        ASSERT_EQ(decode(static_cast<cv2::CohereV2Session &>(*fresh), {&a, &b, &c}, n_ctx, fixed, 0, true), 0);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(fixed[i].generated, dynamic[i].generated) << "n_ctx " << n_ctx << " stream " << i;
            EXPECT_EQ(fixed[i].ended, dynamic[i].ended);
        }
    }
}

// A prompt of 3 with a cap of 4 leaves room for one token. If that is the end token, the stream
// has ended with no output; otherwise it is stored and the stream is capped. Both outcomes are
// valid.
TEST_F(GreedyTest, PromptOfCapMinusOneYieldsOneToken) {
    const cv2::Encoded a = piece(4, 5);
    std::vector<cv2::StreamOut> out;
    ASSERT_EQ(decode(s(), {&a}, static_cast<int>(prompt_.size()) + 1, out), 0);
    if (out[0].ended) {
        EXPECT_TRUE(out[0].generated.empty());
    } else {
        EXPECT_TRUE(out[0].capped);
        EXPECT_EQ(out[0].generated.size(), 1u);
    }
}

TEST_F(GreedyTest, CachesAreKeptAndReinitialisedOnlyWhenTheirShapeChanges) {
    const cv2::Encoded a = piece(5, 1);
    std::vector<cv2::StreamOut> first, second, third;
    ASSERT_EQ(decode(s(), {&a}, 10, first), 0);
    ASSERT_EQ(s().kv_caches.size(), 1u);
    // The buffer handle identifies the allocation: if it is unchanged after the second decode, the
    // cache was not rebuilt.
    const ggml_backend_buffer_t buffer = s().kv_caches[0]->buffer;
    ASSERT_EQ(decode(s(), {&a}, 10, second), 0);
    EXPECT_EQ(s().kv_caches[0]->buffer, buffer) << "same shape: the cache is reused";
    EXPECT_EQ(first[0].generated, second[0].generated);
    // Only the cache type differs from the calls before, and that alone must be enough to rebuild
    // the cache as F16.
    ASSERT_EQ(decode(s(), {&a}, 10, third, 1), 0);
    EXPECT_EQ(s().kv_caches[0]->type, GGML_TYPE_F16);
}

// Polls 1 and 2 return false and poll 3 returns true, so the decode stops at the third check.
bool abort_after(void *user) { return ++*static_cast<int *>(user) > 2; }

TEST_F(GreedyTest, AbortKeepsPartialTokens) {
    const cv2::Encoded a = piece(5, 1), b = piece(6, 2);
    std::vector<cv2::StreamOut> full;
    ASSERT_EQ(decode(s(), {&a, &b}, 14, full), 0);
    int polls = 0;
    auto fresh = new_session();
    fresh->abort_callback = abort_after;
    fresh->abort_user_data = &polls;
    std::vector<cv2::StreamOut> out;
    const int st = decode(static_cast<cv2::CohereV2Session &>(*fresh), {&a, &b}, 14, out);
    // Without more than three tokens in the full run, stream 0 could finish by itself and the
    // abort would prove nothing.
    ASSERT_GT(full[0].generated.size(), 3u) << "the fixture must decode past the abort";
    ASSERT_EQ(st, TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(fresh->aborted);
    EXPECT_EQ(out[0].generated.size(), 3u) << "prefill plus two steps";
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_LE(out[i].generated.size(), full[i].generated.size());
        // Partial output must be an exact prefix of the full run. The size check above comes first
        // because std::equal reads as many elements from the full list as the partial one has.
        EXPECT_TRUE(std::equal(out[i].generated.begin(), out[i].generated.end(), full[i].generated.begin()));
    }
}

} // namespace
} // namespace tolva::test::cohere_v2
