/*
 * Pins down the relay's wire format in both directions, without a connection. Outgoing addresses,
 * binary frames and JSON texts are compared literally. Incoming texts go through parse, which
 * feeds them to handle_relay_message with one note list and one owner slot, so a message sees what
 * earlier ones changed. The events it sends pass through a channel, and drain collects them
 * afterwards. Malformed input is expected to give either no event or a default value, and the
 * tables show which applies to which field.
 */
#include "recording/relay_protocol.h"

#include "captured_log.h"

#include <gtest/gtest.h>

namespace tolva {
namespace {

// Takes what is there without waiting and stops on an empty or a closed channel alike. That is
// enough here, because the messages were handled on this same thread before the call.
std::vector<RelayEvent> drain(Receiver<RelayEvent> &receiver) {
    std::vector<RelayEvent> out;
    RelayEvent event;
    while (receiver.try_recv(event) == Receiver<RelayEvent>::Status::Item) out.push_back(event);
    return out;
}

// Events are what the session would receive; notes is the parser's own running list, which later
// card messages change in place.
struct Parsed {
    std::vector<RelayEvent> events;
    std::vector<LiveNote> notes;
};

// Runs a sequence of text messages through one parser state.
Parsed parse(const std::vector<std::string> &messages, RelayOwnerSlot *slot = nullptr) {
    auto [sender, receiver] = make_channel<RelayEvent>();
    // Stands in when the caller does not care about the owner. With a slot passed in, the changes
    // stay visible to the test after the call.
    RelayOwnerSlot local;
    Parsed parsed;
    for (const auto &message : messages) handle_relay_message(message, sender, parsed.notes, slot ? *slot : local);
    parsed.events = drain(receiver);
    return parsed;
}

TEST(RelayAddress, SchemesAndPaths) {
    struct Case {
        const char *origin, *path, *expected;
    } cases[] = {
        {"https://tolva.example", "/ws/audio/abc", "wss://tolva.example/ws/audio/abc"},
        {"http://127.0.0.1:8080", "/relay/x", "ws://127.0.0.1:8080/relay/x"},
        {"tolva.example", "/relay", "tolva.example/relay"},
        {"HTTPS://tolva.example", "/r", "HTTPS://tolva.example/r"},
        {"https://tolva.example", "/r?session=1", "wss://tolva.example/r?session=1"},
    };
    for (const auto &c : cases) {
        auto address = relay_address(c.origin, c.path);
        ASSERT_TRUE(address.has_value()) << c.origin << c.path;
        EXPECT_EQ(*address, c.expected);
    }
}

// The path is joined directly to the origin, so it must begin with a slash, and with one alone.
// Otherwise ".evil.example" would give tolva.example.evil.example as host, and
// "@evil.example/relay" would turn the real host into the user part of the address.
TEST(RelayAddress, RefusesPathsThatWouldChangeTheHost) {
    for (const char *path : {"", "relay", "//evil.example/relay", "@evil.example/relay", ".evil.example"}) {
        auto address = relay_address("https://tolva.example", path);
        ASSERT_FALSE(address.has_value()) << path;
        EXPECT_EQ(address.error(), "The service gave an unusable relay address.");
    }
}

// The flag starts a query with ? when the address has none and continues an existing one with &.
// Using ? twice would make it part of the session value.
TEST(RelayAddress, SpoolFlagJoinsAnExistingQuery) {
    EXPECT_EQ(relay_attempt_address("ws://127.0.0.1:9/relay"), "ws://127.0.0.1:9/relay?pcm_spool=1");
    EXPECT_EQ(relay_attempt_address("wss://h/relay?session=1"), "wss://h/relay?session=1&pcm_spool=1");
}

// The header is nine bytes: four of magic, the kind 2, then the time in ms with the low byte
// first, so 0x01020304 is sent as 04 03 02 01. Samples follow, also low byte first, so -32768 is
// 00 80.
TEST(RelayFrames, AudioFrameLayout) {
    Bytes frame = encode_relay_pcm({1, -1, 32767, -32768}, 0x01020304);
    Bytes expected = {'V', 'N', 'T', 'L', 2, 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80};
    EXPECT_EQ(frame, expected);
    // 9 bytes of header + 480 samples of 2 bytes = 969.
    EXPECT_EQ(encode_relay_pcm(std::vector<std::int16_t>(480), 0).size(), 969u);
}

// An image frame has kind 1 and no time, so the image bytes begin right after five bytes rather
// than nine.
TEST(RelayFrames, ImageFrameLayout) {
    Bytes frame = encode_relay_image({0xFF, 0xD8, 0xFF});
    Bytes expected = {'V', 'N', 'T', 'L', 1, 0xFF, 0xD8, 0xFF};
    EXPECT_EQ(frame, expected);
}

// Builds a frame in the service's direction: magic, kind, sample rate with the low byte first,
// then payload bytes counting up from 1 so that a shifted cut would show. The last two arguments
// exist to spoil the kind or the magic.
Bytes service_audio(std::uint32_t rate, std::size_t payload, std::uint8_t kind = 3, char first = 'V') {
    Bytes frame = {static_cast<std::uint8_t>(first), 'N', 'T', 'L', kind};
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
    for (std::size_t i = 0; i < payload; ++i) frame.push_back(static_cast<std::uint8_t>(i + 1));
    return frame;
}

// A frame counts when the magic and kind 3 match, at least one byte follows the nine-byte header,
// and the rate lies in 8000..96000 with both ends included. An odd payload is accepted: one byte
// passes through as it came. A refused frame gives no event, not even an error.
TEST(RelayFrames, IncomingAudioChecks) {
    struct Case {
        const char *what;
        Bytes frame;
        bool accepted;
    } cases[] = {
        {"header only (9 bytes)", service_audio(16000, 0), false},
        {"one byte at 8000", service_audio(8000, 1), true},
        {"rate 96000", service_audio(96000, 4), true},
        {"rate 7999", service_audio(7999, 4), false},
        {"rate 96001", service_audio(96001, 4), false},
        {"kind 2", service_audio(16000, 4, 2), false},
        {"bad magic", service_audio(16000, 4, 3, 'X'), false},
        {"short", Bytes{'V', 'N', 'T'}, false},
    };
    for (const auto &c : cases) {
        auto [sender, receiver] = make_channel<RelayEvent>();
        decode_relay_audio(c.frame, sender);
        auto events = drain(receiver);
        ASSERT_EQ(events.size(), c.accepted ? 1u : 0u) << c.what;
        if (!c.accepted) continue;
        auto &audio = std::get<RelayEvent::Audio>(events[0].value);
        EXPECT_EQ(audio.pcm, Bytes(c.frame.begin() + 9, c.frame.end())) << c.what;
        // The expected rate is read back from the frame's own bytes 5 to 8, low byte first, so the
        // table does not have to repeat it.
        std::uint32_t rate = c.frame[5] | c.frame[6] << 8 | c.frame[7] << 16 | c.frame[8] << 24;
        EXPECT_EQ(audio.sample_rate, rate) << c.what;
    }
}

// The texts are compared as whole strings, so the alphabetical order of the keys is part of the
// check. A missing owner or click time leaves its key out instead of sending null.
TEST(RelayMessages, OutgoingTexts) {
    EXPECT_EQ(build_start_message(false, false, std::nullopt),
              R"({"audioRecovery":false,"echoCancellation":false,"sampleRate":16000,"type":"start"})");
    EXPECT_EQ(build_start_message(true, true, std::string("own-1")),
              R"({"audioRecovery":true,"echoCancellation":true,"relayOwner":"own-1","sampleRate":16000,"type":"start"})");
    EXPECT_EQ(build_pause_message(true), R"({"type":"pause"})");
    EXPECT_EQ(build_pause_message(false), R"({"type":"resume"})");
    EXPECT_EQ(build_finish_message(std::nullopt), R"({"type":"finish"})");
    // The largest 64-bit value must keep each digit. Had it passed through a double on the way, it
    // would have been rounded.
    EXPECT_EQ(build_finish_message(18446744073709551615ull), R"({"clickToFinishMs":18446744073709551615,"type":"finish"})");
}

// A final without usable text is dropped, while a partial without text still gives an event with
// an empty string. An endMs that is missing, negative or fractional becomes 0 and does not cost
// the final. Invalid JSON, a JSON array and a type that is no known string are ignored.
TEST(RelayMessages, TranscriptMessages) {
    struct Case {
        const char *message;
        std::vector<RelayEvent> expected;
    } cases[] = {
        {R"({"type":"final","text":"hello","endMs":1500})", {{RelayEvent::Final{"hello", 1500}}}},
        {R"({"type":"final","text":"hello"})", {{RelayEvent::Final{"hello", 0}}}},
        {R"({"type":"final","text":"hello","endMs":-3})", {{RelayEvent::Final{"hello", 0}}}},
        {R"({"type":"final","text":"hello","endMs":2.5})", {{RelayEvent::Final{"hello", 0}}}},
        {R"({"type":"final","text":""})", {}},
        {R"({"type":"final"})", {}},
        {R"({"type":"final","text":7})", {}},
        {R"({"type":"partial","text":"hel"})", {{RelayEvent::Partial{"hel"}}}},
        {R"({"type":"partial"})", {{RelayEvent::Partial{""}}}},
        {R"({"type":"partial","text":false})", {{RelayEvent::Partial{""}}}},
        {R"(not json)", {}},
        {R"(["final"])", {}},
        {R"({"type":1,"text":"x"})", {}},
        {R"({"text":"x"})", {}},
        {R"({"type":"unknown","text":"x"})", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(parse({c.message}).events, c.expected) << c.message;
}

TEST(RelayMessages, ErrorIsLoggedOnly) {
    test::CapturedLog log({"tolva_app_lib::relay"});
    const std::string message = R"({"type":"error","message":"quota"})";
    EXPECT_TRUE(parse({message}).events.empty());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    // The log line holds the entire message as received, not just its inner "message" field.
    EXPECT_EQ(lines[0].text, "[tolva/relay] " + message);
}

// Three messages arrive, but just the first has a string token. The other two must neither clear
// the owner nor trigger the callback, so one call is seen.
TEST(RelayMessages, RelayOwnerReplacesTokenAndCallsBack) {
    RelayOwnerSlot slot;
    slot.owner = "old";
    std::vector<std::string> seen;
    slot.on_owner_changed = [&](const std::string &token) { seen.push_back(token); };
    auto parsed = parse({R"({"type":"relay-owner","token":"new"})", R"({"type":"relay-owner"})",
                         R"({"type":"relay-owner","token":5})"},
                        &slot);
    EXPECT_TRUE(parsed.events.empty());
    EXPECT_EQ(slot.current(), "new");
    EXPECT_EQ(seen, std::vector<std::string>{"new"});
}

TEST(RelayMessages, RelayOwnerStillUpdatesWhenTheSessionIsGone) {
    auto [sender, receiver] = make_channel<RelayEvent>();
    // The channel is closed before anything is handled, so sending the notes event fails. The
    // owner and the note list are the parser's own state and have to be updated all the same.
    receiver.close();
    RelayOwnerSlot slot;
    std::vector<LiveNote> notes;
    handle_relay_message(R"({"type":"relay-owner","token":"t2"})", sender, notes, slot);
    handle_relay_message(R"({"type":"card","op":"add","task":{"id":"a","title":"A"}})", sender, notes, slot);
    EXPECT_EQ(slot.current(), "t2");
    EXPECT_EQ(notes.size(), 1u);
}

// A card message sends the complete list and not a difference, so the last event alone shows the
// final state. It needs at least one event to look at.
std::vector<LiveNote> last_notes(const Parsed &parsed) {
    EXPECT_FALSE(parsed.events.empty());
    return std::get<RelayEvent::Notes>(parsed.events.back().value).notes;
}

// The list is sorted by ordinal after each change: 5 then 3 arrive and come out as 3, 5. An update
// replaces title and ordinal, so moving "a" from 5 to 1 also moves it to the front.
TEST(LiveNotes, OrderingUpdateAndRemove) {
    const std::string add5 = R"({"type":"card","op":"add","task":{"id":"a","title":"First","ordinal":5}})";
    const std::string add3 = R"({"type":"card","op":"add","task":{"id":"b","title":"Second","ordinal":3}})";
    auto parsed = parse({add5, add3});
    EXPECT_EQ(last_notes(parsed), (std::vector<LiveNote>{{"b", "Second", 3}, {"a", "First", 5}}));

    const std::string update = R"({"type":"card","op":"update","task":{"id":"a","title":"First!","ordinal":1}})";
    parsed = parse({add5, add3, update});
    EXPECT_EQ(last_notes(parsed), (std::vector<LiveNote>{{"a", "First!", 1}, {"b", "Second", 3}}));

    const std::string remove_absent = R"({"type":"card","op":"remove","task":{"id":"zz"}})";
    parsed = parse({add5, add3, remove_absent});
    // Removing an unknown id changes nothing but still sends the list, hence three events for
    // three messages.
    ASSERT_EQ(parsed.events.size(), 3u);
    EXPECT_EQ(last_notes(parsed), (std::vector<LiveNote>{{"b", "Second", 3}, {"a", "First", 5}}));

    const std::string remove_b = R"({"type":"card","op":"remove","task":{"id":"b"}})";
    EXPECT_EQ(last_notes(parse({add5, add3, remove_b})), (std::vector<LiveNote>{{"a", "First", 5}}));
}

// Sorting has to be stable. The notes x, y and w share ordinal 2 and keep their order of arrival,
// while z with 1 goes ahead of them.
TEST(LiveNotes, EqualOrdinalsKeepTheirOrderAndRemoveTakesEveryMatch) {
    auto parsed = parse({
        R"({"type":"card","op":"add","task":{"id":"x","title":"X","ordinal":2}})",
        R"({"type":"card","op":"add","task":{"id":"y","title":"Y","ordinal":2}})",
        R"({"type":"card","op":"add","task":{"id":"z","title":"Z","ordinal":1}})",
        R"({"type":"card","op":"add","task":{"id":"w","title":"W","ordinal":2}})",
    });
    EXPECT_EQ(last_notes(parsed),
              (std::vector<LiveNote>{{"z", "Z", 1}, {"x", "X", 2}, {"y", "Y", 2}, {"w", "W", 2}}));

    // Notes without an id share the empty id: an update hits the first, a remove all of them.
    parsed = parse({
        R"({"type":"card","op":"add","task":"loose"})",
        R"({"type":"card","op":"add","task":{"id":"k","title":"K","ordinal":9}})",
    });
    // A task that is a plain string still adds a note, with empty id and title and ordinal 0,
    // which places it before the 9.
    EXPECT_EQ(last_notes(parsed), (std::vector<LiveNote>{{"", "", 0}, {"k", "K", 9}}));
    parsed = parse({
        R"({"type":"card","op":"add","task":{"title":"one"}})",
        R"({"type":"card","op":"update","task":{"title":"two"}})",
        R"({"type":"card","op":"remove","task":{}})",
    });
    // The note "one" has the empty id, the update turns it into "two", and the remove without an
    // id matches that same empty id, which leaves nothing.
    EXPECT_TRUE(last_notes(parsed).empty());
}

// A title is trimmed of Unicode spaces as well as ASCII ones. If nothing remains, or it is no
// string, kind takes its place and is used untrimmed, as " spaced " shows. If that is no string
// either, the title is empty. An ordinal that is negative or not a number becomes 0.
TEST(LiveNotes, Titles) {
    struct Case {
        const char *task, *title;
        std::uint64_t ordinal;
    } cases[] = {
        {R"({"id":"a","title":"  Plan  ","ordinal":4})", "Plan", 4},
        {R"({"id":"a","title":"   ","kind":"todo"})", "todo", 0},
        {R"({"id":"a","title":"\u00a0\u2003Hi\u3000\n","kind":"todo"})", "Hi", 0},
        {R"({"id":"a","kind":" spaced "})", " spaced ", 0},
        {R"({"id":"a","title":5,"kind":6})", "", 0},
        {R"({"id":"a","title":"T","ordinal":-1})", "T", 0},
        {R"({"id":"a","title":"T","ordinal":"7"})", "T", 0},
        {R"({"id":"a","title":"Caf\u00e9 \u2028"})", "Caf\xC3\xA9", 0},
    };
    for (const auto &c : cases) {
        auto message = std::string(R"({"type":"card","op":"add","task":)") + c.task + "}";
        auto notes = last_notes(parse({message}));
        ASSERT_EQ(notes.size(), 1u) << c.task;
        EXPECT_EQ(notes[0].title, c.title) << c.task;
        EXPECT_EQ(notes[0].ordinal, c.ordinal) << c.task;
    }
}

// An add without a task, a card without an op and an unknown op leave the list as it was, yet each
// sends it again. This differs from an add whose task merely has the wrong type, which does create
// a note.
TEST(LiveNotes, CardsThatChangeNothingStillSendTheList) {
    const std::string add = R"({"type":"card","op":"add","task":{"id":"a","title":"A"}})";
    for (const char *other : {R"({"type":"card","op":"add"})", R"({"type":"card","task":{"id":"a"}})",
                              R"({"type":"card","op":"rename","task":{"id":"a"}})"}) {
        auto parsed = parse({add, other});
        ASSERT_EQ(parsed.events.size(), 2u) << other;
        EXPECT_EQ(last_notes(parsed), (std::vector<LiveNote>{{"a", "A", 0}})) << other;
    }
}

// Values that choose a case are strict: an unknown status, source kind, role or tool op drops the
// message, and so does a turn without seq. Descriptive fields are lenient: a bad title becomes "",
// an empty url becomes no url, and a negative turnSeq becomes 0. The interrupted field counts when
// it is JSON true, so "yes" means false. A tool accepts window and url here but not search,
// although search is a valid source kind.
TEST(JamMessages, Table) {
    using J = JamEvent;
    // Wraps one jam event as the one-element list that parse is expected to give.
    auto jam = [](J event) { return std::vector<RelayEvent>{{RelayEvent::Jam{std::move(event)}}}; };
    struct Case {
        const char *message;
        std::vector<RelayEvent> expected;
    } cases[] = {
        {R"({"type":"jam.status","status":"thinking"})", jam({J::Status{JamStatus::Thinking}})},
        {R"({"type":"jam.status","status":"unavailable"})", jam({J::Status{JamStatus::Unavailable}})},
        {R"({"type":"jam.status","status":"sleeping"})", {}},
        {R"({"type":"jam.source","kind":"search","title":"Q","turnSeq":4})",
         jam({J::Source{"Q", std::nullopt, SourceKind::Search, 4}})},
        {R"({"type":"jam.source","kind":"url","url":"","turnSeq":-1})",
         jam({J::Source{"", std::nullopt, SourceKind::Url, 0}})},
        {R"({"type":"jam.source","kind":"file","url":"https://x/y","title":3})",
         jam({J::Source{"", std::string("https://x/y"), SourceKind::File, 0}})},
        {R"({"type":"jam.source","kind":"book"})", {}},
        {R"({"type":"jam.audio","op":"start"})", jam({J::AudioStart{}})},
        {R"({"type":"jam.audio","op":"end","interrupted":true})", jam({J::AudioEnd{true}})},
        {R"({"type":"jam.audio","op":"end","interrupted":"yes"})", jam({J::AudioEnd{false}})},
        {R"({"type":"jam.audio"})", {}},
        {R"({"type":"jam.turn","role":"user","seq":2,"text":"hi","final":true})",
         jam({J::Turn{TurnRole::User, 2, "hi", true}})},
        {R"({"type":"jam.turn","role":"model","seq":3})", jam({J::Turn{TurnRole::Model, 3, "", false}})},
        {R"({"type":"jam.turn","role":"model","text":"x"})", {}},
        {R"({"type":"jam.turn","role":"system","seq":1})", {}},
        {R"({"type":"jam.tool","op":"start","kind":"window"})", jam({J::Tool{SourceKind::Window, std::nullopt}})},
        {R"({"type":"jam.tool","op":"start","kind":"url","url":"https://a"})",
         jam({J::Tool{SourceKind::Url, std::string("https://a")}})},
        {R"({"type":"jam.tool","op":"start","kind":"search"})", {}},
        {R"({"type":"jam.tool","op":"stop","kind":"url"})", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(parse({c.message}).events, c.expected) << c.message;
}

TEST(RelayMessages, TrimKeepsMalformedBytes) {
    EXPECT_EQ(trim_unicode_space(" \xFF "), "\xFF");
    // These two bytes could begin a three-byte space such as U+2003, but the third is missing.
    // They must stay, and the decoder must not read past the end to find it.
    EXPECT_EQ(trim_unicode_space("\xE2\x80"), "\xE2\x80");
    EXPECT_EQ(trim_unicode_space(" \t\n"), "");
}

} // namespace
} // namespace tolva
