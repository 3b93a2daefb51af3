// The k-best selection the cache compression keeps frames with: the fixed walks of both paths on the
// cases that decide between tied entries, and on random arrays with heavy ties the chosen set is
// always a valid top-k.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "arch/nemotron3_diar/stream.h"

namespace tolva::test::nemotron3_diar {
namespace {

namespace nd = transcribe::nemotron3_diar;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::set<int64_t> as_set(const std::vector<int64_t> &v) { return {v.begin(), v.end()}; }

// NaN ranks first, then larger values.
bool better(double a, double b) { return (std::isnan(a) && !std::isnan(b)) || a > b; }

TEST(Nemotron3DiarTopk, FixedCasesOfBothPaths) {
    // Introselect (4 < 64): the selection sort keeps the first of the two 3s in front.
    EXPECT_EQ(nd::aten_topk_indices({3, 1, 3, 2}, 1), std::vector<int64_t>{0});
    // Heap path: 64 values, k 1; an equal later maximum never replaces the top.
    std::vector<double> flat(64, 0.5);
    flat[10] = flat[20] = flat[63] = 2.0;
    EXPECT_EQ(nd::aten_topk_indices(flat, 1), std::vector<int64_t>{10});
    // NaN before +inf, on both paths.
    EXPECT_EQ(nd::aten_topk_indices({kInf, 1.0, kNaN, 2.0}, 1), std::vector<int64_t>{2});
    std::vector<double> wide(128, 0.0);
    wide[3] = kInf;
    wide[90] = kNaN;
    EXPECT_EQ(nd::aten_topk_indices(wide, 2), (std::vector<int64_t>{90, 3}));
    // k = n selects everything; k = 0 nothing.
    const std::vector<double> some = {5, -kInf, 5, kNaN, 0, 1, 1, 1, 2, 3};
    EXPECT_EQ(as_set(nd::aten_topk_indices(some, 10)), (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(nd::aten_topk_indices(some, 0).empty());
    // All equal on the introselect path (the equal-pivot split): any k entries are a valid answer,
    // and the walk is fixed, so the answer repeats.
    const std::vector<double> equal(40, 1.0);
    const std::vector<int64_t> first = nd::aten_topk_indices(equal, 7);
    EXPECT_EQ(first.size(), 7u);
    EXPECT_EQ(as_set(first).size(), 7u);
    EXPECT_EQ(nd::aten_topk_indices(equal, 7), first);
}

TEST(Nemotron3DiarTopk, RandomArraysWithTiesGiveAValidTopK) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        const int n = 1 + int(rng() % 300);
        std::vector<double> v(static_cast<size_t>(n));
        const int levels = 1 + int(rng() % 5); // few distinct values: heavy ties
        for (double &x : v) {
            const unsigned r = rng() % 40;
            x = r == 0 ? -kInf : r == 1 ? kInf : r == 2 ? kNaN : double(rng() % levels);
        }
        // Small k takes the heap path, larger k the introselect.
        const int64_t k = round % 2 == 0 ? 1 + int64_t(rng() % std::max(1, n / 64)) : int64_t(rng() % (n + 1));
        const std::vector<int64_t> sel = nd::aten_topk_indices(v, k);
        ASSERT_EQ(int64_t(sel.size()), k);
        const std::set<int64_t> chosen = as_set(sel);
        ASSERT_EQ(int64_t(chosen.size()), k) << "an index chosen twice";
        for (int64_t c : chosen) {
            ASSERT_TRUE(c >= 0 && c < n);
            for (int64_t o = 0; o < n; ++o) {
                if (chosen.count(o) == 0) { ASSERT_FALSE(better(v[size_t(o)], v[size_t(c)])) << "round " << round; }
            }
        }
    }
}

TEST(Nemotron3DiarTopk, BoostAddsPerSpeakerAndNeverLiftsMinusInfinity) {
    const float ninf = -std::numeric_limits<float>::infinity();
    // Three frames, two speakers, frame-major.
    std::vector<float> scores = {1.0f, ninf, 3.0f, 0.5f, 2.0f, ninf};
    nd::boost_topk_scores(scores, 3, 2, 10, 1.0f); // more than the frames: every frame once
    const float x = 0.6931472f;
    EXPECT_EQ(scores, (std::vector<float>{1.0f + x, ninf, 3.0f + x, 0.5f + x, 2.0f + x, ninf}));
    std::vector<float> two = {1.0f, 0.0f, 3.0f, 0.5f, 2.0f, 1.0f};
    nd::boost_topk_scores(two, 3, 2, 1, 2.0f);
    EXPECT_EQ(two, (std::vector<float>{1.0f, 0.0f, 3.0f + 2 * x, 0.5f, 2.0f, 1.0f + 2 * x}));
    std::vector<float> untouched = two;
    nd::boost_topk_scores(untouched, 3, 2, 0, 1.0f);
    EXPECT_EQ(untouched, two);
}

} // namespace
} // namespace tolva::test::nemotron3_diar
