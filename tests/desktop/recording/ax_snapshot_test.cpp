// The accessibility context track: boxes in thousandths of the captured area, labels, page
// addresses, the snapshot and its wire form, the walk of a fake tree within its limits, and the post
// beside the frame.
#include "recording/ax_snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "captured_log.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_clock.h"
#include "recording/capture.h"
#include "recording/recording.h"
#include "stand_in_service.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using platform::FakeAccessible;
using platform::Rect;
using Box = std::array<std::int32_t, 4>;

// Puts the label first, since it is what the cases vary most, and reorders the arguments into
// RawElement's frame, role, label. The frame stays optional so that a case can pass std::nullopt
// for a widget without a box.
RawElement raw(std::string label, std::optional<Rect> frame, std::string role = "push button") {
    return RawElement{frame, std::move(role), std::move(label)};
}

// A box lists top, left, bottom, right, so y comes before x. Worked case "partly outside": the
// frame spans x 50 to 200 and y 25 to 100, and clipping to the area leaves x 100 to 200 and y 50
// to 100. Relative to the area's origin that is 100 of 1000 across and 50 of 500 down, 100
// thousandths on both axes. An element whose clipped or rounded box has no width or height gives
// no result.
TEST(AxElementTest, BoxesAreThousandthsOfTheVisiblePart) {
    const Rect area{100, 50, 1000, 500};
    const double nan = std::nan("");
    struct Case {
        const char *name;
        RawElement element;
        Rect area;
        std::optional<Box> box;
    } cases[] = {
        {"the whole area", raw("All", Rect{100, 50, 1000, 500}), area, Box{0, 0, 1000, 1000}},
        {"larger than the area", raw("All", Rect{0, 0, 5000, 5000}), area, Box{0, 0, 1000, 1000}},
        {"partly outside keeps the visible part", raw("Edge", Rect{50, 25, 150, 75}), area, Box{0, 0, 100, 100}},
        {"wholly outside", raw("Away", Rect{1200, 60, 10, 10}), area, std::nullopt},
        {"touching the edge only", raw("Touch", Rect{1100, 60, 10, 10}), area, std::nullopt},
        // 0.5 -> 1 and 1.5 -> 2, 2.5 -> 3: never to the even neighbour.
        {"halves round away from zero", raw("Half", Rect{1, 3, 2, 2}), Rect{0, 0, 2000, 2000}, Box{2, 1, 3, 2}},
        {"collapsed by rounding", raw("Thin", Rect{0, 0, 0.4, 10}), Rect{0, 0, 2000, 2000}, std::nullopt},
        {"no frame", raw("None", std::nullopt), area, std::nullopt},
        {"not a number", raw("NaN", Rect{nan, 60, 10, 10}), area, std::nullopt},
        {"blank label", raw(" \n\t", Rect{100, 50, 10, 10}), area, std::nullopt},
        {"empty area", raw("All", Rect{100, 50, 10, 10}), Rect{100, 50, 0, 500}, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto element = to_ax_element(c.element, c.area);
        // Has to be an ASSERT: it ends the test on a mismatch, before *c.box could be read from an
        // empty optional. The cases after the failing one are then not run.
        ASSERT_EQ(element.has_value(), c.box.has_value()) << c.name;
        if (element) {
            EXPECT_EQ(element->bbox, *c.box) << c.name;
        }
    }
}

TEST(AxElementTest, LabelsAndRolesAreCleanedAndCut) {
    const Rect area{0, 0, 100, 100};
    auto element = to_ax_element(raw("  Save \n  draft\t", Rect{0, 0, 10, 10}, " push\u0007button "), area);
    ASSERT_TRUE(element);
    EXPECT_EQ(element->label, "Save draft");
    EXPECT_EQ(element->role, std::optional<std::string>("push button"));
    // Both strings are over their limits here, 400 against 300 for the label and 70 against 60 for
    // the role. The element is still returned, because too long a text is cut and does not reject
    // the element.
    EXPECT_EQ(to_ax_element(raw(std::string(400, 'x'), Rect{0, 0, 10, 10}, std::string(70, 'r')), area)->label.size(), 300u);
    EXPECT_EQ(to_ax_element(raw("x", Rect{0, 0, 10, 10}, std::string(70, 'r')), area)->role->size(), 60u);
    // A blank role becomes null and the element is kept, unlike a blank label, which drops the
    // whole element in the box cases above.
    EXPECT_EQ(to_ax_element(raw("x", Rect{0, 0, 10, 10}, "  "), area)->role, std::nullopt);
}

TEST(CleanTextTest, ControlsSpacesAndCharacterLimits) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"  two\nwords  ", 300, "two words"},
        {"a\u0085b\u00A0c\u2003d", 300, "a b c d"}, // C1 control, no-break and em spaces
        {"tab\there\x01x\x7f" "y", 300, "tab here x y"},
        {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"}, // characters, not bytes
        {"   ", 10, ""},
        {"abcdef", 0, ""},
    };
    for (const auto &c : cases) EXPECT_EQ(clean_text(c.in, c.limit), c.out) << c.in;
}

