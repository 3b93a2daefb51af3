// The relay task against the stand-in relay, with a clock the tests move by hand.
#include "recording/relay.h"

#include "captured_log.h"
#include "platform/fakes/fake_clock.h"
#include "stand_in_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Frame = test::StandInRelay::Frame;

// Turns a frame into a short text, so that a whole connection can be compared as a list of
// strings. For example, a binary frame with a 9-byte header, time 30 and 960 bytes of samples
// becomes "audio 30 x480".
std::string describe(const Frame &frame) {
    switch (frame.kind) {
    case Frame::Kind::Text:
        return frame.data;
    case Frame::Kind::Close:
        return "close " + frame.data;
    case Frame::Kind::Binary:
        break;
    }
    const std::string &d = frame.data;
    if (d.size() >= 9 && d.compare(0, 4, "VNTL") == 0 && d[4] == 2) {
        std::uint32_t at = 0;
        // The bytes go through unsigned char first. A plain char may be signed, and a byte from
        // 0x80 up would then fill the higher bits with ones.
        for (int i = 0; i < 4; ++i) at |= static_cast<std::uint32_t>(static_cast<unsigned char>(d[5 + i])) << (8 * i);
        return "audio " + std::to_string(at) + " x" + std::to_string((d.size() - 9) / 2);
    }
    if (d.size() >= 5 && d.compare(0, 4, "VNTL") == 0 && d[4] == 1) return "image " + std::to_string(d.size() - 5);
    // An unknown layout gets a text that no expectation contains, so it shows up as a mismatch
    // instead of being skipped.
    return "binary?";
}

// 480 samples at 16,000 per second are 30 ms, which is why the tests step at_ms by 30. Other
// sample counts serve to tell frames apart.
RelayCommand audio(std::uint32_t at_ms, std::size_t samples = 480) {
    return RelayCommand{RelayCommand::Audio{PcmChunk{std::vector<std::int16_t>(samples, 7), at_ms}}};
}

// The start text while no connection has been made yet. After one has been up, the relay sends
// kStartAgain, which differs in audioRecovery alone.
const std::string kStartFirst = R"({"audioRecovery":false,"echoCancellation":false,"relayOwner":"own-1","sampleRate":16000,"type":"start"})";
const std::string kStartAgain = R"({"audioRecovery":true,"echoCancellation":false,"relayOwner":"own-1","sampleRate":16000,"type":"start"})";
const std::string kPause = R"({"type":"pause"})";
const std::string kResume = R"({"type":"resume"})";

// A relay against a stand-in of its own, for tests that go through several in turn. Its log is
// captured from before the start.
struct RelayOfItsOwn {
    RelayOfItsOwn(platform::FakeClock &clock, std::optional<test::StandInRelay::Plan> plan = std::nullopt) {
        // The plan has to be in place before start_relay, because the first attempt does not wait
        // for the test.
        if (plan) standin.plan(*plan);
        auto [sender, receiver] = make_channel<RelayEvent>();
        events = std::move(receiver);
        // No owner and no callback are given, so the start text of these relays has no relayOwner
        // and differs from kStartFirst.
        handle = start_relay(relay_address(service.origin(), "/r").value(), std::nullopt, nullptr, false,
                             std::move(sender), RelayOptions{&clock});
    }

    test::StandInService service;
    test::StandInRelay &standin = service.relay("/r");
    test::CapturedLog log{{"tolva_app_lib::relay"}};
    Receiver<RelayEvent> events;
    RelayHandle handle;
};

class RelayTest : public ::testing::Test {
protected:
    void start(std::optional<std::string> owner = std::string("own-1"), bool echo_cancellation = false) {
        auto [sender, receiver] = make_channel<RelayEvent>();
        events_ = std::move(receiver);
        std::string url = relay_address(service_.origin(), "/relay/rec-1").value();
        handle_ = start_relay(
            url, std::move(owner), [this](const std::string &token) { owners_seen_.push_back(token); },
            echo_cancellation, std::move(sender), RelayOptions{&clock_});
    }

