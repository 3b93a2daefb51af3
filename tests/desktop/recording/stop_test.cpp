// The stop flow end to end against the stand-in service: the requests a recording produces, the
// outcome table (stop call, declare call, journal, segment folder), exactly one stop, the cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "flows_fixture.h"
#include "outbox/outbox.h"
#include "state/publication.h"
#include "service/recording_endpoints.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;

// Gives the seq numbers of the segment POSTs in rising order. Uploads may arrive out of order, so
// the list is sorted, but repeats are kept: a segment sent twice appears twice. POSTs without a
// seq are passed over.
std::vector<std::uint32_t> uploaded_seqs(FlowsFixture &f) {
    std::vector<std::uint32_t> seqs;
    for (const auto &r : f.requests_to("/video-chunks"))
        if (r.method == "POST" && r.query_value("seq")) seqs.push_back(std::stoul(*r.query_value("seq")));
    std::sort(seqs.begin(), seqs.end());
    return seqs;
}

// Gives the "type" of the text frames in the order the relay holds them. Binary frames are left
// out, as is text that is not a JSON object or has no string under "type", so a test can compare
// the result with an exact list.
std::vector<std::string> relay_types(StandInRelay &relay) {
    std::vector<std::string> types;
    for (const auto &frame : relay.frames())
        if (frame.kind == StandInRelay::Frame::Kind::Text) {
            // With exceptions turned off, broken text parses to a discarded value, for which
            // is_object() is false, so a bad frame is skipped instead of ending the test.
            auto j = nlohmann::json::parse(frame.data, nullptr, false);
            if (j.is_object() && j["type"].is_string()) types.push_back(j["type"].get<std::string>());
        }
    return types;
}

// Reads the recording's journal straight from its file. An empty result means the file could not
// be opened, which the outcome table takes as "journal removed".
std::optional<Entry> journal(FlowsFixture &f) {
    std::ifstream in(f.data_dir() / "outbox" / (std::string(kRecordingId) + ".json"));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_entry(text.str());
}

// The stop reads the recording clock before the clock is moved for its waits.
bool stop_driven(FlowsFixture &f, std::string_view reason = stop_reason::kUser) {
    // The task gets its own copy of the reason and a shared `done` flag. When the drive below runs
    // out of time, this function returns while the task may still be running, and references to
    // its locals would then dangle.
    std::string why(reason);
    auto done = std::make_shared<std::atomic<bool>>(false);
    f.app->tasks().spawn([ctl = f.ctl, why, done] {
        stop_active_recording(ctl, why);
        *done = true;
    });
    // First waits for the phase to leave Recording without driving the clock. Only then does the
    // drive start, so the waits of the stop add nothing to the recorded duration. False means that
    // the stop never began or did not return within the limit.
    if (!FlowsFixture::wait_until([&] { return f.phase() != Phase::Recording; })) return false;
    return f.drive_until([&] { return done->load(); }, std::chrono::seconds(20));
}

