// The clipboard, the paste key and the front app on Xvfb under metacity: this process's GTK
// clipboard against other X clients (a GTK text window that also owns the clipboard on demand,
// and xclip as a reader), and Ctrl+V posted through XTest into the focused text view.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "platform/clipboard.h"
#include "platform/front_app_name.h"
#include "platform/paste_keys.h"
#include "temp_dir.h"
#include "gtk_display.h"
#include "virtual_display.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ClipboardSnapshot;

std::string file_text(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class ClipboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gtk_ = new GtkDisplay(800, 600);
    }
    static void TearDownTestSuite() {
        delete gtk_;
    }
    void SetUp() override {
        if (!gtk_->ok()) GTEST_SKIP() << "no display for GTK here";
        clipboard = platform::make_gtk_clipboard();
        std::ofstream(dir.path() / "image.png", std::ios::binary) << kImage;
    }
    void TearDown() override {
        windows.clear();
        // Leaves no owner for the next test.
        if (clipboard) clipboard->restore({});
        if (clipboard) pump_until([] { return true; });
    }

    // A text window that reports its text to `report`, and owns the clipboard with `offer` (and the
    // image) when given.
    fs::path open_window(const std::string &name, std::optional<std::string> offer = std::nullopt, bool image = false) {
        const fs::path report = dir.path() / (name + ".txt");
        std::vector<std::string> args{"--report", report.string()};
        if (offer) args.insert(args.end(), {"--offer", *offer});
        if (image) args.insert(args.end(), {"--image", (dir.path() / "image.png").string()});
        windows.push_back(std::make_unique<BackgroundProcess>(TOLVA_GTK_TEXT_WINDOW, args,
                                                              std::vector<std::pair<std::string, std::string>>{
                                                                  {"DISPLAY", gtk_->display()}}));
        EXPECT_TRUE(pump_until([&] { return fs::exists(report); })) << "the text window did not start";
        return report;
    }

    // What another client reads from the clipboard for `target`; none when it gets nothing. This
    // process serves meanwhile.
    std::optional<std::string> read_as_other(const std::string &target) {
        const fs::path out = dir.path() / ("read-" + std::to_string(++reads) + ".bin");
        BackgroundProcess reader(TOLVA_GTK_TEXT_WINDOW, {"--read", target, "--report", out.string()},
                                 {{"DISPLAY", gtk_->display()}});
        EXPECT_TRUE(pump_until([&] { return !reader.running(); })) << "the reader did not end";
        if (!fs::exists(out)) return std::nullopt;
        return file_text(out);
    }

    static GtkDisplay *gtk_;
    TempDir dir;
    std::unique_ptr<platform::Clipboard> clipboard;
    std::vector<std::unique_ptr<BackgroundProcess>> windows;
    int reads = 0;
};

GtkDisplay *ClipboardTest::gtk_ = nullptr;

