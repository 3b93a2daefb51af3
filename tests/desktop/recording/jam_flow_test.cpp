// A Jam's recording: the create call's Jam body and the service's refusals, the picked window's
// capture, the voice engine's frames on the relay and the audio track (or the plain microphone), and
// the stop that ends the Jam's audio.
#include <gtest/gtest.h>

#include <cmath>

#include "app/test_control.h"
#include "jam_flows.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "platform/fakes/fake_audio_output.h"
#include "platform/fakes/fake_voice_engine.h"
#include "state/settings.h"

namespace tolva::test {
namespace {

// 30 ms of a quiet tone at the engine's 48 kHz.
std::vector<float> tone_block() {
    std::vector<float> samples(1440);
    // The step of 0.05 rad a sample makes a tone of about 382 Hz (0.05 * 48,000 / 2π), with its
    // peak at a tenth of full scale.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

// Each row ends in one of two ways. With a `sentence`, the create flow hands the failure back and
// leaves the clean-up to its caller; without one, it has dealt with the refusal itself and the app
// is back at Idle. The rows mix starts with and without the voice engine, so both kinds of audio
// are seen being released.
TEST(JamRecordingStart, TheServicesRefusalsEndTheJamWithoutAFailure) {
    // The expected message comes from running the same reply through check_answer, so the test
    // follows its wording and does not keep a copy of it.
    const std::string busy = check_answer(HttpResponse{503, R"({"error":"busy"})"}).error().message;
    struct Case {
        const char *what;
        bool engine;
        std::function<void(JamFlows &)> answer;
        std::optional<std::string> sentence; // what the flow answers for the Jam start to fail with
        std::optional<std::string> status;   // the picker's status line afterwards
        bool capability_refused;
        bool deletes;
        bool forgets;
    } cases[] = {
        {"no Jam on this service", true,
         [](JamFlows &f) { f.service.on("POST", "/api/recordings", ServiceReply{403, R"({"error":"jam_not_enabled"})"}); },
         std::nullopt, std::string(kNoJamSentence), true, false, false},
        {"an ordinary recording made instead", false, [](JamFlows &f) { f.answer_jam_create(false); }, std::nullopt,
         std::string(kNoJamSentence), true, true, false},
        {"a new sign-in wanted", false,
         [](JamFlows &f) { f.service.on("POST", "/api/recordings", ServiceReply{401, "{}"}); }, std::nullopt,
         std::string(kSignInToJam), false, false, true},
        {"403 for another reason", true,
         [](JamFlows &f) { f.service.on("POST", "/api/recordings", ServiceReply{403, R"({"error":"forbidden"})"}); },
         check_answer(HttpResponse{403, R"({"error":"forbidden"})"}).error().message, std::nullopt, false, false, false},
        {"any other failure", false,
         [](JamFlows &f) { f.service.on("POST", "/api/recordings", ServiceReply{503, R"({"error":"busy"})"}); }, busy,
         std::nullopt, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each row starts the counts of requests, forgotten sign-ins and
        // popovers from zero.
        JamFlows f;
        c.answer(f);
        JamLaunch l = f.launch(c.engine);
        // The launch goes into the start by pointer and can come back emptied, as its playback
        // does below, so the test keeps its own handle on the engine. It is null in the rows that
        // use the plain microphone.
        auto engine = l.audio;
        const auto answer = f.start(l);
        EXPECT_EQ(answer, c.sentence);

        auto creates = f.requests_to("/api/recordings");
        // One create and no more: none of these refusals, not even the 503, is sent again. The
        // body is compared as raw text, so the order of its keys counts too.
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].body, R"({"displaySurface":"window","jam":true,"window":{"app":"Editor","title":"notes.txt"}})");
        std::size_t deletes = 0;
        // Only the row where the service made an ordinary recording leaves something behind on the
        // service, and the flow has to delete it.
        for (const auto &r : f.service.requests())
            if (r.method == "DELETE") ++deletes;
        EXPECT_EQ(deletes, c.deletes ? 1u : 0u);
        EXPECT_EQ(f.forgotten, c.forgets ? 1 : 0);
        EXPECT_EQ(f.ctl->recording(), nullptr);
        EXPECT_TRUE(f.tasks_started.empty());

        const Snapshot s = f.ctl->current_snapshot();
        // The refusal is read back from the stored settings, and it counts only together with the
        // server that gave it. The comparison runs both ways: a row that is not about the
        // capability must not leave a refusal stored.
        const auto capability = settings_deserialize(*f.app).jam_capability;
        EXPECT_EQ(capability.has_value() && !capability->supported && capability->server == s.server,
                  c.capability_refused);
        if (c.sentence) {
            // The Jam start undoes the rest: its audio, the Failed phase and the microphone.
            EXPECT_EQ(s.phase, Phase::Starting);
            if (engine) { EXPECT_FALSE(engine->stopped()); }
            stop_jam_audio(l);
            fail_recording(*f.ctl, *answer);
            f.ctl->release_microphone();
            continue;
        }
        EXPECT_EQ(s.phase, Phase::Idle);
        EXPECT_FALSE(s.jam.active);
        EXPECT_EQ(s.jam.status, c.status);
        EXPECT_EQ(f.popovers, c.forgets ? 1 : 0) << "the sign-in is asked for in the popover";
        if (engine) { EXPECT_TRUE(engine->stopped()) << "the voice engine is stopped"; }
        EXPECT_EQ(l.playback, nullptr) << "the speakers are closed";
        // Polled, because the stream may still be closing when the start has returned.
        EXPECT_TRUE(FlowsFixture::wait_until([&] { return f.microphone->open_streams() == 0; }))
            << "the microphone is released";
        if (c.capability_refused) {
            EXPECT_EQ(s.jam.supported, std::optional<bool>(false));
            // With the setting switched on and the earlier notice cleared, the notice read below
            // has to come from this attempt to open the picker.
            update_settings(*f.app, [](Settings &st) { st.jam_enabled = true; });
            f.ctl->publish([](Snapshot &st) { st.notice.reset(); });
            open_jam_picker(f.ctl);
            const Snapshot after = f.ctl->current_snapshot();
            EXPECT_EQ(after.notice, std::optional<std::string>(kNoJamSentence)) << "the next open is refused";
            EXPECT_FALSE(after.jam.picker.has_value());
        }
    }
}

TEST(JamRecordingStart, WithTheVoiceEngineThePickedWindowIsRecordedWithItsFramesAndTheStopEndsTheAudio) {
    JamFlows f;
    JamLaunch l = f.running(true);

    // This shared pointer keeps the recording and its Jam state readable after the stop, when the
    // controller has let go of them.
    auto rec = f.ctl->recording();
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(rec->jam, nullptr);
    {
        // The pairs are compared as pointers: the tasks must be given the very recording and Jam
        // state that the controller holds, and be started once.
        std::lock_guard lock(f.tasks_lock);
        ASSERT_EQ(f.tasks_started.size(), 1u);
        EXPECT_EQ(f.tasks_started[0].first, rec);
        EXPECT_EQ(f.tasks_started[0].second, rec->jam);
    }
    EXPECT_EQ(rec->jam->window.label, "Editor: notes.txt");
    EXPECT_EQ(rec->jam->relay_owner->get(), std::optional<std::string>("owner-1"));
    {
        std::lock_guard lock(rec->capture_shared->writer_mu);
        ASSERT_TRUE(rec->capture_shared->writer.has_value());
        EXPECT_TRUE(rec->capture_shared->writer->has_audio);
        EXPECT_EQ(rec->capture_shared->writer->aac_rate, 16000u) << "the track takes the engine's 16 kHz";
    }
    // Four blocks are 120 ms of sound. Three frames on the relay are enough to pass, so the check
    // does not hang on the last block having come through.
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(f.voice->capture(tone_block(), 1, 48000));
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.audio_frames() >= 3; }));
    {
        std::lock_guard lock(rec->audio_time_lock);
        EXPECT_TRUE(rec->audio_time_ms.has_value()) << "the end of the audio sent is kept";
    }

    ASSERT_TRUE(f.stop());
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_TRUE(l.audio->stopped());
    {
        // The launch and the engine share this one slot, so an empty callback here means that a
        // late engine frame finds nothing to call.
        std::lock_guard lock(l.frame_sink->lock);
        EXPECT_FALSE(l.frame_sink->callback.has_value()) << "no frame goes anywhere after the stop";
    }
    EXPECT_FALSE(rec->jam->engine_held());
    EXPECT_TRUE(f.jam_run().is_null());
    EXPECT_FALSE(f.ctl->current_snapshot().jam.active);
}

