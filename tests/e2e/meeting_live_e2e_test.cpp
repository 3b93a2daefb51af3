// Meetings with live text in the running program: the real speech worker beside it with a model whose
// transcript is one known word, LibriVox speech played into the microphone and then into the
// speakers, the live lines in the state while the meeting records, and the transcript the finish
// writes and the hand-over pass sends instead of the audio. A meeting in which nothing is said keeps
// its audio; with keep days 0 a transcribed meeting's folder goes in the pass that hands it over;
// without the model the parts travel while the meeting records, as without live text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "e2e_harness.h"
#include "known_text.h"
#include "speech_clips.h"
#include "base/unicode.h"
#include "speech/models.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The one speech worker transcribes both sides in turn; on two busy cores the first segment also
// waits for the worker to start and load the model.
constexpr auto kLiveTextLimit = 90s;

std::int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long long ms_since(Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// The text at a JSON pointer, empty when absent or not a text.
std::string text_at(const json &state, const char *pointer) {
    const json value = field(state, pointer);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool only_word(const std::string &text, const std::string &word) {
    const auto tokens = white_space_tokens(text);
    return !tokens.empty() && std::all_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return t == word; });
}

// Whether every object in `value`, at any depth, has its keys in byte order.
bool keys_byte_sorted(const nlohmann::ordered_json &value) {
    if (value.is_array()) return std::all_of(value.begin(), value.end(), keys_byte_sorted);
    if (!value.is_object()) return true;
    std::string previous;
    bool first = true;
    for (const auto &[key, member] : value.items()) {
        if (!first && !(previous < key)) return false;
        first = false;
        previous = key;
        if (!keys_byte_sorted(member)) return false;
    }
    return true;
}

// One side's speech on the meeting's time line, in ms.
struct Spoken {
    long long from_ms = 0, to_ms = 0;
};

class MeetingLiveE2E : public MeetingProgramTest {
protected:
    void SetUp() override {
        const auto clips = librivox_clips();
        ASSERT_GE(clips.size(), 5u) << "pocketsphinx-testdata is not installed";
        my_clip = clips[1];    // about 3 s
        their_clip = clips[4]; // about 3.3 s
        model_folder = program.data_dir() / "models" / ModelSpec::cohere_nano().folder;
        fs::create_directories(model_folder);
        word = cohere_v2::write_known_text_model((model_folder / "model.gguf").string());
        ASSERT_FALSE(word.empty()) << "the model could not be written";
    }

    // Plays `clip` into `sink` while the meeting records, then waits until the live view shows the
    // model's word on that side with nothing of it left to recognise. Answers where the speech lay,
    // in unix ms, and prints how long the text took.
    std::pair<std::int64_t, std::int64_t> say(const char *sink, const fs::path &clip, bool mine) {
        const char *line = mine ? "/meeting/me" : "/meeting/them";
        const auto from = unix_ms_now();
        const auto playing = Clock::now();
        auto player = program.play(sink, clip);
        EXPECT_TRUE(player) << "no sound server";
        if (!player) return {from, from};
        // Text can show before the clip has played out.
        long long first_ms = -1;
        const auto watch_first = [&](const json &s) {
            if (first_ms < 0 && !text_at(s, line).empty()) first_ms = ms_since(playing);
        };
        EXPECT_TRUE(eventually(
            [&] {
                watch_first(program.snapshot());
                return !player->running();
            },
            30s))
            << "the player did not end";
        const auto to = unix_ms_now();
        const auto ended = Clock::now();
        EXPECT_EQ(player->wait(10s).value_or(-1), 0);
        auto [shown, state] = program.wait_for(
            [&](const json &s) {
                watch_first(s);
                const std::string pending = text_at(s, "/meeting/pending");
                return !text_at(s, line).empty() && pending != "both" && pending != (mine ? "mine" : "theirs");
            },
            kLiveTextLimit);
        EXPECT_TRUE(shown) << state.dump();
        EXPECT_TRUE(phase_is(state, "meetingRecording")) << "the live text shows while the meeting records";
        EXPECT_TRUE(only_word(text_at(state, line), word)) << state.dump();
        std::cout << "[ figures  ] " << (mine ? "mine" : "theirs") << ": " << (to - from)
                  << " ms of speech; first live text " << first_ms << " ms after the speech began, caught up "
                  << ms_since(ended) << " ms after it ended\n";
        return {from, to};
    }

    // meeting.start, then MeetingRecording with `live` as its live text; the state seen.
    json start_with_live(const char *live) {
        const json started = start_meeting();
        EXPECT_TRUE(phase_is(started, "meetingRecording"));
        EXPECT_EQ(field(started, "/meeting/live"), live) << started.dump();
        return started;
    }

