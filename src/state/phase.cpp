/*
 * Turns the phase byte into its page text and back, into the activity that holds it, and into the
 * yes-or-no answers used for starting, quitting and the tray image. Nothing here keeps state. The
 * text table and the number ranges in activity_of rest on the numeric values of Phase, so a phase
 * that is inserted or renumbered has to be followed in both.
 */
#include "state/phase.h"

#include <array>

namespace tolva {

namespace {
constexpr std::array<std::string_view, 12> kPhaseTexts = {
    "idle",      "asking",       "countdown",    "starting",        "recording",        "finishing",
    "failed",    "dictating",    "transcribing", "meetingStarting", "meetingRecording", "meetingFinishing",
};
} // namespace

std::string_view phase_text(Phase phase) {
    auto index = static_cast<std::size_t>(phase);
    // A byte past the table, which a cast can produce, reads as "idle" instead of indexing out of
    // bounds.
    return index < kPhaseTexts.size() ? kPhaseTexts[index] : "idle";
}

std::string phase_variant_name(Phase phase) {
    std::string name(phase_text(phase));
    // Relies on the table's texts being non-empty and starting with a lower-case ASCII letter:
    // "countdown" becomes "Countdown".
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

std::optional<Phase> phase_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kPhaseTexts.size(); ++i)
        if (kPhaseTexts[i] == text) return static_cast<Phase>(i);
    return std::nullopt;
}

Activity activity_of(Phase phase, bool jam_active) {
    auto p = static_cast<std::uint8_t>(phase);
    bool recording_phase = p >= 2 && p <= 5;
    // Has to come before the plain recording test below, which would otherwise claim the same
    // phases, 2 to 5, during a Jam.
    if (recording_phase && jam_active) return Activity::Jam;
    if (phase == Phase::Dictating || phase == Phase::Transcribing) return Activity::Dictating;
    if (phase == Phase::Asking) return Activity::Asking;
    if (recording_phase) return Activity::Recording;
    if (p >= 9 && p <= 11) return Activity::Meeting;
    return Activity::None;
}

std::string_view activity_name(Activity activity) {
    switch (activity) {
    case Activity::None: return "none";
    case Activity::Recording: return "recording";
    case Activity::Meeting: return "meeting";
    case Activity::Jam: return "jam";
    case Activity::Dictating: return "dictating";
    case Activity::Asking: return "asking";
    }
    return "none";
}

std::optional<std::string_view> refusal_sentence(Activity holder) {
    switch (holder) {
    case Activity::Meeting: return "Finish recording the meeting first";
    case Activity::Jam: return "Finish the Jam first";
    case Activity::Dictating: return "Finish dictating first";
    case Activity::Recording: return "Finish the recording first";
    default: return std::nullopt;
    }
}

bool may_start_from(Phase phase) { return phase == Phase::Idle || phase == Phase::Asking || phase == Phase::Failed; }

bool phase_must_finish(Phase phase) {
    switch (phase) {
    case Phase::Idle:
    case Phase::Asking:
    case Phase::Failed: return false;
    // A phase not listed above counts as one that must finish, so a newly added one holds up
    // quitting until it is listed.
    default: return true;
    }
}

bool phase_is_busy(Phase phase) { return phase_must_finish(phase); }

} // namespace tolva
