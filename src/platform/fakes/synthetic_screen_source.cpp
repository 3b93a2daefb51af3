/*
 * Generates numbered test frames and hands them to a stream's callback, either from a thread paced
 * by the requested rate or one at a time through emit(). The source remembers the most recently
 * started stream by raw pointer, and the stream clears that pointer when it stops, so the source
 * must outlive its streams. Display, window and pointer queries are answered from the options.
 */
#include "platform/fakes/synthetic_screen_source.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace tolva::platform {

namespace {
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

class SyntheticScreenSource::Stream final : public ScreenStream {
public:
    Stream(SyntheticScreenSource &owner, CaptureRequest request, std::function<void(FramePtr)> on_frame,
           std::function<void(std::string)> on_stopped, bool realtime)
        : owner_(owner), request_(std::move(request)), on_frame_(std::move(on_frame)),
          on_stopped_(std::move(on_stopped)) {
        // The thread starts once all members are initialised. In manual mode it stays unjoinable
        // and stop() skips the join.
        if (realtime) thread_ = std::thread([this] { run(); });
    }
    ~Stream() override { stop(); }

    // May be called repeatedly; the destructor relies on that. A realtime on_frame must not call
    // it, since the thread would be joining itself.
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopped_) return;
            // Set under the mutex that run() waits with, so the wake-up cannot be missed between
            // its check and its wait.
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(owner_.mu_);
        // A later start() may have replaced the pointer, and that newer stream must stay
        // registered.
        if (owner_.running_ == this) owner_.running_ = nullptr;
    }

    void deliver(int64_t captured_ns) {
        // Frames can come from the realtime thread and from emit() at once; the lock keeps
        // numbering and delivery in the same order.
        std::lock_guard<std::mutex> lock(deliver_mu_);
        on_frame_(std::make_shared<const Frame>(pattern(request_.width, request_.height, n_++, captured_ns)));
    }

    void fail(const std::string &text) {
        if (on_stopped_) on_stopped_(text);
    }

private:
    void run() {
        // A max_fps of 30 gives 33,333,333 ns; zero or a negative value counts as 1, which avoids
        // dividing by zero.
        const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1, request_.max_fps));
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mu_);
        while (!stopped_) {
            // Released during delivery so that stop() can set the flag while on_frame is busy.
            lock.unlock();
            deliver(now_ns());
            lock.lock();
            // Advances from the planned time rather than the current one, so delivery time does
            // not add up as drift; after a slow frame the next wait may end at once.
            next += period;
            cv_.wait_until(lock, next, [this] { return stopped_; });
        }
    }

    SyntheticScreenSource &owner_;
    CaptureRequest request_;
    std::function<void(FramePtr)> on_frame_;
    std::function<void(std::string)> on_stopped_;
    std::mutex mu_;
    std::mutex deliver_mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    uint64_t n_ = 0;
    std::thread thread_;
};

SyntheticScreenSource::SyntheticScreenSource() : SyntheticScreenSource(Options{}) {}
SyntheticScreenSource::SyntheticScreenSource(Options options) : options_(std::move(options)) {}
SyntheticScreenSource::~SyntheticScreenSource() = default;

std::expected<ShareableContent, std::string> SyntheticScreenSource::shareable_content() {
    if (!options_.content_error.empty()) return std::unexpected(options_.content_error);
    return ShareableContent{options_.displays, options_.windows};
}

std::vector<WindowBoundsInfo> SyntheticScreenSource::window_bounds_list() {
    std::vector<WindowBoundsInfo> out;
    for (const auto &w : options_.windows)
        if (w.on_screen) out.push_back(WindowBoundsInfo{w.id, w.frame, w.pid, w.layer, w.alpha});
    return out;
}

std::optional<std::pair<double, double>> SyntheticScreenSource::pointer_location() {
    std::lock_guard<std::mutex> lock(pointer_mu_);
    return options_.pointer;
}

void SyntheticScreenSource::move_pointer(std::pair<double, double> at) {
    std::lock_guard<std::mutex> lock(pointer_mu_);
    options_.pointer = at;
}

double SyntheticScreenSource::main_display_height() {
    return options_.displays.empty() ? 0.0 : options_.displays.front().frame.height;
}

std::expected<std::unique_ptr<ScreenStream>, std::string>
SyntheticScreenSource::start(const CaptureRequest &request, std::function<void(FramePtr)> on_frame,
                             std::function<void(std::string)> on_stopped) {
    if (!options_.start_error.empty()) return std::unexpected(options_.start_error);
    last_request_ = request;
    // In realtime mode the thread is already running here, so on_frame may be called before
    // start() returns.
    auto stream = std::make_unique<Stream>(*this, request, std::move(on_frame), std::move(on_stopped), options_.realtime);
    std::lock_guard<std::mutex> lock(mu_);
    running_ = stream.get();
    return stream;
}

void SyntheticScreenSource::emit(int64_t captured_ns) {
    // Held during the callback, which keeps the stream from finishing stop() meanwhile; on_frame
    // must therefore not stop the stream or call emit() itself.
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ != nullptr) running_->deliver(captured_ns);
}

void SyntheticScreenSource::fail_stream(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_ != nullptr) running_->fail(text);
}

Frame SyntheticScreenSource::pattern(int width, int height, uint64_t n, int64_t captured_ns) {
    Frame f;
    f.width = width;
    f.height = height;
    f.stride = width * 4;
    f.captured_ns = captured_ns;
    f.bgra.resize(static_cast<size_t>(f.stride) * static_cast<size_t>(height));
    // Moves the bars 7 pixels per frame, wrapping at the width: at width 1280, frame 100 gives 700
    // and frame 200 gives 1400 - 1280 = 120.
    const int shift = static_cast<int>((n * 7) % static_cast<uint64_t>(std::max(1, width)));
    for (int y = 0; y < height; ++y) {
        uint8_t *row = f.bgra.data() + static_cast<size_t>(y) * static_cast<size_t>(f.stride);
        for (int x = 0; x < width; ++x) {
            // Bars are 64 pixels wide and repeat after four. For frame 10 the shift is 70, so x =
            // 0 falls in band 70 / 64 = 1 and gets the fixed green; band 3 shows the plain
            // gradient.
            const int band = ((x + shift) / 64) % 4;
            uint8_t *p = row + static_cast<size_t>(x) * 4;
            p[0] = static_cast<uint8_t>(band == 0 ? 220 : (x * 255) / std::max(1, width));
            p[1] = static_cast<uint8_t>(band == 1 ? 200 : (y * 255) / std::max(1, height));
            p[2] = static_cast<uint8_t>(band == 2 ? 230 : ((x + y) * 127) / std::max(1, width + height));
            p[3] = 255;
        }
    }
    return f;
}

} // namespace tolva::platform