    fs::path my_clip, their_clip, model_folder;
    std::string word;
};

TEST_F(MeetingLiveE2E, BothSidesBecomeTheTranscriptHandedOverInsteadOfTheAudioAndSilenceKeepsTheAudio) {
    ASSERT_NO_FATAL_FAILURE(write_settings({{"meetings_live_text", true}}));
    const std::string id = "e2eLiveText1", quiet = "e2eLiveQuiet";
    program.script_meetings({{id}, {quiet}});
    ASSERT_NO_FATAL_FAILURE(launch());

    // ---- both sides speak, one after the other ----
    const json started = start_with_live("on");
    ASSERT_TRUE(phase_is(started, "meetingRecording"));
    const auto started_at = field(started, "/startedAt").get<std::int64_t>();
    const fs::path folder = meetings() / id;

    const auto mine = say("micfeed", my_clip, true);
    const auto theirs = say("spk", their_clip, false);
    const json seen_live = program.snapshot();
    const json turns = field(seen_live, "/meeting/turns");
    ASSERT_TRUE(turns.is_array() && !turns.empty()) << seen_live.dump();
    EXPECT_EQ(turns.front()["side"], "mine") << turns.dump();
    EXPECT_EQ(turns.back()["side"], "theirs") << turns.dump();
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i]["id"], i);
        EXPECT_TRUE(only_word(turns[i]["text"].get<std::string>(), word)) << turns.dump();
        EXPECT_EQ(turns[i]["sources"], json::array());
    }
    EXPECT_EQ(field(seen_live, "/meeting/live"), "on");
    EXPECT_TRUE(program.meeting_requests_of(id).parts.empty()) << "with live text no part travels while recording";

    const auto stop_sent = unix_ms_now();
    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    const fs::path transcript_file = folder / "transcript.json";
    ASSERT_TRUE(fs::exists(transcript_file));
    EXPECT_EQ(static_cast<unsigned>(fs::status(transcript_file).permissions() & fs::perms::all), 0600u);
    const json transcript = read_json(transcript_file);
    ASSERT_TRUE(transcript.is_object() && transcript["words"].is_array()) << transcript.dump();
    const auto duration = transcript["duration_ms"].get<long long>();

    // Where each side spoke on the meeting's time line: its audio began a little before startedAt,
    // by what the audio's length says beyond the wall clock's.
    const long long lead = duration - (stop_sent - started_at);
    const Spoken spoken[2] = {{mine.first - started_at + lead, mine.second - started_at + lead},
                              {theirs.first - started_at + lead, theirs.second - started_at + lead}};
    std::size_t per_channel[2] = {0, 0};
    long long first_t0[2] = {-1, -1}, last_t1[2] = {-1, -1};
    for (const auto &w : transcript["words"]) {
        SCOPED_TRACE(w.dump());
        const auto channel = w["channel"].get<unsigned>();
        ASSERT_LT(channel, 2u);
        ++per_channel[channel];
        EXPECT_EQ(w["text"], word);
        EXPECT_EQ(w["speaker"], channel == 0 ? "me" : "them");
        EXPECT_GE(w["t0_ms"].get<long long>() + 1000, spoken[channel].from_ms);
        EXPECT_LE(w["t1_ms"].get<long long>(), spoken[channel].to_ms + 1000);
        EXPECT_LE(w["t1_ms"].get<long long>(), duration);
        if (first_t0[channel] < 0) first_t0[channel] = w["t0_ms"].get<long long>();
        last_t1[channel] = w["t1_ms"].get<long long>();
    }
    for (unsigned c = 0; c < 2; ++c)
        std::cout << "[ figures  ] channel " << c << ": spoken " << spoken[c].from_ms << "-" << spoken[c].to_ms
                  << " ms, words " << first_t0[c] << "-" << last_t1[c] << " ms\n";
    EXPECT_GT(per_channel[0], 0u);
    EXPECT_GT(per_channel[1], 0u);

    const json journal = handed_over(folder);
    auto seen = program.meeting_requests_of(id);
    ASSERT_EQ(seen.transcripts.size(), 1u);
    EXPECT_EQ(seen.transcripts[0].header("authorization"), kBearer);
    const auto body = nlohmann::ordered_json::parse(seen.transcripts[0].body, nullptr, false);
    EXPECT_TRUE(keys_byte_sorted(body)) << seen.transcripts[0].body;
    EXPECT_EQ(json(body["duration_ms"]), transcript["duration_ms"]) << seen.transcripts[0].body;
    EXPECT_EQ(json(body["words"]), transcript["words"]) << "the service gets the words of the file";
    // The transcript stands for the meeting: its audio is neither uploaded nor handed over.
    EXPECT_TRUE(seen.parts.empty());
    EXPECT_TRUE(seen.handovers.empty());
    EXPECT_EQ(journal["reason"], "user");
    EXPECT_TRUE(fs::exists(transcript_file)) << "without keep days the local copy stays";

    // ---- a meeting in which nothing is said ----
    ASSERT_TRUE(phase_is(start_with_live("on"), "meetingRecording"));
    const fs::path quiet_folder = meetings() / quiet;
    ASSERT_TRUE(eventually([&] { return part_files(quiet_folder).size() >= 4; }, 20s)) << "no parts are kept";
    EXPECT_EQ(field(program.snapshot(), "/meeting/me"), "");
    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    EXPECT_FALSE(fs::exists(quiet_folder / "transcript.json"));
    EXPECT_NE(program.program_log().find("[tolva/meeting] " + quiet +
                                         ": live transcript had 0 words; keeping local audio without writing empty "
                                         "transcript.json"),
              std::string::npos);
    const json quiet_journal = handed_over(quiet_folder);
    auto quiet_seen = program.meeting_requests_of(quiet);
    const auto on_disk = part_files(quiet_folder);
    EXPECT_TRUE(numbered_without_gap(on_disk)) << ::testing::PrintToString(on_disk);
    EXPECT_EQ(distinct(quiet_seen.parts), on_disk);
    expect_parts_sent_whole(quiet_folder, quiet_seen.part_requests);
    EXPECT_TRUE(quiet_seen.transcripts.empty());
    ASSERT_EQ(quiet_seen.handovers.size(), 1u);
    EXPECT_EQ(json::parse(quiet_seen.handovers[0].body, nullptr, false)["declared"], on_disk.size());
    EXPECT_EQ(quiet_journal["total"], on_disk.size());
    EXPECT_TRUE(fs::is_directory(quiet_folder));
}

