// The dictation and settings views the pages read: which key a user has, what dictation still
// needs, the model's state and when a rebuild publishes.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.h"
#include "platform/fakes/fake_permissions.h"
#include "state/publication.h"
#include "state/settings.h"
#include "dictation/dictator.h"
#include "speech/models.h"
#include "windows/onboarding.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;

// Checks how stored settings, permissions and the state of the model become the snapshot that the
// pages read. A test saves settings through start, which builds the Dictator and its first view,
// then changes something and calls refresh_dictation_view to rebuild it. Several tests also count
// state events, because a rebuild that finds nothing new must not publish. Settings, permissions
// and model status are inputs that must be changed before the refresh, while now() reads the
// published result.
struct DictationView : ::testing::Test, AppFixture {
    DictationView() { install_onboarding(*app, permissions, std::nullopt); }
    ~DictationView() override {
        // The fixture's reference is dropped before the app, so the Dictator is not kept alive
        // past the app it was built on.
        dictator.reset();
        app.reset();
    }

    // Saves first, because preparing the Dictator already publishes a view of the stored settings;
    // a test can read now() straight after this.
    void start(const Settings &settings) {
        save_settings(settings, *app);
        dictator = prepare_dictation(*app, ctl, std::nullopt);
    }
    // Changes the stored settings and then rebuilds the view, so the snapshot is up to date when
    // this returns.
    void store(const std::function<void(Settings &)> &change) {
        update_settings(*app, change);
        dictator->refresh_dictation_view();
    }
    Snapshot now() { return ctl->current_snapshot(); }
    // Needs start to have run, as the path comes from the Dictator's models_dir.
    fs::path installed() { return model_folder(dictator->models_dir, ModelSpec::parakeet_v3()); }
    // Changes the status without publishing; it shows after the next refresh. The lock is the one
    // that guards the status in the Dictator.
    void set_model_status(std::optional<std::string> status) {
        std::lock_guard lock(dictator->model_status_lock);
        dictator->model_status = std::move(status);
    }

    std::shared_ptr<platform::FakePermissions> permissions = std::make_shared<platform::FakePermissions>();
    std::shared_ptr<Dictator> dictator;
};

TEST_F(DictationView, KeyLabelAndInputMonitoringFollowTheSettings) {
    struct Case {
        const char *name;
        bool onboarded;
        // What is stored. None leaves the choice to the default, which is Right Alt before
        // onboarding and Alt+Space after it.
        std::optional<std::string> key, chord;
        bool listen_events;
        // What the view shows, which can differ from what is stored: the chord Shift+KeyD is not
        // accepted, so the view falls back to option-space and hides the chord.
        std::string view_key, label;
        std::optional<std::string> chord_shown, chord_label;
        // True when the key in use has to be watched, as Right Alt and Fn are, and key events are
        // not allowed. Alt+Space and chords do not need the permission.
        bool needs_input_monitoring;
    };
    const std::vector<Case> cases = {
        {"fresh install", false, std::nullopt, std::nullopt, false, "right-option", "Right Alt", std::nullopt,
         std::nullopt, true},
        {"fresh install, key events allowed", false, std::nullopt, std::nullopt, true, "right-option", "Right Alt",
         std::nullopt, std::nullopt, false},
        {"after onboarding", true, std::nullopt, std::nullopt, false, "option-space", "Alt+Space", std::nullopt,
         std::nullopt, false},
        {"fn chosen", true, "fn", std::nullopt, false, "fn", "Fn", std::nullopt, std::nullopt, true},
        {"a usable chord", true, "chord", "Control+Alt+KeyD", false, "chord", "Ctrl+Alt+D", "Control+Alt+KeyD",
         "Ctrl+Alt+D", false},
        {"an unparsable chord", true, "chord", "Shift+KeyD", false, "option-space", "Alt+Space", std::nullopt,
         std::nullopt, false},
    };
    Settings first;
    start(first);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Set before store, whose refresh reads the permission along with the settings.
        permissions->set_listen_events(c.listen_events);
        store([&](Settings &s) {
            s.onboarded = c.onboarded;
            s.dictate_key = c.key;
            s.dictate_chord = c.chord;
        });
        auto s = now();
        EXPECT_EQ(s.settings.key, c.view_key);
        EXPECT_EQ(s.settings.chord, c.chord_shown);
        EXPECT_EQ(s.settings.chord_label, c.chord_label);
        EXPECT_EQ(s.dictation.label, c.label);
        EXPECT_EQ(s.dictation.needs_input_monitoring, c.needs_input_monitoring);
        // Linux has no Fn-key preference to read.
        EXPECT_EQ(s.dictation.fn_key_action, "nothing");
    }
}

