// The running Jam's relay events as the relay sends them: the conversation view and its five keys in
// the UI state, the chips with their timers, the assistant's voice to the voice engine or the plain
// speakers, the interrupted answer, the answer-timing lines, and the session loop handing them over.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app_fixture.h"
#include "captured_log.h"
#include "eventually.h"
#include "jam/jam_events.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "platform/fakes/fake_audio_output.h"
#include "platform/fakes/fake_voice_engine.h"
#include "recording/recording.h"
#include "stand_in_service.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The sine starts at phase zero, so sample i is its value at the time i / rate. The peak of 16000
// stays well inside the 16-bit range, so the cast cannot overflow. For example, 480 samples at a
// rate of 24,000 last 20 ms and hold 8.8 periods of 440 Hz.
std::vector<std::int16_t> tone(std::uint32_t rate, double hz, std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    return samples;
}

// Dividing a 16-bit value by 32768, a power of two, is exact in a float, so the result can be
// compared for equality with what the engine got. 16000 becomes 0.48828125 and -32768 becomes -1.
std::vector<float> as_floats(const std::vector<std::int16_t> &samples) {
    std::vector<float> out;
    for (auto s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

// One Jam put together by hand, without the start flow. With engine true the state gets audio on a
// fake voice engine and no playback; with false it gets playback on the fake speakers and no
// audio. Messages run through the relay's parser and the Jam's loop on the calling thread.
struct JamRig : AppFixture {
    explicit JamRig(bool engine = true) {
        jam::JamFrameSink sink = std::make_shared<jam::JamFrameSlot>();
        std::shared_ptr<jam::JamAudio> audio;
        std::shared_ptr<FallbackPlayback> playback;
        if (engine) {
            jam::JamAudioEnvironment env;
            env.clock = &clock;
            env.make_engine = platform::fake_voice_engines(voice);
            auto opened = jam::open_jam_audio(sink, std::move(env));
            // ASSERT returns from its function and cannot be used in a constructor, so a failed
            // opening is reported here and the check after it keeps an empty result from being
            // read.
            EXPECT_TRUE(opened.has_value());
            if (opened) audio = *opened;
        } else {
            auto opened = start_fallback_playback(*speakers);
            EXPECT_TRUE(opened.has_value());
            if (opened) playback = std::make_shared<FallbackPlayback>(std::move(*opened));
        }
        state = std::make_shared<jam::JamState>(jam::JamWindow{"Editor", "notes.txt", "Editor: notes.txt", {}, 77, 4242},
                                                clock.monotonic_ms(), sink, nullptr, audio, playback);
        // The session loop is handed the session and not the state, so the state has to hang on
        // the session.
        session->jam = state;
        ctl->publish([](Snapshot &s) { s.jam.active = true; });
    }
    // The flag is set before the audio ends, so a watcher still running on this session has its
    // sign to stop. The members are destroyed after this body, which leaves the state whole while
    // its audio is ended.
    ~JamRig() {
        session->finishing = true;
        end_jam_audio(*state);
    }

    // Each relay text message as the relay task parses it, then through the Jam's loop.
    void send(const json &message) { deliver([&](const RelayEventSender &tx) { handle_relay_message(message.dump(), tx, notes, owner); }); }
    void send_voice(std::uint32_t rate, const std::vector<std::int16_t> &samples) {
        const std::string frame = relay_voice_frame(rate, samples);
        deliver([&](const RelayEventSender &tx) { decode_relay_audio(Bytes(frame.begin(), frame.end()), tx); });
    }
    // Parses one message into a fresh channel and hands the events over in order. The ASSERT at
    // the end leaves this function and not the test, so a test runs on after a refused message,
    // with the failure recorded.
    void deliver(const std::function<void(const RelayEventSender &)> &parse) {
        auto [tx, rx] = make_channel<RelayEvent>();
        parse(tx);
        // Dropping the sender closes the channel: recv still gives what is queued and then comes
        // back empty. With the sender kept, the loop would wait for an event that does not come.
        tx.reset();
        std::size_t n = 0;
        while (auto event = rx.recv()) {
            jam_event_loop(ctl, state, *event);
            ++n;
        }
        ASSERT_EQ(n, 1u) << "the relay's parser let the message through";
    }

    // Null when nothing has been published yet. Indexing a null value with a key gives null again,
    // so turns() needs no check of its own.
    json jam_state() { return states().empty() ? json() : states().back()["jam"]; }
    json turns() { return jam_state()["turns"]; }

    std::vector<float> scheduled() {
        std::lock_guard lock(voice->lock);
        std::vector<float> all;
        for (const auto &s : voice->scheduled) all.insert(all.end(), s.samples.begin(), s.samples.end());
        return all;
    }
    // For a rig built with engine false; with an engine the state is given no playback to look
    // into. It counts the samples now in the queue, so it falls when the queue is emptied.
    std::size_t speaker_samples() {
        std::lock_guard lock(state->speaker_out->queue->lock);
        return state->speaker_out->queue->samples.size();
    }

    std::shared_ptr<platform::FakeVoiceEngineState> voice = std::make_shared<platform::FakeVoiceEngineState>();
    std::shared_ptr<platform::FakeAudioOutput> speakers = std::make_shared<platform::FakeAudioOutput>();
    std::shared_ptr<ActiveRecording> session = std::make_shared<ActiveRecording>();
    std::shared_ptr<jam::JamState> state;
    std::vector<LiveNote> notes;
    RelayOwnerSlot owner;
};

json turn(const char *role, std::uint64_t seq, std::string text) {
    return {{"type", "jam.turn"}, {"role", role}, {"seq", seq}, {"text", std::move(text)}, {"final", true}};
}
// The turn named by turn_seq need not have arrived yet. Without a url the key is left out of the
// message instead of being sent as null.
json source(std::uint64_t turn_seq, const char *kind, std::string title, std::optional<std::string> url = std::nullopt) {
    json m{{"type", "jam.source"}, {"kind", kind}, {"title", std::move(title)}, {"turnSeq", turn_seq}};
    if (url) m["url"] = *url;
    return m;
}

TEST(JamEventLoop, AConversationReachesTheUiStateWithAllFiveKeys) {
    JamRig rig;
    // A status alone already publishes all five keys, the other four with their empty values: ""
    // for the line and its role, null for the chip and [] for the turns.
    rig.send({{"type", "jam.status"}, {"status", "listening"}});
    json jam = rig.jam_state();
    EXPECT_EQ(jam["speaker"], "listening");
    EXPECT_EQ(jam["line"], "");
    EXPECT_EQ(jam["lineRole"], "");
    EXPECT_TRUE(jam["chip"].is_null());
    EXPECT_EQ(jam["turns"], json::array());

    // Blanks at both ends go and each run of spaces or tabs inside becomes one space, which gives
    // "what does this function do?" below.
    rig.send(turn("user", 1, "  what   does\tthis function do? "));
    rig.send(turn("model", 2, "It parses the header."));
    rig.send(source(2, "url", "Header docs", "HTTPS://user@www.Example.com:8080/a?b"));
    rig.send({{"type", "jam.tool"}, {"op", "start"}, {"kind", "window"}});
    jam = rig.jam_state();
    EXPECT_EQ(jam["speaker"], "listening");
    EXPECT_EQ(jam["line"], "It parses the header.");
    EXPECT_EQ(jam["lineRole"], "tolva");
    EXPECT_EQ(jam["chip"], "Reading the window");
    // The role decides the side, "user" being mine and "model" theirs, and seq is used as the id.
    // The source named turn 2, so turn 1 keeps an empty array.
    EXPECT_EQ(jam["turns"], json::parse(R"([
        {"id":1,"side":"mine","text":"what does this function do?","sources":[]},
        {"id":2,"side":"theirs","text":"It parses the header.","sources":["example.com"]}])"));
    EXPECT_EQ(rig.ctl->current_snapshot().jam.active, true) << "the Jam's other keys are left alone";
}

// Each script runs on a fresh Jam; the last UI state must show what the row expects.
TEST(JamEventLoop, TurnAndSourceRulesAsPublished) {
    struct Case {
        const char *name;
        std::function<void(JamRig &)> script;
        std::function<void(JamRig &)> check;
    };
    const Case cases[] = {
        {"an empty turn empties the line and adds no turn",
         [](JamRig &r) {
             r.send(turn("user", 1, "hello there"));
             // The text shrinks to nothing. The line is emptied and its role still moves to the
             // model's, while the list stays at the one turn of the user.
             r.send(turn("model", 2, " \n "));
         },
         [](JamRig &r) {
             EXPECT_EQ(r.jam_state()["line"], "");
             EXPECT_EQ(r.jam_state()["lineRole"], "tolva");
             EXPECT_EQ(r.turns().size(), 1u);
         }},
        {"a turn older than the 50 kept is not added and publishes nothing",
         [](JamRig &r) {
             // These are 51 turns, 100 to 150. The last one pushes out turn 100, so 101 is the
             // oldest of the 50 kept.
             for (std::uint64_t seq = 100; seq < 151; ++seq) r.send(turn(seq % 2 ? "model" : "user", seq, "turn " + std::to_string(seq)));
             const std::size_t before = r.states().size();
             // 7 lies below 101, the oldest number in a full list. The publishes are compared here
             // and not in the check, because the count from just before this send is needed.
             r.send(turn("user", 7, "late"));
             EXPECT_EQ(r.states().size(), before);
         },
         [](JamRig &r) {
             ASSERT_EQ(r.turns().size(), 50u);
             EXPECT_EQ(r.turns().front()["id"], 101);
             EXPECT_EQ(r.turns().back()["id"], 150);
             EXPECT_EQ(r.jam_state()["line"], "turn 150");
         }},
        {"sources before their turn move in, in order and once each",
         [](JamRig &r) {
             // Neither turn exists yet, so the sources wait under their turn numbers. Turn 5 takes
             // three: the search and window labels ignore their titles, the second search gives
             // the same label and is dropped, and the file's title has its blanks tidied to
             // "report .pdf". The recording waits on for turn 6.
             r.send(source(5, "search", ""));
             r.send(source(5, "window", "x"));
             r.send(source(6, "recording", ""));
             r.send(source(5, "search", "again"));
             r.send(source(5, "file", " report\n.pdf "));
             r.send(turn("model", 5, "Here is what I found."));
             r.send(turn("user", 6, "thanks"));
         },
         [](JamRig &r) {
             EXPECT_EQ(r.turns()[0]["sources"], json::parse(R"(["Web search","This window","report .pdf"])"));
             EXPECT_EQ(r.turns()[1]["sources"], json::parse(R"(["Your recordings"])"));
         }},
        {"a 13th pending source pushes out the oldest",
         [](JamRig &r) {
             // Twelve may wait. f12 is the 13th and pushes out f0, leaving f1 to f12, of which the
             // turn takes the first six.
             for (int i = 0; i < 13; ++i) r.send(source(9, "file", "f" + std::to_string(i)));
             r.send(turn("model", 9, "files"));
         },
         [](JamRig &r) {
             EXPECT_EQ(r.turns()[0]["sources"], json::parse(R"(["f1","f2","f3","f4","f5","f6"])"))
                 << "f0 was pushed out; six are kept";
         }},
        {"a 7th source of a turn is left out while its chip shows",
         [](JamRig &r) {
             r.send(turn("model", 3, "answer"));
             for (int i = 0; i < 7; ++i) r.send(source(3, "url", "", "https://site" + std::to_string(i) + ".org/"));
         },
         [](JamRig &r) {
             EXPECT_EQ(r.turns()[0]["sources"].size(), 6u);
             EXPECT_EQ(r.jam_state()["chip"], "Reading site6.org");
         }},
        {"a long line starts at a whole word",
         [](JamRig &r) { r.send(turn("user", 1, std::string(19, 'a') + " ab " + std::string(77, 'c'))); },
         [](JamRig &r) {
             // The text has 19 + 1 + 2 + 1 + 77 = 100 characters. "ab" and the rest would make 80,
             // yet the line holds just the 77 c's.
             EXPECT_EQ(r.jam_state()["line"], std::string(77, 'c'));
             EXPECT_EQ(r.turns()[0]["text"].get<std::string>().size(), 100u) << "the turn keeps the whole text";
         }},
        {"the next relay publish replaces a hint",
         [](JamRig &r) {
             // The hint is given the controller and not the Jam's state, so the chip of the Jam's
             // own view stays empty. The status that follows publishes that view, and its empty
             // chip replaces the hint.
             show_jam_hint(r.ctl, "Nothing to attach");
             EXPECT_EQ(r.jam_state()["chip"], "Nothing to attach");
             r.send({{"type", "jam.status"}, {"status", "thinking"}});
         },
         [](JamRig &r) {
             EXPECT_TRUE(r.jam_state()["chip"].is_null());
             EXPECT_EQ(r.jam_state()["speaker"], "thinking");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        JamRig rig;
        c.script(rig);
        c.check(rig);
    }
}

// On the fake clock the first chip comes at 0 ms, the second at 1000 and the hint at 1500. Each is
// timed for 3 s, so the timers end at 3000, 4000 and 4500.
TEST(JamEventLoop, ChipsAndAHintKeepTheirOwnTimers) {
    JamRig rig;
    rig.send(source(1, "url", "", "https://first.example/"));
    EXPECT_EQ(rig.jam_state()["chip"], "Reading first.example");
    // The timer has to be asleep before the clock moves. One that began its wait after the advance
    // would count its 3 s from 1000 and end a second late.
    ASSERT_TRUE(rig.clock.wait_for_pending(kJamChipShown));
    rig.clock.advance(1000ms);
    rig.send({{"type", "jam.tool"}, {"op", "start"}, {"kind", "url"}, {"url", "https://second.example/x"}});
    EXPECT_EQ(rig.jam_state()["chip"], "Reading second.example");
    ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 2; }));
    rig.clock.advance(500ms);
    show_jam_hint(rig.ctl, "Attached"); // after the second chip, on its own timer
    ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 3; }));

    rig.clock.advance(1500ms); // 3 s after the first chip
    ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 2; }));
    EXPECT_EQ(rig.ctl->current_snapshot().jam.chip, std::optional<std::string>("Attached"))
        << "the first timer finds a newer chip and leaves the UI state alone";

    rig.clock.advance(1000ms); // 3 s after the second chip: it clears even the later hint
    ASSERT_TRUE(eventually([&] { return !rig.ctl->current_snapshot().jam.chip.has_value(); }));
    {
        // The timer's task changes the view, so it is read under its lock. View and UI state must
        // both lose the chip, or the next relay publish would bring it back.
        std::lock_guard lock(rig.state->view_lock);
        EXPECT_FALSE(rig.state->view.chip.has_value());
    }
    rig.clock.advance(500ms); // the hint's own timer finds its text gone
    ASSERT_TRUE(eventually([&] { return rig.clock.sleepers() == 0; }));
    rig.tasks->wait_idle();
    EXPECT_FALSE(rig.ctl->current_snapshot().jam.chip.has_value());
}

