/*
 * Checks CTC forced alignment and word boundary placement from the bottom up: float exp and log
 * routines against double precision, the log-softmax kernels, the Viterbi pass, the boundary
 * search, then whole rows and pieces. The searches are compared with slow references written here,
 * which try every solution or keep every state. Many scores are compared with exact equality, so
 * the references add their terms in a fixed order that must not be rearranged. Random cases come
 * from fixed seeds, and the larger random tests count how often the interesting shapes appear, so
 * they cannot pass by never meeting them. Matrices are stored row by row, one row a frame.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arch/cohere_v2/align.h"
#if __has_include("arch/cohere_v2/run.h")
#include "arch/cohere_v2/model.h"
#include "arch/cohere_v2/run.h"
#include "gguf.h"
#include "temp_dir.h"
#include "tokenizer_fixture.h"
// Set only where the run header exists; it switches on the align_piece tests at the end, while
// everything above them builds from align.h alone.
#define TOLVA_TEST_HAVE_RUN 1
#endif

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;
using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// Stands for a state or move that cannot be reached: adding a finite score leaves it infinite, and
// it never wins a strict comparison.
const float kNegInf = -std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------- brute force references

// Every CTC alignment of the targets over T frames, scored in frame order the way the Viterbi pass
// adds its scores.
struct CtcBrute {
    // Starts below every finite score, so the first complete alignment with a finite score
    // replaces it.
    float best = kNegInf;
    // Every label path that ties for the best score; a test can demand one exact path only when
    // this holds a single entry.
    std::vector<std::vector<int32_t>> best_paths;
    // Counts complete alignments of any score, so zero means that the targets do not fit into the
    // frames.
    size_t n_paths = 0;
};

// Walks the state graph depth first, one frame for each level of recursion and up to three moves a
// frame. The work grows exponentially with T, which is why random_case stops at nine frames.
CtcBrute brute_ctc(const std::vector<float> &lp, int T, int C, const std::vector<int32_t> &targets, int32_t blank) {
    const int L = static_cast<int>(targets.size());
    // Blanks surround every label: for two labels a b the five states are blank, a, blank, b,
    // blank.
    const int S = 2 * L + 1;
    // Even states are blanks and odd states are labels, so state 3 is targets[1].
    auto label = [&](int s) { return s % 2 == 0 ? blank : targets[s / 2]; };
    CtcBrute out;
    std::vector<int> states(T);
    std::function<void(int, float)> walk = [&](int t, float score) {
        if (t == T) {
            // A path is complete only in the last label or the closing blank; with two labels
            // these are states 3 and 4.
            if (states[T - 1] < S - 2) return;
            ++out.n_paths;
            std::vector<int32_t> path(T);
            for (int i = 0; i < T; ++i) path[i] = label(states[i]);
            if (score > out.best) {
                out.best = score;
                out.best_paths = {path};
            } else if (score == out.best) {
                // Exact float equality is meant here: only true ties are collected, and a path
                // that is close but lower is dropped.
                out.best_paths.push_back(path);
            }
            return;
        }
        std::vector<int> next;
        if (t == 0) {
            // An alignment can open only with the blank or the first label, since any later state
            // would skip a label.
            next = {0, 1};
        } else {
            const int s = states[t - 1];
            next = {s, s + 1};
            // The move by two jumps over a blank. It is allowed only from label to label and only
            // when the two differ, because in "a a" the jump would merge both into one a. With
            // targets a b, state 1 may go to state 3, as targets[1] differs from targets[0].
            if ((s + 2) % 2 == 1 && s + 2 < S && targets[(s + 2) / 2] != targets[(s + 2) / 2 - 1]) next.push_back(s + 2);
        }
        for (int n : next) {
            if (n >= S) continue;
            states[t] = n;
            const float v = lp[static_cast<size_t>(t) * C + label(n)];
            // Float addition depends on its order, so the sum grows from frame 0 onwards;
            // path_score does the same, and equal paths then give equal bits.
            walk(t + 1, t == 0 ? v : score + v);
        }
    };
    walk(0, 0.0f);
    return out;
}

// Scores a finished path in the frame order of brute_ctc, so the two can be compared without a
// tolerance.
float path_score(const std::vector<float> &lp, int C, const std::vector<int32_t> &path) {
    float s = 0.0f;
    for (size_t t = 0; t < path.size(); ++t) s = t == 0 ? lp[path[t]] : s + lp[t * C + path[t]];
    return s;
}

// Uses the kernel that has its own tests below. The aligner and its reference read the same
// matrix, so a wrong value here would not show up as a difference between them.
std::vector<float> log_softmax(const std::vector<float> &logits, int rows, int cols) {
    std::vector<float> out(logits.size());
    cv2::detail::log_softmax_rows(logits.data(), rows, cols, out.data());
    return out;
}

// ---------------------------------------------------------------- SLEEF routines

int64_t ulp_distance(float a, double exact) {
    // The double result is rounded to float first, so the distance counts from the nearest float
    // that could have been returned.
    const float e = static_cast<float>(exact);
    // Equality comes first because +0 and -0 are equal while their bit patterns lie far apart.
    if (a == e) return 0;
    int32_t ia, ie;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ie, &e, 4);
    // For floats of one sign the bit patterns, read as integers, rise in step with the magnitude,
    // so neighbours differ by 1: 1.0f is 0x3F800000 and the next float is 0x3F800001. The 64-bit
    // difference cannot overflow, even for opposite signs.
    return std::llabs(int64_t{ia} - int64_t{ie});
}

// The limits lie beyond what a float can hold: exp(-104.5) is below half of the smallest subnormal
// and rounds to 0, and exp(100.5) is above the largest float.
TEST(AlignSleef, SpecialValues) {
    EXPECT_EQ(cv2::detail::sleef_expf(-104.5f), 0.0f);
    EXPECT_EQ(cv2::detail::sleef_expf(100.5f), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(cv2::detail::sleef_expf(kNaN)));
    EXPECT_EQ(cv2::detail::sleef_expf(0.0f), 1.0f);

    EXPECT_EQ(cv2::detail::sleef_logf(0.0f), kNegInf);
    EXPECT_EQ(cv2::detail::sleef_logf(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(cv2::detail::sleef_logf(-1.0f)));
    EXPECT_TRUE(std::isnan(cv2::detail::sleef_logf(kNaN)));
    EXPECT_EQ(cv2::detail::sleef_logf(1.0f), 0.0f);
    // About 1.4e-42, a subnormal. It has no implicit leading bit, so a logarithm that reads the
    // exponent straight from the bits would be far off.
    const float sub = std::numeric_limits<float>::denorm_min() * 1000.0f;
    EXPECT_LE(ulp_distance(cv2::detail::sleef_logf(sub), std::log(static_cast<double>(sub))), 1) << "subnormal input";

    const float neg_zero = cv2::detail::sleef_log1pf(-0.0f);
    EXPECT_EQ(neg_zero, 0.0f);
    // The equality above holds for either zero, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(neg_zero)) << "log1p(-0) keeps the sign";
    EXPECT_EQ(cv2::detail::sleef_log1pf(-1.0f), kNegInf);
    EXPECT_TRUE(std::isnan(cv2::detail::sleef_log1pf(-1.5f)));
    EXPECT_TRUE(std::isnan(cv2::detail::sleef_log1pf(kNaN)));
    // At this size adding 1 changes nothing in a float, so log and log1p give the same rounded
    // value.
    EXPECT_LE(ulp_distance(cv2::detail::sleef_log1pf(3e38f), std::log1p(3e38)), 1) << "above 1e38 it takes log";
}

// Each loop keeps its worst distance and the limits are checked once at the end, so a failure
// reports one number instead of thousands of lines.
TEST(AlignSleef, WithinOneUlpOverTheirRanges) {
    int64_t worst_exp = 0, worst_log = 0, worst_log1p = 0;
    // The range keeps results in the normal floats: exp(-87) is about 1.6e-38 and exp(88) about
    // 1.7e38.
    for (float x = -87.0f; x < 88.0f; x += 0.01337f)
        worst_exp = std::max(worst_exp, ulp_distance(cv2::detail::sleef_expf(x), std::exp(double{x})));
    // A constant factor spreads the points evenly over the exponents, about 51 for every doubling
    // of x.
    for (float x = 1e-30f; x < 1e30f; x *= 1.0137f)
        worst_log = std::max(worst_log, ulp_distance(cv2::detail::sleef_logf(x), std::log(double{x})));
    // Below 1 the step is added, because multiplying a negative x by 1.0137 would drive it away
    // from zero and the loop would never cross over.
    for (float x = -0.9999f; x < 1e30f; x = x < 1.0f ? x + 0.000731f : x * 1.0137f)
        worst_log1p = std::max(worst_log1p, ulp_distance(cv2::detail::sleef_log1pf(x), std::log1p(double{x})));
    EXPECT_LE(worst_exp, 1);
    EXPECT_LE(worst_log, 1);
    EXPECT_LE(worst_log1p, 1);
}

// ---------------------------------------------------------------- numeric kernels

TEST(AlignKernels, LogSoftmaxStatsMatchDoublePrecision) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 6.0f);
    // Lengths below, at and just past 4 and 8, then 33 and 1025, one more than a power of two, so
    // a kernel that works in blocks meets whole blocks as well as leftovers.
    for (int n : {1, 2, 3, 4, 5, 7, 8, 9, 33, 1025}) {
        std::vector<float> row(static_cast<size_t>(n));
        for (float &v : row) v = dist(rng);
        double mx = -INFINITY;
        for (float v : row) mx = std::max(mx, double{v});
        double sum = 0.0;
        // The maximum is taken out before the exponential, so each term is at most 1 and the sum
        // lies between 1 and n; without this, large scores could overflow.
        for (float v : row) sum += std::exp(double{v} - mx);
        // The second value is the log of that shifted sum, so a log-probability is the score minus
        // the maximum minus this value.
        const auto [m, lse] = cv2::log_softmax_stats(row.data(), n);
        EXPECT_EQ(double{m}, mx) << "n=" << n;
        // The tolerance is absolute while the log sum is below 1 and relative above it; for n = 1
        // the expected value is 0, where a purely relative bound would allow no error at all.
        EXPECT_NEAR(lse, std::log(sum), 2e-6 * std::max(1.0, std::log(sum))) << "n=" << n;
    }
}

// An empty row has no maximum, so both values are minus infinity and the null pointer must not be
// read.
TEST(AlignKernels, LogSoftmaxStatsEdgeRows) {
    auto [m0, l0] = cv2::log_softmax_stats(nullptr, 0);
    EXPECT_EQ(m0, kNegInf);
    EXPECT_EQ(l0, kNegInf);
    // Not-a-number never becomes the maximum, in any lane and in the tail.
    const float row[] = {kNaN, 1.0f, kNaN, -2.0f, kNaN, 3.0f, kNaN};
    EXPECT_EQ(cv2::log_softmax_stats(row, 7).first, 3.0f);
    const float tail[] = {kNaN, 0.5f, kNaN};
    EXPECT_EQ(cv2::log_softmax_stats(tail, 3).first, 0.5f);
    // Ten equal values: lse = log 10 exactly as far as single precision goes.
    const std::vector<float> flat(10, 2.0f);
    // After the maximum is taken out all ten values are 0, so the sum is ten ones and the result
    // is log 10, about 2.3026.
    const auto [mf, lf] = cv2::log_softmax_stats(flat.data(), 10);
    EXPECT_EQ(mf, 2.0f);
    EXPECT_NEAR(lf, std::log(10.0), 1e-6);
}

TEST(AlignKernels, LogSoftmaxRowsNormalise) {
    // Three rows of four. The last one holds 100 and -100: exp(100) is about 2.7e43, beyond float
    // range, so the row comes out right only if its maximum is subtracted first.
    const std::vector<float> in = {1, 2, 3, -1, 0, 0, 0, 5, 100, -100, 0, 1};
    std::vector<float> out(in.size(), 42.0f);
    cv2::detail::log_softmax_rows(in.data(), 3, 4, out.data());
    for (int r = 0; r < 3; ++r) {
        // Log-probabilities that are right up to a common offset would still fail here, since
        // their exponentials would not add up to 1.
        double total = 0.0;
        for (int c = 0; c < 4; ++c) total += std::exp(double{out[r * 4 + c]});
        EXPECT_NEAR(total, 1.0, 1e-6) << "row " << r;
    }
    // With no rows or no columns nothing may be written; the 42s would show a stray store.
    std::vector<float> untouched(4, 42.0f);
    cv2::detail::log_softmax_rows(in.data(), 0, 4, untouched.data());
    cv2::detail::log_softmax_rows(in.data(), 1, 0, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(4, 42.0f));
}

TEST(AlignKernels, LogSigmoid) {
    struct Case {
        float x;
        double expect;
    };
    // The expected values use -log(1 + exp(-x)) for positive x and x - log(1 + exp(x)) for
    // negative x. The first form fails at -105, as exp(105) overflows a float, while the true
    // result is -105. At 104 and 105 the result is 0 within the tolerance.
    const Case cases[] = {
        {0.0f, -std::log(2.0)}, {3.0f, -std::log1p(std::exp(-3.0))}, {-3.0f, -3.0 - std::log1p(std::exp(-3.0))},
        {-20.0f, -20.0},        {104.0f, 0.0},                       {105.0f, 0.0},
        {-105.0f, -105.0},      {-1e30f, -1e30},                     {1e-8f, -std::log(2.0)},
    };
    std::vector<float> xs, out(std::size(cases));
    for (const Case &c : cases) xs.push_back(c.x);
    cv2::detail::log_sigmoid(xs.data(), static_cast<int64_t>(xs.size()), out.data());
    for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_NEAR(out[i], cases[i].expect, 1e-6 * std::max(1.0, std::fabs(cases[i].expect))) << "x=" << xs[i];
    // Starts as an ordinary number, so the check passes only if the kernel has written the NaN.
    float nan_out = 0.0f;
    cv2::detail::log_sigmoid(&kNaN, 1, &nan_out);
    EXPECT_TRUE(std::isnan(nan_out));
}

// ---------------------------------------------------------------- forced alignment

struct RandomCase {
    // C counts the blank as one of its classes.
    int T, C;
    int32_t blank;
    std::vector<int32_t> targets;
    // Raw scores, T rows of C values; the tests normalise them as a stored matrix or one value at
    // a time.
    std::vector<float> logits;
};

// Draws a small problem that has at least one alignment, so a refusal by the aligner is an error.
RandomCase random_case(std::mt19937 &rng) {
    RandomCase c;
    // Two classes are the least that work: one blank and one label. With exactly two, all targets
    // are the same label, which makes repeats common.
    c.C = std::uniform_int_distribution<int>(2, 5)(rng);
    // The blank is the last class or the first, so an aligner that assumes one fixed place fails.
    c.blank = std::uniform_int_distribution<int>(0, 1)(rng) ? c.C - 1 : 0;
    const int L = std::uniform_int_distribution<int>(1, 3)(rng);
    int R = 0;
    for (int i = 0; i < L; ++i) {
        int32_t lab;
        // Draws again until the label is not the blank; this ends because C is at least 2.
        do lab = std::uniform_int_distribution<int>(0, c.C - 1)(rng);
        while (lab == c.blank);
        // Each pair of equal neighbours costs one more frame for the blank between them.
        if (i > 0 && lab == c.targets.back()) ++R;
        c.targets.push_back(lab);
    }
    // L + R frames are the least that fit. L is at most 3 and R at most 2, so with up to 4 spare
    // frames T reaches 9 at most and the cap never cuts into the minimum.
    c.T = std::min(9, L + R + std::uniform_int_distribution<int>(0, 4)(rng));
    std::normal_distribution<float> dist(0.0f, 2.0f);
    c.logits.resize(static_cast<size_t>(c.T) * c.C);
    for (float &v : c.logits) v = dist(rng);
    return c;
}

// Compares score, path and collapsed labels with the full enumeration. The score must agree in
// each case, the path only where the best alignment is unique.
TEST(AlignViterbi, MatchesBruteForceOnRandomMatrices) {
    std::mt19937 rng(2024);
    int tight = 0, repeats = 0, unique = 0;
    for (int iter = 0; iter < 1500; ++iter) {
        const RandomCase c = random_case(rng);
        const int L = static_cast<int>(c.targets.size());
        const std::vector<float> lp = log_softmax(c.logits, c.T, c.C);
        const CtcBrute brute = brute_ctc(lp, c.T, c.C, c.targets, c.blank);
        std::vector<int32_t> path;
        ASSERT_TRUE(cv2::detail::forced_align(lp.data(), c.T, c.C, c.targets.data(), L, c.blank, path))
            << "iteration " << iter;
        ASSERT_EQ(path.size(), static_cast<size_t>(c.T));
        ASSERT_GT(brute.n_paths, 0u);
        // The window pruning never loses the best alignment.
        EXPECT_EQ(path_score(lp, c.C, path), brute.best) << "iteration " << iter;
        // With several best paths the choice is a matter of tie rules, which the TieBreaks test
        // pins down.
        if (brute.best_paths.size() == 1) {
            EXPECT_EQ(path, brute.best_paths[0]) << "iteration " << iter;
            ++unique;
        }
        // The collapsed path is the target sequence.
        const auto spans = cv2::detail::merge_tokens(path.data(), path.size(), c.blank);
        ASSERT_EQ(spans.size(), c.targets.size()) << "iteration " << iter;
        for (int i = 0; i < L; ++i) EXPECT_EQ(spans[i].label, c.targets[i]);

        int R = 0;
        for (int i = 1; i < L; ++i) R += c.targets[i] == c.targets[i - 1];
        // At T = L + R exactly one alignment exists, the narrowest case for a search window.
        tight += c.T == L + R;
        repeats += R > 0;
    }
    // The spare frames are drawn evenly from 0 to 4, so roughly 300 of the 1500 cases should be
    // tight. These floors fail if a change to the generator stops producing the shapes that
    // matter.
    EXPECT_GT(tight, 100);
    EXPECT_GT(repeats, 100);
    EXPECT_GT(unique, 1400);
}

// Viterbi over every state at every frame, no window: states that cannot reach the end any more are
// scored too, so a window that cut a live state would show as a different path.
std::vector<int32_t> unpruned_viterbi(const std::vector<float> &lp, int T, int C, const std::vector<int32_t> &tg,
                                      int32_t blank) {
    // Needs at least one target and one frame, since frame 0 fills states 0 and 1 without a check.
    const int L = static_cast<int>(tg.size());
    const int S = 2 * L + 1;
    auto label = [&](int s) { return s % 2 == 0 ? blank : tg[s / 2]; };
    // Unreached states stay at minus infinity, so early frames need no special bounds for the
    // states that are still out of reach.
    std::vector<std::vector<float>> score(T, std::vector<float>(S, kNegInf));
    std::vector<std::vector<int>> back(T, std::vector<int>(S, 0));
    score[0][0] = lp[label(0)];
    score[0][1] = lp[label(1)];
    for (int t = 1; t < T; ++t)
        for (int s = 0; s < S; ++s) {
            const float x0 = score[t - 1][s];
            // A move that does not exist counts as minus infinity. The strict comparisons below
            // never choose it, so s - step cannot fall below 0.
            const float x1 = s >= 1 ? score[t - 1][s - 1] : kNegInf;
            // The jump over a blank needs two different labels; s != 1 keeps the index tg[s / 2 -
            // 1] from going to -1.
            const float x2 = (s % 2 == 1 && s != 1 && tg[s / 2] != tg[s / 2 - 1]) ? score[t - 1][s - 2] : kNegInf;
            int step = 0;
            // A move wins only when it beats both others strictly. If the two advancing moves tie
            // above x0, neither wins and the state is kept. The aligner follows the same rule, so
            // a plain maximum here would give other paths on ties.
            if (x2 > x1 && x2 > x0) step = 2;
            else if (x1 > x0 && x1 > x2) step = 1;
            score[t][s] = score[t - 1][s - step] + lp[t * C + label(s)];
            back[t][s] = step;
        }
    // The closing blank must be strictly better; a tie ends in the last label.
    int s = score[T - 1][S - 1] > score[T - 1][S - 2] ? S - 1 : S - 2;
    std::vector<int32_t> path(T);
    for (int t = T - 1; t >= 0; --t) {
        path[t] = label(s);
        // back[t][s] is how many states lower the path was one frame earlier; in frame 0 it is 0,
        // so the last step changes nothing.
        s -= back[t][s];
    }
    return path;
}

// Up to 12 labels and 41 frames are too many to enumerate, so the reference is the full table.
// Both sides share the tie rules, and the whole path can be compared in each case.
TEST(AlignViterbi, WindowPruningKeepsThePathOnLongerSequences) {
    std::mt19937 rng(31);
    std::normal_distribution<float> dist(0.0f, 3.0f);
    int tight = 0;
    for (int iter = 0; iter < 400; ++iter) {
        const int C = std::uniform_int_distribution<int>(2, 6)(rng);
        const int32_t blank = C - 1;
        const int L = std::uniform_int_distribution<int>(1, 12)(rng);
        std::vector<int32_t> tg(L);
        int R = 0;
        for (int i = 0; i < L; ++i) {
            tg[i] = std::uniform_int_distribution<int>(0, C - 2)(rng);
            R += i > 0 && tg[i] == tg[i - 1];
        }
        // A product of two draws gives 0 whenever either is 0, in 10 of 28 combinations, so over a
        // third of the cases have no spare frame while others have up to 18.
        const int T = L + R + std::uniform_int_distribution<int>(0, 3)(rng) * std::uniform_int_distribution<int>(0, 6)(rng);
        tight += T == L + R;
        std::vector<float> logits(static_cast<size_t>(T) * C);
        for (float &v : logits) v = dist(rng);
        const std::vector<float> lp = log_softmax(logits, T, C);
        std::vector<int32_t> path;
        ASSERT_TRUE(cv2::detail::forced_align(lp.data(), T, C, tg.data(), L, blank, path)) << "iteration " << iter;
        EXPECT_EQ(path, unpruned_viterbi(lp, T, C, tg, blank)) << "iteration " << iter;
    }
    EXPECT_GT(tight, 50);
}

// forced_align_impl reads its scores through a callable of frame and label, so a caller can work
// from the logits and one pair of numbers a row instead of storing a second T by C matrix.
TEST(AlignViterbi, OnDemandLogProbabilitiesGiveTheStoredMatrixPath) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 300; ++iter) {
        const RandomCase c = random_case(rng);
        const int L = static_cast<int>(c.targets.size());
        std::vector<std::pair<float, float>> stats;
        for (int t = 0; t < c.T; ++t) stats.push_back(cv2::log_softmax_stats(c.logits.data() + t * c.C, c.C));
        // The maximum is subtracted before the log sum. Another grouping may round differently,
        // and a change in the last bit is enough to make or break a tie.
        auto lp = [&](int64_t t, int32_t k) { return (c.logits[t * c.C + k] - stats[t].first) - stats[t].second; };
        std::vector<int32_t> a, b;
        ASSERT_TRUE(cv2::forced_align_impl(lp, c.T, c.C, c.targets.data(), L, c.blank, a));
        const std::vector<float> stored = log_softmax(c.logits, c.T, c.C);
        ASSERT_TRUE(cv2::detail::forced_align(stored.data(), c.T, c.C, c.targets.data(), L, c.blank, b));
        EXPECT_EQ(a, b) << "iteration " << iter;
    }
}

// Labels: blank 0, a 1, b 2, c 3.
constexpr int32_t B = 0, A = 1, Bb = 2;

// These are not normalised, which the pass does not need as it only adds. Whole numbers this small
// add exactly in float, so ties are real ties.
std::vector<float> uniform(int T, int C) { return std::vector<float>(static_cast<size_t>(T) * C, -1.0f); }

TEST(AlignViterbi, TieBreaks) {
    struct Case {
        const char *name;
        int T, C;
        std::vector<int32_t> targets;
        std::vector<float> lp;
        std::vector<int32_t> path;
    };
    // Matrix rows are frames and their columns are blank, a, b. For the closing blank case, a then
    // blank gives -1 - 1 = -2 and a a gives -1 - 2 = -3, so the blank wins.
    const Case cases[] = {
        // Equal scores everywhere: walking back, the pass keeps its state (so labels come as early as
        // they can), and the final tie takes the last label, not the closing blank.
        {"uniform one label, 2 frames", 2, 3, {A}, uniform(2, 3), {A, A}},
        {"uniform one label, 3 frames", 3, 3, {A}, uniform(3, 3), {A, A, A}},
        {"uniform two labels, 4 frames", 4, 3, {A, Bb}, uniform(4, 3), {A, Bb, Bb, Bb}},
        // Final state: the closing blank only when strictly better than the last label.
        {"closing blank strictly better", 2, 3, {A}, {-9, -1, -9, -1, -9, -2}, {A, B}},
        {"last label strictly better", 2, 3, {A}, {-9, -1, -9, -2, -1, -9}, {A, A}},
        // At frame 2, state b sees x1 = x2 = -2 above x0 = -4: the pass keeps x0 (stays in b).
        {"equal advancing moves keep the state",
         4,
         3,
         {A, Bb},
         {-5, -1, -9, /**/ -1, -1, -3, /**/ -5, -5, -1, /**/ -1, -5, -2},
         {A, Bb, Bb, B}},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> path;
        ASSERT_TRUE(cv2::detail::forced_align(c.lp.data(), c.T, c.C, c.targets.data(),
                                              static_cast<int32_t>(c.targets.size()), B, path))
            << c.name;
        EXPECT_EQ(path, c.path) << c.name;
        // Every chosen path is an alignment of the targets.
        const auto spans = cv2::detail::merge_tokens(path.data(), path.size(), B);
        ASSERT_EQ(spans.size(), c.targets.size()) << c.name;
    }
    // The equal-advancing-moves rule keeps the state even though advancing scores more: the best
    // alignment of that matrix scores -4, the kept state gives -6.
    const Case &quirk = cases[5];
    // The index 5 above picks the last case, so a new case has to go after it. In that matrix a a
    // b blank and a blank b blank both score -1 - 1 - 1 - 1 = -4, while the kept path a b b blank
    // scores -1 - 3 - 1 - 1 = -6.
    EXPECT_EQ(brute_ctc(quirk.lp, quirk.T, quirk.C, quirk.targets, B).best, -4.0f);
    EXPECT_EQ(path_score(quirk.lp, quirk.C, quirk.path), -6.0f);
}

