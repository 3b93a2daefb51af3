// A meeting rig with dictation for the live-text tests: a speech worker beside the program (a
// stand-in, or the real one), voice detectors the test can hold (around any loud frame, or the carried
// model), and deliveries of two-sided audio through the fake capture.
#pragma once

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "../dictate/dictation_test_support.h"
#include "eventually.h"
#include "meeting_rig.h"
#include "dictation/dictator.h"

namespace tolva::test {

// Holds the gates' frames while `held` is set, so that the live thread falls behind the pump, and
// counts the frames they have seen.
struct FrameHold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::atomic<std::uint64_t> frames{0}; // frames both sides' gates have seen
    void set(bool value) {
        {
            std::lock_guard lock(mutex);
            held = value;
        }
        released.notify_all();
    }
};

class HeldFrames final : public VoiceDetector {
public:
    HeldFrames(std::shared_ptr<FrameHold> hold, std::unique_ptr<VoiceDetector> inner)
        : hold_(std::move(hold)), inner_(std::move(inner)) {}
    std::expected<std::optional<std::vector<float>>, std::string> process(std::span<const float> frame) override {
        std::unique_lock lock(hold_->mutex);
        hold_->released.wait(lock, [&] { return !hold_->held; });
        lock.unlock();
        hold_->frames.fetch_add(1);
        return inner_->process(frame);
    }
    void reset() override { inner_->reset(); }
    std::optional<std::vector<float>> flush() override { return inner_->flush(); }

private:
    std::shared_ptr<FrameHold> hold_;
    std::unique_ptr<VoiceDetector> inner_;
};

struct HeldDetectors final : VoiceDetectorSource {
    HeldDetectors(std::shared_ptr<FrameHold> hold, std::shared_ptr<VoiceDetectorSource> inner)
        : hold(std::move(hold)), inner(std::move(inner)) {}
    std::expected<std::unique_ptr<VoiceDetector>, std::string> new_detector() override {
        std::unique_ptr<VoiceDetector> made = std::make_unique<LoudFrames>();
        if (inner) {
            auto real = inner->new_detector();
            if (!real) return real;
            made = std::move(*real);
        }
        return std::make_unique<HeldFrames>(hold, std::move(made));
    }
    std::shared_ptr<FrameHold> hold;
    std::shared_ptr<VoiceDetectorSource> inner; // none: any loud frame is speech
};

// A sample of one side at a time in seconds.
using SideSound = std::function<float(double)>;

inline float silence(double) { return 0.0f; }

struct LiveRig : MeetingRig {
    std::filesystem::path bin = f.dir.path() / "bin";
    std::filesystem::path requests = f.dir.path() / "requests.log";
    std::shared_ptr<FrameHold> hold = std::make_shared<FrameHold>();
    std::optional<std::string> detector_error;
    // The carried voice-activity model instead of any loud frame.
    bool carried_voice_model = false;
    std::shared_ptr<Dictator> dictator;
    std::uint32_t rate = 48000; // of the capture
    std::uint64_t frames_delivered = 0;

    // `worker`: the program the worker script runs; none leaves no worker beside the program.
    void make_dictation(std::optional<std::string> worker) {
        namespace fs = std::filesystem;
        fs::create_directories(bin);
        if (worker) {
            std::ofstream(bin / "tolva-stt-worker") << "#!/bin/sh\nexec " << *worker << "\n";
            fs::permissions(bin / "tolva-stt-worker", fs::perms::owner_all);
        }
        DictationParts parts;
        parts.load_voice_detector =
            [this](const fs::path &models) -> std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> {
            if (detector_error) return std::unexpected(*detector_error);
            std::shared_ptr<VoiceDetectorSource> inner;
            if (carried_voice_model) {
                auto loaded = load_carried_voice_detector(models);
                if (!loaded) return loaded;
                inner = *loaded;
            }
            return std::make_shared<HeldDetectors>(hold, inner);
        };
        dictator = prepare_dictation(*f.app, f.ctl, bin / "tolva_app", std::move(parts));
    }
    std::filesystem::path model_file() const {
        return model_folder(dictator->models_dir, selected_model_spec(dictator->speech)) / "model.gguf";
    }
    void install_model() {
        std::filesystem::create_directories(model_file().parent_path());
        std::ofstream(model_file()) << "stand-in";
    }
    void set_rate(std::uint32_t capture_rate) {
        rate = capture_rate;
        tap->set_device("Fake Microphone", capture_rate);
    }
    ~LiveRig() {
        hold->set(false);
        if (auto meeting = f.ctl->meeting()) finish_meeting(f.ctl, meeting, "user", false);
        // The key task ends with the key channel; the fixture waits for every task.
        if (dictator) dictator->close_keys();
    }

    // Hands the capture 20 ms deliveries until `to_s`. Paced, it waits now and then for the gates to
    // come within 0.6 s, so that the live queue never fills.
    void deliver_until(double to_s, const SideSound &mic, const SideSound &system, bool paced = true) {
        const std::size_t step = rate / 50;
        std::vector<float> left(step), right(step);
        while (static_cast<double>(frames_delivered) / rate < to_s) {
            for (std::size_t i = 0; i < step; ++i) {
                const double t = static_cast<double>(frames_delivered + i) / rate;
                left[i] = mic(t);
                right[i] = system(t);
            }
            const platform::TapBuffer buffers[2] = {{1, left.data(), left.size() * 4}, {1, right.data(), right.size() * 4}};
            ASSERT_TRUE(tap->deliver(buffers, {true, static_cast<double>(frames_delivered)}));
            frames_delivered += step;
            if (!paced || frames_delivered % (8 * step) != 0) continue;
            const std::uint64_t gate_frames = frames_delivered * kStreamRate / rate / kFrameSamples; // per side
            if (gate_frames > 20) {
                ASSERT_TRUE(eventually([&] { return hold->frames.load() >= 2 * (gate_frames - 20); }))
                    << "the live text fell behind: " << hold->frames.load() << " of " << 2 * gate_frames << " frames";
            }
        }
    }
};

// A 440 Hz tone while `on` holds the time.
inline SideSound tone_while(std::function<bool(double)> on) {
    return [on = std::move(on)](double t) { return on(t) ? 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * t)) : 0.0f; };
}

// Lets the status poll take one more look.
inline void poll(MeetingRig &rig) {
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(std::chrono::milliseconds(500)));
    rig.f.clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(rig.f.clock.wait_for_new_wait(std::chrono::milliseconds(500)));
}

} // namespace tolva::test