    void TearDown() override {
        // The relay thread must be gone before the clock and the stand-in are.
        handle_.commands.reset();
        for (int i = 0; i < 2000 && !relay_ended(); ++i) {
            clock_.advance(1s);
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(relay_ended());
        // The program waits on this before it exits.
        EXPECT_TRUE(wait_for_relays_to_end(5s));
    }

    // Closed means that the relay has let go of its sending end. Events still in the queue are
    // thrown away on the way there, and Empty means that it is still running.
    bool relay_ended() {
        RelayEvent ignored;
        while (true) {
            auto status = events_.try_recv(ignored);
            if (status == Receiver<RelayEvent>::Status::Closed) return true;
            if (status == Receiver<RelayEvent>::Status::Empty) return false;
        }
    }

    // Next event within a real-time limit.
    std::optional<RelayEvent> next_event(std::chrono::milliseconds limit = 5000ms) {
        RelayEvent event;
        if (events_.recv_for(event, limit) == Receiver<RelayEvent>::Status::Item) return event;
        // The result is empty after a timeout and also after the queue has closed; ends_quietly is
        // the call that tells the two apart.
        return std::nullopt;
    }

    // True when the event queue closes without another event.
    bool ends_quietly(std::chrono::milliseconds limit = 5000ms) {
        RelayEvent event;
        // An event that arrives first makes this false, and so does running out of time.
        return events_.recv_for(event, limit) == Receiver<RelayEvent>::Status::Closed;
    }

    // Connections count from 0, and a refused upgrade takes no number. In the replay test below
    // the third handshake is therefore connection 1.
    std::vector<std::string> frames_of(int connection) {
        std::vector<std::string> out;
        for (const auto &frame : standin_.frames())
            if (frame.connection == connection) out.push_back(describe(frame));
        return out;
    }

    // Audio also goes through the control call here. It waits for room in the queue, whereas
    // relay_send_audio would drop the frame and make the expected lists unreliable.
    void send(RelayCommand command) { ASSERT_TRUE(relay_send_control(handle_.commands, std::move(command), 5000ms)); }

    test::CapturedLog log_{{"tolva_app_lib::relay"}};
    test::StandInService service_;
    // A reference into service_, so it must be declared after it.
    test::StandInRelay &standin_ = service_.relay("/relay/rec-1");
    platform::FakeClock clock_;
    Receiver<RelayEvent> events_;
    RelayHandle handle_;
    std::vector<std::string> owners_seen_;
};

TEST_F(RelayTest, StreamsPausesAndFinishes) {
    start();
    ASSERT_TRUE(standin_.wait_frames(1));
    EXPECT_FALSE(wait_for_relays_to_end(10ms)) << "a live relay counts as running";
    auto handshake = standin_.handshakes().at(0);
    EXPECT_EQ(handshake.target, "/relay/rec-1?pcm_spool=1");
    // Header names are compared in lower case, since HTTP does not distinguish case. Beyond these
    // five nothing may be sent.
    for (const auto &[name, value] : handshake.headers) {
        std::string lower;
        for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(lower == "host" || lower == "upgrade" || lower == "connection" || lower == "sec-websocket-key" ||
                    lower == "sec-websocket-version")
            << "unexpected header " << name;
    }

    send(audio(0));
    send(audio(30, 3));
    send(RelayCommand{RelayCommand::SetPaused{true}});
    send(RelayCommand{RelayCommand::SetPaused{false}});
    send(RelayCommand{RelayCommand::Image{Bytes(10, 0xAB)}});
    send(audio(60));
    // The start text and the six commands above. Both audio frames sent before the pause and the
    // one after the resume go out, in the order they were queued.
    ASSERT_TRUE(standin_.wait_frames(7));

    standin_.send_text(R"({"type":"partial","text":"hel"})");
    standin_.send_text(R"({"type":"final","text":"hello","endMs":900})");
    // The length is given because the text contains zero bytes, which would otherwise end it
    // early. The rate bytes 80 3E 00 00 are 0x3E80 = 16000, and 01 02 is the payload.
    standin_.send_binary(std::string("VNTL\x03\x80\x3E\x00\x00\x01\x02", 11));
    EXPECT_EQ(next_event(), (RelayEvent{RelayEvent::Partial{"hel"}}));
    EXPECT_EQ(next_event(), (RelayEvent{RelayEvent::Final{"hello", 900}}));
    EXPECT_EQ(next_event(), (RelayEvent{RelayEvent::Audio{Bytes{1, 2}, 16000}}));

    send(RelayCommand{RelayCommand::Finish{1234}});
    ASSERT_TRUE(standin_.wait_frames(8));
    // What the service says in the last moments still reaches the session.
    standin_.send_text(R"({"type":"final","text":"bye","endMs":1000})");
    EXPECT_EQ(next_event(), (RelayEvent{RelayEvent::Final{"bye", 1000}}));
    // After finish the relay goes on reading for this long before it closes. The event above had
    // to arrive within that time, which stands still until this line.
    ASSERT_TRUE(clock_.advance_pending(kRelayFinishReadTime));
    EXPECT_TRUE(ends_quietly());
    ASSERT_TRUE(standin_.wait_frames(9));

    EXPECT_EQ(frames_of(0), (std::vector<std::string>{kStartFirst, "audio 0 x480", "audio 30 x3", kPause, kResume,
                                                      "image 10", "audio 60 x480",
                                                      R"({"clickToFinishMs":1234,"type":"finish"})", "close 1000"}));
    EXPECT_EQ(standin_.upgrades(), 1);
    // The service's HTTP side saw the upgrade on the same port.
    auto upgrades = service_.requests_to("/relay/rec-1");
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/relay/rec-1?pcm_spool=1");
}

TEST_F(RelayTest, ReconnectReplaysTheSpoolAfterStartAndPause) {
    // Plans are used up one per attempt: the first connection is dropped after the start text and
    // one audio frame, the second attempt is refused, and the third has no plan and works.
    standin_.plan({.drop_after_frames = 2});
    standin_.plan({.refuse_status = 500});
    start();
    send(audio(0));
    ASSERT_TRUE(standin_.wait_frames(2));

    // Dropped: consecutive attempts stay apart, and what arrives meanwhile is kept.
    ASSERT_TRUE(clock_.wait_for_pending(kRelayMinReconnectGap));
    send(RelayCommand{RelayCommand::SetPaused{true}});
    send(audio(30));
    // An image is not kept while there is no connection; it is missing from the replay expected
    // below.
    send(RelayCommand{RelayCommand::Image{Bytes(4, 1)}});
    send(audio(60));
    clock_.advance(kRelayMinReconnectGap);

    ASSERT_TRUE(log_.wait_for("[tolva/relay] connect failed: "));
    ASSERT_TRUE(clock_.wait_for_pending(kRelayBackoff[0]));
    send(audio(90));
    clock_.advance(kRelayBackoff[0]);

    // Two frames from the first connection, then start, pause and the three audio frames kept from
    // 30 to 90. The pause goes out ahead of the audio, although audio 30 was queued after it and
    // 90 much later.
    ASSERT_TRUE(standin_.wait_frames(2 + 5));
    send(RelayCommand{RelayCommand::SetPaused{false}});
    send(audio(120));
    send(RelayCommand{RelayCommand::Finish{}});
    ASSERT_TRUE(clock_.advance_pending(kRelayFinishReadTime));
    EXPECT_TRUE(ends_quietly());
    ASSERT_TRUE(standin_.wait_frames(2 + 9));

    EXPECT_EQ(frames_of(0), (std::vector<std::string>{kStartFirst, "audio 0 x480"}));
    EXPECT_EQ(frames_of(1), (std::vector<std::string>{kStartAgain, kPause, "audio 30 x480", "audio 60 x480",
                                                      "audio 90 x480", kResume, "audio 120 x480",
                                                      R"({"type":"finish"})", "close 1000"}));
    EXPECT_EQ(standin_.handshakes().size(), 3u);
    // Three handshakes but one failure: a connection that was up and then dropped does not count
    // as a failed connect.
    EXPECT_EQ(log_.count("connect failed"), 1u);
}

TEST_F(RelayTest, SpoolKeepsTheNewestThousandFrames) {
    standin_.plan({.drop_after_frames = 1});
    start();
    ASSERT_TRUE(clock_.wait_for_pending(kRelayMinReconnectGap));
    // Five frames more than the spool holds. The ones at 0, 30, 60, 90 and 120 ms must fall out,
    // so the replay begins with 5 * 30 = 150.
    for (std::uint32_t i = 0; i < kRelaySpoolFrames + 5; ++i) send(audio(i * 30, 1));
    // The wait takes every queued command before it ends.
    clock_.advance(kRelayMinReconnectGap);
    // One start text from each of the two connections, plus the full spool.
    ASSERT_TRUE(standin_.wait_frames(2 + kRelaySpoolFrames));
    auto replay = frames_of(1);
    ASSERT_EQ(replay.size(), 1 + kRelaySpoolFrames);
    EXPECT_EQ(replay[0], kStartAgain);
    EXPECT_EQ(replay[1], "audio 150 x1");
    EXPECT_EQ(replay.back(), "audio " + std::to_string((kRelaySpoolFrames + 4) * 30) + " x1");
}

// Five failed attempts with four growing waits between them; after the fifth the relay gives up
// and reports it as an event.
TEST_F(RelayTest, BackoffScheduleThenUnreachable) {
    for (int i = 0; i < 5; ++i) standin_.plan({.refuse_status = 500});
    start();
    for (int i = 0; i < 4; ++i) {
        // Waiting for the log line first makes sure that attempt i + 1 is over, so the pending
        // wait belongs to it and the handshake count is settled.
        ASSERT_TRUE(log_.wait_for("connect failed", i + 1));
        ASSERT_TRUE(clock_.wait_for_pending(kRelayBackoff[i])) << "wait " << i;
        EXPECT_EQ(standin_.handshakes().size(), static_cast<std::size_t>(i + 1));
        clock_.advance(kRelayBackoff[i]);
    }
    EXPECT_EQ(next_event(), (RelayEvent{RelayEvent::Ended{"unreachable"}}));
    EXPECT_TRUE(ends_quietly());
    EXPECT_EQ(standin_.handshakes().size(), 5u);
    EXPECT_EQ(log_.count("[tolva/relay] connect failed: 500 Internal Server Error"), 5u);
}

// Recovery depends on having been connected before and not on the number of attempts. The refused
// first try had no session to recover, so audioRecovery stays false.
TEST_F(RelayTest, SecondAttemptSucceedsWithoutRecovery) {
    standin_.plan({.refuse_status = 503});
    start();
    ASSERT_TRUE(clock_.advance_pending(kRelayBackoff[0]));
    ASSERT_TRUE(standin_.wait_frames(1));
    EXPECT_EQ(frames_of(0), std::vector<std::string>{kStartFirst});
    EXPECT_EQ(log_.count("connect failed"), 1u);
}

TEST_F(RelayTest, ConnectLimitCountsAsAFailedAttempt) {
    standin_.plan({.hang = true});
    start();
    ASSERT_TRUE(standin_.wait_handshakes(1));
    ASSERT_TRUE(clock_.advance_pending(kRelayConnectLimit));
    ASSERT_TRUE(log_.wait_for("[tolva/relay] connect failed: no answer within 2 s"));
    ASSERT_TRUE(clock_.advance_pending(kRelayBackoff[0]));
    ASSERT_TRUE(standin_.wait_frames(1));
    EXPECT_EQ(frames_of(0), std::vector<std::string>{kStartFirst});
}

// 404 and 410 are final: the relay reports recording_not_recording after a single handshake, with
// no wait. A 500 or 503 is tried again instead, as the tests around this one show.
TEST_F(RelayTest, RefusedUpgradeEndsAtOnce) {
    for (unsigned status : {404u, 410u}) {
        RelayOfItsOwn own(clock_, test::StandInRelay::Plan{.refuse_status = status});
        auto &[service, standin, log, receiver, handle] = own;
        RelayEvent event;
        ASSERT_EQ(receiver.recv_for(event, 5000ms), Receiver<RelayEvent>::Status::Item);
        EXPECT_EQ(event, (RelayEvent{RelayEvent::Ended{"recording_not_recording"}}));
        EXPECT_EQ(receiver.recv_for(event, 5000ms), Receiver<RelayEvent>::Status::Closed);
        EXPECT_EQ(standin.handshakes().size(), 1u);
        EXPECT_EQ(log.count(status == 404 ? "[tolva/relay] upgrade refused: 404 Not Found"
                                          : "[tolva/relay] upgrade refused: 410 Gone"),
                  1u);
    }
    // The fixture's own relay never started.
    auto [sender, receiver] = make_channel<RelayEvent>();
    // TearDown waits for this queue to close. The sender is a local variable and goes away with
    // the test body, so the wait ends at once.
    events_ = std::move(receiver);
}

// These codes end the relay with the service's reason passed on word for word, even when it is
// empty. The codes 1001 and 4000 lead to a reconnect instead, in a later test.
TEST_F(RelayTest, CloseCodesThatEndTheRelay) {
    struct Case {
        std::uint16_t code;
        const char *reason;
    } cases[] = {{1000, "superseded"}, {1008, ""}, {4001, "owner changed"}};
    for (const auto &c : cases) {
        RelayOfItsOwn own(clock_);
        auto &[service, standin, log, receiver, handle] = own;
        ASSERT_TRUE(standin.wait_frames(1));
        standin.close(c.code, c.reason);
        RelayEvent event;
        ASSERT_EQ(receiver.recv_for(event, 5000ms), Receiver<RelayEvent>::Status::Item) << c.code;
        EXPECT_EQ(event, (RelayEvent{RelayEvent::Ended{c.reason}})) << c.code;
        EXPECT_EQ(receiver.recv_for(event, 5000ms), Receiver<RelayEvent>::Status::Closed) << c.code;
        EXPECT_EQ(standin.handshakes().size(), 1u) << c.code;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, spdlog::level::info);
        // With an empty reason the line still ends in a space after the code, as for 1008.
        EXPECT_EQ(lines[0].text, "[tolva/relay] closed by server: " + std::to_string(c.code) + " " + c.reason);
    }
    auto [sender, receiver] = make_channel<RelayEvent>();
    events_ = std::move(receiver);
}