TEST(AlignViterbi, RepeatedLabelsNeedABlankBetween) {
    const std::vector<int32_t> aa = {A, A};
    std::vector<int32_t> path;
    // "aa": L = 2 and R = 1, so three frames are the least.
    EXPECT_FALSE(cv2::detail::forced_align(uniform(2, 3).data(), 2, 3, aa.data(), 2, B, path));
    // A refusal leaves no partial path behind.
    EXPECT_TRUE(path.empty());
    ASSERT_TRUE(cv2::detail::forced_align(uniform(3, 3).data(), 3, 3, aa.data(), 2, B, path));
    // Three frames leave a single alignment, whatever the scores are.
    EXPECT_EQ(path, (std::vector<int32_t>{A, B, A}));
    // Even when a scores far above the blank everywhere, the path cannot skip from a to a.
    const std::vector<float> loves_a = {-9, 0, -9, -9, 0, -9, -9, 0, -9, -9, 0, -9};
    ASSERT_TRUE(cv2::detail::forced_align(loves_a.data(), 4, 3, aa.data(), 2, B, path));
    EXPECT_EQ(cv2::detail::merge_tokens(path.data(), path.size(), B).size(), 2u);
    // Each alignment has to pay for at least one blank, so the best score is 0 - 9 + 0 + 0 = -9,
    // although four frames of a would score 0.
    EXPECT_EQ(path_score(loves_a, 3, path), brute_ctc(loves_a, 4, 3, aa, B).best);
}

