// With TRANSCRIBE_NO_REPETITION_GUARD on (set for this test binary), neither guard changes a list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "blocks/repetition.h"

TEST(RepetitionGuardSwitch, OffLeavesListsAlone) {
    ASSERT_NE(std::getenv("TRANSCRIBE_NO_REPETITION_GUARD"), nullptr);
    std::vector<int32_t> ones(300, 1);
    EXPECT_FALSE(transcribe::stop_on_repetition(ones, "test", 2));
    EXPECT_EQ(ones.size(), 300u);
    transcribe::trim_repetition_at_budget_stop(ones, "test", 2);
    EXPECT_EQ(ones.size(), 300u);
}