TEST(JamRecordingStart, WithoutTheEngineThePlainMicrophoneFeedsTheRelayAndTheStopClosesTheSpeakers) {
    JamFlows f;
    JamLaunch l = f.running(false);
    auto rec = f.ctl->recording();
    ASSERT_NE(rec, nullptr);
    {
        std::lock_guard lock(rec->capture_shared->writer_mu);
        ASSERT_TRUE(rec->capture_shared->writer.has_value());
        EXPECT_EQ(rec->capture_shared->writer->aac_rate, 48000u) << "the microphone's own rate";
    }
    f.speak(200);
    ASSERT_TRUE(FlowsFixture::wait_until([&] { return f.audio_frames() >= 1; }));

    // A weak pointer watches the stream without keeping it open. Once the start's copy is dropped,
    // the stream still being alive shows that the Jam owns it, and its expiry after the stop shows
    // that the last owner let go.
    std::weak_ptr<FallbackPlayback> speakers = l.playback;
    l.playback.reset(); // the start's copy; the Jam holds its own
    ASSERT_FALSE(speakers.expired());
    ASSERT_TRUE(f.stop());
    EXPECT_EQ(f.phase(), Phase::Idle);
    EXPECT_TRUE(speakers.expired()) << "the speakers' stream is closed";
}

