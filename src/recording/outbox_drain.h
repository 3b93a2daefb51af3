// The outbox drain: finishes, pass after pass, what stop flows left in outbox journals — segment
// files, the stop call and the declared video total — and drives the meeting hand-over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/api_client.h"
#include "app/app.h"
#include "app/notify.h"
#include "recording/outbox.h"
#include "platform/clock.h"

namespace tolva {

struct OutboxDrainDeps {
    std::filesystem::path outbox;   // app_data_subdir "outbox"
    std::filesystem::path segments; // app_data_subdir "segments"
    platform::Clock *clock = nullptr;
    Notify *wake = nullptr;
    // The meeting hand-over; true while a meeting is still owed. Empty: no meetings here.
    std::function<bool()> handover_meetings;
    // The running recording's id, whose journal is left alone.
    std::function<std::optional<std::string>()> active_recording_id;
    // The signed-in token and the origin it belongs to.
    std::function<std::optional<std::string>()> token;
    std::function<std::string()> token_origin;
    // The Snapshot's count of meetings owed to the service.
    std::function<uint32_t()> meetings_owed;
    HttpOptions http; // tests shorten deadlines
};

// One drain: passes until no journal and no meeting is left. The caller clears `outbox_running`.
void run_outbox_drain(const OutboxDrainDeps &deps);

// Installs the drain as the app's run_outbox_drain hook: the app's data folder, clock and the
// Controller's wake-up, token, origin and running recording, and the meeting hand-over pass. `http`
// lets tests shorten deadlines.
void install_outbox_drain(App &app, HttpOptions http = {});

// One entry, to its end for this pass (exposed for tests).
void work_on_outbox_entry(const OutboxDrainDeps &deps, Entry entry, const ApiClient &api,
                          const std::filesystem::path &segment_dir, uint64_t now_ms);

} // namespace tolva
