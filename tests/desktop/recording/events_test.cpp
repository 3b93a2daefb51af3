// The session event loop: transcript and partial text to the island, live notes into the UI state,
// and each relay ending reason stopping the recording with its sentence.
#include <gtest/gtest.h>

#include "flows_fixture.h"

namespace tolva::test {
namespace {

TEST(RelayEnding, EachReasonHasItsStopReasonAndSentence) {
    struct Case {
        const char *relay_reason;
        std::string_view stop;
        std::optional<std::string_view> sentence;
    };
    const Case cases[] = {
        {"server_cap", stop_reason::kServerCap, std::nullopt},
        {"superseded", stop_reason::kDisconnected, "Another device took over this recording."},
        {"recording_not_recording", stop_reason::kDisconnected, "The server had already ended this recording."},
        {"relay_owner_required", stop_reason::kDisconnected, "This version of Tolva is too old for the server. Update it."},
        {"unreachable", stop_reason::kDisconnected, std::nullopt},
        {"Superseded", stop_reason::kDisconnected, std::nullopt}, // exact, case-sensitive
        {"", stop_reason::kDisconnected, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relay_reason);
        RelayEnding ending = relay_ending(c.relay_reason);
        EXPECT_EQ(ending.reason, c.stop);
        EXPECT_EQ(ending.sentence, c.sentence);
    }
}

// A relay that closes with each reason ends the recording with the stop reason and the sentence.
TEST(RelayEnding, TheRecordingStopsWithTheRightSentence) {
    struct Case {
        std::string relay_reason;
        std::string stop_reason;
        std::optional<std::string> error; // none: the recording ends Idle
    };
    const Case cases[] = {
        {"server_cap", "server_cap", std::nullopt},
        {"superseded", "disconnected", "Another device took over this recording."},
        {"recording_not_recording", "disconnected", "The server had already ended this recording."},
        {"relay_owner_required", "disconnected", "This version of Tolva is too old for the server. Update it."},
        {"gone away", "disconnected", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.relay_reason);
        // A new fixture for each case gives it a request log of its own, so the single /stop
        // expected below belongs to this case.
        FlowsFixture f;
        f.answer_create();
        ASSERT_TRUE(f.start_recording());
        StandInRelay &relay = f.service.relay(std::string("/relay/") + kRecordingId);
        // One received frame shows that the relay connection is up before the test closes it.
        ASSERT_TRUE(relay.wait_frames(1));
        relay.close(1000, c.relay_reason);
        // The stop request can arrive before the phase settles, so both are awaited. Failed counts
        // as an end because the cases with a sentence finish there.
        ASSERT_TRUE(f.drive_until([&] {
            Phase p = f.phase();
            return !f.requests_to("/stop").empty() && (p == Phase::Idle || p == Phase::Failed);
        })) << "relay connections: " << relay.upgrades() << ", handshakes: " << relay.handshakes().size()
            << ", frames: " << relay.frames().size() << ", phase " << static_cast<int>(f.phase());
        // Remaining tasks finish first, so a late second stop request would still show in the
        // count below.
        f.tasks->wait_idle();
        auto body = nlohmann::json::parse(f.requests_to("/stop").at(0).body);
        EXPECT_EQ(body["reason"], c.stop_reason);
        auto s = f.ctl->current_snapshot();
        EXPECT_EQ(s.phase, c.error ? Phase::Failed : Phase::Idle);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(f.requests_to("/stop").size(), 1u);
    }
}

struct LoopFixture : FlowsFixture {
    // The member initialisers further down run before this body, so rec and loop_ended already
    // exist when the task copies them.
    LoopFixture() {
        rec->id = kRecordingId;
        rec->clock = std::make_shared<RecordingClock>();
        auto [tx, rx] = make_channel<RelayEvent>();
        events = std::move(tx);
        // The receiver sits in a shared_ptr so that the closure stays copyable; it is moved out
        // once, when the loop starts.
        app->tasks().spawn([ctl = ctl, rec = rec, rx = std::make_shared<Receiver<RelayEvent>>(std::move(rx)),
                            ended = loop_ended] {
            run_session_events(ctl, rec, std::move(*rx));
            *ended = true;
        });
    }
    bool ended() const { return loop_ended->load(); }
    std::shared_ptr<ActiveRecording> rec = std::make_shared<ActiveRecording>();
    Sender<RelayEvent> events;
    // Shared with the task because this member is destroyed before the base destructor waits for
    // the tasks, so the loop may set the flag after the fixture has let go of it.
    std::shared_ptr<std::atomic<bool>> loop_ended = std::make_shared<std::atomic<bool>>(false);
};

TEST(SessionEvents, TextGoesToTheIslandAndNotesIntoTheState) {
    LoopFixture f;
    f.events.try_send(RelayEvent{RelayEvent::Final{"hello \"there\"", 0}});
    f.events.try_send(RelayEvent{RelayEvent::Partial{""}});
    f.events.try_send(RelayEvent{RelayEvent::Jam{JamEvent{JamEvent::AudioStart{}}}}); // no Jam here: dropped
    f.events.try_send(RelayEvent{RelayEvent::Notes{{LiveNote{"n1", "First", 1}, LiveNote{"n2", "Second", 2}}}});
    // Closing the queue does not discard what is in it: the checks below need the events sent
    // above to be handled before the loop ends.
    f.events.reset();
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.ended(); })) << "the loop ends with the queue";
    auto events = f.shell.events();
    std::vector<std::string> island;
    for (const auto &e : events)
        if (e.window == "island") island.push_back(e.name + " " + e.payload);
    EXPECT_EQ(island, (std::vector<std::string>{R"(tolva://transcript {"text":"hello \"there\"","atMs":0})",
                                                R"(tolva://partial "")"}));
    auto notes = f.ctl->current_snapshot().live_notes;
    EXPECT_EQ(notes, (std::vector<LiveNoteItem>{{"n1", "First"}, {"n2", "Second"}}));
    EXPECT_EQ(f.states().back()["liveNotes"], nlohmann::json::parse(R"([{"id":"n1","title":"First"},{"id":"n2","title":"Second"}])"));
}

TEST(SessionEvents, AnEndingWhileAStopRunsChangesNothing) {
    LoopFixture f;
    f.rec->finishing = true;
    // This reason would otherwise bring a sentence, so a wrongly handled ending would show up as
    // an error.
    f.events.try_send(RelayEvent{RelayEvent::Ended{"superseded"}});
    f.events.reset();
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.ended(); }));
    f.tasks->wait_idle();
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_FALSE(f.ctl->current_snapshot().error.has_value());
    // Not even an unchanged state may be published again.
    EXPECT_EQ(f.shell.count("tolva://state"), 0u);
}

} // namespace
} // namespace tolva::test
