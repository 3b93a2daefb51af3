/*
 * Feeds screen frames and microphone samples into one segment writer and keeps both on a timeline
 * that starts at session_start_ns. start_screen_capture picks the area, starts the stream and then
 * installs the writer in CaptureShared; on_frame and append_capture_audio append to it under
 * writer_mu until stop_screen_capture finishes and removes it. Frames, pauses and the area have
 * mutexes of their own. The on_segment and on_stopped callbacks are read without a lock, so they
 * must be set before the capture starts.
 */
#include "recording/capture.h"
#include "base/task_runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace tolva {
namespace {

constexpr auto kContentWait = std::chrono::seconds(10);

// Halves away from zero, at least 2.
int even_side(double v) {
    const int half = static_cast<int>(std::lround(v / 2.0));
    return std::max(2, half * 2);
}

void on_frame(CaptureShared &shared, platform::FramePtr frame) {
    {
        // The lock covers just the pointer swap, so readers of the newest frame don't wait for the
        // writer.
        std::lock_guard<std::mutex> lock(shared.latest_frame_mu);
        shared.latest_frame = frame;
    }
    shared.frames.fetch_add(1);
    if (shared.is_paused()) return; // the frame updates the grid but is not written

    // Read after the pause check. end_pause adds the pause's length before it clears the flag, so
    // a frame that sees the recording resumed also sees the new total.
    const uint64_t paused_ms = shared.paused_total_ms.load();
    std::lock_guard<std::mutex> lock(shared.writer_mu);
    if (!shared.writer) return;
    WriterState &ws = *shared.writer;
    if (ws.writer->failed()) {
        // The flag lives in WriterState and is shared with append_capture_audio, so a failed
        // writer is logged once and not for each frame or audio block.
        if (!ws.writer_failure_logged) {
            ws.writer_failure_logged = true;
            spdlog::error("[tolva/capture] writer is 3: {}", ws.writer->error());
        }
        return;
    }
    // The subtraction needs captured_ns to be on the steady clock, as session_start_ns is. Frames
    // captured before the session began come out negative and are dropped.
    const int64_t pts_us = (frame->captured_ns - ws.session_start_ns) / 1000;
    if (pts_us < 0) return;
    const int64_t shifted = pts_us - static_cast<int64_t>(paused_ms) * 1000;
    if (paused_ms > 0) {
        if (shifted < 0) return;
        // Keeps timestamps rising after a pause. With a pause from 3.0 s to 5.0 s, a frame
        // captured at 5.1 s is written at 3.1 s, but a late one captured at 4.5 s would land at
        // 2.5 s, behind what is already written, and is dropped.
        if (ws.last_video_us && shifted <= *ws.last_video_us) return;
    }
    // Remembered only when the writer took the frame, so a refused one does not hold back those
    // after it.
    if (ws.writer->append_video(*frame, shifted)) ws.last_video_us = shifted;
}

} // namespace

void CaptureShared::begin_pause(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(pause_mu);
    // A second begin_pause during a pause keeps the first start time, so the whole pause is
    // counted.
    if (!paused_since) paused_since = now;
    paused = true;
}

void CaptureShared::end_pause(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(pause_mu);
    if (paused_since) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *paused_since).count();
        // Has to happen before `paused` is cleared, because on_frame reads the total without this
        // mutex once it has seen the flag down. Without a begin_pause nothing is added, and a
        // negative length counts as zero.
        paused_total_ms.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, ms)));
    }
    paused_since.reset();
    paused = false;
}

bool CaptureShared::is_paused() {
    std::lock_guard<std::mutex> lock(pause_mu);
    return paused;
}

void CaptureShared::set_capture_area(const platform::Rect &area, double main_display_height,
                                     std::optional<uint32_t> window) {
    CaptureArea a;
    a.window = window;
    a.top_left = area;
    a.bottom_left = area;
    // Turns a y measured downwards from the top into one measured upwards from the bottom of the
    // main display: with a height of 1080, an area at y 100 that is 300 high gets 680.
    a.bottom_left.y = main_display_height - (area.y + area.height);
    std::lock_guard<std::mutex> lock(area_mu_);
    area_ = a;
}

std::optional<CaptureArea> CaptureShared::capture_area() {
    std::lock_guard<std::mutex> lock(area_mu_);
    return area_;
}

// One scale serves both sides, so the proportions hold up to the rounding: 3440 by 1440 is scaled
// by about 0.558 and gives 1920 by 804. Sizes of zero skip the division and end at 2 by 2.
std::pair<int, int> capture_output_size(double pixel_width, double pixel_height) {
    const double longer = std::max(pixel_width, pixel_height);
    const double scale = longer > 0 ? std::min(1920.0 / longer, 1.0) : 1.0;
    return {even_side(pixel_width * scale), even_side(pixel_height * scale)};
}

