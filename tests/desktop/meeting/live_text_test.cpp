// A meeting's live text: the live thread's words from what its pipelines recognised, one side's
// segment worker, how the live-text job ends for each reason it can, and a meeting whose two sides
// run through the pump, voice gates and a stand-in speech worker into the live view and the
// transcript.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "base/task_runtime.h"
#include "live_rig.h"
#include "meeting/meeting_live.h"
#include "outbox/meeting_journal.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LiveRig;
using test::MeetingRig;
using test::poll;
using test::silence;
using test::tone_while;

// ---- the live thread's words ----

// A pipeline whose recogniser answers from a script once its input has ended, as one still busy
// with the last segments at the end of a meeting would.
StreamPipeline scripted_pipeline(std::shared_ptr<LiveSegments> segments, std::vector<LiveSegment> script) {
    StreamPipeline pipeline;
    auto [sender, receiver] = make_channel<NumberedSegment>();
    pipeline.sender = std::move(sender);
    pipeline.worker = std::thread([segments, script, receiver = std::move(receiver)]() mutable {
        while (receiver.recv()) {
        }
        std::lock_guard lock(segments->mutex);
        segments->list.insert(segments->list.end(), script.begin(), script.end());
    });
    return pipeline;
}

struct WordsCase {
    std::string name;
    std::vector<LiveSegment> mine, theirs;
    std::vector<TranscriptWord> words;
};

