// The Snapshot's two JSON forms: exact text form, byte-sorted value form, and the golden files the
// pages are written against.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "state/snapshot.h"
#include "temp_dir.h"

namespace tolva {
namespace {

// A snapshot in the middle of a recording, with values in most areas and texts that need care:
// quotes, a line break and a non-ASCII letter. It must match snapshot_busy.json, and the reset,
// key order and clone tests also start from it and check some of its values, such as the note
// title and cap_ms. Change a value here only together with those.
Snapshot busy_recording() {
    Snapshot s;
    s.phase = Phase::Recording;
    s.started_at = 1700000000123ULL;
    s.cap_ms = 3600000;
    s.recording_id = "AbC-dEf_1234";
    s.url = "https://tolva.test/r/AbC-dEf_1234";
    s.live_notes = {{"n1", "Open the \"Q3\" plan"}};
    s.account = Account{"ada@example.com", "Ada"};
    s.accounts_enabled = true;
    s.server = "https://tolva.test";
    s.mics = {{"Built-in Microphone", true}, {"USB Mic", false}};
    s.mic = "USB Mic";
    s.screen_permission = true;
    s.mic_permission = kMicGranted;
    s.can_relaunch = true;
    s.open_at_login = true;
    s.dictation.model = ModelState::downloading(42.5);
    s.dictation.recent = {{"hello world", 1700000000000ULL, 1500}};
    s.settings.custom_words = {"Tolva", "naïve"};
    s.settings.version = "0.1.12";
    s.meeting.turns = {{7, "mine", "line\nbreak", {"a"}}};
    s.jam.attachments.items = {{"att1", "/home/ada/doc.pdf", 120, 4096, "/home/ada"}};
    s.jam.attachments.total_words = 120;
    s.onboarding.rows = {{"microphone", true}, {"accessibility", true}};
    s.sign_out.note = "Uploads will finish after you sign in again";
    s.placement.island = "top-right";
    return s;
}

// Only the server is set, so the golden text records the default of each other field. Changing a
// default in Snapshot shows up here first.
TEST(SnapshotText, InitialStateIsTheGoldenText) {
    Snapshot s;
    s.server = "https://tolva.test";
    EXPECT_EQ(serialize_snapshot(s), test::read_file(TOLVA_TEST_SOURCE_DIR "/desktop/state/golden/snapshot_initial.json"));
}

// Compares raw text and not parsed values, so key order, number form and escaping all count.
TEST(SnapshotText, BusyStateIsTheGoldenText) {
    EXPECT_EQ(serialize_snapshot(busy_recording()),
              test::read_file(TOLVA_TEST_SOURCE_DIR "/desktop/state/golden/snapshot_busy.json"));
}

// The ordered form keeps keys in the order they were added, which is the order of the text form.
// The value form sorts them and could not show a key that had moved.
TEST(SnapshotText, TopLevelKeysInDeclaredOrder) {
    auto value = snapshot_to_ordered(Snapshot{});
    std::vector<std::string> keys;
    for (const auto &[k, v] : value.items()) keys.push_back(k);
    const std::vector<std::string> expected = {
        "phase", "countdown", "startedAt", "paused", "pausedAt", "capMs", "recordingId", "url", "copied",
        "liveNotes", "error", "account", "accountsEnabled", "signingIn", "server", "mics", "mic",
        "screenPermission", "micPermission", "screenRequested", "relaunchDue", "canRelaunch", "permissionApp",
        "openAtLogin", "request", "notice", "hotkey", "update", "pendingUpdateNotWritable", "dictation",
        "settings", "meeting", "jam", "onboarding", "signOut", "placement"};
    EXPECT_EQ(keys, expected);
    // Besides the list itself, the number is fixed, so adding a key means changing two places on
    // purpose.
    EXPECT_EQ(keys.size(), 36u);
}

TEST(SnapshotText, TextsAreEscapedOnlyWhereJsonRequires) {
    Snapshot s;
    // The space after \x1f matters: a hex escape in C++ takes every hex digit that follows, so a
    // letter such as e directly behind it would become part of the number.
    s.error = std::string("quote\" backslash\\ slash/ nl\n cr\r tab\t bs\b ff\f unit\x1f emoji 🎙");
    auto text = serialize_snapshot(s);
    // A raw literal, so each backslash here is one that must appear in the output.
    EXPECT_NE(text.find(R"("error":"quote\" backslash\\ slash/ nl\n cr\r tab\t bs\b ff\f unit\u001f emoji 🎙")"),
              std::string::npos)
        << text;
}

TEST(SnapshotText, RealsAndModelStates) {
    struct Case {
        ModelState model;
        std::string json;
    };
    const Case cases[] = {
        {ModelState::missing(), R"({"kind":"missing"})"},
        {ModelState::downloading(42), R"({"kind":"downloading","percent":42.0})"},
        {ModelState::downloading(12.5), R"({"kind":"downloading","percent":12.5})"},
        {ModelState::downloading(0.1), R"({"kind":"downloading","percent":0.1})"},
        {ModelState::downloading(std::nan("")), R"({"kind":"downloading","percent":null})"},
        {ModelState::downloading(std::numeric_limits<double>::infinity()), R"({"kind":"downloading","percent":null})"},
        {ModelState::installing(), R"({"kind":"installing"})"},
        {ModelState::ready(), R"({"kind":"ready"})"},
        {ModelState::failed("Disk full"), R"({"kind":"failed","message":"Disk full"})"},
    };
    for (const auto &c : cases) {
        Snapshot s;
        s.dictation.model = c.model;
        auto text = serialize_snapshot(s);
        // The key in front and the comma behind fix both ends of the match, so a message or
        // percent missing from the object, or one too many, is not overlooked.
        EXPECT_NE(text.find("\"model\":" + c.json + ","), std::string::npos) << c.json;
    }
}

// Bytes 0 to 3 have their own texts, and the unknown values 7 and 255 read as undetermined, so a
// stray byte is never shown as a grant. Phases are checked both ways, to text and back.
TEST(SnapshotText, MicPermissionAndPhaseTexts) {
    const std::pair<std::uint8_t, std::string> perms[] = {
        {0, "granted"}, {1, "denied"}, {2, "undetermined"}, {3, "unavailable"}, {7, "undetermined"}, {255, "undetermined"}};
    for (const auto &[byte, text] : perms) EXPECT_EQ(mic_permission_text(byte), text);
    // Runs through the twelve phases by their numbers, 0 to 11. A phase added with the number 12
    // is covered only once this bound is raised.
    for (int p = 0; p < 12; ++p) {
        Snapshot s;
        s.phase = static_cast<Phase>(p);
        auto text = serialize_snapshot(s);
        // rfind with position 0 matches only at the very start, which makes it a starts-with test.
        // It also pins phase as the first key of the text.
        EXPECT_EQ(text.rfind("{\"phase\":\"" + std::string(phase_text(s.phase)) + "\"", 0), 0u);
        // The way back would fail if two phases shared one text, since one of them would return as
        // the other.
        EXPECT_EQ(phase_from_text(phase_text(s.phase)), s.phase);
    }
}

TEST(SnapshotText, ResetRecordingFieldsWriteNullsAndKeepCap) {
    Snapshot s = busy_recording();
    // These fields are filled first so that the resets below have something to clear;
    // busy_recording leaves them alone.
    s.countdown = 2;
    s.paused = true;
    s.paused_at = 5;
    s.copied = true;
    s.error = "x";
    s.request = PendingRequest{"req123456789", "brief"};
    // The reset is the Controller's; this checks how its result is written.
    s.countdown.reset();
    s.started_at.reset();
    s.paused = false;
    s.paused_at.reset();
    s.recording_id.reset();
    s.url.reset();
    s.copied = false;
    s.live_notes.clear();
    s.error.reset();
    s.request.reset();
    // The cleared optionals come out as null, the flags as false and the note list as an empty
    // array, not null.
    auto v = snapshot_to_value(s);
    for (auto key : {"countdown", "startedAt", "pausedAt", "recordingId", "url", "error", "request"})
        EXPECT_TRUE(v[key].is_null()) << key;
    EXPECT_EQ(v["paused"], false);
    EXPECT_EQ(v["copied"], false);
    EXPECT_EQ(v["liveNotes"], nlohmann::json::array());
    // cap_ms is the one recording value left alone above, so it still reads 3600000 from
    // busy_recording.
    EXPECT_EQ(v["capMs"], 3600000);
}

// nlohmann::json keeps object keys in a std::map, so they come out in byte order, with capitals
// before small letters.
TEST(SnapshotValue, KeysAreByteSortedAndCarryTheSameValues) {
    Snapshot s = busy_recording();
    auto value = snapshot_to_value(s);
    std::vector<std::string> keys;
    for (const auto &[k, v] : value.items()) keys.push_back(k);
    EXPECT_EQ(keys.front(), "account");
    auto pos = [&](const std::string &k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    // After the shared "sign" comes O (0x4F) against i (0x69), so signOut goes first. An order
    // that ignored case would put signingIn first.
    EXPECT_LT(pos("signOut"), pos("signingIn"));
    // A key that is the beginning of another sorts before it, so mic leads. Then P (0x50) in
    // micPermission comes before s (0x73) in mics.
    EXPECT_LT(pos("mic"), pos("micPermission"));
    EXPECT_LT(pos("micPermission"), pos("mics"));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Same tree, other key order: parsing the text form into the sorted type gives the value form.
    EXPECT_EQ(nlohmann::json::parse(serialize_snapshot(s)), value);
    EXPECT_TRUE(value["accountsEnabled"].is_boolean());
    // The field has three states: true in the busy snapshot, and null as long as nobody has set
    // it.
    EXPECT_TRUE(snapshot_to_value(Snapshot{})["accountsEnabled"].is_null());
}

TEST(SnapshotValue, PickerAndOptionalRecords) {
    Snapshot s;
    // Without a picker the key is null. Once one exists, even an empty one, it becomes an object
    // with an empty window list, so a page can tell a closed picker from one with nothing to show.
    EXPECT_TRUE(snapshot_to_value(s)["jam"]["picker"].is_null());
    s.jam.picker = WindowPicker{};
    // The result must be copied with plain auto: the tree it is taken from is a temporary that
    // ends with this statement, and a reference into it would dangle.
    auto picker = snapshot_to_value(s)["jam"]["picker"];
    EXPECT_EQ(picker["windows"], nlohmann::json::array());
    EXPECT_TRUE(picker["error"].is_null());
    // The microphone list as the pages receive it: keys in byte-wise order.
    EXPECT_EQ(mics_to_value({{"A", true}, {"B", false}}).dump(),
              R"([{"isDefault":true,"name":"A"},{"isDefault":false,"name":"B"}])");
}

// The original is changed after the copy, once inside a list element and once by emptying a nested
// list. A copy that shared either list would show the change.
TEST(SnapshotClone, CopyIsIndependent) {
    Snapshot s = busy_recording();
    Snapshot copy = clone_snapshot(s);
    EXPECT_EQ(copy, s);
    s.live_notes[0].title = "changed";
    s.jam.attachments.items.clear();
    EXPECT_EQ(copy.live_notes[0].title, "Open the \"Q3\" plan");
    EXPECT_EQ(copy.jam.attachments.items.size(), 1u);
}

// ---- golden fixtures for the pages -------------------------------------------------------------

std::vector<std::pair<std::string, Snapshot>> page_fixtures() {
    std::vector<std::pair<std::string, Snapshot>> out;
    // Each fixture below is built on an earlier one and all of them go back to this one, so a
    // change here alters every fixture file, and a change to signed_in alters most of them.
    Snapshot idle;
    idle.server = "https://tolva.test";
    idle.settings.version = "0.1.12";
    out.emplace_back("idle", idle);

    Snapshot signed_in = idle;
    signed_in.accounts_enabled = true;
    signed_in.account = Account{"ada@example.com", "Ada Lovelace"};
    signed_in.mics = {{"Built-in Microphone", true}, {"USB Mic", false}};
    signed_in.mic_permission = kMicGranted;
    signed_in.screen_permission = true;
    signed_in.can_relaunch = true;
    signed_in.dictation.available = true;
    signed_in.dictation.model = ModelState::ready();
    signed_in.dictation.accessibility = true;
    signed_in.dictation.recent = {{"Send the notes to the team.", 1700000000000ULL, 2300}};
    out.emplace_back("idle_signed_in", signed_in);

    // Accounts are enabled but no account is set, which is the only thing that tells this state
    // from plain idle.
    Snapshot signed_out = idle;
    signed_out.accounts_enabled = true;
    out.emplace_back("idle_signed_out", signed_out);

    Snapshot asking = signed_in;
    asking.phase = Phase::Asking;
    asking.request = PendingRequest{"Rq0123456789", "Walk through the onboarding bug"};
    out.emplace_back("asking", asking);

    Snapshot countdown = signed_in;
    countdown.phase = Phase::Countdown;
    countdown.countdown = 3;
    out.emplace_back("countdown", countdown);

    Snapshot starting = signed_in;
    starting.phase = Phase::Starting;
    out.emplace_back("starting", starting);

    Snapshot recording = signed_in;
    recording.phase = Phase::Recording;
    recording.started_at = 1700000000000ULL;
    recording.cap_ms = 3600000;
    recording.recording_id = "AbCdEf012345";
    recording.url = "https://tolva.test/r/AbCdEf012345";
    recording.live_notes = {{"note-1", "Checkout fails on Safari"}};
    out.emplace_back("recording", recording);

    // A pause is not a phase of its own: the phase stays Recording and only the flag and the time
    // are added. This pause falls 42 seconds after the start, 1700000042000 - 1700000000000 =
    // 42000 ms.
    Snapshot paused = recording;
    paused.paused = true;
    paused.paused_at = 1700000042000ULL;
    out.emplace_back("recording_paused", paused);

    // Keeps the id, link and notes of the recording, as those are still known while it is being
    // finished.
    Snapshot finishing = recording;
    finishing.phase = Phase::Finishing;
    out.emplace_back("finishing", finishing);

    Snapshot failed = signed_in;
    failed.phase = Phase::Failed;
    failed.error = "Couldn't reach Tolva. Check your connection and try again.";
    out.emplace_back("failed", failed);

    Snapshot dictating = signed_in;
    dictating.phase = Phase::Dictating;
    dictating.dictation.live_text = "so the plan is";
    out.emplace_back("dictating", dictating);

    Snapshot transcribing = signed_in;
    transcribing.phase = Phase::Transcribing;
    out.emplace_back("transcribing", transcribing);

    // Takes back what signed_in had set: dictation is no longer available, and the ready model
    // becomes one at 37.5 percent.
    Snapshot downloading = signed_in;
    downloading.dictation.available = false;
    downloading.dictation.model = ModelState::downloading(37.5);
    out.emplace_back("model_downloading", downloading);

    Snapshot meeting = signed_in;
    meeting.phase = Phase::MeetingRecording;
    meeting.started_at = 1700000000000ULL;
    // 14400000 ms are four hours, against one hour for the plain recording and half an hour for
    // the jam fixture.
    meeting.cap_ms = 14400000;
    meeting.recording_id = "MtG012345678";
    meeting.meeting.enabled = true;
    meeting.meeting.supported = true;
    meeting.meeting.audio = true;
    meeting.meeting.system_audio = "on";
    meeting.meeting.live = "on";
    meeting.meeting.me = "I think we ship Friday";
    meeting.meeting.them = "";
    meeting.meeting.turns = {{1, "theirs", "Where are we on the release?", {}},
                             {2, "mine", "Almost there.", {}}};
    meeting.meeting.marks = 1;
    meeting.meeting.last_mark_ms = 61000;
    meeting.meeting.folder = "/home/ada/.local/share/app.tolva.desktop/meetings";
    out.emplace_back("meeting_recording", meeting);

    // Only the prompt is added and the phase stays that of signed_in, so a page has to look at
    // meeting.call to find it.
    Snapshot call = signed_in;
    call.meeting.enabled = true;
    call.meeting.call = CallPrompt{"asking", "Zoom", 1700000030000ULL};
    out.emplace_back("call_prompt", call);

    Snapshot jam = signed_in;
    // A jam runs under the ordinary Recording phase; the active flag in its own part of the
    // snapshot is what sets it apart.
    jam.phase = Phase::Recording;
    jam.started_at = 1700000000000ULL;
    jam.cap_ms = 1800000;
    jam.recording_id = "JaM012345678";
    jam.jam.enabled = true;
    jam.jam.supported = true;
    jam.jam.active = true;
    jam.jam.window = "Figma — Checkout flow";
    jam.jam.speaker = "assistant";
    jam.jam.line = "The button sits below the fold.";
    jam.jam.line_role = "assistant";
    jam.jam.turns = {{1, "user", "What is wrong with this page?", {}},
                     {2, "assistant", "The button sits below the fold.", {"window"}}};
    jam.jam.attachments.items = {{"a1", "/home/ada/plan.pdf", 1200, 40960, "/home/ada"}};
    jam.jam.attachments.total_words = 1200;
    out.emplace_back("jam", jam);

    Snapshot picker = signed_in;
    picker.jam.enabled = true;
    picker.jam.picker = WindowPicker{false, {{4242, "Firefox", "Checkout — Tolva"}, {77, "Terminal", "bash"}}, {}};
    out.emplace_back("jam_picker", picker);

    Snapshot notice = signed_in;
    notice.notice = "Finish the Jam first";
    out.emplace_back("notice", notice);

    // Built on the recording, not on the signed-in state, so the page has to show the question
    // while a recording is running.
    Snapshot sign_out = recording;
    sign_out.sign_out.confirm = true;
    out.emplace_back("sign_out_confirm", sign_out);

    Snapshot update = signed_in;
    update.update = UpdateView{"0.1.13"};
    out.emplace_back("update_ready", update);

    // Starts from idle and so has no account, although the account row is among the steps listed.
    Snapshot onboarding = idle;
    onboarding.accounts_enabled = true;
    onboarding.onboarding.rows = {{"microphone", true}, {"accessibility", true}, {"account", true}};
    out.emplace_back("onboarding", onboarding);
    return out;
}

// The form kept in the fixture files: sorted keys, two-space indent and a final line break. The
// last argument turns off ASCII-only output, so a title such as "Figma — Checkout flow" stays
// readable UTF-8.
std::string fixture_text(const Snapshot &s) { return snapshot_to_value(s).dump(2, ' ', false) + "\n"; }

TEST(SnapshotFixtures, PageFixturesMatchTheSerializer) {
    const std::string dir = TOLVA_TEST_SOURCE_DIR "/fixtures/snapshots/";
    // Only the presence of the variable counts, so even an empty value switches to rewriting the
    // files.
    bool update = std::getenv("TOLVA_UPDATE_GOLDEN") != nullptr;
    for (const auto &[name, snapshot] : page_fixtures()) {
        auto expected = fixture_text(snapshot);
        // The stream is a temporary, closed and flushed when this statement ends, so the
        // comparison on the next line reads the finished file. Binary mode keeps line breaks the
        // same on each platform.
        if (update) std::ofstream(dir + name + ".json", std::ios::binary) << expected;
        EXPECT_EQ(test::read_file(dir + name + ".json"), expected) << name << ".json drifted from the serializer";
    }
}

} // namespace
} // namespace tolva
