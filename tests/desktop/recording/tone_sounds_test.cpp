// The tone sounds' closing of finished streams, against an output whose streams take their time to
// close, as a real one does on a busy machine.
#include "audio/sounds.h"
#include "platform/audio_output.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Each stream is handed its whole tone at once, so the tone is over once its tail time has passed.
// Closing a stream holds until the test lets it go.
class SlowClosingOutput final : public platform::AudioOutput {
public:
    std::optional<platform::OutputDevice> default_output_device() override {
        return platform::OutputDevice{"out", "Speakers"};
    }
    std::expected<platform::OutputConfig, std::string> default_output_config(const platform::OutputDevice &) override {
        return platform::OutputConfig{48000, 1, platform::SampleFormat::F32};
    }
    std::expected<std::unique_ptr<platform::AudioOutputStream>, std::string>
    build_output_stream(const platform::OutputDevice &, const platform::OutputConfig &, DataCallback on_data,
                        ErrorCallback) override {
        std::vector<float> second(48000); // longer than any tone
        on_data(platform::OutputBuffer{std::span<float>(second)});
        return std::make_unique<Stream>(*this);
    }

    bool wait_closing(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return closing_ >= count; });
    }
    void let_close() {
        {
            std::lock_guard lock(mutex_);
            let_close_ = true;
        }
        changed_.notify_all();
    }

private:
    struct Stream final : platform::AudioOutputStream {
        explicit Stream(SlowClosingOutput &output) : output(output) {}
        ~Stream() override {
            std::unique_lock lock(output.mutex_);
            ++output.closing_;
            output.changed_.notify_all();
            output.changed_.wait(lock, [&] { return output.let_close_; });
        }
        SlowClosingOutput &output;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int closing_ = 0;
    bool let_close_ = false;
};

// True once the thread `tid` of this process sleeps in the kernel.
bool wait_asleep(pid_t tid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto name_end = text.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(ToneSounds, ATonePlayedWhileAnotherClosesIsClosedInItsTurn) {
    auto output = std::make_shared<SlowClosingOutput>();
    auto sounds = platform::make_tone_sounds(output);
    ASSERT_TRUE(sounds->play("Tink").has_value());
    ASSERT_TRUE(output->wait_closing(1, 20s)) << "the finished tone's stream was never closed";
    // Played while the first one's stream is still closing.
    ASSERT_TRUE(sounds->play("Pop").has_value());
    output->let_close();
    EXPECT_TRUE(output->wait_closing(2, 20s)) << "the second tone's stream stays open, playing silence";
}

TEST(ToneSounds, CloseDownWhileAFinishedToneIsStillClosing) {
    auto output = std::make_shared<SlowClosingOutput>();
    auto sounds = platform::make_tone_sounds(output);
    ASSERT_TRUE(sounds->play("Tink").has_value());
    ASSERT_TRUE(output->wait_closing(1, 20s)) << "the finished tone's stream was never closed";

    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto ended = std::make_shared<Ended>();
    std::atomic<pid_t> closer_tid{0};
    std::thread closer([&sounds, ended, &closer_tid] {
        closer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        sounds.reset();
        std::lock_guard lock(ended->mutex);
        ended->done = true;
        ended->cv.notify_all();
    });
    // Nothing blocks the close down but its wait for the closing thread: once it sleeps, it has
    // asked that thread to end.
    while (closer_tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(wait_asleep(closer_tid.load(), 20s));
    output->let_close();
    std::unique_lock lock(ended->mutex);
    const bool done = ended->cv.wait_for(lock, 20s, [&] { return ended->done; });
    lock.unlock();
    if (done) closer.join();
    else closer.detach(); // hung for good: the failure below says so, and the process still ends
    EXPECT_TRUE(done) << "closing the sounds down hangs";
}

} // namespace
} // namespace tolva