TEST(SanitizePageUrlTest, OnlySchemeHostAndPathOfWebAddresses) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"https://user:pw@example.com/a/b?q=1#frag", "https://example.com/a/b"},
        {"  HTTPS://Example.com/Path  ", "https://Example.com/Path"},
        {"http://example.com", "http://example.com"},
        {"http://a@b@example.com#x", "http://example.com"},
        {"https://example.com/p@q/r", "https://example.com/p@q/r"}, // an @ in the path stays
        {"https://example.com?x=1", "https://example.com"},
        {"file:///home/me/notes.txt", std::nullopt},
        {"ftp://example.com/", std::nullopt},
        {"example.com/page", std::nullopt},
        {"https://?q", std::nullopt},
        {"https://" + std::string(3000, 'a'), "https://" + std::string(1992, 'a')},
    };
    for (const auto &c : cases) EXPECT_EQ(sanitize_page_url(c.in), c.out) << c.in;
}

// The label falls through to the next source when the current one is blank, not just when it is
// absent. Text is the last choice and counts up to 120 characters; at 121 the label is empty,
// because a long text is content of the widget and not a name for it.
TEST(ReadRawElementTest, LabelIsNameThenDescriptionThenAShortText) {
    struct Case {
        const char *name;
        FakeAccessible node;
        std::string label;
    } cases[] = {
        {"name first", {.name = "Name", .description = "Desc", .text = "Text"}, "Name"},
        {"blank name gives way", {.name = "  ", .description = "Desc"}, "Desc"},
        {"text of 120 characters", {.text = std::string(120, 't')}, std::string(120, 't')},
        {"text of 121 characters is dropped, not cut", {.text = std::string(121, 't')}, ""},
        {"nothing", {}, ""},
    };
    platform::FakeAccessibilityContext context;
    for (const auto &c : cases) {
        // A fresh application with a single child per case keeps an earlier node from being read.
        // The node is reached through front_app() and children(), the same interface the walk
        // uses, and not directly through the fake's fields.
        context.application = std::make_shared<FakeAccessible>();
        context.application->children = {std::make_shared<FakeAccessible>(c.node)};
        auto app = context.front_app();
        auto children = app->application->children();
        EXPECT_EQ(read_raw_element(*children[0]).label, c.label) << c.name;
    }
}

// Sets the app and bundle id in every capture and leaves title, address, focused and hovered
// elements unset. A test that expects no snapshot thereby shows that these two fields alone are
// not enough.
ContextCapture capture_of(std::vector<RawElement> elements) {
    ContextCapture capture;
    capture.app = "Editor";
    capture.bundle_id = "Gedit";
    capture.elements = std::move(elements);
    return capture;
}

