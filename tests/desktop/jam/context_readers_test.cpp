// The readers of the picked window's text on fakes: the accessibility walk's rules and limits, the
// choice among readers, the caches and the preparation of apps that build their tree on request.
#include <gtest/gtest.h>

#include <string>

#include "captured_log.h"
#include "jam/context_readers.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_clock.h"
#include "platform/fakes/fake_text_recognizer.h"
#include "platform/fakes/fake_tool_runner.h"
#include "recording/capture.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using platform::FakeAccessible;
using platform::Rect;
using test::CapturedLog;

constexpr std::int32_t kPid = 4242;
// Equals the default frame of FakeApp::window, so a window added without a frame matches the
// picked one by position, and by title too when it is called "Doc".
const jam::ScreenFrame kPicked{100, 50, 800, 600};

// Gives n copies of the word with one space between them and an empty string for n = 0, so a test
// can state an exact word count for a reader.
std::string words(std::size_t n, std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(word);
    return out;
}

FakeAccessible label(std::string text) { return FakeAccessible{.role = "label", .name = std::move(text)}; }

// The application element is shared with ax.applications under kPid, so windows and children added
// after construction are still found by read().
struct FakeApp {
    platform::FakeAccessibilityContext ax;
    platform::FakeClock clock;
    std::shared_ptr<FakeAccessible> app = std::make_shared<FakeAccessible>(FakeAccessible{.role = "application"});

    FakeApp() { ax.applications[kPid] = app; }
    // Returns the added element so that the caller can hang its content below it; the tree is
    // built top down.
    std::shared_ptr<FakeAccessible> window(std::string title, Rect frame = {100, 50, 800, 600}) {
        return app->add(FakeAccessible{.role = "frame", .name = std::move(title), .frame = frame});
    }
    std::optional<std::string> read(std::string_view title = "Doc") {
        return read_window_ax_text(ax, clock, kPid, title, kPicked);
    }
};

// The expected string fixes both the depth-first order and the filter: panel and filler give no
// text of their own, yet their children are still walked.
TEST(WindowAxText, TextRolesInDocumentOrderAndNeverAPassword) {
    FakeApp fake;
    auto window = fake.window("Doc");
    auto panel = window->add(FakeAccessible{.role = "panel", .name = "Panel names are not text"});
    panel->add(FakeAccessible{.role = "heading", .name = "Heading"});
    auto nested = panel->add(FakeAccessible{.role = "filler"});
    nested->add(label("Deep label"));
    // The carriage return and the line feed each count as a break, so "\r\n" leaves an empty line
    // in the result. The description follows the text as a line of its own.
    panel->add(FakeAccessible{.role = "text", .description = "notes", .text = "Line one\r\nLine two", .multi_line = true});
    // Neither the name nor the content of this element may appear in the expected string, although
    // both are set.
    panel->add(FakeAccessible{.role = "password text", .name = "Password", .text = "hunter2"});
    panel->add(FakeAccessible{.role = "push button", .name = "Send", .description = "Sends the form"});
    window->add(label("After the panel"));
    EXPECT_EQ(fake.read(), "Heading\nDeep label\nLine one\n\nLine two\nnotes\nSend\nSends the form\nAfter the panel");
}

TEST(WindowAxText, WindowChoiceAndAbsence) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, Rect>> windows;
        std::string title;
        std::optional<std::string> text;
    };
    // The frame tolerance is 4 points: moved3 still matches kPicked by position, while moved5 is
    // out of range and has to be found by its title.
    const Rect same{100, 50, 800, 600}, moved3{103, 53, 800, 600}, moved5{105, 50, 800, 600}, away{0, 0, 300, 200};
    const Case cases[] = {
        {"moved by 3 points", {{"Other", away}, {"Mine", moved3}}, "Doc", "Mine"},
        {"moved by 5 points: by title", {{"Doc", moved5}, {"Other", away}}, "Doc", "Doc"},
        {"two same-frame windows, neither titled so", {{"A", same}, {"B", same}}, "Doc", std::nullopt},
        {"two same-frame windows, one titled so", {{"A", same}, {"Doc", same}}, "Doc", "Doc"},
        {"the only window, empty title", {{"Lonely", away}}, "", "Lonely"},
        {"no windows", {}, "Doc", std::nullopt},
    };
    for (const auto &c : cases) {
        FakeApp fake;
        // Each window holds one label equal to its own title, so the text that comes back tells
        // which window was chosen.
        for (const auto &[title, frame] : c.windows) fake.window(title, frame)->add(label(title));
        EXPECT_EQ(fake.read(c.title), c.text) << c.what;
    }
    FakeApp fake;
    fake.window("Doc")->add(label("text"));
    // The tree itself is readable here, so the missing registry is the one thing that can make the
    // result absent.
    fake.ax.registry = false;
    EXPECT_EQ(fake.read(), std::nullopt) << "no registry";
    fake.ax.registry = true;
    EXPECT_EQ(read_window_ax_text(fake.ax, fake.clock, kPid + 1, "Doc", kPicked), std::nullopt) << "unknown process";
    FakeApp empty;
    // The form feed is dropped and the spaces are trimmed, which leaves nothing; the reader then
    // reports absence instead of an empty string.
    empty.window("Doc")->add(FakeAccessible{.role = "label", .name = "  \f "});
    EXPECT_EQ(empty.read(), std::nullopt) << "only blank text";
}

