// A running Jam in the program, driven by the relay: the assistant's state, turns, sources and tools
// in the UI state, and its voice from relay frames to the speakers, cut off by an interrupted end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "jam_e2e_fixture.h"
#include "speech_clips.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kLiveJamId = "jam_live0001";
constexpr std::uint32_t kHeardRate = 16'000;

// 16-bit samples of `count` floats of `samples` from `from` on.
std::vector<std::int16_t> pcm16(const std::vector<float> &samples, std::size_t from, std::size_t count) {
    std::vector<std::int16_t> out;
    for (std::size_t i = from; i < from + count && i < samples.size(); ++i)
        out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f)));
    return out;
}

// What the speakers' monitor hears, at 16 kHz mono, with the real time at which the file reached
// each length, so that a sample can be placed in time.
class SpeakerRecording {
public:
    SpeakerRecording(const Env &env, const std::filesystem::path &folder)
        : file_(folder / "spk.raw"),
          parec_("parec",
                 {"--raw", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=10", "--device=spk.monitor",
                  file_.string()},
                 env, folder / "parec.log") {
        watcher_ = std::thread([this] {
            while (!stop_) {
                std::error_code ec;
                const auto size = std::filesystem::file_size(file_, ec);
                if (!ec) {
                    std::lock_guard lock(lock_);
                    if (growth_.empty() || growth_.back().second != size) growth_.emplace_back(Clock::now(), size);
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~SpeakerRecording() {
        stop_ = true;
        watcher_.join();
        parec_.stop(SIGTERM);
    }

    std::vector<float> samples() const {
        const std::string bytes = read_file(file_);
        std::vector<float> out(bytes.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::int16_t s;
            std::memcpy(&s, bytes.data() + 2 * i, 2);
            out[i] = s / 32768.0f;
        }
        return out;
    }
    // When sample `index` had been written.
    std::optional<Clock::time_point> time_of(std::size_t index) const {
        std::lock_guard lock(lock_);
        for (const auto &[when, size] : growth_)
            if (size >= 2 * (index + 1)) return when;
        return std::nullopt;
    }
    // The index of the first 10 ms block from `from` on louder than `floor` (RMS), or none.
    static std::optional<std::size_t> first_loud(const std::vector<float> &heard, std::size_t from, double floor) {
        for (std::size_t at = from; at + 160 <= heard.size(); at += 160)
            if (rms(heard, at, 160) > floor) return at;
        return std::nullopt;
    }
    // The index just after the last 10 ms block louder than `floor`.
    static std::size_t end_of_sound(const std::vector<float> &heard, std::size_t from, double floor) {
        std::size_t end = from;
        for (std::size_t at = from; at + 160 <= heard.size(); at += 160)
            if (rms(heard, at, 160) > floor) end = at + 160;
        return end;
    }
    static double rms(const std::vector<float> &heard, std::size_t at, std::size_t count) {
        double sum = 0;
        for (std::size_t i = at; i < at + count; ++i) sum += static_cast<double>(heard[i]) * heard[i];
        return std::sqrt(sum / count);
    }

private:
    std::filesystem::path file_;
    BackgroundProcess parec_;
    std::thread watcher_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::pair<Clock::time_point, std::uintmax_t>> growth_;
};

double exact_ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

class JamLiveE2E : public JamE2E {
protected:
    // A Jam on the test window in the Recording phase, with the relay's start message in.
    StandInRelay *running_jam() {
        program.script_recordings({ScriptedRecording{kLiveJamId, std::string("/relay/") + kLiveJamId, 600'000, true}});
        const json entry = listed_test_window();
        if (!entry.is_object()) return nullptr;
        EXPECT_EQ(program.command("jam.start", json{{"windowId", entry["id"]}}.dump()).json, json({{"ok", true}}));
        auto [recording, state] = program.wait_for(
            [](const json &s) { return phase_is(s, "recording") || phase_is(s, "failed"); }, 30s);
        EXPECT_TRUE(recording && phase_is(state, "recording")) << state.dump();
        if (!phase_is(state, "recording")) return nullptr;
        StandInRelay &relay = program.service().relay(std::string("/relay/") + kLiveJamId);
        EXPECT_TRUE(relay.wait_frames(1, 10s)) << "the relay's start message";
        return &relay;
    }

    // `seconds` of the clip at 16 kHz as 20 ms relay frames; the time the first was sent.
    Clock::time_point send_voice(StandInRelay &relay, const std::vector<float> &clip) {
        const Clock::time_point first = Clock::now();
        for (std::size_t at = 0; at < clip.size(); at += 320) relay.send_binary(relay_voice_frame(kHeardRate, pcm16(clip, at, 320)));
        return first;
    }
};

TEST_F(JamLiveE2E, TheRelaysConversationShowsInTheUiState) {
    StandInRelay *relay = running_jam();
    ASSERT_NE(relay, nullptr);
    relay->send_text(R"({"type":"jam.status","status":"listening"})");
    relay->send_text(R"({"type":"jam.turn","role":"user","seq":1,"text":"What is in   this window?","final":true})");
    relay->send_text(R"({"type":"jam.turn","role":"model","seq":2,"text":"A test window with two fields.","final":false})");
    relay->send_text(R"({"type":"jam.source","kind":"url","title":"Docs","url":"https://www.Example.org/a","turnSeq":2})");
    relay->send_text(R"({"type":"jam.tool","op":"start","kind":"window"})");
    auto [shown, state] = program.wait_for(
        [](const json &s) { return field(s, "/jam/chip") == "Reading the window"; }, 20s);
    ASSERT_TRUE(shown) << state.dump();
    EXPECT_EQ(field(state, "/jam/speaker"), "listening");
    EXPECT_EQ(field(state, "/jam/line"), "A test window with two fields.");
    EXPECT_EQ(field(state, "/jam/lineRole"), "tolva");
    EXPECT_EQ(field(state, "/jam/turns"), json::parse(R"([
        {"id":1,"side":"mine","text":"What is in this window?","sources":[]},
        {"id":2,"side":"theirs","text":"A test window with two fields.","sources":["example.org"]}])"));
    // The chip goes away after its 3 s.
    auto [cleared, later] = program.wait_for([](const json &s) { return field(s, "/jam/chip").is_null(); }, 20s);
    EXPECT_TRUE(cleared) << later.dump();
}

TEST_F(JamLiveE2E, TheAssistantsVoiceIsHeardAndAnInterruptionCutsItOff) {
    const auto clips = librivox_clips();
    ASSERT_FALSE(clips.empty()) << "pocketsphinx-testdata's LibriVox clips";
    const std::vector<float> whole = read_wav(clips.front());
    ASSERT_GT(whole.size(), 4u * kHeardRate);
    // Three seconds of speech, past the clip's opening silence.
    const std::vector<float> voice(whole.begin() + kHeardRate / 2, whole.begin() + kHeardRate / 2 + 3 * kHeardRate);

    StandInRelay *relay = running_jam();
    ASSERT_NE(relay, nullptr);
    SpeakerRecording speakers(program.program_env(), program.dir().path());
    // The monitor is being recorded before any voice is sent, so that nothing of it is missed.
    ASSERT_TRUE(eventually([&] { return speakers.samples().size() > kHeardRate / 5; }, 20s)) << "parec on spk.monitor";

    relay->send_text(R"({"type":"jam.audio","op":"start"})");
    const Clock::time_point sent = send_voice(*relay, voice);
    relay->send_text(R"({"type":"jam.audio","op":"end","interrupted":false})");
    // The whole answer and a little more reaches the monitor.
    ASSERT_TRUE(eventually(
        [&] {
            const auto heard = speakers.samples();
            auto onset = SpeakerRecording::first_loud(heard, 0, 0.01);
            return onset && heard.size() > *onset + voice.size() + kHeardRate / 4;
        },
        30s))
        << "nothing loud on the speakers' monitor";
    const std::vector<float> heard = speakers.samples();
    // Half-second pieces of the voice, each found on the monitor in order; the first one found
    // gives the moment the voice began to sound.
    const std::size_t piece = kHeardRate / 2;
    const std::vector<ClipMatch> pieces = find_clip_pieces(heard, voice, piece);
    std::size_t played = 0, last_at = 0;
    std::optional<std::size_t> onset;
    double weakest = 1.0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        weakest = std::min(weakest, pieces[i].correlation);
        if (pieces[i].correlation < 0.8 || pieces[i].at < last_at || pieces[i].at < i * piece) continue;
        ++played;
        last_at = pieces[i].at;
        if (!onset) onset = pieces[i].at - i * piece;
    }
    // Half of them in order is already far past chance (another clip, rate or channel stays near
    // 0.1); a machine busy enough to drop moments of playback loses some of the rest.
    EXPECT_GE(2 * played, pieces.size()) << "the speakers play the relay's voice (weakest piece " << weakest << ")";
    ASSERT_TRUE(onset.has_value()) << "no piece of the voice was heard";
    const auto onset_time = speakers.time_of(*onset);
    ASSERT_TRUE(onset_time.has_value());
    const double latency = exact_ms_between(sent, *onset_time);
    std::printf("relay voice frame to sound on the sink: %.0f ms (%zu of %zu half-second pieces heard)\n", latency,
                played, pieces.size());
    EXPECT_GT(latency, 0.0);
    EXPECT_LT(latency, 1500.0);
    EXPECT_TRUE(eventually(
        [&] {
            const std::string log = program.program_log();
            return log.find("[tolva/jam] answer 1: first model audio frame arrived (+") != std::string::npos &&
                   log.find("[tolva/jam] answer 1: playback started on the output device (") != std::string::npos &&
                   log.find("[tolva/jam] answer 1: playback stopped after ") != std::string::npos;
        },
        20s))
        << "the answer's three timing lines";

    // A second answer, cut off by the user once it plays.
    const std::size_t second_from = speakers.samples().size();
    relay->send_text(R"({"type":"jam.audio","op":"start"})");
    send_voice(*relay, voice);
    ASSERT_TRUE(eventually(
        [&] {
            const auto now = speakers.samples();
            auto onset = SpeakerRecording::first_loud(now, second_from, 0.01);
            return onset && now.size() > *onset + kHeardRate / 2;
        },
        20s));
    const Clock::time_point cut = Clock::now();
    relay->send_text(R"({"type":"jam.audio","op":"end","interrupted":true})");
    // Voice that comes after the cut stays silent until the next start.
    send_voice(*relay, std::vector<float>(voice.begin(), voice.begin() + kHeardRate / 2));
    const std::size_t cut_index = speakers.samples().size();
    ASSERT_TRUE(eventually([&] { return speakers.samples().size() > cut_index + kHeardRate; }, 20s));
    const std::vector<float> after = speakers.samples();
    const std::size_t sound_end = SpeakerRecording::end_of_sound(after, second_from, 0.01);
    EXPECT_LT(sound_end, after.size() - kHeardRate / 2) << "silent after the interruption";
    const auto end_time = speakers.time_of(sound_end);
    ASSERT_TRUE(end_time.has_value());
    const double silenced = exact_ms_between(cut, *end_time);
    std::printf("interrupted end to silence on the sink: %.0f ms\n", silenced);
    EXPECT_LT(silenced, 100.0);
    EXPECT_LT(sound_end - *SpeakerRecording::first_loud(after, second_from, 0.01), voice.size() * 3 / 4)
        << "the second answer did not play out";
}

} // namespace
} // namespace tolva::test
