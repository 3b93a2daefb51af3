// The WebRTC audio-processing module as the Jam's echo canceller: the microphone is processed in 10 ms
// frames against the voice being played (the reverse stream), also in 10 ms frames. The delay through
// the sound server is only estimated, so the canceller finds it itself (delay-agnostic mode, extended
// filter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace tolva::platform {

class EchoCanceller {
public:
    // The module made and its echo canceller switched on; the reason when either fails.
    static std::expected<std::unique_ptr<EchoCanceller>, std::string> make();
    ~EchoCanceller();

    bool enabled() const;
    // Interleaved microphone samples: whole 10 ms frames are processed and appended to `out`, the rest
    // waits for the next call. `delay_ms` is the estimated way from the player to the microphone.
    void capture(const float *samples, std::size_t count, std::uint32_t channels, std::uint32_t rate, int delay_ms,
                 std::vector<float> &out);
    // Mono samples on their way to the speakers.
    void reverse(const float *samples, std::size_t count, std::uint32_t rate);
    // Drops what waits for a whole frame (the streams were replaced).
    void clear();

private:
    EchoCanceller() = default;

    std::unique_ptr<webrtc::AudioProcessing> module_;
    std::vector<float> capture_waiting_;
    std::uint32_t capture_channels_ = 0, capture_rate_ = 0;
    std::vector<float> planes_;
    std::vector<float> reverse_waiting_;
};

} // namespace tolva::platform
