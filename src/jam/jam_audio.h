// The Jam's voice-processed audio: the voice engine on a thread of its own ("tolva-jam-engine"), the
// microphone's frames made on another ("tolva-jam-pcm"), and a bounded playback queue for the
// assistant's voice that counts what has been heard.
#pragma once

#include "jam/jam_audio_conversion.h"
#include "platform/voice_engine.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace tolva {

class Controller;

namespace platform {
class Clock;
}

namespace jam {

inline constexpr std::uint64_t kPlaybackCapacity = 720'000; // 30 s at 24 kHz
inline constexpr std::chrono::milliseconds kReadyWait{10'000};
inline constexpr std::chrono::milliseconds kShutdownWait{3'000};

// Where the outgoing microphone frames go; frames are dropped while no callback is installed.
struct JamFrameSlot {
    std::mutex lock;
    std::optional<FrameCallback> callback;
};
using JamFrameSink = std::shared_ptr<JamFrameSlot>;

struct PlaybackQueue {
    std::mutex lock;
    std::uint64_t capacity = kPlaybackCapacity;
    std::uint64_t queued = 0; // accepted and not yet heard
    std::uint64_t generation = 0;
    std::uint64_t dropped = 0;
    std::optional<std::uint8_t> pending_byte;

    // Cancels everything queued so far; the caller holds `lock`.
    void cancel_locked() {
        ++generation;
        queued = 0;
        pending_byte.reset();
    }
};

struct EngineCommand;

struct JamAudioEnvironment {
    platform::Clock *clock = nullptr;
    platform::VoiceEngineFactory make_engine;
    std::optional<std::string> microphone; // none: the system default
    LevelCallback emit_level;
};

class JamAudio {
public:
    ~JamAudio();
    JamAudio(const JamAudio &) = delete;
    JamAudio &operator=(const JamAudio &) = delete;

    // Queues little-endian 16-bit mono samples at 24 kHz of any length; an odd byte waits for the next call.
    void play(std::span<const std::uint8_t> bytes);
    // Drops everything queued or playing.
    void interrupt();
    // Stops the engine and both threads; idempotent.
    void stop();

    bool echo_cancelling() const { return echo_->load(); }
    bool stopped() const { return stop_->load(); }
    std::uint64_t queued() const;

private:
    friend std::expected<std::shared_ptr<JamAudio>, std::string> open_jam_audio(JamFrameSink, JamAudioEnvironment);
    JamAudio() = default;

    std::shared_ptr<PlaybackQueue> queue_;
    std::shared_ptr<std::atomic<bool>> echo_;
    std::shared_ptr<std::atomic<bool>> stop_;
    platform::Clock *clock_ = nullptr;
    std::mutex sender_lock_;
    std::unique_ptr<Sender<EngineCommand>> sender_;
    std::mutex threads_lock_;
    std::vector<std::thread> threads_;
};

// Opens the engine and waits for it at most 10 s; the user-facing sentence on failure.
std::expected<std::shared_ptr<JamAudio>, std::string> open_jam_audio(JamFrameSink frame_sink, JamAudioEnvironment env);

// The same with the Controller's microphone and clock, levels going out as the level event.
std::expected<std::shared_ptr<JamAudio>, std::string>
open_jam_audio(JamFrameSink frame_sink, Controller &ctl, platform::VoiceEngineFactory make_engine);

} // namespace jam
} // namespace tolva
