// The PulseAudio layer against a real daemon with null sinks, started by the test: a virtual
// microphone fed with a tone, and speakers whose monitor is recorded back.
#include "recording/microphone.h"
#include "audio/playback.h"
#include "audio/sounds.h"
#include "dictation/dictator.h"
#include "speech/models.h"

#include "app_fixture.h"
#include "base/task_runtime.h"

#include "child_process.h"
#include "captured_log.h"
#include "eventually.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

extern char **environ;

namespace tolva {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class PulseDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::string d = dir_.path().string();
        mkdir((d + "/home").c_str(), 0700);
        mkdir((d + "/rt").c_str(), 0700);
        env_ = {{"HOME", d + "/home"},
                {"XDG_RUNTIME_DIR", d + "/rt"},
                {"PULSE_RUNTIME_PATH", d + "/rt/pulse"},
                {"XDG_CONFIG_HOME", d + "/home/.config"},
                {"PULSE_SERVER", "unix:" + d + "/pulse.sock"}};
        std::vector<std::string> args = {
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--realtime=no",
            "--high-priority=no", "--disable-shm=yes",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + d + "/pulse.sock",
            "--load=module-null-sink sink_name=spk rate=48000",
            "--load=module-null-sink sink_name=micfeed rate=48000",
            "--load=module-remap-source master=micfeed.monitor source_name=mic"};
        for (const auto &[name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> argv;
        for (auto &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&daemon_, "pulseaudio", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            daemon_ = 0;
            GTEST_SKIP() << "no PulseAudio daemon can start here: pulseaudio could not be run";
        }
        bool ready = eventually([&] { return pactl({"info"}).exit_status == 0; });
        if (!ready) GTEST_SKIP() << "no PulseAudio daemon can start here: it did not answer within 20 s";
        pactl({"set-default-source", "mic"});
        pactl({"set-default-sink", "spk"});
        // Idle null sinks run in long blocks; a suspend and resume brings them to short ones.
        for (const char *sink : {"spk", "micfeed"}) {
            pactl({"suspend-sink", sink, "1"});
            pactl({"suspend-sink", sink, "0"});
        }
    }

    void TearDown() override {
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            int status;
            waitpid(daemon_, &status, 0);
        }
    }

    test::ProcessResult pactl(std::vector<std::string> args) {
        return test::run_process("/usr/bin/pactl", args, "", env_, 10);
    }

    // Plays a 16 kHz mono WAV file (its 44-byte header skipped) into the virtual microphone.
    void play_speech(const std::string &wav) {
        std::ifstream file(wav, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        test::run_process("/usr/bin/pacat",
                          {"--playback", "--device=micfeed", "--format=s16le", "--rate=16000", "--channels=1",
                           "--raw"},
                          raw.substr(44), env_, 60);
    }

    // The program's microphone: the one record stream of a client (the remapped source's own stream
    // on the microphone's monitor has none).
    std::string microphone_stream() {
        std::istringstream lines(pactl({"list", "short", "source-outputs"}).out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string index, source, client;
            fields >> index >> source >> client;
            if (client != "-") return index;
        }
        return {};
    }

    // Plays one second of a 440 Hz tone at half scale into the virtual microphone.
    void play_tone() {
        std::string raw;
        for (int i = 0; i < 48000; ++i) {
            auto value = static_cast<std::int16_t>(16384 * std::sin(2 * std::acos(-1.0) * 440 * i / 48000.0));
            raw.push_back(static_cast<char>(value & 0xFF));
            raw.push_back(static_cast<char>((value >> 8) & 0xFF));
        }
        test::run_process("/usr/bin/pacat",
                          {"--playback", "--device=micfeed", "--format=s16le", "--rate=48000", "--channels=1",
                           "--raw"},
                          raw, env_, 20);
    }

    test::TempDir dir_;
    std::vector<std::pair<std::string, std::string>> env_;
    pid_t daemon_ = 0;
};

struct Recorder {
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> chunks;
    std::vector<float> levels;
    std::atomic<bool> ended{false};

