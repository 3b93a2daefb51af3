// A whole recording set-up from fakes and stand-ins: the fake shell and clock, the scripted
// microphone, the synthetic screen with the real segment writer, and the stand-in service with its
// relay WebSocket. Time on the fake clock moves only when a test drives it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/synthetic_screen_source.h"
#include "recording/recording.h"
#include "stand_in_service.h"

namespace tolva::test {

inline constexpr const char *kRecordingId = "rec_abcdefgh";

// Built before the App and gone after it: the App's tasks and relays talk to the stand-in.
struct WithStandInService {
    StandInService service;
};

struct FlowsFixture : WithStandInService, AppFixture {
    FlowsFixture();
    ~FlowsFixture();

    // The create call answers a recording (a Jam with `jam`) with this cap and the relay under /relay/<id>.
    void answer_create(std::uint64_t cap_ms = 3'600'000, const std::string &id = kRecordingId, bool jam = false);
    std::string recording_path(const std::string &id = kRecordingId) const { return "/api/recordings/" + id; }

    // Moves the fake clock in 20 ms steps while something sleeps on it, until `done` holds;
    // false after `limit` of real time.
    bool drive_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Waits in real time (bounded) without moving the fake clock.
    static bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // begin_recording on a task, driven until the Recording phase (or the end of the start).
    bool start_recording();
    // Runs `flow` on a task and drives the clock until it has returned.
    bool run_driven(std::function<void()> flow, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Frames on the synthetic screen: `seconds` of 30 fps frames after those already sent.
    void show_frames(double seconds);
    // Microphone audio: `ms` of a quiet tone at the device rate.
    void speak(int ms);
    // Waits until no segment of the running recording is pending.
    bool uploads_settled();

    std::vector<ServiceRequest> requests_to(const std::string &suffix);
    Phase phase() const { return ctl->phase(); }
    // Every file and folder below the data folder, as paths relative to it (settings.json aside).
    std::vector<std::string> data_files() const;

    std::shared_ptr<platform::FakeAudioInput> microphone = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::SyntheticScreenSource> screen;
    std::int64_t next_frame_ns = 0;
};

} // namespace tolva::test
