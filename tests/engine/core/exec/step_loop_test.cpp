// The batched encoder-decoder step loop, driven by a tiny step graph on the CPU backend whose
// prediction for stream b after position i is scripted (script[b][i]) or follows the fed token.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "log_capture.h"
#include "blocks/encdec_step_loop.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "core/backend.h"
#include "core/scratch.h"
#include "core/threads.h"

namespace {

using Tokens = std::vector<int32_t>;

struct ScriptedDecoder {
    int vocab, kv_max, streams;
    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_context *weights_ctx = nullptr;
    ggml_backend_buffer_t weights_buf = nullptr;
    ggml_tensor *script = nullptr; // [V, kv_max, B]: one-hot score of the scripted prediction
    ggml_tensor *trans = nullptr;  // [V, V]: score of the prediction that follows each fed token
    ggml_tensor *ident = nullptr;  // [1, V]: the token id as a float
    ggml_tensor *cache = nullptr;  // [1, kv_max, B]: the token each stream fed at each KV row
    ggml_context *step_ctx = nullptr;
    ggml_tensor *mask_copy = nullptr;
    std::vector<int> windows;      // window of every build
    std::vector<int> polls_at_build;
    std::vector<int> fail_at_build; // status to return at build k (0: build)
    int polls = 0;

    // Everything allocated here lives as long as the decoder; only the step context is replaced by
    // build. The context holds tensor metadata alone (no_alloc), and the data goes into
    // weights_buf.
    ScriptedDecoder(int v, int kv, int b) : vocab(v), kv_max(kv), streams(b) {
        cpu = transcribe::new_cpu_backend();
        transcribe::set_backend_n_threads(cpu, 1); // tiny graphs: thread hand-offs would dominate
        ggml_backend_t backends[] = {cpu};
        sched = ggml_backend_sched_new(backends, nullptr, 1, 1024, false, false);
        ggml_init_params ip{ggml_tensor_overhead() * 8, nullptr, true};
        weights_ctx = ggml_init(ip);
        script = ggml_new_tensor_3d(weights_ctx, GGML_TYPE_F32, v, kv, b);
        trans = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, v, v);
        ident = ggml_new_tensor_2d(weights_ctx, GGML_TYPE_F32, 1, v);
        cache = ggml_new_tensor_3d(weights_ctx, GGML_TYPE_F32, 1, kv, b);
        weights_buf = ggml_backend_alloc_ctx_tensors(weights_ctx, cpu);
        // A fresh backend buffer has undefined contents, so the tables are zeroed before predict
        // and follow set single entries.
        std::vector<float> zeros(static_cast<size_t>(v) * kv * b, 0.0f);
        ggml_backend_tensor_set(script, zeros.data(), 0, ggml_nbytes(script));
        std::vector<float> tz(static_cast<size_t>(v) * v, 0.0f);
        ggml_backend_tensor_set(trans, tz.data(), 0, ggml_nbytes(trans));
        std::vector<float> ids(static_cast<size_t>(v));
        for (int i = 0; i < v; ++i) ids[static_cast<size_t>(i)] = static_cast<float>(i);
        ggml_backend_tensor_set(ident, ids.data(), 0, ggml_nbytes(ident));
        // -1 is no token id, so a row that still holds it was never written by a step.
        std::vector<float> unset(static_cast<size_t>(kv) * b, -1.0f);
        ggml_backend_tensor_set(cache, unset.data(), 0, ggml_nbytes(cache));
    }
    // The scheduler and the buffer go before the backend they were made on. step_ctx stays null
    // when the first build was told to fail.
    ~ScriptedDecoder() {
        ggml_backend_sched_free(sched);
        if (step_ctx) ggml_free(step_ctx);
        ggml_backend_buffer_free(weights_buf);
        ggml_free(weights_ctx);
        ggml_backend_free(cpu);
    }

    // After feeding position i, stream b predicts `token`.
    void predict(int b, int i, int token) {
        const float one = 1.0f;
        // The first dimension varies fastest, so the index is stream, then position, then token.
        // With vocab 16 and kv_max 32, predict(1, 2, 15) sets float (32 + 2) * 16 + 15 = 559.
        const size_t off = (static_cast<size_t>(b) * kv_max + i) * vocab + token;
        ggml_backend_tensor_set(script, &one, off * sizeof(float), sizeof(float));
    }
    void predict_all(int b, int token) {
        for (int i = 0; i < kv_max; ++i) predict(b, i, token);
    }
    // Feeding `from` predicts `to` (weaker than a scripted prediction).
    void follow(int from, int to) {
        // The two scores are added, so a scripted 1.0 beats this 0.5 wherever both apply, and the
        // follow rule decides only at unscripted positions.
        const float w = 0.5f;
        ggml_backend_tensor_set(trans, &w, (static_cast<size_t>(from) * vocab + to) * sizeof(float), sizeof(float));
    }

