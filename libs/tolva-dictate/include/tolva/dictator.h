// The app-wide dictation controller: the folders dictation works in, the speech worker beside the
// program and its engine, the model's download slot and status, the dictation history with its keep
// limit, the cached options and the key channel whose receiving side the key task owns. Registered
// as app-wide state.
//
// The shortcuts that feed the key channel are not part of this build yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.h"
#include "state/settings_patch.h"
#include "state/snapshot.h"
#include "tolva/dictate/recent.h"
#include "tolva/engine.h"
#include "tolva/models.h"

namespace tolva {

class App;
class Controller;
struct Settings;

enum class DictationKey : std::uint8_t { Pressed, Released };

struct DictationOptions {
    bool toggle = false;
    bool copy_output = false;
    bool sounds = true;
};

class Dictator final : public DictationSettingsHost, public std::enable_shared_from_this<Dictator> {
public:
    Dictator(App &app, std::shared_ptr<Controller> ctl, std::filesystem::path data_dir,
             std::optional<std::filesystem::path> worker_path, RecentList history, DictationOptions options,
             Sender<DictationKey> keys);

    // What the settings commands ask of dictation. No operation of the program fills the download
    // slot, and no global shortcut is registered in this build.
    bool has_speech_worker() override { return worker_path.has_value(); }
    bool download_running() override { return download.busy(); }
    void set_options(bool toggle_mode, bool sounds, bool copy_output) override;
    void set_recent_limit(std::uint32_t keep) override;
    void unload_model() override { tolva::unload_model(speech.engine()); }
    std::optional<std::string> delete_or_redownload_model() override;
    void cancel_download() override { download.cancel(); }
    void use_takt_model() override;
    void cancel_dictation() override {}
    void apply_dictation_key() override;
    void refresh_dictation_view() override;
    std::optional<std::string> recent_text(std::size_t index) override;
    void clear_recent() override;
    bool listen_event_access() override;
    void request_input_monitoring(bool asked_before) override;
    void toggle_shortcut_switch() override {}

    App &app;
    const std::shared_ptr<Controller> ctl;
    const std::filesystem::path data_dir;
    const std::filesystem::path models_dir;
    const std::optional<std::filesystem::path> worker_path;
    std::mutex history_lock;
    RecentList history;
    std::mutex options_lock;
    DictationOptions options;
    // The dictation shortcut sends its key events here.
    Sender<DictationKey> keys;
    // Ends the key task, when the program ends; called once the event loop no longer runs.
    void close_keys() { keys.reset(); }

    // The speech model: the worker engine with its load mutex, the download slot, and the model's
    // status text ("copying" while a copy from Takt runs, "failed" after a failed copy).
    DictatorEngine speech;
    DownloadSlot download;
    std::mutex model_status_lock;
    std::optional<std::string> model_status;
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
                                            const std::optional<std::filesystem::path> &executable);

// Rebuilds the Snapshot's dictation and settings views from the settings file, the models folder,
// the recent dictations and the permissions; publishes only when something the pages see changed.
void refresh_dictation_view(Dictator &dictator);

// Two missing texts are equal; otherwise they differ unless both are there with the same bytes.
bool optional_text_differs(const std::optional<std::string> &a, const std::optional<std::string> &b);

// The key task: each press opens the popover, as no speech model can be installed in this build.
void dictation_key_loop(const std::weak_ptr<Dictator> &dictator, Receiver<DictationKey> keys);

} // namespace tolva
