// The token lists around the language model's pass: the window hypothesis, the insertion slots and
// the collapsed predictions.
#include <gtest/gtest.h>

#include <vector>

#include "arch/granite_speech_nar/tokens.h"

namespace tolva::test::granite_speech_nar {
namespace {

namespace gn = transcribe::granite_nar;
using Ids = std::vector<int32_t>;

TEST(GraniteNarTokens, WindowHypothesisDropsBlanksRepeatsAndEmptyWindows) {
    const struct {
        const char *name;
        Ids ids;
        std::vector<float> masses;
        int32_t blank;
        Ids want;
    } cases[] = {
        // A window without mass counts as the blank, so the repeat after it is kept.
        {"blank 0 shifts down", {5, 5, 0, 5}, {0.5f, 0.4f, 0.0f, 0.7f}, 0, {4, 4}},
        {"a tiny mass is no mass", {5, 5, 5}, {0.5f, 1e-10f, 0.7f}, 0, {4, 4}},
        {"the blank id itself", {3, 0, 3, 2}, {1, 1, 1, 1}, 0, {2, 2, 1}},
        {"another blank keeps the ids", {3, 7, 7, 3}, {1, 1, 1, 1}, 7, {3, 3}},
        {"nothing", {}, {}, 0, {}},
    };
    for (const auto &c : cases) {
        Ids out = {99};
        EXPECT_TRUE(gn::collapse_bpe_window_ids(c.ids, c.masses, c.blank, out)) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
    Ids out = {99};
    EXPECT_FALSE(gn::collapse_bpe_window_ids({1, 2}, {1.0f}, 0, out));
    EXPECT_TRUE(out.empty());
}

TEST(GraniteNarTokens, InsertionSlotsPutEndIdsAroundEveryToken) {
    Ids out;
    gn::add_insertion_slots({7}, 2, out);
    EXPECT_EQ(out, (Ids{2, 7, 2, 2, 2, 2, 2, 2}));
    gn::add_insertion_slots({7, 8, 9, 10}, 2, out);
    EXPECT_EQ(out, (Ids{2, 7, 2, 8, 2, 9, 2, 10, 2}));
    gn::add_insertion_slots({}, 2, out);
    EXPECT_EQ(out, Ids(8, 2));
}

TEST(GraniteNarTokens, PredictionsCollapseAcrossEndIdsOnlyWhenSeparated) {
    const int32_t end = 1;
    Ids out = {99};
    gn::collapse_drop_eos({end, 7, 7, end, 7, 9, 9, end}, end, out);
    EXPECT_EQ(out, (Ids{7, 7, 9}));
    gn::collapse_drop_eos({}, end, out);
    EXPECT_TRUE(out.empty());

    // Rows: 7, 7, end, 7, 9 (a tie between 3 and 9 goes to the first); argmax then the same rule.
    const int64_t V = 10;
    std::vector<float> logits(5 * V, 0.0f);
    const int32_t best[] = {7, 7, end, 7, 3};
    for (int p = 0; p < 5; ++p) logits[static_cast<size_t>(p * V + best[p])] = 1.0f;
    logits[4 * V + 9] = 1.0f;
    gn::argmax_collapse_drop_eos(logits.data(), V, 5, end, out);
    EXPECT_EQ(out, (Ids{7, 7, 3}));
    // A vocabulary of one gives id 0 everywhere.
    gn::argmax_collapse_drop_eos(logits.data(), 1, 3, end, out);
    EXPECT_EQ(out, (Ids{0}));
}

} // namespace
} // namespace tolva::test::granite_speech_nar
