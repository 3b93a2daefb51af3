// The meeting capture on PulseAudio: the microphone and the monitor of the default output, two record
// streams on one context, so both read callbacks run on the same main-loop thread and meet without a
// lock. The microphone is the clock: each of its buffers is delivered at once with as many monitor
// frames as have arrived, and the monitor's surplus waits in a short buffer.
//
// A monitor records everything the output plays, this program's own sound included; the program
// plays nothing while a meeting records, so nothing of its own reaches the recording.
//
// Sleep and wake come from logind on the system bus.
#include "platform/meeting_tap.h"

#include "base/log.h"
#include "platform/linux/monitor_backlog.h"
#include "platform/linux/private_bus.h"
#include "platform/linux/pulse_context.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

namespace tolva::platform {

namespace {

constexpr std::string_view kTapTarget = "tolva_app_lib::linux::meeting_tap";
// Joining the system bus and one call on it are local work; a bus that takes longer is not waited for.
constexpr std::chrono::milliseconds kSleepBusLimit{1000};
// The monitor may run this far ahead of the microphone; older frames are dropped.
constexpr std::uint32_t kMonitorBacklogMs = 200;
// How far the system audio runs behind the microphone, so that a monitor fragment arriving a little
// after its microphone buffer is still in time.
constexpr std::uint32_t kMonitorLeadMs = 50;

std::string failed(const char *call, const std::string &error) { return std::string(call) + " failed: " + error; }

std::string failed(const char *call, PulseContext &pulse) { return failed(call, pulse.error_text()); }

std::uint32_t capture_rate(const pa_sample_spec &format) {
    if (format.rate == 0) return 48000;
    return std::max<std::uint32_t>(format.rate, 8000);
}

// The first microphone whose description is the chosen name, else the default one, which must not be a
// monitor: a server without a microphone makes some monitor its default source.
std::expected<const SourceInfo *, std::string> choose_microphone(const ServerDevices &sources,
                                                                 const std::optional<std::string> &wanted) {
    if (wanted) {
        for (const auto &info : sources.devices)
            if (!info.monitor && !info.name.empty() && info.description == *wanted) return &info;
        log_target(kTapTarget)->warn("[tolva/meeting] {} is not connected; using the system default microphone",
                                     *wanted);
    }
    const SourceInfo *fallback = find_source(sources, sources.default_name);
    if (!fallback || fallback->monitor) return std::unexpected(std::string("No microphone is connected."));
    return fallback;
}

class PulseCaptureDevice final : public MeetingCaptureDevice {
public:
    static std::expected<std::unique_ptr<MeetingCaptureDevice>, std::string>
    open(const std::optional<std::string> &wanted) {
        auto connected = PulseContext::connect();
        if (!connected) return std::unexpected(failed("pa_context_connect", connected.error()));
        std::unique_ptr<PulseCaptureDevice> device(new PulseCaptureDevice());
        device->pulse_ = std::move(*connected);
        auto &pulse = *device->pulse_;

        const ServerDevices sources = list_devices(pulse, true);
        auto microphone = choose_microphone(sources, wanted);
        if (!microphone) return std::unexpected(microphone.error());
        const ServerDevices sinks = list_devices(pulse, false);
        const SourceInfo *output = find_source(sinks, sinks.default_name);
        const SourceInfo *monitor = output ? find_source(sources, output->monitor_source) : nullptr;
        if (!monitor)
            return std::unexpected(failed("pa_context_get_sink_info_by_name", pa_strerror(PA_ERR_NOENTITY)));

        const SourceInfo &mic = **microphone;
        device->microphone_name_ = mic.description.empty() ? mic.name : mic.description;
        device->rate_ = capture_rate(mic.sample_format);
        device->mic_channels_ = std::max<std::uint32_t>(mic.sample_format.channels, 1);
        device->monitor_channels_ = std::max<std::uint32_t>(monitor->sample_format.channels, 1);
        device->monitor_ = std::make_unique<MonitorBacklog>(device->monitor_channels_,
                                                            std::size_t{device->rate_} * kMonitorBacklogMs / 1000,
                                                            std::size_t{device->rate_} * kMonitorLeadMs / 1000);

        Locked lock(pulse.loop());
        auto mic_stream = device->connect("Meeting microphone", mic.name, device->mic_channels_, &on_microphone);
        if (!mic_stream) return std::unexpected(mic_stream.error());
        device->microphone_ = *mic_stream;
        auto monitor_stream = device->connect("Meeting system audio", monitor->name, device->monitor_channels_,
                                              &on_monitor);
        if (!monitor_stream) return std::unexpected(monitor_stream.error());
        device->monitor_stream_ = *monitor_stream;
        return std::unique_ptr<MeetingCaptureDevice>(std::move(device));
    }

