// What the program is doing: the phase byte of the UI state and the activity that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

enum class Phase : std::uint8_t {
    Idle = 0,
    Asking = 1,
    Countdown = 2,
    Starting = 3,
    Recording = 4,
    Finishing = 5,
    Failed = 6,
    Dictating = 7,
    Transcribing = 8,
    MeetingStarting = 9,
    MeetingRecording = 10,
    MeetingFinishing = 11,
};

// The text the pages see in "phase".
std::string_view phase_text(Phase phase);
// The phase as log lines name it: "MeetingStarting", "Countdown".
std::string phase_variant_name(Phase phase);
// The phase whose text this is, or none.
std::optional<Phase> phase_from_text(std::string_view text);

enum class Activity : std::uint8_t {
    None = 0,
    Recording = 1,
    Meeting = 2,
    Jam = 3,
    Dictating = 4,
    Asking = 5,
};

// The activity holding `phase`; the recording phases count as Jam while a Jam is active.
Activity activity_of(Phase phase, bool jam_active);
std::string_view activity_name(Activity activity);

// The sentence shown when another activity holds the phase; none for activities without one.
std::optional<std::string_view> refusal_sentence(Activity holder);
inline constexpr std::string_view kSignOutRefusal = "Finishing sign out first";

// Idle, Asking or Failed: a recording may start, or a record-link prompt go up.
bool may_start_from(Phase phase);

// Phases in which quit and relaunch must let the running activity finish first.
bool phase_must_finish(Phase phase);
// Phases in which the tray shows its busy image.
bool phase_is_busy(Phase phase);

} // namespace tolva
