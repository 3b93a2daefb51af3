/*
 * Turns what three readers deliver about one window (accessibility texts, the output of a
 * generated AppleScript, recognised picture lines) into one bounded UTF-8 text with an optional
 * URL. `choose_window` settles which window is meant; then each source has its own path:
 * `assemble_window_text` for element texts, `compose_script` and later `split_script_output` for
 * scripts, `join_ocr_lines` for pictures. `choose_context` compares word counts and keeps one
 * result. The functions share only constant tables and limits, so no call changes the outcome of
 * another. Cuts are made between code points, so they do not split a UTF-8 sequence.
 */
#include "jam/context.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include <unicode/utf8.h>

#include "base/unicode.h"

namespace tolva::jam {
namespace {

std::u32string decode(std::string_view text) { return code_points(replace_invalid_utf8(text)); }

// Length by range: U+0041 takes 1 byte, U+00E9 takes 2, U+20AC takes 3, U+1F600 takes 4.
// `keep_tail` counts with it before encoding, so it has to agree with what `encode` writes.
std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_code_point(out, c);
    return out;
}

bool is_space(char32_t c) { return is_white_space(c); }
// Tab and line feed count as control characters here. `assemble_window_text` exempts them by hand;
// `accepted_url` does not, so either one inside a URL rejects it.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::u32string_view trim_end(std::u32string_view text) {
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}
std::u32string_view trim(std::u32string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    return trim_end(text);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Lookup key for the app tables. Only ASCII letters are lowered and other bytes stay as they are,
// so a table name written with a capital would not be found.
std::string folded_name(std::string_view app) {
    std::string out = trim_white_space(app);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Every carriage return and line feed pair becomes one line feed, then every carriage return one.
std::u32string unify_line_ends(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The carriage return of a pair is skipped and its line feed copied on the next turn:
        // "a\r\nb\rc" becomes "a\nb\nc". The bound check covers a carriage return that ends the
        // text; it becomes a line feed.
        if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
        out.push_back(text[i] == U'\r' ? U'\n' : text[i]);
    }
    return out;
}

// Gives the trimmed URL in its original letter case, or none when the scheme is not http or https,
// when white space or a control character is inside, or when it encodes to more than 2000 bytes.
std::optional<std::string> accepted_url(std::u32string_view raw) {
    const std::u32string_view url = trim(raw);
    std::string lower;
    for (char32_t c : url.substr(0, 8)) lower.push_back(c < 0x80 ? ascii_lower(static_cast<char>(c)) : '?');
    if (!lower.starts_with("https://") && !lower.starts_with("http://")) return std::nullopt;
    if (std::any_of(url.begin(), url.end(), [](char32_t c) { return is_space(c) || is_control(c); })) return std::nullopt;
    std::string out = encode(url);
    if (out.size() > 2000) return std::nullopt;
    return out;
}

// The end of a terminal's text: at most 200,000 characters and 409,600 bytes, and when anything
// was cut, no partial first line within its first 400 bytes.
std::string keep_tail(std::u32string_view text) {
    bool cut = false;
    if (text.size() > kTextMaxChars) {
        text.remove_prefix(text.size() - kTextMaxChars);
        cut = true;
    }
    std::size_t bytes = 0;
    for (char32_t c : text) bytes += utf8_length(c);
    // The character cut alone may leave too many bytes. 200,000 characters of 3 bytes make
    // 600,000, so 63,467 more go from the front and 136,533 stay, 409,599 bytes in all.
    while (bytes > kTextMaxBytes) {
        bytes -= utf8_length(text.front());
        text.remove_prefix(1);
        cut = true;
    }
    std::string out = encode(text);
    if (cut) {
        const auto line_end = out.find('\n');
        // A line feed at byte 399 still counts, one at 400 does not. Without an early line end the
        // text stays as cut, so one very long line is not lost whole.
        if (line_end != std::string::npos && line_end < 400) out.erase(0, line_end + 1);
    }
    return out;
}

struct RoleEntry {
    std::string_view role;
    std::string_view text_role;
};
// "text" is the one role whose text role depends on whether it holds several lines.
constexpr std::array kRoleTable{
    RoleEntry{"label", "AXStaticText"},        RoleEntry{"static", "AXStaticText"},
    RoleEntry{"paragraph", "AXStaticText"},    RoleEntry{"entry", "AXTextField"},
    RoleEntry{"heading", "AXHeading"},         RoleEntry{"link", "AXLink"},
    RoleEntry{"push button", "AXButton"},      RoleEntry{"button", "AXButton"},
    RoleEntry{"table cell", "AXCell"},         RoleEntry{"document web", "AXWebArea"},
    RoleEntry{"document frame", "AXWebArea"},  RoleEntry{"check box", "AXCheckBox"},
    RoleEntry{"radio button", "AXRadioButton"}, RoleEntry{"combo box", "AXPopUpButton"},
    RoleEntry{"push button menu", "AXMenuButton"}, RoleEntry{"menu button", "AXMenuButton"},
    RoleEntry{"menu item", "AXMenuItem"},      RoleEntry{"check menu item", "AXMenuItem"},
    RoleEntry{"radio menu item", "AXMenuItem"}, RoleEntry{"page tab", "AXTab"},
};

constexpr std::array<std::string_view, 18> kTreeOnRequest{
    "google chrome", "google chrome beta", "google chrome canary", "chrome", "arc", "brave browser",
    "brave", "chromium", "microsoft edge", "antigravity", "cursor", "code", "visual studio code",
    "vs code", "code - insiders", "slack", "linear", "notion"};

struct ScriptEntry {
    std::string_view name;
    ScriptApp app;
};
// `script_app` returns the first entry with an equal name. Several names may lead to one
// application name, which `compose_script` puts into the script as written here.
constexpr std::array kScriptTable{
    ScriptEntry{"google chrome", {ScriptKind::Chromium, "Google Chrome"}},
    ScriptEntry{"google chrome beta", {ScriptKind::Chromium, "Google Chrome"}},
    ScriptEntry{"google chrome canary", {ScriptKind::Chromium, "Google Chrome"}},
    ScriptEntry{"chrome", {ScriptKind::Chromium, "Google Chrome"}},
    ScriptEntry{"brave browser", {ScriptKind::Chromium, "Brave Browser"}},
    ScriptEntry{"brave", {ScriptKind::Chromium, "Brave Browser"}},
    ScriptEntry{"chromium", {ScriptKind::Chromium, "Chromium"}},
    ScriptEntry{"microsoft edge", {ScriptKind::Chromium, "Microsoft Edge"}},
    ScriptEntry{"arc", {ScriptKind::Arc, "Arc"}},
    ScriptEntry{"safari", {ScriptKind::Safari, "Safari"}},
    ScriptEntry{"safari technology preview", {ScriptKind::Safari, "Safari"}},
    ScriptEntry{"terminal", {ScriptKind::Terminal, "Terminal"}},
    ScriptEntry{"iterm", {ScriptKind::ITerm2, "iTerm2"}},
    ScriptEntry{"iterm2", {ScriptKind::ITerm2, "iTerm2"}},
};

// Holds only single quotes, so `add_browser_lines` can set it between double quotes in the script
// without escaping.
constexpr std::string_view kPageScript = "document.body ? document.body.innerText : ''";

struct ScriptLine {
    int spaces;
    std::string_view text;
};

// The line feed goes before each line but the first, so a finished script has none at its end.
void add_line(std::string &script, int spaces, std::string_view text) {
    if (!script.empty()) script.push_back('\n');
    script.append(static_cast<std::size_t>(spaces), ' ');
    script.append(text);
}

void add_lines(std::string &script, std::initializer_list<ScriptLine> lines) {
    for (const auto &line : lines) add_line(script, line.spaces, line.text);
}

// Only the window the user picked is read: never the front window in its place, and never one of
// several windows that share its title.
constexpr std::array<ScriptLine, 11> kWindowSearch{{
    {4, "set target to missing value"},
    {4, "set found to 0"},
    {4, "repeat with w in windows"},
    {6, "try"},
    {8, "if (name of w as text) is wanted then"},
    {10, "set target to w"},
    {10, "set found to found + 1"},
    {8, "end if"},
    {6, "end try"},
    {4, "end repeat"},
    {4, "if found is not 1 then return \"\""},
}};

// Ends the script for a browser: URL, character 30, page text. Each of the two reads has its own
// `try` and starts from an empty string, so a browser that refuses one still delivers the other.
// `split_script_output` looks for the same character (0x1E), so the two must change together.
void add_browser_lines(std::string &script, ScriptKind kind) {
    const std::string page = "\"" + std::string(kPageScript) + "\")";
    // `page` already carries the closing quote and bracket, so the Arc and Chromium forms open a
    // bracket that it closes. Safari hands out the tab's text directly and needs no JavaScript.
    const std::string page_line = kind == ScriptKind::Safari ? "set b to text of t"
                                  : kind == ScriptKind::Arc  ? "tell t to set b to (execute javascript " + page
                                                             : "set b to (execute t javascript " + page;
    add_lines(script, {{4, kind == ScriptKind::Safari ? "set t to current tab of target" : "set t to active tab of target"},
                       {4, "set u to \"\""},
                       {4, "try"},
                       {6, "set u to URL of t"},
                       {4, "end try"},
                       {4, "set b to \"\""},
                       {4, "try"},
                       {6, page_line},
                       {4, "end try"},
                       {4, "return u & (ASCII character 30) & b"}});
}

std::size_t words_of(const std::optional<std::string> &text) { return text ? count_words(*text) : 0; }

} // namespace

