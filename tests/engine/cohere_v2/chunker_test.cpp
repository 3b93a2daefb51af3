#include <gtest/gtest.h>

#include <cmath>

#include "arch/cohere_v2/chunker.h"

namespace tolva::test::cohere_v2 {
namespace {

namespace cv2 = transcribe::cohere_v2;

const cv2::ChunkerParams kParams{16000, 30.0f, 5.0f, 1600};

std::vector<float> loud(uint64_t n) {
    std::vector<float> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    return v;
}

TEST(Chunker, SinglePassLimit) {
    EXPECT_TRUE(cv2::fits_single_pass(25 * 16000, kParams));
    EXPECT_FALSE(cv2::fits_single_pass(25 * 16000 + 1, kParams));
    EXPECT_FALSE(cv2::fits_single_pass(0, cv2::ChunkerParams{0, 30.0f, 5.0f, 1600}));
    EXPECT_TRUE(cv2::fits_single_pass(0, cv2::ChunkerParams{16000, 1.0f, 5.0f, 1600})) << "limit floors at 0";
    EXPECT_FALSE(cv2::fits_single_pass(1, cv2::ChunkerParams{16000, 1.0f, 5.0f, 1600}));
}

TEST(Chunker, ShortAudioIsOnePiece) {
    const auto a = loud(27 * 16000);
    const auto spans = cv2::split_audio_chunks_energy(a.data(), a.size(), kParams);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].end, 432000u);
}

TEST(Chunker, CutsAtTheQuietestWindowBeforeTheBoundary) {
    auto a = loud(60 * 16000);
    // One quiet window inside the search region [400000, 480000).
    const uint64_t quiet = 400000 + 17 * 1600;
    for (uint64_t i = quiet; i < quiet + 1600; ++i) a[i] = 0.001f;
    // A quieter window ending exactly at the boundary is never examined.
    for (uint64_t i = 480000 - 1600; i < 480000; ++i) a[i] = 0.0f;
    const auto spans = cv2::split_audio_chunks_energy(a.data(), a.size(), kParams);
    ASSERT_GE(spans.size(), 2u);
    EXPECT_EQ(spans[0].start, 0u);
    EXPECT_EQ(spans[0].end, quiet);
    EXPECT_EQ(spans[1].start, quiet);
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].start, spans[i - 1].end);
    EXPECT_EQ(spans.back().end, a.size());
    for (size_t i = 0; i + 1 < spans.size(); ++i) {
        EXPECT_GE(spans[i].end - spans[i].start, 400000u);
        EXPECT_LE(spans[i].end - spans[i].start, 480000u);
    }
}

TEST(Chunker, EdgeCasesOfTheSearchRegion) {
    // Silence: the first window wins, so every cut is the region start.
    std::vector<float> silent(70 * 16000, 0.0f);
    auto spans = cv2::split_audio_chunks_energy(silent.data(), silent.size(), kParams);
    ASSERT_GE(spans.size(), 2u);
    EXPECT_EQ(spans[0].end, 400000u);
    EXPECT_EQ(spans[1].end, 800000u);
    // Not-a-number samples never beat +infinity: the cut is the region start.
    std::vector<float> nans(40 * 16000, std::nanf(""));
    spans = cv2::split_audio_chunks_energy(nans.data(), nans.size(), kParams);
    EXPECT_EQ(spans[0].end, 400000u);
    // A window as long as the region: the cut is its midpoint.
    spans = cv2::split_audio_chunks_energy(silent.data(), silent.size(), cv2::ChunkerParams{16000, 30.0f, 5.0f, 80000});
    EXPECT_EQ(spans[0].end, 440000u);
    // An overlap as long as the clip: the quietest window of the whole piece decides. (Such a model is
    // refused at load: the next region starts at the cut, so pieces can shrink to one sample.)
    auto a = loud(480000 + 3200);
    for (uint64_t i = 3200; i < 4800; ++i) a[i] = 0.0f;
    spans = cv2::split_audio_chunks_energy(a.data(), a.size(), cv2::ChunkerParams{16000, 30.0f, 30.0f, 1600});
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].end, 3200u);
    EXPECT_EQ(spans[1].end, a.size());
}

} // namespace
} // namespace tolva::test::cohere_v2
