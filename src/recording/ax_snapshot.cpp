/*
 * Turns what the accessibility interface reports about the front app into a JSON description and
 * posts it for one frame of a recording. record_ax_snapshot drives the chain: front_app_context
 * reads raw elements, build_snapshot cleans the texts and maps boxes onto the capture area,
 * snapshot_json shapes the body and post_with_retries sends it. The raw stage keeps texts as read;
 * length limits and address stripping belong to the second stage, so a ContextCapture must not be
 * sent directly. A stage that yields nothing ends the chain without a post.
 */
#include "recording/ax_snapshot.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/app.h"
#include "base/log.h"
#include "recording/capture.h"
#include "recording/recording.h"
#include "service/side_post.h"

namespace tolva {
namespace {

// Decodes UTF-8 into code points, so that limits count characters rather than bytes. U8_NEXT
// advances `at` itself and returns a negative value for an ill-formed sequence, which becomes
// U+FFFD while decoding goes on behind it.
std::u32string ax_chars(std::string_view text) {
    std::u32string out;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string ax_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        std::uint8_t buffer[4];
        std::int32_t n = 0;
        UBool failed = false;
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), failed);
        // A code point that UTF-8 can't encode, such as a lone surrogate, sets `failed` and is
        // left out.
        if (!failed) out.append(reinterpret_cast<const char *>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

// Cuts between code points, so a multi-byte character is not split. A text within the limit comes
// back byte for byte.
std::string ax_first_chars(std::string_view text, std::size_t limit) {
    auto chars = ax_chars(text);
    if (chars.size() <= limit) return std::string(text);
    chars.resize(limit);
    return ax_utf8(chars);
}

bool ax_blank(std::string_view text) {
    for (char32_t c : ax_chars(text))
        if (!u_isUWhiteSpace(static_cast<UChar32>(c))) return false;
    return true;
}

// A text the way an element gives it: empty or white space only counts as none.
std::optional<std::string> ax_present(std::optional<std::string> text) {
    if (!text || ax_blank(*text)) return std::nullopt;
    return text;
}

// Gives none both for a missing text and for one that clean_text reduces to nothing, so
// build_snapshot can test presence without also testing for empty strings.
std::optional<std::string> ax_cleaned(const std::optional<std::string> &text, std::size_t limit) {
    if (!text) return std::nullopt;
    auto out = clean_text(*text, limit);
    if (out.empty()) return std::nullopt;
    return out;
}

// An offset of 480 in an extent of 1920 gives 250. The extent must be above zero, which
// to_ax_element checks first; the clamp keeps the result within 0 to 1000.
std::int32_t ax_thousandths(double offset, double extent) {
    const double scaled = std::round(offset / extent * 1000.0);
    return static_cast<std::int32_t>(std::clamp(scaled, 0.0, 1000.0));
}

char ax_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view ax_trim(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A missing element becomes JSON null, and so does a missing role inside an element, so the keys
// stay in place.
nlohmann::json ax_element_json(const std::optional<AxElement> &element) {
    if (!element) return nullptr;
    nlohmann::json role = element->role ? nlohmann::json(*element->role) : nlohmann::json(nullptr);
    return nlohmann::json{{"bbox", element->bbox}, {"label", element->label}, {"role", role}};
}

nlohmann::json ax_text_or_null(const std::optional<std::string> &text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

} // namespace

std::string clean_text(std::string_view text, std::size_t limit) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : ax_chars(text)) {
        // Controls are mapped before the white space test because characters such as NUL are not
        // white space to ICU and would otherwise be kept.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
            // A space is only remembered here and written once a further character follows. That
            // drops leading and trailing white space and joins runs: two spaces, "a", tab,
            // newline, "b", space gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(U' ');
        pending_space = false;
        out.push_back(c);
    }
    if (out.size() > limit) out.resize(limit);
    return ax_utf8(out);
}

// Clips the element's frame to the area and expresses what is left in thousandths of it. In an
// area of 1920 by 1080 at the origin, a frame at (480, 540) of 960 by 54 gives {500, 250, 550,
// 750}. An element without a label, without a frame or wholly outside the area gives none.
std::optional<AxElement> to_ax_element(const RawElement &raw, const platform::Rect &area) {
    AxElement element;
    element.label = clean_text(raw.label, 300);
    if (element.label.empty() || !raw.frame || !(area.width > 0) || !(area.height > 0)) return std::nullopt;
    const platform::Rect &f = *raw.frame;
    if (!std::isfinite(f.x) || !std::isfinite(f.y)) return std::nullopt;
    const double left = std::max(f.x, area.x), right = std::min(f.x + f.width, area.x + area.width);
    const double top = std::max(f.y, area.y), bottom = std::min(f.y + f.height, area.y + area.height);
    // Written as a negated "greater than" so that a NaN from the frame's width or height is
    // rejected too; `right <= left` would let it through.
    if (!(right > left) || !(bottom > top)) return std::nullopt;
    const std::int32_t x_min = ax_thousandths(left - area.x, area.width);
    const std::int32_t x_max = ax_thousandths(right - area.x, area.width);
    const std::int32_t y_min = ax_thousandths(top - area.y, area.height);
    const std::int32_t y_max = ax_thousandths(bottom - area.y, area.height);
    // A sliver can round to nothing: from 0 to 0.9 in a width of 1920 both edges become 0. Such
    // boxes are dropped, so a box that is sent has min below max on both axes.
    if (x_min >= x_max || y_min >= y_max) return std::nullopt;
    element.bbox = {y_min, x_min, y_max, x_max};
    element.role = ax_cleaned(raw.role, 60);
    return element;
}

std::optional<AxSnapshot> build_snapshot(const ContextCapture &capture, const platform::Rect &area) {
    AxSnapshot snapshot;
    for (const auto &raw : capture.elements) {
        if (snapshot.elements.size() >= kAxKept) break;
        auto element = to_ax_element(raw, area);
        if (!element) continue;
        // Duplicates are judged after cleaning and rounding, so two elements whose raw frames
        // differ slightly can count as one. The role is not compared and the first one stays. The
        // linear search is bounded by kAxKept.
        const bool seen = std::any_of(snapshot.elements.begin(), snapshot.elements.end(), [&](const AxElement &e) {
            return e.label == element->label && e.bbox == element->bbox;
        });
        if (!seen) snapshot.elements.push_back(std::move(*element));
    }
    snapshot.app = ax_cleaned(capture.app, 200);
    snapshot.bundle_id = ax_cleaned(capture.bundle_id, 200);
    snapshot.window_title = ax_cleaned(capture.window_title, 500);
    if (capture.url) snapshot.url = sanitize_page_url(*capture.url);
    // Converted apart from the list, so the focused or hovered element may also appear among the
    // elements, and either may be none when it lies outside the area.
    if (capture.focused) snapshot.focused = to_ax_element(*capture.focused, area);
    if (capture.hovered) snapshot.hovered = to_ax_element(*capture.hovered, area);
    // The app's name alone says nothing about the screen.
    if (snapshot.elements.empty() && !snapshot.window_title && !snapshot.url && !snapshot.focused && !snapshot.hovered)
        return std::nullopt;
    return snapshot;
}

// Drops credentials, query and fragment, which may hold private data: "user:pw@host/a?b=1" behind
// an http scheme keeps "host/a". The scheme is compared and returned in lower case, and the result
// is cut to 2000 characters.
std::optional<std::string> sanitize_page_url(std::string_view text) {
    text = ax_trim(text);
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    std::string scheme(text.substr(0, separator));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ax_ascii_lower);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(separator + 3);
    // This cut has to come before the search for a slash, or a slash inside a query would be taken
    // for the start of the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string result;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        std::string_view authority = rest.substr(0, slash);
        // The last '@' in front of the first slash ends the user part. An '@' further on belongs
        // to the path and stays.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        result = std::string(authority) + "/" + std::string(rest.substr(slash + 1));
    } else {
        if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
        result = std::string(rest);
    }
    if (result.empty()) return std::nullopt;
    return ax_first_chars(scheme + "://" + result, 2000);
}

