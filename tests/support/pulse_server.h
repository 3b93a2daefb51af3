// A PulseAudio daemon a test starts for itself, with null sinks for a microphone and speakers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "virtual_display.h"

namespace tolva::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// A PulseAudio server of its own with a virtual microphone ("mic", the monitor of the null sink
// "micfeed") and speakers ("spk"). Until a test plays into "micfeed", the microphone hears silence.
class PulseServer {
public:
    explicit PulseServer(const std::filesystem::path &folder);
    ~PulseServer();
    // Why the server is not usable (with its log), or none.
    const std::optional<std::string> &failure() const { return failure_; }
    // What a client needs to reach this server besides a HOME of its own.
    Env client_env() const;
    // Points this process's own PulseAudio clients at the server.
    void use_in_this_process() const;
    // pactl with `args` against the server.
    ProcessResult pactl(const std::vector<std::string> &args) const;
    // Plays `wav` once into the sink `sink`: "micfeed" is what the microphone hears, "spk" what the
    // machine plays (the system audio). The playback ends with the returned process, or by itself once
    // every sample has reached the sink.
    std::unique_ptr<BackgroundProcess> play(const std::string &sink, const std::filesystem::path &wav) const;

private:
    std::filesystem::path folder_;
    std::optional<BackgroundProcess> daemon_;
    std::vector<std::unique_ptr<BackgroundProcess>> readers_;
    std::optional<std::string> failure_;
};

} // namespace tolva::test
