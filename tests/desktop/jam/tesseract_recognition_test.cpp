// Text recognition through Tesseract on a picture the test renders: a known paragraph at two
// sizes, read back as the latest captured frame of a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "jam/context_readers.h"
#include "platform/fakes/fake_accessibility_context.h"
#include "platform/fakes/fake_clock.h"
#include "recording/capture.h"
#include "rendered_text.h"

namespace tolva {
namespace {

using test::kRenderedParagraph;
using test::render_paragraph;

std::vector<std::string> split_words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

TEST(TesseractRecognition, ReadsARenderedParagraphTopToBottom) {
    auto recognizer = platform::make_tesseract_recognizer();
    ASSERT_TRUE(recognizer) << "Tesseract's English data could not be loaded";
    platform::FakeAccessibilityContext nothing;
    platform::FakeClock clock;
    ContextReaders readers(&nothing, recognizer.get(), std::nullopt, clock);
    auto slot = std::make_shared<CaptureShared>();
    slot->latest_frame = render_paragraph(1920, 1080, 22, 34);

    const auto context = readers.read_app_context({"gedit", "Notes", slot, {0, 0, 1920, 1080}, 9, 1});
    ASSERT_TRUE(context) << "nothing recognised";
    EXPECT_EQ(context->source, jam::ContextSource::Ocr);
    const auto got = split_words(context->text);
    std::multiset<std::string> remaining(got.begin(), got.end());
    std::size_t expected = 0, found = 0;
    for (int copy = 0; copy < 2; ++copy)
        for (const auto &line : kRenderedParagraph)
            for (const auto &word : split_words(line)) {
                ++expected;
                if (auto at = remaining.find(word); at != remaining.end()) {
                    ++found;
                    remaining.erase(at);
                }
            }
    EXPECT_GE(found * 10, expected * 9) << found << " of " << expected << " words in:\n" << context->text;

    // Lines come top to bottom: each line's first word appears after the previous line's.
    std::size_t at = 0;
    for (int copy = 0; copy < 2; ++copy)
        for (const auto &line : kRenderedParagraph) {
            const auto next = context->text.find(line.substr(0, line.find(' ', 5)), at);
            EXPECT_NE(next, std::string::npos) << "line out of order: " << line << "\n" << context->text;
            if (next != std::string::npos) at = next + 1;
        }
}

TEST(TesseractRecognition, BlankPictureGivesNoText) {
    auto recognizer = platform::make_tesseract_recognizer();
    ASSERT_TRUE(recognizer);
    auto frame = render_paragraph(640, 480, 0.001, 0.001);
    platform::FakeAccessibilityContext nothing;
    platform::FakeClock clock;
    ContextReaders readers(&nothing, recognizer.get(), std::nullopt, clock);
    auto slot = std::make_shared<CaptureShared>();
    slot->latest_frame = frame;
    EXPECT_EQ(readers.read_app_context({"gedit", "Notes", slot, {0, 0, 640, 480}, 9, 1}), std::nullopt);
}

} // namespace
} // namespace tolva
