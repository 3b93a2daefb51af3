// Screen capture into one-second MP4 segments: frames from the screen source, microphone audio from the
// microphone's consumer, pause retiming, and the newest frame kept for the brightness grid and frame images.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_source.h"
#include "platform/segment_writer.h"

namespace tolva {

struct GridCache {
    uint64_t frames = 0;
    std::shared_ptr<const std::vector<uint8_t>> grid;
};

struct WriterState {
    bool has_audio = false;
    uint32_t aac_rate = 0;
    std::unique_ptr<platform::SegmentWriter> writer;
    int64_t audio_frames = 0;
    int64_t session_start_ns = 0; // monotonic
    std::optional<int64_t> last_video_us;
    bool writer_failure_logged = false;
    bool rate_change_logged = false;
    bool wrap_failure_logged = false;
};

// The captured area in global coordinates: origin top left (context track) and bottom left (border).
struct CaptureArea {
    platform::Rect top_left;
    platform::Rect bottom_left;
    std::optional<uint32_t> window; // the captured window; none for a display
};

// Shared by the capture, the microphone sink and the brightness grid of one recording.
struct CaptureShared {
    std::function<void(std::vector<uint8_t>)> on_segment;
    std::function<void(std::string)> on_stopped;

    std::mutex writer_mu;
    std::optional<WriterState> writer;

    std::mutex latest_frame_mu;
    platform::FramePtr latest_frame;
    std::atomic<uint64_t> frames{0};

    std::mutex grid_cache_mu;
    std::optional<GridCache> grid_cache;

    std::mutex pause_mu;
    std::optional<std::chrono::steady_clock::time_point> paused_since;
    std::atomic<uint64_t> paused_total_ms{0};
    bool paused = false;

    void begin_pause(std::chrono::steady_clock::time_point now);
    void end_pause(std::chrono::steady_clock::time_point now);
    bool is_paused();

    // Stored when the capture starts; empty before.
    void set_capture_area(const platform::Rect &area, double main_display_height,
                          std::optional<uint32_t> window = std::nullopt);
    std::optional<CaptureArea> capture_area();

private:
    std::mutex area_mu_;
    std::optional<CaptureArea> area_;
};

struct ScreenCapture {
    std::unique_ptr<platform::ScreenStream> stream;
    std::shared_ptr<CaptureShared> shared;
    std::chrono::steady_clock::time_point started_at;
};

// Longer side at most 1920 pixels, both sides even and at least 2, never scaled up.
std::pair<int, int> capture_output_size(double pixel_width, double pixel_height);

// The AAC bit rate for a microphone rate, or 0 when the rate is not one the AAC track accepts.
int64_t aac_bit_rate_for(uint32_t rate);

std::expected<platform::ShareableContent, std::string> get_shareable_content(platform::ScreenSource &source);

std::expected<ScreenCapture, std::string> start_screen_capture(platform::ScreenSource &source,
                                                               std::shared_ptr<CaptureShared> shared, bool with_audio,
                                                               uint32_t sample_rate, std::optional<uint32_t> window,
                                                               const WriterFactory &make_writer);

void stop_screen_capture(ScreenCapture &handle);

// One block of microphone samples at the microphone's own rate; at_ms is given on the first block
// after the microphone's audio chain (re)started.
void append_capture_audio(CaptureShared &shared, const float *samples, size_t count, uint32_t rate,
                          std::optional<uint64_t> at_ms);

} // namespace tolva