    ~PulseCaptureDevice() override {
        if (!pulse_) return;
        {
            Locked lock(pulse_->loop());
            deliver_ = nullptr;
            for (pa_stream *stream : {microphone_, monitor_stream_}) {
                if (!stream) continue;
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                pa_stream_unref(stream);
            }
        }
        pulse_.reset();
    }

    const std::string &microphone_name() const override { return microphone_name_; }
    std::uint32_t rate() const override { return rate_; }

    std::expected<void, std::string> start(TapDeliver deliver) override {
        Locked lock(pulse_->loop());
        deliver_ = std::move(deliver);
        for (pa_stream *stream : {monitor_stream_, microphone_}) {
            pa_operation *uncork = pa_stream_cork(
                stream, 0, [](pa_stream *, int, void *loop) { signal_loop(loop); }, pulse_->loop());
            if (!uncork) return std::unexpected(failed("pa_stream_cork", *pulse_));
            pulse_->wait(uncork);
        }
        return {};
    }

private:
    PulseCaptureDevice() = default;

    // The caller holds the loop's lock. Both streams stay corked until the deliveries start, and stay
    // on their source: a change of device is the tap thread's to follow, with a new device.
    std::expected<pa_stream *, std::string> connect(const char *title, const std::string &source,
                                                    std::uint32_t channels, pa_stream_request_cb_t on_read) {
        pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate_, static_cast<std::uint8_t>(channels)};
        if (!pa_sample_spec_valid(&format)) return std::unexpected(failed("pa_stream_new", pa_strerror(PA_ERR_INVALID)));
        pa_channel_map map;
        pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_stream *stream = pa_stream_new(pulse_->context(), title, &format, &map);
        if (!stream) return std::unexpected(failed("pa_stream_new", *pulse_));
        pa_stream_set_state_callback(stream, &on_state, this);
        pa_stream_set_read_callback(stream, on_read, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &format));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                          PA_STREAM_DONT_MOVE);
        auto give_up = [&](const char *call) {
            std::string error = failed(call, *pulse_);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            return std::unexpected(std::move(error));
        };
        if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) return give_up("pa_stream_connect_record");
        for (;;) {
            auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) return stream;
            if (!PA_STREAM_IS_GOOD(state)) return give_up("pa_stream_connect_record");
            pa_threaded_mainloop_wait(pulse_->loop());
        }
    }

    static void on_state(pa_stream *, void *self) {
        pa_threaded_mainloop_signal(static_cast<PulseCaptureDevice *>(self)->pulse_->loop(), 0);
    }

    // Reads every fragment the stream holds; `take` gets the data, or null for a hole of that size.
    template <class Take> static void drain(pa_stream *stream, Take take) {
        while (pa_stream_readable_size(stream) > 0) {
            const void *data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            take(static_cast<const float *>(data), bytes);
            pa_stream_drop(stream);
        }
    }

    static void on_monitor(pa_stream *stream, std::size_t, void *self_ptr) {
        auto *self = static_cast<PulseCaptureDevice *>(self_ptr);
        drain(stream, [self](const float *data, std::size_t bytes) { self->monitor_->keep(data, bytes / sizeof(float)); });
    }

    static void on_microphone(pa_stream *stream, std::size_t, void *self_ptr) {
        auto *self = static_cast<PulseCaptureDevice *>(self_ptr);
        drain(stream, [self](const float *data, std::size_t bytes) { self->deliver(data, bytes); });
    }

    // A hole in the microphone's stream moves its clock on, which the callback reports as a gap.
    void deliver(const float *data, std::size_t bytes) {
        const std::size_t frames = bytes / (sizeof(float) * mic_channels_);
        if (!data || !deliver_) {
            sample_time_ += static_cast<double>(frames);
            return;
        }
        const std::vector<float> &system = monitor_->take(frames);
        const TapBuffer buffers[2] = {{mic_channels_, data, frames * mic_channels_ * sizeof(float)},
                                      {monitor_channels_, system.data(),
                                       system.size() * sizeof(float)}};
        deliver_(buffers, TapTimeStamp{true, sample_time_});
        sample_time_ += static_cast<double>(frames);
    }

    std::unique_ptr<PulseContext> pulse_;
    pa_stream *microphone_ = nullptr;
    pa_stream *monitor_stream_ = nullptr;
    std::string microphone_name_;
    std::uint32_t rate_ = 48000;
    std::uint32_t mic_channels_ = 1;
    std::uint32_t monitor_channels_ = 2;
    // Touched on the loop's thread, or under its lock.
    TapDeliver deliver_;
    std::unique_ptr<MonitorBacklog> monitor_;
    double sample_time_ = 0;
};

