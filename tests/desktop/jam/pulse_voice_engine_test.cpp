// The Jam's audio on a PulseAudio daemon of the test's own. The room is a null sink whose monitor is the
// microphone; a loopback carries what the speakers ("spk") play into the room at reduced volume: the
// echo. The assistant's voice is a LibriVox clip played by the handle into the speakers.
#include <gtest/gtest.h>

#include "captured_log.h"
#include "child_process.h"
#include "eventually.h"
#include "jam/jam_audio.h"
#include "platform/audio_input.h"
#include "platform/clock.h"
#include "pulse_server.h"
#include "speech_clips.h"
#include "temp_dir.h"
#include "audio/fallback_conversion.h"

#include <cmath>
#include <fstream>
#include <sstream>

namespace tolva::jam {
namespace {

using namespace std::chrono_literals;
using test::ClipMatch;
using test::find_clip;

constexpr const char *kVoiceClip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";
// What the user says into the room: another reader's clip, 3 s.
constexpr const char *kUserClip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

// A 16 kHz mono 16-bit clip as float samples.
std::vector<float> clip_samples(const char *path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (wav.size() <= 44) return {};
    return first_channel_to_f32(std::span(wav).subspan(44), 2);
}

// The clip's 16 kHz samples brought to the player's 24 kHz, as 16-bit little-endian bytes.
std::vector<std::uint8_t> voice_at_24k() {
    auto samples = clip_samples(kVoiceClip);
    LinearResampler to_player(16000, platform::kVoicePlayerRate);
    std::vector<std::uint8_t> bytes;
    for (float s : to_player.process(samples)) {
        auto v = static_cast<std::int16_t>(std::clamp(s, -1.0f, 32767.0f / 32768.0f) * 32768.0f);
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    return bytes;
}

// Everything of the real engine but its echo canceller: the same scene without cancellation.
class WithoutCanceller final : public platform::VoiceEngine {
public:
    explicit WithoutCanceller(std::unique_ptr<VoiceEngine> inner) : inner_(std::move(inner)) {}
    std::expected<void, std::string> enable_voice_processing() override { return {}; }
    bool voice_processing_enabled() override { return true; }
    bool attach_player() override { return inner_->attach_player(); }
    void connect_player() override { inner_->connect_player(); }
    platform::VoiceInputFormat input_format() override { return inner_->input_format(); }
    std::expected<void, std::string> install_tap(const platform::VoiceInputFormat &f, Tap tap) override {
        return inner_->install_tap(f, std::move(tap));
    }
    void remove_tap() override { inner_->remove_tap(); }
    std::expected<void, std::string> start() override { return inner_->start(); }
    bool running() override { return inner_->running(); }
    void stop() override { inner_->stop(); }
    void schedule(std::vector<float> samples, Played played) override { inner_->schedule(std::move(samples), std::move(played)); }
    bool player_playing() override { return inner_->player_playing(); }
    void play() override { inner_->play(); }
    void stop_player() override { inner_->stop_player(); }
    void observe_configuration(std::function<void()> changed) override { inner_->observe_configuration(std::move(changed)); }

private:
    std::unique_ptr<VoiceEngine> inner_;
};

struct Frames {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::vector<std::int16_t>>> got;
    std::vector<double> arrived_ms; // steady clock, as each frame came
};

class JamAudioOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<test::PulseServer>(dir_.path() / "pulse");
        if (server_->failure()) GTEST_SKIP() << "no PulseAudio daemon can start here: " << *server_->failure();
        server_->use_in_this_process();
        ASSERT_EQ(server_->pactl({"load-module", "module-null-sink", "sink_name=room", "rate=48000"}).exit_status, 0);
        room_reader_ = std::make_unique<test::BackgroundProcess>(
            "parec", std::vector<std::string>{"--latency-msec=10", "--device=room.monitor", "--raw"},
            server_->client_env(), std::filesystem::path("/dev/null"));
        ASSERT_EQ(server_->pactl({"set-default-source", "room.monitor"}).exit_status, 0);
        auto loopback = server_->pactl({"load-module", "module-loopback", "source=spk.monitor", "sink=room",
                                        "latency_msec=30", "source_dont_move=true", "sink_dont_move=true"});
        ASSERT_EQ(loopback.exit_status, 0) << loopback.err;
        const std::string module = loopback.out.substr(0, loopback.out.find_first_of("\r\n"));
        // The echo comes back at half the amplitude.
        std::istringstream inputs(server_->pactl({"list", "short", "sink-inputs"}).out);
        for (std::string line; std::getline(inputs, line);) {
            std::istringstream fields(line);
            std::string index, sink, owner;
            fields >> index >> sink >> owner;
            if (owner == module) server_->pactl({"set-sink-input-volume", index, "50%"});
        }
    }

