/*
 * Reads and writes settings.json in the data directory. Text passes through a shape that keeps the
 * known members, then through typed readers into a Settings; saving builds the text by hand in a
 * fixed order. Reading is all or nothing: one known member of the wrong type rejects the whole
 * text, and the loader then gives the defaults. A process-wide lock spans load, change and save,
 * so changes belong in update_settings or try_update_settings, not in separate load and save
 * calls.
 */
#include "state/settings.h"

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/app.h"
#include "base/json_shape.h"
#include "base/log.h"

namespace tolva {

using nlohmann::json;

namespace {

// Serialises every load-change-save of the process; save_settings takes it too, so a plain save
// never lands in the middle of an update.
std::recursive_mutex &settings_lock() {
    // Recursive because update_settings holds it while calling settings_deserialize and
    // save_settings, which take it again on the same thread; a plain mutex would deadlock there.
    static std::recursive_mutex lock;
    return lock;
}

// ---- reading ---------------------------------------------------------------------------------

struct Invalid {};

// The member names the shape keeps. A new setting has to be added here, in read_member and in
// settings_text: without its entry here the value is dropped before read_member sees it, and the
// next save writes the default over it.
constexpr std::string_view kKeys[] = {
    "server",
    "mic",
    "onboarded",
    "screen_requested",
    "system_audio_asked",
    "hotkey_off",
    "dictation_engine",
    "dictation_language",
    "dictation_custom_words",
    "accessibility_asked",
    "dictate_key",
    "dictate_chord",
    "dictate_mode",
    "dictation_paste",
    "dictation_sounds",
    "dictation_smart_polish",
    "dictation_keep",
    "input_monitoring_asked",
    "takt_import_done",
    "takt_import_note",
    "meetings_enabled",
    "jam_enabled",
    "meetings_keep_days",
    "meetings_live_text",
    "meetings_ask_calls",
    "meetings_capability",
    "jam_capability",
    "island_anchor",
    "island_chat_collapsed",
};

// Null means unset, as does an absent member. Another type throws Invalid, which parse_settings
// turns into a rejected text.
std::optional<std::string> read_opt_text(const json &v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) throw Invalid{};
    return v.get<std::string>();
}

// Null is refused here, since a plain flag has no unset state; read_tri is the reader for settings
// that do.
bool read_flag(const json &v) {
    if (!v.is_boolean()) throw Invalid{};
    return v.get<bool>();
}

std::optional<bool> read_tri(const json &v) {
    if (v.is_null()) return std::nullopt;
    return read_flag(v);
}

// A whole number written without fraction or exponent: the JSON reader keeps those as unsigned.
std::optional<std::uint32_t> read_count(const json &v) {
    if (v.is_null()) return std::nullopt;
    // A negative number is kept as signed, so -1 is refused here too.
    if (!v.is_number_unsigned()) throw Invalid{};
    auto n = v.get<std::uint64_t>();
    // 4294967295 is the largest count accepted. One more would wrap to 0 in the cast below, so it
    // is refused instead.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw Invalid{};
    return static_cast<std::uint32_t>(n);
}

std::optional<MeetingsCapability> read_capability(const json &v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object()) throw Invalid{};
    auto server = v.find("server");
    auto supported = v.find("supported");
    auto at_ms = v.find("at_ms");
    // The three parts belong together: a capability lacking one of them is invalid rather than
    // partly filled.
    if (server == v.end() || supported == v.end() || at_ms == v.end()) throw Invalid{};
    if (!server->is_string() || !at_ms->is_number_unsigned()) throw Invalid{};
    return MeetingsCapability{server->get<std::string>(), read_flag(*supported), at_ms->get<std::uint64_t>()};
}