// While audio streams, a close with a reason makes the next write fail before the reader reports
// the close: the reason must still end the relay rather than a reconnect taking it over.
TEST_F(RelayTest, CloseWithAReasonWhileAudioStreamsEndsTheRelay) {
    // Whether the write or the close is noticed first is a race, so one pass proves little;
    // several rounds give both orders a chance.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        RelayOfItsOwn own(clock_);
        auto &[service, standin, log, receiver, handle] = own;
        ASSERT_TRUE(standin.wait_frames(1));
        std::atomic<bool> streaming = true;
        std::jthread audio_source([&] {
            // There is no pause in this loop, to keep writes in flight all the time. That works
            // because relay_send_audio drops a frame when the queue is full and does not block.
            for (std::uint32_t at = 0; streaming.load(); at += 30) relay_send_audio(handle.commands, audio(at));
        });
        // This uses EXPECT and not ASSERT: leaving here would run the jthread's destructor, which
        // joins a loop that ends when streaming turns false, and the test would hang.
        EXPECT_TRUE(standin.wait_frames(50));
        standin.close(1000, "superseded");
        RelayEvent event;
        auto status = receiver.recv_for(event, 5000ms);
        streaming = false;
        // The thread is stopped and joined before the ASSERT below, for the same reason, and
        // before handle.commands is reset, because the thread uses it.
        audio_source.join();
        ASSERT_EQ(status, Receiver<RelayEvent>::Status::Item);
        EXPECT_EQ(event, (RelayEvent{RelayEvent::Ended{"superseded"}}));
        handle.commands.reset();
        EXPECT_EQ(receiver.recv_for(event, 5000ms), Receiver<RelayEvent>::Status::Closed);
        EXPECT_EQ(standin.handshakes().size(), 1u);
    }
    auto [sender, receiver] = make_channel<RelayEvent>();
    events_ = std::move(receiver);
}

