// The real program under test: tolva_app on a virtual display with a private session bus, a secret
// service of its own holding the sign-in, and a PulseAudio server whose microphone plays silence
// unless a test plays a sound into it, talking to the stand-in service and driven through its
// test-control server.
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

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulse_server.h"
#include "stand_in_service.h"
#include "temp_dir.h"
#include "test_control_client.h"
#include "tls_front.h"
#include "virtual_display.h"

namespace tolva::test {

// gnome-keyring's secret service on the test's session bus, unlocked, with its files in `folder`.
// The daemon ends with the bus.
class SecretService {
public:
    explicit SecretService(const std::filesystem::path &folder);
    const std::optional<std::string> &failure() const { return failure_; }
    // Stores the program's sign-in for `origin` as the program keeps it.
    bool store_token(const std::string &origin, const std::string &token);

private:
    Env env_;
    std::optional<std::string> failure_;
};

// One screen recording as the stand-in service answers it: create, segments, missing list, stop.
struct ScriptedRecording {
    std::string id;
    std::string relay_path;
    std::uint64_t cap_ms = 600'000;
    bool jam = false; // the service made it as a Jam
};

// A recording's requests as the stand-in saw them.
struct RecordingRequests {
    std::vector<ServiceRequest> creates;
    std::vector<std::uint32_t> segments; // "seq" of every segment upload, in arrival order
    std::vector<ServiceRequest> segment_requests;
    std::vector<ServiceRequest> stops;
    std::vector<ServiceRequest> declares; // POST ...video-chunks?commit=1&declared=n
};

// One meeting recording as the stand-in service answers it: create, parts, hand-over, transcript and
// delete.
struct ScriptedMeeting {
    std::string id;
    std::uint64_t cap_ms = 600'000;
    unsigned part_status = 200; // what every part upload gets
};

// A part upload as the stand-in saw it, with the time it came.
struct PartArrival {
    std::uint32_t seq = 0;
    unsigned status = 0;
    std::chrono::system_clock::time_point at;
};

// A meeting's requests as the stand-in saw them.
struct MeetingRequests {
    std::vector<ServiceRequest> creates; // every create, the meeting's and any other
    std::vector<std::uint32_t> parts;    // "seq" of every part upload, in arrival order, answered or not
    std::vector<ServiceRequest> part_requests;
    std::vector<PartArrival> arrivals;   // in arrival order
    std::vector<ServiceRequest> handovers;
    std::vector<ServiceRequest> transcripts;
    std::vector<ServiceRequest> deletes;
};

// The program and everything around it. One per test.
class ProgramUnderTest {
public:
    static constexpr const char *kToken = "tva_e2eSignedInUser";

    ProgramUnderTest();
    ~ProgramUnderTest();

    // Why the machine cannot run the program (display, bus, keyring, sound), or none.
    std::optional<std::string> unavailable() const;

    StandInService &service() { return service_; }
    // Puts the stand-in behind a TLS front with `identity`: the program is pointed at the front's https
    // origin and told of the authority in `authority_file` through SSL_CERT_FILE. Before the launch.
    void serve_over_tls(const TlsIdentity &identity, const std::filesystem::path &authority_file);
    // The origin the program calls.
    std::string origin() const;
    // Answers the create call with these recordings in turn (the last one repeats) and serves their
    // segments, missing list (nothing missing) and stop (committed).
    void script_recordings(const std::vector<ScriptedRecording> &recordings);
    RecordingRequests requests_of(const std::string &id) const;
    // Answers the create call first with each of `refusals` (a status without a recording), then with
    // these meetings in turn (the last one repeats), and serves every meeting's calls.
    void script_meetings(const std::vector<ScriptedMeeting> &meetings, const std::vector<unsigned> &refusals = {});
    // Serves one meeting's calls, replacing what was served for it before (a new part answer, say).
    void serve_meeting(const ScriptedMeeting &meeting);
    MeetingRequests meeting_requests_of(const std::string &id) const;
    // Plays `wav` into a sink of the program's sound server (PulseServer::play).
    std::unique_ptr<BackgroundProcess> play(const std::string &sink, const std::filesystem::path &wav) const;

