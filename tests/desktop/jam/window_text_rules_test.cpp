// When the window text is read again, and the hash that spots an unchanged text.
#include <gtest/gtest.h>

#include "jam/window_text.h"

namespace tolva::jam {
namespace {

TEST(WindowTextRules, WhenAReadIsDue) {
    const WindowTextState fresh;
    const WindowTextState read_at_5000{.read_once = true, .last_read_ms = 5000};
    WindowTextState wanted = read_at_5000;
    wanted.refresh_wanted = true;
    struct Case {
        const char *what;
        WindowTextState state;
        std::uint64_t now_ms;
        bool due;
    };
    const Case cases[] = {
        {"first tick", fresh, 0, true},
        {"read, nothing changed", read_at_5000, 60000, false},
        {"changed, 2,999 ms after", wanted, 7999, false},
        {"changed, 3,000 ms after", wanted, 8000, true},
        {"clock behind the last read", wanted, 4000, false},
    };
    for (const auto &c : cases) EXPECT_EQ(window_text_due(c.state, c.now_ms), c.due) << c.what;
}

TEST(WindowTextRules, Fnv1a64) {
    // Reference values of 64-bit FNV-1a.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
    EXPECT_NE(fnv1a_64("\u00e9"), fnv1a_64("e"));
}

} // namespace
} // namespace tolva::jam
