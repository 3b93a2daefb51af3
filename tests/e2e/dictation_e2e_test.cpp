// Dictation through the running program: a chord held with xdotool while speech plays into the
// virtual microphone, the real speech worker beside the program, the carried Silero voice model, and
// the text handed to test control, typed into a GTK text window under metacity, or polished by the
// stand-in service first. Handed to test control: a LibriVox clip and a model whose transcript is one
// known word. Typed: a held-out clip and the small model trained here, so the words typed are the
// words spoken.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include "child_process.h"
#include "e2e_harness.h"
#include "known_text.h"
#include "state/settings.h"
#include "speech/models.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// About three seconds of one reader, from pocketsphinx-testdata.
const fs::path kClip = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";
// A voice variant the small model never heard in training, and the words it speaks.
const fs::path kSmallModelDir = fs::path(TOLVA_TEST_SOURCE_DIR) / "data/small_model";
const fs::path kSpokenClip = kSmallModelDir / "test-000000.wav";
constexpr const char *kSpokenWords = "list kind need other almost at made got young eye";
// metacity keeps Alt+Space (its window menu) and Ctrl+Alt+D (show the desktop) for itself.
constexpr const char *kChord = "Control+Shift+KeyD";
constexpr const char *kChordKeys = "ctrl+shift+d";
constexpr const char *kWindowName = "^Tolva test window$";

class DictationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = program.unavailable()) FAIL() << *reason;
        ASSERT_TRUE(fs::exists(kClip)) << "pocketsphinx-testdata is not installed";
        fs::create_directories(model_path().parent_path());
        expected = cohere_v2::write_known_text_model(model_path().string());
        ASSERT_FALSE(expected.empty()) << "the model could not be written";
    }

    fs::path model_path() const {
        return program.data_dir() / "models" / ModelSpec::cohere_nano().folder / "model.gguf";
    }

    // Speech and the small trained model in place of the known-text model.
    void speak_to_the_small_model() {
        std::error_code ec;
        fs::copy_file(kSmallModelDir / "small.gguf", model_path(), fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        clip = kSpokenClip;
        expected = kSpokenWords;
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- program output ----\n" << program.program_log() << "\n";
    }

    void write_settings(bool smart_polish) {
        Settings settings;
        settings.onboarded = true;
        settings.dictate_key = "chord";
        settings.dictate_chord = kChord;
        // No start sound: listening begins at once and nothing plays into the speakers.
        settings.dictation_sounds = false;
        settings.dictation_smart_polish = smart_polish;
        ASSERT_TRUE(save_settings_file(settings, program.data_dir() / "settings.json"));
    }

    static int xdotool(const std::vector<std::string> &args) {
        return run_process("/usr/bin/xdotool", args, "", {}, 15).exit_status;
    }

    std::size_t log_count(const std::string &text) {
        const std::string log = program.program_log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
        return n;
    }

    // Holds the chord until the program listens, plays the clip into the microphone and lets go;
    // answers how long the chord was down. A press the program does not hear yet (its shortcut is
    // registered a moment after the start) is let go and made again.
    // How long the chord was held, as far as the test can bound the program's view of it: the
    // program saw the press between the key-down and its "listening" line, and the release after
    // the key-up.
    struct Hold {
        std::chrono::milliseconds at_least, at_most;
    };
    // Between the program's first listening and the speech (none by default).
    std::function<void()> before_speech;

    Hold dictate_clip() {
        const std::size_t before = log_count("[tolva/dictate] listening");
        const std::size_t mics_before = log_count("[tolva/audio] opened");
        Clock::time_point pressed, heard;
        bool listening = false;
        const auto until = Clock::now() + 90s;
        while (!listening && Clock::now() < until) {
            EXPECT_EQ(xdotool({"keydown", kChordKeys}), 0);
            pressed = Clock::now();
            listening = eventually([&] { return log_count("[tolva/dictate] listening") > before; }, 15s);
            heard = Clock::now();
            if (!listening) {
                EXPECT_EQ(xdotool({"keyup", kChordKeys}), 0);
            }
        }
        EXPECT_TRUE(listening) << "the program never began to listen";
        // The session opens the microphone after its "listening" line (the first one loads the
        // voice-activity model before that): what plays earlier is not heard.
        EXPECT_TRUE(eventually([&] { return log_count("[tolva/audio] opened") > mics_before; }, 30s))
            << "the microphone was never opened";
        if (before_speech) before_speech();
        auto played = program.play_into_microphone(clip);
        EXPECT_EQ(played.exit_status, 0) << played.err;
        const auto released = Clock::now();
        EXPECT_EQ(xdotool({"keyup", kChordKeys}), 0);
        const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
        return {ms(released - heard), ms(Clock::now() - pressed)};
    }

    // metacity and a text window that owns the clipboard with "before"; the window is made the
    // active one. Answers the file the window reports its text to.
    fs::path open_text_window() {
        window_manager.emplace("/usr/bin/metacity", std::vector<std::string>{"--compositor=none", "--sm-disable"});
        const fs::path report = dir.path() / "window.txt";
        text_window.emplace(TOLVA_GTK_TEXT_WINDOW, std::vector<std::string>{"--report", report.string(), "--offer", "before"});
        EXPECT_TRUE(eventually([&] { return fs::exists(report); }, 30s)) << "the text window did not start";
        // On a busy machine the window can map, and the window manager act, after one xdotool call
        // has given up: ask again until the window is the active one.
        const bool active = eventually(
            [&] {
                xdotool({"search", "--sync", "--name", kWindowName, "windowactivate", "--sync"});
                auto name = run_process("/usr/bin/xdotool", {"getactivewindow", "getwindowname"}, "", {}, 15);
                return name.exit_status == 0 && name.out == "Tolva test window\n";
            },
            90s);
        EXPECT_TRUE(active) << "the window manager never made the text window active";
        return report;
    }

    // The clipboard as another client reads it as UTF8_STRING; none when it gives nothing.
    std::optional<std::string> clipboard_text() {
        const fs::path out = dir.path() / ("clipboard-" + std::to_string(++reads) + ".txt");
        run_process(TOLVA_GTK_TEXT_WINDOW, {"--read", "UTF8_STRING", "--report", out.string()}, "", {}, 15);
        if (!fs::exists(out)) return std::nullopt;
        return read_file(out);
    }

    // The clipboard's content from before the dictation is back once the paste is done.
    void expect_clipboard_back() {
        std::optional<std::string> clipboard;
        EXPECT_TRUE(eventually([&] { return (clipboard = clipboard_text()) == "before"; }, 30s))
            << "the clipboard holds " << clipboard.value_or("nothing");
    }

    // The text that test control was handed is the one expected.
    void expect_handed_to_the_test_runner() {
        json last;
        EXPECT_TRUE(eventually(
            [&] {
                last = program.command("snapshot").json["lastDictation"];
                return last == expected;
            },
            60s))
            << last.dump();
    }

    json recent_items() {
        auto file = json::parse(read_file(program.data_dir() / "dictations.json"), nullptr, false);
        return file.is_object() && file.contains("items") ? file["items"] : json::array();
    }

    ProgramUnderTest program;
    TempDir dir;
    std::string expected;
    fs::path clip = kClip;
    std::optional<BackgroundProcess> window_manager;
    std::optional<BackgroundProcess> text_window;
    int reads = 0;
};

TEST_F(DictationE2E, WithTestControlTheTextGoesToTheTestRunner) {
    write_settings(false);
    ASSERT_TRUE(program.launch()) << "no control file from the program";
    auto [ready, state] = program.wait_for(
        [](const json &s) { return s["dictation"]["available"] == true && s["dictation"]["label"] == "Ctrl+Shift+D"; },
        30s);
    ASSERT_TRUE(ready) << state.dump();

    dictate_clip();
    expect_handed_to_the_test_runner();
    EXPECT_EQ(log_count("[tolva/dictate] test run: handed to the test runner, not typed"), 1u);
    EXPECT_EQ(recent_items(), json::array()) << "a test run keeps nothing";
    EXPECT_TRUE(program.wait_for([](const json &s) { return s["phase"] == "idle"; }, 20s).first);

    // Which CPU module the engine took is in the log file, once.
    const std::string log_file = read_file(program.dir().path() / "state" / "Tolva" / "tolva.log");
    const std::string variant_line = " INFO  tolva_dictate::engine] transcribe: CPU backend variant ";
    const auto at = log_file.find(variant_line);
    EXPECT_NE(at, std::string::npos) << log_file;
    EXPECT_EQ(log_file.find(variant_line, at + 1), std::string::npos) << log_file;
}