TEST_F(RelayTest, OtherClosesReconnectWithRecoveryAndTheNewOwner) {
    start();
    ASSERT_TRUE(standin_.wait_frames(1));
    // The new token arrives ahead of the close, so both later start texts must carry own-2
    // although the relay was started with own-1.
    standin_.send_text(R"({"type":"relay-owner","token":"own-2"})");
    standin_.close(1001, "going away");
    ASSERT_TRUE(clock_.advance_pending(kRelayMinReconnectGap));
    ASSERT_TRUE(standin_.wait_frames(2));
    standin_.close(4000, "");
    ASSERT_TRUE(clock_.advance_pending(kRelayMinReconnectGap));
    ASSERT_TRUE(standin_.wait_frames(3));
    const std::string start_own2 =
        R"({"audioRecovery":true,"echoCancellation":false,"relayOwner":"own-2","sampleRate":16000,"type":"start"})";
    EXPECT_EQ(frames_of(0), (std::vector<std::string>{kStartFirst}));
    EXPECT_EQ(frames_of(1), (std::vector<std::string>{start_own2}));
    EXPECT_EQ(frames_of(2), (std::vector<std::string>{start_own2}));
    EXPECT_EQ(owners_seen_, std::vector<std::string>{"own-2"});
    EXPECT_EQ(handle_.owner->current(), "own-2");
    // The session is told nothing about a reconnect: neither the two closes nor the change of
    // owner puts an event in its queue.
    EXPECT_FALSE(events_.ready());
}