// An empty target title matches nothing; otherwise an untitled target would match every untitled
// window.
bool titles_match(std::string_view target_title, const AxWindow &window) {
    const std::string target = trim_white_space(target_title);
    return !target.empty() && target == trim_white_space(window.title);
}

// Each of the four values may differ by up to 4.0, bounds included. A frame that could not be read
// holds NaN, and comparisons with NaN are false, so it does not match.
bool frames_match(const ScreenFrame &target, const AxWindow &window) {
    const auto near = [](double a, double b) { return std::fabs(a - b) <= 4.0; };
    const ScreenFrame &f = window.frame;
    return near(target.x, f.x) && near(target.y, f.y) && near(target.width, f.width) && near(target.height, f.height);
}

bool frame_and_title_match(const ScreenFrame &target, std::string_view target_title, const AxWindow &window) {
    return frames_match(target, window) && titles_match(target_title, window);
}

std::optional<std::size_t> choose_window(const std::vector<AxWindow> &windows, const ScreenFrame &target,
                                         std::string_view target_title) {
    for (std::size_t i = 0; i < windows.size(); ++i)
        if (frame_and_title_match(target, target_title, windows[i])) return i;
    // Gives the index of the one window that matches and none when two do, so a tie falls through
    // to the next rule. With two windows on the same frame, for example, the title decides.
    const auto only = [&](auto match) -> std::optional<std::size_t> {
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (!match(windows[i])) continue;
            if (found) return std::nullopt;
            found = i;
        }
        return found;
    };
    if (auto i = only([&](const AxWindow &w) { return frames_match(target, w); })) return i;
    if (auto i = only([&](const AxWindow &w) { return titles_match(target_title, w); })) return i;
    // A lone window is taken even when neither its frame nor its title fits.
    if (windows.size() == 1) return 0;
    return std::nullopt;
}

