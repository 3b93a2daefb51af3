/*
 * Runs a private PulseAudio daemon below a test's folder and drives it through the command-line
 * clients. The constructor does its work in a fixed order: start the daemon, wait for an answer,
 * set the defaults, attach a reader to each monitor, then restart the sinks. A step that fails
 * stores its reason in failure_ and returns, so a test must check failure() before using the
 * server. All the child processes share the environment from client_env.
 */
#include "pulse_server.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "temp_dir.h"

namespace tolva::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With -n the daemon skips its default script and loads just the modules listed here, and the
// negative idle time keeps it up while no client is connected. The remapped source gives the
// monitor of micfeed the name "mic".
PulseServer::PulseServer(const fs::path &folder) : folder_(folder) {
    make_private_dir(folder_ / "home");
    make_private_dir(folder_ / "rt");
    auto socket = (folder_ / "pulse.sock").string();
    auto log = folder_ / "pulseaudio.log";
    daemon_.emplace("pulseaudio",
                    std::vector<std::string>{"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                                             "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                                             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                                             "--load=module-null-sink sink_name=spk rate=48000",
                                             "--load=module-null-sink sink_name=micfeed rate=48000",
                                             "--load=module-remap-source master=micfeed.monitor source_name=mic"},
                    client_env(), log);
    ProcessResult answer;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        answer = run_process("/usr/bin/pactl", {"info"}, "", client_env(), 5);
        // The wait ends on an answer, on the daemon's exit or after 10 s, so a daemon that dies at
        // once does not cost the full time.
        if (answer.exit_status == 0 || !daemon_->running() || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(20ms);
    }
    if (answer.exit_status != 0) {
        failure_ = "PulseAudio did not answer (pactl: " + std::to_string(answer.exit_status) + " " + answer.err +
                   ")\n" + test::read_file(log);
        return;
    }
    for (const char *what : {"set-default-source mic", "set-default-sink spk"}) {
        std::string text = what;
        auto space = text.find(' ');
        auto set = run_process("/usr/bin/pactl", {text.substr(0, space), text.substr(space + 1)}, "", client_env(), 5);
        if (set.exit_status != 0) {
            failure_ = "pactl " + text + " failed: " + set.err;
            return;
        }
    }
    // An idle null sink runs in 2-second blocks; a reader on each monitor keeps its latency short.
    for (const char *monitor : {"spk.monitor", "micfeed.monitor"})
        readers_.push_back(std::make_unique<BackgroundProcess>(
            "parec", std::vector<std::string>{"--latency-msec=10", std::string("--device=") + monitor, "--raw"},
            client_env(), fs::path("/dev/null")));
    // The block a sink began before its readers came still runs for up to 2 s, and the microphone
    // delivers nothing until it ends: once both readers are there, a suspend and resume of each sink
    // starts it afresh at their latency.
    const auto readers_until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto outputs = run_process("/usr/bin/pactl", {"list", "short", "source-outputs"}, "", client_env(), 5);
        // The short listing prints one line per recording stream, so two line feeds mean that both
        // readers are connected.
        if (std::count(outputs.out.begin(), outputs.out.end(), '\n') >= 2) break;
        if (std::chrono::steady_clock::now() > readers_until) {
            failure_ = "the monitor readers did not connect: " + outputs.err;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    for (const char *sink : {"spk", "micfeed"})
        for (const char *state : {"1", "0"}) {
            auto set = run_process("/usr/bin/pactl", {"suspend-sink", sink, state}, "", client_env(), 5);
            if (set.exit_status != 0) {
                failure_ = std::string("pactl suspend-sink ") + sink + " " + state + " failed: " + set.err;
                return;
            }
        }
}

// The readers go first, while their server is still there. The daemon gets 5 s to end after
// SIGTERM before SIGKILL follows.
PulseServer::~PulseServer() {
    readers_.clear();
    if (daemon_ && daemon_->running() && !daemon_->stop(SIGTERM, 5s)) daemon_->stop(SIGKILL, 5s);
}

// Home, runtime and configuration folders all lie below folder_, which keeps clients away from the
// user's own settings and server.
Env PulseServer::client_env() const {
    return {{"HOME", (folder_ / "home").string()},
            {"XDG_RUNTIME_DIR", (folder_ / "rt").string()},
            {"PULSE_RUNTIME_PATH", (folder_ / "rt" / "pulse").string()},
            {"XDG_CONFIG_HOME", (folder_ / "home" / ".config").string()},
            {"PULSE_SERVER", "unix:" + (folder_ / "pulse.sock").string()}};
}

void PulseServer::use_in_this_process() const {
    // setenv changes the whole process and replaces existing values, so call this before a
    // PulseAudio client here reads them and while no other thread uses the environment.
    for (const auto &[name, value] : client_env()) setenv(name.c_str(), value.c_str(), 1);
}

ProcessResult PulseServer::pactl(const std::vector<std::string> &args) const {
    return run_process("/usr/bin/pactl", args, "", client_env(), 10);
}

// The log is named after the sink, so playing into "spk" and "micfeed" at once keeps two logs.
std::unique_ptr<BackgroundProcess> PulseServer::play(const std::string &sink, const fs::path &wav) const {
    return std::make_unique<BackgroundProcess>(
        "paplay", std::vector<std::string>{"--device=" + sink, wav.string()}, client_env(),
        folder_ / ("paplay-" + sink + ".log"));
}

} // namespace tolva::test