TEST(BuildSnapshotTest, DuplicatesOnceAndAppAloneIsNoSnapshot) {
    const Rect area{0, 0, 1000, 1000};
    // The area is 1000 by 1000 at the origin, so thousandths equal screen units. " OK " is cleaned
    // to "OK" with the same box and role and counts as a duplicate. The third is one unit taller,
    // ending at 20 + 41 = 61 instead of 60, and stays. "Away" lies outside, which leaves two.
    auto capture = capture_of({raw("OK", Rect{10, 20, 30, 40}), raw(" OK ", Rect{10, 20, 30, 40}),
                               raw("OK", Rect{10, 20, 30, 41}), raw("Away", Rect{2000, 0, 5, 5})});
    const auto snapshot = build_snapshot(capture, area);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->elements.size(), 2u);
    EXPECT_EQ(snapshot->elements[1].bbox, (Box{20, 10, 61, 40}));

    // The element falls outside the area and is dropped first, so the emptiness check has to look
    // at the converted elements and not at the raw ones.
    EXPECT_FALSE(build_snapshot(capture_of({raw("Away", Rect{2000, 0, 5, 5})}), area)) << "app and bundle id only";
    auto titled = capture_of({});
    titled.window_title = "  ";
    EXPECT_FALSE(build_snapshot(titled, area)) << "a blank title is no title";
    titled.url = "file:///tmp/x";
    EXPECT_FALSE(build_snapshot(titled, area)) << "a file address is no address";
    titled.url = "https://example.com/x?secret=1";
    // The query is removed from the address, and what remains is enough for a snapshot without a
    // title or any element.
    ASSERT_TRUE(build_snapshot(titled, area));
    EXPECT_EQ(build_snapshot(titled, area)->url, std::optional<std::string>("https://example.com/x"));

    // The labels and boxes all differ, so it is the limit of 200 that shortens the list and not
    // the removal of duplicates.
    std::vector<RawElement> many;
    for (int i = 0; i < 300; ++i) many.push_back(raw("E" + std::to_string(i), Rect{double(i), 0, 1, 1}));
    EXPECT_EQ(build_snapshot(capture_of(many), area)->elements.size(), 200u);
}

// Compares the exact text, so a renamed key, a changed order or a null field left out fails the
// test. The empty role and the reset bundle id are both written as null. The focused element goes
// through the same conversion as the listed ones: y 500 to 1000 and x 0 to 1000 give
// [500,0,1000,1000].
TEST(BuildSnapshotTest, WireFormKeysInByteOrderAndNulls) {
    ContextCapture capture = capture_of({raw("OK", Rect{0, 0, 500, 500}, "")});
    capture.bundle_id.reset();
    capture.focused = raw("Field", Rect{0, 500, 1000, 500}, "entry");
    const auto snapshot = build_snapshot(capture, Rect{0, 0, 1000, 1000});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot_json(*snapshot).dump(),
              R"({"app":"Editor","bundleId":null,"elements":[{"bbox":[0,0,500,500],"label":"OK","role":null}],)"
              R"("focused":{"bbox":[500,0,1000,1000],"label":"Field","role":"entry"},"hovered":null,"url":null,)"
              R"("windowTitle":null})");
}

// An app with one active window of labelled widgets, one of them focused, and a web page.
struct FakeApp {
    // The inactive window is added first, so code that took the first window instead of the active
    // one would read the wrong title. The context holds a pointer to this object's own clock; a
    // copied or moved FakeApp would still point at the clock of the old one.
    FakeApp() {
        context.app_name = "Editor";
        context.class_name = "Gedit";
        context.clock = &clock;
        context.application = std::make_shared<FakeAccessible>(FakeAccessible{.role = "application", .name = "gedit"});
        context.application->add({.role = "frame", .name = "Other window", .frame = Rect{0, 0, 50, 50}});
        window = context.application->add(
            {.role = "frame", .name = "Notes - Editor", .frame = Rect{0, 0, 800, 600}, .active = true});
    }
    platform::FakeClock clock;
    platform::FakeAccessibilityContext context;
    std::shared_ptr<FakeAccessible> window;
};