nlohmann::json snapshot_json(const AxSnapshot &snapshot) {
    nlohmann::json elements = nlohmann::json::array();
    for (const auto &e : snapshot.elements) elements.push_back(ax_element_json(e));
    // nlohmann::json keeps object keys in byte order.
    return nlohmann::json{{"app", ax_text_or_null(snapshot.app)},
                          {"bundleId", ax_text_or_null(snapshot.bundle_id)},
                          {"elements", std::move(elements)},
                          {"focused", ax_element_json(snapshot.focused)},
                          {"hovered", ax_element_json(snapshot.hovered)},
                          {"url", ax_text_or_null(snapshot.url)},
                          {"windowTitle", ax_text_or_null(snapshot.window_title)}};
}

RawElement read_raw_element(platform::AccessibleElement &element) {
    RawElement raw;
    raw.role = element.role();
    // The description is asked for only when the name is blank, and the text only when both are. A
    // text above the limit is not shortened but leaves the label empty, which keeps the element
    // out of the walk's list.
    if (auto name = ax_present(element.name())) raw.label = *name;
    else if (auto description = ax_present(element.description())) raw.label = *description;
    else if (auto text = ax_present(element.text()); text && ax_chars(*text).size() <= kAxValueLabelLimit)
        raw.label = *text;
    raw.frame = element.frame();
    return raw;
}

