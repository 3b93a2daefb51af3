// The context track against a real AT-SPI registry on the test's own session bus, reading a GTK
// window of labelled widgets (a separate program) under metacity on Xvfb.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "platform/accessibility_context.h"
#include "recording/ax_snapshot.h"
#include "recording/capture.h"
#include "recording/recording.h"
#include "stand_in_service.h"
#include "temp_dir.h"
#include "virtual_display.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

// The test window, its widgets' rectangles as it printed them.
struct TestWindow {
    TestWindow(const VirtualDisplay &display, const TempDir &dir, int extra)
        : log(dir.path() / ("window" + std::to_string(extra) + ".txt")),
          process(TOLVA_ATSPI_TEST_WINDOW, {std::to_string(extra)}, {{"DISPLAY", display.display()}}, log) {
        ready = eventually([&] { return read_report(); }, 30s);
        (void)run_process("/usr/bin/xdotool", {"search", "--sync", "--name", "^Context test window$", "windowactivate", "--sync"},
                          "", {{"DISPLAY", display.display()}}, 20);
    }
    // The window's latest complete report; false before the first.
    bool read_report() {
        std::ifstream in(log);
        std::string line;
        std::map<std::string, Rect> reading;
        bool complete = false;
        while (std::getline(in, line)) {
            if (line == "ready") {
                rects = reading;
                complete = true;
                continue;
            }
            std::istringstream words(line);
            std::string name;
            Rect r;
            if (words >> name >> r.x >> r.y >> r.width >> r.height) reading[name] = r;
        }
        return complete;
    }
    std::filesystem::path log;
    BackgroundProcess process;
    bool ready = false;
    std::map<std::string, Rect> rects;
};

const RawElement *find(const std::vector<RawElement> &elements, const std::string &label) {
    for (const auto &e : elements)
        if (e.label == label) return &e;
    return nullptr;
}

void expect_near(const Rect &a, const Rect &b, const std::string &what) {
    EXPECT_NEAR(a.x, b.x, 1) << what;
    EXPECT_NEAR(a.y, b.y, 1) << what;
    EXPECT_NEAR(a.width, b.width, 1) << what;
    EXPECT_NEAR(a.height, b.height, 1) << what;
}

TEST(AtspiContext, ReadsARealWindowThroughTheRegistry) {
    VirtualDisplay display(800, 600);
    if (!display.ok()) GTEST_SKIP() << "Xvfb could not start here";
    SessionBus bus;
    ASSERT_TRUE(bus.ok());
    BackgroundProcess wm("/usr/bin/metacity", {"--compositor=none", "--sm-disable"}, {{"DISPLAY", display.display()}});
    TempDir dir;

    TestWindow small(display, dir, 0);
    ASSERT_TRUE(small.ready) << "the test window did not come up";
    auto context = platform::make_atspi_accessibility_context();
    ASSERT_TRUE(eventually([&] { return context->available(); }, 30s)) << "no AT-SPI registry on the session bus";

    // The window manager may frame (move) the window after its first report: the registry and the
    // window's own latest report are compared once both have seen the same place.
    std::optional<ContextCapture> capture;
    ASSERT_TRUE(eventually([&] {
        capture = front_app_context(*context, platform::system_clock());
        small.read_report();
        const Rect entry = small.rects["Entry"];
        return capture && capture->window_title && find(capture->elements, "Save") && capture->focused &&
               capture->focused->frame && std::abs(capture->focused->frame->x - entry.x) <= 1 &&
               std::abs(capture->focused->frame->y - entry.y) <= 1;
    }, 30s)) << "the test window's application was not found where the window says it is";
    EXPECT_EQ(capture->window_title, std::optional<std::string>("Context test window"));
    EXPECT_TRUE(capture->app.has_value());
    EXPECT_EQ(capture->bundle_id, std::optional<std::string>("Atspi_test_window"));
    ASSERT_TRUE(capture->focused);
    EXPECT_EQ(capture->focused->label, "hello") << "the focused entry, labelled by its text";
    ASSERT_TRUE(capture->focused->frame);
    expect_near(*capture->focused->frame, small.rects["Entry"], "entry");
    for (const auto &[label, key] : std::vector<std::pair<std::string, std::string>>{
             {"Save", "Save"}, {"Cancel", "Cancel"}, {"First label", "FirstLabel"}}) {
        const RawElement *element = find(capture->elements, label);
        ASSERT_NE(element, nullptr) << label;
        ASSERT_TRUE(element->frame) << label;
        ASSERT_TRUE(small.rects.count(key)) << key;
        expect_near(*element->frame, small.rects[key], label);
    }
    const Rect screen{0, 0, 800, 600};
    const auto snapshot = build_snapshot(*capture, screen);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->window_title, std::optional<std::string>("Context test window"));

    // Posted beside a frame of a recording of this screen.
    StandInService service;
    const std::string path = "/api/recordings/abcdefghijkl/frames/ax";
    service.on("POST", path, ServiceReply{.status = 204});
    auto rec = std::make_shared<ActiveRecording>();
    rec->id = "abcdefghijkl";
    rec->api = new_api_client(service.origin(), std::string("tok"));
    rec->relay.owner = std::make_shared<RelayOwnerSlot>();
    rec->relay.owner->owner = "owner-7";
    rec->capture_shared = std::make_shared<CaptureShared>();
    rec->capture_shared->set_capture_area(screen, 600);
    record_ax_snapshot(rec, 2500, "post change", *context, platform::system_clock());
    const auto sent = service.requests_to(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "tMs=2500&reason=post%20change");
    EXPECT_EQ(sent[0].header("x-tolva-relay-owner"), "owner-7");
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["windowTitle"], "Context test window");

    // A window of 2,000 labelled widgets: 200 are kept.
    small.process.stop(SIGTERM);
    TestWindow large(display, dir, 2000);
    ASSERT_TRUE(large.ready);
    // The walk also stops after 400 ms, which a busy machine may reach first: the most any walk
    // keeps is the figure that counts.
    std::size_t most = 0;
    ASSERT_TRUE(eventually([&] {
        capture = front_app_context(*context, platform::system_clock());
        if (capture) most = std::max(most, capture->elements.size());
        EXPECT_LE(most, 200u);
        return most >= 200;
    }, 30s)) << "at most " << most << " kept";
    EXPECT_EQ(most, 200u);
}

} // namespace
} // namespace tolva::test
