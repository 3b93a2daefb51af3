// The island's live picture of a running recording: five times a second, the brightness grid of the
// newest captured frame as the event "tolva://grid" to the island window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/app.h"
#include "recording/capture.h"
#include "state/controller.h"

namespace tolva {

inline constexpr std::chrono::milliseconds kGridPeriod{200};
inline constexpr std::string_view kGridEvent = "tolva://grid";

// Standard base64 with "=" padding.
std::string base64_encode(const std::vector<uint8_t> &bytes);

// {"atMs":<at_ms>,"luma":"<luma>"}
std::string grid_event_payload(uint64_t at_ms, const std::string &luma);

// The feed on the parts of one recording: ends once `finishing` is set; sends nothing while the
// recording clock is paused or no frame was captured. Ticks missed while busy are skipped.
void feed_grid(App &app, CaptureShared &capture, RecordingClock &clock, const std::atomic<bool> &finishing);

struct ActiveRecording;
// The feed of one recording, spawned by the start flow once the Recording phase is published; it
// ends by itself when the recording is marked finishing.
void run_grid_feed(App &app, const std::shared_ptr<ActiveRecording> &rec);

} // namespace tolva
