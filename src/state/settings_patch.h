// The two settings commands' payloads and the `settings_update` command.
//
// A patch holds only the keys the page changed; `null` reads as absent. `settings_update` checks
// every given key in a fixed order, refuses the whole patch at the first failure (nothing saved),
// then saves once and applies what the change touches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/settings.h"
#include "state/dictation_settings.h"

namespace tolva {

class App;
class Controller;

struct Patch {
    std::optional<std::string> key;
    std::optional<std::string> chord;
    std::optional<std::string> mode;
    std::optional<std::string> language;
    std::optional<std::vector<std::string>> custom_words;
    std::optional<std::string> paste;
    std::optional<bool> sounds;
    std::optional<std::uint32_t> keep;
    std::optional<bool> smart_polish;
    std::optional<bool> meetings_enabled;
    std::optional<bool> jam_enabled;
    std::optional<std::string> engine;
};

struct MeetingsPatch {
    std::optional<bool> enabled;
    std::optional<std::uint32_t> keep_days;
    std::optional<bool> live_text;
    std::optional<bool> ask_calls;
};

// Index of a key in the Patch table (0-11), 12 for any other key.
int deserialize_patch_field(std::string_view key);
// Index of a key in the MeetingsPatch table (0-3), 4 for any other key.
int deserialize_meetings_patch_field(std::string_view key);

// Reads a patch argument; the error is the JSON reader's text (type or range).
std::expected<Patch, std::string> read_patch(const nlohmann::json &value);
std::expected<MeetingsPatch, std::string> read_meetings_patch(const nlohmann::json &value);

// What `settings_update` needs of dictation, the shortcuts and the system. The dictation
// controller implements it.
class DictationSettingsHost {
public:
    virtual ~DictationSettingsHost() = default;
    // A speech worker was found at start-up (the worker-backed engine can be used).
    virtual bool has_speech_worker() = 0;
    // A model download runs (looked at under the download lock).
    virtual bool download_running() = 0;
    // The three cached options, set under the options lock.
    virtual void set_options(bool toggle_mode, bool sounds, bool copy_output) = 0;
    // Under the history lock.
    virtual void set_recent_limit(std::uint32_t keep) = 0;
    virtual void unload_model() = 0;
    // Deletes the chosen engine's model: none, or the refusal or the file system's error text.
    virtual std::optional<std::string> delete_or_redownload_model() = 0;
    // No build downloads a model: the sentence naming the chosen engine's files and the folder a
    // person puts them in, which answers every request for a download.
    virtual std::string model_placement() = 0;
    // Asks a running model download to stop; nothing without one.
    virtual void cancel_download() = 0;
    // Starts taking over Takt's downloaded Parakeet model when that is possible; otherwise nothing.
    virtual void use_takt_model() = 0;
    virtual void cancel_dictation() = 0;
    virtual void apply_dictation_key() = 0;
    virtual void refresh_dictation_view() = 0;
    // Listen-event (input monitoring) access is granted.
    virtual bool listen_event_access() = 0;
    // Schedules the input-monitoring request on the main thread, not waited for; a user who was
    // asked before is also sent to the settings pane. A failure to schedule is ignored.
    virtual void request_input_monitoring(bool asked_before) = 0;
    // Registers the global shortcuts again from the saved switches.
    virtual void toggle_shortcut_switch() = 0;
    // The text of recent dictation `index` (0 is the newest), none past the end.
    virtual std::optional<std::string> recent_text(std::size_t index) = 0;
    // Forgets every recent dictation and deletes their file.
    virtual void clear_recent() = 0;
};

enum class EngineKind { Parakeet, Cohere, Unknown };
EngineKind parse_engine_kind(std::string_view text);

// The `settings_update` command: none, or the refusal sentence.
std::optional<std::string> settings_update(Controller &ctl, DictationSettingsHost &host, const Patch &patch);

} // namespace tolva
