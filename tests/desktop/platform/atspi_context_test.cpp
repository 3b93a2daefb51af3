// The context track against a real AT-SPI registry on the test's own session bus, reading a GTK
// window of labelled widgets (a separate program) under metacity on Xvfb; and both accessibility
// readers while that bus is missing, paused or killed, or the window's program stops answering.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "accessibility_bus.h"
#include "captured_log.h"
#include "child_process.h"
#include "jam/context_readers.h"
#include "platform/accessibility_context.h"
#include "platform/fakes/fake_clock.h"
#include "recording/ax_snapshot.h"
#include "recording/capture.h"
#include "recording/recording.h"
#include "stand_in_service.h"
#include "temp_dir.h"
#include "timed_call.h"
#include "virtual_display.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using platform::Rect;

constexpr std::chrono::milliseconds kSlowProgramTimeout{2000};

// The test window, its widgets' rectangles as it printed them.
struct TestWindow {
    TestWindow(const VirtualDisplay &display, const TempDir &dir, int extra)
        : log(dir.path() / ("window" + std::to_string(extra) + ".txt")),
          process(TOLVA_ATSPI_TEST_WINDOW, {std::to_string(extra)}, {{"DISPLAY", display.display()}}, log) {
        ready = eventually([&] { return read_report(); }, 30s) && activate(display);
    }
    // The readers read the front window. The window manager starts beside the window and, on a busy
    // machine, may not yet take an activation when the window first asks: ask until it is the front one.
    static bool activate(const VirtualDisplay &display) {
        const std::vector<std::pair<std::string, std::string>> env{{"DISPLAY", display.display()}};
        return eventually([&] {
            (void)run_process("/usr/bin/xdotool", {"search", "--sync", "--name", "^Context test window$", "windowactivate", "--sync"},
                              "", env, 20);
            const auto front = run_process("/usr/bin/xdotool", {"getactivewindow", "getwindowname"}, "", env, 20);
            return front.exit_status == 0 && front.out.starts_with("Context test window");
        }, 60s);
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

// What a capture held, for a failure message.
std::string describe(const std::optional<ContextCapture> &capture) {
    if (!capture) return "no capture";
    std::ostringstream out;
    out << "title " << capture->window_title.value_or("(none)") << ", " << capture->elements.size() << " elements, ";
    if (!capture->focused) out << "nothing focused";
    else if (!capture->focused->frame) out << "focused " << capture->focused->label << " without a frame";
    else out << "focused " << capture->focused->label << " at " << capture->focused->frame->x << "," << capture->focused->frame->y;
    return out.str();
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
    // On a busy machine the window's program answers each question late: within the walk's real
    // 400 ms it was never read far enough, and its answers could come after the recording's 250 ms.
    // Those limits have tests of their own; here the walks run on a clock that stands still and the
    // calls wait longer, so only what the window shows decides.
    auto context = platform::make_atspi_accessibility_context(kSlowProgramTimeout);
    platform::FakeClock still;
    ASSERT_TRUE(eventually([&] { return context->available(); }, 30s)) << "no AT-SPI registry on the session bus";

    // The window manager may frame (move) the window after its first report: the registry and the
    // window's own latest report are compared once both have seen the same place.
    std::optional<ContextCapture> capture;
    ASSERT_TRUE(eventually([&] {
        capture = front_app_context(*context, still);
        small.read_report();
        const Rect entry = small.rects["Entry"];
        return capture && capture->window_title && find(capture->elements, "Save") && capture->focused &&
               capture->focused->frame && std::abs(capture->focused->frame->x - entry.x) <= 1 &&
               std::abs(capture->focused->frame->y - entry.y) <= 1;
    }, 30s)) << "the test window's application was not found where the window says it is: " << describe(capture)
             << "; the entry at " << small.rects["Entry"].x << "," << small.rects["Entry"].y;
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
    // A walk cut short by a late answer keeps fewer: the most any walk keeps is the figure that counts.
    std::size_t most = 0;
    ASSERT_TRUE(eventually([&] {
        capture = front_app_context(*context, still);
        if (capture) most = std::max(most, capture->elements.size());
        EXPECT_LE(most, 200u);
        return most >= 200;
    }, 30s)) << "at most " << most << " kept";
    EXPECT_EQ(most, 200u);
}


// ---- The readers while the accessibility bus or the read program misbehaves ----

std::size_t count_at(const CapturedLog &log, spdlog::level::level_enum level) {
    std::size_t n = 0;
    for (const auto &line : log.lines()) n += line.level == level;
    return n;
}

bool shows_save(const std::optional<ContextCapture> &capture) { return capture && find(capture->elements, "Save"); }

// A desktop with the test window on it, read once through the registry; the readers' own calls give
// up after the recording's 250 ms and the Jam's 1 s.
class AtspiFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display.ok()) GTEST_SKIP() << "Xvfb could not start here";
        ASSERT_TRUE(session.ok());
        wm.emplace("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"},
                   std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display.display()}});
        window.emplace(display, dir, 0);
        ASSERT_TRUE(window->ready) << "the test window did not come up";
        snapshots = platform::make_atspi_accessibility_context();
        jam_reads = platform::make_atspi_accessibility_context(kAxCallTimeout);
        // Ready once the window reads whole; a loaded machine's late answers must not decide that.
        auto patient = platform::make_atspi_accessibility_context(kSlowProgramTimeout);
        ASSERT_TRUE(eventually([&] { return shows_save(front_app_context(*patient, still)); }, 60s))
            << "the test window was never read";
        // The snapshot reader is connected before any fault (its calls then time out on a paused bus);
        // the window reader first connects during one (its connecting is then cut short).
        ASSERT_TRUE(eventually([&] { return snapshots->available(); }, 60s));
        auto found = AccessibilityBus::find();
        ASSERT_TRUE(found) << "the accessibility bus and its registry were not found";
        bus = *found;
    }

    std::optional<std::string> window_text(platform::AccessibilityContext &context, platform::Clock &clock) {
        return read_window_ax_text(context, clock, window->process.pid(), "Context test window", {0, 0, 0, 0});
    }
    std::optional<std::string> window_text() { return window_text(*jam_reads, still); }

    VirtualDisplay display{800, 600};
    SessionBus session;
    TempDir dir;
    std::optional<BackgroundProcess> wm;
    std::optional<TestWindow> window;
    std::unique_ptr<platform::AccessibilityContext> snapshots;
    std::unique_ptr<platform::AccessibilityContext> jam_reads;
    AccessibilityBus bus;
    // Walks that only the element limits or a failing bus end, however slowly a loaded machine answers.
    platform::FakeClock still;
};