// Each case breaks one condition and keeps the others valid, so that a missing check cannot hide
// behind another one.
TEST(AlignViterbi, RefusesImpossibleInputs) {
    const std::vector<float> lp = uniform(4, 3);
    const std::vector<int32_t> ab = {A, Bb}, with_blank = {A, B}, too_big = {A, 3}, negative = {-1};
    struct Case {
        const char *name;
        const float *lp;
        int64_t T;
        int32_t C;
        const int32_t *targets;
        int32_t L;
        int32_t blank;
    };
    const Case cases[] = {
        {"no frames", lp.data(), 0, 3, ab.data(), 2, B},
        {"negative frames", lp.data(), -1, 3, ab.data(), 2, B},
        {"no labels", lp.data(), 4, 3, ab.data(), 0, B},
        {"missing targets", lp.data(), 4, 3, nullptr, 2, B},
        {"missing matrix", nullptr, 4, 3, ab.data(), 2, B},
        {"blank not below C", lp.data(), 4, 3, ab.data(), 2, 3},
        {"negative blank", lp.data(), 4, 3, ab.data(), 2, -1},
        {"target is the blank", lp.data(), 4, 3, with_blank.data(), 2, B},
        {"target above the classes", lp.data(), 4, 3, too_big.data(), 2, B},
        {"negative target", lp.data(), 4, 3, negative.data(), 1, B},
        {"fewer frames than labels", lp.data(), 1, 3, ab.data(), 2, B},
    };
    for (const Case &c : cases) {
        // The old content shows that a refused call empties the output instead of leaving it
        // alone.
        std::vector<int32_t> path = {7};
        EXPECT_FALSE(cv2::detail::forced_align(c.lp, c.T, c.C, c.targets, c.L, c.blank, path)) << c.name;
        EXPECT_TRUE(path.empty()) << c.name;
    }
}

