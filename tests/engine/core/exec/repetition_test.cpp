// The two repetition guards: trigger lengths follow K = R x L exactly, and the cut keeps one copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "blocks/repetition.h"

namespace {

using Tokens = std::vector<int32_t>;

// `copies` whole copies of a block of `len` distinct ids starting at `first`, then `extra` more ids
// continuing the pattern.
Tokens periodic(int len, int copies, int extra = 0, int first = 100) {
    Tokens t;
    for (int i = 0; i < len * copies + extra; ++i) t.push_back(first + i % len);
    return t;
}

Tokens concat(Tokens a, const Tokens &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct StopCase {
    const char *name;
    Tokens in;
    bool fires;
    Tokens out;
};

TEST(StopOnRepetition, TriggerLengthsAndCutPoints) {
    const Tokens head = {1, 2, 3};
    const StopCase cases[] = {
        // One token: R = 64.
        {"63 equal tokens", Tokens(63, 7), false, Tokens(63, 7)},
        {"64 equal tokens", Tokens(64, 7), true, Tokens{7}},
        {"prefix then 64 equal", concat(head, Tokens(64, 7)), true, Tokens{1, 2, 3, 7}},
        // Three tokens: S = 64, R = ceil(64 / 3) = 22, K = 66.
        {"3-block, 65 tokens", periodic(3, 21, 2), false, periodic(3, 21, 2)},
        {"3-block, 66 tokens", periodic(3, 22), true, periodic(3, 1)},
        // 24 tokens: S = 192, R = 8.
        {"24-block x7", periodic(24, 7), false, periodic(24, 7)},
        {"24-block x8", periodic(24, 8), true, periodic(24, 1)},
        // 64 tokens: S = 192, R = max(3, 4) = 4.
        {"64-block x3 + 63", periodic(64, 3, 63), false, periodic(64, 3, 63)},
        {"64-block x4", periodic(64, 4), true, periodic(64, 1)},
        // Ending inside a block: the cut compares whole trailing blocks, so the partial tail shapes
        // which copy stays ([5, 6] x 32 then 5 is 2-periodic over its last 64 tokens).
        {"2-block ending mid-block", concat({9}, periodic(2, 32, 1, 5)), true, Tokens{9, 5, 6, 5}},
        {"no repetition", periodic(200, 1), false, periodic(200, 1)},
    };
    for (const auto &c : cases) {
        Tokens t = c.in;
        EXPECT_EQ(transcribe::stop_on_repetition(t, "test", TRANSCRIBE_LOG_WARN), c.fires) << c.name;
        EXPECT_EQ(t, c.out) << c.name;
    }
}

TEST(StopOnRepetition, SmallestBlockWinsAndIsLogged) {
    tolva::test::LogCapture log;
    // 4 distinct tokens x 16 is both 4-periodic (K = 64) and 8-periodic (K = 64): L = 4 is tried first.
    Tokens t = periodic(4, 16);
    ASSERT_TRUE(transcribe::stop_on_repetition(t, "batched decode", TRANSCRIBE_LOG_WARN));
    EXPECT_EQ(t, periodic(4, 1));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "batched decode: output began repeating a 4-token block; decode stopped with the "
                             "repeats dropped (4 tokens kept). The transcript may be incomplete."));
}

TEST(TrimRepetitionAtBudgetStop, TriggerLengthsAndCutPoints) {
    const StopCase cases[] = {
        // One token: S = 32, R = 32.
        {"31 equal tokens", Tokens(31, 4), false, Tokens(31, 4)},
        {"32 equal tokens", Tokens(32, 4), true, Tokens{4}},
        // Five tokens: S = 32, R = ceil(32 / 5) = 7, K = 35.
        {"5-block, 34 tokens", periodic(5, 6, 4), false, periodic(5, 6, 4)},
        {"5-block, 35 tokens", periodic(5, 7), true, periodic(5, 1)},
        // Eleven tokens: S = 33, R = 3.
        {"11-block x3 after text", concat({1, 2}, periodic(11, 3)), true, concat({1, 2}, periodic(11, 1))},
        {"11-block x2 + 10", periodic(11, 2, 10), false, periodic(11, 2, 10)},
        // 256 tokens: S = 768, R = 3.
        {"256-block x3", periodic(256, 3), true, periodic(256, 1)},
        {"256-block x3 - 1", periodic(256, 2, 255), false, periodic(256, 2, 255)},
    };
    for (const auto &c : cases) {
        Tokens t = c.in;
        transcribe::trim_repetition_at_budget_stop(t, "test", TRANSCRIBE_LOG_WARN);
        EXPECT_EQ(t, c.out) << c.name;
        EXPECT_EQ(t != c.in, c.fires) << c.name;
    }
}

TEST(TrimRepetitionAtBudgetStop, LogsTheDroppedCount) {
    tolva::test::LogCapture log;
    Tokens t = concat({1}, periodic(11, 3));
    transcribe::trim_repetition_at_budget_stop(t, "batched decode", TRANSCRIBE_LOG_WARN);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "batched decode: dropped 22 tokens of a repeating 11-token block at the budget stop"));
}

} // namespace