    // Reads the whole cache and cuts out the kv_max rows of stream b; rows never fed come back as
    // -1.
    std::vector<float> fed(int b) {
        std::vector<float> all(static_cast<size_t>(kv_max) * streams);
        ggml_backend_tensor_get(cache, all.data(), 0, ggml_nbytes(cache));
        return {all.begin() + static_cast<ptrdiff_t>(b) * kv_max, all.begin() + static_cast<ptrdiff_t>(b + 1) * kv_max};
    }
    // Reads the mask as the latest computed step saw it, w values per stream, where w is the
    // window of the last successful build and not kv_max.
    std::vector<float> last_mask() {
        std::vector<float> m(static_cast<size_t>(ggml_nelements(mask_copy)));
        ggml_backend_tensor_get(mask_copy, m.data(), 0, ggml_nbytes(mask_copy));
        return m;
    }

    // Called by the loop for the first window and again whenever it needs a larger one. Fills io
    // with fresh tensors each time, since the previous ones are freed with the old context.
    int build(int w, transcribe::EncDecStepIO &io) {
        windows.push_back(w);
        polls_at_build.push_back(polls);
        const size_t k = windows.size() - 1;
        // The call is recorded before this check, so a failed build still shows in windows.
        // Returning before the free leaves the previous step graph intact.
        if (k < fail_at_build.size() && fail_at_build[k] != 0) return fail_at_build[k];
        if (step_ctx) ggml_free(step_ctx);
        ggml_init_params ip{ggml_tensor_overhead() * 64 + ggml_graph_overhead(), nullptr, true};
        step_ctx = ggml_init(ip);
        ggml_context *c = step_ctx;
        const int b = streams;
        io.tokens = ggml_new_tensor_1d(c, GGML_TYPE_I32, b);
        io.positions = ggml_new_tensor_1d(c, GGML_TYPE_I32, b);
        io.kv_rows = ggml_new_tensor_1d(c, GGML_TYPE_I64, b);
        io.mask = ggml_new_tensor_2d(c, GGML_TYPE_F16, w, b);
        for (ggml_tensor *t : {io.tokens, io.positions, io.kv_rows, io.mask}) ggml_set_input(t);

        // The index has one row per stream, so each stream looks up its own position in its own
        // slice of script.
        ggml_tensor *scripted = ggml_get_rows(c, script, ggml_reshape_2d(c, io.positions, 1, b)); // [V, 1, B]
        ggml_tensor *logits = ggml_add(c, ggml_reshape_2d(c, scripted, vocab, b), ggml_get_rows(c, trans, io.tokens));
        io.next_tokens = ggml_argmax(c, logits);
        ggml_set_output(io.next_tokens);
        ggml_tensor *fed_vals = ggml_reshape_3d(c, ggml_get_rows(c, ident, io.tokens), 1, 1, b);
        // Writes in place into the persistent cache, one value per stream at the row named by
        // kv_rows.
        ggml_tensor *write = ggml_set_rows(c, cache, fed_vals, ggml_reshape_2d(c, io.kv_rows, 1, b));
        // A copy in F32 lets last_mask read plain floats from the F16 input; marking it as output
        // keeps the scheduler from reusing its memory.
        mask_copy = ggml_cast(c, io.mask, GGML_TYPE_F32);
        ggml_set_output(mask_copy);

        io.graph = ggml_new_graph(c);
        ggml_build_forward_expand(io.graph, io.next_tokens);
        // The prediction depends on neither the cache write nor the mask copy, so both must be
        // added as roots or they would not run.
        ggml_build_forward_expand(io.graph, write);
        ggml_build_forward_expand(io.graph, mask_copy);
        // Drops the allocation of the previous graph before the new one is placed.
        ggml_backend_sched_reset(sched);
        if (!transcribe::alloc_sched_graph(sched, io.graph, "test", 1, -1)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
        return TRANSCRIBE_OK;
    }
};

struct Session : transcribe::SessionCore {};

// Never asks to stop; it only counts, so that build can note how many polls came before it.
bool count_polls(void *d) {
    ++static_cast<ScriptedDecoder *>(d)->polls;
    return false;
}

struct LoopRun {
    int status;
    std::vector<Tokens> out;
    // -7 and {99} are values the loop would not produce, so a test can tell an output left alone
    // from one written.
    int steps = -7;
    std::vector<uint8_t> reasons = {99};
};

// Uses a throwaway session unless the test passes one, and installs the counting callback only
// where none is set, so a test's own abort callback stays in force.
LoopRun run_loop(ScriptedDecoder &d, const Tokens &prompt, int w0, int max_new, int end_token,
                 const std::vector<uint8_t> &active, Session *session = nullptr) {
    Session local;
    Session &s = session != nullptr ? *session : local;
    if (s.abort_callback == nullptr) {
        s.abort_callback = count_polls;
        s.abort_user_data = &d;
    }
    LoopRun r;
    r.out.resize(static_cast<size_t>(d.streams));
    r.status = transcribe::run_batched_encdec_step_loop(
        s, d.sched, [&](int w, transcribe::EncDecStepIO &io) { return d.build(w, io); }, prompt,
        static_cast<int>(prompt.size()), w0, max_new, d.kv_max, end_token, d.streams, active, r.out, &r.steps,
        &r.reasons);
    return r;
}

// The last id of the 16-token vocabulary most tests use; the tables have no entry for it in a
// smaller one.
constexpr int kEnd = 15;

TEST(StepLoop, DecodesEveryStreamOneTokenPerStep) {
    ScriptedDecoder d(16, 32, 4);
    // Stream 0 says 5 6 7 then ends; stream 1 ends at once; stream 2 never ends; stream 3 is inactive.
    d.predict(0, 2, 5);
    d.predict(0, 3, 6);
    d.predict(0, 4, 7);
    d.predict(0, 5, kEnd);
    d.predict(1, 2, kEnd);
    d.predict_all(2, 8);
    d.predict_all(3, 9);
    const LoopRun r = run_loop(d, {1, 2, 3}, 4, 10, kEnd, {1, 1, 1, 0});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out[0], (Tokens{5, 6, 7}));
    EXPECT_EQ(r.out[1], Tokens{});
    EXPECT_EQ(r.out[2], Tokens(10, 8)) << "at most max_new tokens";
    EXPECT_EQ(r.out[3], Tokens{});
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{0, 0, 1, 0}));
    // The step at position 2, the last of the prompt, already yields the first token, so ten
    // tokens need only nine further steps, at positions 3 to 11.
    EXPECT_EQ(r.steps, 3 + 9);
    // The window doubles when a position reaches it: builds for 4, then at position 4 and 8.
    EXPECT_EQ(d.windows, (std::vector<int>{4, 8, 16}));

    // What each stream was fed at each KV row: the prompt, then its last token, then the end token.
    const float u = -1, e = kEnd;
    EXPECT_EQ(d.fed(0), (std::vector<float>{1, 2, 3, 5, 6, 7, e, e, e, e, e, e, u, u, u, u, u, u, u, u, u, u, u, u,
                                            u, u, u, u, u, u, u, u}));
    EXPECT_EQ(d.fed(2)[11], 8.0f);
    EXPECT_EQ(d.fed(3)[3], e) << "an inactive stream is fed the end token";
    // The mask of the last step: the written positions 0..11 open, the rest of the window closed.
    const std::vector<float> mask = d.last_mask();
    ASSERT_EQ(mask.size(), 16u * 4);
    for (int b = 0; b < 4; ++b)
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(mask[static_cast<size_t>(b) * 16 + i], i <= 11 ? 0.0f : -INFINITY) << b << "," << i;
}