std::optional<std::string_view> text_role(std::string_view accessible_role, bool multi_line) {
    // Answered before the table, which has no "text" entry. Role names are compared exactly,
    // letter case included.
    if (accessible_role == "text") return multi_line ? "AXTextArea" : "AXTextField";
    for (const auto &entry : kRoleTable)
        if (entry.role == accessible_role) return entry.text_role;
    return std::nullopt;
}

// Parts are cleaned, then trimmed, then compared with the last part kept. " Save ", "Save", a
// blank part and "Open" give "Save\nOpen". Only neighbours are compared, so A, B, A keeps all
// three.
std::string assemble_window_text(const std::vector<std::string> &parts) {
    std::u32string out;
    std::u32string last;
    for (const auto &raw : parts) {
        std::u32string part;
        for (char32_t c : decode(raw)) {
            // Has to come before the control test, which would otherwise drop the carriage return
            // and run two lines together.
            if (c == U'\r') c = U'\n';
            if (is_control(c) && c != U'\t' && c != U'\n') continue;
            part.push_back(c);
        }
        const std::u32string_view kept = trim(part);
        if (kept.empty() || kept == last) continue;
        const std::size_t separator = out.empty() ? 0 : 1;
        // The separator counts against the limit too. With 199,990 characters held and a part of
        // 50, the room is 10: one line feed and 9 characters. White space left at the cut is
        // trimmed, and the loop ends there, so no shorter later part is slipped in after a gap.
        if (out.size() + separator + kept.size() > kTextMaxChars) {
            const std::size_t room = kTextMaxChars - out.size();
            if (room > separator) {
                if (separator) out.push_back(U'\n');
                out.append(kept.substr(0, room - separator));
            }
            out.resize(trim_end(out).size());
            break;
        }
        if (separator) out.push_back(U'\n');
        out.append(kept);
        last.assign(kept);
    }
    return encode(out);
}

