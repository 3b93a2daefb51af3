// Dictation at start-up: the history with its keep limit, the options read from the settings, the
// speech worker found beside the program, and the Dictator registered after the Controller.
#include <gtest/gtest.h>

#include "platform/fakes/fake_global_shortcuts.h"
#include "platform/fakes/fake_key_watcher.h"
#include "platform/fakes/fake_permissions.h"

#include <fstream>

#include "app/run.h"
#include "app_fixture.h"
#include "speech/models.h"
#include "state/settings.h"
#include "temp_dir.h"
#include "dictation/dictator.h"
#include "windows/hotkey.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

// Builds the text of a history file with "entry 0" first and times rising from 1000. The extra key
// "other" is one the reader has no use for and must tolerate.
std::string history_text(std::size_t entries) {
    nlohmann::json items = nlohmann::json::array();
    for (std::size_t i = 0; i < entries; ++i)
        items.push_back({{"text", "entry " + std::to_string(i)}, {"atMs", 1000 + i}, {"durationMs", 500}});
    return nlohmann::json{{"items", items}, {"other", 1}}.dump();
}

// An app over a scratch data folder. Tests put the history and settings files there first and then
// call prepare_dictation(), which reads them. The destructor body runs before the members of
// AppFixture are destroyed, so the app is let go while the task pool still exists.
struct PrepFixture : ::testing::Test, test::AppFixture {
    // The folder is made here because the tests write into it directly, before the app has had a
    // reason to create it.
    PrepFixture() : AppFixture(test::AppSetup{.record_surfaces = false}) { fs::create_directories(data_dir()); }
    // The dictation's key loop ends with the Dictator, which the app holds: the app goes first.
    ~PrepFixture() override { app.reset(); }
    fs::path history() { return data_dir() / "dictations.json"; }
    // Replaces the whole file. The unnamed stream closes at the end of the statement, so the text
    // is on disk before the next line runs.
    void write_settings(const std::string &json) { std::ofstream(data_dir() / "settings.json") << json; }
};

TEST_F(PrepFixture, SeventyEntriesWithoutKeepStayFiftyInMemoryAndTheFileIsNotRewritten) {
    std::ofstream(history()) << history_text(70);
    auto before = test::read_file(history());
    // The last argument is the program's own path. Without one, no speech worker can be looked up
    // beside it.
    auto dictator = prepare_dictation(*app, ctl, std::nullopt);
    ASSERT_TRUE(dictator);
    EXPECT_EQ(dictator->history.items.size(), 50u);
    // With no keep setting the limit of 50 holds in memory only; the 20 older entries must stay in
    // the file until a person chooses a limit.
    EXPECT_EQ(test::read_file(history()), before);
    // The very object returned is the one registered with the app, so commands and tests work on
    // the same Dictator.
    EXPECT_EQ(app->state<Dictator>(), dictator);
    EXPECT_FALSE(dictator->worker_path); // no worker beside a program of unknown place
    EXPECT_EQ(dictator->models_dir, data_dir() / "models");
    // The first refresh published the first five entries.
    auto s = ctl->current_snapshot();
    // Stops the test here on a wrong size, since the next line reads the first element.
    ASSERT_EQ(s.dictation.recent.size(), 5u);
    EXPECT_EQ(s.dictation.recent[0].text, "entry 0");
}

