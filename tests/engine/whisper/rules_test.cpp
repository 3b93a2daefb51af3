// The host-side rules of whisper decoding on the 51,865-piece multilingual layout: suppression and the
// timestamp rules, greedy and sampled choice, the log-probability and no-speech measures, the
// compression ratio and the fallback decision.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "arch/whisper/rules.h"
#include "model_fixture.h"

namespace tolva::test::whisper {
namespace {

namespace wh = transcribe::whisper;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Timestamp ids start right after the no-timestamps id and run to the end of the vocabulary, one
// per 0.02 s. `ts` rounds instead of truncating because a quotient such as 0.52 / 0.02 may land
// just below 26; 1.00 s gives `ts_begin` + 50.
struct Layout {
    SpecialIds ids;
    int32_t ts_begin;
    int64_t vocab;
    int32_t ts(double seconds) const { return ts_begin + static_cast<int32_t>(std::lround(seconds / 0.02)); }
};

// Built once on first use and shared by the tests; `full_vocab` selects the large id layout before
// the special ids are derived from it.
const Layout &layout() {
    static const Layout l = [] {
        Dims d;
        d.full_vocab = true;
        const SpecialIds ids = special_ids(d);
        return Layout{ids, ids.no_timestamps + 1, ids.vocab};
    }();
    return l;
}

constexpr int32_t kText = 300; // an ordinary text piece

void apply_rules(std::vector<float> &logits, const std::vector<int32_t> &tokens, bool want_ts = true,
                 int32_t max_initial = 50) {
    const Layout &l = layout();
    wh::apply_whisper_timestamp_rules(logits, tokens, want_ts, l.ids.no_timestamps, l.ts_begin, l.vocab, l.ids.eot,
                                      max_initial);
}

// Which ranges of ids stay finite after the rules.
struct Allowed {
    bool text, eot, no_ts;
    int32_t first_ts, last_ts; // -1: no timestamp allowed
};

// Reduces a whole logit row to a few flags and checks on the way that the flags describe it fully.
// Ids between eot and the no-timestamps id are not looked at.
Allowed allowed_of(const std::vector<float> &v) {
    const Layout &l = layout();
    Allowed a{};
    a.text = std::isfinite(v[kText]);
    // Text must be allowed or banned as a block, so a rule that masks part of the range fails here
    // even if `kText` itself is right.
    for (int32_t i = 0; i < l.ids.eot; ++i) EXPECT_EQ(std::isfinite(v[i]), a.text) << "id " << i;
    a.eot = std::isfinite(v[l.ids.eot]);
    a.no_ts = std::isfinite(v[l.ids.no_timestamps]);
    a.first_ts = a.last_ts = -1;
    for (int32_t i = l.ts_begin; i < l.vocab; ++i) {
        if (!std::isfinite(v[i])) continue;
        if (a.first_ts < 0) a.first_ts = i;
        // The first and last timestamp describe the allowed set only if it has no holes, so each
        // finite id must directly follow the previous one.
        EXPECT_EQ(a.last_ts < 0 || a.last_ts == i - 1, true) << "gap before timestamp " << i;
        a.last_ts = i;
    }
    return a;
}

TEST(WhisperTimestampRules, WhatEachHistoryAllows) {
    const Layout &l = layout();
    struct Case {
        const char *name;
        std::vector<int32_t> tokens;
        int32_t max_initial;
        Allowed want;
    };
    const int32_t last = static_cast<int32_t>(l.vocab - 1);
    // Wants read as text, eot, no-timestamps, first and last timestamp. The no-timestamps id is
    // banned in all of them. The pair 1.00, 1.00 leaves text or eot, while a single 2.00 after
    // text bans text and still allows 2.00 again as the next opening.
    const std::vector<Case> cases = {
        {"first choice: a timestamp not later than 1.00 s", {}, 50, {false, false, false, l.ts_begin, l.ts(1.0)}},
        {"first choice without a limit", {}, -1, {false, false, false, l.ts_begin, last}},
        {"closing and opening timestamp: text only", {l.ts(0), kText, l.ts(1), l.ts(1)}, 50,
         {true, true, false, -1, -1}},
        {"a lone opening timestamp: text only", {l.ts(0)}, 50, {true, true, false, -1, -1}},
        {"text then 2.00 s: a timestamp from 2.00 s or eot", {l.ts(0), kText, l.ts(2)}, 50,
         {false, true, false, l.ts(2), last}},
        {"inside a segment: text or a later timestamp", {l.ts(0.5), kText}, 50,
         {true, true, false, l.ts(0.52), last}},
        {"text without any timestamp", {kText, kText}, 50, {true, true, false, l.ts_begin, last}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Text well above the timestamps so the mass rule never decides here.
        std::vector<float> v(static_cast<size_t>(l.vocab), -20.0f);
        // Timestamps stay at -20, so their log-sum is about -20 + 7.31 = -12.69 against 10. The
        // no-timestamps id starts finite too, otherwise its ban could not be seen.
        for (int32_t i = 0; i <= l.ids.no_timestamps; ++i) v[i] = 10.0f;
        apply_rules(v, c.tokens, true, c.max_initial);
        const Allowed a = allowed_of(v);
        EXPECT_EQ(a.text, c.want.text);
        EXPECT_EQ(a.eot, c.want.eot);
        EXPECT_EQ(a.no_ts, c.want.no_ts);
        EXPECT_EQ(a.first_ts, c.want.first_ts);
        EXPECT_EQ(a.last_ts, c.want.last_ts);
    }
}

TEST(WhisperTimestampRules, OffChangesNothingNotEvenTheNoTimestampsLogit) {
    const Layout &l = layout();
    // With the rules on, these histories would trigger the first-choice limit, the
    // closing-timestamp rule and the plain text case.
    for (const std::vector<int32_t> &tokens : {std::vector<int32_t>{}, {l.ts(0), kText, l.ts(2)}, {kText}}) {
        std::vector<float> v(static_cast<size_t>(l.vocab));
        // Values run from -12 to 12 in steps of 0.25, which floats hold exactly, and contain no
        // NaN, so comparing whole vectors is meaningful.
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 97) * 0.25f - 12.0f;
        const std::vector<float> before = v;
        apply_rules(v, tokens, false);
        EXPECT_EQ(v, before);
    }
}

TEST(WhisperTimestampRules, TimestampMassAgainstTheBestTextLogit) {
    const Layout &l = layout();
    // 1,501 timestamps at x: their log-sum is x + log(1501) = x + 7.31; the best text logit is 0.
    struct Case {
        // The two middle cases bracket the switch: -7.0 + 7.31 = 0.31 beats the best text logit of
        // 0, while -7.5 + 7.31 = -0.19 does not.
        float ts_logit;
        bool text_masked;
    } cases[] = {{-5.0f, true}, {-7.0f, true}, {-7.5f, false}, {-20.0f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ts_logit);
        std::vector<float> v(static_cast<size_t>(l.vocab), c.ts_logit);
        for (int32_t i = 0; i < l.ts_begin; ++i) v[i] = i == kText ? 0.0f : -30.0f;
        v[kText + 1] = kNaN; // ignored on both sides
        apply_rules(v, {l.ts(0), kText});
        EXPECT_EQ(std::isinf(v[kText]) && v[kText] < 0, c.text_masked);
        EXPECT_TRUE(std::isfinite(v[l.ts(0.5)])); // timestamps are never masked by the mass rule
    }
}

TEST(WhisperSuppression, ListedIdsInsideTheVocabularyOnly) {
    std::vector<float> v(10, 1.0f);
    // Ids -1, 10 and 1000 lie outside the ten logits and must be skipped, not written; 9 is the
    // last valid one.
    wh::apply_suppress_list(v, {-1, 2, 9, 10, 1000});
    const std::vector<float> want = {1, 1, -kInf, 1, 1, 1, 1, 1, 1, -kInf};
    EXPECT_EQ(v, want);
}

TEST(WhisperChoice, GreedyFirstMaximumAndItsLogProbability) {
    struct Case {
        const char *name;
        std::vector<float> v;
        int32_t token;
        float logprob; // NaN: compare to the closed form below
    };
    const std::vector<float> only5 = {-kInf, -kInf, -kInf, -kInf, -kInf, 3.5f, -kInf};
    const std::vector<Case> cases = {
        {"single finite logit", only5, 5, 0.0f},
        {"ties keep the first", {1.0f, 4.0f, 2.0f, 4.0f}, 1, kNaN},
        {"NaN never wins", {kNaN, 1.0f, kNaN, 0.5f}, 1, kNaN},
        {"one element", {7.0f}, 0, 0.0f},
        {"nothing finite", {-kInf, -kInf}, 0, -kInf},
        {"empty", {}, 0, -kInf},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A value no case expects, so a call that leaves the output unwritten fails, also for the
        // empty input.
        float lp = 123.0f;
        EXPECT_EQ(wh::sample_argmax_and_logprob(c.v, &lp), c.token);
        if (!std::isnan(c.logprob)) {
            // Compared exactly because these wants are 0 or minus infinity, and the difference of
            // two equal infinities is NaN.
            EXPECT_EQ(lp, c.logprob);
        } else {
            double sum = 0;
            for (float x : c.v)
                if (std::isfinite(x)) sum += std::exp(static_cast<double>(x));
            // For the tie case the sum is e + 2e^4 + e^2 = 119.3, which gives 4 - 4.782 = -0.782.
            // The tied logit counts twice in the sum although one token wins.
            EXPECT_NEAR(lp, c.v[static_cast<size_t>(c.token)] - std::log(sum), 1e-5);
        }
    }
}

TEST(WhisperChoice, SampledTokenLogProbabilityMultipliesByTheTemperature) {
    const std::vector<float> v = {1.0f, 2.0f, 3.0f};
    // Log-softmax of the logits scaled by `x`, written out directly.
    auto closed = [&](double x, int token) {
        double sum = 0;
        for (float e : v) sum += std::exp(x * e);
        return x * v[static_cast<size_t>(token)] - std::log(sum);
    };
    // `x` is the factor expected for temperature `t`. They agree except at 0, where the logits are
    // taken unscaled, as at 1.
    struct Case {
        float t;
        int token;
        double x;
    } cases[] = {{0.5f, 2, 0.5}, {0.5f, 0, 0.5}, {0.0f, 2, 1.0}, {1.0f, 1, 1.0}, {2.0f, 2, 2.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(wh::logprob_of_token_hf(v, c.token, c.t), closed(c.x, c.token), 1e-5);
    }
    // Dividing would give 6 - log Σ exp(v / 0.5) = -0.143; the product gives 1.5 - log Σ exp(0.5 v) = -0.680.
    EXPECT_NEAR(wh::logprob_of_token_hf(v, 2, 0.5f), -0.6803f, 1e-3);
    // Ids just past either end of the three logits give minus infinity instead of a read out of
    // bounds.
    EXPECT_EQ(wh::logprob_of_token_hf(v, 3, 1.0f), -kInf);
    EXPECT_EQ(wh::logprob_of_token_hf(v, -1, 1.0f), -kInf);
}

TEST(WhisperChoice, SamplingDrawsFromTheGeneratorsCanonicalDouble) {
    const std::vector<float> v = {0.0f, -kInf, std::log(3.0f), kNaN, 0.0f};
    // Weights 1, 0, 3, 0, 1: the draw u picks 0 below 0.2, 2 below 0.8, else 4.
    std::mt19937 gen(42), twin(42);
    // One buffer serves all draws; the check after the loop shows that the sampler really used it.
    std::vector<double> scratch;
    for (int i = 0; i < 200; ++i) {
        // The twin has the same seed and advances in step, so each sample must consume exactly one
        // canonical double. An extra or missing draw would shift all later comparisons, which is
        // why the check below stops at the first mismatch.
        const double u = std::generate_canonical<double, 64>(twin);
        const int want = u < 0.2 ? 0 : u < 0.8 ? 2 : 4;
        ASSERT_EQ(wh::sample_from_logits(v, 1.0f, gen, &scratch), want) << "draw " << i << " u " << u;
    }
    EXPECT_GE(scratch.size(), v.size());
}

TEST(WhisperChoice, SamplingEdgeCases) {
    std::mt19937 gen(7);
    // Engines compare by state, so equality with this copy proves that no random number was
    // consumed.
    const std::mt19937 untouched(7);
    EXPECT_EQ(wh::sample_from_logits({1.0f, 5.0f, 5.0f}, 0.0f, gen, nullptr), 1); // T <= 0: first maximum
    EXPECT_EQ(wh::sample_from_logits({5.0f}, -1.0f, gen, nullptr), 0);
    EXPECT_EQ(wh::sample_from_logits({}, 1.0f, gen, nullptr), 0);
    EXPECT_EQ(wh::sample_from_logits({-kInf, -kInf}, 1.0f, gen, nullptr), 0);
    EXPECT_TRUE(gen == untouched); // none of these draws
    // One finite value takes every draw.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(wh::sample_from_logits({-kInf, -kInf, 2.0f}, 0.7f, gen, nullptr), 2);
}

TEST(WhisperChoice, AFixedSeedReproducesTheSamples) {
    std::vector<float> v(64);
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(static_cast<float>(i)) * 2.0f;
    // The generator is created inside the lambda, so each call restarts from its seed and nothing
    // carries over between the compared runs.
    auto draws = [&](uint32_t seed) {
        std::mt19937 gen(seed);
        std::vector<int32_t> out;
        for (int i = 0; i < 50; ++i) out.push_back(wh::sample_from_logits(v, 1.0f, gen, nullptr));
        return out;
    };
    EXPECT_EQ(draws(5), draws(5));
    EXPECT_NE(draws(5), draws(6));
}

TEST(WhisperMeasures, NoSpeechFromTheSotRow) {
    const Layout &l = layout();
    std::vector<float> row(static_cast<size_t>(l.vocab), -kInf);
    row[kText] = 1.0f;
    // The no-speech id is the one directly below the no-timestamps id. The other finite entries
    // give the softmax something to share with: e^2 / (e + e^2 + e^0.5) = 7.389 / 11.756 = 0.629,
    // with the NaN left out of the sum.
    row[l.ids.no_timestamps - 1] = 2.0f;
    row[l.ids.eot] = 0.5f;
    row[kText + 1] = kNaN;
    const double want = std::exp(2.0) / (std::exp(1.0) + std::exp(2.0) + std::exp(0.5));
    EXPECT_NEAR(wh::whisper_no_speech_prob(row.data(), l.vocab, l.ids.no_timestamps), want, 1e-6);
    // Zero would put the no-speech id at -1, and the next call puts it at `vocab`, one past the
    // row. Both must return 0 without reading there.
    EXPECT_EQ(wh::whisper_no_speech_prob(row.data(), l.vocab, 0), 0.0f);
    EXPECT_EQ(wh::whisper_no_speech_prob(row.data(), l.vocab, static_cast<int32_t>(l.vocab) + 1), 0.0f);
    row[l.ids.no_timestamps - 1] = -kInf;
    EXPECT_EQ(wh::whisper_no_speech_prob(row.data(), l.vocab, l.ids.no_timestamps), 0.0f);
}

TEST(WhisperMeasures, CompressionRatioOfKnownTokenLists) {
    const Layout &l = layout();
    // 100 equal tokens and the eot make 202 bytes, which shrink to 15: a ratio of 13.5, far over
    // the 2.4 limit of the fallback test.
    std::vector<int32_t> repeated(100, kText);
    repeated.push_back(l.ids.eot);
    std::vector<int32_t> counting;
    // The ids all differ, so little repeats and the ratio stays near 1.37.
    for (int32_t i = 300; i < 400; ++i) counting.push_back(i);
    std::vector<int32_t> cycle;
    for (int i = 0; i < 25; ++i)
        for (int32_t t : {300, 301, 302, 303}) cycle.push_back(t);
    // Two bytes per token for 51,865 pieces; zlib at its default level: 10, 15, 146 and 19 bytes.
    struct Case {
        const char *name;
        std::vector<int32_t> tokens;
        int64_t vocab;
        float ratio;
    };
    // The ratio is raw bytes over compressed bytes. A single token falls below 1 because the zlib
    // framing outweighs its two bytes, and an empty list gives 0. The wants depend on exact
    // compressed sizes, so another compression level could change them.
    const std::vector<Case> cases = {
        {"a single eot", {l.ids.eot}, l.vocab, 2.0f / 10.0f},
        {"one token repeated, then eot", repeated, l.vocab, 202.0f / 15.0f},
        {"counting ids", counting, l.vocab, 200.0f / 146.0f},
        {"a short cycle", cycle, l.vocab, 200.0f / 19.0f},
        {"no tokens", {}, l.vocab, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(wh::compute_compression_ratio_hf(c.tokens, c.vocab), c.ratio);
    }
}

TEST(WhisperMeasures, AverageLogProbability) {
    EXPECT_FLOAT_EQ(wh::whisper_average_logprob(-3.0, 4), -0.75f);
    // No tokens gives minus infinity, not the NaN of 0 / 0; the fallback test below feeds that
    // value in and expects another attempt.
    EXPECT_EQ(wh::whisper_average_logprob(0.0, 0), -kInf);
}

TEST(WhisperFallback, AcceptSkipOrFallBack) {
    const wh::FallbackThresholds t; // 2.4, -1.0, 0.6
    using F = wh::Fallback;
    // Skipping needs both a low log-probability and a high no-speech value, so 0.9 alone does not
    // reject the good window. Limits are inclusive: 2.4 and -1.0 still pass. Comparisons with NaN
    // are false, so a decision that merely looked for values beyond a limit would accept a NaN;
    // these cases demand a fallback.
    struct Case {
        const char *name;
        float cr, lp, ns;
        F want;
    } cases[] = {
        {"good window", 1.5f, -0.3f, 0.9f, F::accept},
        {"at both limits", 2.4f, -1.0f, 0.0f, F::accept},
        {"silent: low log-probability and high no-speech", 1.5f, -1.5f, 0.7f, F::skip},
        {"silence wins over a bad ratio", 9.0f, -1.5f, 0.7f, F::skip},
        {"low log-probability, speech", 1.5f, -1.5f, 0.5f, F::fall_back},
        {"repetitive", 2.5f, -0.2f, 0.0f, F::fall_back},
        {"NaN ratio", kNaN, -0.2f, 0.0f, F::fall_back},
        {"NaN log-probability", 1.0f, kNaN, 0.9f, F::fall_back},
        {"no tokens at all", 0.0f, -kInf, 0.0f, F::fall_back},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wh::whisper_fallback_decision(c.cr, c.lp, c.ns, t), c.want);
    }
}

TEST(WhisperFallback, TemperatureListAndInitialTimestampLimit) {
    struct Case {
        float first, inc;
        std::vector<float> want;
    };
    // The list climbs from `first` up to and including 1.0, and rounding in the repeated 0.2 steps
    // must not lose that last entry. A start above 1.0 stays as the sole entry, as does one with a
    // zero or negative increment. 1.0 + 1e-30 is 1.0 again in float, so a loop waiting for the
    // value to pass 1.0 would not end.
    const std::vector<Case> cases = {
        {0.0f, 0.2f, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f}},
        {0.0f, 0.0f, {0.0f}},
        {0.0f, -0.5f, {0.0f}},
        {0.5f, 0.25f, {0.5f, 0.75f, 1.0f}},
        {1.5f, 0.2f, {1.5f}},
        {1.0f, 1e-30f, {1.0f}}, // an increment that cannot move the value
    };
    for (const Case &c : cases) {
        const std::vector<float> got = wh::whisper_temperatures(c.first, c.inc);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the size
        // of `got`.
        ASSERT_EQ(got.size(), c.want.size()) << c.first << " + " << c.inc;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-6f);
    }
    // Seconds become steps of 0.02 s: 1.0 gives 50, and 0.03, between two steps, gives 1.
    // Negative, infinite and NaN input gives -1, the value that lifts the limit in the
    // first-choice case above; negative zero still counts as 0.
    struct Limit {
        float seconds;
        int32_t index;
    } limits[] = {{1.0f, 50}, {0.0f, 0}, {-0.0f, 0}, {0.03f, 1}, {-0.5f, -1}, {kInf, -1}, {kNaN, -1}};
    for (const Limit &c : limits) EXPECT_EQ(wh::whisper_max_initial_index(c.seconds), c.index) << c.seconds;
}

} // namespace
} // namespace tolva::test::whisper
