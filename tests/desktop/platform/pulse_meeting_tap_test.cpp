// The meeting capture against a PulseAudio daemon of the test's own: a virtual microphone ("mic", fed
// through the null sink "micfeed") and speakers ("spk", whose monitor is the system audio); the
// device events from the server and from a stand-in logind on a bus of the test's own.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "accessibility_bus.h"
#include "captured_log.h"
#include "base/log_targets.h"
#include "meeting/meeting_pump.h"
#include "meeting/meeting_tap.h"
#include "platform/meeting_tap.h"
#include "pulse_server.h"
#include "temp_dir.h"
#include "timed_call.h"
#include "virtual_display.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Kind = TapEvent::Kind;
// The log target the backend itself writes its warnings under; the tests that run a whole capture
// listen on kMeetingTarget instead.
constexpr const char *kTapTarget = "tolva_app_lib::linux::meeting_tap";

// Tests `pred` at once and then about every 10 ms. Past the limit it asks one last time, so a
// condition that came true during the final sleep still counts. A `pred` that blocks is not
// interrupted.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return pred();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Power of one frequency in `samples` (Goertzel).
double power_at(const std::vector<float> &samples, double frequency, double rate) {
    // The filter's coefficient is twice the cosine of the phase step per sample, with acos(-1) as
    // pi. For 1000 Hz at 48000 Hz the step is 7.5 degrees and k is about 1.983.
    const double k = 2 * std::cos(2 * std::acos(-1.0) * frequency / rate);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The result is not divided by the number of samples, so it grows with the length of the
    // input. Compare only powers taken from the same vector.
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

double rms(const std::vector<float> &samples) {
    double sum = 0;
    for (float x : samples) sum += double(x) * x;
    // An empty vector gives 0 instead of a division by zero, so callers may ask before any audio
    // has come. A sine at half scale gives about 0.354, which is why the tests can use 0.1 and 0.2
    // as thresholds for a tone.
    return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

// `seconds` of a sine at half scale, 48 kHz mono, 16-bit little endian.
std::string tone(double frequency, double seconds) {
    std::string raw;
    const int frames = static_cast<int>(48000 * seconds);
    for (int i = 0; i < frames; ++i) {
        // At 1000 Hz, sample 12 is a quarter of the way through the cycle: the sine is 1, the
        // value 16384 or 0x4000, and the bytes appended are 00 and then 40.
        auto value = static_cast<std::int16_t>(16384 * std::sin(2 * std::acos(-1.0) * frequency * i / 48000.0));
        raw.push_back(static_cast<char>(value & 0xFF));
        raw.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    return raw;
}

class PulseMeetingTap : public ::testing::Test {
protected:
    // The backend is made only after this process has been pointed at the test's daemon, so it
    // opens that server's devices and not the user's.
    void SetUp() override {
        server_ = std::make_unique<test::PulseServer>(dir_.path() / "pulse");
        if (server_->failure()) GTEST_SKIP() << "no PulseAudio daemon can start here: " << *server_->failure();
        server_->use_in_this_process();
        backend_ = platform::make_pulse_meeting_tap();
    }
    void TearDown() override {
        // The threads use server_ and `this`, so they must end before the members go. Destroying a
        // thread that is still joinable would also terminate the program. This runs after a failed
        // ASSERT too.
        for (auto &player : players_) player.join();
    }

    // Plays a tone into a sink while the test goes on.
    void play(const std::string &sink, double frequency, double seconds) {
        // The sink name is captured by value, since the thread goes on after play() has returned
        // and its arguments are gone.
        players_.emplace_back([this, sink, frequency, seconds] {
            test::run_process("/usr/bin/pacat",
                              {"--playback", "--device=" + sink, "--format=s16le", "--rate=48000", "--channels=1",
                               "--raw"},
                              tone(frequency, seconds), server_->client_env(), 30);
        });
    }

    // The module index of the source named `name`, from the server's list.
    std::string module_of(const std::string &name) {
        // The short list has one module per line, with the index, the name and the arguments split
        // by tabs. A line that starts with "7", a tab and "module-remap-source" gives "7". With no
        // match the result is empty, which callers check before unloading.
        auto listed = server_->pactl({"list", "short", "modules"});
        std::istringstream lines(listed.out);
        for (std::string line; std::getline(lines, line);)
            if (line.find("source_name=" + name) != std::string::npos) return line.substr(0, line.find('\t'));
        return {};
    }

    test::TempDir dir_;
    std::unique_ptr<test::PulseServer> server_;
    std::unique_ptr<platform::MeetingTapBackend> backend_;
    std::vector<std::thread> players_;
};

// The chunks of one capture, split into their two sides.
struct Sides {
    // Left is the microphone and right the system audio. `system_nonzero` adds up the counters the
    // chunks carry and is not worked out from `right`.
    std::vector<float> left, right;
    std::uint64_t system_nonzero = 0;
};

// Takes chunks until `enough` holds of what came (or 15 s passed); only chunks whose left side is
// loud count when `loud_only`.
Sides collect(Receiver<TapChunk> &chunks, bool loud_only, const std::function<bool(const Sides &)> &enough) {
    // Running out of time is no failure here: what came so far is returned, so callers must check
    // the sizes themselves.
    Sides sides;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (!enough(sides) && std::chrono::steady_clock::now() < until) {
        TapChunk chunk;
        // The short wait lets the loop look at its deadline even when no chunk arrives.
        if (chunks.recv_for(chunk, 200ms) != Receiver<TapChunk>::Status::Item) continue;
        Sides part;
        // Samples are interleaved, so L0 R0 L1 R1 gives left L0 L1 and right R0 R1. The bound `i +
        // 1` keeps an unpaired last sample from being read as a frame.
        for (std::size_t i = 0; i + 1 < chunk.samples.size(); i += 2) {
            part.left.push_back(chunk.samples[i]);
            part.right.push_back(chunk.samples[i + 1]);
        }
        // A quiet chunk is dropped whole, its right side and its counter included, so the silence
        // before the tone starts does not dilute the measurements.
        if (loud_only && rms(part.left) < 0.1) continue;
        sides.left.insert(sides.left.end(), part.left.begin(), part.left.end());
        sides.right.insert(sides.right.end(), part.right.begin(), part.right.end());
        sides.system_nonzero += chunk.system_nonzero;
    }
    return sides;
}

TEST_F(PulseMeetingTap, TheMicrophoneIsLeftAndTheDefaultOutputIsRight) {
    ASSERT_TRUE(backend_->available());
    auto [sender, receiver] = make_channel<TapChunk>(kTapQueueChunks);
    auto device = start_meeting_tap(*backend_, sender, std::nullopt);
    ASSERT_TRUE(device) << device.error();
    EXPECT_EQ(device->context->rate, 48000u);

    // The microphone alone: nothing is played into the speakers, so the system side stays silent.
    play("micfeed", 440, 1.5);
    // 24000 samples are half a second at 48 kHz, well inside the 1.5 s the tone lasts.
    Sides alone = collect(receiver, true, [](const Sides &s) { return s.left.size() >= 24000; });
    players_.back().join();
    // TearDown joins everything left in players_, and joining a thread a second time throws, so
    // the finished player is taken out.
    players_.pop_back();
    ASSERT_GE(alone.left.size(), 24000u) << "the tone on the microphone never arrived";
    EXPECT_EQ(alone.system_nonzero, 0u);

    // Both: 440 Hz into the microphone, 1 kHz into the speakers.
    play("micfeed", 440, 3);
    play("spk", 1000, 3);
    // Loudness is judged on the left side only, so chunks from before the speakers' tone began are
    // collected too. The second condition goes on collecting until the right side as a whole is
    // loud.
    Sides both = collect(receiver, true, [](const Sides &s) { return s.left.size() >= 24000 && rms(s.right) > 0.1; });
    ASSERT_GE(both.left.size(), 24000u);
    ASSERT_GT(rms(both.right), 0.1) << "the tone on the speakers never reached the right side";
    EXPECT_GT(both.system_nonzero, 0u);
    // Each side is compared with itself: its own tone must be 100 times, or 20 dB, stronger than
    // the other side's. Swapped or mixed channels would fail this.
    EXPECT_GT(power_at(both.left, 440, 48000), 100 * power_at(both.left, 1000, 48000));
    EXPECT_GT(power_at(both.right, 1000, 48000), 100 * power_at(both.right, 440, 48000));
    stop_meeting_tap(*device);
}

TEST_F(PulseMeetingTap, TheMicrophoneIsChosenByItsDescription) {
    test::CapturedLog log({kTapTarget});
    // The rate differs from the other devices' 48000, so the rate of an opened capture also tells
    // whether the headset was really the one chosen.
    ASSERT_EQ(server_->pactl({"load-module", "module-remap-source", "master=micfeed.monitor", "source_name=headset",
                              "rate=44100", "source_properties=device.description=Headset"})
                  .exit_status,
              0);
    // Reads a source's description out of the server's own list. The newline after the name keeps
    // "mic" from matching a longer name, and 13 is the length of "Description: ".
    auto described = [&](const std::string &source) {
        auto listed = server_->pactl({"list", "sources"});
        auto at = listed.out.find("Name: " + source + "\n");
        auto from = listed.out.find("Description: ", at) + 13;
        return listed.out.substr(from, listed.out.find('\n', from) - from);
    };
    const std::string mic = described("mic");
    const std::string monitor = described("spk.monitor");

    struct Case {
        std::optional<std::string> wanted;
        std::string chosen;
        std::uint32_t rate;
        bool warned;
    };
    // Only an exact description of a real microphone is honoured. Any other wish falls back to the
    // default with a warning, while no wish at all falls back silently.
    const Case cases[] = {
        {std::nullopt, mic, 48000, false},
        {"Headset", "Headset", 44100, false},
        {"Unplugged", mic, 48000, true},
        {"headset", mic, 48000, true}, // byte for byte
        {monitor, mic, 48000, true},   // a monitor is never a microphone
    };
    for (const auto &c : cases) {
        const std::string warning = c.wanted.value_or("") + " is not connected; using the system default microphone";
        // The log covers the whole loop, so each case is measured against the count from before
        // its own open().
        const std::size_t warnings = log.count(warning);
        auto opened = backend_->open(c.wanted);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ((*opened)->microphone_name(), c.chosen) << c.wanted.value_or("(default)");
        EXPECT_EQ((*opened)->rate(), c.rate) << c.chosen;
        EXPECT_EQ(log.count("[tolva/meeting] " + warning) - warnings, c.warned ? 1u : 0u)
            << c.wanted.value_or("(default)");
    }

    // With only monitors left as the default source, there is no microphone.
    ASSERT_EQ(server_->pactl({"set-default-source", "spk.monitor"}).exit_status, 0);
    auto none = backend_->open(std::nullopt);
    ASSERT_FALSE(none);
    // A monitor as the default is refused with an error; falling back to it would record the
    // speakers as if they were the microphone.
    EXPECT_EQ(none.error(), "No microphone is connected.");
}

// Frames the pump hands to the writer, kept to look at.
class KeepingWriter final : public platform::SegmentWriter {
public:
    // Shared because the writer itself is moved into the pump while the test goes on reading. The
    // mutex is needed since samples are added while the test looks at them.
    struct Kept {
        std::mutex mutex;
        std::vector<float> left;
        bool finished = false;
    };
    std::shared_ptr<Kept> kept = std::make_shared<Kept>();
    bool append_video(const platform::Frame &, int64_t) override { return false; }
    bool append_audio(const float *samples, size_t count, int64_t) override {
        std::lock_guard lock(kept->mutex);
        // `count` is the number of floats, not frames: 9600 interleaved floats add 4800 samples of
        // the left side.
        for (size_t i = 0; i < count; i += 2) kept->left.push_back(samples[i]);
        return true;
    }
    void finish() override {
        std::lock_guard lock(kept->mutex);
        kept->finished = true;
    }
    bool failed() const override { return false; }
    std::string error() const override { return {}; }
};

// A whole meeting capture (tap thread and pump) on the real server and the machine's clock.
struct RunningTap {
    std::shared_ptr<MeetingAudioStatus> status = std::make_shared<MeetingAudioStatus>();
    std::shared_ptr<KeepingWriter::Kept> kept;
    std::unique_ptr<MeetingTap> tap;

    explicit RunningTap(platform::MeetingTapBackend &backend) {
        auto writer = std::make_unique<KeepingWriter>();
        // Taken before the writer is moved into the pump, after which the test has no other way to
        // the samples.
        kept = writer->kept;
        // The same status object goes to the pump and to the tap, which is how note() sees what
        // the running capture reports.
        PumpShared shared{std::make_shared<SharedJournal>(), status, std::make_shared<std::atomic<std::uint64_t>>(0)};
        auto pump = std::make_unique<MeetingPump>(std::move(writer), shared, platform::system_clock(), nullptr);
        auto started = MeetingTap::start({&backend, &platform::system_clock(), std::move(pump), status, std::nullopt});
        // A failed start leaves `tap` null, so each test asserts it before going on.
        if (started) tap = std::move(*started);
    }
    ~RunningTap() {
        // Stopping here ends the capture even when an ASSERT leaves the test early, and while the
        // backend it refers to, a member of the fixture, still exists.
        if (tap) tap->stop();
    }
    std::string note() {
        std::lock_guard lock(status->mutex);
        return status->device_note ? status->device_note->text : "";
    }
    // Loudness of the microphone side over the last `frames` written.
    double recent_left_rms(std::size_t frames) {
        std::lock_guard lock(kept->mutex);
        // Takes the whole recording when it is shorter than `frames`, and so gives 0 when nothing
        // was written yet. Looking only at the end keeps earlier silence from hiding a tone: 4800
        // frames are the last 0.1 s at 48 kHz.
        const std::size_t from = kept->left.size() > frames ? kept->left.size() - frames : 0;
        return rms(std::vector<float>(kept->left.begin() + static_cast<long>(from), kept->left.end()));
    }
};

TEST_F(PulseMeetingTap, ANewDefaultMicrophoneIsFollowed) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    // The new microphone gets a feed of its own, so a tone played into it cannot reach the writer
    // through the old one.
    ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=deskfeed", "rate=48000"}).exit_status, 0);
    ASSERT_EQ(server_->pactl({"load-module", "module-remap-source", "master=deskfeed.monitor", "source_name=desk",
                              "source_properties=device.description=Desk"})
                  .exit_status,
              0);
    RunningTap run(*backend_);
    ASSERT_TRUE(run.tap);

    ASSERT_EQ(server_->pactl({"set-default-source", "desk"}).exit_status, 0);
    ASSERT_TRUE(log.wait_for("[tolva/meeting] Rebuilt(\"Desk\")", 1, 20s));
    // Checked after the rebuild was logged, so a doubled report of the one change would show up
    // here.
    EXPECT_EQ(log.count("[tolva/meeting] InputChanged(\"Desk\")"), 1u);
    EXPECT_EQ(run.note(), "Recording continues on Desk");

    // The new capture records the new microphone: a tone played into its feed reaches the writer.
    play("deskfeed", 440, 3);
    EXPECT_TRUE(eventually([&] { return run.recent_left_rms(4800) > 0.2; }, 20s))
        << "the tone on the new microphone never reached the writer";
}

TEST_F(PulseMeetingTap, AMicrophoneThatGoesAwayFailsOnceAndComesBack) {
    test::CapturedLog log({std::string(kMeetingTarget)});
    // Looked up while the source is still loaded, because the module can only be unloaded by its
    // index.
    const std::string module = module_of("mic");
    ASSERT_FALSE(module.empty());
    RunningTap run(*backend_);
    ASSERT_TRUE(run.tap);

    // The server then makes a monitor its default source, which is no microphone.
    ASSERT_EQ(server_->pactl({"unload-module", module}).exit_status, 0);
    ASSERT_TRUE(log.wait_for("[tolva/meeting] RebuildFailed(\"No microphone is connected.\")", 1, 20s));
    // A retry 2 s later fails again without a second report.
    ASSERT_TRUE(log.wait_for("[tolva/meeting] rebuild failed: No microphone is connected.", 2, 20s));
    // Failed retries leave the note as it is, so the user goes on seeing that the capture is still
    // trying.
    EXPECT_EQ(run.note(), "The audio device is unavailable. Trying again");

    ASSERT_EQ(server_->pactl({"load-module", "module-remap-source", "master=micfeed.monitor", "source_name=mic"})
                  .exit_status,
              0);
    ASSERT_TRUE(log.wait_for("[tolva/meeting] Rebuilt(", 1, 20s));
    // At least two attempts failed by now, yet only one was reported as an event.
    EXPECT_EQ(log.count("[tolva/meeting] RebuildFailed("), 1u);
    // The source was loaded again without a description of its own, so only the start of the note
    // is fixed.
    EXPECT_EQ(run.note().rfind("Recording continues on ", 0), 0u) << run.note();
    play("micfeed", 440, 3);
    EXPECT_TRUE(eventually([&] { return run.recent_left_rms(4800) > 0.2; }, 20s));
}

// A bus standing in for the system bus, and logind on it.
class StandInLogind {
public:
    explicit StandInLogind(const std::filesystem::path &folder) {
        const std::string socket = (folder / "system_bus_socket").string();
        address_ = "unix:path=" + socket;
        daemon_ = std::make_unique<test::BackgroundProcess>(
            "dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--address=" + address_});
        // The outcome is not looked at here: if the socket never appears, the connection below
        // fails and sets failure_.
        eventually([&] { return std::filesystem::exists(socket); }, 10s);
        GError *error = nullptr;
        // The second flag makes GLib greet the daemon as a message bus and get a unique name,
        // which a plain peer connection would not have.
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus_) {
            failure_ = error ? error->message : "no connection";
            g_clear_error(&error);
            return;
        }
        // Owning logind's name makes the signals sent from this connection count as logind's for a
        // listener that filters by sender.
        GVariant *owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!owned) {
            failure_ = error ? error->message : "RequestName failed";
            g_clear_error(&error);
            return;
        }
        g_variant_unref(owned);
    }
    ~StandInLogind() {
        if (bus_) {
            // The body of the destructor runs before daemon_ is destroyed, so the connection is
            // closed while its bus is still there.
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    const std::optional<std::string> &failure() const { return failure_; }
    const std::string &address() const { return address_; }
    pid_t pid() const { return daemon_->pid(); }
    void prepare_for_sleep(bool going) {
        // With no destination the signal is broadcast. True announces that the machine is going to
        // sleep, false that it has woken.
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", going), nullptr);
        // Emitting only queues the message; the flush sends it before the caller goes on to wait
        // for its effect.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

private:
    std::string address_;
    std::unique_ptr<test::BackgroundProcess> daemon_;
    GDBusConnection *bus_ = nullptr;
    std::optional<std::string> failure_;
};

// Events arrive from outside the test's thread, hence the mutex. The sink holds `this`, so an
// Events must be declared before the watch that uses it and so outlive it.
struct Events {
    std::mutex mutex;
    std::vector<platform::DeviceEvent> seen;
    std::function<void(const platform::DeviceEvent &)> sink() {
        return [this](const platform::DeviceEvent &event) {
            std::lock_guard lock(mutex);
            seen.push_back(event);
        };
    }
    // `n` is the total since the start, not the number of further events: after wait(1), the next
    // one is wait(2).
    bool wait(std::size_t n) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= n;
        }, 20s);
    }
    std::vector<std::pair<platform::DeviceEvent::Kind, std::string>> list() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<platform::DeviceEvent::Kind, std::string>> out;
        for (const auto &e : seen) out.emplace_back(e.kind, e.name);
        return out;
    }
};