int64_t aac_bit_rate_for(uint32_t rate) {
    switch (rate) {
    case 8000: case 11025: case 12000: return 24000;
    case 16000: case 22050: case 24000: return 48000;
    case 32000: case 44100: case 48000: return 96000;
    // The 0 also serves as a test: start_screen_capture leaves the audio track out for such a rate
    // instead of failing.
    default: return 0;
    }
}

std::expected<platform::ShareableContent, std::string> get_shareable_content(platform::ScreenSource &source) {
    // The source may hang (a display server that does not answer); the caller waits at most 10 s.
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::expected<platform::ShareableContent, std::string>> result;
    };
    // Held by both the caller and the thread, so an answer that comes after the timeout still has
    // a place to go. `source` is captured by reference and must outlive that thread, which can run
    // on after this function has returned.
    auto slot = std::make_shared<Slot>();
    dedicated_threads().start("screen-content", [slot, &source] {
        auto r = source.shareable_content();
        std::lock_guard<std::mutex> lock(slot->mu);
        slot->result = std::move(r);
        slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mu);
    // The predicate covers an answer that arrived before the wait began as well as spurious
    // wake-ups.
    if (!slot->cv.wait_for(lock, kContentWait, [&] { return slot->result.has_value(); }))
        return std::unexpected("The screen could not be read. Run Tolva in an X11 session or under XWayland.");
    if (!*slot->result)
        return std::unexpected("Tolva can't see your screen (" + slot->result->error() +
                               "). Switch to an X11 session or XWayland, then reopen Tolva.");
    return std::move(**slot->result);
}

// Captures the given window or, without one, the display under the pointer. A returned error means
// that no writer was installed by this call. The stream starts before the writer exists, so early
// frames can update latest_frame before they can be recorded.
std::expected<ScreenCapture, std::string> start_screen_capture(platform::ScreenSource &source,
                                                               std::shared_ptr<CaptureShared> shared, bool with_audio,
                                                               uint32_t sample_rate, std::optional<uint32_t> window,
                                                               const WriterFactory &make_writer) {
    auto content = get_shareable_content(source);
    if (!content) return std::unexpected(content.error());

    platform::CaptureRequest request;
    platform::Rect area;
    double scale = 1.0;
    std::string label;
    if (window) {
        const platform::WindowInfo *found = nullptr;
        for (const auto &w : content->windows)
            if (w.id == *window) {
                found = &w;
                break;
            }
        if (found == nullptr) return std::unexpected("That window is not available any more.");
        area = found->frame;
        request.window = found->id;
        request.exclude_own_windows = false;
        label = "window " + std::to_string(found->id);
    } else {
        if (content->displays.empty()) return std::unexpected("No display found.");
        // The first display stands in when the pointer's position is unknown or lies on no
        // display.
        const platform::DisplayInfo *chosen = &content->displays.front();
        if (auto p = source.pointer_location()) {
            for (const auto &d : content->displays) {
                const auto &f = d.frame;
                // The right and bottom edges are exclusive, so a pointer on a shared border
                // matches one display: with two 1920 wide side by side, x 1920 belongs to the
                // second.
                if (p->first >= f.x && p->first < f.x + f.width && p->second >= f.y && p->second < f.y + f.height) {
                    chosen = &d;
                    break;
                }
            }
        }
        area = chosen->frame;
        scale = chosen->scale;
        request.display = chosen->id;
        request.exclude_own_windows = true;
        label = "display " + std::to_string(chosen->id);
    }
    shared->set_capture_area(area, source.main_display_height(), request.window);

    const auto [width, height] = capture_output_size(area.width * scale, area.height * scale);
    request.width = width;
    request.height = height;
    request.max_fps = 30;

    // The callbacks hold weak references, so the stream and the writer don't keep CaptureShared
    // alive. That matters for the writer, which CaptureShared owns: a strong reference in its sink
    // would form a cycle.
    std::weak_ptr<CaptureShared> weak = shared;
    auto stream = source.start(
        request,
        [weak](platform::FramePtr f) {
            if (auto s = weak.lock()) on_frame(*s, std::move(f));
        },
        [weak](std::string text) {
            spdlog::warn("[tolva/capture] the system stopped the capture: {}", text);
            if (auto s = weak.lock(); s && s->on_stopped) s->on_stopped(text);
        });
    if (!stream)
        return std::unexpected("Tolva can't see your screen (" + stream.error() +
                               "). Switch to an X11 session or XWayland, then reopen Tolva.");

    // Taken once the stream is running, and used both for the returned started_at and for the
    // writer's zero point, so times measured from started_at match the video before pauses are
    // taken out.
    const auto started_at = std::chrono::steady_clock::now();
    const int64_t session_start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started_at.time_since_epoch()).count();

    platform::SegmentWriterConfig config;
    config.width = width;
    config.height = height;
    bool has_audio = false;
    if (with_audio) {
        if (aac_bit_rate_for(sample_rate) == 0) {
            spdlog::warn("[tolva/capture] mic at {} Hz is not an AAC rate; the MP4 will have no audio track", sample_rate);
        } else {
            config.audio_rate = sample_rate;
            config.audio_bit_rate = aac_bit_rate_for(sample_rate);
            has_audio = true;
        }
    }
    auto sink = [weak](std::vector<uint8_t> bytes) {
        spdlog::debug("[tolva/capture] segment: {} bytes", bytes.size());
        if (auto s = weak.lock(); s && s->on_segment) s->on_segment(std::move(bytes));
    };
    auto writer = make_writer ? make_writer(config, sink)
                              : std::expected<std::unique_ptr<platform::SegmentWriter>, std::string>(
                                    std::unexpected("no segment writer is installed"));
    if (!writer) {
        (*stream)->stop();
        return std::unexpected("The video encoder could not start: " + writer.error());
    }

    {
        // The state is filled in locally and moved in under the lock, so on_frame and
        // append_capture_audio find either no new writer or a complete one.
        std::lock_guard<std::mutex> lock(shared->writer_mu);
        shared->writer.reset();
        WriterState ws;
        ws.has_audio = has_audio;
        ws.aac_rate = sample_rate;
        ws.writer = std::move(*writer);
        ws.session_start_ns = session_start_ns;
        shared->writer = std::move(ws);
    }
    spdlog::info("[tolva/capture] capturing {} at {}x{}", label, width, height);
    return ScreenCapture{std::move(*stream), std::move(shared), started_at};
}

