// The text of the window a Jam is about, as pure rules: which accessibility window is the picked
// one, how element texts are joined, how a browser or terminal script's output is split, the script
// texts themselves, how recognised lines are ordered, and which reader's text is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/window_listing.h" // ScreenFrame

namespace tolva::jam {

// Limits of one accessibility walk and of every text that leaves the readers.
inline constexpr std::size_t kWalkMaxElements = 5000;
inline constexpr std::uint64_t kWalkMaxMs = 2000;
inline constexpr std::size_t kWalkMaxChars = 200000;
inline constexpr std::size_t kTextMaxChars = 200000;
inline constexpr std::size_t kTextMaxBytes = 409600;
// Below this many words from accessibility and script together, the window's picture is read too.
inline constexpr std::size_t kFewWords = 20;

// One accessibility window of the application; NaN where its position or size could not be read.
struct AxWindow {
    std::string title;
    ScreenFrame frame;
};

bool titles_match(std::string_view target_title, const AxWindow &window);
bool frames_match(const ScreenFrame &target, const AxWindow &window);
bool frame_and_title_match(const ScreenFrame &target, std::string_view target_title, const AxWindow &window);
// The picked window among the application's windows, in their order: frame and title, else the one
// frame match, else the one title match, else the only window. None when no rule gives one.
std::optional<std::size_t> choose_window(const std::vector<AxWindow> &windows, const ScreenFrame &target,
                                         std::string_view target_title);

// The text role an accessible role reads as; none for roles whose text is not collected. A
// password field is never one: toolkits may hand out what was typed into it.
std::optional<std::string_view> text_role(std::string_view accessible_role, bool multi_line);

// Element texts joined one per line: carriage returns as line feeds, control characters other
// than tab and line feed removed, each trimmed, empty parts and repeats of the part before dropped,
// cut at 200,000 characters.
std::string assemble_window_text(const std::vector<std::string> &parts);

// Characters (code points) of UTF-8 text.
std::size_t count_chars(std::string_view text);
// Maximal runs of characters that are not Unicode white space.
std::size_t count_words(std::string_view text);
// The longest prefix of at most 200,000 characters and 409,600 bytes, ending on a character.
std::string clip_head(std::string_view text);

// Apps asked to build their accessibility tree.
bool builds_tree_on_request(std::string_view app);

enum class ScriptKind { Chromium, Arc, Safari, Terminal, ITerm2 };
struct ScriptApp {
    ScriptKind kind;
    std::string_view app_name; // as the script names the application
};
// The script for an app name (trimmed, any letter case); none for apps without one.
std::optional<ScriptApp> script_app(std::string_view app);
bool is_page_script(ScriptKind kind);
// The whole script, lines joined by line feeds. It reads the one window whose name is the first
// argument, and returns nothing when no window or several windows have that name.
std::string compose_script(const ScriptApp &app);

struct ScriptOutput {
    std::string text;
    std::optional<std::string> url;
    bool is_page = false;
    bool operator==(const ScriptOutput &) const = default;
};
ScriptOutput split_script_output(bool is_page, std::string_view output);
bool is_automation_denied(std::string_view standard_error);

// One recognised line: its left edge and top as fractions of the picture, top measured from the
// bottom (1 is the top of the picture).
struct OcrLine {
    double x = 0;
    double top = 0;
    std::string text;
};
// Lines top to bottom, left to right within a row, one per line; empty when none has text.
std::string join_ocr_lines(std::vector<OcrLine> lines);

enum class ContextSource : std::uint8_t { Ax = 0, Page = 1, Scrollback = 2, Ocr = 3 };
std::string_view source_name(ContextSource source);

struct WindowContext {
    std::string text;
    std::optional<std::string> url;
    ContextSource source = ContextSource::Ax;
    bool operator==(const WindowContext &) const = default;
};

// Whether the picture is read, given the words the other two readers found.
bool recognition_wanted(std::size_t ax_words, std::size_t script_words);
// The reader with the most words: the script on a tie with accessibility, the picture only when
// the others found fewer than 20 words and it found more.
std::optional<WindowContext> choose_context(const std::optional<std::string> &ax_text,
                                            const std::optional<ScriptOutput> &script,
                                            const std::optional<std::string> &ocr_text);

} // namespace tolva::jam
