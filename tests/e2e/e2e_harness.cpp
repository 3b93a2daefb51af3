#include "e2e_harness.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "eventually.h"
#include "temp_dir.h"

namespace tolva::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The digit check comes before stoul, which would throw on text such as "abc" and accept a sign. A
// missing, empty or non-decimal seq gives no value, and callers use that to tell a numbered part
// from other posts to the same path; "12" gives 12.
std::optional<std::uint32_t> seq_of(const ServiceRequest &request) {
    auto seq = request.query_value("seq");
    if (!seq || seq->empty() || seq->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::stoul(*seq));
}

// "host:port" as the program names its keyring item for a loopback origin with a port.
std::string keyring_account(const std::string &origin) {
    // The 3 steps over "://". If no "/" follows the port, find answers npos and the whole rest is
    // kept.
    auto rest = origin.substr(origin.find("://") + 3);
    return rest.substr(0, rest.find('/'));
}

} // namespace

// ---- secret service ----

SecretService::SecretService(const fs::path &folder) {
    // The keyring gets data and runtime folders of its own, so its collections stay apart from
    // those of the user running the tests.
    make_private_dir(folder / "data");
    make_private_dir(folder / "rt");
    // Kept as a member because store_token has to run secret-tool in the same environment as the
    // daemon.
    env_ = {{"XDG_DATA_HOME", (folder / "data").string()}, {"XDG_RUNTIME_DIR", (folder / "rt").string()},
            {"HOME", folder.string()}};
    // Unlocked before anything touches it, or a store fails for want of a login collection.
    auto started = run_process("/usr/bin/gnome-keyring-daemon", {"--unlock", "--components=secrets"}, "e2e-password",
                               env_, 20);
    // The constructor records the failure and returns; unavailable passes the text on to the test.
    if (started.exit_status != 0) {
        failure_ = "gnome-keyring-daemon could not start: " + started.err;
        return;
    }
    // The daemon claims its bus name after the starter has returned. A store sent before that makes
    // the bus start a second daemon, one without the login collection, and every store then fails:
    // wait (without starting anything) until the unlocked daemon owns the name.
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        auto owned = run_process("/usr/bin/dbus-send",
                                 {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                 "", env_, 20);
        // The exit status alone is not enough: the bus also answers with success, but "boolean
        // false", while nobody owns the name.
        if (owned.exit_status == 0 && owned.out.find("boolean true") != std::string::npos) return;
        // The deadline is checked after the query, so a slow machine still gets at least one full
        // attempt.
        if (std::chrono::steady_clock::now() >= until) {
            failure_ = "gnome-keyring-daemon never took its bus name: " + owned.err;
            return;
        }
        std::this_thread::sleep_for(100ms);
    }
}

