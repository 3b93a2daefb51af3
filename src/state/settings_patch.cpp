/*
 * Turns a JSON argument into a typed patch and carries a settings patch through to the running
 * app. The read functions map key names to table indexes and indexes to typed fields, and a
 * reading error comes back as text. `settings_update` then checks and changes a working copy of
 * the record inside `try_update_settings`, noting in local flags what the change touched. Once the
 * record has passed, it loads the settings again and lets those flags decide what the host and the
 * controller must do.
 */
#include "state/settings_patch.h"

#include <algorithm>

#include "state/controller.h"
#include "base/json_reader.h"
#include "base/unicode.h"

namespace tolva {

using nlohmann::json;

namespace {

// An entry's position is its case number in `read_patch`, so moving one sends its value to another
// field: "keep" sits at 7, and case 7 reads a u32. The lookup's loop bound and its no-match
// result, both 12, have to grow with the table.
constexpr std::string_view kPatchKeys[] = {"key",   "chord", "mode",         "language",        "customWords", "paste",
                                           "sounds", "keep",  "smartPolish", "meetingsEnabled", "jamEnabled",  "engine"};
constexpr std::string_view kMeetingsPatchKeys[] = {"enabled", "keepDays", "liveText", "askCalls"};

// ---- the JSON reader ----

template <class T, class Read> void read_optional(std::optional<T> &field, const json &v, Read read) {
    // Null leaves the field empty and `settings_update` skips empty fields, so null keeps the
    // saved value and cannot clear it.
    if (v.is_null()) field.reset();
    else field = read(v);
}

// ---- derived facts of a settings record ----

struct KeyFacts {
    DictateKey key;
    std::optional<std::string> chord;
    bool toggle;
    bool operator==(const KeyFacts &) const = default;
};

// Holds effective values, not stored texts, so rewriting a setting in a form that means the same
// does not count as a key change.
KeyFacts key_facts(const Settings &s) {
    return {effective_dictate_key(s), valid_dictate_chord(s), is_toggle_mode(s.dictate_mode)};
}

// Without a speech worker the answer is Parakeet whatever is saved. With one, only a saved
// Parakeet name gives Parakeet; an absent or unrecognised name falls to Cohere.
EngineKind current_engine(const Settings &s, DictationSettingsHost &host) {
    if (!host.has_speech_worker()) return EngineKind::Parakeet;
    auto kind = s.dictation_engine ? parse_engine_kind(*s.dictation_engine) : EngineKind::Unknown;
    return kind == EngineKind::Parakeet ? EngineKind::Parakeet : EngineKind::Cohere;
}

// Checks the form only: "pt-BR" passes, "en US" fails on the space. The cast is needed because
// `std::isalnum` is undefined for negative char values.
bool valid_language(std::string_view code) {
    return !code.empty() && code.size() <= 16 && std::all_of(code.begin(), code.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
}

} // namespace

int deserialize_patch_field(std::string_view key) {
    for (int i = 0; i < 12; ++i)
        if (kPatchKeys[i].size() == key.size() && kPatchKeys[i] == key) return i;
    // Lands in the default case of `read_patch`, so an unknown key is ignored and not refused.
    return 12;
}

int deserialize_meetings_patch_field(std::string_view key) {
    for (int i = 0; i < 4; ++i)
        if (kMeetingsPatchKeys[i].size() == key.size() && kMeetingsPatchKeys[i] == key) return i;
    return 4;
}

// The first reading error drops the partly filled patch. As keys come in byte order, a patch with
// a bad "sounds" and a bad "chord" reports "chord", whichever stood first in the text.
std::expected<Patch, std::string> read_patch(const json &value) {
    Patch p;
    try {
        if (!value.is_object()) json_wrong_type(value, "struct Patch");
        for (const auto &[key, v] : value.items()) { // the parsed object walks its keys in byte order
            switch (deserialize_patch_field(key)) {
            case 0: read_optional(p.key, v, read_json_string); break;
            case 1: read_optional(p.chord, v, read_json_string); break;
            case 2: read_optional(p.mode, v, read_json_string); break;
            case 3: read_optional(p.language, v, read_json_string); break;
            case 4: read_optional(p.custom_words, v, read_json_strings); break;
            case 5: read_optional(p.paste, v, read_json_string); break;
            case 6: read_optional(p.sounds, v, read_json_bool); break;
            case 7: read_optional(p.keep, v, read_json_u32); break;
            case 8: read_optional(p.smart_polish, v, read_json_bool); break;
            case 9: read_optional(p.meetings_enabled, v, read_json_bool); break;
            case 10: read_optional(p.jam_enabled, v, read_json_bool); break;
            case 11: read_optional(p.engine, v, read_json_string); break;
            default: break;
            }
        }
    } catch (const JsonReadError &e) {
        return std::unexpected(e.text);
    }
    return p;
}

std::expected<MeetingsPatch, std::string> read_meetings_patch(const json &value) {
    MeetingsPatch p;
    try {
        if (!value.is_object()) json_wrong_type(value, "struct MeetingsPatch");
        for (const auto &[key, v] : value.items()) {
            switch (deserialize_meetings_patch_field(key)) {
            case 0: read_optional(p.enabled, v, read_json_bool); break;
            case 1: read_optional(p.keep_days, v, read_json_u32); break;
            case 2: read_optional(p.live_text, v, read_json_bool); break;
            case 3: read_optional(p.ask_calls, v, read_json_bool); break;
            default: break;
            }
        }
    } catch (const JsonReadError &e) {
        return std::unexpected(e.text);
    }
    return p;
}

// Unknown is left to the caller: `settings_update` refuses it, while `current_engine` falls back
// to a default.
EngineKind parse_engine_kind(std::string_view text) {
    auto t = ascii_lower_case(trim_white_space(text));
    if (t == "parakeet" || t == "parakeet_v3") return EngineKind::Parakeet;
    if (t == "cohere" || t == "cohere_nano") return EngineKind::Cohere;
    return EngineKind::Unknown;
}

std::optional<std::string> settings_update(Controller &ctl, DictationSettingsHost &host, const Patch &patch) {
    App &app = ctl.app();
    bool key_changed = false, engine_changed = false, switches = false, ask_input_monitoring = false;

    // Checks and changes on a working copy; the settings lock keeps other writers out until the save.
    auto refusal = try_update_settings(app, [&](Settings &s) -> std::optional<std::string> {
        // Has to be taken before the first assignment, or the comparison at the end would miss a
        // change.
        const KeyFacts before = key_facts(s);
        if (patch.key) {
            auto key = trim_white_space(*patch.key);
            // The name must survive a round trip: text that parses to a key with a different name
            // is refused.
            if (key != dictate_key_name(parse_dictate_key(key))) return "Unknown key.";
            s.dictate_key = key;
        }
        if (patch.chord) {
            if (auto message = parse_shortcut(*patch.chord)) return message;
            s.dictate_chord = *patch.chord;
        }
        // Looks at the record after both changes, so one patch may bring the key "chord" together
        // with its shortcut.
        if (s.dictate_key == std::optional<std::string>("chord") && !valid_dictate_chord(s))
            return "Type the shortcut you want first.";
        if (patch.mode) {
            auto mode = trim_white_space(*patch.mode);
            if (mode != "hold" && mode != "toggle") return "Unknown mode.";
            s.dictate_mode = mode;
        }
        if (patch.language) {
            auto language = trim_white_space(*patch.language);
            if (!valid_language(language)) return "Unknown language.";
            s.dictation_language = language;
        }
        if (patch.custom_words) s.dictation_custom_words = normalize_custom_words(*patch.custom_words);
        if (patch.paste) {
            auto paste = trim_white_space(*patch.paste);
            if (paste != "paste" && paste != "copy") return "Unknown paste method.";
            s.dictation_paste = paste;
        }
        if (patch.sounds) s.dictation_sounds = *patch.sounds;
        if (patch.smart_polish) s.dictation_smart_polish = *patch.smart_polish;
        if (patch.meetings_enabled) s.meetings_enabled = *patch.meetings_enabled;
        if (patch.jam_enabled) s.jam_enabled = *patch.jam_enabled;
        // Capped, not refused: 200 is saved as 50, and 0 stays 0.
        if (patch.keep) s.dictation_keep = std::min<std::uint32_t>(*patch.keep, 50);
        // Set by presence, not by difference, so sending the same switch value again still applies
        // it.
        switches = patch.meetings_enabled.has_value() || patch.jam_enabled.has_value();

        const EngineKind engine_before = current_engine(s, host);
        if (patch.engine) {
            auto kind = parse_engine_kind(*patch.engine);
            if (kind == EngineKind::Unknown) return "Unknown speech engine.";
            if (kind == EngineKind::Cohere && !host.has_speech_worker())
                return "Cohere Transcribe 2 Nano is not bundled in this build.";
            // Compared with the engine in effect, not the saved text. Naming the current engine
            // therefore passes even during a meeting, a dictation or a download, and unloads
            // nothing.
            if (kind != engine_before) {
                auto activity = ctl.activity();
                if (activity == Activity::Meeting) return "Finish recording the meeting first.";
                if (activity == Activity::Dictating) return "Finish dictating first.";
                if (host.download_running()) return "A download is running.";
                engine_changed = true;
            }
            // Stores one spelling per engine, so " Parakeet " is saved as "parakeet_v3".
            s.dictation_engine = kind == EngineKind::Parakeet ? "parakeet_v3" : "cohere_nano";
        }

        const KeyFacts after = key_facts(s);
        key_changed = after != before;
        // The flag is saved with the same record, so a later patch does not ask again. A new mode
        // or chord also counts as a key change here.
        if ((after.key == DictateKey::RightOption || after.key == DictateKey::Fn) && key_changed &&
            !host.listen_event_access() && !s.input_monitoring_asked) {
            s.input_monitoring_asked = true;
            ask_input_monitoring = true;
        }
        return std::nullopt;
    });
    if (refusal) return refusal;

    if (ask_input_monitoring) host.request_input_monitoring(false);
    // A fresh load also supplies the options this patch did not mention, which `set_options` needs
    // together.
    Settings saved = settings_deserialize(app);
    host.set_options(is_toggle_mode(saved.dictate_mode), saved.dictation_sounds, is_copy_output(saved.dictation_paste));
    // The cap is repeated because the file may hold a larger number; an absent value also means
    // 50.
    host.set_recent_limit(std::min<std::uint32_t>(saved.dictation_keep.value_or(50), 50));
    if (engine_changed) {
        host.unload_model();
        ctl.publish([](Snapshot &s) { s.dictation.model = ModelState::missing(); });
    }
    if (key_changed) {
        // A key change is not refused during dictation as an engine change is: the running
        // dictation is cancelled before the new key takes over.
        if (ctl.phase() == Phase::Dictating) host.cancel_dictation();
        host.apply_dictation_key();
    }
    // Runs after the save because the shortcuts are registered from the saved switches.
    if (switches) {
        apply_settings_to_state(ctl);
        apply_jam_settings(ctl);
        host.toggle_shortcut_switch();
    }
    host.refresh_dictation_view();
    return std::nullopt;
}

} // namespace tolva
