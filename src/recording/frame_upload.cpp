/*
 * Turns the newest captured frame of a recording into a JPEG still for the service and, on
 * request, a smaller live copy for the relay. route_capture_frame decides for the caller whether a
 * frame is due and how big its live copy may be, then spawns upload_frame, so encoding and posting
 * run in a task of their own. That task renders both pictures from one frame, queues the live copy
 * first and then posts the still. The request's shared pointer keeps the recording alive
 * throughout.
 */
#include "recording/frame_upload.h"

#include "state/controller.h"
#include "base/log.h"
#include "recording/recording.h"
#include "recording/ax_snapshot.h"
#include "service/side_post.h"

namespace tolva {

std::optional<FrameImages> render_frame_images(CaptureShared &capture, bool make_live, uint64_t live_max_side) {
    platform::FramePtr frame;
    {
        // The lock covers just taking the frame; both encodes run after its release, so storing
        // the next frame need not wait for them.
        std::lock_guard<std::mutex> lock(capture.latest_frame_mu);
        frame = capture.latest_frame;
    }
    if (!frame) return std::nullopt;
    FrameImages images;
    images.upload = encode_frame_jpeg(*frame, kFrameUploadMaxWidth, kNoLimit);
    if (make_live) {
        if (auto live = encode_frame_jpeg(*frame, kNoLimit, live_max_side)) images.live = std::move(live->bytes);
    }
    return images;
}

std::string frame_upload_url(std::string_view origin, std::string_view id, uint64_t at_ms, std::string_view reason,
                             uint32_t width, uint32_t height) {
    // The reason comes from the page: encoded, it cannot add or change query parameters.
    return std::string(origin) + "/api/recordings/" + std::string(id) + "/frames?tMs=" + std::to_string(at_ms) +
           "&reason=" + percent_encode_query_value(reason) + "&width=" + std::to_string(width) +
           "&height=" + std::to_string(height);
}

bool upload_frame_to(const FrameUploadTarget &target, uint64_t at_ms, std::string_view reason, uint64_t live_max_side,
                     bool make_live) {
    auto images = render_frame_images(target.capture, make_live, live_max_side);
    if (!images) return false;
    // The live copy goes out before the still is checked or posted, so retries of a slow post
    // cannot delay it.
    if (images->live) relay_send_audio(target.relay, RelayCommand{RelayCommand::Image{std::move(*images->live)}});
    if (!images->upload) return false;
    const Jpeg &still = *images->upload;
    auto url = frame_upload_url(target.api.origin, target.id, at_ms, reason, still.width, still.height);
    // owner is called here, after the encoding, so the post carries the token current now and not
    // the one from when the task was spawned.
    auto posted = post_with_retries(target.api, url, std::string(still.bytes.begin(), still.bytes.end()),
                                    std::string("image/jpeg"),
                                    target.owner ? target.owner() : std::nullopt);
    if (!posted) {
        log_target(kSessionTarget)->warn("[tolva/frames] {}: {}", at_ms, posted.error().text());
        return false;
    }
    return true;
}

void upload_frame(const FrameRequest &request) {
    const auto &rec = request.recording;
    if (!rec || !rec->capture_shared) return;
    // The target holds references and a view into *rec, so it must not outlive this call.
    FrameUploadTarget target{rec->api, rec->id, *rec->capture_shared, rec->relay.commands,
                             [rec]() -> std::optional<std::string> {
                                 return rec->relay.owner ? rec->relay.owner->current() : std::nullopt;
                             }};
    const bool uploaded =
        upload_frame_to(target, request.at_ms, request.reason, request.live_max_side, request.make_live);
    // The snapshot follows a still that was really uploaded, so a failed post leaves no snapshot
    // without its frame.
    if (uploaded && !rec->jam && request.accessibility && request.clock && record_ax_enabled())
        record_ax_snapshot(rec, request.at_ms, request.reason, *request.accessibility, *request.clock);
}

void route_capture_frame(const std::shared_ptr<Controller> &ctl, uint64_t at_ms, bool live, std::string reason) {
    auto rec = ctl->recording();
    if (!rec || rec->finishing.load()) return;
    FrameRequest request{rec, at_ms, std::move(reason), kLiveMaxSide, live};
    request.accessibility = ctl->app().state<platform::AccessibilityContext>();
    request.clock = &ctl->app().clock();
    if (rec->jam) {
        request.live_max_side = kLiveMaxSideJam;
        // The frame is uploaded either way; only its live copy is paced.
        if (live) {
            // Pacing is asked just for frames that want a live copy; the others leave its state
            // untouched.
            const std::uint64_t now_ms = recording_clock_ms(*rec->clock, ctl->app().clock());
            request.make_live = rec->jam.ride()->pace_live_picture(ctl, rec, now_ms);
        }
    }
    ctl->app().tasks().spawn([request = std::move(request)] { upload_frame(request); });
}

} // namespace tolva
