/*
 * Synthesises two short tones and plays each on an output stream of its own. play renders the
 * whole tone into a queue, opens a stream that empties it and records that stream under the tone's
 * name; a background thread later closes the streams whose tones are over. Both sides share the
 * map of playing tones under one mutex, and a condition variable wakes the thread when a tone is
 * added or the object is destroyed.
 */
#include "audio/sounds.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/playback.h"

namespace tolva::platform {

namespace {

struct Tone {
    double start_hz;
    double end_hz;
    double seconds;
    double decay_per_second; // how fast the tone fades after its attack
};

// A short high ping and a low falling pop.
std::optional<Tone> tone_named(std::string_view name) {
    if (name == "Tink") return Tone{1760.0, 1760.0, 0.12, 30.0};
    if (name == "Pop") return Tone{520.0, 260.0, 0.09, 25.0};
    return std::nullopt;
}

std::vector<float> render(const Tone &tone, std::uint32_t rate) {
    const auto count = static_cast<std::size_t>(std::lround(tone.seconds * rate));
    const double attack = 0.004; // no click at the start
    std::vector<float> samples(count);
    double phase = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The pitch moves in a straight line over the tone: Pop falls from 520 Hz through 390 Hz
        // halfway to 260 Hz.
        const double hz = tone.start_hz + (tone.end_hz - tone.start_hz) * (t / tone.seconds);
        // Summing the phase step by step keeps the wave continuous while the pitch changes; the
        // sine of hz times t would sweep at the wrong pitch.
        phase += 2 * std::numbers::pi * hz / rate;
        const double envelope = std::min(1.0, t / attack) * std::exp(-tone.decay_per_second * t);
        samples[i] = static_cast<float>(0.4 * envelope * std::sin(phase));
    }
    return samples;
}

class ToneSounds final : public Sounds {
public:
    explicit ToneSounds(std::shared_ptr<AudioOutput> output)
        : output_(std::move(output)), reaper_([this] { reap(); }) {}

    ~ToneSounds() override {
        {
            // The flag is set under the mutex so that the thread cannot miss it between its check
            // and its wait.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
        // The thread uses the other members, so it must end before they are destroyed.
        reaper_.join();
    }

    std::optional<double> play(std::string_view name) override {
        const auto tone = tone_named(name);
        if (!tone) return std::nullopt;
        // Holds the stream taken out of the map, so that it is closed after the mutex is released
        // and the background thread is not held up meanwhile.
        std::unique_ptr<AudioOutputStream> cut_off;
        {
            std::lock_guard lock(mutex_);
            if (auto playing = playing_.find(std::string(name)); playing != playing_.end()) {
                cut_off = std::move(playing->second.stream);
                playing_.erase(playing);
            }
        }
        cut_off.reset();
        const auto device = output_->default_output_device();
        if (!device) return std::nullopt;
        const auto config = output_->default_output_config(*device);
        if (!config || config->sample_rate == 0) return std::nullopt;
        const auto samples = render(*tone, config->sample_rate);
        auto queue = std::make_shared<PlaybackQueue>();
        // No lock is needed yet, since no stream shares the queue.
        queue->samples.assign(samples.begin(), samples.end());
        auto callbacks = std::make_shared<PlaybackCallbacks>(queue, config->channels);
        auto stream = output_->build_output_stream(
            *device, *config, [callbacks](const OutputBuffer &buffer) { callbacks->fill(buffer); },
            PlaybackCallbacks::on_error);
        if (!stream) return std::nullopt;
        const double seconds = static_cast<double>(samples.size()) / config->sample_rate;
        {
            std::lock_guard lock(mutex_);
            playing_[std::string(name)] = Playing{std::move(*stream), queue,
                                                  std::chrono::steady_clock::now() + kAfterEnd +
                                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds))};
        }
        // The thread may be waiting without a deadline or for a later one, so it has to work out
        // its next wake-up again.
        woken_.notify_all();
        return seconds;
    }

private:
    // A stream is closed a little after its tone has been handed to the device, so the tail plays.
    static constexpr std::chrono::milliseconds kAfterEnd{300};

    struct Playing {
        std::unique_ptr<AudioOutputStream> stream;
        std::shared_ptr<PlaybackQueue> queue;
        std::chrono::steady_clock::time_point close_at;
    };

    // Closes the streams whose tones are over, so none keeps the device busy playing silence.
    void reap() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            std::vector<std::unique_ptr<AudioOutputStream>> over;
            auto next = std::chrono::steady_clock::time_point::max();
            const auto now = std::chrono::steady_clock::now();
            for (auto it = playing_.begin(); it != playing_.end();) {
                bool drained;
                {
                    std::lock_guard queue_lock(it->second.queue->lock);
                    drained = it->second.queue->samples.empty();
                }
                // Both must hold: the time alone could cut a tone that the device started late,
                // and an empty queue alone does not mean that the last samples have been heard.
                if (drained && now >= it->second.close_at) {
                    over.push_back(std::move(it->second.stream));
                    it = playing_.erase(it);
                } else {
                    // A tone past its time with samples still queued is looked at again after 50
                    // ms; without that floor the wait would return at once and the loop would
                    // spin.
                    next = std::min(next, std::max(it->second.close_at, now + std::chrono::milliseconds(50)));
                    ++it;
                }
            }
            if (!over.empty()) {
                // Closing a stream takes a while; a play or the destructor may come meanwhile, and
                // their wake-up would be lost on a wait that did not look again.
                lock.unlock();
                over.clear();
                lock.lock();
                continue;
            }
            if (next == std::chrono::steady_clock::time_point::max()) woken_.wait(lock);
            else woken_.wait_until(lock, next);
        }
        playing_.clear();
    }

    std::shared_ptr<AudioOutput> output_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::map<std::string, Playing> playing_;
    bool stopping_ = false;
    // Declared last because members are initialised in this order: the thread starts in the
    // constructor and needs the mutex, the map and the flag ready.
    std::thread reaper_;
};

} // namespace

std::unique_ptr<Sounds> make_tone_sounds(std::shared_ptr<AudioOutput> output) {
    return std::make_unique<ToneSounds>(std::move(output));
}

} // namespace tolva::platform
