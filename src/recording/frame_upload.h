// Frame stills of a running recording: a JPEG of the newest captured frame uploaded to the service,
// and, when asked, a small live copy pushed over the relay. Best effort: failures are only logged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/api_client.h"
#include "recording/capture.h"
#include "recording/frames.h"
#include "recording/relay.h"
#include "platform/accessibility_context.h"
#include "platform/clock.h"

namespace tolva {

inline constexpr uint64_t kFrameUploadMaxWidth = 1600;
inline constexpr uint64_t kLiveMaxSideJam = 1280;
inline constexpr uint64_t kLiveMaxSide = 384;

// One frame rendered for upload_frame: the upload still and the optional live copy.
struct FrameImages {
    std::optional<Jpeg> upload;
    std::optional<std::vector<uint8_t>> live;
};

// Renders the newest frame of the capture; none while no frame was captured yet.
std::optional<FrameImages> render_frame_images(CaptureShared &capture, bool make_live, uint64_t live_max_side);

// origin + "/api/recordings/<id>/frames?tMs=..&reason=..&width=..&height=..", the reason percent-encoded.
std::string frame_upload_url(std::string_view origin, std::string_view id, uint64_t at_ms, std::string_view reason,
                             uint32_t width, uint32_t height);

// What upload_frame uses of a recording.
struct FrameUploadTarget {
    const ApiClient &api; // the recording's own handle: origin and token
    std::string_view id;
    CaptureShared &capture;
    const RelayCommandSender &relay;
    // The relay-owner token at the moment of the post (the relay may have renewed it meanwhile).
    std::function<std::optional<std::string>()> owner;
};

// Renders the newest frame, queues the live copy on the relay (dropped when the queue is full or
// closed) and posts the still with post_with_retries. True when the still was uploaded; a failure
// logs "[tolva/frames] {at_ms}: {error}".
bool upload_frame_to(const FrameUploadTarget &target, uint64_t at_ms, std::string_view reason, uint64_t live_max_side,
                     bool make_live);

struct ActiveRecording;
class Controller;

// What route_capture_frame hands to upload_frame.
struct FrameRequest {
    std::shared_ptr<ActiveRecording> recording; // held until the upload ends
    uint64_t at_ms = 0;
    std::string reason;
    uint64_t live_max_side = kLiveMaxSide;
    bool make_live = false;
    // The context track's reader and clock; without a reader no snapshot follows the frame.
    std::shared_ptr<platform::AccessibilityContext> accessibility;
    platform::Clock *clock = nullptr;
};

// One frame of the recording to the service (and its live copy to the relay), then, for a screen
// recording with the context track on, its accessibility snapshot. Runs as its own task; any number
// may run at once.
void upload_frame(const FrameRequest &request);

// The capture_frame command's frame work: nothing without a running recording or once it is
// finishing; otherwise spawns upload_frame, with a live copy of at most 384 px when `live` is set.
// A Jam's live copy is at most 1,280 px and paced to one a second of recording time.
void route_capture_frame(const std::shared_ptr<Controller> &ctl, uint64_t at_ms, bool live, std::string reason);

} // namespace tolva