// The default source and sink as the server announces their changes.
class DefaultDeviceWatch {
public:
    using Report = std::function<void(const DeviceEvent &)>;

    static std::expected<std::unique_ptr<DefaultDeviceWatch>, std::string> start(Report report) {
        auto connected = PulseContext::connect();
        if (!connected) return std::unexpected(failed("pa_context_connect", connected.error()));
        std::unique_ptr<DefaultDeviceWatch> watch(new DefaultDeviceWatch());
        watch->pulse_ = std::move(*connected);
        watch->report_ = std::move(report);
        auto &pulse = *watch->pulse_;
        Locked lock(pulse.loop());
        pulse.wait(pa_context_get_server_info(pulse.context(), &on_server_info, watch.get()));
        pa_context_set_subscribe_callback(pulse.context(), &on_change, watch.get());
        pa_operation *subscribed = pa_context_subscribe(
            pulse.context(), PA_SUBSCRIPTION_MASK_SERVER, [](pa_context *, int, void *loop) { signal_loop(loop); },
            pulse.loop());
        if (!subscribed) return std::unexpected(failed("pa_context_subscribe", pulse));
        pulse.wait(subscribed);
        watch->watching_ = true;
        return watch;
    }

    ~DefaultDeviceWatch() {
        {
            Locked lock(pulse_->loop());
            watching_ = false;
            pa_context_set_subscribe_callback(pulse_->context(), nullptr, nullptr);
        }
        pulse_.reset();
    }

private:
    DefaultDeviceWatch() = default;

    static void on_change(pa_context *context, pa_subscription_event_type_t type, std::uint32_t, void *self) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        if (pa_operation *asked = pa_context_get_server_info(context, &on_server_info, self))
            pa_operation_unref(asked);
    }

    // The first answer only notes the defaults; later ones report what changed.
    static void on_server_info(pa_context *context, const pa_server_info *info, void *self_ptr) {
        auto *self = static_cast<DefaultDeviceWatch *>(self_ptr);
        pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
        if (!info) return;
        std::string source = info->default_source_name ? info->default_source_name : "";
        std::string sink = info->default_sink_name ? info->default_sink_name : "";
        if (self->watching_ && source != self->source_) self->describe(context, DeviceEvent::Kind::InputChanged, source);
        if (self->watching_ && sink != self->sink_) self->describe(context, DeviceEvent::Kind::OutputChanged, sink);
        self->source_ = std::move(source);
        self->sink_ = std::move(sink);
    }

    // A description asked for; kept here so that questions a disconnect cancels are freed too.
    struct Pending {
        Pending(DefaultDeviceWatch *watch, DeviceEvent::Kind kind) : watch(watch), kind(kind) {}
        DefaultDeviceWatch *watch;
        DeviceEvent::Kind kind;
        bool answered = false;
    };

    // Reports the device by its description: "none" when there is no such device, "?" when it has no
    // description.
    void describe(pa_context *context, DeviceEvent::Kind kind, const std::string &name) {
        if (name.empty()) {
            report_(DeviceEvent{kind, "none"});
            return;
        }
        auto *pending = pending_.emplace_back(std::make_unique<Pending>(this, kind)).get();
        pa_operation *asked;
        if (kind == DeviceEvent::Kind::InputChanged)
            asked = pa_context_get_source_info_by_name(
                context, name.c_str(),
                [](pa_context *, const pa_source_info *info, int eol, void *data) {
                    on_description(info ? info->description : nullptr, eol, data);
                },
                pending);
        else
            asked = pa_context_get_sink_info_by_name(
                context, name.c_str(),
                [](pa_context *, const pa_sink_info *info, int eol, void *data) {
                    on_description(info ? info->description : nullptr, eol, data);
                },
                pending);
        if (asked)
            pa_operation_unref(asked);
        else
            pending_.pop_back();
    }

    // One call per device found, then one with `eol` set (negative: the device is gone).
    static void on_description(const char *description, int eol, void *data) {
        auto *pending = static_cast<Pending *>(data);
        DefaultDeviceWatch &watch = *pending->watch;
        if (eol == 0) {
            pending->answered = true;
            if (watch.watching_) watch.report_(DeviceEvent{pending->kind, description && *description ? description : "?"});
            return;
        }
        if (!pending->answered && watch.watching_) watch.report_(DeviceEvent{pending->kind, "none"});
        std::erase_if(watch.pending_, [pending](const auto &p) { return p.get() == pending; });
    }

    std::unique_ptr<PulseContext> pulse_;
    Report report_;
    // Touched on the loop's thread, or under its lock.
    bool watching_ = false;
    std::string source_;
    std::string sink_;
    std::vector<std::unique_ptr<Pending>> pending_;
};