TEST(JamEventLoop, VoiceReachesTheEngineAt24kHz) {
    JamRig rig;
    const auto at24 = tone(24'000, 440, 480);
    rig.send_voice(24'000, at24);
    ASSERT_TRUE(rig.voice->wait([&] { return rig.voice->scheduled.size() == 1; }));
    EXPECT_EQ(rig.scheduled(), as_floats(at24)) << "24 kHz is passed on unchanged";

    // 20 ms at 16 kHz in two pieces: 480 samples at 24 kHz on the same sine.
    const auto at16 = tone(16'000, 440, 320);
    // The cut in the middle makes the resampler carry on across frames. Starting afresh at the
    // second piece would leave a jump in the sine at the join.
    rig.send_voice(16'000, std::vector<std::int16_t>(at16.begin(), at16.begin() + 160));
    rig.send_voice(16'000, std::vector<std::int16_t>(at16.begin() + 160, at16.end()));
    ASSERT_TRUE(rig.voice->wait([&] { return rig.voice->scheduled.size() == 3; }));
    const std::vector<float> all = rig.scheduled();
    const std::vector<float> resampled(all.begin() + 480, all.end());
    EXPECT_NEAR(static_cast<double>(resampled.size()), 480.0, 2.0);
    double worst = 0;
    for (std::size_t i = 0; i < resampled.size(); ++i) {
        // Output sample i stands for the time i / 24,000, and the peak is 16000 / 32768, about
        // 0.488. Between two samples the sine moves by up to 0.056, so a slip of a single sample
        // would already break the 0.01 limit.
        const double expected = 16000.0 / 32768.0 * std::sin(2 * std::numbers::pi * 440 * i / 24'000.0);
        worst = std::max(worst, std::abs(resampled[i] - expected));
    }
    EXPECT_LT(worst, 0.01) << "the 16 kHz sine keeps its shape on the 24 kHz grid";
}

TEST(JamEventLoop, AnInterruptedEndSilencesTheVoiceUntilTheNextStart) {
    for (bool engine : {true, false}) {
        SCOPED_TRACE(engine ? "voice engine" : "plain speakers");
        JamRig rig(engine);
        // The two sides count differently: the engine's is what the fake lists as scheduled, the
        // speakers' is what waits in the queue. What the engine still has to play is therefore
        // asked from queued().
        auto heard = [&] { return engine ? rig.scheduled().size() : rig.speaker_samples(); };
        rig.send({{"type", "jam.audio"}, {"op", "start"}});
        rig.send_voice(24'000, tone(24'000, 300, 2400));
        if (engine) { ASSERT_TRUE(rig.voice->wait([&] { return !rig.voice->scheduled.empty(); })); }
        ASSERT_GT(heard(), 0u);

        // An answer that ends by itself may still have sound on its way, so the 240 samples sent
        // after it must be scheduled as a second buffer.
        rig.send({{"type", "jam.audio"}, {"op", "end"}, {"interrupted", false}});
        rig.send_voice(24'000, tone(24'000, 300, 240));
        if (engine) { ASSERT_TRUE(rig.voice->wait([&] { return rig.voice->scheduled.size() == 2; })); }
        if (engine) { EXPECT_GT(rig.state->jam_audio->queued(), 0u) << "an end that was not interrupted stops nothing"; }

        rig.send({{"type", "jam.audio"}, {"op", "end"}, {"interrupted", true}});
        if (engine) EXPECT_EQ(rig.state->jam_audio->queued(), 0u);
        else EXPECT_EQ(rig.speaker_samples(), 0u);
        const std::size_t after_cut = heard();
        // One frame at the engine's own rate and one that needs resampling, so both ways to the
        // output have to respect the cut.
        rig.send_voice(24'000, tone(24'000, 300, 240));
        rig.send_voice(16'000, tone(16'000, 300, 160));
        if (engine) { EXPECT_EQ(rig.state->jam_audio->queued(), 0u) << "frames after the cut are dropped"; }
        EXPECT_EQ(heard(), after_cut);

        rig.send({{"type", "jam.audio"}, {"op", "start"}});
        rig.send_voice(24'000, tone(24'000, 300, 240));
        // Exactly 240 shows that nothing of the cut answer comes back: neither the queued samples
        // nor the two dropped frames are counted.
        if (engine) EXPECT_EQ(rig.state->jam_audio->queued(), 240u) << "the next answer is heard again";
        else EXPECT_NEAR(static_cast<double>(rig.speaker_samples()), 480.0, 2.0) << "24 kHz doubled to the speakers' 48 kHz";
    }
}

TEST(JamEventLoop, PlainSpeakersGetTheVoiceAtTheirOwnRate) {
    JamRig rig(false);
    ASSERT_EQ(rig.state->speaker_out->rate, 48'000u);
    rig.send_voice(48'000, tone(48'000, 300, 960));
    EXPECT_EQ(rig.speaker_samples(), 960u) << "the speakers' own rate is taken as it is";
    rig.send_voice(16'000, tone(16'000, 300, 320));
    EXPECT_NEAR(static_cast<double>(rig.speaker_samples()), 960.0 + 960.0, 3.0);
    // What does not fit is dropped and counted.
    rig.state->speaker_out->queue->capacity = rig.speaker_samples() + 100;
    // There is room for 100 of these 960 samples, so 860 are dropped. The exact count also shows
    // that the two frames before lost nothing.
    rig.send_voice(48'000, tone(48'000, 300, 960));
    EXPECT_EQ(rig.speaker_samples(), rig.state->speaker_out->queue->capacity);
    EXPECT_EQ(rig.state->speaker_out->queue->dropped, 860u);
}

