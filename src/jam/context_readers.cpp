/*
 * Reads a window's text through up to three sources, from the cheapest to the dearest, and lets
 * the rules in `jam` pick one. `read_app_context` walks the accessibility tree, then runs or
 * reuses a script, and turns to the latest captured frame only when both found few words. Script
 * and picture results are cached by window id for a limited time, failures included. Each cache
 * and set has its own mutex, which is not held during a script run or a recognition.
 */
#include "jam/context_readers.h"

#include <cmath>
#include <limits>
#include <vector>

#include "base/log.h"
#include "recording/capture.h"
#include "recording/frames.h"
#include "base/unicode.h"

namespace tolva {
namespace {

auto readers_log() { return log_target(kContextReadersTarget); }

// An unreadable frame becomes NaN, which `frames_match` cannot match, so such a window can still
// be chosen by title or as the only one.
jam::ScreenFrame frame_of(platform::AccessibleElement &element) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const auto rect = element.frame();
    if (!rect) return {nan, nan, nan, nan};
    return {rect->x, rect->y, rect->width, rect->height};
}

// The texts of the window's text elements in document order, depth first from the window, within
// the walk's limits on elements, time and characters.
std::vector<std::string> walk_window_text(std::unique_ptr<platform::AccessibleElement> window, platform::Clock &clock) {
    std::vector<std::unique_ptr<platform::AccessibleElement>> stack;
    stack.push_back(std::move(window));
    const std::uint64_t start = clock.monotonic_ms();
    std::size_t visited = 0, collected = 0;
    std::vector<std::string> parts;
    while (!stack.empty()) {
        // Limits are tested between elements, so one slow call can overrun the time. What was
        // collected so far is still returned.
        if (visited >= jam::kWalkMaxElements || clock.monotonic_ms() - start >= jam::kWalkMaxMs) break;
        auto element = std::move(stack.back());
        stack.pop_back();
        const std::string role = element->role();
        bool full = false;
        // `multi_line` is asked only for the role "text", the one whose answer depends on it. Here
        // the role only decides whether texts are collected; its name is not used.
        if (jam::text_role(role, role == "text" && element->multi_line())) {
            for (auto part : {element->text(), element->name(), element->description()}) {
                if (!part) continue;
                // Counts are taken before trimming and the removal of repeats, so the walk may
                // stop although the assembled text ends up shorter than the limit.
                collected += jam::count_chars(*part);
                parts.push_back(std::move(*part));
            }
            full = collected >= jam::kWalkMaxChars;
        }
        ++visited;
        if (full) break;
        auto children = element->children();
        // Pushed in reverse because the stack hands out the last one first: children A, B, C go in
        // as C, B, A, and A is visited next with its whole subtree before B.
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(std::move(*child));
    }
    return parts;
}

std::string_view outcome_name(platform::ToolRun::End end) {
    return end == platform::ToolRun::End::TimedOut ? "TimedOut" : "Failed";
}

} // namespace

std::optional<std::string> read_window_ax_text(platform::AccessibilityContext &accessibility, platform::Clock &clock,
                                               std::int32_t pid, std::string_view title, const jam::ScreenFrame &frame) {
    if (!accessibility.available()) return std::nullopt;
    auto windows = accessibility.application_windows(pid);
    std::vector<jam::AxWindow> described;
    // `described` keeps the order and length of `windows`, so the chosen index fits both. An
    // unreadable name becomes an empty title.
    for (const auto &window : windows) described.push_back({window->name().value_or(""), frame_of(*window)});
    const auto chosen = jam::choose_window(described, frame, title);
    if (!chosen) return std::nullopt;
    std::string text = jam::assemble_window_text(walk_window_text(std::move(windows[*chosen]), clock));
    if (text.empty()) return std::nullopt;
    return text;
}

// Either pointer may be null and the tool may be missing; the reader concerned then gives no text
// and the others still run.
ContextReaders::ContextReaders(platform::AccessibilityContext *accessibility, platform::TextRecognizer *recognizer,
                               std::optional<ScriptTool> script_tool, platform::Clock &clock)
    : accessibility_(accessibility), recognizer_(recognizer), script_tool_(std::move(script_tool)), clock_(clock) {}

std::optional<jam::WindowContext> ContextReaders::read_app_context(ContextRequest request) {
    enable_chrome_accessibility(request.pid, request.app);
    const auto ax_text = read_window_ax_text(request.pid, request.title, request.frame);
    const auto script = read_script(request);
    std::optional<std::string> ocr_text;
    // A reader that gave nothing counts as zero words. Recognition waits for both counts, so a
    // window with enough text costs no picture work.
    if (jam::recognition_wanted(ax_text ? jam::count_words(*ax_text) : 0, script ? jam::count_words(script->text) : 0))
        ocr_text = recognize_text(request);
    auto chosen = jam::choose_context(ax_text, script, ocr_text);
    if (chosen && chosen->source != jam::ContextSource::Ax)
        readers_log()->debug("[tolva/jam] window text from {}", jam::source_name(chosen->source));
    return chosen;
}

// Drops the window's cached script and picture results so the next request reads afresh. The
// mutexes are taken one after the other, not nested. Refused apps stay refused.
void ContextReaders::forget_window_context(std::uint32_t window_id) {
    {
        std::lock_guard lock(script_cache_mu_);
        script_cache_.erase(window_id);
    }
    std::lock_guard lock(recognition_cache_mu_);
    recognition_cache_.erase(window_id);
}

