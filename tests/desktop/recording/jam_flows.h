// A Jam's recording set up on the flows fixture: the picked window on the synthetic screen, the
// Jam start's environment with its tasks recorded, and a launch with the voice engine or the plain
// microphone and speakers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_control.h"
#include "flows_fixture.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "platform/fakes/fake_audio_output.h"
#include "platform/fakes/fake_voice_engine.h"

namespace tolva::test {

inline constexpr std::uint32_t kWindowId = 77;

struct JamFlows : FlowsFixture {
    JamFlows() {
        platform::SyntheticScreenSource::Options options;
        options.realtime = false;
        options.displays = {platform::DisplayInfo{1, platform::Rect{0, 0, 320, 240}, 1.0}};
        options.windows = {platform::WindowInfo{kWindowId, platform::Rect{10, 10, 200, 120}, "notes.txt", "Editor", 4242}};
        screen = std::make_shared<platform::SyntheticScreenSource>(options);
        recording_environment(*app)->screen = screen;
        JamStartEnvironment env;
        env.start_jam_tasks = [this](const std::shared_ptr<Controller> &, const std::shared_ptr<ActiveRecording> &rec,
                                     const std::shared_ptr<jam::JamState> &jam) {
            std::lock_guard lock(tasks_lock);
            tasks_started.emplace_back(rec, jam);
        };
        install_jam_start(*app, std::move(env));
        install_jam_picker(*app, JamPickerEnvironment{nullptr, 1, nullptr, nullptr});
        app->hooks.forget_sign_in = [this](Controller &c) {
            ++forgotten;
            c.set_token(std::nullopt);
        };
        app->hooks.show_popover = [this] { ++popovers; };
        // As the Jam start leaves it after its claim.
        ctl->publish([](Snapshot &s) {
            s.phase = Phase::Starting;
            s.jam.active = true;
            s.jam.window = "Editor: notes.txt";
        });
    }

    void answer_jam_create(bool jam = true) { answer_create(3'600'000, kRecordingId, jam); }

    // What the Jam start hands over: the voice engine, or the plain microphone with the speakers.
    JamLaunch launch(bool engine) {
        JamLaunch l;
        l.window = jam::JamWindow{"Editor", "notes.txt", "Editor: notes.txt", {}, kWindowId, 4242};
        l.frame_sink = std::make_shared<jam::JamFrameSlot>();
        if (engine) {
            jam::JamAudioEnvironment env;
            env.clock = &clock;
            env.make_engine = platform::fake_voice_engines(voice);
            auto opened = jam::open_jam_audio(l.frame_sink, std::move(env));
            EXPECT_TRUE(opened.has_value());
            if (opened) l.audio = *opened;
        } else {
            EXPECT_TRUE(ctl->ensure_microphone().has_value());
            auto playback = start_fallback_playback(*speakers);
            EXPECT_TRUE(playback.has_value());
            if (playback) l.playback = std::make_shared<FallbackPlayback>(std::move(*playback));
        }
        return l;
    }

    std::optional<std::string> start(JamLaunch &l) {
        std::optional<std::string> answer;
        EXPECT_TRUE(run_driven([&] { answer = create_and_start_recording(ctl, std::nullopt, &l); }));
        return answer;
    }

    bool stop() {
        return run_driven([&] { stop_active_recording(ctl, stop_reason::kUser); });
    }

    StandInRelay &relay() { return service.relay(std::string("/relay/") + kRecordingId); }

    // The first text frame on the relay: the start message.
    nlohmann::json start_message() {
        EXPECT_TRUE(relay().wait_frames(1));
        for (const auto &frame : relay().frames())
            if (frame.kind == StandInRelay::Frame::Kind::Text) return nlohmann::json::parse(frame.data);
        return nullptr;
    }

    // Microphone audio frames (kind 2) that reached the relay.
    std::size_t audio_frames() {
        std::size_t n = 0;
        for (const auto &frame : relay().frames())
            if (frame.kind == StandInRelay::Frame::Kind::Binary && frame.data.size() > 9 && frame.data[4] == 2) ++n;
        return n;
    }

    nlohmann::json jam_run() { return program_test_control_ops().jam_run(*ctl); }

    // A Jam that reaches the Recording phase, with what the relay and test control then say of its audio.
    JamLaunch running(bool engine) {
        answer_jam_create();
        JamLaunch l = launch(engine);
        EXPECT_EQ(start(l), std::nullopt);
        EXPECT_EQ(phase(), Phase::Recording);
        EXPECT_EQ(screen->last_request().window, std::optional<std::uint32_t>(kWindowId));
        EXPECT_EQ(start_message().value("echoCancellation", !engine), engine);
        EXPECT_EQ(jam_run(), (nlohmann::json{{"echoCancelled", engine}, {"engine", engine}, {"window", kWindowId}}));
        return l;
    }

    std::shared_ptr<platform::FakeVoiceEngineState> voice = std::make_shared<platform::FakeVoiceEngineState>();
    std::shared_ptr<platform::FakeAudioOutput> speakers = std::make_shared<platform::FakeAudioOutput>();
    std::mutex tasks_lock;
    std::vector<std::pair<std::shared_ptr<ActiveRecording>, std::shared_ptr<jam::JamState>>> tasks_started;
    int forgotten = 0;
    int popovers = 0;
};

} // namespace tolva::test
