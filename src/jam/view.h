// The Jam conversation view as pure rules: how the assistant's state, the speakers' turns, their
// sources and the short chip text change the view, and the text helpers behind its labels and the
// answer-timing log lines. The event loop owns the locking and the publishing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::jam {

enum class JamStatusKind : std::uint8_t { Connecting = 0, Listening = 1, Thinking = 2, Speaking = 3, Unavailable = 4 };
// User and Assistant are the relay's "user" and "model"; None only marks a view without a line.
enum class TurnRole : std::uint8_t { User = 0, Assistant = 1, None = 2 };
// The relay's "search", "url", "window", "recording" and "file".
enum class SourceKind : std::uint8_t { Search = 0, Page = 1, Window = 2, Recordings = 3, File = 4 };

inline constexpr std::size_t kMaxTurns = 50;
inline constexpr std::size_t kMaxTurnChars = 4000;
inline constexpr std::size_t kMaxTurnSources = 6;
inline constexpr std::size_t kMaxPendingSources = 12;
inline constexpr std::size_t kLineChars = 80;
inline constexpr std::size_t kSourceTitleChars = 40;

struct Turn {
    std::string text;
    std::vector<std::string> sources;
    std::uint64_t seq = 0;
    TurnRole role = TurnRole::User;
    bool operator==(const Turn &) const = default;
};

// A source label that came before its turn.
struct PendingSource {
    std::uint64_t seq = 0;
    std::string label;
    bool operator==(const PendingSource &) const = default;
};

struct JamView {
    std::string line;
    std::uint64_t line_seq = 0;
    TurnRole line_role = TurnRole::None;
    JamStatusKind status = JamStatusKind::Connecting;
    std::vector<Turn> turns; // ascending seq, at most kMaxTurns
    std::vector<PendingSource> pending_sources; // oldest first, at most kMaxPendingSources
    std::optional<std::string> chip;
    std::uint64_t chip_generation = 0;
};

// "connecting", "listening", ...
std::string_view status_name(JamStatusKind status);
// "you", "tolva" or "" (no line).
std::string_view line_role_name(TurnRole role);
// "mine" or "theirs".
std::string_view turn_side(TurnRole role);

// White space runs as one space, ends trimmed.
std::string normalize_white_space(std::string_view text);
// The line a turn's text shows: the last 80 characters, starting at a whole word when the cut
// leaves a short word fragment in front.
std::string turn_line(std::string_view text);

// Each returns true when the view changed in a way that must be published.
bool apply_jam_status(JamView &view, JamStatusKind status);
bool apply_jam_turn(JamView &view, std::string_view text, std::uint64_t seq, TurnRole role);
// A source of a turn (or pending for it) and its chip; returns the new chip generation, which the
// chip's clear timer is given.
std::uint64_t apply_jam_source(JamView &view, SourceKind kind, std::string_view title,
                               const std::optional<std::string> &url, std::uint64_t turn_seq);
// A tool the assistant started: only its chip; returns the new chip generation.
std::uint64_t apply_jam_tool(JamView &view, SourceKind kind, const std::optional<std::string> &url);
// The chip timer of `generation` ran out: clears the chip unless a newer one replaced it. True when cleared.
bool clear_chip_of(JamView &view, std::uint64_t generation);

// The lower-cased host of an http or https address without user info, port and leading "www.";
// an IPv6 host stays in its brackets.
std::optional<std::string> url_host(std::string_view url);
std::string source_label(SourceKind kind, std::string_view title, const std::optional<std::string> &url);
std::string jam_chip_text(SourceKind kind, std::string_view title, const std::optional<std::string> &url);

enum class AnswerTimingKind : std::uint8_t { FirstFrame = 0, PlaybackStarted = 1, PlaybackStopped = 2 };
struct AnswerTiming {
    AnswerTimingKind kind = AnswerTimingKind::FirstFrame;
    std::uint64_t answer = 0;
    std::optional<std::uint64_t> delay_ms; // none when unknown
    std::uint64_t duration_ms = 0; // PlaybackStopped only
};
std::string answer_timing_text(const AnswerTiming &timing);

} // namespace tolva::jam
