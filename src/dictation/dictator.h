// The app-wide dictation controller: the folders dictation works in, the speech worker beside the
// program and its engine, the model's download slot and status, the dictation history with its keep
// limit, the cached options, the key channel whose receiving side the key task owns, the dictation
// key's shortcut or watcher, and the slot of the running session. Registered as app-wide state.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "platform/key_watcher.h"
#include "state/settings_patch.h"
#include "state/snapshot.h"
#include "state/dictation_settings.h"
#include "dictation/recent.h"
#include "base/text_cleanup.h"
#include "speech/engine.h"
#include "speech/models.h"
#include "speech/speech_provider.h"
#include "speech/stream.h"

namespace tolva {

class App;
class Controller;
struct Settings;

// What reaches the key loop: the dictation key went down or up, or a start or stop asked for.
enum class DictationKeyEvent : std::uint8_t { Pressed = 0, Released = 1, Start = 2, Stop = 3 };

// The running session's place: its number and the signals that end it. The stop signal carries
// false to finish and transcribe, true to cancel.
struct DictationSlot {
    enum class State { Empty, Listening, Stopping };
    State state = State::Empty;
    Sender<bool> stop;
    std::optional<Sender<std::monostate>> cancel;
    std::uint64_t id = 0;
};

// What a started session is handed.
struct DictationStart {
    std::uint64_t id = 0;
    std::uint64_t pressed_at_ms = 0; // monotonic
    Receiver<bool> stop;
    Receiver<std::monostate> cancel;
};

// One dictation's recording: the speech stream fed by the microphone, the segment worker with its
// queue and results, every sample handed to the worker, and the text options of the session.
struct RecordingHandle {
    ~RecordingHandle();
    std::mutex lock;
    StreamPipeline pipeline;
    DictationSegments segments;
    TextOptions text_options;
    std::uint64_t attached_at_ms = 0; // monotonic
    // The segment worker ended by an exception.
    std::atomic<bool> worker_failed{false};
    // Set by the one transcription step that finishes this recording.
    bool finished = false; // under `lock`
};

class Dictator;
// What the Dictator is given at start-up: how the voice-activity model is written and loaded, and
// the body of a session once it has started.
struct DictationParts {
    std::function<std::expected<std::shared_ptr<VoiceDetectorSource>, std::string>(const std::filesystem::path &models_dir)>
        load_voice_detector;
    // Empty: the program's own session.
    std::function<void(std::shared_ptr<Dictator>, DictationStart)> run_session;
};

struct DictationOptions {
    bool toggle = false;
    bool copy_output = false;
    bool sounds = true;
};

class Dictator final : public DictationSettingsHost,
                       public SpeechProvider,
                       public std::enable_shared_from_this<Dictator> {
public:
    Dictator(App &app, std::shared_ptr<Controller> ctl, std::filesystem::path data_dir,
             std::optional<std::filesystem::path> worker_path, RecentList history, DictationOptions options,
             Sender<DictationKeyEvent> keys, DictationParts parts = {});

    // What the settings commands ask of dictation. No operation of the program fills the download
    // slot in this build.
    bool has_speech_worker() override { return worker_path.has_value(); }
    bool download_running() override { return download.busy(); }
    void set_options(bool toggle_mode, bool sounds, bool copy_output) override;
    void set_recent_limit(std::uint32_t keep) override;
    void unload_model() override { tolva::unload_model(speech.engine()); }
    std::optional<std::string> delete_or_redownload_model() override;
    std::string model_placement() override { return model_placement_text(models_dir, selected_model_spec(speech)); }
    void cancel_download() override { download.cancel(); }
    void use_takt_model() override;
    void cancel_dictation() override;
    void apply_dictation_key() override;
    void refresh_dictation_view() override;
    std::optional<std::string> recent_text(std::size_t index) override;
    void clear_recent() override;
    bool listen_event_access() override;
    void request_input_monitoring(bool asked_before) override;
    void toggle_shortcut_switch() override;

    // What a meeting's live text uses of the speech set-up.
    const std::filesystem::path &speech_models_dir() const override { return models_dir; }
    DictatorEngine &speech_engine() override { return speech; }
    std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> shared_voice_detectors() override;

    App &app;
    const std::shared_ptr<Controller> ctl;
    const std::filesystem::path data_dir;
    const std::filesystem::path models_dir;
    const std::optional<std::filesystem::path> worker_path;
    std::mutex history_lock;
    RecentList history;
    std::mutex options_lock;
    DictationOptions options;
    // The dictation key sends its events here.
    Sender<DictationKeyEvent> keys;
    // Ends the key task, when the program ends; called once the event loop no longer runs.
    void close_keys() { keys.reset(); }
    // Takes the dictation key: a shortcut for Alt+Space and chords, a watcher for Right Alt and Fn,
    // both feeding the key channel. The sentence to show when that fails.
    std::optional<std::string> take_dictation_key(DictateKey kind, const std::optional<std::string> &chord_text,
                                                  const std::string &label);

    // The speech model: the worker engine with its load mutex, the download slot, and the model's
    // status text ("copying" while a copy from Takt runs, "failed" after a failed copy).
    DictatorEngine speech;
    DownloadSlot download;
    std::mutex model_status_lock;
    std::optional<std::string> model_status;

    // The dictation key: the shortcut registered for it, or the watcher of its key.
    std::mutex chord_lock;
    std::optional<std::string> chord;
    std::mutex watcher_lock;
    std::unique_ptr<platform::KeyWatch> watcher;
    // While the program types its own text, key events are its own and never the user's.
    std::atomic<bool> own_paste_in_flight{false};

    // Sessions.
    const DictationParts parts;
    std::mutex session_lock;
    DictationSlot slot;
    std::atomic<std::uint64_t> session_counter{0};
    // The session whose sink is on the microphone; 0 for none.
    std::atomic<std::uint64_t> sink_owner{0};
    std::mutex detector_lock;
    std::shared_ptr<VoiceDetectorSource> voice_detector;
};

// Announces a running copy of Takt's model in the dictation view.
void set_model_copying_status(Controller &ctl);

// Copies Takt's complete Parakeet folder `source` through the ".importing" folder into the models
// folder, replacing the model folder only once the copy is complete; the status text ends cleared
// (success, the model then ready) or "failed".
void copy_takt_model(const ModelSpec &model, const std::filesystem::path &source, Dictator &dictator);

// The speech worker beside the running program, when it is a regular file.
std::optional<std::filesystem::path> find_speech_worker(const std::optional<std::filesystem::path> &executable);

// Builds the Dictator from what is on disk, refreshes the dictation view once, spawns the key task
// and registers the Dictator, also as the commands' DictationSettingsHost (the Controller is
// registered before it).
std::shared_ptr<Dictator> prepare_dictation(App &app, const std::shared_ptr<Controller> &ctl,
                                            const std::optional<std::filesystem::path> &executable,
                                            DictationParts parts = {});

// Rebuilds the Snapshot's dictation and settings views from the settings file, the models folder,
// the recent dictations and the permissions; publishes only when something the pages see changed.
void refresh_dictation_view(Dictator &dictator);

// The newest recent dictations, as many as the dictation view shows.
std::vector<RecentDictation> recent_view_items(Dictator &dictator);

// Two missing texts are equal; otherwise they differ unless both are there with the same bytes.
bool optional_text_differs(const std::optional<std::string> &a, const std::optional<std::string> &b);

// The key task: handles each event in order (start, stop or nothing) until the queue closes.
void run_dictation_key_loop(const std::weak_ptr<Dictator> &dictator, Receiver<DictationKeyEvent> keys);
// One event of the key loop.
void handle_dictation_key(Dictator &dictator, DictationKeyEvent event);

// The voice-activity detectors, loaded on first use and kept: dictation and a meeting's live text
// make theirs from the same source.
std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> shared_voice_detector(Dictator &dictator);

// Loads the voice-activity detector once, builds the speech stream with its segment worker and
// attaches it to the microphone; the error text says why it could not start.
std::expected<std::shared_ptr<RecordingHandle>, std::string> start_listening(Dictator &dictator, std::uint64_t id);
void cancel_dictation(Dictator &dictator);
struct DictationNotice {
    std::string text;
    double seconds = 0;
};
// The common end of a session; nothing when `id` is no longer the running session.
void end_dictation(Dictator &dictator, std::uint64_t id, std::optional<DictationNotice> notice);
// Detaches the dictation sink, but only while it is still session `id`'s.
void detach_sink(Dictator &dictator, std::uint64_t id);
// Idle again after Dictating or Transcribing; false when the phase was another.
bool reset_dictation_phase(Controller &ctl);
// Whether `id` still holds the session slot.
bool is_current_session(Dictator &dictator, std::uint64_t id);

// Main thread: plays the named sound (app.state<platform::Sounds>) and answers its length in
// seconds; none for an unknown name or without sounds.
std::optional<double> play_sound(App &app, std::string_view name);
// From a task: play_sound on the main thread with its answer; an error when the main thread did not
// answer.
std::expected<std::optional<double>, std::string> play_sound_answered(App &app, std::string_view name);
// The countdown's tick: play_sound on the main thread, not waited for.
void install_system_sound_hook(App &app);

// The voice-activity model the program carries, written to the models folder and loaded.
std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> load_carried_voice_detector(
    const std::filesystem::path &models_dir);

} // namespace tolva
