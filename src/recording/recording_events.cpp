// The session event loop: what the relay hands over becomes transcript text and live notes on
// the pages, the running Jam's conversation and voice, and the stop of the recording when the relay
// has ended for good.
#include "recording/recording.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/log_targets.h"
#include "state/snapshot.h"

namespace tolva {

namespace {

void on_final(App &app, const RelayEvent::Final &final) {
    nlohmann::ordered_json payload{{"text", final.text}, {"atMs", final.end_ms}};
    (void)app.shell().emit_to(kIslandWindow, "tolva://transcript", compact_json(payload));
}

void on_partial(App &app, const RelayEvent::Partial &partial) {
    (void)app.shell().emit_to(kIslandWindow, "tolva://partial", compact_json(nlohmann::ordered_json(partial.text)));
}

void on_notes(Controller &ctl, const RelayEvent::Notes &notes) {
    std::vector<LiveNoteItem> items;
    items.reserve(notes.notes.size());
    for (const LiveNote &note : notes.notes) items.push_back(LiveNoteItem{note.id, note.title});
    ctl.publish([&](Snapshot &s) { s.live_notes = std::move(items); });
}

void on_ended(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
              const RelayEvent::Ended &ended) {
    if (rec->finishing.load()) return; // a stop or discard already runs with its own reason
    RelayEnding ending = relay_ending(ended.reason);
    log_warn(kSessionTarget, "[tolva/relay] {}: relay ended ({}); stopping", rec->id, ended.reason);
    std::optional<std::string> sentence;
    if (ending.sentence) sentence = std::string(*ending.sentence);
    // On its own task, so that transcript lines arriving after "finish" still reach the island.
    ctl->app().tasks().spawn([ctl, rec, reason = ending.reason, sentence] { finish_then_fail(ctl, rec, reason, sentence); });
}

} // namespace

RelayEnding relay_ending(std::string_view relay_reason) {
    if (relay_reason == "server_cap") return {stop_reason::kServerCap, std::nullopt};
    if (relay_reason == "superseded") return {stop_reason::kDisconnected, "Another device took over this recording."};
    if (relay_reason == "recording_not_recording")
        return {stop_reason::kDisconnected, "The server had already ended this recording."};
    if (relay_reason == "relay_owner_required")
        return {stop_reason::kDisconnected, "This version of Tolva is too old for the server. Update it."};
    return {stop_reason::kDisconnected, std::nullopt};
}

void run_session_events(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                        Receiver<RelayEvent> events) {
    App &app = ctl->app();
    while (auto event = events.recv()) {
        std::visit(
            [&](const auto &value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, RelayEvent::Final>) on_final(app, value);
                else if constexpr (std::is_same_v<T, RelayEvent::Partial>) on_partial(app, value);
                else if constexpr (std::is_same_v<T, RelayEvent::Notes>) on_notes(*ctl, value);
                else if constexpr (std::is_same_v<T, RelayEvent::Ended>) on_ended(ctl, rec, value);
                // Jam messages and the assistant's voice belong to a Jam, handled here on the loop's own
                // task so that they keep the relay's order; a screen recording has no Jam and drops them.
                else if (rec->jam) rec->jam.ride()->on_event(ctl, *event);
            },
            event->value);
    }
}

} // namespace tolva