TEST_F(PrepFixture, KeepAndOptionsComeFromTheSettings) {
    // Each case gives the settings text, the entries left in memory, whether the history file
    // remains, and the mode and paste values shown in the snapshot.
    struct Case {
        std::string settings;
        std::size_t kept;
        bool file_left;
        const char *mode;
        const char *paste;
    };
    for (const auto &c : std::vector<Case>{
             {R"({"dictation_keep":10,"dictate_mode":" toggle ","dictation_paste":"copy"})", 10, true, "toggle", "copy"},
             {R"({"dictation_keep":0,"dictate_mode":"Toggle"})", 0, false, "hold", "paste"},
             {R"({"dictation_keep":80})", 30, true, "hold", "paste"},
         }) {
        // The file is written afresh for each case, because the one before has cut it to 10
        // entries or removed it.
        std::ofstream(history()) << history_text(30);
        write_settings(c.settings);
        // A new app over the same folder, so the settings are read again and nothing is left from
        // the previous case. The Controller is managed before the dictation is prepared, as at a
        // real start.
        App fresh(shell, clock, *tasks, app->paths());
        auto fresh_ctl = Controller::create(fresh);
        fresh.manage(fresh_ctl);
        auto made = prepare_dictation(fresh, fresh_ctl, std::nullopt);
        // A limit of 10 cuts the 30 entries to 10, a limit of 0 drops them all together with the
        // file, and a limit of 80 leaves all 30.
        EXPECT_EQ(made->history.items.size(), c.kept) << c.settings;
        EXPECT_EQ(fs::exists(history()), c.file_left) << c.settings;
        if (c.file_left) {
            // An explicit limit is applied to the file as well, unlike the limit that holds when
            // the setting is absent.
            EXPECT_EQ(deserialize_recent(test::read_file(history()))->size(), c.kept) << c.settings;
        }
        auto s = fresh_ctl->current_snapshot();
        // Spaces around " toggle " are ignored but capitals are not: "Toggle" is no known mode and
        // falls back to "hold".
        EXPECT_EQ(s.dictation.mode, c.mode) << c.settings;
        EXPECT_EQ(s.settings.paste, c.paste) << c.settings;
    }
}

TEST_F(PrepFixture, TheDictationKeyIsAppliedAtTheStart) {
    // The label is what the snapshot shows for the key in use. The default depends on "onboarded",
    // and the chord Alt+Shift+KeyR is not accepted but replaced by Alt+Space.
    struct Case {
        std::string settings;
        const char *label;
    };
    for (const auto &c : std::vector<Case>{
             {R"({})", "Right Alt"},
             {R"({"onboarded":true})", "Alt+Space"},
             {R"({"dictate_key":"chord","dictate_chord":"Control+Shift+KeyD"})", "Ctrl+Shift+D"},
             {R"({"dictate_key":"chord","dictate_chord":"Alt+Shift+KeyR"})", "Alt+Space"},
             {R"({"dictate_key":"fn"})", "Fn"},
         }) {
        write_settings(c.settings);
        App fresh(shell, clock, *tasks, app->paths());
        auto fresh_ctl = Controller::create(fresh);
        fresh.manage(fresh_ctl);
        // Raw key events allowed: no key needs input monitoring.
        fresh.manage(std::static_pointer_cast<platform::Permissions>(std::make_shared<platform::FakePermissions>()));
        // Every key can be taken.
        install_hotkeys(fresh, std::make_shared<platform::FakeGlobalShortcuts>());
        fresh.manage(std::static_pointer_cast<platform::KeyWatcher>(std::make_shared<platform::FakeKeyWatcher>()));
        // Fills in an old error and sets all three flags, so the checks below pass only if the
        // start really overwrites them and not because they were never set.
        fresh_ctl->publish([](Snapshot &s) {
            s.dictation.shortcut_error = "an older error";
            s.dictation.needs_input_monitoring = s.dictation.hands_free = s.dictation.key_chords = true;
        });
        // The returned pointer can be dropped, because the app holds the Dictator.
        prepare_dictation(fresh, fresh_ctl, std::nullopt);
        auto s = fresh_ctl->current_snapshot();
        EXPECT_EQ(s.dictation.label, c.label) << c.settings;
        EXPECT_EQ(s.dictation.shortcut_error, std::nullopt) << c.settings;
        EXPECT_FALSE(s.dictation.needs_input_monitoring || s.dictation.hands_free || s.dictation.key_chords);
    }
}

TEST_F(PrepFixture, RecentEntriesAreCopiedAndClearedThroughTheDictator) {
    std::ofstream(history()) << history_text(3);
    write_settings(R"({"takt_import_note":"Imported from Takt: language."})");
    auto dictator = prepare_dictation(*app, ctl, std::nullopt);
    EXPECT_EQ(ctl->current_snapshot().settings.takt_note, "Imported from Takt: language.");
    // Indexes start at 0, so with three entries 2 is the last and 3 already gives nullopt.
    EXPECT_EQ(dictator->recent_text(2), "entry 2");
    EXPECT_EQ(dictator->recent_text(3), std::nullopt);
    dictator->clear_recent();
    EXPECT_EQ(dictator->recent_text(0), std::nullopt);
    // Clearing removes the file itself and does not leave an empty history behind.
    EXPECT_FALSE(fs::exists(history()));
}