// Here each handshake succeeds and the connection dies right after, so the failure backoff does
// not apply and the minimum gap is what keeps attempts apart.
TEST_F(RelayTest, DropsAtOnceAreNotReconnectedInATightLoop) {
    for (int i = 0; i < 3; ++i) standin_.plan({.drop_at_once = true});
    start();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(standin_.wait_handshakes(i));
        ASSERT_TRUE(clock_.wait_for_pending(kRelayMinReconnectGap));
        // Time stands still: no further attempt happens.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(standin_.handshakes().size(), static_cast<std::size_t>(i));
        clock_.advance(kRelayMinReconnectGap);
    }
    ASSERT_TRUE(standin_.wait_frames(1));
    // Three dropped connections and the one that stays; none of them is logged as a failed
    // connect.
    EXPECT_EQ(standin_.handshakes().size(), 4u);
    EXPECT_EQ(log_.count("connect failed"), 0u);
}

TEST_F(RelayTest, LongConnectionsReconnectAtOnce) {
    start();
    ASSERT_TRUE(standin_.wait_frames(1));
    // Once an answer came back, "start" is done and time may pass.
    standin_.send_text(R"({"type":"partial","text":"x"})");
    ASSERT_TRUE(next_event());
    // The minimum gap counts from an earlier point than the drop. After 10 s it has long passed,
    // so the next attempt comes without the clock being moved again.
    clock_.advance(10s);
    standin_.drop();
    ASSERT_TRUE(standin_.wait_frames(2));
    EXPECT_EQ(frames_of(1), std::vector<std::string>{kStartAgain});
}

