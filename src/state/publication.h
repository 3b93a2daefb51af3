// How a change of the UI state reaches the pages and the windows: the state event, the reaction to
// a phase change (tray, border, island, Escape grab), notices with their timer, and the level event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "state/controller.h"

namespace tolva {

inline constexpr std::string_view kStateEvent = "tolva://state";
inline constexpr std::string_view kLevelEvent = "tolva://level";

// Sends a Snapshot copy as "tolva://state" to every page. Only `Controller::publish` calls it.
bool emit_state(App &app, const Snapshot &copy);

// Brings the Escape grab, the recording border, the tray icon and the island into line with `phase`.
void apply_phase_to_tray_and_island(Controller &ctl, Phase phase);

// Hides the sign-out confirmation and publishes.
void clear_sign_out_confirm(Controller &ctl);

// Shows `text` as the notice for `duration`, then clears it unless a newer notice came.
void show_notice(Controller &ctl, std::string text, std::chrono::milliseconds duration);
// Removes the notice; while Idle the island then hides.
void clear_notice(Controller &ctl);

// Sends the level as "tolva://level": a bare number, null when not finite.
bool emit_level(App &app, float level);
// The level text: shortest form that reads back to the same float, always with a fraction or exponent.
std::string level_json(float level);

// pow(clamp((20·log10(max(rms, 1e-9)) + 62) / 48, 0, 1), 0.8)
float level_from_rms(double rms);

// The microphone's level meter: sums squares and emits at most every 50 ms.
class LevelMeter {
public:
    // Adds samples; returns the level to emit when 50 ms have passed since the last one.
    std::optional<float> add(std::span<const float> samples, std::uint64_t now_ms);

private:
    double sum_squares_ = 0;
    std::uint64_t count_ = 0;
    std::optional<std::uint64_t> window_start_ms_;
};

} // namespace tolva