TEST(AlignViterbi, MergeTokens) {
    struct Case {
        std::vector<int32_t> path;
        // Label, first frame and the frame after the last, so a span's length is end minus start.
        std::vector<std::array<int32_t, 3>> spans;
    };
    // A blank splits equal labels into two spans, while a change of label starts a new span
    // without one: a a _ a b b _ gives a at 0 to 2, a at 3 to 4 and b at 4 to 6.
    const Case cases[] = {
        {{}, {}},
        {{B, B, B}, {}},
        {{A}, {{A, 0, 1}}},
        {{A, A, B, A, Bb, Bb, B}, {{A, 0, 2}, {A, 3, 4}, {Bb, 4, 6}}},
        {{B, A, Bb, B, B, Bb}, {{A, 1, 2}, {Bb, 2, 3}, {Bb, 5, 6}}},
    };
    for (const Case &c : cases) {
        const auto spans = cv2::detail::merge_tokens(c.path.data(), c.path.size(), B);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].label, c.spans[i][0]);
            EXPECT_EQ(spans[i].start, c.spans[i][1]);
            EXPECT_EQ(spans[i].end, c.spans[i][2]);
        }
    }
}

// ---------------------------------------------------------------- word boundary placement

struct PlaceBrute {
    // Kept apart from the score, because a placement problem may have no solution at all and the
    // search must then say so.
    bool feasible = false;
    double best = -INFINITY;
    std::vector<Pairs> best_placements;
};

