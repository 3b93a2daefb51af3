// The Jam's window-text readers: an accessibility walk of about 2,000 elements of a GTK program
// through the AT-SPI registry (Xvfb and a private session bus), and Tesseract on a 1920 x 1080
// frame. Run with OMP_THREAD_LIMIT=1 for the one-thread figure of recognition.
#include <benchmark/benchmark.h>

#include "jam/context_readers.h"
#include "jam_window.h"
#include "platform/fakes/fake_clock.h"
#include "recording/frames.h"
#include "rendered_text.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

void BM_AtspiWalk2000Elements(benchmark::State &state) {
    test::VirtualDisplay display(1024, 768);
    test::SessionBus bus;
    auto accessibility = platform::make_atspi_accessibility_context(kAxCallTimeout);
    if (!display.ok() || !bus.ok() || !test::eventually([&] { return accessibility->available(); }, 30s)) {
        state.SkipWithError("no display or accessibility bus");
        return;
    }
    test::TempDir dir;
    // About a dozen widgets around the grid, then the labels: 2,000 elements in all.
    test::JamTestWindow window(display, dir, {"--labels", "1988"});
    if (!window.ready) {
        state.SkipWithError("the test window did not come up");
        return;
    }
    platform::FakeClock still; // no time limit: the whole tree is walked
    std::optional<std::string> text;
    test::eventually([&] {
        text = read_window_ax_text(*accessibility, still, window.process.pid(), "Jam test window 1", window.frames[0]);
        return text && text->find("Label 0") != std::string::npos;
    }, 60s);
    for (auto _ : state) {
        text = read_window_ax_text(*accessibility, still, window.process.pid(), "Jam test window 1", window.frames[0]);
        benchmark::DoNotOptimize(text);
    }
    state.counters["words"] = text ? static_cast<double>(jam::count_words(*text)) : 0;
}
BENCHMARK(BM_AtspiWalk2000Elements)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Recognize1080pFrame(benchmark::State &state) {
    auto recognizer = platform::make_tesseract_recognizer();
    if (!recognizer) {
        state.SkipWithError("no Tesseract data");
        return;
    }
    const auto frame = test::render_paragraph(1920, 1080, 22, 34);
    std::size_t lines = 0;
    for (auto _ : state) {
        const auto image = scale_frame_rgb(*frame, kNoLimit, kRecognitionMaxSide);
        const auto found = recognizer->recognize(*image);
        lines = found ? found->size() : 0;
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Recognize1080pFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
} // namespace tolva

BENCHMARK_MAIN();