TEST(MeetingLiveThread, WordsShareTheirSegmentsSpanInTimeOrder) {
    const std::vector<WordsCase> cases = {
        {"three words over 600 ms",
         {},
         {{"one two three", "them", 1000, 1600, 1}},
         {{1000, 1200, "one", 1, "them"}, {1200, 1400, "two", 1, "them"}, {1400, 1600, "three", 1, "them"}}},
        {"an end before the start puts every word at the start",
         {{"late  words", "me", 2000, 1500, 0}},
         {},
         {{2000, 2000, "late", 0, "me"}, {2000, 2000, "words", 0, "me"}}},
        {"equal times put channel 0 first",
         {},
         {{"theirs", "them", 500, 900, 1}, {"mine", "me", 500, 900, 0}},
         {{500, 900, "mine", 0, "me"}, {500, 900, "theirs", 1, "them"}}},
        {"an empty segment gives no words",
         {{"", "me", 0, 100, 0}, {" \t\u00a0", "me", 100, 200, 0}},
         {{"yes", "them", 300, 400, 1}},
         {{300, 400, "yes", 1, "them"}}},
        {"shares round down, and words interleave across segments by time",
         {{"a b c", "me", 0, 1000, 0}},
         {{"d", "them", 100, 200, 1}},
         {{0, 333, "a", 0, "me"}, {100, 200, "d", 1, "them"}, {333, 666, "b", 0, "me"}, {666, 1000, "c", 0, "me"}}},
        {"equal keys on one channel keep the segments' order",
         {{"first", "me", 10, 20, 0}, {"second", "me", 10, 20, 0}},
         {},
         {{10, 20, "first", 0, "me"}, {10, 20, "second", 0, "me"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LiveThreadInput input;
        input.segments = std::make_shared<LiveSegments>();
        input.pipelines[0] = scripted_pipeline(input.segments, c.mine);
        input.pipelines[1] = scripted_pipeline(input.segments, c.theirs);
        auto [blocks, receiver] = make_channel<LiveBlock>(kLiveQueueBlocks);
        input.blocks = std::move(receiver);
        int fed = 0;
        input.after_block = [&] { ++fed; };
        ASSERT_EQ(blocks.try_send({std::vector<float>(960, 0.1f), std::vector<float>(960, 0.2f)}), SendResult::Sent);
        blocks.reset();

        EXPECT_EQ(run_live_thread(input), c.words);
        EXPECT_EQ(fed, 1);
        EXPECT_FALSE(input.pipelines[0].worker.joinable());
        EXPECT_FALSE(input.pipelines[1].worker.joinable());
    }
}

// ---- one side's segment worker ----

TEST(MeetingLiveSegments, EachResultIsPlacedWhereItsSegmentWasCut) {
    test::CapturedLog log{{std::string(kMeetingTarget)}};
    auto live = std::make_shared<LiveTranscript>();
    std::vector<LiveView> views;
    live->publish = [&](const LiveView &view) { views.push_back(view); };
    auto segments = std::make_shared<LiveSegments>();
    // Answers by segment number: 0 blank once cleaned, 1 a failure, 2 and 3 text.
    const std::map<std::uint64_t, std::expected<std::string, std::string>> answers = {
        {0, "um"}, {1, std::unexpected(std::string("Cohere transcription failed: boom"))}, {2, " ok  then "}, {3, "early"}};
    std::vector<std::uint64_t> asked;
    LiveSide side;
    side.channel = 1;
    side.live = live;
    side.segments = segments;
    side.one_at_a_time = std::make_shared<std::mutex>();
    side.transcribe = [&](std::span<const float> samples) {
        asked.push_back(samples.size());
        return answers.at(asked.size() - 1);
    };
    side.clean = [](const std::string &text) { return text == "um" ? std::string(" ") : text; };

    auto [sender, receiver] = make_channel<NumberedSegment>();
    // 0.5 s cut once 5 s had been fed; 2 s cut once 1 s had been fed (it cannot start before 0).
    sender.try_send({std::vector<float>(16000), 0, 48000});
    sender.try_send({std::vector<float>(16000), 1, 96000});
    sender.try_send({std::vector<float>(8000), 2, 240000});
    sender.try_send({std::vector<float>(32000), 3, 48000});
    live->queued[1]->store(4);
    sender.reset();
    run_live_segment_worker(std::move(receiver), side);

    EXPECT_EQ(asked.size(), 4u);
    ASSERT_EQ(segments->list.size(), 2u);
    EXPECT_EQ(segments->list[0].text, "ok  then");
    EXPECT_EQ(segments->list[0].speaker, "them");
    EXPECT_EQ(segments->list[0].channel, 1);
    EXPECT_EQ(segments->list[0].start_ms, 4500u);
    EXPECT_EQ(segments->list[0].end_ms, 5000u);
    EXPECT_EQ(segments->list[1].start_ms, 0u);
    EXPECT_EQ(segments->list[1].end_ms, 1000u);
    EXPECT_EQ(log.count("[tolva/meeting] live segment 1 of channel 1 failed: Cohere transcription failed: boom"), 1u);
    EXPECT_EQ(live->done[1]->load(), 4u);

    // Every segment published the view; the last one shows both texts in the meeting's order (the
    // later-recognised one began earlier), one turn, nothing pending.
    ASSERT_EQ(views.size(), 4u);
    EXPECT_TRUE(views[1].busy[1]);
    const LiveView &last = views.back();
    EXPECT_EQ(last.tail[1], "early ok  then");
    EXPECT_EQ(last.tail[0], "");
    ASSERT_EQ(last.turns.size(), 1u);
    EXPECT_EQ(last.turns[0], (LiveTurn{"early ok  then", 0, 1}));
    EXPECT_FALSE(last.busy[0]);
    EXPECT_FALSE(last.busy[1]);
}

// ---- the job and meetings with live text ----

// Dictation with the stand-in worker beside the program (it answers "heard {n}" and logs every
// request with its process id), or with none.
void make_dictation(LiveRig &rig, bool with_worker = true) {
    if (!with_worker) return rig.make_dictation(std::nullopt);
    rig.make_dictation(test::quoted(TOLVA_WORKER_STAND_IN) + " --log " + test::quoted(rig.requests.string()));
}

struct JobCase {
    std::string name;
    std::function<void(LiveRig &)> arrange;
    std::string live;
    std::optional<std::string> logged; // the reason live text is off
    bool vad_written = true;
};

TEST(MeetingLiveText, TheJobsOutcomes) {
    const auto no_thread = [](const std::shared_ptr<Controller> &ctl, const std::shared_ptr<MeetingRun> &meeting) {
        return start_meeting_live_text(ctl, meeting, [](const char *, std::function<void()>) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    };
    const std::vector<JobCase> cases = {
        {"live text switched off",
         [](LiveRig &r) {
             make_dictation(r);
             r.install_model();
             update_settings(*r.f.app, [](Settings &s) { s.meetings_live_text = false; });
         },
         "off", std::nullopt, false},
        {"no dictation", [](LiveRig &) {}, "off", std::nullopt, false},
        {"the selected model is missing", [](LiveRig &r) { make_dictation(r); }, "nomodel", std::nullopt, false},
        {"no speech worker beside the program",
         [](LiveRig &r) {
             make_dictation(r, false);
             r.install_model();
         },
         "off", "Dictation is not available on Intel Macs"},
        {"no voice detector",
         [](LiveRig &r) {
             r.detector_error = "the voice-activity model did not load";
             make_dictation(r);
             r.install_model();
         },
         "off", "the voice-activity model did not load"},
        {"the voice-activity model cannot be written",
         [](LiveRig &r) {
             make_dictation(r);
             r.install_model();
             fs::create_directories(r.dictator->models_dir / (std::string(kVadModelName) + ".tmp") / "in the way");
         },
         "off", "Is a directory", false},
        {"the live thread cannot start",
         [&](LiveRig &r) {
             make_dictation(r);
             r.install_model();
             meeting_environment(*r.f.app)->start_live_text = no_thread;
         },
         "off", "could not spawn meeting live thread: Resource temporarily unavailable"},
        {"everything in place",
         [](LiveRig &r) {
             make_dictation(r);
             r.install_model();
         },
         "on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LiveRig rig;
        c.arrange(rig);
        ASSERT_TRUE(rig.start());
        EXPECT_EQ(rig.state().meeting.live, c.live);
        EXPECT_EQ(rig.log.count("[tolva/meeting] no live text: "), c.logged ? 1u : 0u);
        if (c.logged) { EXPECT_EQ(rig.log.count("[tolva/meeting] no live text: " + *c.logged), 1u); }
        EXPECT_EQ(rig.log.count("live text " + c.live + ","), 1u);
        EXPECT_EQ(rig.meeting()->live_text_on, c.live == "on");
        if (rig.dictator) { EXPECT_EQ(fs::exists(rig.dictator->models_dir / kVadModelName), c.vad_written); }

        // Nothing is said: live text or not, the meeting writes no transcript.
        rig.deliver_until(3, silence, silence, false);
        ASSERT_TRUE(test::eventually([&] { return rig.meeting()->audio_clock->load() >= 3000; }));
        user_stop_meeting(rig.f.ctl);
        EXPECT_EQ(rig.state().phase, Phase::Idle);
        EXPECT_FALSE(fs::exists(rig.meetings / test::kMeetingId / "transcript.json"));
        EXPECT_EQ(rig.log.count("live transcript had 0 words"), c.live == "on" ? 1u : 0u);
    }
}

std::vector<std::string> lines_of(const fs::path &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MeetingLiveText, BothSidesReachTheViewAndTheTranscriptThroughOneWorker) {
    LiveRig rig;
    make_dictation(rig);
    rig.install_model();
    ASSERT_TRUE(rig.start());
    ASSERT_EQ(rig.state().meeting.live, "on");

    // I speak from 1.0 to 2.0 s, they answer from 3.0 to 3.5 s.
    rig.deliver_until(5, tone_while([](double t) { return t >= 1.0 && t < 2.0; }),
                      tone_while([](double t) { return t >= 3.0 && t < 3.5; }));
    auto meeting = rig.meeting();
    const auto shown = [&] {
        std::lock_guard lock(meeting->live.mutex);
        return !meeting->live.me.empty() && !meeting->live.them.empty() && !meeting->live.pending_theirs;
    };
    ASSERT_TRUE(test::eventually(shown));

    poll(rig);
    ASSERT_TRUE(test::eventually([&] { return rig.state().meeting.turns.size() == 2; }));
    const Snapshot s = rig.state();
    EXPECT_TRUE(s.meeting.me.starts_with("heard ")) << s.meeting.me;
    EXPECT_TRUE(s.meeting.them.starts_with("heard ")) << s.meeting.them;
    EXPECT_EQ(s.meeting.turns[0].id, 0u);
    EXPECT_EQ(s.meeting.turns[0].side, "mine");
    EXPECT_EQ(s.meeting.turns[0].text, s.meeting.me);
    EXPECT_EQ(s.meeting.turns[1].id, 1u);
    EXPECT_EQ(s.meeting.turns[1].side, "theirs");
    EXPECT_TRUE(s.meeting.turns[1].sources.empty());
    EXPECT_EQ(s.meeting.pending, "");
    EXPECT_EQ(s.meeting.live, "on");

    user_stop_meeting(rig.f.ctl);
    const fs::path file = rig.meetings / test::kMeetingId / "transcript.json";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto transcript = parse_transcript(test::read_file(file));
    ASSERT_TRUE(transcript);
    ASSERT_EQ(transcript->words.size(), 4u) << test::read_file(file);
    // Each side's words ("heard", then the count) lie around its speech: the gate keeps up to 450 ms
    // before and after it.
    struct Side {
        std::uint8_t channel;
        std::string speaker;
        std::uint64_t earliest, spoke_from, spoke_to, latest;
    };
    const Side sides[] = {{0, "me", 450, 1000, 2000, 2700}, {1, "them", 2450, 3000, 3500, 4200}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Side &side = sides[i];
        const TranscriptWord &first = transcript->words[2 * i], &second = transcript->words[2 * i + 1];
        SCOPED_TRACE(side.speaker);
        EXPECT_EQ(first.text, "heard");
        EXPECT_EQ(first.channel, side.channel);
        EXPECT_EQ(second.channel, side.channel);
        EXPECT_EQ(first.speaker, side.speaker);
        EXPECT_GE(first.t0_ms, side.earliest);
        EXPECT_LE(first.t0_ms, side.spoke_from);
        EXPECT_GE(second.t1_ms, side.spoke_to);
        EXPECT_LE(second.t1_ms, side.latest);
    }

    // One worker served both sides: one process, one load.
    std::set<std::string> processes;
    std::size_t loads = 0, transcriptions = 0;
    for (const auto &line : lines_of(rig.requests)) {
        std::istringstream fields(line);
        std::string pid, cmd;
        fields >> pid >> cmd;
        processes.insert(pid);
        loads += cmd == "load";
        transcriptions += cmd == "transcribe";
    }
    EXPECT_EQ(processes.size(), 1u);
    EXPECT_EQ(loads, 1u);
    EXPECT_EQ(transcriptions, 2u);
}

TEST(MeetingLiveText, ABlockTheLiveTextMissedShowsItPausedForFiveSeconds) {
    LiveRig rig;
    make_dictation(rig);
    rig.install_model();
    ASSERT_TRUE(rig.start());

    // The live thread waits on its first frame while the pump hands on two seconds of audio: more
    // blocks than the live queue holds.
    rig.hold->set(true);
    rig.deliver_until(2, silence, silence, false);
    ASSERT_TRUE(test::eventually([&] { return rig.meeting()->audio_clock->load() >= 2000; }));
    rig.hold->set(false);
    auto meeting = rig.meeting();
    const auto paused = [&] {
        std::lock_guard lock(meeting->live.mutex);
        return meeting->live.paused;
    };
    ASSERT_TRUE(test::eventually(paused));
    poll(rig);
    EXPECT_TRUE(test::eventually([&] { return rig.state().meeting.live == "paused"; })) << rig.state().meeting.live;
    // The 65 blocks it kept (about 43 frames a side) have gone through.
    ASSERT_TRUE(test::eventually([&] { return rig.hold->frames.load() >= 80; }));

    // Five seconds on, the next block finds the live text caught up.
    rig.f.clock.advance(5s);
    rig.deliver_until(2.1, silence, silence, false);
    ASSERT_TRUE(test::eventually([&] { return !paused(); }));
    poll(rig);
    EXPECT_TRUE(test::eventually([&] { return rig.state().meeting.live == "on"; })) << rig.state().meeting.live;
}

TEST(MeetingLiveText, AStartThatFailsAfterTheLiveTextStartedEndsIt) {
    LiveRig rig;
    make_dictation(rig);
    rig.install_model();
    rig.writer_error = "The audio encoder is not available.";
    EXPECT_FALSE(rig.start());
    EXPECT_EQ(rig.state().error, "The audio encoder is not available.");
    // The live thread had started; with its feed gone it finishes its pipelines and ends.
    EXPECT_TRUE(test::eventually([] { return dedicated_threads().running() == 0; }));
}

} // namespace
} // namespace tolva