TEST(JamEventLoop, AnswerTimingLines) {
    CapturedLog log{{std::string(kJamTarget)}};
    JamRig rig(false);
    rig.tasks->spawn([&] { watch_jam_playback(rig.ctl, rig.session, rig.state); });
    ASSERT_TRUE(rig.clock.wait_for_pending(kJamPlaybackWatch));

    rig.send({{"type", "jam.audio"}, {"op", "start"}});
    // The watcher's wait ends at 412 ms with the queue still empty, and it begins a new wait from
    // there. Voice sent before that new wait could be noticed by the same look, and the +25 ms
    // below would not hold.
    rig.clock.advance(412ms);
    ASSERT_TRUE(rig.clock.wait_for_new_wait(kJamPlaybackWatch)); // the watcher saw nothing playing at 412
    rig.send_voice(24'000, tone(24'000, 300, 240));
    rig.send_voice(24'000, tone(24'000, 300, 240));
    EXPECT_EQ(log.count("[tolva/jam] answer 1: first model audio frame arrived (+412 ms after jam.audio start)"), 1u);
    EXPECT_EQ(log.count("first model audio frame"), 1u) << "later frames of an answer log nothing";

    // The watcher notices playback when it looks, not when the samples arrive: the frames came at
    // 412 ms and the next look is at 437, hence +25 ms.
    ASSERT_TRUE(rig.clock.advance_pending(kJamPlaybackWatch));
    ASSERT_TRUE(log.wait_for("[tolva/jam] answer 1: playback started on the output device (+25 ms after its first frame)"));
    ASSERT_TRUE(rig.clock.wait_for_new_wait(kJamPlaybackWatch));
    {
        std::lock_guard lock(rig.state->speaker_out->queue->lock);
        rig.state->speaker_out->queue->samples.clear(); // the device played everything
    }
    // The clock jumps from 437 to 1437 in one step, so the watcher's next look finds the empty
    // queue exactly 1000 ms after the start it noted.
    rig.clock.advance(1000ms);
    ASSERT_TRUE(log.wait_for("[tolva/jam] answer 1: playback stopped after 1000 ms"));
    ASSERT_TRUE(rig.clock.wait_for_new_wait(kJamPlaybackWatch));

    rig.session->finishing = true;
    // The watcher sleeps on the fake clock and sees the flag when it wakes, so without this step
    // wait_idle would not return.
    rig.clock.advance(kJamPlaybackWatch);
    rig.tasks->wait_idle(); // the watcher ends with the session

    // Voice without a start begins an answer of its own, with no delay to tell; the next start
    // begins the one after it.
    JamRig fresh(false);
    fresh.send_voice(24'000, tone(24'000, 300, 240));
    fresh.send_voice(24'000, tone(24'000, 300, 240));
    EXPECT_EQ(log.count("[tolva/jam] answer 1: first model audio frame arrived (N/A after jam.audio start)"), 1u);
    fresh.send({{"type", "jam.audio"}, {"op", "start"}});
    fresh.send_voice(24'000, tone(24'000, 300, 240));
    EXPECT_EQ(log.count("[tolva/jam] answer 2: first model audio frame arrived (+0 ms after jam.audio start)"), 1u);
}