TEST_F(AtspiFaults, PausedBusGivesNothingWithOneWarningUntilItResumes) {
    CapturedLog log({std::string(platform::kAccessibilityLogTarget)});
    PausedProcess paused(bus.daemon);
    auto release = [&] { paused.resume(); };
    for (int round = 0; round < 3; ++round) {
        const auto snapshot = timed([&] { return front_app_context(*snapshots, platform::system_clock()); }, 20s, release);
        ASSERT_TRUE(snapshot.in_time) << "a snapshot waited on the paused bus for " << snapshot.seconds << " s";
        EXPECT_FALSE(snapshot.value.has_value());
        const auto text = timed([&] { return window_text(); }, 20s, release);
        ASSERT_TRUE(text.in_time) << "a window read waited on the paused bus for " << text.seconds << " s";
        EXPECT_FALSE(text.value.has_value());
        std::cout << "paused bus, round " << round << ": snapshot " << snapshot.seconds << " s, window text "
                  << text.seconds << " s\n";
    }
    // One warning for each reader, however often it was asked.
    EXPECT_EQ(count_at(log, spdlog::level::warn), 2u);

    paused.resume();
    EXPECT_TRUE(eventually([&] { return shows_save(front_app_context(*snapshots, still)); }, 60s))
        << "the snapshot reader did not come back";
    EXPECT_TRUE(eventually([&] { return window_text().has_value(); }, 60s)) << "the window reader did not come back";
    EXPECT_EQ(count_at(log, spdlog::level::info), 2u) << "each reader says once that the bus answers again";
    EXPECT_EQ(count_at(log, spdlog::level::warn), 2u);
}

