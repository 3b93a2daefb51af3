// The picked window's text for a Jam, from three readers: its accessibility tree, a script for
// known browsers and terminals run through a configured tool, and text recognition on the latest
// captured frame; the reader with the most words is kept. Blocking: runs on a worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/accessibility_context.h"
#include "platform/clock.h"
#include "platform/text_recognizer.h"
#include "platform/tool_runner.h"
#include "jam/context.h"

namespace tolva {

struct CaptureShared;

inline constexpr std::string_view kContextReadersTarget = "tolva_app_lib::linux::context_readers";
inline constexpr std::chrono::milliseconds kScriptDeadline{3000};
// Calls into the picked window's program give up after this.
inline constexpr std::chrono::milliseconds kAxCallTimeout{1000};
// Cached reads stay fresh while fewer than this many whole seconds have passed.
inline constexpr std::uint64_t kContextFreshSeconds = 10;
// Longest side of the picture that text recognition reads.
inline constexpr std::uint64_t kRecognitionMaxSide = 2560;

struct ContextRequest {
    std::string app;
    std::string title;
    std::shared_ptr<CaptureShared> frame_slot; // the recording's latest captured frame; may be null
    jam::ScreenFrame frame;
    std::uint32_t window_id = 0;
    std::int32_t pid = 0;
};

// The picked window's text through accessibility; none without a registry, a window or text.
std::optional<std::string> read_window_ax_text(platform::AccessibilityContext &accessibility, platform::Clock &clock,
                                               std::int32_t pid, std::string_view title, const jam::ScreenFrame &frame);

// The readers with their caches. Each is optional: a reader that is absent gives no text.
class ContextReaders {
public:
    struct ScriptTool {
        platform::ToolRunner *runner;
        std::string path;
    };
    ContextReaders(platform::AccessibilityContext *accessibility, platform::TextRecognizer *recognizer,
                   std::optional<ScriptTool> script_tool, platform::Clock &clock);

    std::optional<jam::WindowContext> read_app_context(ContextRequest request);
    // Drops the window's cached script and recognition results; the denied apps stay denied.
    void forget_window_context(std::uint32_t window_id);
    void enable_chrome_accessibility(std::int32_t pid, std::string_view app);
    std::optional<std::string> read_window_ax_text(std::int32_t pid, std::string_view title,
                                                   const jam::ScreenFrame &frame);

private:
    template <typename T> struct Cached {
        std::uint64_t taken_at_ms = 0;
        std::optional<T> result;
    };

    std::optional<jam::ScriptOutput> read_script(const ContextRequest &request);
    std::optional<jam::ScriptOutput> run_script(const ContextRequest &request, const jam::ScriptApp &app);
    std::optional<std::string> recognize_text(const ContextRequest &request);
    std::optional<std::string> recognize_latest_frame(const ContextRequest &request);
    bool fresh(std::uint64_t taken_at_ms);

    platform::AccessibilityContext *accessibility_;
    platform::TextRecognizer *recognizer_;
    std::optional<ScriptTool> script_tool_;
    platform::Clock &clock_;

    std::mutex prepared_mu_;
    std::set<std::int32_t> prepared_;
    std::mutex denied_mu_;
    std::set<std::string> denied_;
    std::mutex script_cache_mu_;
    std::map<std::uint32_t, Cached<jam::ScriptOutput>> script_cache_;
    std::mutex recognition_cache_mu_;
    std::map<std::uint32_t, Cached<std::string>> recognition_cache_;
};

} // namespace tolva
