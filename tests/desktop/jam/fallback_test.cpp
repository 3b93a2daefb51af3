// The incoming voice's conversions: the first channel of 16-bit PCM, and the streaming linear resampler.
#include <gtest/gtest.h>

#include "audio/fallback_conversion.h"

#include <vector>

namespace tolva::jam {
namespace {

// Samples are little-endian 16-bit values divided by 32768: 0x00 0x40 is 16384 and gives 0.5, 0x00
// 0x80 is -32768 and gives -1. Bytes past the last whole frame are left out, so three bytes of
// stereo give an empty result.
TEST(FirstChannel, TakesTheFirstTwoBytesOfWholeFrames) {
    struct Case {
        const char *name;
        std::vector<std::uint8_t> bytes;
        std::size_t frame_bytes;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {"5 bytes of mono: the fifth is ignored", {0x00, 0x40, 0x00, 0x80, 0x7F}, 2, {0.5f, -1.0f}},
        {"stereo keeps the left channel", {0xFF, 0x7F, 0x00, 0x80, 0x01, 0x00, 0x34, 0x12}, 4,
         {32767.0f / 32768.0f, 1.0f / 32768.0f}},
        {"a partial frame alone gives nothing", {0x00, 0x40, 0x00}, 4, {}},
    };
    // Exact comparison works because a 16-bit integer divided by a power of two is exact in a
    // float.
    for (const auto &c : cases) EXPECT_EQ(first_channel_to_f32(c.bytes, c.frame_bytes), c.expected) << c.name;
}

// Output k lies at input position k * in_rate / out_rate, counted across the calls. From 16 to 24
// kHz that is 0, 2/3, 4/3, 2, 8/3: three samples reach position 2, and 8/3 has to wait for d.
TEST(LinearResampler, FollowsTheInputGridAcrossCalls) {
    // The steps between a, b, c and d are 3, 6 and 12, so taking the wrong neighbours changes the
    // result.
    const float a = 1, b = 4, c = 10, d = 22, e = 5, f = 6, g = 7, h = 8;
    struct Case {
        const char *name;
        std::uint64_t in_rate, out_rate;
        std::vector<std::vector<float>> calls;
        std::vector<std::vector<float>> expected;
    };
    const Case cases[] = {
        {"48 kHz to 24 kHz keeps every second sample", 48000, 24000, {{a, b, c, d}, {e, f, g, h}}, {{a, c}, {e, g}}},
        {"16 kHz to 24 kHz interpolates, and the next call continues from the last sample", 16000, 24000,
         {{a, b, c}, {d}},
         {{a, a + (b - a) * 2 / 3, b + (c - b) / 3, c}, {c + (d - c) * 2 / 3}}},
        {"an empty call changes nothing", 16000, 24000, {{a, b, c}, {}, {d}},
         {{a, a + (b - a) * 2 / 3, b + (c - b) / 3, c}, {}, {c + (d - c) * 2 / 3}}},
    };
    for (const auto &cs : cases) {
        // One resampler serves the whole case, since its position and last sample must outlive a
        // call.
        LinearResampler state(cs.in_rate, cs.out_rate);
        for (std::size_t i = 0; i < cs.calls.size(); ++i) {
            auto out = state.process(cs.calls[i]);
            ASSERT_EQ(out.size(), cs.expected[i].size()) << cs.name << ", call " << i;
            for (std::size_t k = 0; k < out.size(); ++k) EXPECT_NEAR(out[k], cs.expected[i][k], 1e-5) << cs.name;
        }
    }
}

// Cut anywhere, a stream gives the samples it gives in one piece.
TEST(LinearResampler, PiecesEqualTheWhole) {
    std::vector<float> input(1000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 37) / 37.0f;
    for (auto [in_rate, out_rate] : {std::pair{16000u, 24000u}, {44100u, 24000u}, {22050u, 48000u}}) {
        LinearResampler whole(in_rate, out_rate);
        auto expected = whole.process(input);
        LinearResampler pieces(in_rate, out_rate);
        std::vector<float> got;
        // Piece lengths run from 1 to 13 and start again at 1, so the cuts fall at shifting places
        // on the output grid.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step % 13 + 1) {
            std::size_t end = std::min(input.size(), at + step);
            auto out = pieces.process(std::span(input).subspan(at, end - at));
            got.insert(got.end(), out.begin(), out.end());
        }
        ASSERT_EQ(got.size(), expected.size()) << in_rate << "->" << out_rate;
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], expected[k], 1e-5) << k;
    }
}

} // namespace
} // namespace tolva::jam