// Unlike Finish, Stop sends no finish text and has no read time: the queue closes without the
// clock being advanced.
TEST_F(RelayTest, StopClosesWithoutFinish) {
    start();
    ASSERT_TRUE(standin_.wait_frames(1));
    send(RelayCommand{RelayCommand::Stop{}});
    EXPECT_TRUE(ends_quietly());
    ASSERT_TRUE(standin_.wait_frames(2));
    EXPECT_EQ(frames_of(0), (std::vector<std::string>{kStartFirst, "close 1000"}));
}

TEST_F(RelayTest, ClosedQueueFinishesWhileConnected) {
    start();
    ASSERT_TRUE(standin_.wait_frames(1));
    // Letting go of the queue is treated as a Finish without a click time, including the read time
    // before the close.
    handle_.commands.reset();
    ASSERT_TRUE(clock_.advance_pending(kRelayFinishReadTime));
    EXPECT_TRUE(ends_quietly());
    ASSERT_TRUE(standin_.wait_frames(3));
    EXPECT_EQ(frames_of(0), (std::vector<std::string>{kStartFirst, R"({"type":"finish"})", "close 1000"}));
}

// During a backoff both ways out must take effect while the clock stands still. The event queue
// closes without an Ended event, and no second handshake is made.
TEST_F(RelayTest, StopOrClosedQueueWhileWaitingEndsAtOnce) {
    for (bool stop : {true, false}) {
        RelayOfItsOwn own(clock_, test::StandInRelay::Plan{.refuse_status = 500});
        auto &[service, standin, log, receiver, handle] = own;
        ASSERT_TRUE(clock_.wait_for_pending(kRelayBackoff[0]));
        if (stop)
            ASSERT_TRUE(relay_send_control(handle.commands, RelayCommand{RelayCommand::Stop{}}));
        else
            handle.commands.reset();
        RelayEvent event;
        EXPECT_EQ(receiver.recv_for(event, 5000ms), Receiver<RelayEvent>::Status::Closed);
        EXPECT_EQ(standin.handshakes().size(), 1u);
    }
    auto [sender, receiver] = make_channel<RelayEvent>();
    events_ = std::move(receiver);
}