std::size_t count_chars(std::string_view text) { return scalar_count(replace_invalid_utf8(text)); }

std::size_t count_words(std::string_view text) { return white_space_tokens(replace_invalid_utf8(text)).size(); }

// Walks the bytes in place instead of decoding the whole text. ICU's index is a 32-bit signed
// integer, so the length has to fit one.
std::string clip_head(std::string_view text) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t chars = 0;
    std::int32_t at = 0;
    while (at < length && chars < kTextMaxChars) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // `at` moves only after the whole character is known to fit. From byte 409,599 a 3-byte
        // character would end at 409,602, so the prefix stops before it.
        if (static_cast<std::size_t>(next) > kTextMaxBytes) break;
        at = next;
        ++chars;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(at)));
}

bool builds_tree_on_request(std::string_view app) {
    const std::string name = folded_name(app);
    return std::find(kTreeOnRequest.begin(), kTreeOnRequest.end(), name) != kTreeOnRequest.end();
}

std::optional<ScriptApp> script_app(std::string_view app) {
    const std::string name = folded_name(app);
    for (const auto &entry : kScriptTable)
        if (entry.name == name) return entry.app;
    return std::nullopt;
}

// A kind other than the two terminals counts as a page, just as `compose_script` falls through to
// the browser lines. A new kind has to be placed alike in both, since this answer decides whether
// the output is searched for a separator.
bool is_page_script(ScriptKind kind) { return kind != ScriptKind::Terminal && kind != ScriptKind::ITerm2; }

// The window title is not part of the text; the script takes it from its first argument, so quotes
// in a title cannot break the syntax. The application name is inserted unescaped and must
// therefore hold no double quote.
std::string compose_script(const ScriptApp &app) {
    std::string script;
    const std::string tell = "tell application \"" + std::string(app.app_name) + "\"";
    add_lines(script, {{0, "on run argv"}, {2, "set wanted to item 1 of argv"}, {2, tell}});
    for (const auto &line : kWindowSearch) add_line(script, line.spaces, line.text);
    if (app.kind == ScriptKind::Terminal) add_line(script, 4, "return history of selected tab of target");
    else if (app.kind == ScriptKind::ITerm2)
        add_line(script, 4, "return contents of current session of current tab of target");
    else add_browser_lines(script, app.kind);
    add_lines(script, {{2, "end tell"}, {0, "end run"}});
    return script;
}