// The microphone's source suspended for three seconds while the key is held (as the system may do it,
// or a sound tool): the program does not take it for gone, and the speech after it becomes the text.
TEST_F(DictationE2E, AMicrophoneSuspendedWhileTheKeyIsHeldHearsTheSpeechAfter) {
    write_settings(false);
    ASSERT_TRUE(program.launch()) << "no control file from the program";
    ASSERT_TRUE(program.wait_for([](const json &s) { return s["dictation"]["available"] == true; }, 30s).first);
    before_speech = [&] {
        EXPECT_EQ(program.pactl({"suspend-source", "mic", "1"}).exit_status, 0);
        // The three seconds the scenario is about, not a wait for something to happen.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(program.pactl({"suspend-source", "mic", "0"}).exit_status, 0);
    };
    dictate_clip();
    expect_handed_to_the_test_runner();
    EXPECT_EQ(log_count("[tolva/audio] the microphone went away"), 0u);
}

// As for a user: the words spoken are typed into the focused window and the clipboard's content
// comes back; then smart polish is turned on (the program reads the setting at every dictation) and
// the service's text is typed instead.
TEST_F(DictationE2E, TheWordsSpokenAreTypedIntoTheFocusedWindowThenPolishedByTheService) {
    speak_to_the_small_model();
    write_settings(false);
    const std::string polished = "Polished by the service.";
    program.service().on("POST", "/api/desktop/polish", ServiceReply{.body = R"({"text":" Polished by the service. "})"});
    const fs::path report = open_text_window();
    ASSERT_EQ(clipboard_text(), "before");
    ASSERT_TRUE(program.launch({.test_control = false})) << "the program did not start";

    const auto held = dictate_clip();
    EXPECT_TRUE(eventually([&] { return read_file(report) == expected; }, 60s)) << read_file(report);
    expect_clipboard_back();
    json items;
    ASSERT_TRUE(eventually([&] { return (items = recent_items()).size() == 1; }, 20s)) << items.dump();
    EXPECT_EQ(items[0]["text"], expected);
    // The release reaches a busy program late, so the upper bound has room; the lower one is firm.
    const auto duration = std::chrono::milliseconds(items[0]["durationMs"].get<std::int64_t>());
    EXPECT_GE(duration, held.at_least - 50ms);
    EXPECT_LE(duration, held.at_most + 1500ms);
    EXPECT_EQ(log_count("[tolva/dictate] smart polish"), 0u) << "polish is off";
    EXPECT_TRUE(program.service().requests_to("/api/desktop/polish").empty());

    write_settings(true);
    dictate_clip();
    EXPECT_TRUE(eventually([&] { return read_file(report) == expected + polished; }, 60s)) << read_file(report);
    expect_clipboard_back();
    const auto asked = program.service().requests_to("/api/desktop/polish");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("authorization"), kBearer);
    const auto body = nlohmann::ordered_json::parse(asked[0].body, nullptr, false);
    const nlohmann::ordered_json want = {
        {"text", expected}, {"appName", "TolvaTestWindow"}, {"customWords", nlohmann::ordered_json::array()}};
    EXPECT_EQ(body, want) << asked[0].body;
    ASSERT_TRUE(eventually([&] { return (items = recent_items()).size() == 2; }, 20s)) << items.dump();
    EXPECT_EQ(items[0]["text"], polished) << "the newest first";
    EXPECT_EQ(items[1]["text"], expected);
}

} // namespace
} // namespace tolva::test