// dictation_custom_words has no branch here because its words are collected while the text is
// being read; parse_settings puts them in place afterwards.
void read_member(Settings &s, const std::string &key, const json &v) {
    if (key == "server") s.server = read_opt_text(v);
    else if (key == "mic") s.mic = read_opt_text(v);
    else if (key == "onboarded") s.onboarded = read_flag(v);
    else if (key == "screen_requested") s.screen_requested = read_flag(v);
    else if (key == "system_audio_asked") s.system_audio_asked = read_flag(v);
    else if (key == "hotkey_off") s.hotkey_off = read_flag(v);
    else if (key == "dictation_engine") s.dictation_engine = read_opt_text(v);
    else if (key == "dictation_language") s.dictation_language = read_opt_text(v);
    else if (key == "accessibility_asked") s.accessibility_asked = read_flag(v);
    else if (key == "dictate_key") s.dictate_key = read_opt_text(v);
    else if (key == "dictate_chord") s.dictate_chord = read_opt_text(v);
    else if (key == "dictate_mode") s.dictate_mode = read_opt_text(v);
    else if (key == "dictation_paste") s.dictation_paste = read_opt_text(v);
    else if (key == "dictation_sounds") s.dictation_sounds = read_flag(v);
    else if (key == "dictation_smart_polish") s.dictation_smart_polish = read_flag(v);
    else if (key == "dictation_keep") s.dictation_keep = read_count(v);
    else if (key == "input_monitoring_asked") s.input_monitoring_asked = read_flag(v);
    else if (key == "takt_import_done") s.takt_import_done = read_flag(v);
    else if (key == "takt_import_note") s.takt_import_note = read_opt_text(v);
    else if (key == "meetings_enabled") s.meetings_enabled = read_tri(v);
    else if (key == "jam_enabled") s.jam_enabled = read_tri(v);
    else if (key == "meetings_keep_days") s.meetings_keep_days = read_count(v);
    else if (key == "meetings_live_text") s.meetings_live_text = read_tri(v);
    else if (key == "meetings_ask_calls") s.meetings_ask_calls = read_tri(v);
    else if (key == "meetings_capability") s.meetings_capability = read_capability(v);
    else if (key == "jam_capability") s.jam_capability = read_capability(v);
    else if (key == "island_anchor") s.island_anchor = read_opt_text(v);
    else if (key == "island_chat_collapsed") s.island_chat_collapsed = read_tri(v);
}

// What the reader keeps of the file: the 29 members, with each custom word handed to `words` as it
// is read. Only these members may not repeat; whatever else the file holds is passed over unkept.
JsonShape settings_shape(std::vector<std::string> &words) {
    const JsonShape capability = JsonShape::object(
        {{"server", JsonShape::value()}, {"supported", JsonShape::value()}, {"at_ms", JsonShape::value()}});
    // The callback moves each word straight into the caller's list and answers false for one that
    // is not text. It holds that list by reference, so the list has to live until reading is done.
    const JsonShape custom_words = JsonShape::each(JsonShape::value(), [&words](json &word) {
        if (!word.is_string()) return false;
        words.push_back(std::move(word.get_ref<std::string &>()));
        return true;
    });
    std::vector<std::pair<std::string, JsonShape>> members;
    for (auto key : kKeys) {
        const bool is_capability = key == "meetings_capability" || key == "jam_capability";
        members.emplace_back(std::string(key), key == "dictation_custom_words" ? custom_words
                                               : is_capability                  ? capability
                                                                                : JsonShape::value());
    }
    return JsonShape::object(std::move(members));
}

// ---- writing ---------------------------------------------------------------------------------

