/*
 * Turns each look at the microphone's users into the next question, countdown or stop signal.
 * watch_step is the way in: seen_apps maps the probe to apps, follow folds them into the tracked
 * records, keep_pressed ages the Record press, and the rule for the current mode then sets the
 * question. That order matters, because the rules read the seen and active marks follow has just
 * written. All memory lives in the WatchState passed in, without a lock or clock here, so the
 * caller must keep steps on one state from overlapping.
 */
#include "meeting/detect.h"

#include <algorithm>
#include <array>

namespace tolva {

namespace {

using Kind = CallApp::Kind;

struct AppRow {
    std::string_view entry;
    CallApp app;
};

// The first matching row wins. Rows of the same kind share one Track, and so one question.
constexpr std::array<AppRow, 12> kMeetingApps{{
    {"us.zoom", Kind::Zoom},
    {"com.microsoft.teams", Kind::Teams},
    {"com.microsoft.teams2", Kind::Teams},
    {"com.tinyspeck.slackmacgap", Kind::Slack},
    {"Cisco-Systems.Spark", Kind::Webex},
    {"com.webex", Kind::Webex},
    {"com.cisco.webex", Kind::Webex},
    {"com.apple.FaceTime", Kind::FaceTime},
    {"net.whatsapp.WhatsApp", Kind::WhatsApp},
    {"desktop.WhatsApp", Kind::WhatsApp},
    {"WhatsApp", Kind::WhatsApp},
    {"com.hnc.Discord", Kind::Discord},
}};

constexpr std::array<std::string_view, 3> kMeetPrefixes{"Meet - ", "Meet \u2013 ", "Meet \u2014 "};

// The title must begin with one of the three dash forms; "Standup - Meet" does not count.
bool has_meet_prefix(std::string_view title) {
    for (std::string_view prefix : kMeetPrefixes)
        if (title.starts_with(prefix)) return true;
    return false;
}

// The active, old-enough app that started first (CallApp order on equal times); with
// `regard_asked`, apps that had their question are left out.
std::optional<CallApp> candidate(const std::map<CallApp, Track> &tracked, std::uint64_t now, bool regard_asked) {
    std::optional<CallApp> best;
    std::uint64_t best_start = 0;
    for (const auto &[app, track] : tracked) {
        if (!track.active || !track.first_active_ms || (regard_asked && track.asked)) continue;
        const std::uint64_t start = *track.first_active_ms;
        // The first test keeps the unsigned subtraction from wrapping when the clock has stepped
        // back. An app active since 10,000 is passed over at 14,999 and qualifies at 15,000.
        if (start > now || now - start < kCallUseBeforeAskingMs) continue;
        // The map iterates in CallApp order, so a strict comparison keeps the first on a tie.
        if (!best || start < best_start) {
            best = app;
            best_start = start;
        }
    }
    return best;
}

// A missing time counts as old enough, while a time still in the future does not. The limit itself
// is included.
bool old_enough(std::optional<std::uint64_t> at, std::uint64_t now, std::uint64_t age) {
    return !at || (now >= *at && now - *at >= age);
}

// An app mapped to false was found without microphone use; an app not in the map was not found at
// all. The rules treat the two differently.
std::map<CallApp, bool> seen_apps(WatchState &state, const ProbeResult &probe) {
    std::map<CallApp, bool> seen;
    switch (probe.kind) {
    case ProbeResult::Kind::Processes:
        state.fallback = false;
        // Several processes can belong to one app, and one of them with running input is enough to
        // make the app active.
        for (const auto &process : probe.processes)
            if (auto app = call_app_of(process.bundle_id, probe.windows)) seen[*app] = seen[*app] || process.running_input;
        break;
    case ProbeResult::Kind::Device:
        state.fallback = true;
        // A Device probe knows only that the microphone runs, not who uses it, so the use is put
        // down to the front app.
        if (probe.front_bundle)
            if (auto app = call_app_of(*probe.front_bundle, probe.windows)) seen[*app] = probe.mic_running;
        break;
    // A failed read gives an empty map, so follow marks every app unseen and its run of microphone
    // use starts over; `fallback` keeps its value.
    case ProbeResult::Kind::Unknown: break;
    }
    return seen;
}

void follow(WatchState &state, const std::map<CallApp, bool> &seen, std::uint64_t now) {
    // An existing record is left as it is, so its times and its `asked` mark survive.
    for (const auto &entry : seen) state.tracked.try_emplace(entry.first);
    for (auto &[app, track] : state.tracked) {
        auto found = seen.find(app);
        track.seen = found != seen.end();
        track.active = track.seen && found->second;
        if (track.active) {
            if (!track.first_active_ms) track.first_active_ms = now;
            track.last_active_ms = now;
        } else {
            // One cycle without microphone use ends the run, and the next one has to last the full
            // five seconds again.
            track.first_active_ms.reset();
        }
    }
    // Forgetting a record also forgets `asked`, so the app can be asked about again. An app last
    // active at 100,000 goes at 130,000, unless it is the recorded call's app and still seen. One
    // that never used the microphone has no last time and goes in the same cycle.
    std::erase_if(state.tracked, [&](const auto &entry) {
        const auto &[app, track] = entry;
        if (track.active) return false;
        if (state.call_app == app && track.seen) return false;
        return old_enough(track.last_active_ms, now, kCallForgetAfterMs);
    });
}

// MeetingStarting and MeetingRecording leave the press alone, so that rule_recording can take it
// over. In Free a press made at 0 still holds at 30,000 and is dropped at 30,001.
void keep_pressed(WatchState &state, AppMode mode, std::uint64_t now) {
    if (!state.pressed) return;
    if (mode == AppMode::Busy) state.pressed.reset();
    else if (mode == AppMode::Free && old_enough(state.pressed->second, now, kCallForgetAfterMs + 1)) state.pressed.reset();
}

void rule_free(WatchState &state, std::uint64_t now) {
    state.call_app.reset();
    state.kept = false;
    auto &question = state.question;
    switch (question.kind) {
    case CallQuestion::Kind::Asking: {
        auto track = state.tracked.find(question.app);
        // Only disappearing or running out of time ends the question; a pause in microphone use
        // does not.
        if (track == state.tracked.end() || now >= question.until_ms || !track->second.seen) question = {};
        return;
    }
    case CallQuestion::Kind::EndingSoon: question = {}; return;
    case CallQuestion::Kind::None: break;
    }
    // After Record was pressed no other app is asked about until the press is used up or expires.
    if (state.pressed) return;
    auto app = candidate(state.tracked, now, true);
    if (!app) return;
    // Marked when the question is raised, not when it is answered, so an ignored question does not
    // come back while the record lives.
    state.tracked[*app].asked = true;
    question = CallQuestion{CallQuestion::Kind::Asking, *app, now + kCallQuestionMs,
                            std::string(state.fallback ? "Call" : call_app_label(*app))};
}

bool rule_recording(WatchState &state, const ProbeResult &probe, std::uint64_t now) {
    auto &question = state.question;
    if (question.kind == CallQuestion::Kind::Asking) question = {};
    // Calls running during a recording count as asked, so no question about them follows when the
    // recording stops.
    for (auto &[app, track] : state.tracked)
        if (track.active) track.asked = true;
    if (!state.call_app) {
        if (state.pressed) {
            state.call_app = state.pressed->first;
            state.pressed.reset();
        } else {
            // The loop above has just marked the active apps as asked, so the search must not
            // leave those out. Without a match it is tried again in the next cycle.
            state.call_app = candidate(state.tracked, now, false);
        }
    }
    // The end of a call is judged only when the probe can name the microphone's users. A failed
    // read therefore cancels a running countdown.
    const bool watched =
        probe.kind != ProbeResult::Kind::Unknown && state.call_app && !state.kept && !state.fallback;
    if (!watched) {
        if (question.kind == CallQuestion::Kind::EndingSoon) question = {};
        return false;
    }
    auto found = state.tracked.find(*state.call_app);
    // An app no longer seen has ended at once; one still seen has ended after 60 s without the
    // microphone. Last active at 100,000, it starts the countdown at 160,000 and the stop is
    // reported at 170,000.
    bool ended = true;
    if (found != state.tracked.end() && found->second.seen) {
        const Track &track = found->second;
        ended = !track.active && old_enough(track.last_active_ms, now, kCallEndedAfterMs);
    }
    if (!ended) {
        if (question.kind == CallQuestion::Kind::EndingSoon) question = {};
        return false;
    }
    if (question.kind == CallQuestion::Kind::EndingSoon) {
        if (now < question.until_ms) return false;
        question = {};
        // Keeps the stop from being reported again while the mode stays MeetingRecording.
        state.kept = true;
        return true;
    }
    question = CallQuestion{CallQuestion::Kind::EndingSoon, *state.call_app, now + kCallEndingCountdownMs, {}};
    return false;
}

} // namespace

std::string_view call_app_label(CallApp app) {
    switch (app.kind) {
    case Kind::Zoom: return "Zoom call";
    case Kind::Teams: return "Teams call";
    case Kind::Slack: return "Slack call";
    case Kind::Webex: return "Webex call";
    case Kind::FaceTime: return "FaceTime call";
    case Kind::WhatsApp: return "WhatsApp call";
    case Kind::Discord: return "Discord call";
    case Kind::Meet: return "Google Meet";
    }
    return "Call";
}

std::optional<CallApp> call_app_of(std::string_view bundle_id, std::span<const WindowTitle> windows) {
    // Ignored identifiers are turned away before the table is searched, so they win over a
    // matching row.
    if (bundle_id.empty() || never_a_call(bundle_id)) return std::nullopt;
    for (const auto &row : kMeetingApps)
        if (bundle_matches(bundle_id, row.entry)) return row.app;
    auto browser = browser_of(bundle_id);
    if (!browser || windows.empty()) return std::nullopt;
    // The Meet title has to be in a window of the same browser that was asked about; another
    // browser's window does not count.
    for (const auto &window : windows)
        if (browser_of(window.bundle_id) == browser && has_meet_prefix(window.title)) return CallApp::meet(*browser);
    return std::nullopt;
}

std::vector<std::string> mic_user_labels(std::span<const AudioProcess> processes, std::span<const WindowTitle> windows) {
    std::vector<std::string> labels;
    for (const auto &process : processes) {
        if (!process.running_input) continue;
        std::string label = process.bundle_id.empty() ? "pid" + std::to_string(process.pid) : process.bundle_id;
        if (auto app = call_app_of(process.bundle_id, windows)) {
            label += '=';
            label += call_app_label(*app);
        }
        labels.push_back(std::move(label));
    }
    return labels;
}

std::string_view app_mode_name(AppMode mode) {
    switch (mode) {
    case AppMode::Free: return "Free";
    case AppMode::Busy: return "Busy";
    case AppMode::MeetingStarting: return "MeetingStarting";
    case AppMode::MeetingRecording: return "MeetingRecording";
    }
    return "Busy";
}

// The `asked` marks go too, so a call still running when the watcher is turned on again gets a new
// question.
void watch_off(WatchState &state) { state = WatchState{}; }

bool watch_step(WatchState &state, const ProbeResult &probe, AppMode mode, std::uint64_t now_ms) {
    follow(state, seen_apps(state, probe), now_ms);
    keep_pressed(state, mode, now_ms);
    switch (mode) {
    case AppMode::Free: rule_free(state, now_ms); return false;
    case AppMode::Busy:
        state.question = {};
        state.call_app.reset();
        state.kept = false;
        return false;
    // Only the question goes; the Record press stays for the first recording cycle.
    case AppMode::MeetingStarting: state.question = {}; return false;
    case AppMode::MeetingRecording: return rule_recording(state, probe, now_ms);
    }
    return false;
}

std::string status_line(const ProbeResult &probe, AppMode mode, const CallQuestion &question) {
    std::string line;
    switch (probe.kind) {
    case ProbeResult::Kind::Unknown: line = "no read"; break;
    case ProbeResult::Kind::Processes: {
        auto labels = mic_user_labels(probe.processes, probe.windows);
        // Sorted and without duplicates, so a changed process order or a second process of the
        // same app does not produce a new log line.
        std::sort(labels.begin(), labels.end());
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        line = "input: ";
        if (labels.empty()) line += "none";
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i) line += ", ";
            line += labels[i];
        }
        break;
    }
    case ProbeResult::Kind::Device: {
        line = std::string("device input ") + (probe.mic_running ? "running" : "idle") + " \u00b7 front " +
               (probe.front_bundle ? *probe.front_bundle : std::string("?"));
        if (probe.front_bundle)
            if (auto app = call_app_of(*probe.front_bundle, probe.windows)) line += " =" + std::string(call_app_label(*app));
        break;
    }
    }
    line += " | mode ";
    line += app_mode_name(mode);
    line += " | island ";
    // The remaining time is left out, since a number that changes each second would defeat logging
    // only on change.
    switch (question.kind) {
    case CallQuestion::Kind::Asking: line += "asking \"" + question.label + "\""; break;
    case CallQuestion::Kind::EndingSoon: line += "ending soon (countdown)"; break;
    case CallQuestion::Kind::None: line += "idle"; break;
    }
    return line;
}

} // namespace tolva
