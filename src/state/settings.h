// settings.json: the 29 keys the program remembers between runs.
//
// Every reader loads the file afresh and every writer saves the whole record. Loading never fails
// (any fault gives the defaults); saving goes through a ".tmp" file and a rename, so an interrupted
// write leaves the previous file whole. Load-change-save sequences go through `update_settings`,
// which holds one process-wide lock, so two writers never lose each other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"

namespace tolva {

class App;

// What the service last said about a feature (meetings or Jam).
struct MeetingsCapability {
    std::string server;
    bool supported = false;
    std::uint64_t at_ms = 0;
    bool operator==(const MeetingsCapability &) const = default;
};

struct Settings {
    std::optional<std::string> server;
    std::optional<std::string> mic;
    bool onboarded = false;
    bool screen_requested = false;
    bool system_audio_asked = false;
    bool hotkey_off = false;
    std::optional<std::string> dictation_engine;
    std::optional<std::string> dictation_language;
    std::vector<std::string> dictation_custom_words;
    bool accessibility_asked = false;
    std::optional<std::string> dictate_key;
    std::optional<std::string> dictate_chord;
    std::optional<std::string> dictate_mode;
    std::optional<std::string> dictation_paste;
    bool dictation_sounds = true;
    bool dictation_smart_polish = false;
    std::optional<std::uint32_t> dictation_keep;
    bool input_monitoring_asked = false;
    bool takt_import_done = false;
    std::optional<std::string> takt_import_note;
    std::optional<bool> meetings_enabled;
    std::optional<bool> jam_enabled;
    std::optional<std::uint32_t> meetings_keep_days;
    std::optional<bool> meetings_live_text;
    std::optional<bool> meetings_ask_calls;
    std::optional<MeetingsCapability> meetings_capability;
    std::optional<MeetingsCapability> jam_capability;
    std::optional<std::string> island_anchor;
    std::optional<bool> island_chat_collapsed;
    bool operator==(const Settings &) const = default;
};

// A capability counts for `server` when it was given by exactly that origin less than a day ago
// (a time in the future counts as 0 ms old); otherwise support is unknown.
inline constexpr std::uint64_t kCapabilityMaxAgeMs = 86'400'000;
std::optional<bool> capability_support(const std::optional<MeetingsCapability> &capability, std::string_view server,
                                       std::uint64_t now_unix_ms);

// A real settings file is a few kilobytes (most of it custom words); a larger one is treated as a
// malformed one, and reading stops there.
inline constexpr std::size_t kSettingsFileMaxBytes = 4 << 20;

// The strict reading of a settings text; none when anything is wrong (the caller then uses the
// defaults for the whole file).
std::optional<Settings> parse_settings(std::string_view text);
// The byte-exact written form: indented, every key, no final line break.
std::string settings_text(const Settings &settings);

// Reading and writing a given file. Loading never fails.
Settings load_settings_file(const std::filesystem::path &path);
std::expected<void, std::string> save_settings_file(const Settings &settings, const std::filesystem::path &path,
                                                    const std::optional<WriteInterruption> &interrupt = std::nullopt);

// The app's settings.json; none when the data folder cannot be resolved.
std::optional<std::filesystem::path> settings_path(const App &app);
Settings settings_deserialize(const App &app);
// Best effort: a failure is dropped without a message.
void save_settings(const Settings &settings, const App &app);

// Load, change, save under the process-wide settings lock. Returns the record as saved.
Settings update_settings(const App &app, const std::function<void(Settings &)> &change);
// The same for a change that may refuse: a returned text refuses it and nothing is saved.
std::optional<std::string> try_update_settings(const App &app,
                                               const std::function<std::optional<std::string>(Settings &)> &change);

} // namespace tolva
