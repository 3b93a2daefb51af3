// The system audio that waits for the microphone: the microphone's buffers set the pace, each takes
// as many monitor frames as it has, silence stands in for frames that have not come, and frames
// that wait longer than the limit give way to newer ones.
//
// The two streams deliver on their own schedules, so a monitor fragment often comes just after the
// microphone buffer it belongs with. Taken at once, every such fragment would leave a hole followed
// by late audio. The system audio therefore runs a lead behind the microphone: nothing is taken until
// the lead has gathered beyond what a take wants, and a take that comes up short gathers it again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tolva::platform {

class MonitorBacklog {
public:
    MonitorBacklog(std::size_t channels, std::size_t limit_frames, std::size_t lead_frames = 0)
        : channels_(channels), limit_(limit_frames), lead_(lead_frames), flowing_(lead_frames == 0) {}

    // `samples` interleaved floats; null keeps that many as silence (a hole in the stream).
    void keep(const float *samples, std::size_t count) {
        if (samples)
            buffer_.insert(buffer_.end(), samples, samples + count);
        else
            buffer_.resize(buffer_.size() + count, 0.0f);
        const std::size_t waiting = (buffer_.size() - read_) / channels_;
        if (waiting > limit_) read_ += (waiting - limit_) * channels_;
        if (read_ > buffer_.size() / 2) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(read_));
            read_ = 0;
        }
    }

    // The oldest `frames` frames, padded with silence; the buffer behind it stays valid until the next call.
    const std::vector<float> &take(std::size_t frames) {
        const std::size_t wanted = frames * channels_;
        const std::size_t waiting = buffer_.size() - read_;
        if (!flowing_ && waiting >= wanted + lead_ * channels_) flowing_ = true;
        const std::size_t have = flowing_ ? std::min(wanted, waiting) : 0;
        out_.assign(wanted, 0.0f);
        std::copy_n(buffer_.begin() + static_cast<long>(read_), have, out_.begin());
        read_ += have;
        if (have < wanted && lead_ > 0) flowing_ = false;
        return out_;
    }

private:
    std::size_t channels_;
    std::size_t limit_;
    std::size_t lead_;
    bool flowing_;
    std::vector<float> buffer_;
    std::size_t read_ = 0;
    std::vector<float> out_;
};

} // namespace tolva::platform