TEST(RecordingFlow, StartPauseResumeStopSendsEveryRequestAndLeavesAClearDataFolder) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    StandInRelay &relay = f.service.relay(std::string("/relay/") + kRecordingId);
    ASSERT_TRUE(relay.wait_frames(1)) << "the relay sends its start";

    f.speak(400);
    ASSERT_TRUE(FlowsFixture::wait_until([&] {
        auto frames = relay.frames();
        return std::any_of(frames.begin(), frames.end(),
                           [](const auto &fr) { return fr.kind == StandInRelay::Frame::Kind::Binary; });
    })) << "microphone audio reaches the relay";
    // Frames are shown on both sides of the pause, 1.5 s each time, which has to yield the init
    // segment and at least two media segments expected below.
    f.show_frames(1.5);
    ASSERT_TRUE(pause_recording(f.ctl));
    EXPECT_TRUE(f.ctl->current_snapshot().paused);
    f.show_frames(0.5); // not written while paused
    ASSERT_TRUE(resume_after_pause(f.ctl));
    f.speak(400);
    f.show_frames(1.5);
    ASSERT_TRUE(f.uploads_settled());

    ASSERT_TRUE(stop_driven(f));
    EXPECT_EQ(f.phase(), Phase::Idle);

    // Segments: every number from 0 up, none missing, each with the relay owner.
    auto seqs = uploaded_seqs(f);
    // Sorted numbers that equal their own index rule out gaps and repeats alike: 0, 1, 1, 2 would
    // fail at index 2. The minimum of three keeps the loop from passing on an empty list.
    ASSERT_GE(seqs.size(), 3u) << "an init segment and at least two media segments";
    for (std::uint32_t k = 0; k < seqs.size(); ++k) EXPECT_EQ(seqs[k], k);
    for (const auto &r : f.requests_to("/video-chunks")) {
        // The question about missing segments is a GET on the same path, so the owner header is
        // checked on POSTs only.
        if (r.method != "POST") continue;
        EXPECT_EQ(r.header("x-tolva-relay-owner"), "owner-1");
    }

    // Order: create first, the stop call last; the stop body in its declared key order.
    auto all = f.service.requests();
    // front() and back() below need at least one request.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().path, "/api/recordings");
    EXPECT_EQ(all.back().path, f.recording_path() + "/stop");
    // ordered_json keeps the keys as they stand in the body. Plain nlohmann::json would sort them
    // by name, putting "audioGaps" first, and the declared order could not be checked.
    auto body = nlohmann::ordered_json::parse(all.back().body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"reason", "durationMs", "expectedVideoChunks", "audioGaps", "relayOwner",
                                              "clickToFinishMs", "clickToStopMs"}));
    EXPECT_EQ(body["reason"], "user");
    // This is a count and not the highest number: segments 0, 1 and 2 give 3, with the init
    // segment counted in.
    EXPECT_EQ(body["expectedVideoChunks"], seqs.size());
    EXPECT_EQ(body["relayOwner"], "owner-1");
    EXPECT_EQ(body["audioGaps"], nlohmann::ordered_json::array());
    auto missing = f.requests_to("/video-chunks");
    EXPECT_TRUE(std::any_of(missing.begin(), missing.end(), [&](const ServiceRequest &r) {
        return r.method == "GET" && r.query_value("declared") == std::to_string(seqs.size());
    })) << "the service is asked which segments it misses";

    // The relay heard start, pause, resume and finish.
    ASSERT_TRUE(FlowsFixture::wait_until([&] {
        // The relay takes its frames in its own time, so "finish" may still be on its way when the
        // stop has returned. The exact comparison after this wait also shows that no message was
        // sent twice.
        auto t = relay_types(relay);
        return std::find(t.begin(), t.end(), "finish") != t.end();
    }));
    EXPECT_EQ(relay_types(relay), (std::vector<std::string>{"start", "pause", "resume", "finish"}));

    EXPECT_EQ(f.data_files(), std::vector<std::string>{}) << "no journal, no segment folder";
    EXPECT_EQ(f.shell.opened(), std::vector<std::string>{f.service.origin() + "/r/" + kRecordingId});
    auto s = f.ctl->current_snapshot();
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.paused_at.has_value());
    EXPECT_FALSE(s.request.has_value());
    EXPECT_EQ(s.recording_id, std::string(kRecordingId)) << "the last recording stays on show";
    EXPECT_EQ(f.ctl->recording(), nullptr);
    EXPECT_EQ(f.microphone->open_streams(), 0) << "the stop closes the microphone";
}

