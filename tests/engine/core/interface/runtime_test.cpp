// Environment switches, flash overrides, teardown that never fails, scheduler size records.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/backend.h"
#include "core/env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "core/scratch.h"

namespace {

using tolva::test::LogCapture;

// Sets environment variables for the length of a scope and checks the code that reads them, then
// the freeing of ggml objects and the logging of buffer sizes. The destructor puts back the
// earlier value, or removes the variable if there was none, so each table row starts from the same
// state. Only the pointer to the name is kept, so the name must outlive the object; the tests pass
// literals. The environment is shared by the process, so nested objects for one variable rely on
// being destroyed in reverse order.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The value is copied because setenv may invalidate the pointer from getenv. had_ keeps a
        // variable that was set but empty apart from one that was not set.
        if (const char *old = std::getenv(name)) old_ = old, had_ = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

TEST(Env, FlagRule) {
    // The results follow from the first character alone: unset, empty or a leading '0' is off,
    // anything else is on. So "0x" is off, while "false" and " 0" are on.
    const std::pair<const char *, bool> cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"0x", false}, {"00", false},
        {"1", true},      {"yes", true}, {"false", true}, {"no", true}, {" 0", true},
    };
    for (const auto &[value, want] : cases) {
        ScopedEnv e("TRANSCRIBE_TEST_SWITCH", value);
        EXPECT_EQ(transcribe::env::flag("TRANSCRIBE_TEST_SWITCH"), want) << (value ? value : "(unset)");
    }
    // str treats an empty variable as unset, but returns "0" as it stands, even though flag reads
    // that as off.
    ScopedEnv empty("TRANSCRIBE_TEST_SWITCH", "");
    EXPECT_EQ(transcribe::env::str("TRANSCRIBE_TEST_SWITCH"), nullptr);
    // This object saves the empty value set just above. It is destroyed first and restores that,
    // then the earlier object restores the original.
    ScopedEnv set("TRANSCRIBE_TEST_SWITCH", "0");
    EXPECT_STREQ(transcribe::env::str("TRANSCRIBE_TEST_SWITCH"), "0");
    EXPECT_EQ(transcribe::env::str(nullptr), nullptr);
}

TEST(Flash, ForceWinsOverNo) {
    struct Case {
        const char *no;
        const char *force;
        bool a, b;
        bool want_a, want_b;
    };
    // Columns are the two variables, the two flags going in and the two expected back. In row four
    // both variables are on, so false and true become true and true. In row five "0" counts as off
    // for both, so the flags pass through unchanged.
    const Case cases[] = {
        {nullptr, nullptr, true, false, true, false},
        {"1", nullptr, true, true, false, false},
        {nullptr, "1", false, false, true, true},
        {"1", "1", false, true, true, true},
        {"0", "0", true, false, true, false},
    };
    for (const auto &c : cases) {
        ScopedEnv no("TRANSCRIBE_NO_FLASH", c.no);
        ScopedEnv force("TRANSCRIBE_FORCE_FLASH", c.force);
        bool a = c.a, b = c.b;
        transcribe::flash::apply_env_overrides(a, b);
        EXPECT_EQ(a, c.want_a);
        EXPECT_EQ(b, c.want_b);
    }
}

TEST(SafeFree, NullsAreIgnoredAndScratchIsCleared) {
    ggml_backend_sched_t sched = nullptr;
    ggml_context *ctx = nullptr;
    // Cleanup must accept a scheduler and a context that were never created, as after a setup that
    // failed early.
    transcribe::release_compute_scratch(sched, ctx);
    EXPECT_EQ(sched, nullptr);
    EXPECT_EQ(ctx, nullptr);
    transcribe::safe_backend_free(nullptr);
    transcribe::safe_buffer_free(nullptr);
    transcribe::safe_sched_free(nullptr);
}

TEST(SafeFree, InjectedTeardownErrorsAreContainedOncePerObject) {
    LogCapture log;
    ScopedEnv inject("TRANSCRIBE_TEST_TEARDOWN_THROW", "0"); // any non-empty value, even "0"
    ggml_backend_t backend = transcribe::new_cpu_backend();
    ASSERT_NE(backend, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 1024);
    ASSERT_NE(buffer, nullptr);
    ggml_backend_t backends[] = {backend};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);

    // Each wrapper must turn the injected exception into one warning naming its ggml function, and
    // then return normally. The scheduler goes before the backend because it refers to it.
    EXPECT_NO_THROW(transcribe::safe_buffer_free(buffer));
    EXPECT_NO_THROW(transcribe::safe_sched_free(sched));
    EXPECT_NO_THROW(transcribe::safe_backend_free(backend));
    const char *fns[] = {"ggml_backend_buffer_free", "ggml_backend_sched_free", "ggml_backend_free"};
    for (const char *fn : fns) {
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                                 std::string(fn) + " threw during teardown (contained; resource may leak): "
                                                   "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"))
            << fn;
    }
    EXPECT_EQ(log.count_containing("fault injection"), 3u);
}

TEST(AllocSchedGraph, LogsBufferSizesOnlyWhenTheyChange) {
    ggml_backend_t backend = transcribe::new_cpu_backend();
    ggml_backend_t backends[] = {backend};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, false);

    // Builds one n by n matrix product. Each matrix takes n * n * 4 bytes, 16 KiB for 64 and 1 MiB
    // for 512, so the two sizes used below need clearly different buffers.
    auto build = [](ggml_context *ctx, int n) {
        ggml_tensor *a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
        ggml_tensor *b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
        ggml_set_input(a);
        ggml_set_input(b);
        ggml_tensor *c = ggml_mul_mat(ctx, a, b);
        ggml_cgraph *g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, c);
        return g;
    };
    ggml_init_params ip{ggml_tensor_overhead() * 16 + ggml_graph_overhead() + 1024, nullptr, true};

    LogCapture log;
    for (int round = 0; round < 2; ++round) {
        ggml_context *ctx = ggml_init(ip);
        // The reset drops what the scheduler holds about the previous graph, whose context has
        // been freed; it must come before the next allocation.
        ggml_backend_sched_reset(sched);
        // The second round also changes the extent from 64 to -1 and must still log nothing: the
        // buffer size decides, not the extent.
        ASSERT_TRUE(transcribe::alloc_sched_graph(sched, build(ctx, 64), "test", 7, round == 0 ? 64 : -1));
        ggml_free(ctx);
    }
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 1u) << "the same shape twice logs only the first time";
    EXPECT_EQ(msgs[0].first, TRANSCRIBE_LOG_DEBUG);
    // rfind with position 0 can only match at the start, so this is a prefix test. The size that
    // follows is left open.
    EXPECT_EQ(msgs[0].second.rfind("test@7: sched buffer CPU -> ", 0), 0u) << msgs[0].second;
    EXPECT_NE(msgs[0].second.find(" MB (extent 64)"), std::string::npos) << msgs[0].second;

    // A larger graph grows the buffer: logged again, without extent.
    ggml_context *ctx = ggml_init(ip);
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(transcribe::alloc_sched_graph(sched, build(ctx, 512), "test", 8, -1));
    ggml_free(ctx);
    const auto after = log.messages();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].second.rfind("test@8: sched buffer CPU -> ", 0), 0u);
    EXPECT_EQ(after[1].second.find("extent"), std::string::npos);

    // The scheduler uses the backend and so has to be freed first.
    transcribe::safe_sched_free(sched);
    transcribe::safe_backend_free(backend);
}

} // namespace
