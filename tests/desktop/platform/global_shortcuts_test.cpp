// Reading shortcut texts, and the fake facility the feature tests press keys through.
#include <gtest/gtest.h>

#include "platform/fakes/fake_global_shortcuts.h"
#include "platform/global_shortcuts.h"

namespace {

using namespace tolva::platform;

TEST(GlobalShortcutText, ReadsModifiersAndKeys) {
    struct Case {
        std::string text;
        unsigned modifiers;
        std::string keysym;
    };
    // Modifiers combine as bits, so neither their order nor a repeat matters: "Alt+Alt+KeyZ" gives
    // just shortcut_alt. Letters come out in lower case, with or without the "Key" prefix, and
    // some names change on the way, as "Enter" to "Return".
    const std::vector<Case> cases{
        {"Alt+Shift+R", shortcut_alt | shortcut_shift, "r"},
        {"Shift+Alt+KeyM", shortcut_alt | shortcut_shift, "m"},
        {"Control+Alt+Shift+Command+Digit7", shortcut_control | shortcut_alt | shortcut_shift | shortcut_command, "7"},
        {"ctrl+super+Space", shortcut_control | shortcut_command, "space"},
        {"Alt+Space", shortcut_alt, "space"},
        {"Escape", 0, "Escape"},
        {"F13", 0, "F13"},
        {"Shift+F20", shortcut_shift, "F20"},
        {"Command+Enter", shortcut_command, "Return"},
        {"Control+Tab", shortcut_control, "Tab"},
        {"Alt+ArrowLeft", shortcut_alt, "Left"},
        {"Alt+Alt+KeyZ", shortcut_alt, "z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_global_shortcut(c.text);
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->keysym_name, c.keysym);
    }
}

TEST(GlobalShortcutText, RefusesWhatNoKeyCanBe) {
    // Near misses of accepted texts: "r" fails where "R" is read, "Esc" where "Escape" is, and F0,
    // F21 and the zero-padded F05 fall outside the form that takes F13 and F20.
    for (const std::string text : {"", "Alt+", "Alt+Shift+r", "Alt+KeyAB", "F0", "F21", "F05", "Hyper+KeyA",
                                   "Alt++KeyA", "Alt+Digit10", "Alt+Esc"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_global_shortcut(text));
    }
}

TEST(FakeGlobalShortcuts, DeliversToRegisteredKeysAndFailsOnDemand) {
    FakeGlobalShortcuts shortcuts;
    std::vector<ShortcutState> heard;
    shortcuts.set_taken("Alt+Shift+M", true);
    EXPECT_FALSE(shortcuts.register_shortcut("Alt+Shift+M", [](ShortcutState) {}));
    // Refused although nobody marked it as taken.
    EXPECT_FALSE(shortcuts.register_shortcut("Alt+Nothing", [](ShortcutState) {}));
    ASSERT_TRUE(shortcuts.register_shortcut("Alt+Shift+R", [&](ShortcutState s) { heard.push_back(s); }));
    // A second registration is refused and leaves the first handler in place, which the presses
    // below still reach.
    EXPECT_FALSE(shortcuts.register_shortcut("Alt+Shift+R", [](ShortcutState) {}));
    EXPECT_TRUE(shortcuts.press("Alt+Shift+R"));
    EXPECT_TRUE(shortcuts.let_go("Alt+Shift+R"));
    EXPECT_FALSE(shortcuts.press("Alt+Shift+M"));
    EXPECT_EQ(heard, (std::vector<ShortcutState>{ShortcutState::pressed, ShortcutState::released}));

    shortcuts.set_release_fails(true);
    // A failing release reports the failure, yet the shortcut is no longer registered afterwards.
    EXPECT_FALSE(shortcuts.release("Alt+Shift+R"));
    EXPECT_FALSE(shortcuts.is_registered("Alt+Shift+R"));
    // Refused registrations are logged too, in call order; presses and releases of the key are
    // not.
    EXPECT_EQ(shortcuts.calls(), (std::vector<std::string>{"register Alt+Shift+M", "register Alt+Nothing",
                                                           "register Alt+Shift+R", "register Alt+Shift+R",
                                                           "release Alt+Shift+R"}));
}

} // namespace
