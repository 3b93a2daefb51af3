/*
 * Takes over a user's set-up from Takt: its settings file is parsed into a set of optional
 * choices, and those are merged into Settings where the user has not chosen yet. Key bindings are
 * translated from Takt's spelling into this program's key names on the way, and values that cannot
 * be translated are left out without failing the rest. A separate recursive copy brings over a
 * model folder. Settings are changed in memory only; saving them is left to the caller.
 */
#include "dictation/takt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_shape.h"
#include "base/log.h"
#include "speech/speech_log.h"
#include "base/utf8.h"
#include "state/settings.h"
#include "base/unicode.h"

namespace tolva {

namespace {

constexpr std::size_t kMaxImportedWords = 500;

using nlohmann::json;

// Each choice is filled on its own, so one unusable value does not cost the others. A file whose
// values were all unusable counts as empty, the same as no file.
struct TaktChoices {
    std::optional<TaktBinding> binding;
    std::optional<bool> push_to_talk;
    std::vector<std::string> words;
    std::optional<std::string> language;
    bool empty() const { return !binding && !push_to_talk && words.empty() && !language; }
};

// One bit each, so a combination is a single number: Control with Shift is 5, and comparing with
// kAlt means Alt and no other modifier.
enum TaktModifier : unsigned { kControl = 1, kAlt = 2, kShift = 4, kCommand = 8 };

std::optional<unsigned> modifier_flag(std::string_view word) {
    if (word == "ctrl" || word == "control") return kControl;
    if (word == "alt" || word == "opt" || word == "option") return kAlt;
    if (word == "shift") return kShift;
    if (word == "cmd" || word == "command" || word == "meta" || word == "super") return kCommand;
    return std::nullopt;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects a trimmed, lower-case part, as convert_takt_binding passes it: "d" gives "KeyD", "7"
// gives "Digit7", "f5" gives "F5". Modifier words are unknown here and give none.
std::optional<std::string> takt_key_name(std::string_view part) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kNamed = {{
        {"up", "ArrowUp"}, {"arrowup", "ArrowUp"}, {"down", "ArrowDown"}, {"arrowdown", "ArrowDown"},
        {"left", "ArrowLeft"}, {"arrowleft", "ArrowLeft"}, {"right", "ArrowRight"}, {"arrowright", "ArrowRight"},
        {"tab", "Tab"}, {"space", "Space"}, {"enter", "Enter"}, {"return", "Enter"},
    }};
    for (const auto &[word, name] : kNamed)
        if (word == part) return std::string(name);
    if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z')
        return "Key" + std::string(1, static_cast<char>(part[0] - 'a' + 'A'));
    if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') return "Digit" + std::string(part);
    // A lone "f" was already taken as the letter above. The digit check keeps out signs and
    // trailing text, and from_chars reports an overflow through ec, so "f300" and a very long
    // number both end as no key.
    if (part.size() >= 2 && part[0] == 'f' && all_digits(part.substr(1))) {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(part.data() + 1, part.data() + part.size(), number);
        if (ec == std::errc() && number <= 255) return "F" + std::string(part.substr(1));
    }
    return std::nullopt;
}

// Takt's settings are a few kilobytes; a larger file is treated as an unreadable one.
constexpr std::size_t kTaktSettingsMaxBytes = 4 << 20;

std::optional<std::string> read_text_file(const std::filesystem::path &path) {
    auto text = read_regular_file(path, kTaktSettingsMaxBytes);
    if (!text) {
        warn_refused_file_once(kDictateTarget, path, text.error(), "nothing is imported from it");
        return std::nullopt;
    }
    // A file that is readable but not UTF-8 is given up without a warning.
    if (!valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// Answers null for a non-object as well as for a missing key, so lookups can be chained without
// checking the type at each step.
const json *member(const json &object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Checks only the form of the code, ASCII letters, digits, "-" and "_" in at most 16 bytes, not
// whether such a language exists.
bool taken_language(std::string_view language) {
    return !language.empty() && language.size() <= 16 && std::all_of(language.begin(), language.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The members of Takt's settings that the import reads; the custom words go to `words` one by one,
// the first 500 that can be taken, a later list of them replacing an earlier one.
std::vector<std::pair<std::string, JsonShape>> takt_members(std::vector<std::string> &words) {
    // Words are gathered while the file is being parsed. Returning true for an element that was
    // not taken skips just that element, and skipped ones do not count towards the 500.
    const JsonShape custom_words = JsonShape::each(
        JsonShape::value(),
        [&words](const json &element) {
            if (words.size() < kMaxImportedWords)
                if (auto word = takt_custom_word(element)) words.push_back(std::move(*word));
            return true;
        },
        [&words] { words.clear(); });
    return {{"bindings", JsonShape::object({{"transcribe", JsonShape::object({{"current_binding", JsonShape::value()}})}})},
            {"push_to_talk", JsonShape::value()},
            {"custom_words", custom_words},
            {"selected_language", JsonShape::value()}};
}

// What Takt's settings hold; none when the file is missing, not UTF-8 JSON or not an object.
std::optional<TaktChoices> read_takt_choices(const std::filesystem::path &file) {
    auto text = read_text_file(file);
    if (!text) return std::nullopt;
    // The choices stand at the top of the file or inside its "settings".
    std::vector<std::string> top_words, inner_words;
    // Whether a "settings" object exists is known only after the whole file is read, so both
    // places collect into their own list. The shapes hold references to these vectors, which must
    // therefore outlive the read.
    auto members = takt_members(top_words);
    members.emplace_back("settings", JsonShape::object(takt_members(inner_words)));
    auto read = read_json_shape(*text, JsonShape::object(std::move(members)), RepeatedKeys::LastCounts);
    if (!read) return std::nullopt;
    const json &root = *read;
    const json *object = &root;
    // An inner "settings" replaces the top level entirely; the two are not mixed. If it is there
    // but is not an object, nothing is imported.
    if (const json *inner = member(root, "settings")) object = inner;
    if (!object->is_object()) return std::nullopt;

    TaktChoices choices;
    const json *binding = member(*object, "bindings");
    if (binding) binding = member(*binding, "transcribe");
    if (binding) binding = member(*binding, "current_binding");
    if (binding && binding->is_string()) choices.binding = convert_takt_binding(binding->get<std::string>());
    if (const json *push = member(*object, "push_to_talk"); push && push->is_boolean())
        choices.push_to_talk = push->get<bool>();
    // The words themselves are already in one of the two vectors; comparing the pointers tells
    // which one belongs to the object in use.
    if (const json *words = member(*object, "custom_words"); words && words->is_array())
        choices.words = std::move(object == &root ? top_words : inner_words);
    if (const json *language = member(*object, "selected_language"); language && language->is_string()) {
        std::string trimmed = trim_white_space(language->get<std::string>());
        if (taken_language(trimmed)) choices.language = std::move(trimmed);
    }
    return choices;
}

// The user's own choices win; custom words are merged.
ImportedParts apply_takt_choices(Settings &settings, const TaktChoices &choices) {
    ImportedParts parts;
    // The key and its chord are set as a pair. For a kind without a chord this also empties
    // dictate_chord, so no old chord stays beside the new key.
    if (choices.binding && !settings.dictate_key) {
        settings.dictate_key = std::string(dictate_key_name(choices.binding->kind));
        settings.dictate_chord = choices.binding->chord;
        parts.shortcut = true;
    }
    if (choices.push_to_talk && !settings.dictate_mode) {
        settings.dictate_mode = *choices.push_to_talk ? "hold" : "toggle";
        parts.mode = true;
    }
    if (choices.language && !settings.dictation_language) {
        settings.dictation_language = choices.language;
        parts.language = true;
    }
    const std::size_t before = settings.dictation_custom_words.size();
    std::vector<std::string> merged = settings.dictation_custom_words;
    merged.insert(merged.end(), choices.words.begin(), choices.words.end());
    // The user's words go in ahead of the imported ones, and the merged list is normalized as a
    // whole.
    settings.dictation_custom_words = normalize_custom_words(merged);
    // Counts growth, not words offered: 3 words that become 5 report 2. The comparison keeps the
    // unsigned subtraction from wrapping when normalizing leaves fewer than before.
    parts.custom_words = settings.dictation_custom_words.size() > before ? settings.dictation_custom_words.size() - before : 0;
    return parts;
}

} // namespace

std::filesystem::path takt_settings_dir(const std::filesystem::path &data_home) { return data_home / takt_identifier(); }

// Takt's folder is looked for as a sibling of this program's own data folder, hence the parent
// path.
std::optional<std::filesystem::path> takt_dir_beside(const std::optional<std::filesystem::path> &app_data_dir) {
    if (!app_data_dir) return std::nullopt;
    return takt_settings_dir(app_data_dir->parent_path());
}

// Recursive, and it stops at the first failure with a text naming the path. What was copied until
// then stays in `target`, so the caller has to deal with a partial folder.
std::optional<std::string> copy_model_folder(const std::filesystem::path &source, const std::filesystem::path &target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return target.string() + ": " + ec.message();
    fs::directory_iterator it(source, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // The entry's own kind, links not followed: a link in Takt's folder is not copied.
        const auto kind = it->symlink_status(ec).type();
        // Leave before the loop advances: a successful increment clears ec, and the error would be
        // lost. The check after the loop reports it, together with errors from opening or
        // advancing the iterator.
        if (ec) break;
        const auto to = target / it->path().filename();
        if (kind == fs::file_type::directory) {
            if (auto failed = copy_model_folder(it->path(), to)) return failed;
        } else if (kind == fs::file_type::regular) {
            // Data and permissions; the file system shares extents where it can.
            if (!fs::copy_file(it->path(), to, ec)) return it->path().string() + ": " + ec.message();
        }
    }
    if (ec) return source.string() + ": " + ec.message();
    return std::nullopt;
}

// Splits at "+", trims and lower-cases the parts, then reads all but the last as modifiers and the
// last as the key. "Shift + Ctrl + D" becomes the flags 4 and 1 with "KeyD", and from them the
// text "Control+Shift+KeyD".
std::optional<TaktBinding> convert_takt_binding(std::string_view binding) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= binding.size();) {
        // Without a further "+", find gives npos and min turns it into the end of the text; start
        // then passes the size and the loop ends. Empty parts are dropped, so "ctrl++a" reads like
        // "ctrl+a".
        auto plus = std::min(binding.find('+', start), binding.size());
        if (auto part = lower_case(trim_white_space(binding.substr(start, plus - start))); !part.empty())
            parts.push_back(std::move(part));
        start = plus + 1;
    }
    if (parts.empty()) return std::nullopt;
    // These names count only when they stand alone; in a combination such as "ropt+d" they are no
    // known modifier, and the binding is refused.
    if (parts.size() == 1) {
        const auto &only = parts[0];
        if (only == "fn" || only == "function") return TaktBinding{DictateKey::Fn, std::nullopt};
        for (std::string_view right : {"ropt", "roption", "optright", "alt_right", "opt_right", "option_right", "right_option"})
            if (only == right) return TaktBinding{DictateKey::RightOption, std::nullopt};
    }
    unsigned modifiers = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto flag = modifier_flag(parts[i]);
        if (!flag) return std::nullopt;
        modifiers |= *flag;
    }
    // A binding made of modifiers alone, such as "ctrl+shift", fails here because its last part is
    // not a key.
    auto key = takt_key_name(parts.back());
    if (!key) return std::nullopt;
    // Without a modifier only function keys pass, since a plain letter or Space would clash with
    // typing. The prefix test is enough: the letter F is named "KeyF", and no other key name
    // starts with "F".
    if (modifiers == 0 && !key->starts_with("F")) return std::nullopt;
    // Alt and Space has a kind of its own and needs no chord text; with a further modifier it goes
    // on as a chord.
    if (modifiers == kAlt && *key == "Space") return TaktBinding{DictateKey::OptionSpace, std::nullopt};
    std::string chord;
    // The modifiers are written in this fixed order whatever order Takt's text had.
    for (auto [flag, name] : {std::pair{kControl, "Control"}, {kAlt, "Alt"}, {kShift, "Shift"}, {kCommand, "Command"}})
        if (modifiers & flag) chord.append(name).append("+");
    chord += *key;
    if (parse_shortcut(chord)) return std::nullopt;
    return TaktBinding{DictateKey::Chord, chord};
}

// The limit of 80 is in bytes after trimming, so accented letters, two bytes or more in UTF-8,
// reach it sooner.
std::optional<std::string> takt_custom_word(const json &element) {
    if (!element.is_string()) return std::nullopt;
    std::string word = trim_white_space(element.get_ref<const std::string &>());
    if (word.empty() || word.size() > 80) return std::nullopt;
    return word;
}

// Reports what was applied, not what was found, for example "Imported from Takt: shortcut, 2
// custom words."; none when nothing was taken.
std::optional<std::string> takt_import_summary(const ImportedParts &parts) {
    std::vector<std::string> taken;
    if (parts.shortcut) taken.emplace_back("shortcut");
    if (parts.mode) taken.emplace_back("hold or toggle");
    if (parts.custom_words > 0)
        taken.push_back(std::to_string(parts.custom_words) + " custom word" + (parts.custom_words == 1 ? "" : "s"));
    if (parts.language) taken.emplace_back("language");
    if (taken.empty()) return std::nullopt;
    std::string list;
    for (const auto &part : taken) list += (list.empty() ? "" : ", ") + part;
    return "Imported from Takt: " + list + ".";
}

void import_takt_settings(Settings &settings, const std::optional<std::filesystem::path> &takt_dir) {
    // Set before anything is read, so a missing or unusable Takt file also counts as done.
    settings.takt_import_done = true;
    auto log = log_target(kDictateTarget);
    std::optional<TaktChoices> choices;
    if (takt_dir) choices = read_takt_choices(*takt_dir / "settings_store.json");
    if (!choices || choices->empty()) {
        log->info("[tolva/dictate] no Takt settings to import");
        return;
    }
    // Choices may exist and still change nothing, when the user had set them all; the note is then
    // empty and the log says "nothing new".
    settings.takt_import_note = takt_import_summary(apply_takt_choices(settings, *choices));
    log->info("[tolva/dictate] Takt import: {}", settings.takt_import_note.value_or("nothing new"));
}

} // namespace tolva