// Forwards to a real element; the n-th question for children, anywhere in the walk, first runs `act`.
struct Tripwire {
    int calls_left;
    std::function<void()> act;
    void tick() {
        if (--calls_left == 0) act();
    }
};
class TrippingElement final : public platform::AccessibleElement {
public:
    TrippingElement(std::unique_ptr<platform::AccessibleElement> inner, std::shared_ptr<Tripwire> trip)
        : inner_(std::move(inner)), trip_(std::move(trip)) {}
    std::string role() override { return inner_->role(); }
    std::optional<std::string> name() override { return inner_->name(); }
    std::optional<std::string> description() override { return inner_->description(); }
    std::optional<std::string> text() override { return inner_->text(); }
    std::optional<Rect> frame() override { return inner_->frame(); }
    bool focused() override { return inner_->focused(); }
    bool active() override { return inner_->active(); }
    bool multi_line() override { return inner_->multi_line(); }
    bool web_document() override { return inner_->web_document(); }
    std::optional<std::string> document_url() override { return inner_->document_url(); }
    std::vector<std::unique_ptr<platform::AccessibleElement>> children() override {
        trip_->tick();
        return wrap_all(inner_->children(), trip_);
    }
    static std::vector<std::unique_ptr<platform::AccessibleElement>>
    wrap_all(std::vector<std::unique_ptr<platform::AccessibleElement>> elements, const std::shared_ptr<Tripwire> &trip) {
        for (auto &element : elements) element = std::make_unique<TrippingElement>(std::move(element), trip);
        return elements;
    }

private:
    std::unique_ptr<platform::AccessibleElement> inner_;
    std::shared_ptr<Tripwire> trip_;
};
class TrippingContext final : public platform::AccessibilityContext {
public:
    TrippingContext(platform::AccessibilityContext &inner, std::shared_ptr<Tripwire> trip)
        : inner_(inner), trip_(std::move(trip)) {}
    bool available() override { return inner_.available(); }
    std::optional<platform::FrontApp> front_app() override { return inner_.front_app(); }
    std::unique_ptr<platform::AccessibleElement> element_at_pointer() override { return inner_.element_at_pointer(); }
    std::vector<std::unique_ptr<platform::AccessibleElement>> application_windows(std::int32_t pid) override {
        return TrippingElement::wrap_all(inner_.application_windows(pid), trip_);
    }

private:
    platform::AccessibilityContext &inner_;
    std::shared_ptr<Tripwire> trip_;
};

std::size_t label_lines(const std::string &text) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) n += line.size() > 1 && line[0] == 'L' && std::isdigit(line[1]);
    return n;
}