PlaceBrute brute_place(const std::vector<double> &st, const std::vector<double> &en, const Pairs &anchors, int window,
                       double penalty, int min_dur) {
    const int P = static_cast<int>(st.size());
    // Boundaries are numbered start, end, start, end: even k is the start of word k / 2 and odd k
    // its end.
    const size_t K = 2 * anchors.size();
    PlaceBrute out;
    std::vector<int> pos(K);
    // Fixes one boundary at a time from left to right. Without anchors it stops at once with an
    // empty placement and a total of 0, which counts as feasible.
    std::function<void(size_t, double)> walk = [&](size_t k, double total) {
        if (k == K) {
            Pairs placed;
            for (size_t m = 0; m < anchors.size(); ++m) placed.emplace_back(pos[2 * m], pos[2 * m + 1]);
            out.feasible = true;
            if (total > out.best) {
                out.best = total;
                out.best_placements = {placed};
            } else if (total == out.best) {
                out.best_placements.push_back(placed);
            }
            return;
        }
        const int a = k % 2 ? anchors[k / 2].second : anchors[k / 2].first;
        // The window is cut to the valid positions. An anchor too far beyond the last one leaves
        // an empty range: with P = 8, anchor 9 and window 1 the loop would run from 8 to 7, so
        // nothing can be placed.
        for (int p = std::max(a - window, 0); p <= std::min(a + window, P - 1); ++p) {
            // An end must lie at least min_dur positions after its own start.
            if (k > 0 && k % 2 == 1 && pos[k - 1] > p - min_dur) continue;
            // A start may share the position of the previous word's end but may not come before
            // it.
            if (k > 0 && k % 2 == 0 && pos[k - 1] > p) continue;
            pos[k] = p;
            // Every position away from the anchor costs one penalty, in either direction.
            const double local = (k % 2 ? en[p] : st[p]) - penalty * std::abs(p - a);
            // The first boundary sets the total and later ones are added in order, as in
            // placement_total, so that both give the same bits.
            walk(k + 1, k == 0 ? local : local + total);
        }
    };
    walk(0, 0.0);
    return out;
}

// Scores a placement without checking the order or the window; the tests check those separately.
double placement_total(const std::vector<double> &st, const std::vector<double> &en, const Pairs &anchors,
                       const Pairs &placed, double penalty) {
    double total = 0.0;
    for (size_t k = 0; k < 2 * anchors.size(); ++k) {
        const int a = k % 2 ? anchors[k / 2].second : anchors[k / 2].first;
        const int p = k % 2 ? placed[k / 2].second : placed[k / 2].first;
        const double local = (k % 2 ? en[p] : st[p]) - penalty * std::abs(p - a);
        total = k == 0 ? local : local + total;
    }
    return total;
}

