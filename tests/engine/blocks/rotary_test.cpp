#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/rotary.h"

namespace {

// Rows hold the angles of their position in both halves; a width without a pair gives zeros.
TEST(RotaryTables, RepeatBothHalves) {
    std::vector<float> c, s;
    transcribe::rope_tables(10000.0f, 4, 2, 3, c, s);
    ASSERT_EQ(c.size(), 12u);
    for (int r = 0; r < 3; ++r) {
        EXPECT_FLOAT_EQ(c[static_cast<size_t>(r * 4)], static_cast<float>(std::cos(2.0 + r)));
        EXPECT_FLOAT_EQ(c[static_cast<size_t>(r * 4 + 2)], c[static_cast<size_t>(r * 4)]);
        EXPECT_NEAR(s[static_cast<size_t>(r * 4 + 1)], std::sin((2.0 + r) / 100.0), 1e-6);
    }
    transcribe::rope_tables(10000.0f, 1, 0, 2, c, s);
    EXPECT_EQ(c, std::vector<float>(2, 0.0f));
}

} // namespace
