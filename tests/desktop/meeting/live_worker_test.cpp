// A meeting whose live text runs on the real speech worker and the carried voice-activity model:
// LibriVox speech on each side goes through the capture, the pump and both pipelines, and the
// known-text model's word comes back where each side spoke, in the live view while the meeting runs
// and in the transcript after it.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "known_text.h"
#include "live_rig.h"
#include "speech_clips.h"
#include "base/unicode.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LiveRig;

struct Stretch {
    double from_s = 0, to_s = 0;
    std::uint64_t from_ms() const { return static_cast<std::uint64_t>(from_s * 1000); }
    std::uint64_t to_ms() const { return static_cast<std::uint64_t>(to_s * 1000); }
};

// The clip from `from_s` on, silence elsewhere.
test::SideSound clip_at(std::shared_ptr<const std::vector<float>> clip, double from_s) {
    return [clip, from_s](double t) {
        const double at = std::floor((t - from_s) * kStreamRate + 0.5);
        return at >= 0 && at < static_cast<double>(clip->size()) ? (*clip)[static_cast<std::size_t>(at)] : 0.0f;
    };
}

bool only_word(const std::string &text, const std::string &word) {
    const auto tokens = white_space_tokens(text);
    return !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return t == word; });
}

// Real time from now until the meeting's live view shows one side's text with nothing of that side
// left to recognise: how long its last words take once its speech has ended.
std::chrono::milliseconds until_shown(MeetingRun &meeting, bool mine) {
    const auto from = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(meeting.live.mutex);
            const bool pending = mine ? meeting.live.pending_mine : meeting.live.pending_theirs;
            return !pending && !(mine ? meeting.live.me : meeting.live.them).empty();
        },
        90s));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
}

TEST(MeetingLiveWorker, SpeechOnBothSidesBecomesTheModelsWordWhereItWasSpoken) {
    LiveRig rig;
    rig.carried_voice_model = true;
    rig.set_rate(kStreamRate); // the clips' own rate: the pump makes 48 kHz of it, the pipelines 16 kHz again
    rig.make_dictation(test::quoted(TOLVA_WORKER_PATH));
    fs::create_directories(rig.model_file().parent_path());
    const std::string word = test::cohere_v2::write_known_text_model(rig.model_file().string());
    ASSERT_FALSE(word.empty());
    ASSERT_TRUE(rig.start());
    ASSERT_EQ(rig.state().meeting.live, "on");
    auto meeting = rig.meeting();

    const auto clips = test::librivox_clips();
    ASSERT_GE(clips.size(), 5u);
    auto mine = std::make_shared<const std::vector<float>>(test::read_wav(clips[1]));
    auto theirs = std::make_shared<const std::vector<float>>(test::read_wav(clips[4]));
    const Stretch my_speech{1.0, 1.0 + static_cast<double>(mine->size()) / kStreamRate};
    const Stretch their_speech{my_speech.to_s + 1.5, my_speech.to_s + 1.5 + static_cast<double>(theirs->size()) / kStreamRate};
    const auto mic = clip_at(mine, my_speech.from_s);
    const auto system = clip_at(theirs, their_speech.from_s);

    // My side: its text shows while the meeting goes on (the worker starts with the first segment).
    rig.deliver_until(my_speech.to_s + 0.6, mic, system);
    const auto my_lag = until_shown(*meeting, true);
    test::poll(rig);
    ASSERT_TRUE(test::eventually([&] { return !rig.state().meeting.me.empty(); }));
    Snapshot s = rig.state();
    EXPECT_TRUE(only_word(s.meeting.me, word)) << s.meeting.me;
    EXPECT_EQ(s.meeting.them, "");
    ASSERT_FALSE(s.meeting.turns.empty());
    EXPECT_EQ(s.meeting.turns.back().side, "mine");

    // Their side, with the worker already running.
    rig.deliver_until(their_speech.to_s + 0.6, mic, system);
    const auto their_lag = until_shown(*meeting, false);
    test::poll(rig);
    ASSERT_TRUE(test::eventually([&] { return !rig.state().meeting.them.empty(); }));
    s = rig.state();
    EXPECT_TRUE(only_word(s.meeting.them, word)) << s.meeting.them;
    EXPECT_EQ(s.meeting.turns.back().side, "theirs");
    std::cout << "live text caught up " << my_lag.count() << " ms (mine) and " << their_lag.count()
              << " ms (theirs) after each side's speech and 0.6 s of silence were fed\n";
    RecordProperty("first_lag_ms", static_cast<int>(my_lag.count()));
    RecordProperty("warm_lag_ms", static_cast<int>(their_lag.count()));

    rig.deliver_until(their_speech.to_s + 1.0, mic, system);
    user_stop_meeting(rig.f.ctl);
    auto transcript = parse_transcript(test::read_file(rig.meetings / test::kMeetingId / "transcript.json"));
    ASSERT_TRUE(transcript);
    std::size_t per_channel[2] = {0, 0};
    for (const auto &w : transcript->words) {
        SCOPED_TRACE(w.text + " " + std::to_string(w.t0_ms) + "-" + std::to_string(w.t1_ms) + " on " +
                     std::to_string(w.channel));
        ASSERT_LT(w.channel, 2);
        ++per_channel[w.channel];
        const Stretch &spoken = w.channel == 0 ? my_speech : their_speech;
        EXPECT_EQ(w.text, word);
        EXPECT_EQ(w.speaker, w.channel == 0 ? "me" : "them");
        EXPECT_GE(w.t0_ms + 1000, spoken.from_ms());
        EXPECT_LE(w.t1_ms, spoken.to_ms() + 1000);
    }
    EXPECT_GT(per_channel[0], 0u);
    EXPECT_GT(per_channel[1], 0u);
}

} // namespace
} // namespace tolva
