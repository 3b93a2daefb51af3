/*
 * Writes the app's state as JSON, with keys in a fixed order. `snapshot_to_ordered` builds one
 * tree from small helpers, one for each larger part, and `serialize_snapshot` turns that tree into
 * compact text. `snapshot_to_value` parses this same text again, so a change to the tree reaches
 * both forms. The settings part can also be written alone through the same helper, but there
 * invalid text gives no result, where the snapshot replaces the bad bytes. Nothing here changes
 * the state or keeps any of its own.
 */
#include "state/snapshot.h"

#include <cmath>

namespace tolva {

using ojson = nlohmann::ordered_json;

namespace {

// An empty optional becomes an explicit null, so the key stays in the object and a reader sees
// null instead of a missing key.
template <class T> ojson opt(const std::optional<T> &value) {
    if (!value) return nullptr;
    return ojson(*value);
}

ojson text_list(const std::vector<std::string> &items) {
    // Starting from an array matters: a default-built JSON value is null, so an empty list would
    // be written as null and not [].
    ojson out = ojson::array();
    for (const auto &item : items) out.push_back(item);
    return out;
}

ojson mics_json(const std::vector<MicInfo> &mics) {
    ojson out = ojson::array();
    for (const auto &m : mics) {
        ojson e = ojson::object();
        e["name"] = m.name;
        e["isDefault"] = m.is_default;
        out.push_back(std::move(e));
    }
    return out;
}

ojson account_json(const Account &a) {
    ojson o = ojson::object();
    o["email"] = a.email;
    o["name"] = opt(a.name);
    return o;
}

// The keys depend on the kind: "percent" comes only with "downloading" and "message" only with
// "failed". There is no default case, so a new kind without its own case would give an empty
// object.
ojson model_json(const ModelState &m) {
    ojson o = ojson::object();
    switch (m.kind) {
    case ModelState::Kind::Missing: o["kind"] = "missing"; break;
    case ModelState::Kind::Downloading:
        o["kind"] = "downloading";
        // JSON has no form for NaN or infinity, so such a percent becomes null already in the
        // tree.
        o["percent"] = std::isfinite(m.percent) ? ojson(m.percent) : ojson(nullptr);
        break;
    case ModelState::Kind::Installing: o["kind"] = "installing"; break;
    case ModelState::Kind::Ready: o["kind"] = "ready"; break;
    case ModelState::Kind::Failed:
        o["kind"] = "failed";
        o["message"] = m.message;
        break;
    }
    return o;
}

// Serves both the meeting and the jam part, so a key added here appears in both.
ojson turns_json(const std::vector<Turn> &turns) {
    ojson out = ojson::array();
    for (const auto &t : turns) {
        ojson o = ojson::object();
        o["id"] = t.id;
        o["side"] = t.side;
        o["text"] = t.text;
        o["sources"] = text_list(t.sources);
        out.push_back(std::move(o));
    }
    return out;
}

// The order of the assignments is the order of the written keys, because `ordered_json` keeps
// insertion order. Moving a line changes the text even though the values stay the same.
ojson dictation_json(const DictationView &d) {
    ojson o = ojson::object();
    o["available"] = d.available;
    o["unavailableReason"] = opt(d.unavailable_reason);
    o["label"] = d.label;
    o["shortcutError"] = opt(d.shortcut_error);
    o["model"] = model_json(d.model);
    o["modelMb"] = d.model_mb;
    o["accessibility"] = d.accessibility;
    o["accessibilityAsked"] = d.accessibility_asked;
    ojson recent = ojson::array();
    for (const auto &r : d.recent) {
        ojson e = ojson::object();
        e["text"] = r.text;
        e["atMs"] = r.at_ms;
        e["durationMs"] = r.duration_ms;
        recent.push_back(std::move(e));
    }
    o["recent"] = std::move(recent);
    o["mode"] = d.mode;
    o["liveText"] = d.live_text;
    o["taktModel"] = d.takt_model;
    o["needsInputMonitoring"] = d.needs_input_monitoring;
    o["inputMonitoringAsked"] = d.input_monitoring_asked;
    o["fnKeyAction"] = d.fn_key_action;
    o["handsFree"] = d.hands_free;
    o["keyChords"] = d.key_chords;
    return o;
}

// Used for the snapshot's "settings" part and for `settings_view_json`, so both carry the same
// keys in the same order.
ojson settings_json(const SettingsView &s) {
    ojson o = ojson::object();
    o["key"] = s.key;
    o["chord"] = opt(s.chord);
    o["chordLabel"] = opt(s.chord_label);
    o["mode"] = s.mode;
    o["language"] = s.language;
    o["customWords"] = text_list(s.custom_words);
    o["paste"] = s.paste;
    o["sounds"] = s.sounds;
    o["smartPolish"] = s.smart_polish;
    o["meetingsEnabled"] = s.meetings_enabled;
    o["jamEnabled"] = s.jam_enabled;
    o["keep"] = s.keep;
    o["recordLabel"] = s.record_label;
    o["engine"] = s.engine;
    o["cohereAvailable"] = s.cohere_available;
    o["modelPath"] = s.model_path;
    o["modelBytes"] = s.model_bytes;
    o["modelAttribution"] = s.model_attribution;
    o["version"] = s.version;
    o["taktNote"] = opt(s.takt_note);
    return o;
}

ojson meeting_json(const MeetingView &m) {
    ojson o = ojson::object();
    o["enabled"] = m.enabled;
    o["label"] = m.label;
    o["shortcutError"] = opt(m.shortcut_error);
    o["supported"] = opt(m.supported);
    o["status"] = opt(m.status);
    o["offline"] = m.offline;
    o["owed"] = m.owed;
    o["audio"] = m.audio;
    o["systemAudio"] = m.system_audio;
    o["live"] = m.live;
    o["me"] = m.me;
    o["them"] = m.them;
    o["turns"] = turns_json(m.turns);
    o["pending"] = m.pending;
    o["keepDays"] = m.keep_days;
    o["liveText"] = m.live_text;
    o["folder"] = m.folder;
    o["askCalls"] = m.ask_calls;
    // "call" is written either way, as an object or as null, so its absence never has to be told
    // from a missing key.
    if (m.call) {
        ojson c = ojson::object();
        c["kind"] = m.call->kind;
        c["label"] = m.call->label;
        c["untilMs"] = m.call->until_ms;
        o["call"] = std::move(c);
    } else {
        o["call"] = nullptr;
    }
    o["marks"] = m.marks;
    o["lastMarkMs"] = opt(m.last_mark_ms);
    return o;
}

ojson jam_json(const JamView &j) {
    ojson o = ojson::object();
    o["enabled"] = j.enabled;
    o["label"] = j.label;
    o["shortcutError"] = opt(j.shortcut_error);
    o["supported"] = opt(j.supported);
    o["status"] = opt(j.status);
    // No picker gives null, while a picker that has found no windows gives an object with
    // "windows" as []. The two states stay distinct for the reader.
    if (j.picker) {
        ojson p = ojson::object();
        p["loading"] = j.picker->loading;
        ojson windows = ojson::array();
        for (const auto &w : j.picker->windows) {
            ojson e = ojson::object();
            e["id"] = w.id;
            e["app"] = w.app;
            e["title"] = w.title;
            windows.push_back(std::move(e));
        }
        p["windows"] = std::move(windows);
        p["error"] = opt(j.picker->error);
        o["picker"] = std::move(p);
    } else {
        o["picker"] = nullptr;
    }
    o["active"] = j.active;
    o["window"] = opt(j.window);
    o["speaker"] = j.speaker;
    o["line"] = j.line;
    o["lineRole"] = j.line_role;
    o["chip"] = opt(j.chip);
    o["headphones"] = j.headphones;
    o["turns"] = turns_json(j.turns);
    // Unlike the picker, attachments are not optional: with none there is still an object, with
    // "items" as [] beside the totals.
    ojson a = ojson::object();
    ojson items = ojson::array();
    for (const auto &item : j.attachments.items) {
        ojson e = ojson::object();
        e["id"] = item.id;
        e["path"] = item.path;
        e["words"] = item.words;
        e["bytes"] = item.bytes;
        e["sourceRoot"] = item.source_root;
        items.push_back(std::move(e));
    }
    a["items"] = std::move(items);
    a["totalWords"] = j.attachments.total_words;
    a["skippedCount"] = j.attachments.skipped_count;
    a["skippedReason"] = opt(j.attachments.skipped_reason);
    a["uploading"] = j.attachments.uploading;
    o["attachments"] = std::move(a);
    return o;
}

} // namespace

// A value other than the three named constants reads as "undetermined", so an unexpected number
// still gives a valid word.
std::string_view mic_permission_text(std::uint8_t value) {
    if (value == kMicGranted) return "granted";
    if (value == kMicDenied) return "denied";
    if (value == kMicNoSoundServer) return "unavailable";
    return "undetermined";
}

Snapshot clone_snapshot(const Snapshot &snapshot) { return snapshot; }

// The top-level key order is set here by the order of the assignments. Optional parts such as the
// request and the update are written as null when absent, so the set of top-level keys is the same
// for every snapshot.
ojson snapshot_to_ordered(const Snapshot &s) {
    ojson o = ojson::object();
    o["phase"] = std::string(phase_text(s.phase));
    // A countdown of 0 is written as 0; only an absent one is null. Both branches are wrapped in
    // `ojson` because the conditional operator needs a common type.
    o["countdown"] = s.countdown ? ojson(static_cast<unsigned>(*s.countdown)) : ojson(nullptr);
    o["startedAt"] = opt(s.started_at);
    o["paused"] = s.paused;
    o["pausedAt"] = opt(s.paused_at);
    o["capMs"] = s.cap_ms;
    o["recordingId"] = opt(s.recording_id);
    o["url"] = opt(s.url);
    o["copied"] = s.copied;
    ojson notes = ojson::array();
    for (const auto &n : s.live_notes) {
        ojson e = ojson::object();
        e["id"] = n.id;
        e["title"] = n.title;
        notes.push_back(std::move(e));
    }
    o["liveNotes"] = std::move(notes);
    o["error"] = opt(s.error);
    o["account"] = s.account ? account_json(*s.account) : ojson(nullptr);
    o["accountsEnabled"] = opt(s.accounts_enabled);
    o["signingIn"] = s.signing_in;
    o["server"] = s.server;
    o["mics"] = mics_json(s.mics);
    o["mic"] = opt(s.mic);
    o["screenPermission"] = s.screen_permission;
    o["micPermission"] = std::string(mic_permission_text(s.mic_permission));
    o["screenRequested"] = s.screen_requested;
    o["relaunchDue"] = s.relaunch_due;
    o["canRelaunch"] = s.can_relaunch;
    o["permissionApp"] = opt(s.permission_app);
    o["openAtLogin"] = s.open_at_login;
    // The members of an absent optional must not be read, so the object is built only inside this
    // branch.
    if (s.request) {
        ojson r = ojson::object();
        r["id"] = s.request->id;
        r["brief"] = s.request->brief;
        o["request"] = std::move(r);
    } else {
        o["request"] = nullptr;
    }
    o["notice"] = opt(s.notice);
    ojson hotkey = ojson::object();
    hotkey["enabled"] = s.hotkey.enabled;
    hotkey["label"] = s.hotkey.label;
    hotkey["error"] = opt(s.hotkey.error);
    o["hotkey"] = std::move(hotkey);
    if (s.update) {
        ojson u = ojson::object();
        u["version"] = s.update->version;
        o["update"] = std::move(u);
    } else {
        o["update"] = nullptr;
    }
    o["pendingUpdateNotWritable"] = opt(s.pending_update_not_writable);
    o["dictation"] = dictation_json(s.dictation);
    // The same block that `settings_view_json` writes alone.
    o["settings"] = settings_json(s.settings);
    o["meeting"] = meeting_json(s.meeting);
    o["jam"] = jam_json(s.jam);
    ojson rows = ojson::array();
    for (const auto &row : s.onboarding.rows) {
        ojson e = ojson::object();
        e["id"] = row.id;
        e["required"] = row.required;
        rows.push_back(std::move(e));
    }
    ojson onboarding = ojson::object();
    onboarding["rows"] = std::move(rows);
    o["onboarding"] = std::move(onboarding);
    ojson sign_out = ojson::object();
    sign_out["confirm"] = s.sign_out.confirm;
    sign_out["working"] = s.sign_out.working;
    sign_out["note"] = opt(s.sign_out.note);
    o["signOut"] = std::move(sign_out);
    ojson placement = ojson::object();
    placement["island"] = s.placement.island;
    placement["chatCollapsed"] = s.placement.chat_collapsed;
    o["placement"] = std::move(placement);
    return o;
}

// An indent of -1 puts everything on one line, and the false leaves non-ASCII characters as UTF-8
// instead of escaping them. With `replace`, invalid UTF-8 becomes U+FFFD; the default handler
// would throw, so one broken window title would cost the whole snapshot.
std::string compact_json(const ojson &value) {
    return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The same settings for the plain type, which holds its keys sorted, so the text follows byte
// order and not insertion order.
std::string compact_json(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string serialize_snapshot(const Snapshot &snapshot) {
    std::string out;
    // Only a starting capacity, not a limit; the string grows as needed.
    out.reserve(128);
    out += compact_json(snapshot_to_ordered(snapshot));
    return out;
}

// The result is the plain type, so its keys are sorted: "account" comes before "phase", though the
// text has "phase" first. Bad bytes were already replaced when the text was written, so the parser
// meets valid UTF-8.
nlohmann::json snapshot_to_value(const Snapshot &snapshot) {
    // Re-reading the text form keeps the two forms identical in keys, values and types; a real
    // written in shortest form reads back to the same value.
    return nlohmann::json::parse(serialize_snapshot(snapshot));
}

// Converts the tree directly, without going through text; an empty list stays [].
nlohmann::json mics_to_value(const std::vector<MicInfo> &mics) { return nlohmann::json(mics_json(mics)); }

// Gives none when a string in the view is not valid UTF-8: the strict handler throws, and the
// catch turns that into an empty result. The caller thus gets the exact text or nothing, not a
// text with replaced characters.
std::optional<std::string> settings_view_json(const SettingsView &view) {
    std::string out;
    out.reserve(128);
    try {
        out += settings_json(view).dump(-1, ' ', false, ojson::error_handler_t::strict);
    } catch (const nlohmann::json::exception &) {
        return std::nullopt;
    }
    return out;
}

} // namespace tolva
