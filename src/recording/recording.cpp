/*
 * Shared helpers for the recording's flows. Installing keeps the environment as app state, then
 * hands its HTTP options to the API handles and sets the exit hook. The rest sends control
 * commands to the relay, hides the island on the main thread and counts segments still to upload.
 */
#include "recording/recording.h"

#include "base/app.h"

namespace tolva {

std::shared_ptr<OneShot> ActiveRecording::take_finished_rx() {
    std::lock_guard lock(finished_lock);
    // The swap under the lock gives the waiting end to one caller; a later caller gets null and
    // has nothing to wait on.
    return std::exchange(finished_rx, nullptr);
}

void install_recording(App &app, RecordingEnvironment env) {
    app.manage(std::make_shared<RecordingEnvironment>(std::move(env)));
    // Every subsystem's API handles use the recording's HTTP options, as they stand at each call.
    auto kept = app.state<RecordingEnvironment>();
    // The pointer aims at the http member but shares ownership of the whole environment, so the
    // options cannot outlive their owner.
    install_api_http(app, std::shared_ptr<const HttpOptions>(kept, &kept->http));
    app.hooks.finish_before_exit = [](const std::shared_ptr<Controller> &ctl) { finish_before_exit(ctl); };
}

std::shared_ptr<RecordingEnvironment> recording_environment(const App &app) {
    if (auto env = app.state<RecordingEnvironment>()) return env;
    static const auto empty = std::make_shared<RecordingEnvironment>();
    return empty;
}

void hide_island(App &app) {
    if (!app.shell().window_exists(kIslandWindow) || !app.surfaces) return;
    PhaseSurfaces *surfaces = app.surfaces;
    (void)app.shell().run_on_main([surfaces] { surfaces->hide_island(); });
}

std::uint32_t segments_left(const Uploader &uploader) {
    const std::uint64_t total = uploader.next_seq();
    const SegmentSets sets = uploader.segments();
    const std::uint64_t done = sets.uploaded.size() + sets.refused.size();
    // With 7 produced, 4 uploaded and 1 refused, 2 are left. The comparison keeps the unsigned
    // subtraction from wrapping.
    return total > done ? static_cast<std::uint32_t>(total - done) : 0;
}

void send_relay_finish(const RelayHandle &relay, std::optional<std::uint64_t> click_to_finish_ms) {
    (void)relay_send_control(relay.commands, RelayCommand{RelayCommand::Finish{click_to_finish_ms}});
}

void send_relay_paused(const RelayHandle &relay, bool paused) {
    (void)relay_send_control(relay.commands, RelayCommand{RelayCommand::SetPaused{paused}});
}

} // namespace tolva
