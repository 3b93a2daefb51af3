// How far a graph's values are from a reference: the largest difference over the reference's largest
// magnitude, so that one tolerance per weight type serves tensors of any scale.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tolva::test::reference {

inline double relative_error(const std::vector<float> &got, const std::vector<double> &want) {
    EXPECT_EQ(got.size(), want.size());
    double diff = 0.0, scale = 1e-12;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        diff = std::max(diff, std::abs(static_cast<double>(got[i]) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return diff / scale;
}

// Two graphs' values against each other, the second taken as the reference.
inline double relative_error(const std::vector<float> &got, const std::vector<float> &want) {
    return relative_error(got, std::vector<double>(want.begin(), want.end()));
}

} // namespace tolva::test::reference