TEST(WindowAxText, ElementLimit) {
    FakeApp fake;
    auto window = fake.window("Doc");
    // More labels than the walk may visit: the window takes one of the 5,000 places, so 4,999
    // labels remain, L0 to L4998.
    for (int i = 0; i < 6000; ++i) window->add(label("L" + std::to_string(i)));
    const auto text = fake.read();
    ASSERT_TRUE(text);
    // The window itself is the first of the 5,000 elements visited.
    EXPECT_TRUE(text->ends_with("\nL4998")) << text->substr(text->size() - 20);
    EXPECT_TRUE(text->starts_with("L0\nL1\n"));
    // Every label is a single word, so the word count is also the number of labels read.
    EXPECT_EQ(jam::count_words(*text), 4999u);
}

TEST(WindowAxText, TimeLimit) {
    FakeApp fake;
    // Ties the cost of reads to the clock that the walk checks, so the time limit is reached
    // without real waiting.
    fake.ax.clock = &fake.clock;
    fake.ax.read_cost = 100ms; // each children read
    auto window = fake.window("Doc");
    auto at = window;
    // Builds one chain instead of siblings: every level needs a further children read, and so a
    // further 100 ms, before it can be reached.
    for (int i = 0; i < 50; ++i) at = at->add(label("Level " + std::to_string(i)));
    const auto text = fake.read();
    ASSERT_TRUE(text);
    // Level k is taken at (k + 1) x 100 ms: level 18 at 1,900 ms is the last one before 2,000 ms.
    EXPECT_TRUE(text->ends_with("\nLevel 18")) << *text;
    // The window and levels 0 to 18 make 20.
    EXPECT_EQ(fake.ax.examined(), 20);
}