    double loudest_rms() {
        std::lock_guard lock(mutex);
        double best = 0;
        for (const auto &chunk : chunks) {
            double sum = 0;
            for (auto s : chunk) sum += (s / 32768.0) * (s / 32768.0);
            best = std::max(best, std::sqrt(sum / chunk.size()));
        }
        return best;
    }
};

TEST_F(PulseDaemon, MicrophoneRecordsTheVirtualMicrophone) {
    auto input = platform::make_pulse_audio_input();
    auto devices = input->input_devices();
    ASSERT_TRUE(devices.has_value()) << devices.error();
    auto fallback = input->default_input_device();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->id, "mic");
    for (const auto &device : *devices) EXPECT_NE(device.id, "spk.monitor") << "monitors are not microphones";

    Recorder recorder;
    MicEnvironment env;
    env.clock = &platform::system_clock();
    env.emit_level = [&](float level) {
        std::lock_guard lock(recorder.mutex);
        recorder.levels.push_back(level);
    };
    env.on_consumer_end = [&] { recorder.ended = true; };
    auto opened = open_microphone(*input, std::string("no such microphone"), env);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->sample_rate, 48000u);

    MicSink sink;
    sink.relay_target = [&](std::span<const std::int16_t> samples, std::uint64_t) {
        std::lock_guard lock(recorder.mutex);
        recorder.chunks.emplace_back(samples.begin(), samples.end());
    };
    sink.clock = std::make_shared<RecordingClock>();
    sink.clock->started_ms = platform::system_clock().monotonic_ms();
    sink.audio_gaps = std::make_shared<AudioGaps>();
    set_mic_sink(*opened->route, std::move(sink));

    play_tone();
    EXPECT_TRUE(eventually([&] { return recorder.loudest_rms() > 0.2; }))
        << "the tone reaches the relay chunks; loudest rms " << recorder.loudest_rms();
    {
        std::lock_guard lock(recorder.mutex);
        ASSERT_FALSE(recorder.levels.empty());
        EXPECT_GT(*std::max_element(recorder.levels.begin(), recorder.levels.end()), 0.8f);
        for (const auto &chunk : recorder.chunks) EXPECT_EQ(chunk.size(), kRelayChunkSamples);
    }
    opened->capture.reset();
    EXPECT_TRUE(eventually([&] { return recorder.ended.load(); }));
}

TEST_F(PulseDaemon, PlaybackReachesTheSpeakers) {
    auto output = platform::make_pulse_audio_output();
    auto speakers = output->default_output_device();
    ASSERT_TRUE(speakers.has_value());
    EXPECT_EQ(speakers->id, "spk");
    auto config = output->default_output_config(*speakers);
    ASSERT_TRUE(config.has_value()) << config.error();

    auto queue = std::make_shared<PlaybackQueue>();
    for (int i = 0; i < 48000; ++i)
        queue->samples.push_back(0.5f * static_cast<float>(std::sin(2 * std::acos(-1.0) * 440 * i / config->sample_rate)));
    auto callbacks = std::make_shared<PlaybackCallbacks>(queue, config->channels);

    // Listen on the speakers' monitor through the input side.
    auto input = platform::make_pulse_audio_input();
    std::mutex mutex;
    double loudest = 0;
    auto listener = input->build_input_stream(
        platform::InputDevice{"spk.monitor", std::nullopt}, platform::InputConfig{48000, 1, platform::SampleFormat::F32},
        [&](const platform::InputBuffer &buffer) {
            auto samples = std::get<std::span<const float>>(buffer);
            double sum = 0;
            for (float s : samples) sum += s * s;
            std::lock_guard lock(mutex);
            if (!samples.empty()) loudest = std::max(loudest, std::sqrt(sum / samples.size()));
        },
        nullptr);
    ASSERT_TRUE(listener.has_value()) << listener.error();

    auto stream = output->build_output_stream(
        *speakers, *config, [callbacks](const platform::OutputBuffer &buffer) { callbacks->fill(buffer); },
        PlaybackCallbacks::on_error);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(mutex);
            return loudest > 0.2;
        }));
    EXPECT_TRUE(eventually(
        [&] {
            std::lock_guard lock(queue->lock);
            return queue->samples.empty();
        }))
        << "the queue is played out";
}