std::string text_json(const std::string &text) {
    // Bytes that are not valid UTF-8 are written as the replacement character. With the default
    // handler dump would throw, and one bad string would stop the whole save. The false leaves
    // non-ASCII letters unescaped.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string opt_text_json(const std::optional<std::string> &text) { return text ? text_json(*text) : "null"; }
std::string flag_json(bool v) { return v ? "true" : "false"; }
std::string tri_json(const std::optional<bool> &v) { return v ? flag_json(*v) : "null"; }
std::string count_json(const std::optional<std::uint32_t> &v) { return v ? std::to_string(*v) : "null"; }

// The words sit one level deeper than the members: four spaces before each word and two before the
// closing bracket, which lines up with the member's name. An empty list stays on one line.
std::string words_json(const std::vector<std::string> &words) {
    if (words.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < words.size(); ++i) {
        out += "    " + text_json(words[i]);
        // A comma follows each word but the last, as JSON allows no trailing one.
        out += i + 1 < words.size() ? ",\n" : "\n";
    }
    return out + "  ]";
}

// The result is a nested object already indented for its place in settings_text, so it is not
// meant to stand alone.
std::string capability_json(const std::optional<MeetingsCapability> &c) {
    if (!c) return "null";
    return "{\n    \"server\": " + text_json(c->server) + ",\n    \"supported\": " + flag_json(c->supported) +
           ",\n    \"at_ms\": " + std::to_string(c->at_ms) + "\n  }";
}

} // namespace

// Gives the remembered answer only for the server it was learned from and only while it is fresh.
// None means not known, which callers must keep apart from a known false.
std::optional<bool> capability_support(const std::optional<MeetingsCapability> &capability, std::string_view server,
                                       std::uint64_t now_unix_ms) {
    if (!capability || capability->server != server) return std::nullopt;
    // When the clock was set back and at_ms lies ahead of now, the unsigned difference would wrap
    // to a huge age. With now at 1000 and at_ms at 1500 the age is 0 instead, and the answer still
    // counts as fresh.
    std::uint64_t age = now_unix_ms > capability->at_ms ? now_unix_ms - capability->at_ms : 0;
    // An age of exactly the limit has already expired.
    if (age >= kCapabilityMaxAgeMs) return std::nullopt;
    return capability->supported;
}

std::optional<Settings> parse_settings(std::string_view text) {
    // The JSON reader would skip a byte-order mark; the file allows only whitespace before the object.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // Filled through the shape during the read below, so it is declared first and outlives it.
    std::vector<std::string> words;
    auto doc = read_json_shape(text, settings_shape(words), RepeatedKeys::RefusedWhereKept);
    if (!doc || !doc->is_object()) return std::nullopt;
    Settings settings;
    try {
        // Absent members do not turn up in this loop and keep the defaults that Settings starts
        // with, so a file with fewer members still loads.
        for (const auto &[key, value] : doc->items()) read_member(settings, key, value);
    } catch (const Invalid &) {
        return std::nullopt;
    }
    if (auto found = doc->find("dictation_custom_words"); found != doc->end()) {
        // The words were already moved out during the read; the member left in the document serves
        // to show that it was there and was a list. Null is not accepted for it, unlike for the
        // optional texts.
        if (!found->is_array()) return std::nullopt;
        settings.dictation_custom_words = std::move(words);
    }
    return settings;
}