ScriptOutput split_script_output(bool is_page, std::string_view output) {
    // Takes off the one line feed that osascript adds to a printed result.
    if (output.ends_with('\n')) output.remove_suffix(1);
    std::u32string all = decode(output);
    ScriptOutput result;
    result.is_page = is_page;
    std::u32string_view text = all;
    if (is_page) {
        // The first separator splits the output, so a later one in the page stays in its text. A
        // script that found no single window returns an empty string: no separator, no URL, empty
        // text.
        if (const auto separator = text.find(U'\x1e'); separator != std::u32string_view::npos) {
            result.url = accepted_url(text.substr(0, separator));
            text.remove_prefix(separator + 1);
        }
    }
    const std::u32string unified = unify_line_ends(text);
    // A page is trimmed on both sides and keeps its beginning. A terminal keeps its end, where the
    // latest output is, and its leading white space, which may be indentation.
    if (is_page) result.text = clip_head(encode(trim(unified)));
    else result.text = keep_tail(trim_end(unified));
    return result;
}

// Either sign is enough: the number, or the phrase in any letter case. The text is lowered before
// the search, so the phrase here must stay in lower case.
bool is_automation_denied(std::string_view standard_error) {
    if (standard_error.find("-1743") != std::string_view::npos) return true;
    std::string lower(standard_error);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    return lower.find("not authorized to send apple events") != std::string::npos;
}

std::string join_ocr_lines(std::vector<OcrLine> lines) {
    // Two lines less than 0.01 apart in height are one row: read left to right there, top to bottom
    // otherwise. The order is not transitive, so an insertion sort keeps it stable and well defined.
    const auto before = [](const OcrLine &a, const OcrLine &b) {
        if (std::fabs(a.top - b.top) < 0.01) return a.x < b.x;
        return a.top > b.top;
    };
    // Tops of 0.900, 0.893 and 0.886 show the problem: each neighbouring pair is one row, the
    // outer two are not. `std::sort` requires a consistent order and would be undefined here.
    // Swapping only on a strict "before" leaves equal lines in their given order.
    for (std::size_t i = 1; i < lines.size(); ++i)
        for (std::size_t j = i; j > 0 && before(lines[j], lines[j - 1]); --j) std::swap(lines[j], lines[j - 1]);
    std::string out;
    for (const auto &line : lines) {
        const std::string text = trim_white_space(line.text);
        if (text.empty()) continue;
        if (!out.empty()) out.push_back('\n');
        out += text;
    }
    return out;
}

std::string_view source_name(ContextSource source) {
    switch (source) {
    case ContextSource::Ax: return "ax";
    case ContextSource::Page: return "page";
    case ContextSource::Scrollback: return "scrollback";
    case ContextSource::Ocr: return "ocr";
    }
    return "ax";
}

// The counts are not added: 15 and 10 words still ask for the picture, while 20 and 0 do not.
bool recognition_wanted(std::size_t ax_words, std::size_t script_words) {
    return std::max(ax_words, script_words) < kFewWords;
}

std::optional<WindowContext> choose_context(const std::optional<std::string> &ax_text,
                                            const std::optional<ScriptOutput> &script,
                                            const std::optional<std::string> &ocr_text) {
    const std::size_t ax_words = words_of(ax_text);
    const std::size_t script_words = script ? count_words(script->text) : 0;
    // Kept apart from the text, because the page's URL goes along even when another reader's text
    // wins.
    const std::optional<std::string> script_url = script ? script->url : std::nullopt;
    std::optional<WindowContext> candidate;
    std::size_t candidate_words = 0;
    // Twelve words each from script and accessibility choose the script; a picture with 15 would
    // then replace it, since 12 is under 20 and 15 is more. The script's text was already cut in
    // `split_script_output`, while the other two are clipped here. If no reader has a word the
    // result is none, even with a URL.
    if (script && script_words > 0 && script_words >= ax_words) {
        candidate = WindowContext{script->text, script->url,
                                  script->is_page ? ContextSource::Page : ContextSource::Scrollback};
        candidate_words = script_words;
    } else if (ax_words > 0) {
        candidate = WindowContext{clip_head(*ax_text), script_url, ContextSource::Ax};
        candidate_words = ax_words;
    }
    if (candidate_words < kFewWords && ocr_text && count_words(*ocr_text) > candidate_words)
        return WindowContext{clip_head(*ocr_text), script_url, ContextSource::Ocr};
    return candidate;
}

} // namespace tolva::jam