TEST_F(PulseMeetingTap, DefaultChangesAndSleepAreWatched) {
    using K = platform::DeviceEvent::Kind;
    StandInLogind logind(dir_.path());
    if (logind.failure()) GTEST_SKIP() << "no bus can start here: " << *logind.failure();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=phones",
                              "sink_properties=device.description=Phones"})
                  .exit_status,
              0);
    Events events;
    auto watch = backend_->watch(events.sink());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    ASSERT_EQ(server_->pactl({"set-default-sink", "phones"}).exit_status, 0);
    // Each event is awaited before the next is caused. The sound server and the bus are separate
    // sources, so without this the order in the final list would not be certain.
    ASSERT_TRUE(events.wait(1));
    logind.prepare_for_sleep(true);
    ASSERT_TRUE(events.wait(2));
    logind.prepare_for_sleep(false);
    ASSERT_TRUE(events.wait(3));
    ASSERT_EQ(server_->pactl({"set-default-source", "phones.monitor"}).exit_status, 0);
    ASSERT_TRUE(events.wait(4));
    // Devices are reported by description, not by name: "phones" comes as "Phones". A monitor as
    // the default source is still reported as an input change, even though it could not be opened
    // as a microphone.
    EXPECT_EQ(events.list(), (std::vector<std::pair<K, std::string>>{{K::OutputChanged, "Phones"},
                                                                    {K::Sleep, ""},
                                                                    {K::Wake, ""},
                                                                    {K::InputChanged, "Monitor of Phones"}}));

    // Gone with the watch: nothing more is reported.
    watch.reset();
    ASSERT_EQ(server_->pactl({"set-default-sink", "spk"}).exit_status, 0);
    logind.prepare_for_sleep(true);
    // One more exchange with the server gives a stray event some time to show before the list is
    // counted.
    ASSERT_EQ(server_->pactl({"info"}).exit_status, 0);
    EXPECT_EQ(events.list().size(), 4u);
}