// Feasibility and best total must agree exactly with the enumeration, which stays cheap because
// three words have six boundaries with at most seven candidates each.
TEST(AlignBoundaries, MatchesBruteForceOnRandomScores) {
    std::mt19937 rng(5);
    int feasible = 0, infeasible = 0, integer_ties = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const int P = std::uniform_int_distribution<int>(2, 9)(rng);
        const int W = std::uniform_int_distribution<int>(1, 3)(rng);
        const int window = std::uniform_int_distribution<int>(0, 3)(rng);
        // The penalty cycles with period 3 and the tie cases with period 4, so each penalty meets
        // both kinds of scores.
        const double penalty = std::array<double, 3>{0.0, 0.1, 0.5}[iter % 3];
        const int min_dur = std::uniform_int_distribution<int>(0, 2)(rng);
        // Every fourth case uses small integers, so equal totals are common.
        const bool ties = iter % 4 == 0;
        std::vector<double> st(P), en(P);
        for (int p = 0; p < P; ++p) {
            st[p] = ties ? std::uniform_int_distribution<int>(-2, 0)(rng) : std::log(std::uniform_real_distribution<double>(0.01, 1.0)(rng));
            en[p] = ties ? std::uniform_int_distribution<int>(-2, 0)(rng) : std::log(std::uniform_real_distribution<double>(0.01, 1.0)(rng));
        }
        Pairs anchors;
        int at = 0;
        for (int m = 0; m < W; ++m) {
            // Anchors never run backwards but may pass the last position: three words can reach 15
            // while P is at most 9. This is one source of the infeasible cases.
            at += std::uniform_int_distribution<int>(0, 2)(rng);
            const int s = at;
            at += std::uniform_int_distribution<int>(0, 3)(rng);
            anchors.emplace_back(s, at);
        }
        Pairs placed;
        const bool ok =
            cv2::detail::place_word_boundaries(st.data(), en.data(), P, anchors, window, penalty, min_dur, placed);
        const PlaceBrute brute = brute_place(st, en, anchors, window, penalty, min_dur);
        // Both wrong answers count: a placement where none exists and a refusal where one does.
        ASSERT_EQ(ok, brute.feasible) << "iteration " << iter;
        if (!ok) {
            EXPECT_TRUE(placed.empty());
            ++infeasible;
            continue;
        }
        ++feasible;
        ASSERT_EQ(placed.size(), anchors.size());
        EXPECT_EQ(placement_total(st, en, anchors, placed, penalty), brute.best) << "iteration " << iter;
        // Among tied placements only the total is compared here; which one wins is fixed in the
        // Cases test.
        if (brute.best_placements.size() == 1) {
            EXPECT_EQ(placed, brute.best_placements[0]) << "iteration " << iter;
        }
        integer_ties += brute.best_placements.size() > 1;
        for (size_t m = 0; m < placed.size(); ++m) {
            // These limits are checked directly as well, since a placement that broke one could
            // still happen to reach the right total.
            EXPECT_LE(placed[m].first + min_dur, placed[m].second);
            if (m > 0) {
                EXPECT_LE(placed[m - 1].second, placed[m].first);
            }
            EXPECT_LE(std::abs(placed[m].first - anchors[m].first), window);
            EXPECT_LE(std::abs(placed[m].second - anchors[m].second), window);
        }
    }
    // Makes sure that the generator yields enough solvable, unsolvable and tied cases for the
    // comparisons above to mean something.
    EXPECT_GT(feasible, 1000);
    EXPECT_GT(infeasible, 100);
    EXPECT_GT(integer_ties, 100);
}

TEST(AlignBoundaries, Cases) {
    const std::vector<double> zeros(8, 0.0);
    std::vector<double> start_peaks(8, -5.0), end_peaks(8, -5.0);
    start_peaks[2] = 0.0;
    end_peaks[6] = 0.0;
    std::vector<double> twin_starts(8, 0.0);
    // With anchor 2 and penalty 0.5, starts 1 and 3 score 0.5 - 0.5 = 0, the same as start 2, so
    // three starts tie and the latest, 3, must win.
    twin_starts[1] = twin_starts[3] = 0.5;
    struct Case {
        const char *name;
        // References to the vectors above, which must outlive the table.
        const std::vector<double> &st, &en;
        Pairs anchors;
        int window;
        double penalty;
        int min_dur;
        bool ok;
        Pairs placed;
    };
    // With anchor 5 and penalty 6, a start at the peak gives 0 - 18 and at the anchor -5, so it
    // stays; the end prefers -5 over 0 - 6 as well. With a duration of 6 the end peak at 6 allows
    // only start 0. When all scores are equal and the duration is 1, the earliest possible end is
    // 1 and its only start is 0.
    const Case cases[] = {
        {"no anchors", zeros, zeros, {}, 3, 0.1, 1, true, {}},
        {"window 0 pins every boundary", start_peaks, end_peaks, {{1, 3}, {3, 5}}, 0, 0.1, 1, true, {{1, 3}, {3, 5}}},
        {"window 0 with overlapping anchors", zeros, zeros, {{1, 3}, {2, 5}}, 0, 0.1, 1, false, {}},
        {"window 0 with too short a word", zeros, zeros, {{1, 2}}, 0, 0.1, 2, false, {}},
        {"anchor beyond the last position", zeros, zeros, {{1, 3}, {9, 10}}, 1, 0.1, 1, false, {}},
        {"anchor at the last position", zeros, zeros, {{6, 7}}, 0, 0.1, 1, true, {{6, 7}}},
        {"penalty 0, wide window: best scores", start_peaks, end_peaks, {{4, 4}}, 8, 0.0, 0, true, {{2, 6}}},
        {"penalty pulls toward the anchor", start_peaks, end_peaks, {{5, 5}}, 8, 6.0, 0, true, {{5, 5}}},
        {"duration moves the start", start_peaks, end_peaks, {{2, 2}}, 8, 0.0, 6, true, {{0, 6}}},
        {"all equal: earliest end, its start the latest allowed", zeros, zeros, {{2, 5}}, 10, 0.0, 1, true, {{0, 1}}},
        {"equal starts: the later one", twin_starts, zeros, {{2, 6}}, 1, 0.5, 1, true, {{3, 6}}},
        {"equal ends: the earlier one, its start the latest", zeros, zeros, {{1, 5}}, 2, 0.0, 0, true, {{3, 3}}},
    };
    for (const Case &c : cases) {
        // The impossible pair must vanish in each case, including the refusals and the call
        // without anchors.
        Pairs placed = {{99, 99}};
        const bool ok = cv2::detail::place_word_boundaries(c.st.data(), c.en.data(), static_cast<int64_t>(c.st.size()),
                                                           c.anchors, c.window, c.penalty, c.min_dur, placed);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(placed, c.placed) << c.name;
    }
}

// ---------------------------------------------------------------- align_row

cv2::CtcWord word(const char *text, std::vector<int32_t> labels) { return cv2::CtcWord{text, std::move(labels)}; }

// Classes: 0..3 letters, 4 the blank.
constexpr int kC = 5;
// The last class, in contrast to the blank 0 of the hand-written Viterbi tests.
constexpr int32_t kBlank = 4;

// One frame for each entry. A lead of 8 over the other classes makes the given labels the best
// path as long as they are a valid alignment of the words.
std::vector<float> peaked_logits(const std::vector<int32_t> &labels) {
    std::vector<float> logits(labels.size() * kC, -4.0f);
    for (size_t t = 0; t < labels.size(); ++t) logits[t * kC + labels[t]] = 4.0f;
    return logits;
}

// Holds two values for each mel frame f: the start score at 2f and the end score at 2f + 1. The
// setters return the object so that peaks can be chained, and f counts from 0 to N - 1.
struct BoundaryPeaks {
    std::vector<float> logits;
    explicit BoundaryPeaks(int N) : logits(2 * static_cast<size_t>(N), -6.0f) {}
    BoundaryPeaks &start_at(int f) {
        logits[2 * f] = 6.0f;
        return *this;
    }
    BoundaryPeaks &end_at(int f) {
        logits[2 * f + 1] = 6.0f;
        return *this;
    }
};

