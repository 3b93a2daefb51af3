// The UI state record every page shows, and its two JSON forms.
//
// The text form (payload of "tolva://state", answer of `get_snapshot`) writes the keys in declared
// order; the value form sorts every object's keys byte-wise. No key is ever left out: an absent
// optional value is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/phase.h"

namespace tolva {

// One live note as the pages show it (the relay keeps its own list with the ordinals).
struct LiveNoteItem {
    std::string id;
    std::string title;
    bool operator==(const LiveNoteItem &) const = default;
};

struct Account {
    std::string email;
    std::optional<std::string> name;
    bool operator==(const Account &) const = default;
};

struct MicInfo {
    std::string name;
    bool is_default = false;
    bool operator==(const MicInfo &) const = default;
};

struct PendingRequest {
    std::string id;
    std::string brief;
    bool operator==(const PendingRequest &) const = default;
};

struct HotkeyView {
    bool enabled = true;
    std::string label = "Alt+Shift+R";
    std::optional<std::string> error;
    bool operator==(const HotkeyView &) const = default;
};

struct UpdateView {
    std::string version;
    bool operator==(const UpdateView &) const = default;
};

struct SignOutView {
    bool confirm = false;
    bool working = false;
    std::optional<std::string> note;
    bool operator==(const SignOutView &) const = default;
};

struct Placement {
    std::string island = "bottom-center";
    bool chat_collapsed = false;
    bool operator==(const Placement &) const = default;
};

struct OnboardingRow {
    std::string id;
    bool required = false;
    bool operator==(const OnboardingRow &) const = default;
};

struct Onboarding {
    std::vector<OnboardingRow> rows;
    bool operator==(const Onboarding &) const = default;
};

// Microphone authorisation: 0 granted, 1 denied, 3 unavailable (no sound server answers), anything
// else undetermined.
enum : std::uint8_t { kMicGranted = 0, kMicDenied = 1, kMicUndetermined = 2, kMicNoSoundServer = 3 };

struct ModelState {
    enum class Kind : std::uint8_t { Missing, Downloading, Installing, Ready, Failed };
    Kind kind = Kind::Missing;
    double percent = 0;  // Downloading only
    std::string message; // Failed only
    bool operator==(const ModelState &) const = default;

