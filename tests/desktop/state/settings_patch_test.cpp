// Reading settings patches and the `settings_update` command.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "state/publication.h"
#include "state/settings_patch.h"

namespace tolva {
namespace {

using nlohmann::json;

// Checks how a JSON patch is read and what `settings_update` does with it. This fake host writes
// most of the calls it receives into a list of strings and answers questions from plain fields
// that a test can set. `PatchFixture` joins it to the app fixture: `update` reads the patch and
// runs the command, which returns nothing on success or the refusal text. Tests then compare the
// saved settings, the host's list and the snapshot.
class FakeHost final : public DictationSettingsHost {
public:
    bool worker = true;
    bool downloading = false;
    // Off by default, so choosing a key that needs input monitoring leads to a request for it.
    bool listen_access = false;
    std::vector<std::string> calls;
    // Empty until the limit is set, so a value here also proves that the call was made.
    std::optional<std::uint32_t> recent_limit;

    bool has_speech_worker() override { return worker; }
    bool download_running() override { return downloading; }
    void set_options(bool toggle, bool sounds, bool copy) override {
        // Folds the three flags into one entry: hold mode with sounds and without copy reads
        // `options:hold,sounds,paste`.
        calls.push_back(std::string("options:") + (toggle ? "toggle" : "hold") + (sounds ? ",sounds" : "") +
                        (copy ? ",copy" : ",paste"));
    }
    void set_recent_limit(std::uint32_t keep) override { recent_limit = keep; }
    void unload_model() override { calls.push_back("unload"); }
    std::optional<std::string> delete_or_redownload_model() override { return std::nullopt; }
    std::string model_placement() override { return {}; }
    void cancel_download() override {}
    void use_takt_model() override {}
    void cancel_dictation() override { calls.push_back("cancel"); }
    void apply_dictation_key() override { calls.push_back("apply-key"); }
    void refresh_dictation_view() override { calls.push_back("refresh"); }
    bool listen_event_access() override { return listen_access; }
    void request_input_monitoring(bool asked_before) override {
        // A repeated request gets an entry of its own, so a test can tell it from the first one.
        calls.push_back(asked_before ? "ask-input-monitoring:pane" : "ask-input-monitoring");
    }
    void toggle_shortcut_switch() override { calls.push_back("shortcuts"); }
    std::optional<std::string> recent_text(std::size_t) override { return std::nullopt; }
    void clear_recent() override {}

    // Compares whole entries, not prefixes: `ask-input-monitoring` does not match the entry ending
    // in `:pane`. Order and repeats are ignored.
    bool called(std::string_view what) const { return std::find(calls.begin(), calls.end(), what) != calls.end(); }
};

struct PatchFixture : test::AppFixture {
    FakeHost host;
    // Expects JSON that can be read as a patch, because the result is dereferenced right after the
    // check. Patches with read errors go to `read_patch` directly.
    std::optional<std::string> update(const json &patch_json) {
        auto patch = read_patch(patch_json);
        EXPECT_TRUE(patch) << patch.error();
        return settings_update(*ctl, host, *patch);
    }
    // Reads from storage rather than the snapshot, so it shows what a refused or accepted patch
    // really left behind.
    Settings saved() { return settings_deserialize(*app); }
    // Starts from default settings and replaces whatever was stored, so two calls do not add up.
    void store(const std::function<void(Settings &)> &set) {
        Settings s;
        set(s);
        save_settings(s, *app);
    }
};

TEST(PatchReading, FieldsAndErrors) {
    // Field names match exactly, including case: `Engine` and `ask_calls` do not get the numbers
    // of `engine` and `askCalls`.
    EXPECT_EQ(deserialize_patch_field("engine"), 11);
    EXPECT_EQ(deserialize_patch_field("Engine"), 12);
    EXPECT_EQ(deserialize_meetings_patch_field("askCalls"), 3);
    EXPECT_EQ(deserialize_meetings_patch_field("ask_calls"), 4);

    auto empty = read_patch(json::object());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->key || empty->sounds || empty->keep || empty->engine);

