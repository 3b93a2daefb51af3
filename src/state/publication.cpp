/*
 * Carries a changed snapshot out to the pages, brings windows, tray and Escape grab into line with
 * the phase, and handles timed notices and the microphone level. Notices share a generation
 * counter on the controller, by which a sleeping timer can tell whether its notice is still the
 * latest. The window surfaces may be absent and are tested before use; the tray image is set
 * either way.
 */
#include "state/publication.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tolva {

bool emit_state(App &app, const Snapshot &copy) { return app.shell().emit(kStateEvent, serialize_snapshot(copy)); }

namespace {

void island_for_idle(Controller &ctl, PhaseSurfaces *surfaces) {
    if (ctl.current_snapshot().sign_out.confirm) clear_sign_out_confirm(ctl);
    // Taken after the publish above, so the decision rests on the state as it now stands.
    Snapshot fresh = ctl.current_snapshot();
    bool wanted = fresh.notice.has_value() || (fresh.meeting.call && fresh.meeting.call->kind == "asking");
    // The exchange uses the hold up even when a notice or call would keep the island anyway, so
    // one hold covers one pass through Idle.
    bool held = ctl.island_hold.exchange(false);
    if (!surfaces) return;
    if (wanted || held) {
        // The finishing phases let clicks pass through the island; a notice or question that stays
        // up needs them back.
        if (surfaces->island_exists()) surfaces->set_island_click_through(false);
    } else {
        surfaces->hide_island_later();
    }
}

} // namespace

void apply_phase_to_tray_and_island(Controller &ctl, Phase phase) {
    App &app = ctl.app();
    PhaseSurfaces *surfaces = app.surfaces;

    if (surfaces) {
        bool escape = phase == Phase::Countdown || phase == Phase::Dictating || surfaces->jam_picker_open();
        surfaces->set_escape_grab(escape);
        switch (phase) {
        case Phase::Countdown: surfaces->show_screen_border(true); break;
        case Phase::Starting: break; // the countdown's border stays
        case Phase::Recording:
            if (auto window = surfaces->recorded_window()) surfaces->start_window_border(*window);
            else surfaces->show_screen_border(false);
            break;
        default: surfaces->hide_border(); break;
        }
    }

    // A missing tray icon or a failed image change is not worth more than the next phase change.
    (void)app.shell().set_tray_image(phase_is_busy(phase) ? platform::TrayImage::Busy : platform::TrayImage::Idle);

    switch (phase) {
    case Phase::Idle: island_for_idle(ctl, surfaces); break;
    case Phase::Finishing:
    case Phase::MeetingFinishing:
        if (surfaces && surfaces->island_exists()) surfaces->set_island_click_through(true);
        break;
    default:
        if (surfaces) surfaces->show_island();
        break;
    }
}

void clear_sign_out_confirm(Controller &ctl) {
    ctl.publish([](Snapshot &s) { s.sign_out.confirm = false; });
}

void show_notice(Controller &ctl, std::string text, std::chrono::milliseconds duration) {
    // fetch_add returns the old value, hence the + 1. If this notice gets 5 and another raises the
    // counter to 6, the first timer wakes, sees 6 and leaves the newer notice alone.
    std::uint64_t generation = ctl.notice_generation.fetch_add(1) + 1;
    ctl.publish([&](Snapshot &s) { s.notice = text; });
    App &app = ctl.app();
    if (ctl.phase() == Phase::Idle && app.surfaces) app.surfaces->show_island();
    // The task outlives this call, so it holds its own share of the controller.
    std::shared_ptr<Controller> keep = ctl.shared_from_this();
    app.tasks().spawn([keep, duration, generation] {
        keep->app().clock().sleep_for(duration);
        if (keep->notice_generation.load() == generation && !keep->app().clock().waits_ended()) clear_notice(*keep);
    });
}

void clear_notice(Controller &ctl) {
    ctl.publish([](Snapshot &s) { s.notice.reset(); });
    App &app = ctl.app();
    if (ctl.phase() == Phase::Idle && app.surfaces) app.surfaces->hide_island_later();
}

std::string level_json(float level) {
    if (!std::isfinite(level)) return "null";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), level);
    std::string text(buffer, end);
    // to_chars writes 1.0f as "1", which becomes "1.0" here; "1e-05" already has an exponent and
    // stays.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

bool emit_level(App &app, float level) { return app.shell().emit(kLevelEvent, level_json(level)); }

float level_from_rms(double rms) {
    // The floor keeps log10 finite for silence: 1e-9 gives -180 dB, which the clamp below turns
    // into 0.
    double db = 20.0 * std::log10(std::max(rms, 1e-9));
    // Maps -62 dB to 0 and -14 dB to 1. An rms of about 0.0126 is -38 dB, so x is 0.5 and the
    // returned level about 0.57.
    double x = std::clamp((db + 62.0) / 48.0, 0.0, 1.0);
    return static_cast<float>(std::pow(x, 0.8));
}

std::optional<float> LevelMeter::add(std::span<const float> samples, std::uint64_t now_ms) {
    if (!window_start_ms_) window_start_ms_ = now_ms;
    for (float s : samples) sum_squares_ += static_cast<double>(s) * s;
    count_ += samples.size();
    // The samples are added before this test, so the block that completes the 50 ms counts towards
    // the level. With a window opened at 1000, a call at 1030 returns none and one at 1050 returns
    // a level. The difference is unsigned, so now_ms must not run backwards.
    if (now_ms - *window_start_ms_ < 50) return std::nullopt;
    float level = count_ == 0 ? 0.0f : level_from_rms(std::sqrt(sum_squares_ / static_cast<double>(count_)));
    sum_squares_ = 0;
    count_ = 0;
    window_start_ms_ = now_ms;
    return level;
}

} // namespace tolva