TEST(StepLoop, FeedsEachStreamItsLastToken) {
    ScriptedDecoder d(16, 32, 2);
    // Nothing is scripted by position here, so the output counts upwards only if each step feeds
    // back the token just predicted.
    for (int t = 0; t < 14; ++t) d.follow(t, t + 1);
    d.follow(14, kEnd);
    const LoopRun r = run_loop(d, {1, 2, 3}, 8, 50, kEnd, {1, 1});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out[0], (Tokens{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(r.out[1], r.out[0]);
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{0, 0}));
}

TEST(StepLoop, BudgetOfOneRunsOnlyThePrompt) {
    ScriptedDecoder d(16, 32, 2);
    d.predict_all(0, 8);
    d.predict(1, 2, kEnd);
    const LoopRun r = run_loop(d, {1, 2, 3}, 4, 1, kEnd, {1, 1});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.steps, 3);
    EXPECT_EQ(r.out[0], Tokens{8});
    EXPECT_EQ(r.out[1], Tokens{});
    // An end token predicted on the last allowed step counts as an end (0), not as a spent budget
    // (1).
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{1, 0}));
}

TEST(StepLoop, RepetitionStopsAStream) {
    tolva::test::LogCapture log;
    ScriptedDecoder d(16, 128, 2);
    d.predict_all(0, 8);
    d.predict(1, 2, kEnd);
    const LoopRun r = run_loop(d, {1, 2, 3}, 16, 100, kEnd, {1, 1});
    ASSERT_EQ(r.status, 0);
    // The 64 equal tokens are cut back to a single copy of the repeated block, and the reason is
    // 2.
    EXPECT_EQ(r.out[0], Tokens{8});
    EXPECT_EQ(r.reasons, (std::vector<uint8_t>{2, 0}));
    EXPECT_EQ(r.steps, 3 + 63) << "the 64th equal token stops the loop";
    EXPECT_EQ(log.count_containing("batched decode: output began repeating a 1-token block"), 1u);
}

