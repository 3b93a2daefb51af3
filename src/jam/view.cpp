/*
 * Changes a JamView in place as events come in, and derives the short texts it shows. Turns are
 * identified and ordered by seq; a source whose turn is not in the list waits in pending_sources
 * until apply_jam_turn inserts that seq and takes it over. The line is tracked apart from the
 * turns and follows the highest seq seen. Sources and tools share one chip, whose generation
 * number lets clear_chip_of tell a current timer from a stale one.
 */
#include "jam/view.h"

#include <algorithm>

#include "base/unicode.h"
#include "jam/picker.h"

namespace tolva::jam {
namespace {

bool is_control_code(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string from_code_points(std::u32string_view points) {
    std::string out;
    for (char32_t c : points) append_code_point(out, c);
    return out;
}

// Counts and cuts by code point, so a multi-byte character is not split. The end is kept because
// that is where a growing turn has its newest words.
std::string keep_last_chars(const std::string &text, std::size_t max_chars) {
    const std::u32string points = code_points(text);
    if (points.size() <= max_chars) return text;
    return from_code_points(std::u32string_view(points).substr(points.size() - max_chars));
}

bool has_text(const std::optional<std::string> &text) { return text && !is_blank(*text); }

void add_source_label(std::vector<std::string> &sources, const std::string &label) {
    // The first labels win: once a turn has six, later ones are dropped, and a repeated label
    // takes no second place.
    if (sources.size() >= kMaxTurnSources) return;
    if (std::find(sources.begin(), sources.end(), label) != sources.end()) return;
    sources.push_back(label);
}

std::uint64_t show_chip(JamView &view, std::string chip) {
    view.chip = std::move(chip);
    // Counts up even when the text is the same, so the timer of the earlier chip cannot clear the
    // renewed one. The first chip gets 1.
    return ++view.chip_generation;
}

} // namespace

std::string_view status_name(JamStatusKind status) {
    switch (status) {
    case JamStatusKind::Connecting: return "connecting";
    case JamStatusKind::Listening: return "listening";
    case JamStatusKind::Thinking: return "thinking";
    case JamStatusKind::Speaking: return "speaking";
    case JamStatusKind::Unavailable: return "unavailable";
    }
    return "connecting";
}

std::string_view line_role_name(TurnRole role) {
    switch (role) {
    case TurnRole::User: return "you";
    case TurnRole::Assistant: return "tolva";
    default: return "";
    }
}

// TurnRole::None also lands on "theirs".
std::string_view turn_side(TurnRole role) { return role == TurnRole::User ? "mine" : "theirs"; }

std::string normalize_white_space(std::string_view text) {
    std::string out;
    for (std::string_view piece : white_space_tokens(text)) {
        if (!out.empty()) out.push_back(' ');
        out += piece;
    }
    return out;
}

std::string turn_line(std::string_view text) {
    const std::string whole = normalize_white_space(text);
    std::u32string line = code_points(whole);
    if (line.size() <= kLineChars) return whole;
    line.erase(0, line.size() - kLineChars);
    // A cut through a word leaves its tail in front; a short tail goes, a long one may be a word of its own.
    const std::size_t space = line.find(U' ');
    // A space at index 19 ends a 19-character fragment; it goes with its space and 60 of the 80
    // characters stay. With the first space at index 20 or later, or none at all, the line is left
    // as cut.
    if (space != std::u32string::npos && space <= 19) line.erase(0, space + 1);
    return from_code_points(line);
}

bool apply_jam_status(JamView &view, JamStatusKind status) {
    if (view.status == status) return false;
    view.status = status;
    return true;
}

bool apply_jam_turn(JamView &view, std::string_view text, std::uint64_t seq, TurnRole role) {
    // Normalized before the cut, so the limit is not spent on white space and the comparison with
    // the stored text below sees like with like.
    const std::string normalized = keep_last_chars(normalize_white_space(text), kMaxTurnChars);
    bool changed = false;
    auto &turns = view.turns;
    // A known seq replaces the whole text instead of adding to it. An empty text empties a stored
    // turn but does not remove it.
    auto found = std::find_if(turns.begin(), turns.end(), [&](const Turn &t) { return t.seq == seq; });
    if (found != turns.end()) {
        if (found->text != normalized || found->role != role) {
            found->text = normalized;
            found->role = role;
            changed = true;
        }
    } else if (!normalized.empty() && (turns.size() < kMaxTurns || seq >= turns.front().seq)) {
        // A new turn needs text, and in a full list must not be older than the oldest one, or the
        // trim below would drop it at once. With 50 turns from seq 11 to 60, seq 5 is ignored and
        // seq 61 pushes out 11.
        Turn turn{normalized, {}, seq, role};
        auto &pending = view.pending_sources;
        for (const auto &p : pending)
            if (p.seq == seq) add_source_label(turn.sources, p.label);
        // Runs after the labels were copied, and also removes those that add_source_label turned
        // down.
        std::erase_if(pending, [&](const PendingSource &p) { return p.seq == seq; });
        // Inserting before the first larger seq keeps the list ascending when turns arrive out of
        // order.
        auto at = std::find_if(turns.begin(), turns.end(), [&](const Turn &t) { return t.seq > seq; });
        turns.insert(at, std::move(turn));
        if (turns.size() > kMaxTurns) turns.erase(turns.begin(), turns.begin() + (turns.size() - kMaxTurns));
        changed = true;
    }
    // An equal seq passes, so each update of the current turn redraws the line, while a late older
    // turn leaves it alone. This also holds for an empty text, which clears the line.
    if (seq >= view.line_seq) {
        std::string line = turn_line(text);
        if (line != view.line || role != view.line_role || seq != view.line_seq) changed = true;
        view.line = std::move(line);
        view.line_role = role;
        view.line_seq = seq;
    }
    return changed;
}

std::uint64_t apply_jam_source(JamView &view, SourceKind kind, std::string_view title,
                               const std::optional<std::string> &url, std::uint64_t turn_seq) {
    std::string label = source_label(kind, title, url);
    auto turn = std::find_if(view.turns.begin(), view.turns.end(), [&](const Turn &t) { return t.seq == turn_seq; });
    if (turn != view.turns.end()) {
        add_source_label(turn->sources, label);
    } else {
        // A label whose turn does not come would wait here for good; the cap bounds that by
        // dropping the oldest, so a 13th entry pushes out the first.
        view.pending_sources.push_back({turn_seq, std::move(label)});
        auto &pending = view.pending_sources;
        if (pending.size() > kMaxPendingSources)
            pending.erase(pending.begin(), pending.begin() + (pending.size() - kMaxPendingSources));
    }
    // The chip is shown even when the label was a duplicate or over the turn's limit.
    return show_chip(view, jam_chip_text(kind, title, url));
}

std::uint64_t apply_jam_tool(JamView &view, SourceKind kind, const std::optional<std::string> &url) {
    return show_chip(view, jam_chip_text(kind, kind == SourceKind::Page ? "a page" : "", url));
}

bool clear_chip_of(JamView &view, std::uint64_t generation) {
    // If the timer of chip 4 fires after chip 5 was shown, the generations differ and chip 5
    // stays.
    if (!view.chip || view.chip_generation != generation) return false;
    view.chip.reset();
    return true;
}

std::optional<std::string> url_host(std::string_view url) {
    const std::string trimmed = trim_white_space(url);
    // A view into `trimmed`, which must therefore live as long as `rest` and the views cut from
    // it.
    std::string_view rest = trimmed;
    bool scheme = false;
    for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
        if (rest.size() >= prefix.size() && ascii_lower_case(rest.substr(0, prefix.size())) == prefix) {
            rest.remove_prefix(prefix.size());
            scheme = true;
            break;
        }
    }
    if (!scheme) return std::nullopt;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    // An IPv6 host has colons of its own, so it ends at the bracket instead of the first colon.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string out = ascii_lower_case(host);
    if (out.starts_with("www.")) out.erase(0, 4);
    if (out.empty()) return std::nullopt;
    // A host with a control character or white space inside is refused, and the callers fall back
    // to the title.
    for (char32_t c : code_points(replace_invalid_utf8(out)))
        if (is_control_code(c) || is_white_space(c)) return std::nullopt;
    return out;
}

std::string source_label(SourceKind kind, std::string_view title, const std::optional<std::string> &url) {
    switch (kind) {
    case SourceKind::Page:
        if (url)
            if (auto host = url_host(*url)) return *host;
        if (!is_blank(title)) return clean_line(title, kSourceTitleChars);
        return "A page";
    case SourceKind::Window: return "This window";
    case SourceKind::Recordings: return "Your recordings";
    case SourceKind::File:
        if (!is_blank(title)) return clean_line(title, kSourceTitleChars);
        if (has_text(url)) return clean_line(*url, kSourceTitleChars);
        return "Attached file";
    default: return "Web search";
    }
}

// Picks its name in the same order as source_label, so chip and label agree on what is being read.
// The length limit covers the name alone, not the "Reading " in front.
std::string jam_chip_text(SourceKind kind, std::string_view title, const std::optional<std::string> &url) {
    switch (kind) {
    case SourceKind::Page:
        if (url)
            if (auto host = url_host(*url)) return "Reading " + *host;
        if (!is_blank(title)) return "Reading " + clean_line(title, kSourceTitleChars);
        return "Reading a page";
    case SourceKind::Window: return "Reading the window";
    case SourceKind::Recordings: return "Checking your recordings";
    case SourceKind::File:
        if (!is_blank(title)) return "Reading " + clean_line(title, kSourceTitleChars);
        if (has_text(url)) return "Reading " + clean_line(*url, kSourceTitleChars);
        return "Reading attached file";
    default: return "Searching the web";
    }
}

std::string answer_timing_text(const AnswerTiming &timing) {
    const std::string n = std::to_string(timing.answer);
    // An unknown delay prints as "N/A", a known zero as "+0 ms". Answer 3 with 420 ms gives
    // "answer 3: first model audio frame arrived (+420 ms after jam.audio start)".
    const std::string delay = timing.delay_ms ? "+" + std::to_string(*timing.delay_ms) + " ms" : "N/A";
    switch (timing.kind) {
    case AnswerTimingKind::FirstFrame:
        return "answer " + n + ": first model audio frame arrived (" + delay + " after jam.audio start)";
    case AnswerTimingKind::PlaybackStarted:
        return "answer " + n + ": playback started on the output device (" + delay + " after its first frame)";
    case AnswerTimingKind::PlaybackStopped:
        return "answer " + n + ": playback stopped after " + std::to_string(timing.duration_ms) + " ms";
    }
    return {};
}

} // namespace tolva::jam
