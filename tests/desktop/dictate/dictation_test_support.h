// What the dictation tests share: a voice gate's detector that takes any loud frame for speech, a
// look at the microphone's sink, and the quoting of paths for the stand-in worker's shell scripts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "state/controller.h"
#include "speech/stream.h"

namespace tolva::test {

// Speech is any frame with some energy in it.
class LoudFrames final : public VoiceDetector {
public:
    std::expected<std::optional<std::vector<float>>, std::string> process(std::span<const float> frame) override {
        double sum = 0;
        for (float s : frame) sum += s * s;
        if (sum / static_cast<double>(frame.size()) < 0.001) return std::nullopt;
        return std::vector<float>(frame.begin(), frame.end());
    }
    void reset() override {}
    std::optional<std::vector<float>> flush() override { return std::nullopt; }
};

// Whether a sink is on the open microphone.
inline bool has_dictation_sink(Controller &ctl) {
    bool attached = false;
    ctl.with_microphone([&](MicStream *mic) {
        if (!mic) return;
        std::lock_guard lock(mic->route->lock);
        attached = mic->route->sink.has_value();
    });
    return attached;
}

// `text` in single quotes for sh.
inline std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace tolva::test