// logind's PrepareForSleep on the system bus, heard on a thread of its own.
class SleepWatch {
public:
    using Report = std::function<void(const DeviceEvent &)>;

    static std::expected<std::unique_ptr<SleepWatch>, std::string> start(Report report, const std::string &address) {
        // A connection of our own with a limit on every step: the shared one would end the program when
        // the bus goes away, and waits for ever on a bus that takes the connection and says nothing.
        std::string failure;
        PrivateBus bus = open_private_bus(address, kSleepBusLimit, &failure);
        if (!bus) return std::unexpected(failure);
        std::unique_ptr<SleepWatch> watch(new SleepWatch());
        watch->report_ = std::move(report);
        watch->bus_ = std::move(bus);
        watch->context_ = g_main_context_new();
        watch->loop_ = g_main_loop_new(watch->context_, FALSE);
        // The signal is dispatched in the context that is the thread's default while subscribing.
        g_main_context_push_thread_default(watch->context_);
        watch->subscription_ = g_dbus_connection_signal_subscribe(
            watch->bus_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, watch.get(), nullptr);
        g_main_context_pop_thread_default(watch->context_);
        // The bus takes the subscription in order: once it answered a later call, sleep is heard. A bus
        // that stops answering here still delivers the signal once it goes on.
        if (GVariant *id = g_dbus_connection_call_sync(watch->bus_.get(), "org.freedesktop.DBus",
                                                       "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                       nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                       static_cast<int>(kSleepBusLimit.count()), nullptr, nullptr))
            g_variant_unref(id);
        watch->thread_ = std::thread([loop = watch->loop_, context = watch->context_] {
            pthread_setname_np(pthread_self(), "tolva-sleep");
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        return watch;
    }

    ~SleepWatch() {
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
        // Quitting from here is safe at any moment: a loop not yet running returns at once.
        g_main_context_invoke(context_, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        // The bus closes without waiting for a peer that may have stopped answering.
        bus_.reset();
    }

private:
    SleepWatch() = default;

    // (true) before the machine sleeps, (false) after it woke.
    static void on_signal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                          GVariant *parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean going = FALSE;
        g_variant_get(parameters, "(b)", &going);
        static_cast<SleepWatch *>(self)->report_(DeviceEvent{going ? DeviceEvent::Kind::Sleep : DeviceEvent::Kind::Wake, {}});
    }

    Report report_;
    PrivateBus bus_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    guint subscription_ = 0;
    std::thread thread_;
};

class PulseEventWatch final : public DeviceEventWatch {
public:
    std::unique_ptr<DefaultDeviceWatch> devices;
    std::unique_ptr<SleepWatch> sleep;
};

class PulseMeetingTap final : public MeetingTapBackend {
public:
    bool available() override {
        auto sinks = list_devices(false);
        if (!sinks) return false;
        const SourceInfo *output = find_source(*sinks, sinks->default_name);
        return output && !output->monitor_source.empty();
    }

    std::expected<std::unique_ptr<MeetingCaptureDevice>, std::string>
    open(const std::optional<std::string> &microphone) override {
        return PulseCaptureDevice::open(microphone);
    }

    std::unique_ptr<DeviceEventWatch> watch(std::function<void(const DeviceEvent &)> on_event) override {
        auto watch = std::make_unique<PulseEventWatch>();
        auto devices = DefaultDeviceWatch::start(on_event);
        if (devices)
            watch->devices = std::move(*devices);
        else
            log_target(kTapTarget)->warn("[tolva/meeting] could not watch the default devices: {}", devices.error());
        // Without it the meeting records all the same; only a sleep goes unnoted.
        auto sleep = SleepWatch::start(std::move(on_event), system_bus_address());
        if (sleep)
            watch->sleep = std::move(*sleep);
        else
            log_target(kTapTarget)->warn("[tolva/meeting] could not watch logind for sleep and wake: {}", sleep.error());
        return watch;
    }
};

} // namespace

std::unique_ptr<MeetingTapBackend> make_pulse_meeting_tap() { return std::make_unique<PulseMeetingTap>(); }

} // namespace tolva::platform