TEST_F(RelayTest, FinishWhileWaitingGoesOutAfterTheNextConnection) {
    standin_.plan({.refuse_status = 500});
    start();
    ASSERT_TRUE(clock_.wait_for_pending(kRelayBackoff[0]));
    // Both commands arrive during the backoff. The audio is kept and goes out before the finish
    // text, so the last words are not lost.
    send(audio(0));
    send(RelayCommand{RelayCommand::Finish{77}});
    clock_.advance(kRelayBackoff[0]);
    ASSERT_TRUE(standin_.wait_frames(3));
    ASSERT_TRUE(clock_.advance_pending(kRelayFinishReadTime));
    EXPECT_TRUE(ends_quietly());
    ASSERT_TRUE(standin_.wait_frames(4));
    EXPECT_EQ(frames_of(0), (std::vector<std::string>{kStartFirst, "audio 0 x480",
                                                      R"({"clickToFinishMs":77,"type":"finish"})", "close 1000"}));
}

// Without the Finish there would be three more waits after this one. With it the second refusal is
// the last, and the relay reports unreachable without having sent a frame.
TEST_F(RelayTest, FinishWhileWaitingAllowsOneMoreAttemptOnly) {
    standin_.plan({.refuse_status = 500});
    standin_.plan({.refuse_status = 500});
    start();
    ASSERT_TRUE(clock_.wait_for_pending(kRelayBackoff[0]));
    send(RelayCommand{RelayCommand::Finish{}});
    clock_.advance(kRelayBackoff[0]);
    EXPECT_EQ(next_event(), (RelayEvent{RelayEvent::Ended{"unreachable"}}));
    EXPECT_TRUE(ends_quietly());
    EXPECT_EQ(standin_.handshakes().size(), 2u);
    EXPECT_TRUE(standin_.frames().empty());
}

// Uses the queue alone, with no relay reading from it, so it fills up and stays full until the
// test takes something out.
TEST(RelayQueue, FullQueueDropsNewAudioAndControlWaitsForRoom) {
    test::CapturedLog log({"tolva_app_lib::relay"});
    auto [sender, receiver] = make_channel<RelayCommand>(kRelayCommandCapacity);
    for (std::uint32_t i = 0; i < kRelayCommandCapacity; ++i) relay_send_audio(sender, audio(i));
    relay_send_audio(sender, audio(9999));
    relay_send_audio(sender, RelayCommand{RelayCommand::Image{Bytes(3)}});
    auto lines = log.lines();
    // Two things were dropped, an audio frame and an image, but one line is logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::debug);
    EXPECT_EQ(lines[0].text, "[tolva/relay] audio queue full; frame dropped");

    // With no room, the control call gives up after its limit and returns false; the command is
    // not in the queue afterwards, so the retry below does not double it.
    EXPECT_FALSE(relay_send_control(sender, RelayCommand{RelayCommand::Finish{}}, 20ms));
    // Removes the oldest entry, audio 0, after a short delay. The control call is meant to be
    // waiting by then, and gets the freed place.
    std::thread taker([&receiver] {
        std::this_thread::sleep_for(20ms);
        RelayCommand first;
        receiver.try_recv(first);
    });
    EXPECT_TRUE(relay_send_control(sender, RelayCommand{RelayCommand::Finish{}}, 5000ms));
    taker.join();

    // The old audio stays, in order; the control command comes last.
    RelayCommand command;
    // Starts at 1 because the helper thread took audio 0. The remaining frames run to
    // kRelayCommandCapacity - 1, so the counter ends at the capacity; had 9999 got in, the
    // sequence would break.
    std::uint32_t expected = 1;
    while (receiver.try_recv(command) == Receiver<RelayCommand>::Status::Item) {
        if (auto *a = std::get_if<RelayCommand::Audio>(&command.value)) EXPECT_EQ(a->chunk.at_ms, expected++);
        else EXPECT_TRUE(std::holds_alternative<RelayCommand::Finish>(command.value));
    }
    EXPECT_EQ(expected, kRelayCommandCapacity);

    receiver.close();
    // With the receiving end closed, audio vanishes without a log line, since the queue is not
    // full but gone, and control reports false.
    relay_send_audio(sender, audio(1));
    EXPECT_FALSE(relay_send_control(sender, RelayCommand{RelayCommand::Stop{}}));
    EXPECT_EQ(log.lines().size(), 1u);
}

} // namespace
} // namespace tolva