TEST_F(ClipboardTest, AnEmptyClipboardIsSavedEmptyAndClearedOnRestore) {
    EXPECT_EQ(clipboard->snapshot(), ClipboardSnapshot{});
    auto written = clipboard->write_transient_text("d\xC3\xA9j\xC3\xA0 vu");
    ASSERT_TRUE(written);
    EXPECT_EQ(clipboard->change_count(), *written);
    for (const char *target : {"UTF8_STRING", "text/plain;charset=utf-8"})
        EXPECT_EQ(read_as_other(target), "d\xC3\xA9j\xC3\xA0 vu") << target;
    EXPECT_EQ(read_as_other("STRING"), "d\xE9j\xE0 vu") << "STRING is Latin-1";
    EXPECT_EQ(read_as_other(platform::kTransientTarget), "");
    const auto targets = read_as_other("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_NE(targets->find(platform::kTransientTarget), std::string::npos);
    EXPECT_EQ(targets->find("SAVE_TARGETS"), std::string::npos) << "never offered to a clipboard manager";

    EXPECT_TRUE(clipboard->restore({}));
    EXPECT_EQ(read_as_other("UTF8_STRING"), std::nullopt) << "the clipboard has no owner again";
}

TEST_F(ClipboardTest, AnOwnersTextAndImageComeBackAfterTheOwnerHasGone) {
    open_window("owner", "before", true);
    const ClipboardSnapshot saved = clipboard->snapshot();
    ClipboardSnapshot expected{{"UTF8_STRING", "before"}, {"image/png", kImage}};
    EXPECT_EQ(saved, expected) << "every target but the descriptive ones, with its data";

    ASSERT_TRUE(clipboard->write_transient_text("dictated"));
    windows.clear(); // the owner that offered them is gone
    EXPECT_EQ(read_as_other("UTF8_STRING"), "dictated");
    ASSERT_TRUE(clipboard->restore(saved));
    EXPECT_EQ(read_as_other("UTF8_STRING"), "before");
    EXPECT_EQ(read_as_other("image/png"), kImage);
}

TEST_F(ClipboardTest, AnotherClientTakingTheClipboardMovesTheChangeCount) {
    auto written = clipboard->write_transient_text("dictated");
    ASSERT_TRUE(written);
    open_window("other", "copied by the user");
    EXPECT_TRUE(pump_until([&] { return clipboard->change_count() != *written; }))
        << "losing the clipboard counts as a change";
    EXPECT_EQ(read_as_other("UTF8_STRING"), "copied by the user");
}

TEST_F(ClipboardTest, TheSnapshotOfASilentOwnerIsBoundedInTime) {
    // An owner that has stopped: it holds the selection but answers nothing.
    open_window("silent", "silent");
    ASSERT_EQ(kill(windows.back()->pid(), SIGSTOP), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(clipboard->snapshot(), ClipboardSnapshot{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the main thread is held only briefly";
    kill(windows.back()->pid(), SIGCONT);
}

TEST_F(ClipboardTest, CtrlVTypesTheClipboardIntoTheFocusedWindow) {
    const fs::path report = open_window("editor");
    const auto keys = platform::make_x11_paste_keys();
    const auto front = platform::make_x11_front_app_name();
    // On a busy machine the window can map, and the window manager act, after one xdotool call has
    // given up: ask again until the window is the active one.
    std::atomic<bool> active{false};
    std::thread activate([&] {
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (!active && std::chrono::steady_clock::now() < until)
            run_process("/usr/bin/xdotool", {"search", "--sync", "--name", "^Tolva test window$", "windowactivate", "--sync"},
                        "", {{"DISPLAY", gtk_->display()}}, 15);
    });
    const bool made_active = pump_until([&] { return front->front_app_name() == "TolvaTestWindow"; }, 90s);
    active = true;
    activate.join();
    ASSERT_TRUE(made_active) << "the window manager never made the text window active: "
                             << front->front_app_name().value_or("none");
    ASSERT_TRUE(clipboard->write_transient_text("typed by dictation"));
    EXPECT_FALSE(keys->alt_held());
    ASSERT_TRUE(keys->post_paste());
    EXPECT_TRUE(pump_until([&] { return file_text(report) == "typed by dictation"; })) << file_text(report);

    // Alt held is seen while it is down.
    auto xdotool = [&](const char *action) {
        return run_process("/usr/bin/xdotool", {action, "Alt_L"}, "", {{"DISPLAY", gtk_->display()}}, 15).exit_status;
    };
    ASSERT_EQ(xdotool("keydown"), 0);
    EXPECT_TRUE(pump_until([&] { return keys->alt_held(); }));
    ASSERT_EQ(xdotool("keyup"), 0);
    EXPECT_TRUE(pump_until([&] { return !keys->alt_held(); }));
}

// A display without the XTEST extension and without a window manager.
TEST(BareDisplay, NoEventSourceAndNoFrontApp) {
    VirtualDisplay bare(640, 480, {"-extension", "XTEST"});
    if (!bare.ok()) GTEST_SKIP() << "no Xvfb here";
    const auto keys = platform::make_x11_paste_keys();
    auto posted = keys->post_paste();
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), "no event source");
    EXPECT_EQ(platform::make_x11_front_app_name()->front_app_name(), std::nullopt);
}

} // namespace
} // namespace tolva::test