// The outcome of a stop as the service answers: stop call, declare call, journal, segment folder.
TEST(StopOutcomes, TheServiceAnswerDecidesJournalAndFolder) {
    // One row holds the scripted answers, then what the stop has to do with them. An empty
    // `declare` means that no declare call is expected.
    struct Case {
        const char *name;
        ServiceReply stop;
        std::optional<ServiceReply> declare;
        bool segments_fail;
        bool stop_call, declare_call;
        std::optional<Entry> journal; // stopped/declared of the written journal; none: removed
        bool folder_kept;
    };
    // Fills in just the two fields that differ between rows. The remaining fields of the written
    // journal are compared with fixed values in the loop, not with this entry.
    auto entry = [](bool stopped, std::optional<bool> declared) {
        Entry e;
        e.stopped = stopped;
        e.declared = declared;
        return std::optional<Entry>(e);
    };
    // A declare answered with 404 settles the recording just as a 200 does: journal and folder go.
    // A 500 leaves it open with stopped true and declared false. When the stop call fails or is
    // never made, stopped stays false and declared has no value. In every row the folder stays
    // exactly when the journal does.
    const Case cases[] = {
        {"committed", {200, R"({"committed":true})"}, std::nullopt, false, true, false, std::nullopt, false},
        {"declared", {200, R"({"committed":false})"}, ServiceReply{200, "{}"}, false, true, true, std::nullopt, false},
        {"declare refused for good", {200, R"({"committed":false})"}, ServiceReply{404, "{}"}, false, true, true,
         std::nullopt, false},
        {"declare failed", {200, R"({"committed":false})"}, ServiceReply{500, "{}"}, false, true, true,
         entry(true, false), true},
        {"stop call failed", {500, "{}"}, std::nullopt, false, true, false, entry(false, std::nullopt), true},
        {"segments left", {200, R"({"committed":true})"}, std::nullopt, true, false, false, entry(false, std::nullopt),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlowsFixture f;
        f.answer_create();
        const std::string chunks = f.recording_path() + "/video-chunks";
        f.service.on("POST", f.recording_path() + "/stop", c.stop);
        f.service.on("POST", chunks, [&](const ServiceRequest &r) {
            // Declare call and segment uploads share one path, and the "commit" query tells them
            // apart. An unexpected declare is still answered with 200, so it shows up as a wrong
            // count below.
            if (r.query_value("commit")) return c.declare.value_or(ServiceReply{200, "{}"});
            return c.segments_fail ? ServiceReply{500, "{}"} : ServiceReply{200, "{}"};
        });
        // The list of missing segments has to agree with the failing uploads: segment 0 never
        // arrived, so the service names it.
        if (c.segments_fail) f.service.on("GET", chunks, ServiceReply{200, R"({"missing":[0]})"});
        ASSERT_TRUE(f.start_recording());
        f.show_frames(1.2);
        ASSERT_TRUE(f.uploads_settled());
        ASSERT_TRUE(stop_driven(f));

        std::size_t declares = 0;
        for (const auto &r : f.requests_to("/video-chunks"))
            if (r.query_value("commit")) ++declares;
        // In the "segments left" row no stop call goes out at all, since the service still misses
        // a segment.
        EXPECT_EQ(f.requests_to("/stop").size(), c.stop_call ? 1u : 0u);
        EXPECT_EQ(declares, c.declare_call ? 1u : 0u);
        auto written = journal(f);
        // An assertion, because the checks below read both optionals once a journal was written.
        ASSERT_EQ(written.has_value(), c.journal.has_value());
        if (written) {
            EXPECT_EQ(written->stopped, c.journal->stopped);
            EXPECT_EQ(written->declared, c.journal->declared);
            EXPECT_EQ(written->reason, "user");
            EXPECT_EQ(written->relay_owner, std::string("owner-1"));
            EXPECT_EQ(written->server, f.service.origin());
            // 1.2 s of frames must give at least the init segment and one media segment.
            EXPECT_GE(written->total, 2u);
        }
        EXPECT_EQ(fs::exists(f.data_dir() / "segments" / kRecordingId), c.folder_kept);
        EXPECT_EQ(f.phase(), Phase::Idle) << "the stop never fails toward the user";
        f.tasks->wait_idle(); // resends of the last round finish before the stand-in goes
    }
}

TEST(StopOutcomes, MissingSegmentsAreSentAgainExceptRefusedOnesForThreeRoundsAtMost) {
    FlowsFixture f;
    f.answer_create();
    const std::string chunks = f.recording_path() + "/video-chunks";
    // Shared with the handler, which the service holds on to, and atomic because requests may be
    // answered on other threads.
    auto seq0_posts = std::make_shared<std::atomic<int>>(0);
    f.service.on("POST", chunks, [seq0_posts](const ServiceRequest &r) {
        if (r.query_value("seq") == "1") return ServiceReply{413, "{}"};
        // Segment 0 fails its first four attempts, so its file stays for the resend.
        if (r.query_value("seq") == "0" && ++*seq0_posts <= 4) return ServiceReply{500, "{}"};
        return ServiceReply{200, "{}"};
    });
    // The service keeps listing segment 0 and segment 1 (refused by it) as missing.
    f.service.on("GET", chunks, ServiceReply{200, R"({"missing":[1,0]})"});
    ASSERT_TRUE(f.start_recording());
    f.show_frames(1.2);
    ASSERT_TRUE(f.uploads_settled());
    ASSERT_TRUE(stop_driven(f));
    // The last round's resends may outlive the stop itself. Counting before they end could miss a
    // POST.
    f.tasks->wait_idle();
    std::size_t asks = 0, seq0 = 0, seq1 = 0;
    for (const auto &r : f.requests_to("/video-chunks")) {
        if (r.method == "GET") ++asks;
        if (r.method == "POST" && r.query_value("seq") == "0") ++seq0;
        if (r.method == "POST" && r.query_value("seq") == "1") ++seq1;
    }
    // The list of missing segments never becomes empty here, so only the limit on rounds ends the
    // asking.
    EXPECT_EQ(asks, 3u);
    // The first upload uses up four attempts on 500s. The first round then resends segment 0 from
    // its file and gets a 200, which removes that file, so the later rounds have nothing to send
    // although the service still lists it.
    EXPECT_EQ(seq0, 5u) << "four failed attempts, then one resend; once uploaded its file is gone";
    EXPECT_EQ(seq1, 1u) << "a refused segment is never sent again";
}

TEST(StopOnce, ConcurrentStopsRunOneStopFlow) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    f.show_frames(1.2);
    ASSERT_TRUE(f.uploads_settled());
    std::atomic<int> returned{0};
    // Three user stops and one stop on exit compete for the same recording. One of them runs the
    // flow, and the others still have to return.
    for (int k = 0; k < 3; ++k)
        f.app->tasks().spawn([&, ctl = f.ctl] {
            stop_or_cancel(ctl);
            ++returned;
        });
    f.app->tasks().spawn([&, ctl = f.ctl] {
        finish_before_exit(ctl);
        ++returned;
    });
    // Four is the three stops plus the exit. A caller left waiting on the flow of another would
    // keep the count below it.
    ASSERT_TRUE(f.drive_until([&] { return returned.load() == 4; }, std::chrono::seconds(20)));
    EXPECT_EQ(f.requests_to("/stop").size(), 1u);
    EXPECT_EQ(f.phase(), Phase::Idle);
    // Counts the published states: a second flow would publish "finishing" again even if it sent
    // no stop call.
    std::size_t finishing = 0;
    for (const auto &s : f.states())
        if (s["phase"] == "finishing") ++finishing;
    EXPECT_EQ(finishing, 1u);
}