    struct Launch {
        std::string program = TOLVA_APP_PATH;
        // The single-instance hand-over on the test's bus (a later launch hands its links over).
        bool unique = false;
        // Pages and widgets published to the AT-SPI registry, so a test can read and press them.
        bool accessible = false;
        // Without test control the program behaves as for a user (dictation types its text); there
        // is no control file to wait for, so the launch only checks that the program runs.
        bool test_control = true;
        // Further variables of the program's environment (a system bus of the test's own).
        Env env;
    };
    // Starts tolva_app and waits for its control file; false when it does not come.
    bool launch(const Launch &how);
    bool launch() { return launch(Launch{}); }
    // The environment the program runs in: its folders, the stand-in, test control, sound.
    Env program_env() const;
    // Sends a signal and waits for the end; the exit status, or none on time-out.
    std::optional<int> stop(int signal, std::chrono::milliseconds limit);
    bool running();

    // POST /<word> with the token.
    Reply command(const std::string &word, const std::string &body = "");
    // The "snapshot" member of the state, or null when the program does not answer.
    nlohmann::json snapshot();
    // Polls the state until `holds` is true of its "snapshot" member; the last state seen either way.
    // Ends early, false, when the program is gone.
    std::pair<bool, nlohmann::json> wait_for(const std::function<bool(const nlohmann::json &)> &holds,
                                             std::chrono::milliseconds limit);

    // Clicks an item of the tray menu, through the menu the tray icon publishes on the session bus;
    // false when there is no such item yet.
    bool click_tray_item(const std::string &label);

    // Plays a sound file into the virtual microphone and waits until it has played.
    ProcessResult play_into_microphone(const std::filesystem::path &sound);
    // pactl with `args` against the program's sound server (to suspend its microphone, say).
    ProcessResult pactl(const std::vector<std::string> &args) const;

    // $XDG_DATA_HOME/app.tolva.desktop
    std::filesystem::path data_dir() const;
    // Everything under the recording folders of the data folder ("outbox/...", "segments/..."),
    // folders included, sorted.
    std::vector<std::string> recording_files() const;
    std::string program_log() const;

    // The program's display and a folder of the test's own.
    const VirtualDisplay &display() const { return display_; }
    const TempDir &dir() const { return dir_; }

private:
    TempDir dir_;
    SessionBus bus_;
    VirtualDisplay display_;
    std::unique_ptr<SecretService> keyring_;
    std::unique_ptr<PulseServer> pulse_;
    StandInService service_;
    std::unique_ptr<TlsFront> tls_;
    std::filesystem::path authority_file_;
    std::unique_ptr<BackgroundProcess> program_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::optional<std::string> keyring_failure_;
    struct Arrivals;
    std::shared_ptr<Arrivals> arrivals_;
};

// The authorization header of the signed-in program's calls.
inline const std::string kBearer = std::string("Bearer ") + ProgramUnderTest::kToken;

// jam.open, then the picker's listing until it offers the window titled `title` and its overlay
// reports itself open; that window's entry, null when it was not listed.
nlohmann::json listed_jam_window(ProgramUnderTest &program, const std::string &title);

// Whether `segments` holds each number from 0 to its largest exactly once, in any order.
bool numbered_without_gap(std::vector<std::uint32_t> segments);

// ---- state and meeting folders ----

bool phase_is(const nlohmann::json &state, const char *phase);
// The value at a JSON pointer ("/meeting/offline"), null when absent.
nlohmann::json field(const nlohmann::json &state, const char *pointer);
// The file parsed, a discarded value when it is missing or not JSON.
nlohmann::json read_json(const std::filesystem::path &file);
// The numbered parts in a meeting folder, ascending.
std::vector<std::uint32_t> part_files(const std::filesystem::path &folder);
std::vector<std::uint32_t> distinct(std::vector<std::uint32_t> numbers);
// Each part file on disk reached the service with exactly its bytes (some upload of it did).
void expect_parts_sent_whole(const std::filesystem::path &folder, const std::vector<ServiceRequest> &part_requests);

// Meetings in the running program: meetings switched on in its settings, and the steps of a meeting
// through test control. The program's output is shown when a test fails.
class MeetingProgramTest : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kStartLimit{30}; // create call, folder, writer and the capture
    static constexpr std::chrono::seconds kStopLimit{40};  // the finish waits up to 8 s for the part upload
    static constexpr std::chrono::seconds kHandOverLimit{60};

    void TearDown() override;
    // settings.json with meetings on and `more` on top.
    void write_settings(const nlohmann::json &more);
    void launch();
    std::filesystem::path meetings() const { return program.data_dir() / "meetings"; }
    // meeting.start, then MeetingRecording; the state seen.
    nlohmann::json start_meeting();
    void stop_meeting();
    // Waits for the hand-over pass to close the journal in `folder`; the journal last read.
    nlohmann::json handed_over(const std::filesystem::path &folder);

    ProgramUnderTest program;
};

} // namespace tolva::test