void stop_screen_capture(ScreenCapture &handle) {
    // The source is stopped first, so that frames stop coming before the writer is finished.
    if (handle.stream) handle.stream->stop();
    if (!handle.shared) return;
    {
        std::lock_guard<std::mutex> lock(handle.shared->writer_mu);
        if (handle.shared->writer) {
            auto &writer = handle.shared->writer->writer;
            // A failed writer is discarded without finish. The reset below makes later audio
            // blocks return early and keeps a second call from finishing twice.
            if (writer && !writer->failed()) writer->finish();
            handle.shared->writer.reset();
        }
    }
    std::lock_guard<std::mutex> lock(handle.shared->latest_frame_mu);
    handle.shared->latest_frame.reset();
}

void append_capture_audio(CaptureShared &shared, const float *samples, size_t count, uint32_t rate,
                          std::optional<uint64_t> at_ms) {
    std::lock_guard<std::mutex> lock(shared.writer_mu);
    if (!shared.writer) return;
    WriterState &ws = *shared.writer;
    // Moves the audio position to the given time, for example 1500 ms at 48000 Hz to sample 72000,
    // which leaves a gap for the time the microphone was off. It moves forward only, so blocks
    // don't overlap samples already placed. This happens before the empty-block check, so a block
    // without samples can still set the position.
    if (at_ms) {
        const auto position = static_cast<int64_t>(*at_ms * rate / 1000);
        if (position > ws.audio_frames) ws.audio_frames = position;
    }
    if (count == 0 || !ws.has_audio) return;
    if (ws.writer->failed()) {
        if (!ws.writer_failure_logged) {
            ws.writer_failure_logged = true;
            spdlog::error("[tolva/capture] writer is 3: {}", ws.writer->error());
        }
        return;
    }
    // The track's rate is fixed when the writer is made, so blocks at another rate are skipped.
    // Should the microphone return to the first rate, its blocks are accepted again.
    if (rate != ws.aac_rate) {
        if (!ws.rate_change_logged) {
            ws.rate_change_logged = true;
            spdlog::warn("[tolva/capture] mic changed to {} Hz; the MP4's audio track stops here", rate);
        }
        return;
    }
    const int64_t pts = ws.audio_frames;
    // Advanced before the append, so a refused block leaves a gap and later audio stays in place.
    ws.audio_frames += static_cast<int64_t>(count);
    if (!ws.writer->append_audio(samples, count, pts) && ws.writer->failed() && !ws.wrap_failure_logged) {
        ws.wrap_failure_logged = true;
        spdlog::error("[tolva/capture] could not wrap mic audio for the MP4; its audio track will be silent");
    }
}

} // namespace tolva