TEST(StepLoop, FirstRebuildAtTheInitialWindowAndStopAtTheKvLimit) {
    ScriptedDecoder d(64, 100, 1);
    // A 60-token cycle that never repeats within the window and never ends.
    for (int t = 0; t < 60; ++t) d.follow(t, (t + 1) % 60);
    // The end token 61 lies outside the cycle of 0 to 59 and the budget of 500 exceeds the KV
    // limit, so only that limit can stop the run.
    const LoopRun r = run_loop(d, {1, 2, 3}, 64, 500, 61, {1});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(d.windows, (std::vector<int>{64, 100})) << "doubling is capped at the KV limit";
    // One abort poll per step before the window check: the rebuild comes when step 64 starts.
    EXPECT_EQ(d.polls_at_build, (std::vector<int>{0, 65}));
    EXPECT_EQ(r.steps, 100);
    // Positions 2 to 99 each yield a token, which makes 98. Running out of KV rows gives the same
    // reason as running out of budget.
    EXPECT_EQ(r.out[0].size(), 98u) << "one token after the prompt, then one per step up to position 99";
    EXPECT_EQ(r.reasons, std::vector<uint8_t>{1});
}

TEST(StepLoop, AbortKeepsWhatWasDecoded) {
    ScriptedDecoder d(16, 32, 1);
    d.predict_all(0, 8);
    Session s;
    struct Stop {
        int polls = 0;
        // Lets five polls pass and stops at the sixth, so five steps run.
        static bool after_five(void *self) { return ++static_cast<Stop *>(self)->polls > 5; }
    } stop;
    s.abort_callback = Stop::after_five;
    s.abort_user_data = &stop;
    const LoopRun r = run_loop(d, {1, 2, 3}, 4, 20, kEnd, {1}, &s);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_EQ(r.out[0], (Tokens{8, 8, 8})) << "prompt (3 steps) then two generation steps";
    EXPECT_EQ(r.steps, -7) << "optional outputs are not written after an abort";
    EXPECT_EQ(r.reasons, std::vector<uint8_t>{99});
}

TEST(StepLoop, BuilderFailures) {
    tolva::test::LogCapture log;
    {
        ScriptedDecoder d(16, 32, 1);
        log.clear(); // the CPU backend's start-up lines are not the loop's
        d.fail_at_build = {TRANSCRIBE_ERR_GGUF};
        EXPECT_EQ(run_loop(d, {1, 2, 3}, 4, 20, kEnd, {1}).status, TRANSCRIBE_ERR_GGUF);
        EXPECT_TRUE(log.messages().empty()) << "a failing first build is returned silently";
    }
    {
        ScriptedDecoder d(16, 32, 1);
        d.predict_all(0, 8);
        // Build 0 succeeds with window 4 and build 1 fails, after positions 2 and 3 have each
        // yielded a token.
        d.fail_at_build = {0, TRANSCRIBE_ERR_OUT_OF_MEMORY};
        const LoopRun r = run_loop(d, {1, 2, 3}, 4, 20, kEnd, {1});
        EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(r.out[0], (Tokens{8, 8})) << "decoded up to the rebuild at position 4";
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                                 "batched decode: step graph allocation failed — out of memory. Lower "
                                 "transcribe_session_params.n_ctx or the batch size."));
    }
}

} // namespace