TEST(StopPage, OpensOnlyForAUserStopOrAfterThreeSecondsAndNeverUnderTestControl) {
    struct Case {
        std::string_view reason;
        std::uint64_t after_ms;
        bool test_control;
        bool opens;
    };
    // 2999 and 3000 ms sit on either side of the limit for stops the user did not ask for. A user
    // stop opens the page at 1200 ms already, while test control keeps it shut even for a user
    // stop at 5000 ms.
    const Case cases[] = {
        {stop_reason::kUser, 1200, false, true},       {stop_reason::kCap, 2999, false, false},
        {stop_reason::kDisconnected, 2999, false, false}, {stop_reason::kTrackEnded, 3000, false, true},
        {stop_reason::kUser, 5000, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reason) + " after " + std::to_string(c.after_ms));
        FlowsFixture f;
        f.answer_create();
        f.app->test_control_on = c.test_control;
        ASSERT_TRUE(f.start_recording());
        // Moves the clock by what is left to the wanted time, since the recording may have run a
        // little already: at 40 ms, a target of 2999 needs 2959 more. Adding the full amount could
        // push the 2999 rows over the limit.
        f.clock.advance(std::chrono::milliseconds(c.after_ms) - std::chrono::milliseconds(
                            recording_clock_ms(*f.ctl->recording()->clock, f.clock)));
        ASSERT_TRUE(stop_driven(f, c.reason));
        EXPECT_EQ(f.shell.opened().size(), c.opens ? 1u : 0u);
    }
}