std::optional<ContextCapture> front_app_context(platform::AccessibilityContext &context, platform::Clock &clock) {
    if (!context.available()) return std::nullopt;
    auto front = context.front_app();
    if (!front || !front->application) return std::nullopt;
    ContextCapture capture;
    capture.app = front->name;
    capture.bundle_id = front->class_name;
    // Read before the window search, so an app without an active window still yields its name and
    // the element under the pointer.
    if (auto hovered = context.element_at_pointer()) capture.hovered = read_raw_element(*hovered);

    std::unique_ptr<platform::AccessibleElement> window;
    for (auto &child : front->application->children())
        if (child && child->active()) {
            window = std::move(child);
            break;
        }
    if (!window) return capture;
    capture.window_title = ax_present(window->name());

    // No direct question finds the focused element or the page here: the walk notes the first of each.
    std::optional<std::string> focused_url, page_url;
    // The queue owns the elements still to be read. Taking from the front and adding children at
    // the back visits the window level by level, so when a limit ends the walk it is the deeper
    // levels that are missing.
    std::deque<std::unique_ptr<platform::AccessibleElement>> queue;
    queue.push_back(std::move(window));
    const std::uint64_t started = clock.monotonic_ms();
    std::size_t examined = 0;
    while (!queue.empty() && examined < kAxExamined) {
        // The time is checked between elements, so one slow read can overrun the limit. Whatever
        // ends the walk, the elements gathered so far are still returned. The count here includes
        // elements that build_snapshot may later drop for lying outside the area.
        if (clock.monotonic_ms() - started > static_cast<std::uint64_t>(kAxWalkLimit.count()) ||
            capture.elements.size() >= kAxKept)
            break;
        auto element = std::move(queue.front());
        queue.pop_front();
        ++examined;
        RawElement raw = read_raw_element(*element);
        if (!capture.focused && element->focused()) {
            // Has to be a copy, because `raw` is still needed for the list and is moved from
            // below.
            capture.focused = raw;
            focused_url = ax_present(element->document_url());
        }
        // A web document without an address leaves page_url empty, so the search goes on to the
        // next one.
        if (!page_url && element->web_document()) page_url = ax_present(element->document_url());
        if (raw.frame && !ax_blank(raw.label)) capture.elements.push_back(std::move(raw));
        // Children are queued even when their parent has no label or frame, since unnamed
        // containers can hold labelled elements.
        for (auto &child : element->children())
            if (child) queue.push_back(std::move(child));
    }
    // The focused element's own document comes first; with several documents in a window, the
    // first one found need not be the one in use.
    capture.url = focused_url ? focused_url : page_url;
    return capture;
}

std::string ax_snapshot_url(std::string_view origin, std::string_view id, std::uint64_t at_ms,
                            std::string_view reason) {
    // Encoded, a reason can never add or change query parameters, whatever the caller passes.
    return std::string(origin) + "/api/recordings/" + std::string(id) + "/frames/ax?tMs=" + std::to_string(at_ms) +
           "&reason=" + percent_encode_query_value(reason);
}

bool record_ax_enabled() { return process_env("TOLVA_RECORD_AX") == std::optional<std::string>("1"); }

// Does the walk and the post on the calling thread, so it can block for as long as both take. It
// does not look at record_ax_enabled itself; that is left to the caller.
void record_ax_snapshot(const std::shared_ptr<ActiveRecording> &recording, std::uint64_t at_ms, std::string_view reason,
                        platform::AccessibilityContext &context, platform::Clock &clock) {
    if (!recording || !recording->capture_shared) return;
    // Empty until a capture has started. Without an area there is nothing to relate the boxes to,
    // so the accessibility tree is not walked at all.
    const auto area = recording->capture_shared->capture_area();
    if (!area) return;
    const auto capture = front_app_context(context, clock);
    if (!capture) return;
    const auto snapshot = build_snapshot(*capture, area->top_left);
    if (!snapshot) return;
    const auto owner = recording->relay.owner ? recording->relay.owner->current() : std::nullopt;
    const auto url = ax_snapshot_url(recording->api.origin, recording->id, at_ms, reason);
    auto posted =
        post_with_retries(recording->api, url, snapshot_json(*snapshot), std::string("application/json"), owner);
    if (!posted) log_target(kSessionTarget)->warn("[tolva/frames] ax {}: {}", at_ms, posted.error().text());
}

} // namespace tolva
