// The microphone: opening the input stream, its consumer thread (level meter, 16 kHz chunks
// for the relay, device-rate blocks for the capture, gaps after a microphone change) and the
// user-facing sentences for failures to open it.
#pragma once

#include "state/controller.h"
#include "platform/audio_input.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

inline constexpr std::size_t kMicBlockQueue = 256;
inline constexpr std::chrono::milliseconds kMicBlockWait{300};
inline constexpr std::uint64_t kMicLostAfterMs = 1500;
inline constexpr std::uint64_t kLevelIntervalMs = 50;
inline constexpr std::uint32_t kRelayRate = 16000;
inline constexpr std::size_t kResampleStep = 1024;
inline constexpr std::size_t kRelayChunkSamples = 480;
inline constexpr std::uint64_t kGapAfterMs = 100;
inline constexpr std::chrono::milliseconds kReopenFirstWait{600};
inline constexpr std::chrono::milliseconds kReopenRetryWait{1400};

// One block: the mean of all channels of each frame, integer samples scaled to -1..1.
std::vector<float> downmix(const platform::InputBuffer &buffer, std::uint16_t channels);

// The level meter's value for the samples since the last level event.
float level_from(double sum_squares, std::uint64_t count);

// A float sample as a 16-bit sample for the relay.
std::int16_t pcm16_from(float sample);

// The sentence the user sees for a failure to open or start the stream.
std::string microphone_error_text(std::string_view error);

std::optional<std::string> device_name(const platform::InputDevice &device);

// What the consumer thread reaches outside its stream.
struct MicEnvironment {
    platform::Clock *clock = nullptr; // monotonic time and the recording clock
    std::function<void(float)> emit_level;
    // The microphone counts as lost: starts the reopening while the Controller exists.
    std::function<void()> report_loss;
    // Called as the consumer thread ends (tests wait on it).
    std::function<void()> on_consumer_end;
};

// Opens the named input (the system default when the name is none or not connected), starts
// the stream and its consumer thread "recording-audio".
std::expected<MicStream, std::string> open_microphone(platform::AudioInput &input,
                                                      const std::optional<std::string> &name, MicEnvironment env);

// The same for the Controller's chosen microphone, with its app's clock and level event; a
// loss starts `watch_microphone` on the task runtime.
std::expected<MicStream, std::string> open_selected_microphone(Controller &ctl,
                                                               std::shared_ptr<platform::AudioInput> input);

// Installs open_selected_microphone as the app's way to open the microphone.
void install_microphone(App &app, std::shared_ptr<platform::AudioInput> input);

// After a loss: closes the lost stream and, while a recording runs and is not finishing,
// reopens the microphone and moves the recording's sink onto it.
void watch_microphone(const std::shared_ptr<Controller> &ctl, std::shared_ptr<platform::AudioInput> input);

} // namespace tolva
