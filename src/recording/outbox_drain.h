// The outbox drain: finishes, pass after pass, what stop flows left in outbox journals — segment
// files, the stop call and the declared video total — and drives the meeting hand-over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "service/api_client.h"
#include "base/app.h"
#include "base/notify.h"
#include "outbox/outbox.h"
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

// One entry, to its end for this pass (exposed for tests).
void work_on_outbox_entry(const OutboxDrainDeps &deps, Entry entry, const ApiClient &api,
                          const std::filesystem::path &segment_dir, uint64_t now_ms);

} // namespace tolva