TEST(StopFlush, TheIslandsAnswerEndsTheFlushWaitEarly) {
    FlowsFixture f;
    f.answer_create();
    ASSERT_TRUE(f.start_recording());
    const std::uint64_t before = f.clock.monotonic_ms();
    std::atomic<bool> done{false};
    // Spawned here and not through stop_driven, which would drive the clock on through the flush
    // wait before the test could answer.
    f.app->tasks().spawn([&, ctl = f.ctl] {
        stop_active_recording(ctl, stop_reason::kUser);
        done = true;
    });
    // The event shows that the stop has reached its flush, so the answer below cannot come too
    // early.
    ASSERT_TRUE(f.shell.wait_for_count("tolva://detector-flush", 1));
    auto events = f.shell.events();
    auto flush = std::find_if(events.begin(), events.end(), [](auto &e) { return e.name == "tolva://detector-flush"; });
    EXPECT_EQ(flush->window, "island");
    const std::string payload = flush->payload;
    detector_flushed(*f.ctl);
    ASSERT_TRUE(f.drive_until([&] { return done.load(); }));
    // Waiting out the flush would alone move the test clock by the full 1500 ms, hence the strict
    // comparison.
    EXPECT_LT(f.clock.monotonic_ms() - before, 1500u) << "the stop went on without waiting out 1.5 s";
    auto body = nlohmann::json::parse(f.requests_to("/stop").at(0).body);
    // The payload is the bare number as text. Its match with durationMs shows that the flush and
    // the stop call use the same reading of the recording clock.
    EXPECT_EQ(payload, std::to_string(body["durationMs"].get<std::uint64_t>())) << "the flush carries the clock";
}

TEST(CapTimer, StopsWithCapWhenTheClockReachesTheCapAndNotWhilePaused) {
    FlowsFixture f;
    f.answer_create(10'000);
    ASSERT_TRUE(f.start_recording());
    ASSERT_TRUE(pause_recording(f.ctl));
    // Twice the cap passes during the pause, so a timer that counted paused time would stop the
    // recording here.
    f.clock.advance(std::chrono::seconds(20));
    // The timer has decided once it sleeps again, from now, for what the recording clock (standing
    // still while paused) has left of the cap.
    const std::uint64_t left = 10'000 - recording_clock_ms(*f.ctl->recording()->clock, f.clock);
    ASSERT_TRUE(f.clock.wait_for_new_wait(std::chrono::milliseconds(left))) << "the cap timer did not sleep again";
    EXPECT_EQ(f.phase(), Phase::Recording) << "paused time does not count toward the cap";
    ASSERT_TRUE(resume_after_pause(f.ctl));
    // The stop request arrives before the flow is over, so the phase is checked as well.
    ASSERT_TRUE(f.drive_until([&] { return !f.requests_to("/stop").empty() && f.phase() == Phase::Idle; }));
    auto body = nlohmann::json::parse(f.requests_to("/stop")[0].body);
    EXPECT_EQ(body["reason"], "cap");
    EXPECT_GE(body["durationMs"].get<std::uint64_t>(), 10'000u);
    // The duration may lie between 10,000 and 10,350 ms. The 20 s spent paused would break this
    // bound if they were counted.
    EXPECT_LE(body["durationMs"].get<std::uint64_t>(), 10'250u + 100u);
}

} // namespace
} // namespace tolva::test
