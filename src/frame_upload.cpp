#include "frame_upload.h"

#include "log.h"
#include "side_post.h"

namespace tolva {

namespace {
constexpr std::string_view kSessionLogTarget = "tolva_app_lib::session";
}

std::optional<FrameImages> render_frame_images(CaptureShared &capture, bool make_live, uint64_t live_max_side) {
    platform::FramePtr frame;
    {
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
    if (images->live) relay_send_audio(target.relay, RelayCommand{RelayCommand::Image{std::move(*images->live)}});
    if (!images->upload) return false;
    const Jpeg &still = *images->upload;
    auto url = frame_upload_url(target.api.origin, target.id, at_ms, reason, still.width, still.height);
    auto posted = post_with_retries(target.api, url, std::string(still.bytes.begin(), still.bytes.end()),
                                    std::string("image/jpeg"),
                                    target.owner ? target.owner() : std::nullopt);
    if (!posted) {
        log_target(kSessionLogTarget)->warn("[tolva/frames] {}: {}", at_ms, posted.error().text());
        return false;
    }
    return true;
}

} // namespace tolva