// Throwing a Jam away must not leave the voice engine holding the microphone.
TEST(JamRecordingStart, ADiscardEndsTheEngineToo) {
    JamFlows f;
    JamLaunch l = f.running(true);
    // An error from the discard is carried out of the lambda in this variable, as run_driven only
    // answers with a bool.
    std::optional<std::string> refused;
    ASSERT_TRUE(f.run_driven([&] {
        if (auto done = discard_active_recording(f.ctl); !done) refused = done.error();
    }));
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_EQ(f.ctl->recording(), nullptr);
    EXPECT_TRUE(l.audio->stopped());
    std::lock_guard lock(l.frame_sink->lock);
    EXPECT_FALSE(l.frame_sink->callback.has_value());
}

// The frame callback lays the engine's frames on the recording clock: tied at the first frame, never
// overlapping, and a jump forward is a gap.
TEST(JamFrameWatch, FramesAreLaidOnTheRecordingClock) {
    platform::FakeClock clock;
    auto rec = std::make_shared<ActiveRecording>();
    rec->clock = std::make_shared<RecordingClock>();
    // Recording time is zero here, so the 200 ms advanced below is the recording time at which the
    // first frame arrives.
    rec->clock->started_ms = clock.monotonic_ms();
    // The recording gets the sending end and the test keeps the receiving end, so the relay
    // commands can be read without a relay.
    auto [commands, queued] = make_channel<RelayCommand>();
    rec->relay.commands = std::move(commands);
    rec->capture_shared = std::make_shared<CaptureShared>();
    auto sink = std::make_shared<jam::JamFrameSlot>();
    auto state = std::make_shared<jam::JamState>(jam::JamWindow{}, 0, sink, nullptr, nullptr, nullptr);
    attach_jam_watch(rec, state, clock);
    clock.advance(std::chrono::milliseconds(200));

    // 480 samples at 16 kHz last 30 ms, which is the length added to each start time below.
    const std::vector<std::int16_t> frame(480, 100);
    // The clock stands still through these rows, so the positions come from the engine's own
    // stamps. The first frame ties 1000 to 200, an offset of 800. Then 1030 gives 230, ending at
    // 260. 1010 would give 210, inside audio already laid, so it moves to 260 and ends at 290.
    // 2000 gives 1200, which leaves 910 ms empty.
    struct Case {
        const char *what;
        std::uint64_t engine_ms;
        std::uint32_t at_ms;
    } cases[] = {
        {"the first frame is tied to the recording clock", 1000, 200},
        {"the next one follows", 1030, 230},
        {"the engine's clock going back lays it after the last", 1010, 260},
        {"a jump forward leaves a gap", 2000, 1200},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard lock(sink->lock);
            (*sink->callback)(c.engine_ms, frame);
        }
        RelayCommand sent;
        // There is no wait here: the frame has to be queued by the time the callback returns.
        ASSERT_EQ(queued.try_recv(sent), Receiver<RelayCommand>::Status::Item) << c.what;
        auto *audio = std::get_if<RelayCommand::Audio>(&sent.value);
        ASSERT_NE(audio, nullptr) << c.what;
        EXPECT_EQ(audio->chunk.at_ms, c.at_ms) << c.what;
        EXPECT_EQ(audio->chunk.samples, frame) << c.what;
        std::lock_guard lock(rec->audio_time_lock);
        EXPECT_EQ(rec->audio_time_ms, std::optional<std::uint64_t>(c.at_ms + 30)) << c.what;
    }

    // This works only if the callback does not itself keep the recording alive.
    rec.reset(); // the session is gone: frames go nowhere
    {
        std::lock_guard lock(sink->lock);
        (*sink->callback)(2030, frame);
    }
    RelayCommand sent;
    // Either an empty or a closed channel passes, since the sending end went away with the
    // recording.
    EXPECT_NE(queued.try_recv(sent), Receiver<RelayCommand>::Status::Item);
}

} // namespace
} // namespace tolva::test
