// A Jam on its recording: what the recording's create-and-start flow and its running flows ask of the
// Jam, answered from the Jam's launch and, once the recording holds it, from the Jam's state.
#include <memory>
#include <optional>
#include <string>

#include "jam/jam_attachments.h"
#include "jam/jam_events.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "jam/jam_tasks.h"
#include "recording/recording.h"
#include "service/recording_endpoints.h"

namespace tolva {

namespace {

// Lives only for the one create-and-start call, like the launch it reads.
class LaunchStart final : public JamStart {
public:
    // Keeps a reference, not a copy, so turned_down can empty the caller's own launch. The launch
    // must outlive this object.
    explicit LaunchStart(JamLaunch &launch) : launch_(launch) {}

    JamWindow created_for() const override { return JamWindow{launch_.window.app, launch_.window.title}; }
    std::uint32_t window_id() const override { return launch_.window.window_id; }
    bool engine_audio() const override { return launch_.audio != nullptr; }
    // Stricter than engine_audio: an engine that stopped after the launch still counts there, but
    // no longer here.
    bool echo_cancelled() const override {
        return launch_.audio && launch_.audio->echo_cancelling() && !launch_.audio->stopped();
    }
    void turned_down(const std::shared_ptr<Controller> &ctl, bool wants_sign_in) override {
        // Needed first, because undo_jam_start, which both branches reach, releases the microphone
        // but stops neither the engine nor the speakers.
        stop_jam_audio(launch_);
        if (wants_sign_in) jam_needs_sign_in(ctl);
        else jam_unsupported(ctl);
    }
    std::optional<std::string> send_attachments(Controller &ctl, const ApiClient &api, const std::string &id,
                                                const std::shared_ptr<OwnerTokenSlot> &owner) override {
        return send_initial_context(ctl, api, id, owner);
    }
    // Must run before attach_engine and started, which both use rec.jam. The state shares the
    // audio and playback with the launch, so they live on when the launch goes away.
    void board(ActiveRecording &rec, std::uint64_t now_ms, std::shared_ptr<OwnerTokenSlot> owner) override {
        rec.jam = std::make_shared<jam::JamState>(launch_.window, now_ms, launch_.frame_sink, std::move(owner),
                                                  launch_.audio, launch_.playback);
    }
    bool attach_engine(const std::shared_ptr<ActiveRecording> &rec, platform::Clock &clock) override {
        // False means no engine watch was attached, either because the recording has no Jam or
        // because its Jam holds no engine.
        if (!rec->jam || !rec->jam->engine_held()) return false;
        attach_jam_watch(rec, rec->jam, clock);
        return true;
    }
    void started(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                 const std::optional<std::string> &hint) override {
        // Without an environment or a task function no Jam tasks run, but the hint is still shown.
        if (auto env = jam_start_environment(ctl->app()); env && env->start_jam_tasks)
            env->start_jam_tasks(ctl, rec, rec->jam);
        if (hint) show_jam_hint(ctl, *hint);
    }

private:
    JamLaunch &launch_;
};

} // namespace

namespace jam {

void JamState::end_audio() { end_jam_audio(*this); }

void JamState::on_event(const std::shared_ptr<Controller> &ctl, const RelayEvent &event) {
    // shared_from_this works only on a state owned by a shared_ptr, which board ensures with
    // make_shared; otherwise it throws.
    jam_event_loop(ctl, shared_from_this(), event);
}

bool JamState::pace_live_picture(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                                 std::uint64_t now_ms) {
    return pace_jam_live_picture(ctl, rec, shared_from_this(), now_ms);
}

} // namespace jam

std::optional<std::string> create_and_start_recording(const std::shared_ptr<Controller> &ctl,
                                                      std::optional<std::string> request_id, JamLaunch *jam) {
    // Leaving out the third argument selects the recording's own function, since the overload here
    // has no default for it.
    if (!jam) return create_and_start_recording(ctl, std::move(request_id));
    LaunchStart start(*jam);
    // Passing a JamStart selects the recording's flow, not this overload again. `start` lives on
    // this stack, so the pointer is good only until the call returns.
    return create_and_start_recording(ctl, std::move(request_id), &start);
}

} // namespace tolva