TEST(WindowAxText, CharacterLimitStopsAfterTheElement) {
    FakeApp fake;
    auto window = fake.window("Doc");
    window->add(label(std::string(150'000, 'a')));
    auto big = window->add(FakeAccessible{.role = "label", .name = std::string(60'000, 'b')});
    big->add(label("child of the element that filled the walk"));
    window->add(label("sibling after it"));
    const auto text = fake.read();
    ASSERT_TRUE(text);
    // 150,000 characters, one line break and the first 49,999 characters of the second label make
    // exactly 200,000.
    EXPECT_EQ(jam::count_chars(*text), 200'000u);
    EXPECT_EQ(text->find("child"), std::string::npos);
    EXPECT_EQ(text->find("sibling"), std::string::npos);
}

// The readers around a fake app whose window text has `ax_words` words.
struct Readers {
    // With ax_words = 0 the window stays without children, so the accessibility reader finds
    // nothing and recognition decides the result. Without with_tool no script can run.
    explicit Readers(std::size_t ax_words, bool with_tool = false) {
        auto window = fake.window("Doc");
        if (ax_words) window->add(label(words(ax_words, "ax")));
        std::optional<ContextReaders::ScriptTool> tool;
        if (with_tool) tool = ContextReaders::ScriptTool{&runner, "/opt/tool"};
        // Built last because it takes the addresses of members of this object; for that reason a
        // Readers must stay where it was constructed.
        readers.emplace(&fake.ax, &recognizer, tool, fake.clock);
        slot->latest_frame = frame(1920, 1080);
    }
    // Four bytes per pixel without row padding, all 255. The cast comes before the multiplication
    // so that the buffer size is computed in size_t.
    static platform::FramePtr frame(int width, int height) {
        auto f = std::make_shared<platform::Frame>();
        f->width = width;
        f->height = height;
        f->stride = width * 4;
        f->bgra.assign(static_cast<std::size_t>(f->stride) * height, 255);
        return f;
    }
    // The slot is shared, so a frame put into it later is seen by the next read. The default app
    // has no script, which leaves accessibility and recognition as the readers.
    ContextRequest request(std::string app = "gedit", std::uint32_t window_id = 7) {
        return ContextRequest{app, "Doc", slot, kPicked, window_id, kPid};
    }
    FakeApp fake;
    platform::FakeTextRecognizer recognizer;
    platform::FakeToolRunner runner;
    std::shared_ptr<CaptureShared> slot = std::make_shared<CaptureShared>();
    // Optional so that it can be filled in the constructor body, and declared last so that it is
    // destroyed before the fakes it points to.
    std::optional<ContextReaders> readers;
};

TEST(ReadAppContext, RecognitionOnlyWhenTheOthersFoundLittle) {
    Readers many(25);
    many.recognizer.lines = std::vector<platform::RecognizedLine>{{10, 10, 100, 20, words(90, "ocr")}};
    auto context = many.readers->read_app_context(many.request());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source, jam::ContextSource::Ax);
    // The source alone would not prove this, because 25 accessibility words win over 90 recognised
    // ones anyway; the call count shows that recognition was skipped.
    EXPECT_EQ(many.recognizer.calls, 0) << "25 accessibility words: no recognition";

    Readers few(15);
    // Given in the wrong order on purpose. Here y counts pixels downwards, so 100 comes before
    // 700. The two lines give 16 words, just more than the 15 from accessibility.
    few.recognizer.lines = std::vector<platform::RecognizedLine>{
        {500, 700, 100, 20, words(8, "below")}, {100, 100, 100, 20, words(8, "above")}};
    CapturedLog log({std::string(kContextReadersTarget)});
    context = few.readers->read_app_context(few.request());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source, jam::ContextSource::Ocr);
    EXPECT_EQ(context->text, words(8, "above") + "\n" + words(8, "below")) << "lines top to bottom";
    EXPECT_EQ(few.recognizer.calls, 1);
    EXPECT_EQ(few.recognizer.last_width, 1920u) << "a 1920 x 1080 frame is read as it is";
    EXPECT_EQ(log.count("[tolva/jam] read 16 words from the picture (OCR) in"), 1u);
    EXPECT_EQ(log.count("[tolva/jam] window text from ocr"), 1u);
}

TEST(ReadAppContext, PictureScaledToItsLongestSide) {
    Readers readers(0);
    // Twice the 2,560 limit on the longest side: the width is halved to 2,560 and the height
    // follows from 1,440 to 720, which keeps the proportions.
    readers.slot->latest_frame = Readers::frame(5120, 1440);
    readers.recognizer.lines = std::vector<platform::RecognizedLine>{{0, 0, 10, 10, "x"}};
    (void)readers.readers->read_app_context(readers.request());
    EXPECT_EQ(readers.recognizer.last_width, 2560u);
    EXPECT_EQ(readers.recognizer.last_height, 720u);
}

TEST(ReadAppContext, RecognitionCachedForTenSecondsAndForgotten) {
    Readers readers(0);
    readers.slot->latest_frame = nullptr;
    readers.recognizer.lines = std::vector<platform::RecognizedLine>{{0, 0, 10, 10, "seen"}};
    EXPECT_EQ(readers.readers->read_app_context(readers.request()), std::nullopt) << "no captured frame";
    readers.slot->latest_frame = Readers::frame(640, 480);
    // The frame has arrived, but the absent result was stored at time 0 and holds for 10,000 ms,
    // so at 9,999 ms the recognizer is still not asked.
    readers.fake.clock.advance(9999ms);
    EXPECT_EQ(readers.readers->read_app_context(readers.request()), std::nullopt) << "the absence is cached";
    EXPECT_EQ(readers.recognizer.calls, 0);
    readers.fake.clock.advance(1ms);
    auto context = readers.readers->read_app_context(readers.request());
    ASSERT_TRUE(context) << "after 10 s the frame is read";
    EXPECT_EQ(context->text, "seen");
    EXPECT_EQ(readers.recognizer.calls, 1);

    readers.recognizer.lines = std::vector<platform::RecognizedLine>{{0, 0, 10, 10, "changed"}};
    EXPECT_EQ(readers.readers->read_app_context(readers.request())->text, "seen");
    EXPECT_EQ(readers.readers->read_app_context(readers.request("gedit", 8))->text, "changed") << "per window";
    // Window 7 still holds "seen" for its 10 seconds; dropping the entry forces a new recognition,
    // the third after the first read and the one for window 8.
    readers.readers->forget_window_context(7);
    EXPECT_EQ(readers.readers->read_app_context(readers.request())->text, "changed");
    EXPECT_EQ(readers.recognizer.calls, 3);

    readers.recognizer.lines = std::nullopt;
    // Lets the entry of window 7 expire. The failed recognition must then give absence, not the
    // older "changed".
    readers.fake.clock.advance(10s);
    EXPECT_EQ(readers.readers->read_app_context(readers.request()), std::nullopt) << "a failed recognition";
}

TEST(ReadAppContext, ScriptRunsOnlyWithAToolATitleAndAKnownApp) {
    Readers readers(3, true);
    readers.runner.answer = {platform::ToolRun::End::Exited, 0, "https://a.b/c\x1e" + words(5, "page") + "\n", ""};
    // The name is trimmed and matched without regard to letter case, so the script run is the one
    // for "Safari".
    auto request = readers.request("  safari ");
    // Quotes and shell syntax in the title must reach the tool unchanged.
    request.title = "Doc \"$(touch /tmp/x)\" 'q'";
    auto context = readers.readers->read_app_context(request);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source, jam::ContextSource::Page);
    EXPECT_EQ(context->url, std::optional<std::string>("https://a.b/c"));
    ASSERT_EQ(readers.runner.calls.size(), 1u);
    const auto &call = readers.runner.calls[0];
    EXPECT_EQ(call.tool, "/opt/tool");
    // The title is an argument of its own after "--" and is not pasted into the script text, so
    // its quotes cannot alter the script.
    EXPECT_EQ(call.args, (std::vector<std::string>{"-e", jam::compose_script(*jam::script_app("Safari")), "--",
                                                   request.title}));
    EXPECT_EQ(call.deadline, 3000ms);

    for (auto [app, title] : {std::pair{"gedit", "Doc"}, {"Terminal", ""}, {"Terminal", " \t"}}) {
        // Another window id than the first request's, so a result kept for window 7 cannot be the
        // reason why no script runs.
        auto other = readers.request(app, 99);
        other.title = title;
        (void)readers.readers->read_app_context(other);
    }
    EXPECT_EQ(readers.runner.calls.size(), 1u) << "no script for an unknown app or an empty title";

    Readers untooled(3);
    (void)untooled.readers->read_app_context(untooled.request("Safari"));
    EXPECT_TRUE(untooled.runner.calls.empty()) << "no tool configured: no script";

    Readers failing(3, true);
    // A tool that does not start must not lose the window: the three accessibility words are still
    // returned, and the failure is logged.
    failing.runner.answer = {platform::ToolRun::End::NotStarted, -1, "", ""};
    CapturedLog log({std::string(kContextReadersTarget)});
    context = failing.readers->read_app_context(failing.request("Terminal"));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source, jam::ContextSource::Ax);
    EXPECT_EQ(log.count("[tolva/jam] Terminal: the full read gave nothing (Failed)"), 1u);
}

TEST(EnableChromeAccessibility, AsksEachListedProcessOnce) {
    Readers readers(0);
    CapturedLog log({std::string(kContextReadersTarget)});
    readers.readers->enable_chrome_accessibility(kPid, " Google Chrome ");
    // The first request was not accepted, yet the same process is not asked again: a refusal
    // counts as asked.
    readers.readers->enable_chrome_accessibility(kPid, "Google Chrome");
    readers.readers->enable_chrome_accessibility(kPid, "Safari");
    readers.readers->enable_chrome_accessibility(kPid + 1, "Slack");
    readers.fake.ax.registry = false;
    readers.readers->enable_chrome_accessibility(kPid + 2, "Slack");
    const auto lines = log.lines();
    // Of the five calls, the first and the one for Slack with a registry leave a line. The name is
    // trimmed for matching but logged as given, hence the double spaces in the first line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "[tolva/jam] asked  Google Chrome  to build its accessibility tree (not accepted)");
    EXPECT_EQ(lines[1].text, "[tolva/jam] asked Slack to build its accessibility tree (not accepted)");
    EXPECT_EQ(lines[0].level, spdlog::level::info);
}

} // namespace
} // namespace tolva