// What the speakers' monitor hears, as 48 kHz mono floats.
class MonitorRecording {
public:
    MonitorRecording() {
        listener_ = input_->build_input_stream(
            platform::InputDevice{"spk.monitor", std::nullopt},
            platform::InputConfig{48000, 1, platform::SampleFormat::F32},
            [this](const platform::InputBuffer &buffer) {
                auto samples = std::get<std::span<const float>>(buffer);
                std::lock_guard lock(mutex_);
                heard_.insert(heard_.end(), samples.begin(), samples.end());
            },
            nullptr);
    }
    bool ok() const { return listener_.has_value(); }
    // Samples heard from the first one louder than `floor` on; none before such a sample.
    std::size_t heard_since_loud(float floor) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < heard_.size(); ++i)
            if (std::abs(heard_[i]) >= floor) return heard_.size() - i;
        return 0;
    }
    // How long the tone sounded (in samples) and its frequency from its zero crossings, over the
    // stretches louder than `floor`. A quiet run of 5 ms or more (longer than a period of either tone)
    // splits stretches and counts for neither: on a busy machine the sound server can run dry in the
    // middle of a tone, and the silence it then plays says nothing of the tone's pitch or length.
    std::pair<std::size_t, double> loud_part(float floor) {
        std::lock_guard lock(mutex_);
        constexpr std::size_t kGap = 48000 / 200;
        std::size_t sounded = 0, crossings = 0;
        std::size_t first = 0, last = 0;
        bool open = false;
        auto close = [&] {
            if (!open) return;
            for (std::size_t i = first + 1; i <= last; ++i)
                if ((heard_[i - 1] < 0) != (heard_[i] < 0)) ++crossings;
            sounded += last - first + 1;
            open = false;
        };
        for (std::size_t i = 0; i < heard_.size(); ++i) {
            if (std::abs(heard_[i]) < floor) continue;
            if (open && i - last > kGap) close();
            if (!open) {
                first = i;
                open = true;
            }
            last = i;
        }
        close();
        if (sounded == 0) return {0, 0.0};
        return {sounded, crossings / 2.0 * 48000.0 / sounded};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        heard_.clear();
    }

private:
    std::unique_ptr<platform::AudioInput> input_ = platform::make_pulse_audio_input();
    std::mutex mutex_;
    std::vector<float> heard_;
    // Last, so that it goes first: its callback writes into heard_ until the stream is closed.
    std::expected<std::unique_ptr<platform::AudioInputStream>, std::string> listener_;
};

TEST_F(PulseDaemon, SoundsPlayTheirTonesIntoTheSpeakers) {
    auto sounds = platform::make_tone_sounds(std::shared_ptr<platform::AudioOutput>(platform::make_pulse_audio_output()));
    MonitorRecording monitor;
    ASSERT_TRUE(monitor.ok());
    struct Case {
        const char *name;
        double seconds;
        double low_hz, high_hz;
    };
    for (const auto &c : std::vector<Case>{{"Tink", 0.12, 1500, 2000}, {"Pop", 0.09, 200, 600}}) {
        SCOPED_TRACE(c.name);
        monitor.clear();
        EXPECT_EQ(sounds->play(c.name), c.seconds);
        // Recorded until 300 ms past the tone's end on the monitor's own time, so that a tail
        // outlasting the tone would be in the recording.
        ASSERT_TRUE(eventually([&] { return monitor.heard_since_loud(0.05f) >= (c.seconds + 0.3) * 48000; }))
            << "the monitor did not record the tone and what follows it";
        const auto [loud, hz] = monitor.loud_part(0.05f);
        EXPECT_LE(loud, c.seconds * 48000) << "nothing loud outlasts the tone";
        EXPECT_GT(loud, c.seconds * 48000 / 4) << "the tone sounded";
        EXPECT_GT(hz, c.low_hz);
        EXPECT_LT(hz, c.high_hz);
    }
    EXPECT_EQ(sounds->play("Basso"), std::nullopt);
}