// The nameless panel yields no element, yet its children are still visited. "no box" has a label
// but no frame and is left out, and the entry without a name gets its label from its text. The
// order of the labels is depth first, parents before children.
TEST(FrontAppContextTest, ReadsTitleFocusPageAndLabelledElements) {
    FakeApp app;
    auto panel = app.window->add({.role = "panel", .frame = Rect{0, 0, 800, 600}});
    panel->add({.role = "push button", .name = "Save", .frame = Rect{10, 10, 80, 30}});
    panel->add({.role = "entry", .text = "draft", .frame = Rect{10, 50, 200, 30}, .focused = true});
    panel->add({.role = "label", .name = "no box"});
    auto page = panel->add({.role = "document web", .name = "Docs", .document_url = "https://docs.example/x",
                            .frame = Rect{0, 100, 800, 500}, .web_document = true});
    page->add({.role = "document web", .document_url = "https://inner.example/"});
    // A separate node that is not in the tree, so the hovered element must come from the pointer
    // lookup and not from the walk.
    app.context.at_pointer = std::make_shared<FakeAccessible>(FakeAccessible{.role = "push button", .name = "Save",
                                                                             .frame = Rect{10, 10, 80, 30}});

    const auto capture = front_app_context(app.context, app.clock);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->app, std::optional<std::string>("Editor"));
    EXPECT_EQ(capture->bundle_id, std::optional<std::string>("Gedit"));
    EXPECT_EQ(capture->window_title, std::optional<std::string>("Notes - Editor"));
    EXPECT_EQ(capture->url, std::optional<std::string>("https://docs.example/x")) << "the first web document's";
    ASSERT_TRUE(capture->focused);
    EXPECT_EQ(capture->focused->label, "draft");
    ASSERT_TRUE(capture->hovered);
    EXPECT_EQ(capture->hovered->label, "Save");
    std::vector<std::string> labels;
    for (const auto &e : capture->elements) labels.push_back(e.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Notes - Editor", "Save", "draft", "Docs"})) << "walk order";
}

// A missing registry or front app gives no capture at all. A front app without an active window
// still gives one, with the app's name but no title and no elements. Each state is restored before
// the next one is set, so that one cause is tested at a time.
TEST(FrontAppContextTest, NothingWithoutRegistryOrFrontAppAndNoWalkWithoutActiveWindow) {
    FakeApp app;
    app.context.registry = false;
    EXPECT_FALSE(front_app_context(app.context, app.clock));
    app.context.registry = true;
    auto application = app.context.application;
    app.context.application = nullptr;
    EXPECT_FALSE(front_app_context(app.context, app.clock));
    app.context.application = application;
    app.window->active = false;
    const auto capture = front_app_context(app.context, app.clock);
    ASSERT_TRUE(capture);
    EXPECT_EQ(capture->app, std::optional<std::string>("Editor"));
    EXPECT_FALSE(capture->window_title);
    EXPECT_TRUE(capture->elements.empty());
}