TEST_F(MeetingLiveE2E, WithKeepDaysZeroTheTranscribedMeetingGoesAndWithoutTheModelPartsTravelLive) {
    ASSERT_NO_FATAL_FAILURE(write_settings({{"meetings_live_text", true}, {"meetings_keep_days", 0}}));
    const std::string id = "e2eLivePurge", unmodelled = "e2eLiveNoMod";
    program.script_meetings({{id}, {unmodelled}});
    ASSERT_NO_FATAL_FAILURE(launch());

    ASSERT_TRUE(phase_is(start_with_live("on"), "meetingRecording"));
    const fs::path folder = meetings() / id;
    say("micfeed", my_clip, true);
    EXPECT_TRUE(program.meeting_requests_of(id).parts.empty());
    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, kHandOverLimit)) << "the folder stays";
    const auto seen = program.meeting_requests_of(id);
    EXPECT_EQ(seen.transcripts.size(), 1u);
    EXPECT_TRUE(seen.parts.empty());
    // Removed by the pass that handed it over, not by a later one.
    EXPECT_NE(program.program_log().find("[tolva/meeting] " + id +
                                         ": non-empty transcript handed over; purging local meeting directory "
                                         "immediately"),
              std::string::npos);

    // The selected model is gone: the meeting records without live text and its parts travel at once.
    fs::remove_all(model_folder);
    ASSERT_TRUE(phase_is(start_with_live("nomodel"), "meetingRecording"));
    const fs::path bare_folder = meetings() / unmodelled;
    ASSERT_TRUE(eventually([&] { return distinct(program.meeting_requests_of(unmodelled).parts).size() >= 2; }, 20s))
        << "no part travelled while the meeting recorded";
    EXPECT_TRUE(phase_is(program.snapshot(), "meetingRecording"));
    ASSERT_NO_FATAL_FAILURE(stop_meeting());
    handed_over(bare_folder);
    const auto bare_seen = program.meeting_requests_of(unmodelled);
    const auto on_disk = part_files(bare_folder);
    EXPECT_EQ(distinct(bare_seen.parts), on_disk);
    expect_parts_sent_whole(bare_folder, bare_seen.part_requests);
    EXPECT_TRUE(bare_seen.transcripts.empty());
    EXPECT_EQ(bare_seen.handovers.size(), 1u);
    EXPECT_FALSE(fs::exists(bare_folder / "transcript.json"));
    EXPECT_TRUE(fs::is_directory(bare_folder)) << "a meeting handed over with its audio is kept, keep days 0 or not";
}

} // namespace
} // namespace tolva::test
