/*
 * Decides which application an audio stream belongs to and whether that application is a browser
 * or one to ignore. A stream is first given an identifier, from its Flatpak id or its program's
 * file name; the result is then compared with fixed tables through one prefix rule,
 * bundle_matches. The ignore list is asked before the browser table, so it wins if both match.
 * Nothing here keeps state between calls.
 */
#include "platform/call_probe.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/config.h" // takt_identifier

namespace tolva {

namespace {

// Program file names on Linux, lower-cased, and the identifiers the tables above know them by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kKnownBinaries{{
    {"zoom", "us.zoom.xos"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"discord", "com.hnc.Discord"},
    {"webex", "Cisco-Systems.Spark"},
    {"chrome", "com.google.Chrome"},
    {"google-chrome", "com.google.Chrome"},
    {"chromium", "com.google.Chrome"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"brave", "com.brave.Browser"},
    {"msedge", "com.microsoft.edgemac"},
    {"obs", "com.obsproject.obs-studio"},
    {"tolva_app", "app.tolva"},
}};

// `entry` is a prefix for bundle_matches, so one row also covers longer identifiers below it, and
// several rows may name the same browser.
struct BrowserRow {
    std::string_view entry;
    Browser browser;
};

constexpr std::array<BrowserRow, 8> kBrowsers{{
    {"com.google.Chrome", Browser::Chrome},
    {"com.apple.Safari", Browser::Safari},
    {"com.apple.WebKit", Browser::Safari},
    {"company.thebrowser", Browser::Arc},
    {"com.microsoft.edgemac", Browser::Edge},
    {"org.mozilla.firefox", Browser::Firefox},
    {"org.mozilla.plugincontainer", Browser::Firefox},
    {"com.brave.Browser", Browser::Brave},
}};

// The program itself, recorders and other dictation tools: never calls. Takt's identifier is added
// where the list is read, as it is a build setting.
constexpr std::array<std::string_view, 15> kIgnored{
    "app.tolva",
    "com.apple.VoiceMemos",
    "com.apple.QuickTimePlayerX",
    "com.obsproject.obs-studio",
    "com.apple.garageband10",
    "com.apple.garageband",
    "com.apple.logic10",
    "com.apple.SpeechRecognitionCore",
    "com.apple.dictation",
    "com.superduper.superwhisper",
    "com.electron.wispr-flow",
    "com.goodsnooze.MacWhisper",
    "com.openwhispr",
    "com.handy",
    "com.muesli",
};

// Leaves bytes outside A to Z alone and does not depend on the locale, so UTF-8 text passes
// through intact.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


} // namespace

bool bundle_matches(std::string_view bundle_id, std::string_view entry) {
    if (bundle_id.size() < entry.size()) return false;
    for (std::size_t i = 0; i < entry.size(); ++i)
        if (fold_ascii(bundle_id[i]) != fold_ascii(entry[i])) return false;
    // The prefix must end at a whole component: "com.apple.garageband" does not match
    // "com.apple.garageband10", which therefore has its own row in kIgnored.
    return bundle_id.size() == entry.size() || bundle_id[entry.size()] == '.';
}

bool never_a_call(std::string_view bundle_id) {
    for (std::string_view entry : kIgnored)
        if (bundle_matches(bundle_id, entry)) return true;
    return bundle_matches(bundle_id, takt_identifier());
}

std::optional<Browser> browser_of(std::string_view bundle_id) {
    if (bundle_id.empty() || never_a_call(bundle_id)) return std::nullopt;
    for (const auto &row : kBrowsers)
        if (bundle_matches(bundle_id, row.entry)) return row.browser;
    return std::nullopt;
}

std::string bundle_of_binary(std::string_view binary) {
    std::string lower(binary);
    std::transform(lower.begin(), lower.end(), lower.begin(), fold_ascii);
    // Only the input was lowered, so names in the table must be lower case. The whole name has to
    // match: "Chrome" finds "chrome", while "firefox-esr" needs a row besides "firefox".
    for (const auto &[name, bundle] : kKnownBinaries)
        if (lower == name) return std::string(bundle);
    // An unknown program keeps its original spelling, not the lowered copy.
    return std::string(binary);
}

std::string stream_bundle_id(std::string_view flatpak_id, std::string_view binary) {
    // The Flatpak id is used as it stands and skips the table, even when `binary` is a known name.
    if (!flatpak_id.empty()) return std::string(flatpak_id);
    return bundle_of_binary(binary);
}

} // namespace tolva
