// A screen with a moving test pattern, for tests and for end-to-end runs without a display.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/screen_source.h"

namespace tolva::platform {

class SyntheticScreenSource final : public ScreenSource {
public:
    struct Options {
        std::vector<DisplayInfo> displays{DisplayInfo{1, Rect{0, 0, 1280, 720}, 1.0}};
        std::vector<WindowInfo> windows; // front to back; those on screen also form the bounds list
        std::pair<double, double> pointer{10, 10};
        bool realtime = true;      // false: frames only come from emit()
        std::string content_error; // non-empty: shareable_content fails with it
        std::string start_error;   // non-empty: start fails with it
    };

    SyntheticScreenSource();
    explicit SyntheticScreenSource(Options options);
    ~SyntheticScreenSource() override;

    std::expected<ShareableContent, std::string> shareable_content() override;
    std::vector<WindowBoundsInfo> window_bounds_list() override;
    std::optional<std::pair<double, double>> pointer_location() override;
    double main_display_height() override;
    std::expected<std::unique_ptr<ScreenStream>, std::string> start(const CaptureRequest &request,
                                                                   std::function<void(FramePtr)> on_frame,
                                                                   std::function<void(std::string)> on_stopped) override;

    // Delivers one frame captured at the given monotonic time to the running stream (manual mode).
    void emit(int64_t captured_ns);
    // Ends the running stream as the system would, with this text.
    void fail_stream(const std::string &text);
    const CaptureRequest &last_request() const { return last_request_; }
    void move_pointer(std::pair<double, double> at);

    // The pattern of frame n: bars that move by a few pixels per frame over a gradient.
    static Frame pattern(int width, int height, uint64_t n, int64_t captured_ns);

private:
    class Stream;
    Options options_;
    std::mutex pointer_mu_;
    CaptureRequest last_request_;
    std::mutex mu_;
    Stream *running_ = nullptr;
};

} // namespace tolva::platform