// The session's event loop gives a Jam's messages and voice to the Jam, one after another.
TEST(JamEventLoop, TheSessionLoopHandsJamEventsOver) {
    JamRig rig;
    auto [tx, rx] = make_channel<RelayEvent>();
    std::atomic<bool> ended{false};
    // The lambda is not mutable, so a receiver captured directly would be const and could not be
    // moved out; behind the shared pointer it can. The test's locals are captured by reference, so
    // the loop must have ended before they go.
    rig.tasks->spawn([&, rx = std::make_shared<Receiver<RelayEvent>>(std::move(rx))] {
        run_session_events(rig.ctl, rig.session, std::move(*rx));
        ended = true;
    });
    handle_relay_message(R"({"type":"jam.status","status":"speaking"})", tx, rig.notes, rig.owner);
    handle_relay_message(R"({"type":"jam.turn","role":"model","seq":4,"text":"Sure."})", tx, rig.notes, rig.owner);
    const std::string frame = relay_voice_frame(24'000, tone(24'000, 300, 240));
    decode_relay_audio(Bytes(frame.begin(), frame.end()), tx);
    // The loop first works through the three queued events and returns when it finds the channel
    // closed. Once ended is set, the UI state can be read without waiting.
    tx.reset();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(rig.jam_state()["speaker"], "speaking");
    EXPECT_EQ(rig.jam_state()["line"], "Sure.");
    EXPECT_TRUE(rig.voice->wait([&] { return rig.voice->scheduled.size() == 1; }));
}

} // namespace
} // namespace tolva::test
