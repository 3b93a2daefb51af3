// Who uses the microphone, as PulseAudio (or PipeWire's PulseAudio server) sees it. Every stream
// names its program (application.process.id and .binary, which libpulse fills in for each client);
// a recording stream that is not corked is microphone use. Programs that reach the sound device
// without the sound server are not seen.
//
// Window titles come from the X11 window manager; a window's owner is the program file of its
// _NET_WM_PID, found through /proc.
#include "platform/call_probe.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/linux/pulse_context.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_windows.h"

namespace tolva::platform {

namespace {

// PipeWire marks the clients of sandboxed Flatpak apps with their application id.
constexpr const char *kFlatpakAppId = "pipewire.access.portal.app_id";

struct StreamFacts {
    std::optional<std::int32_t> pid;
    std::string bundle_id;
    bool recording = false;
    bool corked = false;
};

std::optional<std::int32_t> parse_pid(const char *text) {
    if (!text) return std::nullopt;
    std::string_view digits(text);
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

StreamFacts stream_facts(const pa_proplist *properties, bool recording, bool corked) {
    StreamFacts facts;
    facts.recording = recording;
    facts.corked = corked;
    if (!properties) return facts;
    auto text = [&](const char *key) {
        const char *value = pa_proplist_gets(properties, key);
        return std::string_view(value ? value : "");
    };
    facts.pid = parse_pid(pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID));
    facts.bundle_id = stream_bundle_id(text(kFlatpakAppId), text(PA_PROP_APPLICATION_PROCESS_BINARY));
    return facts;
}

// The bundle identifier of a running program: its file's name through the table of known programs;
// empty when /proc does not tell (the process is gone or not ours to look at).
std::string bundle_of_pid(std::int64_t pid) {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) return {};
    std::string name = exe.filename().string();
    // A program file replaced while it runs reads as "name (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return bundle_of_binary(name);
}

class PulseX11CallProbe final : public CallProbe {
public:
    ~PulseX11CallProbe() override {
        pulse_.reset();
        close_own_display(display_);
    }

    ProbeResult probe_microphone_users(std::int32_t own_pid) override {
        std::lock_guard lock(mutex_);
        ProbeResult result;
        PulseContext *pulse = connection();
        if (!pulse) return result;
        if (auto streams = list_streams(*pulse)) {
            result.kind = ProbeResult::Kind::Processes;
            bool browser_records = false;
            for (const auto &stream : *streams) {
                if (!stream.pid || *stream.pid == own_pid) continue;
                const bool running = stream.recording && !stream.corked;
                browser_records = browser_records || (running && browser_of(stream.bundle_id));
                result.processes.push_back(AudioProcess{stream.bundle_id, *stream.pid, running});
            }
            if (browser_records) result.windows = list_window_titles();
            return result;
        }
        auto running = default_source_running(*pulse);
        if (!running) return result;
        result.kind = ProbeResult::Kind::Device;
        result.mic_running = *running;
        result.front_bundle = front_bundle();
        if (result.mic_running && result.front_bundle && browser_of(*result.front_bundle))
            result.windows = list_window_titles();
        return result;
    }

private:
    // The kept connection, made again when the server went away; null when it cannot be made.
    PulseContext *connection() {
        if (pulse_ && !ready(*pulse_)) pulse_.reset();
        if (!pulse_) {
            auto connected = PulseContext::connect();
            if (!connected) return nullptr;
            pulse_ = std::move(*connected);
        }
        return pulse_.get();
    }

    static bool ready(PulseContext &pulse) {
        Locked lock(pulse.loop());
        return pa_context_get_state(pulse.context()) == PA_CONTEXT_READY;
    }

    struct Listing {
        PulseContext *pulse;
        std::vector<StreamFacts> streams;
        bool failed = false;
    };