// By position: 2 mel frames for each CTC frame, a window of 2, a penalty of 0.1 and a least
// duration of 1.
const cv2::AlignParams kParams{2, 2, 0.1, 1};

TEST(AlignRow, AlignsWordsToTheirBoundaries) {
    // CTC frames: a a b _ c _ ; 2 mel frames per CTC frame, N = 12.
    const auto ctc = peaked_logits({0, 0, 1, kBlank, 2, kBlank});
    const auto bnd = BoundaryPeaks(12).start_at(1).end_at(5).start_at(8).end_at(10);
    const std::vector<cv2::CtcWord> words = {word("ab", {0, 1}), word(",", {}), word("c", {2})};
    const cv2::AlignOutput out = cv2::align_row(words, false, ctc.data(), 6, kC, kBlank, bnd.logits.data(), 12, kParams);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.label_path, (std::vector<int32_t>{0, 0, 1, kBlank, 2, kBlank}));
    ASSERT_EQ(out.spans.size(), 3u);
    // The word "ab" covers CTC frames 0 to 3 and c covers 4 to 5; times the factor 2 this gives 0
    // to 6 and 8 to 10. The peaks at 1 and 5 lie within the window, so the first word moves
    // inwards.
    EXPECT_EQ(out.anchors, (Pairs{{0, 6}, {8, 10}}));
    ASSERT_EQ(out.words.size(), 2u) << "the word without labels is left out";
    EXPECT_EQ(out.words[0].text, "ab");
    EXPECT_EQ(out.words[0].start, 1);
    EXPECT_EQ(out.words[0].end, 5);
    EXPECT_EQ(out.words[1].text, "c");
    EXPECT_EQ(out.words[1].start, 8);
    EXPECT_EQ(out.words[1].end, 10);
    ASSERT_EQ(out.path_scores.size(), 6u);
    const auto stats = cv2::log_softmax_stats(ctc.data(), kC);
    // The score of a frame is the log-probability of the label chosen there, compared exactly and
    // thus with the same order of subtractions.
    EXPECT_EQ(out.path_scores[0], (4.0f - stats.first) - stats.second);
}

TEST(AlignRow, UsesOnlyTheFramesThatCoverThePiece) {
    // T = 8 rows, but N = 7 mel frames at factor 2 cover only 4 CTC frames.
    const auto ctc = peaked_logits({0, kBlank, 1, kBlank, 3, 3, 3, 3});
    const auto bnd = BoundaryPeaks(7).start_at(0).end_at(2).start_at(4).end_at(6);
    const std::vector<cv2::CtcWord> words = {word("a", {0}), word("b", {1})};
    const cv2::AlignOutput out = cv2::align_row(words, false, ctc.data(), 8, kC, kBlank, bnd.logits.data(), 7, kParams);
    ASSERT_EQ(out.error, "");
    // Seven mel frames at factor 2 round up to four CTC frames; rows 4 to 7, which favour label 3,
    // must not enter the path.
    EXPECT_EQ(out.label_path, (std::vector<int32_t>{0, kBlank, 1, kBlank}));
    EXPECT_EQ(out.anchors, (Pairs{{0, 2}, {4, 6}}));
    ASSERT_EQ(out.words.size(), 2u);
    EXPECT_EQ(out.words[1].end, 6);
}

TEST(AlignRow, LastPositionRepeatsTheLastFrame) {
    // The word ends at the piece's end: position N takes the scores of frame N - 1.
    const auto ctc = peaked_logits({kBlank, 0});
    auto bnd = BoundaryPeaks(4).start_at(2).end_at(3);
    const cv2::AlignOutput out =
        cv2::align_row({word("a", {0})}, false, ctc.data(), 2, kC, kBlank, bnd.logits.data(), 4, {2, 1, 0.5, 1});
    ASSERT_EQ(out.error, "");
    // The word covers CTC frame 1 to 2, hence 2 to 4. Its end is one past the last mel frame, 3,
    // so ends need N + 1 positions.
    EXPECT_EQ(out.anchors, (Pairs{{2, 4}}));
    ASSERT_EQ(out.words.size(), 1u);
    // End candidates 3 and 4 score alike; 4 is the anchor and wins through the penalty.
    EXPECT_EQ(out.words[0].start, 2);
    EXPECT_EQ(out.words[0].end, 4);
}

TEST(AlignRow, Failures) {
    const auto ctc = peaked_logits({0, kBlank, 1, kBlank});
    const auto bnd = BoundaryPeaks(8).start_at(0).end_at(2).start_at(4).end_at(6);
    const std::vector<cv2::CtcWord> ab = {word("a", {0}), word("b", {1})};
    const std::vector<cv2::CtcWord> aa = {word("aa", {0, 0})};
    const std::vector<cv2::CtcWord> none = {word("!", {})};
    const std::vector<cv2::CtcWord> with_blank = {word("a", {kBlank})};
    const std::vector<cv2::CtcWord> too_big = {word("a", {7})};
    const std::vector<float> nan_ctc(4 * kC, kNaN);
    struct Case {
        const char *name;
        const std::vector<cv2::CtcWord> &words;
        bool oov;
        const float *ctc;
        int32_t T, C, blank;
        const float *bnd;
        int32_t N;
        cv2::AlignParams params;
        std::string error;
    };
    // Bad parameters are refused even before the words matter. In the repeat case 4 mel frames
    // give 2 CTC frames, but a a needs 3. Words without labels succeed with null logits, so that
    // exit comes before the input checks, yet an empty piece still fails on its frames. In the
    // last case window 0 fixes both words at a length of 2, below the duration of 3.
    const Case cases[] = {
        {"negative N", ab, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), -1, kParams,
         "invalid alignment parameters"},
        {"factor 0", ab, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, {0, 2, 0.1, 1},
         "invalid alignment parameters"},
        {"window out of range", ab, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, {2, -1, 0.1, 1},
         "invalid alignment parameters"},
        {"duration out of range", ab, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, {2, 2, 0.1, -2},
         "invalid alignment parameters"},
        {"outside the vocabulary", ab, true, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, kParams,
         "pieces outside the CTC vocabulary"},
        {"repeat needs three frames", aa, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 4, kParams,
         "2 frames are too few for 2 CTC labels with 1 adjacent repeats"},
        {"empty piece", none, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 0, kParams,
         "0 frames are too few for 0 CTC labels with 0 adjacent repeats"},
        {"no labels", none, false, nullptr, 0, 0, -1, nullptr, 8, kParams, ""},
        {"missing CTC logits", ab, false, nullptr, 4, kC, kBlank, bnd.logits.data(), 8, kParams,
         "invalid alignment inputs"},
        {"missing boundary logits", ab, false, ctc.data(), 4, kC, kBlank, nullptr, 8, kParams,
         "invalid alignment inputs"},
        {"negative blank", ab, false, ctc.data(), 4, kC, -1, bnd.logits.data(), 8, kParams,
         "invalid alignment inputs"},
        {"blank not below C", ab, false, ctc.data(), 4, kC, kC, bnd.logits.data(), 8, kParams,
         "invalid alignment inputs"},
        {"no classes", ab, false, ctc.data(), 4, 0, 0, bnd.logits.data(), 8, kParams, "invalid alignment inputs"},
        {"more frames than logits", ab, false, ctc.data(), 3, kC, kBlank, bnd.logits.data(), 8, kParams,
         "invalid alignment inputs"},
        {"label is the blank", with_blank, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, kParams,
         "forced alignment failed"},
        {"label outside the classes", too_big, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, kParams,
         "forced alignment failed"},
        {"words cannot be placed", ab, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, {2, 0, 0.1, 3},
         "infeasible word boundary placement"},
    };
    for (const Case &c : cases) {
        // The words stay empty in each case, also in the one that reports no error.
        const cv2::AlignOutput out = cv2::align_row(c.words, c.oov, c.ctc, c.T, c.C, c.blank, c.bnd, c.N, c.params);
        EXPECT_EQ(out.error, c.error) << c.name;
        EXPECT_TRUE(out.words.empty()) << c.name;
    }
    // A placement failure keeps what the alignment found.
    const cv2::AlignOutput late =
        cv2::align_row(ab, false, ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, {2, 0, 0.1, 3});
    // The path, the spans and the anchors are ready before the boundaries are searched, so they
    // remain available to explain the failure.
    EXPECT_EQ(late.label_path.size(), 4u);
    EXPECT_EQ(late.spans.size(), 2u);
    EXPECT_EQ(late.anchors, (Pairs{{0, 2}, {4, 6}}));
    // Logits without numbers never give words.
    const cv2::AlignOutput nan_out =
        cv2::align_row(ab, false, nan_ctc.data(), 4, kC, kBlank, bnd.logits.data(), 8, kParams);
    // Only the presence of an error is checked, not the stage that reports it.
    EXPECT_NE(nan_out.error, "");
    EXPECT_TRUE(nan_out.words.empty());
}

