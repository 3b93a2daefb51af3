// The picked window's accessibility text from a real GTK program, through the AT-SPI registry that
// the test's private session bus starts, under metacity on Xvfb.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "jam/context_readers.h"
#include "jam_window.h"
#include "platform/fakes/fake_clock.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;

constexpr const char *kSecret = "hunter2-do-not-upload";

struct Desktop {
    Desktop() {
        if (!display.ok() || !bus.ok()) return;
        wm.emplace("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                   std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display.display()}});
        accessibility = platform::make_atspi_accessibility_context(kAxCallTimeout);
        registry = eventually([&] { return accessibility->available(); }, 30s);
    }
    VirtualDisplay display{1024, 768};
    SessionBus bus;
    std::optional<BackgroundProcess> wm;
    std::unique_ptr<platform::AccessibilityContext> accessibility;
    bool registry = false;
    TempDir dir;
};

// One desktop for the whole program: the display, the bus and the registry start once.
class AtspiWindowText : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop = new Desktop(); }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override {
        if (!desktop->display.ok() || !desktop->bus.ok()) GTEST_SKIP() << "no Xvfb or D-Bus session bus here";
        if (!desktop->registry) GTEST_SKIP() << "the accessibility bus did not start on the session bus";
    }
    static Desktop *desktop;
};
Desktop *AtspiWindowText::desktop = nullptr;

// Reads until the text holds `until` (the program registers its tree a moment after it shows).
std::optional<std::string> read_text(Desktop &desktop, JamTestWindow &window, std::string_view title,
                                     const jam::ScreenFrame &frame, std::string_view until,
                                     platform::Clock &clock = platform::system_clock()) {
    std::optional<std::string> text;
    eventually([&] {
        text = read_window_ax_text(*desktop.accessibility, clock, window.process.pid(), title, frame);
        return text && text->find(until) != std::string::npos;
    }, 30s);
    return text;
}

TEST_F(AtspiWindowText, LabelsAndTextInDocumentOrderNeverThePassword) {
    JamTestWindow window(desktop->display, desktop->dir, {});
    ASSERT_TRUE(window.ready && window.frames.size() == 1) << "the test window did not come up";
    const auto text = read_text(*desktop, window, "Jam test window 1", window.frames[0], "Send");
    ASSERT_TRUE(text) << "the window's text was not read";
    EXPECT_EQ(*text, "Notes of window 1\nFirst label\nSecond label\nLine one of the notes\nLine two of the notes\nSend");
    EXPECT_EQ(text->find(kSecret), std::string::npos) << "the password field's text leaked";
}

TEST_F(AtspiWindowText, WindowMovedByThreePixelsStillMatches) {
    JamTestWindow window(desktop->display, desktop->dir, {"--windows", "3", "--same-title"});
    ASSERT_TRUE(window.ready && window.frames.size() == 3) << "the test windows did not come up";
    jam::ScreenFrame moved = window.frames[1];
    moved.x += 3;
    moved.y -= 3;
    // Three windows of one title and size: only the frame tells the second one apart.
    const auto text = read_text(*desktop, window, "Jam test window", moved, "Notes of window");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Notes of window 2\n")) << *text;
}

TEST_F(AtspiWindowText, ElementLimitOnSixThousandLabels) {
    JamTestWindow window(desktop->display, desktop->dir, {"--labels", "6000"});
    ASSERT_TRUE(window.ready) << "the test window did not come up";
    // Time stands still on this clock, so only the element limit ends the walk.
    platform::FakeClock still;
    const auto text = read_text(*desktop, window, "Jam test window 1", window.frames[0], "Send", still);
    ASSERT_TRUE(text);
    std::set<std::string> labels;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("Label ")) labels.insert(line);
    // The window and fewer than a hundred widgets around the grid come first; then labels until
    // 5,000 elements were visited.
    EXPECT_GT(labels.size(), 4900u);
    EXPECT_LT(labels.size(), 5000u);
}

} // namespace
} // namespace tolva::test