// logind's bus stopped (its daemon under SIGSTOP): the watch costs the second it gives the bus, and
// so does its end; the default devices are watched all the same.
TEST_F(PulseMeetingTap, AStoppedSystemBusCostsASecondAndOnlySleepIsNotWatched) {
    test::CapturedLog log({kTapTarget});
    StandInLogind logind(dir_.path());
    if (logind.failure()) GTEST_SKIP() << "no bus can start here: " << *logind.failure();
    test::PausedProcess stopped(logind.pid());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    Events events;
    // The last argument is a way to wake the daemon, so that a call stuck on the bus has a chance
    // to return.
    auto watched = test::timed([&] { return backend_->watch(events.sink()); }, 30s, [&] { stopped.resume(); });
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(watched.in_time) << "the watch waited on the stopped bus for " << watched.seconds << " s";
    std::cout << "watching with the system bus stopped took " << watched.seconds << " s\n";
    // A second for the bus; the rest is the sound server's and a busy machine's.
    EXPECT_LT(watched.seconds, 4.0);
    EXPECT_EQ(log.count("[tolva/meeting] could not watch logind for sleep and wake: no answer within 1000 ms"), 1u);
    // With the bus still stopped, a change of the default source must arrive all the same.
    ASSERT_EQ(server_->pactl({"set-default-source", "spk.monitor"}).exit_status, 0);
    ASSERT_TRUE(events.wait(1));
    EXPECT_EQ(events.list().front().first, platform::DeviceEvent::Kind::InputChanged);
    // reset() returns nothing, so the comma expression supplies `true` as the value of the timed
    // call.
    const auto ended = test::timed([&] { return (watched.value.reset(), true); }, 30s, [&] { stopped.resume(); });
    EXPECT_TRUE(ended.in_time) << "the watch's end waited on the stopped bus";
}

TEST_F(PulseMeetingTap, WithoutASystemBusOnlySleepIsNotWatched) {
    test::CapturedLog log({kTapTarget});
    // No socket exists at this path, so connecting fails outright instead of running into the time
    // limit.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no_bus").string()).c_str(), 1);
    Events events;
    auto watch = backend_->watch(events.sink());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Only the fixed start of the message is matched, since the reason after it depends on how the
    // connection failed.
    EXPECT_EQ(log.count("[tolva/meeting] could not watch logind for sleep and wake: "), 1u);
    ASSERT_EQ(server_->pactl({"set-default-source", "spk.monitor"}).exit_status, 0);
    ASSERT_TRUE(events.wait(1));
    EXPECT_EQ(events.list().front().first, platform::DeviceEvent::Kind::InputChanged);
}

} // namespace
} // namespace tolva