#ifdef TOLVA_TEST_HAVE_RUN
// ---------------------------------------------------------------- align_piece

class AlignPiece : public ::testing::Test {
protected:
    // Builds a model from tokenizer metadata and settings alone. The tests need no weights because
    // the outputs of both heads are written by hand into encoded_.
    void SetUp() override {
        const TokenizerRecipe recipe = default_tokenizer(false);
        GgufFixture g;
        g.str("general.architecture", "cohere_v2");
        add_tokenizer(g, recipe);
        const std::string path = dir_.file("tok.gguf");
        ASSERT_TRUE(g.write(path));
        // With no_alloc set and no ggml context given, only the metadata is read and no tensor
        // data is loaded.
        gguf_context *ctx = gguf_init_from_file(path.c_str(), gguf_init_params{true, nullptr});
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(model_.text.load(ctx), 0);
        // The file context ends here, so the tests can use only what the loaded tokenizer holds
        // itself.
        gguf_free(ctx);
        // Letters a..z, digits and "." are labels 0..36; the blank is last.
        model_.hp.ctc_n_classes = 38;
        // 26 letters, 10 digits and the full stop make 37 labels, 0 to 36, so the blank is 37 and
        // the class count 38.
        model_.hp.ctc_blank_id = 37;
        model_.hp.ts_subsampling_factor = 2;
        model_.hp.ts_window_frames = 2;
        model_.hp.ts_penalty = 0.1;
        model_.hp.ts_min_duration_frames = 1;
        config_.language = "en";
        // "a b" over 8 mel frames: CTC frames a _ b _, starts at 0 and 4, ends at 2 and 6.
        encoded_.n_frames = 8;
        encoded_.n_enc = 4;
        encoded_.ctc_logits.assign(4 * 38, -4.0f);
        const int32_t labels[] = {0, 37, 1, 37};
        for (int t = 0; t < 4; ++t) encoded_.ctc_logits[t * 38 + labels[t]] = 4.0f;
        // Eight mel frames with a start and an end score each, in the layout of BoundaryPeaks.
        encoded_.boundary_logits.assign(16, -6.0f);
        for (int f : {0, 4}) encoded_.boundary_logits[2 * f] = 6.0f;
        for (int f : {2, 6}) encoded_.boundary_logits[2 * f + 1] = 6.0f;
    }
    TempDir dir_;
    cv2::CohereV2Model model_;
    cv2::RunConfig config_;
    cv2::Encoded encoded_;
};

TEST_F(AlignPiece, FillsTheWordsOfThePiece) {
    cv2::PieceResult piece;
    piece.text = "a b";
    // Left over from an earlier call, as it were: the word and the error must be replaced, not
    // added to.
    piece.words = {{"stale", 0, 1}};
    piece.align_error = "stale";
    cv2::align_piece(model_, config_, encoded_, false, piece);
    EXPECT_EQ(piece.align_error, "");
    ASSERT_EQ(piece.words.size(), 2u);
    EXPECT_EQ(piece.words[0].text, "a");
    // The CTC anchors, 0 to 2 and 4 to 6, coincide with the boundary peaks, so nothing is moved.
    EXPECT_EQ(piece.words[0].start, 0);
    EXPECT_EQ(piece.words[0].end, 2);
    EXPECT_EQ(piece.words[1].text, "b");
    EXPECT_EQ(piece.words[1].start, 4);
    EXPECT_EQ(piece.words[1].end, 6);
}

TEST_F(AlignPiece, Failures) {
    struct Case {
        const char *name;
        std::string text;
        // Changes a copy of the fixture's encoder output, so each case starts from valid data.
        std::function<void(cv2::Encoded &)> edit;
        std::string error;
    };
    // Dropping one value leaves 151 of the 4 * 38 = 152 CTC logits, so the size has to be checked
    // against whole rows before any row is read.
    const Case cases[] = {
        {"text outside the CTC alphabet", "\xC3\xA9", [](cv2::Encoded &) {}, "pieces outside the CTC vocabulary"},
        {"CTC logits shorter than the frames", "a b", [](cv2::Encoded &e) { e.ctc_logits.pop_back(); },
         "invalid alignment inputs"},
        {"boundary logits missing", "a b", [](cv2::Encoded &e) { e.boundary_logits.clear(); },
         "invalid alignment inputs"},
        {"no heads computed", "a b", [](cv2::Encoded &e) { e.ctc_logits.clear(); e.boundary_logits.clear(); },
         "invalid alignment inputs"},
    };
    for (const Case &c : cases) {
        cv2::Encoded enc = encoded_;
        c.edit(enc);
        cv2::PieceResult piece;
        piece.text = c.text;
        // A failed alignment must also clear words that were there before.
        piece.words = {{"stale", 0, 1}};
        cv2::align_piece(model_, config_, enc, false, piece);
        EXPECT_EQ(piece.align_error, c.error) << c.name;
        EXPECT_TRUE(piece.words.empty()) << c.name;
    }
    // Punctuation only: no words and no error.
    cv2::PieceResult punct;
    // The comma has no CTC label either, but it counts as a word without labels rather than as
    // text outside the alphabet.
    punct.text = ",";
    cv2::align_piece(model_, config_, encoded_, false, punct);
    EXPECT_EQ(punct.align_error, "");
    EXPECT_TRUE(punct.words.empty());
}
#endif

} // namespace
} // namespace tolva::test::cohere_v2