TEST_F(AtspiFaults, BusKilledMidWalkEndsTheWalkAndANewBusIsFound) {
    // A window of 2,000 labels, walked on a clock that stands still: only the element limit or a
    // failing bus ends the walk.
    window->process.stop(SIGTERM);
    window.emplace(display, dir, 2000);
    ASSERT_TRUE(window->ready);
    std::optional<std::string> whole;
    ASSERT_TRUE(eventually([&] { return (whole = window_text(*jam_reads, still)) && label_lines(*whole) == 2000; }, 60s))
        << "the large window was never read whole";

    auto trip = std::make_shared<Tripwire>(Tripwire{40, [&] { kill(bus.daemon, SIGKILL); }});
    TrippingContext tripping(*jam_reads, trip);
    const auto cut = timed([&] { return window_text(tripping, still); }, 20s);
    ASSERT_TRUE(cut.in_time) << "the walk went on for " << cut.seconds << " s after the bus was killed";
    ASSERT_LE(trip->calls_left, 0) << "the walk never reached the point where the bus is killed";
    EXPECT_LT(cut.value ? label_lines(*cut.value) : 0, 2000u) << "the walk read on after the bus was killed";
    std::cout << "bus killed mid-walk: the walk ended after " << cut.seconds << " s with "
              << (cut.value ? label_lines(*cut.value) : 0) << " labels\n";
    const auto after = timed([&] { return front_app_context(*snapshots, platform::system_clock()); }, 20s);
    EXPECT_TRUE(after.in_time) << "a snapshot after the kill took " << after.seconds << " s";

    // The session bus starts a new accessibility bus when asked; a program started now is read there.
    window->process.stop(SIGTERM);
    window.emplace(display, dir, 0);
    ASSERT_TRUE(window->ready);
    EXPECT_TRUE(eventually([&] { return shows_save(front_app_context(*snapshots, still)); }, 60s))
        << "the snapshot reader did not find the new bus";
    EXPECT_TRUE(eventually([&] { return window_text().has_value(); }, 60s)) << "the window reader did not find the new bus";
}

TEST_F(AtspiFaults, ProgramThatNeverAnswersCostsOnlyItsTimeOuts) {
    CapturedLog log({std::string(platform::kAccessibilityLogTarget)});
    PausedProcess paused(window->process.pid());
    auto release = [&] { paused.resume(); };
    const auto snapshot = timed([&] { return front_app_context(*snapshots, platform::system_clock()); }, 20s, release);
    ASSERT_TRUE(snapshot.in_time) << "a snapshot waited on the stopped program for " << snapshot.seconds << " s";
    EXPECT_FALSE(snapshot.value && !snapshot.value->elements.empty()) << "elements read from a stopped program";
    const auto text = timed([&] { return window_text(); }, 20s, release);
    ASSERT_TRUE(text.in_time) << "a window read waited on the stopped program for " << text.seconds << " s";
    EXPECT_FALSE(text.value.has_value());
    std::cout << "stopped program: snapshot " << snapshot.seconds << " s, window text " << text.seconds << " s\n";
    EXPECT_TRUE(snapshots->available()) << "the bus itself still answers";
    EXPECT_TRUE(log.lines().empty()) << "a silent program is not the bus going away";

    paused.resume();
    EXPECT_TRUE(eventually([&] { return shows_save(front_app_context(*snapshots, still)); }, 60s));
    EXPECT_TRUE(eventually([&] { return window_text().has_value(); }, 60s));
}

// No desktop at all: each reader says so once and gives nothing, at once.
TEST(AtspiWithoutBus, GivesNothingWithOneWarning) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> env;
    };
    const std::vector<Case> cases = {
        {"no session bus",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolva-no-bus"}, {"AT_SPI_BUS_ADDRESS", nullptr}}},
        {"an accessibility bus address that leads nowhere", {{"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/tolva-no-a11y"}}},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto &[name, value] : c.env) {
            const char *old = getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        CapturedLog log({std::string(platform::kAccessibilityLogTarget)});
        auto context = platform::make_atspi_accessibility_context(kAxCallTimeout);
        for (int round = 0; round < 3; ++round) {
            const auto snapshot = timed([&] { return front_app_context(*context, platform::system_clock()); }, 20s);
            ASSERT_TRUE(snapshot.in_time) << c.what;
            EXPECT_FALSE(snapshot.value.has_value()) << c.what;
            const auto text = timed(
                [&] { return read_window_ax_text(*context, platform::system_clock(), getpid(), "Doc", {0, 0, 10, 10}); },
                20s);
            ASSERT_TRUE(text.in_time) << c.what;
            EXPECT_FALSE(text.value.has_value()) << c.what;
        }
        EXPECT_EQ(count_at(log, spdlog::level::warn), 1u) << c.what;
        for (const auto &[name, value] : saved)
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
    }
}

} // namespace
} // namespace tolva::test
