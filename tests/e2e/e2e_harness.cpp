#include "e2e_harness.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "child_process.h"

namespace tolva::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<std::uint32_t> seq_of(const ServiceRequest &request) {
    auto seq = request.query_value("seq");
    if (!seq || seq->empty()) return std::nullopt;
    try {
        return static_cast<std::uint32_t>(std::stoul(*seq));
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

// ---- PulseAudio ----

PulseServer::PulseServer(const fs::path &folder) : folder_(folder) {
    fs::create_directories(folder_ / "home" / ".config");
    fs::create_directories(folder_ / "rt");
    fs::permissions(folder_ / "rt", fs::perms::owner_all);
    auto socket = (folder_ / "pulse.sock").string();
    Env env = {{"HOME", (folder_ / "home").string()},
               {"XDG_RUNTIME_DIR", (folder_ / "rt").string()},
               {"PULSE_RUNTIME_PATH", (folder_ / "rt" / "pulse").string()},
               {"XDG_CONFIG_HOME", (folder_ / "home" / ".config").string()}};
    daemon_.emplace("pulseaudio",
                    std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                             "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                                             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                             "--load=module-null-sink sink_name=spk rate=48000",
                                             "--load=module-null-sink sink_name=micfeed rate=48000",
                                             "--load=module-remap-source master=micfeed.monitor source_name=mic"},
                    env, folder_ / "pulseaudio.log");
    auto client = client_env();
    for (int attempt = 0; attempt < 100 && !ok_; ++attempt) {
        ok_ = run_process("pactl", {"info"}, "", client, 5).exit_status == 0;
        if (!ok_) std::this_thread::sleep_for(50ms);
    }
    if (!ok_) return;
    run_process("pactl", {"set-default-source", "mic"}, "", client, 5);
    run_process("pactl", {"set-default-sink", "spk"}, "", client, 5);
    // An idle null sink runs in 2-second blocks; a reader on each monitor keeps its latency short.
    for (const char *monitor : {"spk.monitor", "micfeed.monitor"}) {
        Env reader_env = client;
        readers_.push_back(std::make_unique<BackgroundProcess>(
            "parec", std::vector<std::string>{"--latency-msec=10", std::string("--device=") + monitor, "--raw"},
            reader_env, fs::path("/dev/null")));
    }
}

PulseServer::~PulseServer() {
    readers_.clear();
    if (daemon_) daemon_->stop(SIGTERM, 5s);
}

Env PulseServer::client_env() const {
    return {{"PULSE_SERVER", "unix:" + (folder_ / "pulse.sock").string()},
            {"PULSE_COOKIE", (folder_ / "home" / "cookie").string()}};
}

// ---- the program ----

ProgramUnderTest::ProgramUnderTest() {
    for (const char *sub : {"data", "state", "home", "rt"}) fs::create_directories(dir_.path() / sub);
    fs::permissions(dir_.path() / "rt", fs::perms::owner_all);
    pulse_ = std::make_unique<PulseServer>(dir_.path() / "pulse");
    service_.on("GET", "/api/mobile/session", ServiceReply{.body = R"({"accounts":false,"user":null})"});
}

ProgramUnderTest::~ProgramUnderTest() {
    if (program_ && program_->running() && !program_->stop(SIGTERM, 30s)) program_->stop(SIGKILL, 5s);
}

std::optional<std::string> ProgramUnderTest::unavailable() const {
    if (!display_.ok()) return "Xvfb could not start";
    if (!bus_.ok()) return "no session bus could start";
    if (!pulse_->ok()) return "PulseAudio could not start";
    return std::nullopt;
}

void ProgramUnderTest::script_recordings(std::vector<ScriptedRecording> recordings) {
    std::vector<ServiceReply> creates;
    for (const auto &r : recordings) {
        nlohmann::json created = {{"id", r.id}, {"capMs", r.cap_ms}, {"wsAudioPath", r.relay_path},
                                  {"relayOwner", "owner-" + r.id}};
        creates.push_back(ServiceReply{.status = 201, .body = created.dump()});
        auto base = "/api/recordings/" + r.id;
        service_.on("POST", base + "/video-chunks", ServiceReply{.body = R"({"ok":true})"});
        service_.on("GET", base + "/video-chunks", ServiceReply{.body = R"({"missing":[]})"});
        service_.on("POST", base + "/stop", ServiceReply{.body = R"({"committed":true})"});
        service_.relay(r.relay_path);
    }
    service_.script("POST", "/api/recordings", std::move(creates));
}

RecordingRequests ProgramUnderTest::requests_of(const std::string &id) {
    RecordingRequests out;
    out.creates = service_.requests_to("/api/recordings");
    for (const auto &request : service_.requests_to("/api/recordings/" + id + "/video-chunks")) {
        if (request.method != "POST") continue;
        if (auto seq = seq_of(request)) out.segments.push_back(*seq);
        else if (request.query_value("declared")) out.declares.push_back(request);
    }
    out.stops = service_.requests_to("/api/recordings/" + id + "/stop");
    return out;
}

bool ProgramUnderTest::launch() {
    ++launches_;
    auto control = dir_.path() / "control.json";
    fs::remove(control);
    Env env = {{"TOLVA_SERVER", service_.origin()},
               {"TOLVA_TEST_CONTROL", control.string()},
               {"TOLVA_LOG", "info"},
               {"HOME", (dir_.path() / "home").string()},
               {"XDG_DATA_HOME", (dir_.path() / "data").string()},
               {"XDG_STATE_HOME", (dir_.path() / "state").string()},
               {"XDG_RUNTIME_DIR", (dir_.path() / "rt").string()},
               {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
               {"GDK_BACKEND", "x11"},
               {"NO_AT_BRIDGE", "1"}};
    for (auto &pair : pulse_->client_env()) env.push_back(pair);
    program_ = std::make_unique<BackgroundProcess>(TOLVA_APP_PATH, std::vector<std::string>{"--non-unique"}, env,
                                                   dir_.path() / "program.log");
    for (int attempt = 0; attempt < 300; ++attempt) {
        auto text = read_file(control);
        auto file = nlohmann::json::parse(text, nullptr, false);
        if (file.is_object() && file.contains("port") && file.contains("token")) {
            port_ = file["port"].get<std::uint16_t>();
            token_ = file["token"].get<std::string>();
            return true;
        }
        if (!program_->running()) break;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::optional<int> ProgramUnderTest::stop(int signal, std::chrono::milliseconds limit) {
    return program_ ? program_->stop(signal, limit) : std::nullopt;
}

bool ProgramUnderTest::running() { return program_ && program_->running(); }

Reply ProgramUnderTest::command(const std::string &word, const std::string &body) {
    auto raw = send_raw(port_, post(word, "Bearer " + token_, body));
    return parse_reply(raw.bytes).value_or(Reply{});
}

nlohmann::json ProgramUnderTest::snapshot() { return command("snapshot").json; }

std::pair<bool, nlohmann::json> ProgramUnderTest::wait_for(const std::function<bool(const nlohmann::json &)> &holds,
                                                           std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::json last;
    for (;;) {
        auto state = snapshot();
        if (state.is_object() && state.contains("snapshot")) {
            last = state["snapshot"];
            if (holds(last)) return {true, last};
        }
        if (std::chrono::steady_clock::now() > until || !running()) return {false, last};
        std::this_thread::sleep_for(50ms);
    }
}

fs::path ProgramUnderTest::data_dir() const { return dir_.path() / "data" / "app.tolva.desktop"; }

std::vector<std::string> ProgramUnderTest::data_files() const {
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::exists(data_dir(), ec)) return files;
    for (auto it = fs::recursive_directory_iterator(data_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory()) continue;
        auto relative = fs::relative(it->path(), data_dir()).string();
        if (relative == "settings.json") continue;
        files.push_back(relative);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string ProgramUnderTest::program_log() const { return read_file(dir_.path() / "program.log"); }

bool numbered_without_gap(std::vector<std::uint32_t> segments) {
    std::sort(segments.begin(), segments.end());
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i] != i) return false;
    return true;
}

} // namespace tolva::test