// Writes each member even when unset, as null, and in the order of kKeys, so equal settings give
// identical text.
std::string settings_text(const Settings &s) {
    const std::pair<std::string_view, std::string> members[] = {
        {"server", opt_text_json(s.server)},
        {"mic", opt_text_json(s.mic)},
        {"onboarded", flag_json(s.onboarded)},
        {"screen_requested", flag_json(s.screen_requested)},
        {"system_audio_asked", flag_json(s.system_audio_asked)},
        {"hotkey_off", flag_json(s.hotkey_off)},
        {"dictation_engine", opt_text_json(s.dictation_engine)},
        {"dictation_language", opt_text_json(s.dictation_language)},
        {"dictation_custom_words", words_json(s.dictation_custom_words)},
        {"accessibility_asked", flag_json(s.accessibility_asked)},
        {"dictate_key", opt_text_json(s.dictate_key)},
        {"dictate_chord", opt_text_json(s.dictate_chord)},
        {"dictate_mode", opt_text_json(s.dictate_mode)},
        {"dictation_paste", opt_text_json(s.dictation_paste)},
        {"dictation_sounds", flag_json(s.dictation_sounds)},
        {"dictation_smart_polish", flag_json(s.dictation_smart_polish)},
        {"dictation_keep", count_json(s.dictation_keep)},
        {"input_monitoring_asked", flag_json(s.input_monitoring_asked)},
        {"takt_import_done", flag_json(s.takt_import_done)},
        {"takt_import_note", opt_text_json(s.takt_import_note)},
        {"meetings_enabled", tri_json(s.meetings_enabled)},
        {"jam_enabled", tri_json(s.jam_enabled)},
        {"meetings_keep_days", count_json(s.meetings_keep_days)},
        {"meetings_live_text", tri_json(s.meetings_live_text)},
        {"meetings_ask_calls", tri_json(s.meetings_ask_calls)},
        {"meetings_capability", capability_json(s.meetings_capability)},
        {"jam_capability", capability_json(s.jam_capability)},
        {"island_anchor", opt_text_json(s.island_anchor)},
        {"island_chat_collapsed", tri_json(s.island_chat_collapsed)},
    };
    std::string out = "{\n";
    std::size_t n = std::size(members);
    for (std::size_t i = 0; i < n; ++i) {
        // The names are plain literals that need no escaping, and the values are finished JSON by
        // now, so both are joined in as they are.
        out += "  \"";
        out += members[i].first;
        out += "\": ";
        out += members[i].second;
        out += i + 1 < n ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

Settings load_settings_file(const std::filesystem::path &path) {
    auto text = read_regular_file(path, kSettingsFileMaxBytes);
    // A file that cannot be read is reported and gives the defaults; one that is read but rejected
    // by parse_settings gives them with no message from here.
    if (!text) {
        warn_refused_file_once(kDefaultTarget, path, text.error(), "the default settings apply");
        return Settings{};
    }
    return parse_settings(*text).value_or(Settings{});
}

std::expected<void, std::string> save_settings_file(const Settings &settings, const std::filesystem::path &path,
                                                    const std::optional<WriteInterruption> &interrupt) {
    // Locked here as well for callers that come with a path of their own. Within an update the
    // same thread simply takes the lock a second time.
    std::lock_guard lock(settings_lock());
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec); // a failure shows in the write below
    return write_file_atomically(path, settings_text(settings), 0666, interrupt);
}

std::optional<std::filesystem::path> settings_path(const App &app) {
    // With no data directory there is no file: loading gives the defaults and saving does nothing,
    // so changed settings last no longer than the caller's copy.
    if (!app.paths().data_dir) return std::nullopt;
    return *app.paths().data_dir / "settings.json";
}

Settings settings_deserialize(const App &app) {
    auto path = settings_path(app);
    if (!path) return Settings{};
    std::lock_guard lock(settings_lock());
    return load_settings_file(*path);
}

// A failed write is not reported to the caller; save_settings_file returns the error text for
// those who need it.
void save_settings(const Settings &settings, const App &app) {
    auto path = settings_path(app);
    if (!path) return;
    (void)save_settings_file(settings, *path);
}

// Loads afresh under the lock, so a change made by another thread just before is kept. The
// callback runs with the lock held and must not wait for another thread that uses the settings. If
// it throws, nothing is saved and the lock is released. The returned settings are the changed
// ones, whether or not the write succeeded.
Settings update_settings(const App &app, const std::function<void(Settings &)> &change) {
    std::lock_guard lock(settings_lock());
    Settings settings = settings_deserialize(app);
    change(settings);
    save_settings(settings, app);
    return settings;
}

std::optional<std::string> try_update_settings(const App &app,
                                               const std::function<std::optional<std::string>(Settings &)> &change) {
    std::lock_guard lock(settings_lock());
    Settings settings = settings_deserialize(app);
    // A refusal leaves before the save, so whatever the callback had already altered is dropped
    // with the local copy. None at the end means the change was accepted, not that the file was
    // written.
    if (auto refusal = change(settings)) return refusal;
    save_settings(settings, app);
    return std::nullopt;
}

} // namespace tolva