// The start of a dictation on the real microphone layer, the real voice-activity model and spoken
// words played into the virtual microphone.
TEST_F(PulseDaemon, ADictationStartListensToTheMicrophoneAt16kHz) {
    test::AppFixture fixture(test::AppSetup{.record_surfaces = false});
    std::filesystem::create_directories(fixture.data_dir());
    install_microphone(*fixture.app, std::shared_ptr<platform::AudioInput>(platform::make_pulse_audio_input()));
    auto dictator = prepare_dictation(*fixture.app, fixture.ctl, std::nullopt,
                                      DictationParts{load_carried_voice_detector, {}});
    auto handle = start_listening(*dictator, 1);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(dictator->sink_owner.load(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dictator->models_dir / "silero_vad.gguf"));

    play_speech("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav");
    auto sent = [&] {
        std::lock_guard lock((*handle)->lock);
        return (*handle)->pipeline.segments_sent;
    };
    EXPECT_TRUE(eventually([&] { return sent() >= 1; })) << "the speech was cut into a segment";
    {
        std::lock_guard lock((*handle)->lock);
        const auto &pipeline = (*handle)->pipeline;
        EXPECT_GT(pipeline.stream->frame_count * kFrameSamples, 16000u) << "more than a second at 16 kHz";
        EXPECT_GT(pipeline.all_segments.size(), 8000u);
    }
    fixture.ctl->release_microphone();
    dictator->close_keys(); // the key task ends before the fixture waits for its tasks
    // The microphone's consumer still feeds its queued blocks to the session and the app's level
    // meter on a thread of its own: it ends before they go, as the program's exit waits for it.
    EXPECT_TRUE(dedicated_threads().join_all(30s)) << "the microphone's consumer was still running";
}

// What a PulseAudio source does while it is in use and still there: suspended for a while, its stream
// moved to a source that runs in long blocks and back, a playback with a long latency joining the
// microphone's sink. None of them is the microphone going away: the dictation keeps its microphone and
// the speech that follows is heard.
TEST_F(PulseDaemon, ADictationKeepsAMicrophoneThatPausesWithoutGoingAway) {
    const std::string speech = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
    struct Case {
        const char *what;
        std::function<void()> disturb;
        bool speech_after; // the speech is played after the disturbance, not as it
    };
    const Case cases[] = {
        {"the source suspended for three seconds",
         [&] {
             pactl({"suspend-source", "mic", "1"});
             std::this_thread::sleep_for(3s);
             pactl({"suspend-source", "mic", "0"});
         },
         true},
        {"the stream moved to an idle monitor and back",
         [&] {
             const std::string stream = microphone_stream();
             ASSERT_FALSE(stream.empty()) << "the microphone's stream is not on the server";
             pactl({"move-source-output", stream, "spk.monitor"});
             std::this_thread::sleep_for(3s);
             pactl({"move-source-output", stream, "mic"});
         },
         true},
        {"speech played with a latency of two seconds",
         [&] {
             std::ifstream file(speech, std::ios::binary);
             std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
             test::run_process("/usr/bin/pacat",
                               {"--playback", "--device=micfeed", "--format=s16le", "--rate=16000", "--channels=1",
                                "--raw", "--latency-msec=2000"},
                               raw.substr(44), env_, 60);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::CapturedLog log({"tolva_app_lib::session"});
        // The machine's clock: a microphone counts as gone after a time without sound, which a fake
        // clock standing still never reaches.
        auto clock = platform::make_system_clock();
        platform::FakeShell shell;
        ThreadPool tasks;
        App app(shell, *clock, tasks, test::app_paths_below(dir_.path() / "app"));
        auto ctl = Controller::create(app, Snapshot{});
        app.manage(ctl);
        std::filesystem::create_directories(*app.paths().data_dir);
        install_microphone(app, std::shared_ptr<platform::AudioInput>(platform::make_pulse_audio_input()));
        auto dictator = prepare_dictation(app, ctl, std::nullopt, DictationParts{load_carried_voice_detector, {}});
        auto handle = start_listening(*dictator, 1);
        ASSERT_TRUE(handle) << handle.error();
        c.disturb();
        if (c.speech_after) play_speech(speech);
        auto sent = [&] {
            std::lock_guard lock((*handle)->lock);
            return (*handle)->pipeline.segments_sent;
        };
        EXPECT_TRUE(eventually([&] { return sent() >= 1; })) << "the speech after it was not heard";
        EXPECT_EQ(log.count("[tolva/audio] the microphone went away"), 0u);
        bool open = false;
        ctl->with_microphone([&](MicStream *mic) { open = mic != nullptr; });
        EXPECT_TRUE(open) << "the microphone was closed";
        EXPECT_EQ(dictator->sink_owner.load(), 1u);
        ctl->release_microphone();
        dictator->close_keys();
        tasks.wait_idle();
        EXPECT_TRUE(dedicated_threads().join_all(30s)) << "the microphone's consumer was still running";
    }
}

} // namespace
} // namespace tolva