void ContextReaders::enable_chrome_accessibility(std::int32_t pid, std::string_view app) {
    if (!jam::builds_tree_on_request(app)) return;
    if (!accessibility_ || !accessibility_->available()) return;
    {
        std::lock_guard lock(prepared_mu_);
        if (!prepared_.insert(pid).second) return;
    }
    // AT-SPI has no switch that makes one program build its tree; the desktop-wide one would change
    // every program's behaviour, so nothing is asked and the answer is always no.
    readers_log()->info("[tolva/jam] asked {} to build its accessibility tree ({})", app, "not accepted");
}

std::optional<std::string> ContextReaders::read_window_ax_text(std::int32_t pid, std::string_view title,
                                                               const jam::ScreenFrame &frame) {
    if (!accessibility_) return std::nullopt;
    // The qualification matters: the plain name would find this member function instead of the
    // free one.
    return tolva::read_window_ax_text(*accessibility_, clock_, pid, title, frame);
}

bool ContextReaders::fresh(std::uint64_t taken_at_ms) {
    const std::uint64_t now = clock_.monotonic_ms();
    // Whole seconds, rounded down: an age of 1,999 ms counts as 1. Needs a clock that does not run
    // backwards, since the subtraction is unsigned.
    return (now - taken_at_ms) / 1000 < kContextFreshSeconds;
}

std::optional<jam::ScriptOutput> ContextReaders::read_script(const ContextRequest &request) {
    if (!script_tool_) return std::nullopt;
    const auto app = jam::script_app(request.app);
    // Without a title the script could not tell the picked window from any other.
    if (!app || jam::count_words(request.title) == 0) return std::nullopt;
    {
        std::lock_guard lock(denied_mu_);
        // Once automation was refused, the script is not started again for this app name, compared
        // exactly as the request gives it.
        if (denied_.contains(request.app)) return std::nullopt;
    }
    {
        std::lock_guard lock(script_cache_mu_);
        const auto cached = script_cache_.find(request.window_id);
        if (cached != script_cache_.end() && fresh(cached->second.taken_at_ms)) return cached->second.result;
    }
    auto result = run_script(request, *app);
    std::lock_guard lock(script_cache_mu_);
    // The lock was released during the run, so two callers may both run the script, and the later
    // one to finish stays cached. An empty result is stored as well, which keeps a failing script
    // from being started on each request. The time is taken after the run, so a slow script does
    // not shorten its own lifetime.
    script_cache_[request.window_id] = {clock_.monotonic_ms(), result};
    return result;
}

std::optional<jam::ScriptOutput> ContextReaders::run_script(const ContextRequest &request, const jam::ScriptApp &app) {
    const std::uint64_t start = clock_.monotonic_ms();
    const auto run =
        script_tool_->runner->run(script_tool_->path, {"-e", jam::compose_script(app), "--", request.title}, kScriptDeadline);
    if (run.end == platform::ToolRun::End::Exited && run.exit_status == 0) {
        auto output = jam::split_script_output(jam::is_page_script(app.kind), replace_invalid_utf8(run.out));
        readers_log()->info("[tolva/jam] {}: read {} words past the viewport in {} ms", request.app,
                            jam::count_words(output.text), clock_.monotonic_ms() - start);
        return output;
    }
    std::string_view outcome = outcome_name(run.end);
    // Only a tool that ended by itself is checked for a refusal. A timeout or another failure does
    // not mark the app, so it is tried again when the cached result expires.
    if (run.end == platform::ToolRun::End::Exited && jam::is_automation_denied(replace_invalid_utf8(run.err))) {
        outcome = "Denied";
        readers_log()->info("[tolva/jam] {}: Automation is not allowed; reading what is on screen only", request.app);
        std::lock_guard lock(denied_mu_);
        denied_.insert(request.app);
    }
    readers_log()->debug("[tolva/jam] {}: the full read gave nothing ({})", request.app, outcome);
    return std::nullopt;
}

std::optional<std::string> ContextReaders::recognize_text(const ContextRequest &request) {
    {
        std::lock_guard lock(recognition_cache_mu_);
        const auto cached = recognition_cache_.find(request.window_id);
        if (cached != recognition_cache_.end() && fresh(cached->second.taken_at_ms)) return cached->second.result;
    }
    auto text = recognize_latest_frame(request);
    std::lock_guard lock(recognition_cache_mu_);
    // Also stores a missing text, so a window without a frame or readable words is not tried again
    // until the entry expires or is forgotten.
    recognition_cache_[request.window_id] = {clock_.monotonic_ms(), text};
    return text;
}

std::optional<std::string> ContextReaders::recognize_latest_frame(const ContextRequest &request) {
    const std::uint64_t start = clock_.monotonic_ms();
    platform::FramePtr frame;
    if (request.frame_slot) {
        // Only the pointer is copied under the lock; scaling and recognition then work on that
        // frame without holding up whoever needs the mutex.
        std::lock_guard lock(request.frame_slot->latest_frame_mu);
        frame = request.frame_slot->latest_frame;
    }
    if (!frame || !recognizer_) return std::nullopt;
    const auto image = scale_frame_rgb(*frame, kNoLimit, kRecognitionMaxSide);
    if (!image) return std::nullopt;
    const auto recognized = recognizer_->recognize(*image);
    if (!recognized) return std::nullopt;
    std::vector<jam::OcrLine> lines;
    const double width = image->width, height = image->height;
    // Positions become fractions of the scaled image, and the top is turned to count from the
    // bottom: 200 in a height of 800 gives 0.75. `join_ocr_lines` expects the larger value to be
    // higher up.
    for (const auto &line : *recognized) lines.push_back({line.left / width, 1.0 - line.top / height, line.text});
    std::string text = jam::join_ocr_lines(std::move(lines));
    if (text.empty()) return std::nullopt;
    readers_log()->info("[tolva/jam] read {} words from the picture (OCR) in {} ms", jam::count_words(text),
                        clock_.monotonic_ms() - start);
    return text;
}

} // namespace tolva