    // Recording and playback streams; none when either list cannot be read.
    static std::optional<std::vector<StreamFacts>> list_streams(PulseContext &pulse) {
        Listing listing{&pulse, {}, false};
        Locked lock(pulse.loop());
        pa_operation *recording = pa_context_get_source_output_info_list(
            pulse.context(),
            [](pa_context *, const pa_source_output_info *info, int eol, void *data) {
                auto *l = static_cast<Listing *>(data);
                if (eol < 0) l->failed = true;
                else if (eol == 0 && info) l->streams.push_back(stream_facts(info->proplist, true, info->corked != 0));
                pa_threaded_mainloop_signal(l->pulse->loop(), 0);
            },
            &listing);
        if (!recording) return std::nullopt;
        pulse.wait(recording);
        pa_operation *playback = pa_context_get_sink_input_info_list(
            pulse.context(),
            [](pa_context *, const pa_sink_input_info *info, int eol, void *data) {
                auto *l = static_cast<Listing *>(data);
                if (eol < 0) l->failed = true;
                else if (eol == 0 && info) l->streams.push_back(stream_facts(info->proplist, false, info->corked != 0));
                pa_threaded_mainloop_signal(l->pulse->loop(), 0);
            },
            &listing);
        if (!playback) return std::nullopt;
        pulse.wait(playback);
        if (listing.failed) return std::nullopt;
        return std::move(listing.streams);
    }

    struct SourceQuery {
        PulseContext *pulse;
        std::string name;
        std::optional<bool> running;
    };

    // Whether the default source is recording for anyone; none when the server does not say.
    static std::optional<bool> default_source_running(PulseContext &pulse) {
        SourceQuery query{&pulse, {}, std::nullopt};
        Locked lock(pulse.loop());
        pulse.wait(pa_context_get_server_info(
            pulse.context(),
            [](pa_context *, const pa_server_info *info, void *data) {
                auto *q = static_cast<SourceQuery *>(data);
                if (info && info->default_source_name) q->name = info->default_source_name;
                pa_threaded_mainloop_signal(q->pulse->loop(), 0);
            },
            &query));
        if (query.name.empty()) return std::nullopt;
        pulse.wait(pa_context_get_source_info_by_name(
            pulse.context(), query.name.c_str(),
            [](pa_context *, const pa_source_info *info, int eol, void *data) {
                auto *q = static_cast<SourceQuery *>(data);
                if (eol == 0 && info) q->running = info->state == PA_SOURCE_RUNNING;
                pa_threaded_mainloop_signal(q->pulse->loop(), 0);
            },
            &query));
        return query.running;
    }

    Display *display() {
        if (!display_) display_ = open_own_display();
        return display_;
    }

    std::optional<std::string> front_bundle() {
        Display *dpy = display();
        if (!dpy) return std::nullopt;
        auto window = active_window(dpy);
        if (!window) return std::nullopt;
        const std::int64_t pid = window_pid(dpy, *window);
        if (pid <= 0) return std::nullopt;
        std::string bundle = bundle_of_pid(pid);
        if (bundle.empty()) return std::nullopt;
        return bundle;
    }

    // Every titled window with its owner; the owner of each pid is looked up once per listing.
    std::vector<WindowTitle> list_window_titles() {
        std::vector<WindowTitle> titles;
        Display *dpy = display();
        if (!dpy) return titles;
        std::map<std::int64_t, std::string> owners;
        for (Window window : stacking_bottom_to_top(dpy)) {
            std::string title = window_title(dpy, window);
            const std::int64_t pid = window_pid(dpy, window);
            if (title.empty() || pid <= 0) continue;
            auto owner = owners.find(pid);
            if (owner == owners.end()) owner = owners.emplace(pid, bundle_of_pid(pid)).first;
            titles.push_back(WindowTitle{owner->second, std::move(title)});
        }
        return titles;
    }

    std::mutex mutex_;
    std::unique_ptr<PulseContext> pulse_;
    Display *display_ = nullptr;
};

} // namespace

std::unique_ptr<CallProbe> make_pulse_x11_call_probe() { return std::make_unique<PulseX11CallProbe>(); }

} // namespace tolva::platform