// The cases are built so that a different limit ends the walk in each. In the timed case 133 reads
// take 399 ms, which is not yet over 400, so a 134th is made and brings the total to 402. One of
// those reads is the window, which leaves 133 labelled widgets.
TEST(FrontAppContextTest, TheWalkStopsAtEachOfItsLimits) {
    struct Case {
        const char *name;
        int widgets;
        bool labelled;
        std::chrono::milliseconds cost;
        std::size_t kept;
        int examined;
    } cases[] = {
        // The window itself (unlabelled here) is the first element examined.
        {"200 kept", 2000, true, 0ms, 200, 201},
        {"1,500 examined", 2000, false, 0ms, 0, 1500},
        // Each read takes 3 ms: the walk stops once more than 400 ms have passed.
        {"400 ms", 2000, true, 3ms, 133, 134},
    };
    for (const auto &c : cases) {
        FakeApp app;
        // Without its name the window is examined but not kept, so `kept` counts widgets alone.
        app.window->name.reset();
        for (int i = 0; i < c.widgets; ++i) {
            // Places 800 widgets to a row, each one unit square. The last, number 1999, is at x
            // 399 and y 2, so they all lie inside the window and none overlap.
            FakeAccessible widget{.role = "label", .frame = Rect{double(i % 800), double(i / 800), 1, 1}};
            if (c.labelled) widget.name = "W" + std::to_string(i);
            app.window->children.push_back(std::make_shared<FakeAccessible>(widget));
        }
        // The context and the walk share app.clock, so the cost of the reads shows up in the time
        // the walk measures and the test needs no real waiting.
        app.context.read_cost = c.cost;
        const auto capture = front_app_context(app.context, app.clock);
        ASSERT_TRUE(capture) << c.name;
        EXPECT_EQ(capture->elements.size(), c.kept) << c.name;
        // Less the one read of the application's windows before the walk.
        EXPECT_EQ(app.context.examined() - 1, c.examined) << c.name;
    }
}

struct AxPostTest : ::testing::Test {
    AxPostTest() {
        rec->id = "abcdefghijkl";
        rec->api = new_api_client(service.origin(), std::string("tok"));
        rec->relay.owner = std::make_shared<RelayOwnerSlot>();
        rec->relay.owner->owner = "owner-1";
        rec->capture_shared = std::make_shared<CaptureShared>();
        app.window->add({.role = "push button", .name = "Save", .frame = Rect{0, 0, 400, 300}});
    }
    test::StandInService service;
    FakeApp app;
    std::shared_ptr<ActiveRecording> rec = std::make_shared<ActiveRecording>();
};

TEST_F(AxPostTest, PostedBesideTheFrameWithTheReasonEncoded) {
    const std::string path = "/api/recordings/abcdefghijkl/frames/ax";
    service.on("POST", path, test::ServiceReply{.status = 204});
    // Without a capture area there is nothing to measure boxes against, so the call returns
    // without posting.
    record_ax_snapshot(rec, 1500, "post_change", app.context, app.clock);
    EXPECT_TRUE(service.requests_to(path).empty()) << "no capture area yet";

    rec->capture_shared->set_capture_area(Rect{0, 0, 800, 600}, 600);
    // The reason holds a space, an ampersand and an equals sign. Unencoded, it would add a second
    // tMs parameter to the query. The request is checked straight after the call, which relies on
    // the post being complete when record_ax_snapshot returns.
    record_ax_snapshot(rec, 1500, "a b&tMs=1", app.context, app.clock);
    auto sent = service.requests_to(path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "tMs=1500&reason=a%20b%26tMs%3D1");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("x-tolva-relay-owner"), "owner-1");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["windowTitle"], "Notes - Editor");
    EXPECT_EQ(body["elements"].size(), 2u);
}

TEST_F(AxPostTest, AFailedPostLogsOneWarning) {
    // Must exist before the post, or the warning would be missed.
    test::CapturedLog log({std::string(kSessionTarget)});
    rec->capture_shared->set_capture_area(Rect{0, 0, 800, 600}, 600);
    service.on("POST", "/api/recordings/abcdefghijkl/frames/ax", test::ServiceReply{.status = 404});
    record_ax_snapshot(rec, 1500, "baseline", app.context, app.clock);
    // One request shows that a refused post is not tried again. The failure stays in the log,
    // where the line names the frame's time and the status; the caller gets no error.
    EXPECT_EQ(service.requests_to("/api/recordings/abcdefghijkl/frames/ax").size(), 1u);
    EXPECT_EQ(log.count("[tolva/frames] ax 1500: The server answered 404."), 1u);
}

} // namespace
} // namespace tolva
