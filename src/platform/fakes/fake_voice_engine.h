// A voice engine for tests: what it answers is set beforehand, what the handle asked of it is kept,
// and the test plays the audio system's part (captured blocks, heard buffers, device changes).
#pragma once

#include "platform/voice_engine.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolva::platform {

struct FakeVoiceEngineState {
    // Answers, set before the engine is made.
    std::optional<std::string> make_error;
    std::optional<std::string> enable_error;
    bool enabled_reads_back = true;
    bool enabled_after_start = true;
    bool player_format = true;
    VoiceInputFormat format{48000, 1};
    std::optional<std::string> start_error;
    bool restart_fails = false;   // start() after a configuration change
    std::function<void()> on_make; // runs on the engine thread as the engine is made
    std::function<void()> on_schedule;

    // What happened.
    struct Scheduled {
        std::vector<float> samples;
        VoiceEngine::Played played;
    };
    std::vector<std::string> calls;
    std::vector<Scheduled> scheduled;
    std::vector<VoiceInputFormat> taps; // formats the tap was installed with
    VoiceEngine::Tap tap;
    std::function<void()> observer;
    std::optional<std::string> microphone;
    bool running = false;
    bool playing = false;
    int alive = 0;
    int made = 0;

    std::mutex lock;
    std::condition_variable changed;

    // The audio system's side. Each waits (real time, bounded) for the engine to be in the state it needs.
    bool capture(std::span<const float> samples, std::uint32_t channels, double rate);
    // Fires the completion of scheduled buffer `index`.
    bool hear(std::size_t index);
    bool change_configuration();
    // Waits until `done` holds under the lock.
    bool wait(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::size_t count(const std::string &call);
};

VoiceEngineFactory fake_voice_engines(std::shared_ptr<FakeVoiceEngineState> state);

} // namespace tolva::platform
