// Phrase boosting: bonuses along a phrase, taken back when the match breaks.
#include <gtest/gtest.h>

#include <vector>

#include "blocks/phrase_boost.h"

using transcribe::PhraseBoost;

namespace {

constexpr float w = 1.5f;

// The state reached from the root by emitting the tokens.
int32_t walk(const PhraseBoost &b, const std::vector<int32_t> &tokens) {
    // State 0 is the root, where no phrase is under way.
    int32_t state = 0;
    for (int32_t t : tokens) state = b.next(state, t);
    return state;
}

} // namespace

TEST(PhraseBoost, BoostsAlongThePhraseAndTakesItBack) {
    PhraseBoost b;
    b.build({{5, 6, 7}}, w);
    EXPECT_FLOAT_EQ(b.delta(0, 5), 0.0f); // the first token is never boosted
    const int32_t s5 = b.next(0, 5);
    EXPECT_NE(s5, 0);
    EXPECT_FLOAT_EQ(b.delta(s5, 6), w);
    const int32_t s56 = b.next(s5, 6);
    EXPECT_FLOAT_EQ(b.delta(s56, 7), w);
    EXPECT_FLOAT_EQ(b.delta(s56, 9), -w); // breaking the match takes the bonus back
    EXPECT_EQ(b.next(s56, 9), 0);
    EXPECT_FLOAT_EQ(b.delta(s56, 5), -w); // 5 restarts the phrase
    EXPECT_EQ(b.next(s56, 5), s5);

    const int32_t done = walk(b, {5, 6, 7});
    // Three tokens earn two bonuses, since the first one earns none.
    EXPECT_FLOAT_EQ(b.nodes[done].score, 2 * w);
    EXPECT_FLOAT_EQ(b.delta(done, 9), 0.0f); // a completed phrase keeps its bonus
    EXPECT_EQ(b.next(done, 9), 0);
}

TEST(PhraseBoost, CompletedPrefixPhraseKeepsItsPart) {
    PhraseBoost b;
    b.build({{5, 6}, {5, 6, 7, 8}}, w);
    // After three tokens the score is 2w, of which w belongs to the completed "5 6" and is kept in
    // out. A break therefore costs w - 2w = -w, while 8 leads to a score of 3w and adds w.
    const int32_t s = walk(b, {5, 6, 7});
    EXPECT_FLOAT_EQ(b.nodes[s].score, 2 * w);
    EXPECT_FLOAT_EQ(b.nodes[s].out, w);
    EXPECT_FLOAT_EQ(b.delta(s, 9), -w);
    EXPECT_FLOAT_EQ(b.delta(s, 8), w);
}

TEST(PhraseBoost, FailureLinksCarryAMatchIntoAnotherPhrase) {
    PhraseBoost b;
    b.build({{1, 2, 3, 9}, {2, 3, 4}}, w);
    const int32_t s123 = walk(b, {1, 2, 3});
    const int32_t s23 = walk(b, {2, 3});
    // The failure link leads to the longest suffix of "1 2 3" that also begins a phrase, here "2
    // 3".
    EXPECT_EQ(b.nodes[s123].fail, s23);
    EXPECT_FLOAT_EQ(b.delta(s123, 9), w);
    // 4 continues "2 3 4", whose node has the same score: nothing is taken back.
    EXPECT_EQ(b.next(s123, 4), b.child(s23, 4));
    EXPECT_FLOAT_EQ(b.delta(s123, 4), 0.0f);
}

TEST(PhraseBoost, OneTokenAndEmptyPhrasesChangeNothing) {
    // A phrase of one token, a phrase without tokens, and no phrases at all.
    for (const auto &phrases : std::vector<std::vector<std::vector<int32_t>>>{{{5}}, {{}}, {}}) {
        PhraseBoost b;
        b.build(phrases, w);
        for (int32_t state : {0, b.next(0, 5)}) {
            std::vector<float> logits(10, 1.0f);
            // A skip of -1 matches no token.
            b.apply(state, logits.data(), 10, -1);
            EXPECT_EQ(logits, std::vector<float>(10, 1.0f));
        }
    }
}

TEST(PhraseBoost, ApplyMatchesDeltaAndHonoursTheSkipToken) {
    PhraseBoost b;
    // Tokens 100 and 101 lie beyond the 10 logits, so apply must leave them out rather than write
    // past the buffer. The phrase "6 2" starts inside "5 6 7", which brings failure links into
    // play.
    b.build({{5, 6, 7}, {6, 2}, {5, 3}, {100, 101}}, w);
    const int n = 10;
    for (const auto &path : std::vector<std::vector<int32_t>>{{}, {5}, {5, 6}, {5, 6, 7}, {6}, {5, 3}}) {
        const int32_t state = walk(b, path);
        for (int32_t skip : {-1, 2, 6}) {
            // Starting from zero, the logits hold exactly what apply added, which can be compared
            // with delta token by token.
            std::vector<float> logits(n, 0.0f);
            b.apply(state, logits.data(), n, skip);
            for (int32_t t = 0; t < n; ++t) {
                const float want = t == skip ? 0.0f : b.delta(state, t);
                EXPECT_FLOAT_EQ(logits[t], want) << "path size " << path.size() << " token " << t << " skip " << skip;
            }
        }
    }
}
