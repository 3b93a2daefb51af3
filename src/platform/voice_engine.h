// The Jam's voice engine: the microphone with echo cancellation, and a player for the assistant's voice
// whose sound is the canceller's reference. Every call except the tap, the completions and the change
// observer comes from one thread, the engine's owner.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolva::platform {

inline constexpr std::uint32_t kVoicePlayerRate = 24000;

struct VoiceInputFormat {
    double sample_rate = 0;
    std::uint32_t channels = 0;
};

class VoiceEngine {
public:
    // One echo-cancelled block, interleaved frame by frame. Runs on the audio thread: never wait in it.
    using Tap = std::function<void(std::span<const float> samples, std::uint32_t channels, double sample_rate)>;
    // A scheduled buffer has been heard; never called for one that stop_player discarded. Runs on an
    // audio thread.
    using Played = std::function<void()>;

    virtual ~VoiceEngine() = default;

    // Makes and configures the echo canceller; its error text on failure.
    virtual std::expected<void, std::string> enable_voice_processing() = 0;
    virtual bool voice_processing_enabled() = 0;
    // The player's format, mono float at 24 kHz; false when it cannot be made.
    virtual bool attach_player() = 0;
    // Points the player at the current output again.
    virtual void connect_player() = 0;

    // The format of the microphone the tap would record now.
    virtual VoiceInputFormat input_format() = 0;
    // Records the microphone read by input_format() in `format`, replacing any earlier tap; an error
    // text when a running engine could not move its recording.
    virtual std::expected<void, std::string> install_tap(const VoiceInputFormat &format, Tap tap) = 0;
    virtual void remove_tap() = 0;

    virtual std::expected<void, std::string> start() = 0;
    virtual bool running() = 0;
    virtual void stop() = 0;

    // Queues mono samples at 24 kHz behind what is scheduled; they sound once the player plays.
    virtual void schedule(std::vector<float> samples, Played played) = 0;
    virtual bool player_playing() = 0;
    virtual void play() = 0;
    // Stops the player and discards what is scheduled and not yet heard.
    virtual void stop_player() = 0;

    // `changed` is called (on a system thread) when the input or output device changes; none removes it.
    virtual void observe_configuration(std::function<void()> changed) = 0;
};

// Makes an engine for the named microphone (none: the system default); an error text when the
// audio system cannot be reached.
using VoiceEngineFactory =
    std::function<std::expected<std::unique_ptr<VoiceEngine>, std::string>(const std::optional<std::string> &)>;

// PulseAudio with the WebRTC audio-processing module's echo canceller.
std::expected<std::unique_ptr<VoiceEngine>, std::string>
make_pulse_voice_engine(const std::optional<std::string> &microphone);

} // namespace tolva::platform