    // An unknown field is skipped whatever its type, and null counts as not given. False is a real
    // value and must not be mistaken for a missing one.
    auto unknown = read_patch(json{{"theme", 5}, {"keep", nullptr}, {"sounds", false}});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->keep);
    EXPECT_EQ(unknown->sounds, false);

    // The JSON parser keeps the last of two equal keys, so the patch reader sees only false.
    auto duplicated = read_patch(json::parse(R"({"sounds": true, "sounds": false})"));
    ASSERT_TRUE(duplicated);
    EXPECT_EQ(duplicated->sounds, false);

    // Type and range errors have different wording: 2.5 is the wrong type, while -1 and 5000000000
    // are integers outside the 32-bit range, which ends at 4294967295. A bad list element is
    // reported by its own type, not the list's.
    const std::pair<json, std::string> errors[] = {
        {json{{"keep", -1}}, "invalid value: integer `-1`, expected u32"},
        {json{{"keep", 5000000000ULL}}, "invalid value: integer `5000000000`, expected u32"},
        {json{{"keep", 2.5}}, "invalid type: floating point `2.5`, expected u32"},
        {json{{"sounds", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
        {json{{"customWords", json::array({"a", 1})}}, "invalid type: integer `1`, expected a string"},
        {json{{"sounds", "yes"}, {"keep", -1}}, "invalid value: integer `-1`, expected u32"}, // first in key order
        {json("x"), "invalid type: string \"x\", expected struct Patch"},
        {json(nullptr), "invalid type: null, expected struct Patch"},
    };
    for (const auto &[value, text] : errors) {
        auto read = read_patch(value);
        ASSERT_FALSE(read) << value.dump();
        EXPECT_EQ(read.error(), text) << value.dump();
    }

    auto meetings = read_meetings_patch(json{{"keepDays", 7}, {"askCalls", nullptr}});
    ASSERT_TRUE(meetings);
    EXPECT_EQ(meetings->keep_days, 7u);
    EXPECT_FALSE(meetings->ask_calls);
    auto bad = read_meetings_patch(json(3));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid type: integer `3`, expected struct MeetingsPatch");
}

TEST(SettingsUpdateCommand, EmptyPatchReappliesEverything) {
    PatchFixture f;
    EXPECT_FALSE(f.update(json::object()));
    EXPECT_EQ(f.saved(), Settings{});
    EXPECT_TRUE(f.host.called("options:hold,sounds,paste"));
    // The default limit is sent again although the patch does not mention it. The key and the
    // shortcuts are left alone, since registering them again needs a field that concerns them.
    EXPECT_EQ(f.host.recent_limit, 50u);
    EXPECT_TRUE(f.host.called("refresh"));
    EXPECT_FALSE(f.host.called("apply-key"));
    EXPECT_FALSE(f.host.called("shortcuts"));
}

TEST(SettingsUpdateCommand, RefusalsSaveNothing) {
    struct Case {
        json patch;
        std::string refusal;
    };
    // A chord is checked even when the key is not `chord`, and choosing `chord` without one is
    // refused. The last row pairs a valid field with a bad one: the whole patch is refused, so
    // `sounds` must not be saved either.
    const Case cases[] = {
        {json{{"key", "Fn"}}, "Unknown key."},
        {json{{"key", "fn"}, {"chord", "Control+"}}, "That isn't a shortcut Tolva can use."},
        {json{{"key", "chord"}, {"chord", "Alt+Shift+KeyR"}}, "Alt+Shift+R starts and stops a recording."},
        {json{{"key", "chord"}, {"chord", "Shift+KeyD"}}, "Add Alt, Ctrl or Super: Shift alone is typing."},
        {json{{"key", "chord"}}, "Type the shortcut you want first."},
        {json{{"mode", "Toggle"}}, "Unknown mode."},
        {json{{"language", "pt BR"}}, "Unknown language."},
        {json{{"language", "abcdefghijklmnopq"}}, "Unknown language."},
        {json{{"language", "  "}}, "Unknown language."},
        {json{{"paste", "type"}}, "Unknown paste method."},
        {json{{"engine", "whisper"}}, "Unknown speech engine."},
        {json{{"sounds", false}, {"mode", "Loud"}}, "Unknown mode."},
    };
    for (const auto &c : cases) {
        PatchFixture f;
        f.store([](Settings &s) { s.onboarded = true; });
        auto before = f.saved();
        EXPECT_EQ(f.update(c.patch), c.refusal) << c.patch.dump();
        EXPECT_EQ(f.saved(), before) << c.patch.dump();
        // Validation comes before any effect, so a refused patch does not reach the recorded host
        // calls.
        EXPECT_TRUE(f.host.calls.empty()) << c.patch.dump();
    }
}

TEST(SettingsUpdateCommand, AcceptedValuesAreStoredCanonically) {
    PatchFixture f;
    // Surrounding spaces are trimmed and engine names ignore case. Of the custom words only
    // `Tolva` is left: the second differs just in case, the third is empty and the fourth contains
    // a line break.
    EXPECT_FALSE(f.update(json{{"key", " fn "},
                               {"mode", " toggle"},
                               {"language", "pt-BR"},
                               {"paste", "copy "},
                               {"keep", 80},
                               {"engine", "PARAKEET"},
                               {"customWords", json::array({"  Tolva ", "tolva", "", "two\nlines"})}}));
    auto s = f.saved();
    EXPECT_EQ(s.dictate_key, "fn");
    EXPECT_EQ(s.dictate_mode, "toggle");
    EXPECT_EQ(s.dictation_language, "pt-BR");
    EXPECT_EQ(s.dictation_paste, "copy");
    // 80 is lowered to the maximum of 50 instead of being refused, and the host gets the same
    // lowered number.
    EXPECT_EQ(s.dictation_keep, 50u);
    EXPECT_EQ(s.dictation_engine, "parakeet_v3");
    EXPECT_EQ(s.dictation_custom_words, std::vector<std::string>{"Tolva"});
    EXPECT_EQ(f.host.recent_limit, 50u);
    EXPECT_TRUE(f.host.called("options:toggle,sounds,copy"));

    // 0 is a valid limit of its own, stored and passed on as 0 rather than replaced by the
    // default.
    EXPECT_FALSE(f.update(json{{"keep", 0}, {"language", "auto"}}));
    EXPECT_EQ(f.saved().dictation_keep, 0u);
    EXPECT_EQ(f.host.recent_limit, 0u);
}

TEST(SettingsUpdateCommand, ChordNeedsAUsableShortcut) {
    PatchFixture f;
    EXPECT_FALSE(f.update(json{{"key", "chord"}, {"chord", "Control+Shift+KeyD"}}));
    EXPECT_EQ(f.saved().dictate_key, "chord");
    EXPECT_EQ(f.saved().dictate_chord, "Control+Shift+KeyD");

    PatchFixture g;
    g.store([](Settings &s) {
        s.dictate_key = "chord";
        // The stored chord is already unusable. The patch changes only `sounds`, but the key and
        // chord that would result are checked as well, so it is refused and `sounds` stays on.
        s.dictate_chord = "ctrl+";
    });
    EXPECT_EQ(g.update(json{{"sounds", false}}), "Type the shortcut you want first.");
    EXPECT_TRUE(g.saved().dictation_sounds);
}

TEST(SettingsUpdateCommand, EngineChangesAreGuarded) {
    {
        PatchFixture f;
        // Without a speech worker the Cohere engine cannot be chosen at all.
        f.host.worker = false;
        EXPECT_EQ(f.update(json{{"engine", "cohere"}}), "Cohere Transcribe 2 Nano is not bundled in this build.");
    }
    {
        PatchFixture f; // with a worker and no stored engine, Cohere is the current one
        f.ctl->publish([](Snapshot &s) { s.phase = Phase::MeetingRecording; });
        // A meeting blocks a change of engine, but not a patch that names the engine already in
        // use.
        EXPECT_EQ(f.update(json{{"engine", "parakeet"}}), "Finish recording the meeting first.");
        EXPECT_FALSE(f.update(json{{"engine", "cohere_nano"}})); // the engine in use: only rewrites the name
        EXPECT_EQ(f.saved().dictation_engine, "cohere_nano");
        EXPECT_FALSE(f.host.called("unload"));
    }
    {
        PatchFixture f;
        // Transcribing belongs to dictation, so it blocks the change with the same sentence as
        // dictating itself.
        f.ctl->publish([](Snapshot &s) { s.phase = Phase::Transcribing; });
        EXPECT_EQ(f.update(json{{"engine", "parakeet"}}), "Finish dictating first.");
    }
    {
        PatchFixture f;
        f.host.downloading = true;
        EXPECT_EQ(f.update(json{{"engine", "parakeet"}}), "A download is running.");
    }
    {
        PatchFixture f;
        f.ctl->publish([](Snapshot &s) {
            // A plain recording does not block the change. The model starts as ready so that the
            // switch to missing is visible.
            s.phase = Phase::Recording;
            s.dictation.model = ModelState::ready();
        });
        EXPECT_FALSE(f.update(json{{"engine", "parakeet"}}));
        EXPECT_TRUE(f.host.called("unload"));
        EXPECT_EQ(f.ctl->current_snapshot().dictation.model, ModelState::missing());
        // The new model state has to reach the shell as well, not just the stored snapshot.
        EXPECT_EQ(f.states().back()["dictation"]["model"]["kind"], "missing");
    }
}

TEST(SettingsUpdateCommand, KeyChangeCancelsDictationAndAsksForInputMonitoringOnce) {
    PatchFixture f;
    f.store([](Settings &s) { s.onboarded = true; }); // effective key: option-space
    // A dictation is under way, so changing the key has to cancel it.
    f.ctl->publish([](Snapshot &s) { s.phase = Phase::Dictating; });
    EXPECT_FALSE(f.update(json{{"key", "fn"}}));
    EXPECT_TRUE(f.host.called("cancel"));
    EXPECT_TRUE(f.host.called("apply-key"));
    EXPECT_TRUE(f.host.called("ask-input-monitoring"));
    // Saving that the question was asked lets a later request be told apart from the first.
    EXPECT_TRUE(f.saved().input_monitoring_asked);

    f.host.calls.clear();
    // Another new key is applied in the same way, but the first-time request is not made again.
    EXPECT_FALSE(f.update(json{{"key", "right-option"}}));
    EXPECT_TRUE(f.host.called("apply-key"));
    EXPECT_FALSE(f.host.called("ask-input-monitoring"));

    f.host.calls.clear();
    EXPECT_FALSE(f.update(json{{"key", "right-option"}})); // no change of the effective key
    EXPECT_FALSE(f.host.called("apply-key"));
}

TEST(SettingsUpdateCommand, SwitchesReapplyStateAndShortcuts) {
    PatchFixture f;
    EXPECT_FALSE(f.update(json{{"meetingsEnabled", true}}));
    EXPECT_EQ(f.saved().meetings_enabled, true);
    EXPECT_TRUE(f.host.called("shortcuts"));
    // The saved switch is also applied to the snapshot within the same command, with no separate
    // call by the test.
    EXPECT_TRUE(f.ctl->current_snapshot().meeting.enabled);
    f.host.calls.clear();
    EXPECT_FALSE(f.update(json{{"meetingsEnabled", true}, {"jamEnabled", true}})); // already on: still re-registers
    EXPECT_TRUE(f.host.called("shortcuts"));
    EXPECT_TRUE(f.ctl->current_snapshot().jam.enabled);
}

} // namespace
} // namespace tolva