bool SecretService::store_token(const std::string &origin, const std::string &token) {
    // A failure is final: after a failed start or a failed store, each later store answers false
    // at once and the first message is kept.
    if (failure_) return false;
    // On a busy machine the daemon can answer before its login collection exists; the store is tried
    // again until the collection is there, within a generous deadline.
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        // secret-tool reads the secret from its standard input, so the token is passed there and
        // does not appear among the arguments.
        auto stored = run_process("/usr/bin/secret-tool",
                                  {"store", "--label=Tolva sign-in", "service", "app.tolva.desktop", "account",
                                   keyring_account(origin), "scheme", "http"},
                                  token, env_, 20);
        if (stored.exit_status == 0) return true;
        // Only the missing collection is worth waiting for. Other errors end the loop on the first
        // try, with the tool's own message in failure_.
        bool no_collection_yet = stored.err.find("Object does not exist") != std::string::npos;
        if (!no_collection_yet || std::chrono::steady_clock::now() >= until) {
            failure_ = "secret-tool could not store the sign-in: " + stored.err;
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// ---- the program ----

struct ProgramUnderTest::Arrivals {
    // Guards the map below: the part handler adds to it while requests come in, and
    // meeting_requests_of copies from it in the test.
    std::mutex mutex;
    // Entries stay in order of arrival and include refused parts, each with the status it was
    // answered with.
    std::map<std::string, std::vector<PartArrival>> of; // by recording id
};

// The arrivals are shared because the service's handlers keep their own pointer to them, so the
// record lives as long as a handler that may still write to it.
ProgramUnderTest::ProgramUnderTest() : arrivals_(std::make_shared<Arrivals>()) {
    for (const char *sub : {"data", "state", "home", "config"}) fs::create_directories(dir_.path() / sub);
    make_private_dir(dir_.path() / "rt");
    // Returning here leaves keyring_ and pulse_ null, which is why unavailable, play and pactl
    // test them before use.
    if (!bus_.ok()) return; // the keyring needs the bus
    keyring_ = std::make_unique<SecretService>(dir_.path() / "keyring");
    pulse_ = std::make_unique<PulseServer>(dir_.path() / "pulse");
    // Signed in: every call the program makes carries this token.
    if (keyring_->store_token(service_.origin(), kToken))
        service_.on("GET", "/api/mobile/session",
                    ServiceReply{.body = R"({"accounts":true,"user":{"email":"e2e@example.com","name":"E2E"}})"});
}

ProgramUnderTest::~ProgramUnderTest() {
    // stop answers an optional, so an exit code of 0 still counts as ended. Only when SIGTERM
    // brings no answer within 30 seconds does SIGKILL follow.
    if (program_ && program_->running() && !program_->stop(SIGTERM, 30s)) program_->stop(SIGKILL, 5s);
}

// The bus is asked about before the keyring and the sound server, because without a bus those two
// were never made and have no failure to tell.
std::optional<std::string> ProgramUnderTest::unavailable() const {
    if (!display_.ok()) return "Xvfb could not start";
    if (!bus_.ok()) return "no session bus could start";
    if (keyring_ && keyring_->failure()) return *keyring_->failure();
    if (pulse_ && pulse_->failure()) return *pulse_->failure();
    return std::nullopt;
}

// Each recording gets its own chunk, stop and relay routes by id, while the create replies share
// one path and are therefore handed over as a list in the order of the recordings.
void ProgramUnderTest::script_recordings(const std::vector<ScriptedRecording> &recordings) {
    std::vector<ServiceReply> creates;
    for (const auto &r : recordings) {
        nlohmann::json created = {{"id", r.id}, {"capMs", r.cap_ms}, {"wsAudioPath", r.relay_path},
                                  {"relayOwner", "owner-" + r.id}};
        // The key is added only for a jam, so the reply for a plain recording has no "jam" at all
        // rather than a false one.
        if (r.jam) created["jam"] = true;
        creates.push_back(ServiceReply{.status = 201, .body = created.dump()});
        auto base = "/api/recordings/" + r.id;
        service_.on("POST", base + "/video-chunks", ServiceReply{.body = R"({"ok":true})"});
        service_.on("GET", base + "/video-chunks", ServiceReply{.body = R"({"missing":[]})"});
        service_.on("POST", base + "/stop", ServiceReply{.body = R"({"committed":true})"});
        service_.relay(r.relay_path);
    }
    service_.script("POST", "/api/recordings", std::move(creates));
}

RecordingRequests ProgramUnderTest::requests_of(const std::string &id) const {
    RecordingRequests out;
    // Creates carry no id in their path, so this holds the creates of every recording, not just
    // the one asked for.
    out.creates = service_.requests_to("/api/recordings");
    for (const auto &request : service_.requests_to("/api/recordings/" + id + "/video-chunks")) {
        // The same path also answers GET with the list of missing chunks; those requests are not
        // uploads.
        if (request.method != "POST") continue;
        // A post with a decimal seq is a segment, and one without it but with "declared" is a
        // declaration. segments and segment_requests grow together, so the same index means the
        // same request in both.
        if (auto seq = seq_of(request)) {
            out.segments.push_back(*seq);
            out.segment_requests.push_back(request);
        } else if (request.query_value("declared")) {
            out.declares.push_back(request);
        }
    }
    out.stops = service_.requests_to("/api/recordings/" + id + "/stop");
    return out;
}

void ProgramUnderTest::script_meetings(const std::vector<ScriptedMeeting> &meetings,
                                       const std::vector<unsigned> &refusals) {
    std::vector<ServiceReply> creates;
    // Refusals are queued ahead of the successes: refusals {503, 503} with one meeting give the
    // replies 503, 503, 201, so the meeting is created on the third attempt.
    for (unsigned status : refusals) creates.push_back(ServiceReply{.status = status, .body = R"({"error":"busy"})"});
    for (const auto &m : meetings) {
        nlohmann::json created = {{"id", m.id}, {"capMs", m.cap_ms}, {"relayOwner", "owner-" + m.id}, {"meeting", true}};
        creates.push_back(ServiceReply{.status = 201, .body = created.dump()});
        serve_meeting(m);
    }
    service_.script("POST", "/api/recordings", std::move(creates));
}

void ProgramUnderTest::serve_meeting(const ScriptedMeeting &meeting) {
    const auto base = "/api/recordings/" + meeting.id;
    // The handler captures the arrivals pointer, id and status by value, since it runs long after
    // this method has returned and the meeting passed in may be gone.
    service_.on("POST", base + "/video-chunks",
                [arrivals = arrivals_, id = meeting.id, status = meeting.part_status](const ServiceRequest &request) {
                    if (auto seq = seq_of(request)) {
                        // The lock covers only the note of the arrival and is released before the
                        // reply is built.
                        std::lock_guard lock(arrivals->mutex);
                        arrivals->of[id].push_back({*seq, status, std::chrono::system_clock::now()});
                    }
                    // The body follows the status: 200 answers ok, while 503 answers the busy
                    // error. The status is fixed for the meeting, so each of its parts gets the
                    // same answer.
                    return ServiceReply{.status = status, .body = status < 300 ? R"({"ok":true})" : R"({"error":"busy"})"};
                });
    service_.on("POST", base + "/offline-handover", ServiceReply{.body = R"({"ok":true})"});
    service_.on("POST", base + "/meeting-transcript", ServiceReply{.body = R"({"ok":true})"});
    service_.on("DELETE", base, ServiceReply{.body = R"({"ok":true})"});
}

MeetingRequests ProgramUnderTest::meeting_requests_of(const std::string &id) const {
    MeetingRequests out;
    out.creates = service_.requests_to("/api/recordings");
    const auto base = "/api/recordings/" + id;
    for (const auto &request : service_.requests_to(base + "/video-chunks")) {
        if (request.method != "POST") continue;
        // Repeats are kept: a part sent twice appears twice here, and distinct folds them where a
        // test cares only about which numbers came.
        if (auto seq = seq_of(request)) {
            out.parts.push_back(*seq);
            out.part_requests.push_back(request);
        }
    }
    out.handovers = service_.requests_to(base + "/offline-handover");
    out.transcripts = service_.requests_to(base + "/meeting-transcript");
    for (const auto &request : service_.requests_to(base))
        if (request.method == "DELETE") out.deletes.push_back(request);
    {
        // Copied under the lock, because parts may still be arriving while the test looks.
        std::lock_guard lock(arrivals_->mutex);
        // find is used so that asking about a meeting without parts adds no empty entry to the
        // shared map.
        if (auto found = arrivals_->of.find(id); found != arrivals_->of.end()) out.arrivals = found->second;
    }
    return out;
}

// Null when there is no sound server. Unlike play_into_microphone, this does not wait for the
// sound to end; the caller holds the running player.
std::unique_ptr<BackgroundProcess> ProgramUnderTest::play(const std::string &sink, const fs::path &wav) const {
    return pulse_ ? pulse_->play(sink, wav) : nullptr;
}

// Has to come before launch, which reads the origin and the authority file only when it builds the
// program's environment.
void ProgramUnderTest::serve_over_tls(const TlsIdentity &identity, const fs::path &authority_file) {
    tls_ = std::make_unique<TlsFront>(identity, service_.port());
    authority_file_ = authority_file;
}

std::string ProgramUnderTest::origin() const { return tls_ ? tls_->origin() : service_.origin(); }

// Used for the program and also for the gdbus calls in click_tray_item. All folders point into the
// temporary one, so runs do not share settings or state.
Env ProgramUnderTest::program_env() const {
    Env env = {{"TOLVA_SERVER", origin()},
            {"TOLVA_TEST_CONTROL", (dir_.path() / "control.json").string()},
            {"TOLVA_LOG", "info"},
            {"HOME", (dir_.path() / "home").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_STATE_HOME", (dir_.path() / "state").string()},
            {"XDG_RUNTIME_DIR", (dir_.path() / "rt").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"PULSE_SERVER", "unix:" + (dir_.path() / "pulse" / "pulse.sock").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            // The speech worker beside the program computes on at most two threads: with every core
            // busy with other tests, each further thread waits at every graph barrier for a turn
            // (a dictation of four seconds took a minute on six such threads, a third of a second on two).
            {"OMP_THREAD_LIMIT", "2"}};
    if (!authority_file_.empty()) env.emplace_back("SSL_CERT_FILE", authority_file_.string());
    return env;
}

bool ProgramUnderTest::launch(const Launch &how) {
    // A second start while the first still runs is refused, as it would replace the handle to the
    // running process.
    if (program_ && program_->running()) return false;
    auto control = dir_.path() / "control.json";
    // A control file left by an earlier launch would otherwise be read at once, giving the port
    // and token of a program that has ended.
    fs::remove(control);
    std::vector<std::string> args;
    if (!how.unique) args.push_back("--non-unique");
    Env env = program_env();
    // The test's own entries are merged before the two erasures below, so an erased name is gone
    // even if the test supplied it.
    env.insert(env.end(), how.env.begin(), how.env.end());
    if (how.accessible) std::erase_if(env, [](const auto &entry) { return entry.first == "NO_AT_BRIDGE"; });
    if (!how.test_control)
        std::erase_if(env, [](const auto &entry) { return entry.first == "TOLVA_TEST_CONTROL"; });
    program_ = std::make_unique<BackgroundProcess>(how.program, args, env, dir_.path() / "program.log");
    // Without test control there is no control file to wait for, so true means only that the
    // process is alive, not that it is ready.
    if (!how.test_control) return program_->running();
    bool written = eventually(
        [&] {
            // Parsing without exceptions turns an absent or half-written file into a value that is
            // not an object, and the next poll tries again.
            auto file = nlohmann::json::parse(test::read_file(control), nullptr, false);
            if (file.is_object() && file.contains("port") && file.contains("token")) {
                port_ = file["port"].get<std::uint16_t>();
                token_ = file["token"].get<std::string>();
                return true;
            }
            // True here ends the wait early when the program has exited; the running check in the
            // last line then turns that into a failed launch.
            return !program_->running();
        },
        30s);
    return written && port_ != 0 && program_->running();
}

std::optional<int> ProgramUnderTest::stop(int signal, std::chrono::milliseconds limit) {
    // No value also when nothing was ever launched.
    return program_ ? program_->stop(signal, limit) : std::nullopt;
}

bool ProgramUnderTest::running() { return program_ && program_->running(); }

Reply ProgramUnderTest::command(const std::string &word, const std::string &body) {
    // Needs a launch with test control first, as that sets the port and token. An answer that
    // cannot be parsed becomes an empty Reply, so callers have to check the json before relying on
    // its fields.
    auto raw = send_raw(port_, post(word, "Bearer " + token_, body));
    return parse_reply(raw.bytes).value_or(Reply{});
}

// Gives JSON null when the reply has no "snapshot". Values beside it in the reply, such as
// jamPicking or lastDictation, are not in this result and have to be read through command.
nlohmann::json ProgramUnderTest::snapshot() {
    auto state = command("snapshot").json;
    if (!state.is_object() || !state.contains("snapshot")) return nullptr;
    return state["snapshot"];
}

// The state returned is the last one that could be read, even after a timeout or an exit, so a
// failing test can print it.
std::pair<bool, nlohmann::json> ProgramUnderTest::wait_for(const std::function<bool(const nlohmann::json &)> &holds,
                                                           std::chrono::milliseconds limit) {
    nlohmann::json last;
    bool held = eventually(
        [&] {
            auto state = snapshot();
            if (!state.is_null()) last = state;
            // An ended program stops the wait, since no further state can come from it.
            return (!state.is_null() && holds(state)) || !running();
        },
        limit);
    // The condition is tried again on the last state because the wait may have ended through an
    // exit. It therefore runs once more than the polls did and has to bear being repeated.
    return {held && !last.is_null() && holds(last), last};
}

bool ProgramUnderTest::click_tray_item(const std::string &label) {
    // The "--" keeps gdbus from taking the -1 after it for an option.
    auto layout = run_process("/usr/bin/gdbus",
                              {"call", "--session", "--dest", "app.tolva.desktop", "--object-path",
                               "/org/ayatana/NotificationItem/tolva/Menu", "--method", "com.canonical.dbusmenu.GetLayout",
                               "--", "0", "-1", "[]"},
                              "", program_env(), 30);
    // "(2, {'label': <'Open Tolva'>}, …": the item's number comes just before its label.
    auto at = layout.out.find("{'label': <'" + label + "'>}");
    if (layout.exit_status != 0 || at == std::string::npos) return false;
    // Searching backwards from the label finds the bracket that opens this item. For "(5,
    // {'label': <'Quit'>}" the text between that bracket and the next comma is "5", which is the
    // id sent with the click.
    auto open = layout.out.rfind('(', at);
    auto id = layout.out.substr(open + 1, layout.out.find(',', open) - open - 1);
    auto clicked = run_process("/usr/bin/gdbus",
                               {"call", "--session", "--dest", "app.tolva.desktop", "--object-path",
                                "/org/ayatana/NotificationItem/tolva/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
                                id, "clicked", "<0>", "0"},
                               "", program_env(), 30);
    return clicked.exit_status == 0;
}

// Returns only when paplay has ended or its 60 seconds are up, so a caller can let go of a key
// right after the speech.
ProcessResult ProgramUnderTest::play_into_microphone(const fs::path &sound) {
    if (!pulse_) return ProcessResult{.err = "no sound server"};
    return run_process("/usr/bin/paplay", {"--device=micfeed", sound.string()}, "", pulse_->client_env(), 60);
}

ProcessResult ProgramUnderTest::pactl(const std::vector<std::string> &args) const {
    if (!pulse_) return ProcessResult{.err = "no sound server"};
    return pulse_->pactl(args);
}

// Follows from the XDG_DATA_HOME set in program_env. Tests write settings here before the program
// starts, so the folder may not exist yet.
fs::path ProgramUnderTest::data_dir() const { return dir_.path() / "data" / "app.tolva.desktop"; }

std::vector<std::string> ProgramUnderTest::recording_files() const {
    std::vector<std::string> files;
    for (const char *sub : {"outbox", "segments"}) {
        std::error_code ec;
        // A missing folder sets ec and the loop is skipped, so it counts as empty. The walk lists
        // subfolders as well as files.
        for (auto it = fs::recursive_directory_iterator(data_dir() / sub, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            // Lexical: the program removes files while the walk runs, and resolving a vanished one throws.
            files.push_back(it->path().lexically_relative(data_dir()).string());
    }
    // Directory order is not defined; sorting lets tests compare the list directly.
    std::sort(files.begin(), files.end());
    return files;
}

std::string ProgramUnderTest::program_log() const { return test::read_file(dir_.path() / "program.log"); }

// Takes a copy so it can sort. {2, 0, 1} passes, {0, 2} fails at index 1, and {0, 1, 1} fails at
// index 2, so a repeat counts as an error; an empty list passes.
bool numbered_without_gap(std::vector<std::uint32_t> segments) {
    std::sort(segments.begin(), segments.end());
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i] != i) return false;
    return true;
}

// ---- state and meeting folders ----

nlohmann::json listed_jam_window(ProgramUnderTest &program, const std::string &title) {
    EXPECT_EQ(program.command("jam.open").json, nlohmann::json({{"ok", true}}));
    nlohmann::json entry;
    auto [listed, state] = program.wait_for(
        [&](const nlohmann::json &s) {
            const nlohmann::json picker = field(s, "/jam/picker");
            // A picker without a "loading" value is taken as still loading, so the windows are not
            // read too early.
            if (!picker.is_object() || picker.value("loading", true)) return false;
            for (const auto &w : picker["windows"])
                if (w.value("title", "") == title) entry = w;
            // A finished listing without the title does not end the wait, since the window may
            // still turn up. If several windows share the title, the last one is taken.
            return !entry.is_null();
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(listed) << state.dump();
    // The overlay is up on the main thread a moment after the listing arrives.
    EXPECT_TRUE(eventually([&] { return program.command("snapshot").json.value("jamPicking", false); },
                           std::chrono::seconds(20)))
        << "the picker's overlay did not report itself open";
    // Null if the window was never listed: the expectations above record the failure but do not
    // stop the caller.
    return entry;
}

// The object check comes first because value throws on anything else, including the null that
// wait_for returns when no state was ever read.
bool phase_is(const nlohmann::json &state, const char *phase) {
    return state.is_object() && state.value("phase", "") == phase;
}

// Looks the path up before reading it, as at would throw on a missing one. The pointer starts with
// a slash, as in "/jam/picker".
nlohmann::json field(const nlohmann::json &state, const char *pointer) {
    const nlohmann::json::json_pointer at(pointer);
    return state.contains(at) ? state.at(at) : nlohmann::json();
}

// A missing or half-written file gives a discarded value instead of an exception, so callers can
// poll and test is_object.
nlohmann::json read_json(const fs::path &file) { return nlohmann::json::parse(test::read_file(file), nullptr, false); }

std::vector<std::uint32_t> part_files(const fs::path &folder) {
    std::vector<std::uint32_t> parts;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        // Parts are named by number alone; other files in the folder, such as journal.json, are
        // passed over.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            parts.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    // Sorted as numbers, so 10 comes after 9 and not after 1.
    std::sort(parts.begin(), parts.end());
    return parts;
}

std::vector<std::uint32_t> distinct(std::vector<std::uint32_t> numbers) {
    // unique drops only neighbouring repeats, so the sort has to come first: {3, 1, 3} becomes {1,
    // 3, 3} and then {1, 3}.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// Goes from the files to the requests: each part on disk needs one request with its number and
// exactly its bytes. Further sends of a part do no harm, and a folder without parts passes with
// nothing compared.
void expect_parts_sent_whole(const fs::path &folder, const std::vector<ServiceRequest> &part_requests) {
    for (std::uint32_t n : part_files(folder)) {
        const std::string bytes = test::read_file(folder / std::to_string(n));
        const bool sent = std::any_of(part_requests.begin(), part_requests.end(), [&](const ServiceRequest &r) {
            return r.query_value("seq") == std::to_string(n) && r.body == bytes;
        });
        EXPECT_TRUE(sent) << "part " << n << " never reached the service as written";
    }
}

// Runs before the fixture's members are destroyed, so the program may still be running and the log
// holds what it has written so far.
void MeetingProgramTest::TearDown() {
    if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
}

void MeetingProgramTest::write_settings(const nlohmann::json &more) {
    // FAIL leaves only this method; the test itself goes on unless it checks for the failure.
    if (auto reason = program.unavailable()) FAIL() << *reason;
    nlohmann::json settings = {{"meetings_enabled", true}};
    // Keys in more win over the default, so a test can also turn meetings off.
    settings.update(more);
    // An ofstream does not create folders, and before the first launch this one may be absent.
    fs::create_directories(program.data_dir());
    std::ofstream(program.data_dir() / "settings.json") << settings.dump();
}

void MeetingProgramTest::launch() { ASSERT_TRUE(program.launch()) << "no control file from the program"; }

nlohmann::json MeetingProgramTest::start_meeting() {
    EXPECT_EQ(program.command("meeting.start").json, nlohmann::json({{"ok", true}}));
    // Waiting for "failed" too lets a start that goes wrong end the wait at once. The expectation
    // below then rejects that phase and prints the state, instead of sitting out the whole limit.
    auto [reached, state] = program.wait_for(
        [](const nlohmann::json &s) { return phase_is(s, "meetingRecording") || phase_is(s, "failed"); },
        kStartLimit);
    EXPECT_TRUE(reached && phase_is(state, "meetingRecording")) << state.dump();
    return state;
}

void MeetingProgramTest::stop_meeting() {
    ASSERT_EQ(program.command("meeting.stop").json, nlohmann::json({{"ok", true}}));
    // The command's ok only says the stop was accepted; the meeting counts as stopped once the
    // phase is back to idle.
    auto [idle, state] = program.wait_for([](const nlohmann::json &s) { return phase_is(s, "idle"); }, kStopLimit);
    ASSERT_TRUE(idle) << state.dump();
}

// Polls the journal on disk, not the program's state, so it can be used whether or not the program
// answers. On a timeout the last journal read is still returned and may not be an object.
nlohmann::json MeetingProgramTest::handed_over(const fs::path &folder) {
    nlohmann::json journal;
    bool done = eventually(
        [&] {
            journal = read_json(folder / "journal.json");
            return journal.is_object() && journal.value("state", "") == "handedOver";
        },
        kHandOverLimit);
    EXPECT_TRUE(done) << journal.dump();
    return journal;
}

} // namespace tolva::test