    static ModelState missing() { return {}; }
    static ModelState downloading(double p) { return {Kind::Downloading, p, {}}; }
    static ModelState installing() { return {Kind::Installing, 0, {}}; }
    static ModelState ready() { return {Kind::Ready, 0, {}}; }
    static ModelState failed(std::string m) { return {Kind::Failed, 0, std::move(m)}; }
};

struct RecentDictation {
    std::string text;
    std::uint64_t at_ms = 0;
    std::uint64_t duration_ms = 0;
    bool operator==(const RecentDictation &) const = default;
};

struct DictationView {
    bool available = false;
    std::optional<std::string> unavailable_reason;
    std::string label = "Fn";
    std::optional<std::string> shortcut_error;
    ModelState model;
    std::uint64_t model_mb = 0;
    bool accessibility = false;
    bool accessibility_asked = false;
    std::vector<RecentDictation> recent;
    std::string mode = "hold";
    std::string live_text;
    std::string takt_model;
    bool needs_input_monitoring = false;
    bool input_monitoring_asked = false;
    std::string fn_key_action = "unknown";
    bool hands_free = false;
    bool key_chords = false;
    bool operator==(const DictationView &) const = default;
};

struct SettingsView {
    std::string key = "fn";
    std::optional<std::string> chord;
    std::optional<std::string> chord_label;
    std::string mode = "hold";
    std::string language = "auto";
    std::vector<std::string> custom_words;
    std::string paste = "paste";
    bool sounds = true;
    bool smart_polish = false;
    bool meetings_enabled = false;
    bool jam_enabled = false;
    std::uint32_t keep = 50;
    std::string record_label = "Alt+Shift+R";
    std::string engine = "parakeet_v3";
    bool cohere_available = false;
    std::string model_path;
    std::uint64_t model_bytes = 0;
    std::string model_attribution;
    std::string version;
    std::optional<std::string> takt_note;
    bool operator==(const SettingsView &) const = default;
};

struct CallPrompt {
    std::string kind; // "asking" or "endingSoon"
    std::string label;
    std::uint64_t until_ms = 0;
    bool operator==(const CallPrompt &) const = default;
};

struct Turn {
    std::uint64_t id = 0;
    std::string side;
    std::string text;
    std::vector<std::string> sources;
    bool operator==(const Turn &) const = default;
};

struct MeetingView {
    bool enabled = false;
    std::string label = "Alt+Shift+M";
    std::optional<std::string> shortcut_error;
    std::optional<bool> supported;
    std::optional<std::string> status;
    bool offline = false;
    std::uint32_t owed = 0;
    bool audio = false;
    std::string system_audio;
    std::string live = "off";
    std::string me;
    std::string them;
    std::vector<Turn> turns;
    std::string pending;
    std::uint32_t keep_days = 0;
    bool live_text = true;
    std::string folder;
    bool ask_calls = false;
    std::optional<CallPrompt> call;
    std::uint32_t marks = 0;
    std::optional<std::uint64_t> last_mark_ms;
    bool operator==(const MeetingView &) const = default;
};

struct PickerWindow {
    std::uint32_t id = 0;
    std::string app;
    std::string title;
    bool operator==(const PickerWindow &) const = default;
};

struct WindowPicker {
    bool loading = false;
    std::vector<PickerWindow> windows;
    std::optional<std::string> error;
    bool operator==(const WindowPicker &) const = default;
};

struct Attachment {
    std::string id;
    std::string path;
    std::uint64_t words = 0;
    std::uint64_t bytes = 0;
    std::string source_root;
    bool operator==(const Attachment &) const = default;
};

struct Attachments {
    std::vector<Attachment> items;
    std::uint64_t total_words = 0;
    std::uint64_t skipped_count = 0;
    std::optional<std::string> skipped_reason;
    bool uploading = false;
    bool operator==(const Attachments &) const = default;
};

struct JamView {
    bool enabled = false;
    std::string label = "Alt+Shift+J";
    std::optional<std::string> shortcut_error;
    std::optional<bool> supported;
    std::optional<std::string> status;
    std::optional<WindowPicker> picker;
    bool active = false;
    std::optional<std::string> window;
    std::string speaker = "connecting";
    std::string line;
    std::string line_role;
    std::optional<std::string> chip;
    bool headphones = false;
    std::vector<Turn> turns;
    Attachments attachments;
    bool operator==(const JamView &) const = default;
};

struct Snapshot {
    Phase phase = Phase::Idle;
    std::optional<std::uint8_t> countdown;
    std::optional<std::uint64_t> started_at;
    bool paused = false;
    std::optional<std::uint64_t> paused_at;
    std::uint64_t cap_ms = 0;
    std::optional<std::string> recording_id;
    std::optional<std::string> url;
    bool copied = false;
    std::vector<LiveNoteItem> live_notes;
    std::optional<std::string> error;
    std::optional<Account> account;
    std::optional<bool> accounts_enabled;
    bool signing_in = false;
    std::string server;
    std::vector<MicInfo> mics;
    std::optional<std::string> mic;
    bool screen_permission = false;
    std::uint8_t mic_permission = kMicUndetermined;
    bool screen_requested = false;
    bool relaunch_due = false;
    bool can_relaunch = false;
    std::optional<std::string> permission_app;
    bool open_at_login = false;
    std::optional<PendingRequest> request;
    std::optional<std::string> notice;
    HotkeyView hotkey;
    std::optional<UpdateView> update;
    std::optional<std::string> pending_update_not_writable;
    DictationView dictation;
    SettingsView settings;
    MeetingView meeting;
    JamView jam;
    Onboarding onboarding;
    SignOutView sign_out;
    Placement placement;
    bool operator==(const Snapshot &) const = default;
};

// A deep copy; the only way a Snapshot leaves the Controller's lock.
Snapshot clone_snapshot(const Snapshot &snapshot);

// The JSON text form: compact, keys in declared order.
std::string serialize_snapshot(const Snapshot &snapshot);
// The JSON value form: the same tree with every object's keys in byte-wise order.
nlohmann::json snapshot_to_value(const Snapshot &snapshot);
// The declared-order tree behind the text form.
nlohmann::ordered_json snapshot_to_ordered(const Snapshot &snapshot);

// [{"name":..,"isDefault":..}, ...]
nlohmann::json mics_to_value(const std::vector<MicInfo> &mics);

// The settings view as its JSON text; none when a text in it is not valid UTF-8.
std::optional<std::string> settings_view_json(const SettingsView &view);

std::string_view mic_permission_text(std::uint8_t value);

// Compact JSON as the pages expect it: non-ASCII as UTF-8, lower-case \u escapes, reals with a
// fraction or exponent, non-finite reals as null.
std::string compact_json(const nlohmann::ordered_json &value);
std::string compact_json(const nlohmann::json &value);

} // namespace tolva