TEST_F(DictationView, SettingsViewShowsTheStoredValuesWithTheirFallbacks) {
    Settings settings;
    // Above the limit, so the view shows 50; the 10 stored further down is within it and comes
    // through unchanged.
    settings.dictation_keep = 80;
    settings.dictate_mode = "toggle";
    // The spaces test trimming: " copy " is shown as "copy", and " de " below as "de".
    settings.dictation_paste = " copy ";
    settings.dictation_custom_words = {"Tolva"};
    settings.dictation_sounds = false;
    settings.meetings_enabled = true;
    settings.accessibility_asked = true;
    settings.takt_import_note = "Imported from Takt";
    permissions->set_accessibility(false);
    start(settings);
    auto s = now();
    EXPECT_EQ(s.settings.keep, 50u);
    // No language was stored, so this is the fallback.
    EXPECT_EQ(s.settings.language, "auto");
    EXPECT_EQ(s.settings.mode, "toggle");
    // The mode is published in two places, for settings and for dictation, and both must agree.
    EXPECT_EQ(s.dictation.mode, "toggle");
    EXPECT_EQ(s.settings.paste, "copy");
    EXPECT_EQ(s.settings.custom_words, std::vector<std::string>{"Tolva"});
    EXPECT_FALSE(s.settings.sounds);
    EXPECT_TRUE(s.settings.meetings_enabled);
    EXPECT_FALSE(s.settings.jam_enabled);
    EXPECT_EQ(s.settings.engine, "parakeet_v3"); // no speech worker beside the tests
    EXPECT_FALSE(s.settings.cohere_available);
    EXPECT_EQ(s.settings.model_path, installed().string());
    // The model folder was not created in this test, so there is nothing to add up.
    EXPECT_EQ(s.settings.model_bytes, 0u);
    EXPECT_EQ(s.settings.model_attribution, PARAKEET_ATTRIBUTION);
    EXPECT_EQ(s.settings.takt_note, "Imported from Takt");
    EXPECT_EQ(s.dictation.model_mb, ModelSpec::parakeet_v3().size_mb);
    EXPECT_FALSE(s.dictation.accessibility);
    EXPECT_TRUE(s.dictation.accessibility_asked);

    store([](Settings &s) {
        s.dictation_keep = 10;
        s.dictation_language = " de ";
    });
    EXPECT_EQ(now().settings.keep, 10u);
    EXPECT_EQ(now().settings.language, "de");
}

TEST_F(DictationView, TwoRefreshesInARowPublishOnce) {
    start(Settings{});
    // Taken after start, so the publishing done while preparing does not count.
    const auto before = shell.count(kStateEvent);
    update_settings(*app, [](Settings &s) { s.dictation_keep = 7; });
    dictator->refresh_dictation_view();
    dictator->refresh_dictation_view();
    // One event for the change of keep to 7 and the two refreshes together: the second rebuild
    // equals the first and stays silent.
    EXPECT_EQ(shell.count(kStateEvent), before + 1);
    // Permission reads refresh the view too; with nothing new they publish nothing.
    refresh_permissions(*app);
    const auto settled = shell.count(kStateEvent);
    // The count was taken after a first read of the permissions, which may have had news to
    // publish; the second one cannot.
    refresh_permissions(*app);
    EXPECT_EQ(shell.count(kStateEvent), settled);
}

TEST_F(DictationView, ModelStateFollowsTheFolderAndKeepsAJobsOwnState) {
    start(Settings{});
    EXPECT_EQ(now().dictation.model, ModelState::missing());

    // A failure stays shown while the model is missing.
    ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::failed("The download failed."); });
    // The folder is still missing. A plain rebuild from the disk would say missing and wipe out
    // the reason the user has to see.
    dictator->refresh_dictation_view();
    EXPECT_EQ(now().dictation.model, ModelState::failed("The download failed."));

    // A running download owns the state it publishes.
    dictator->download.running = std::make_shared<RunningDownload>();
    ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::downloading(40); });
    // The folder now exists, which would otherwise change the state. The view must still say 40
    // while the download is running.
    fs::create_directories(installed());
    dictator->refresh_dictation_view();
    EXPECT_EQ(now().dictation.model, ModelState::downloading(40));
    // With no job left, the next refresh decides from the folder again.
    dictator->download.running.reset();

    std::ofstream(installed() / "encoder.bin") << std::string(1000, 'x');
    fs::create_directories(installed() / "sub");
    // Placed in a subfolder to show that sizes are added up through the whole tree: 1000 + 24 =
    // 1024 bytes.
    std::ofstream(installed() / "sub" / "vocab.txt") << std::string(24, 'y');
    dictator->refresh_dictation_view();
    EXPECT_EQ(now().dictation.model, ModelState::ready());
    EXPECT_EQ(now().settings.model_bytes, 1024u);
}

TEST_F(DictationView, TaktCopyStaysVisibleWhileItRunsAndAfterItFails) {
    start(Settings{});
    struct Step {
        std::optional<std::string> status;
        std::string shown;
    };
    // The settings page refreshes every second: each rebuild must keep showing the copy's state.
    const std::vector<Step> steps = {{"copying", "copying"}, {"failed", "failed"}, {std::nullopt, "none"}};
    // Each step differs from the one before, so its first refresh publishes exactly once. Clearing
    // the status brings back "none".
    for (const auto &step : steps) {
        set_model_status(step.status);
        // Counted after the status was set, so the one event expected below comes from the
        // refresh.
        const auto before = shell.count(kStateEvent);
        dictator->refresh_dictation_view();
        EXPECT_EQ(now().dictation.takt_model, step.shown);
        EXPECT_EQ(shell.count(kStateEvent), before + 1) << step.shown;
        dictator->refresh_dictation_view();
        EXPECT_EQ(shell.count(kStateEvent), before + 1) << step.shown << ": a second rebuild publishes nothing";
    }
}

TEST(OptionalTextDiffers, MissingAndPresentTexts) {
    const std::optional<std::string> none, a = "a", b = "b";
    // Two missing texts are equal, while a missing text differs from any present one, whichever
    // side it is on.
    EXPECT_FALSE(optional_text_differs(none, none));
    EXPECT_TRUE(optional_text_differs(none, a));
    EXPECT_TRUE(optional_text_differs(a, none));
    EXPECT_TRUE(optional_text_differs(a, b));
    // A separate string with the same letters, so the comparison is by content.
    EXPECT_FALSE(optional_text_differs(a, std::optional<std::string>("a")));
}

} // namespace
} // namespace tolva::test