    // Runs the scene for `seconds` and returns the outgoing frames.
    // `midway` runs once the frames cover `midway_s` seconds (half the scene when not given).
    std::shared_ptr<Frames> scene(bool cancel, const std::vector<std::uint8_t> &voice, int seconds,
                                  const std::function<void()> &midway = {}, double midway_s = 0) {
        auto frames = std::make_shared<Frames>();
        auto sink = std::make_shared<JamFrameSlot>();
        sink->callback = [frames](std::uint64_t at, std::span<const std::int16_t> samples) {
            std::lock_guard lock(frames->lock);
            frames->got.emplace_back(at, std::vector<std::int16_t>(samples.begin(), samples.end()));
            frames->arrived_ms.push_back(std::chrono::duration<double, std::milli>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        };
        JamAudioEnvironment env;
        env.clock = &platform::system_clock();
        env.make_engine = [cancel](const std::optional<std::string> &mic)
            -> std::expected<std::unique_ptr<platform::VoiceEngine>, std::string> {
            auto made = platform::make_pulse_voice_engine(mic);
            if (!made || cancel) return made;
            return std::make_unique<WithoutCanceller>(std::move(*made));
        };
        auto audio = open_jam_audio(sink, std::move(env));
        EXPECT_TRUE(audio.has_value()) << audio.error();
        if (!audio) return frames;
        (*audio)->play(voice);
        if (midway) {
            EXPECT_TRUE(test::eventually([&] {
                std::lock_guard lock(frames->lock);
                const double at_s = midway_s > 0 ? midway_s : seconds / 2.0;
                return static_cast<double>(frames->got.size()) >= at_s * 1000 / 30;
            }, std::chrono::seconds(seconds * 2)));
            midway();
        }
        const std::size_t wanted = static_cast<std::size_t>(seconds) * 1000 / 30;
        EXPECT_TRUE(test::eventually([&] {
            std::lock_guard lock(frames->lock);
            return frames->got.size() >= wanted;
        }, std::chrono::seconds(seconds * 4)));
        (*audio)->stop();
        return frames;
    }

    test::TempDir dir_;
    std::unique_ptr<test::PulseServer> server_;
    std::unique_ptr<test::BackgroundProcess> room_reader_;
};

// Mean power (dB full scale) of the frames that start between `from_ms` and `to_ms` after the first.
double level_db(Frames &frames, std::uint64_t from_ms, std::uint64_t to_ms) {
    std::lock_guard lock(frames.lock);
    if (frames.got.empty()) return 0;
    const std::uint64_t first = frames.got.front().first;
    double sum = 0;
    std::size_t count = 0;
    for (const auto &[at, samples] : frames.got) {
        if (at < first + from_ms || at >= first + to_ms) continue;
        for (auto s : samples) sum += (s / 32768.0) * (s / 32768.0);
        count += samples.size();
    }
    return 10 * std::log10(std::max(sum / std::max<std::size_t>(count, 1), 1e-12));
}

// The assistant's voice and its echo are cancelled from the outgoing frames, and what the user says
// into the room afterwards still goes out.
TEST_F(JamAudioOnPulse, TheVoiceIsCancelledFromTheOutgoingFrames) {
    const auto voice = voice_at_24k();
    ASSERT_GT(voice.size(), 24000u * 2 * 6) << "the clip " << kVoiceClip;
    const auto user = clip_samples(kUserClip);
    ASSERT_GT(user.size(), 16000u * 2) << "the clip " << kUserClip;
    auto bypassed = scene(false, voice, 7);
    // The user speaks once the echo-only stretch is over, while the voice's last second still plays.
    double user_started_ms = 0;
    auto cancelled = scene(true, voice, 11, [&] {
        user_started_ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now().time_since_epoch()).count();
        test::BackgroundProcess speaking("paplay", {"--device=room", kUserClip}, server_->client_env());
        EXPECT_EQ(speaking.wait(std::chrono::seconds(20)), std::optional<int>(0)) << "paplay into the room";
    }, 6.2);
    // Echo only, after the canceller has had 3 s to converge.
    const double without = level_db(*bypassed, 3000, 6000);
    const double with = level_db(*cancelled, 3000, 6000);
    std::printf("echo level without cancellation %.1f dBFS, with %.1f dBFS: attenuation %.1f dB\n", without, with,
                without - with);
    EXPECT_GT(without, -45.0) << "the echo reaches the microphone";
    EXPECT_GE(without - with, 10.0);
    std::lock_guard lock(cancelled->lock);
    std::vector<float> outgoing;
    for (const auto &frame : cancelled->got)
        for (auto s : frame.second) outgoing.push_back(s / 32768.0f);
    const ClipMatch heard = find_clip(outgoing, user);
    const std::size_t frame = std::min(heard.at / kFrameSamples, cancelled->got.size() - 1);
    std::printf("the user's clip goes out with correlation %.2f, heard %.0f ms after it started playing\n",
                heard.correlation, cancelled->arrived_ms[frame] - user_started_ms);
    EXPECT_GE(heard.correlation, 0.6) << "the user's voice is kept";
    EXPECT_GT(cancelled->arrived_ms[frame], user_started_ms) << "it is the clip played into the room";
    // 16 kHz frames of 480 samples on a timeline that does not go back.
    for (std::size_t i = 1; i < cancelled->got.size(); ++i) {
        EXPECT_EQ(cancelled->got[i].second.size(), kFrameSamples);
        ASSERT_GT(cancelled->got[i].first, cancelled->got[i - 1].first);
    }
}

// The default microphone changes under a running Jam: the engine restarts on the new one, frames go
// on, their times never go back and still follow the monotonic clock.
TEST_F(JamAudioOnPulse, FollowsADefaultSourceChange) {
    test::CapturedLog log({std::string(kJamAudioTarget)});
    const auto started = std::chrono::steady_clock::now();
    auto frames = scene(true, voice_at_24k(), 20, [&] {
        ASSERT_EQ(server_->pactl({"set-default-source", "mic"}).exit_status, 0);
        ASSERT_TRUE(log.wait_for("[tolva/jam-audio] audio configuration changed"));
    });
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(log.count("[tolva/jam-audio] input format: 48000 Hz"), 2u) << "the tap was installed on the new source";
    std::lock_guard lock(frames->lock);
    ASSERT_GE(frames->got.size(), 300u);
    for (std::size_t i = 1; i < frames->got.size(); ++i) ASSERT_GT(frames->got[i].first, frames->got[i - 1].first) << i;
    // The last frame's time stays within the time the scene took, and over the run the frames' times
    // follow the monotonic clock within 1%.
    EXPECT_LE(static_cast<double>(frames->got.back().first), elapsed_ms);
    const double by_frames = static_cast<double>(frames->got.back().first - frames->got.front().first);
    const double by_clock = frames->arrived_ms.back() - frames->arrived_ms.front();
    std::printf("over %.0f ms of clock the frame times moved %.0f ms\n", by_clock, by_frames);
    EXPECT_NEAR(by_frames, by_clock, by_clock * 0.01);
}

// What the speakers play, heard on their monitor: the loudest sample of each buffer with its arrival.
TEST_F(JamAudioOnPulse, InterruptSilencesTheSpeakersAtOnce) {
    struct Heard {
        std::mutex lock;
        std::vector<std::pair<std::chrono::steady_clock::time_point, float>> peaks;
    };
    auto heard = std::make_shared<Heard>();
    auto input = platform::make_pulse_audio_input();
    auto monitor = input->build_input_stream(
        platform::InputDevice{"spk.monitor", std::nullopt}, platform::InputConfig{48000, 1, platform::SampleFormat::F32},
        [heard](const platform::InputBuffer &buffer) {
            float peak = 0;
            for (float s : std::get<std::span<const float>>(buffer)) peak = std::max(peak, std::abs(s));
            std::lock_guard lock(heard->lock);
            heard->peaks.emplace_back(std::chrono::steady_clock::now(), peak);
        },
        [](const std::string &) {});
    ASSERT_TRUE(monitor.has_value()) << monitor.error();

    auto sink = std::make_shared<JamFrameSlot>();
    JamAudioEnvironment env;
    env.clock = &platform::system_clock();
    env.make_engine = platform::make_pulse_voice_engine;
    auto audio = open_jam_audio(sink, std::move(env));
    ASSERT_TRUE(audio.has_value()) << audio.error();
    std::vector<std::uint8_t> tone;
    for (int i = 0; i < 24000 * 5; ++i) {
        auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::acos(-1.0) * 440 * i / 24000.0));
        tone.push_back(static_cast<std::uint8_t>(v & 0xFF));
        tone.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    }
    (*audio)->play(tone);
    // The tone is sounding: twenty loud buffers heard and the latest of them loud (a busy machine
    // may drop a moment of playback in between, so they need not follow one another).
    auto sounding = [&] {
        std::lock_guard lock(heard->lock);
        std::size_t loud = 0;
        for (const auto &[at, peak] : heard->peaks) loud += peak > 0.3f ? 1 : 0;
        return loud >= 20 && heard->peaks.back().second > 0.3f;
    };
    ASSERT_TRUE(test::eventually(sounding));
    const auto interrupted = std::chrono::steady_clock::now();
    (*audio)->interrupt();
    EXPECT_EQ((*audio)->queued(), 0u);
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(heard->lock);
        return !heard->peaks.empty() && heard->peaks.back().first > interrupted + 500ms;
    }));
    double last_sound_ms = 0;
    {
        std::lock_guard lock(heard->lock);
        for (const auto &[at, peak] : heard->peaks)
            if (at > interrupted && peak > 0.01f)
                last_sound_ms = std::chrono::duration<double, std::milli>(at - interrupted).count();
    }
    std::printf("the speakers' monitor heard the voice until %.0f ms after the interrupt\n", last_sound_ms);
    EXPECT_LE(last_sound_ms, 100.0);
    (*audio)->stop();
}

} // namespace
} // namespace tolva::jam
