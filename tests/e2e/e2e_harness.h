// The real program under test: tolva_app on a virtual display with a private session bus and a
// PulseAudio server whose microphone plays silence, talking to the stand-in service and driven
// through its test-control server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in_service.h"
#include "temp_dir.h"
#include "test_control_client.h"
#include "virtual_display.h"

namespace tolva::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// A PulseAudio server of its own with a virtual microphone ("mic") and speakers ("spk").
class PulseServer {
public:
    explicit PulseServer(const std::filesystem::path &folder);
    ~PulseServer();
    bool ok() const { return ok_; }
    // What a client needs to reach this server.
    Env client_env() const;

private:
    std::filesystem::path folder_;
    std::optional<BackgroundProcess> daemon_;
    std::vector<std::unique_ptr<BackgroundProcess>> readers_;
    bool ok_ = false;
};

// One screen recording as the stand-in service answers it: create, segments, missing list, stop.
struct ScriptedRecording {
    std::string id;
    std::string relay_path;
    std::uint64_t cap_ms = 600'000;
};

// A recording's requests as the stand-in saw them.
struct RecordingRequests {
    std::vector<ServiceRequest> creates;
    std::vector<std::uint32_t> segments; // "seq" of every segment upload, in arrival order
    std::vector<ServiceRequest> stops;
    std::vector<ServiceRequest> declares;
};

// The program and everything around it. One per test.
class ProgramUnderTest {
public:
    ProgramUnderTest();
    ~ProgramUnderTest();

    // Checks the machine can run the program (display, bus, sound); a reason when it cannot.
    std::optional<std::string> unavailable() const;

    StandInService &service() { return service_; }
    // Answers the create call with these recordings in turn (the last one repeats) and serves their
    // segments, missing list and stop.
    void script_recordings(std::vector<ScriptedRecording> recordings);
    RecordingRequests requests_of(const std::string &id);

    // Starts tolva_app and waits for its control file; false (with the log shown) when it does not come.
    bool launch();
    // Sends a signal and waits for the end; the exit status, or none on time-out.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit);
    bool running();

    // POST /<word> with the token.
    Reply command(const std::string &word, const std::string &body = "");
    nlohmann::json snapshot();
    // Polls "snapshot" until `holds` is true of its "snapshot" member; the last state seen either way.
    std::pair<bool, nlohmann::json> wait_for(const std::function<bool(const nlohmann::json &)> &holds,
                                             std::chrono::milliseconds limit);

    // $XDG_DATA_HOME/app.tolva.desktop
    std::filesystem::path data_dir() const;
    // The files under the data folder (relative paths), settings.json and logs left out.
    std::vector<std::string> data_files() const;
    std::string program_log() const;

private:
    TempDir dir_;
    SessionBus bus_;
    VirtualDisplay display_;
    std::unique_ptr<PulseServer> pulse_;
    StandInService service_;
    std::unique_ptr<BackgroundProcess> program_;
    std::uint16_t port_ = 0;
    std::string token_;
    int launches_ = 0;
};

// Whether `segments` holds each number from 0 to its largest exactly once, in any order.
bool numbered_without_gap(std::vector<std::uint32_t> segments);

} // namespace tolva::test