// Deleting the chosen model: refused while a meeting or a dictation holds
// the phase or a download runs, otherwise the folder and its download leftovers go and the
// dictation view shows the model missing.
TEST_F(PrepFixture, DeletingTheModel) {
    auto dictator = prepare_dictation(*app, ctl, std::nullopt);
    const auto &model = selected_model_spec(dictator->speech);
    // Puts a model in place with a file in a nested folder, so that only a recursive delete can
    // remove it, and adds a leftover download folder. The state is set to ready, so a later change
    // to missing is visible.
    auto install = [&] {
        fs::create_directories(model_folder(dictator->models_dir, model) / "inner");
        std::ofstream(model_folder(dictator->models_dir, model) / "inner" / "weights.gguf") << "w";
        fs::create_directories(downloading_folder(dictator->models_dir, model));
        ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::ready(); });
    };
    struct Refusal {
        Phase phase;
        bool downloading;
        const char *text;
    };
    // The phase is idle in the last case, so the running download alone causes that refusal.
    for (const auto &r : {Refusal{Phase::MeetingRecording, false, "Finish recording the meeting first."},
                          Refusal{Phase::Transcribing, false, "Finish dictating first."},
                          Refusal{Phase::Idle, true, "A download is running."}}) {
        install();
        ctl->publish([&](Snapshot &s) { s.phase = r.phase; });
        // An empty marker is enough to count as a running download; nothing is fetched.
        if (r.downloading) dictator->download.running = std::make_shared<RunningDownload>();
        // A returned text is the reason for refusing, and nullopt means the delete went through.
        EXPECT_EQ(dictator->delete_or_redownload_model(), std::optional<std::string>(r.text));
        EXPECT_TRUE(fs::exists(model_folder(dictator->models_dir, model))) << r.text;
        EXPECT_EQ(ctl->current_snapshot().dictation.model, ModelState::ready()) << r.text;
        // Removes the marker, or the delete after the loop would be refused as well.
        dictator->download.running.reset();
    }
    // A screen recording does not stop it.
    ctl->publish([](Snapshot &s) { s.phase = Phase::Recording; });
    // The folders still stand from the last install(), since every refusal left them in place.
    EXPECT_EQ(dictator->delete_or_redownload_model(), std::nullopt);
    EXPECT_FALSE(fs::exists(model_folder(dictator->models_dir, model)));
    EXPECT_FALSE(fs::exists(downloading_folder(dictator->models_dir, model)));
    EXPECT_EQ(ctl->current_snapshot().dictation.model, ModelState::missing());
    // Nothing installed is no error.
    EXPECT_EQ(dictator->delete_or_redownload_model(), std::nullopt);
}

TEST(SpeechWorker, FoundOnlyAsARegularFileBesideTheProgram) {
    test::TempDir dir;
    auto exe = dir.path() / "tolva_app";
    // Only the program's folder matters for the search. The program file itself is never created
    // here.
    EXPECT_FALSE(find_speech_worker(exe));
    fs::create_directory(dir.path() / "tolva-stt-worker");
    EXPECT_FALSE(find_speech_worker(exe)); // a folder of that name is no worker
    fs::remove(dir.path() / "tolva-stt-worker");
    dir.write("tolva-stt-worker", "#!/bin/sh\n");
    EXPECT_EQ(find_speech_worker(exe), dir.path() / "tolva-stt-worker");
    // With no known program path there is no folder to search, so the answer is empty rather than
    // an error.
    EXPECT_FALSE(find_speech_worker(std::nullopt));
}

// The key task runs until its channel closes; the program's end closes it, so the pool can stop.
TEST_F(PrepFixture, TheProgramsEndStopsTheKeyTaskAndThePool) {
    auto dictator = prepare_dictation(*app, ctl, std::nullopt);
    ASSERT_TRUE(dictator);
    // The pool cannot stop within 50 ms because the key task is still waiting on its channel. This
    // shows that the success below is due to the channel being closed.
    EXPECT_FALSE(tasks->shut_down(std::chrono::milliseconds(50))) << "the key task was not running";
    EXPECT_TRUE(stop_started_work(*app, *tasks, std::chrono::seconds(30))) << "the key task kept the pool busy";
    // All the pool's threads have ended, so nothing is left running that could still use the app.
    EXPECT_EQ(tasks->threads(), 0u);
}

} // namespace
} // namespace tolva
