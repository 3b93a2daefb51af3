/*
 * Opens a microphone, converts its sound to the relay's rate and hands it to the sink installed on
 * the stream's route. The device callback mixes each buffer down to mono and queues it without
 * waiting; a dedicated thread runs MicConsumer, which measures the level, feeds the sink and
 * notices a lost device. Callback, consumer and the code that installs or stops a sink share the
 * MicRoute, whose lock guards the sink and the handled count. After a loss, watch_microphone moves
 * the sink to a newly opened stream, and the shared gap record lets the new consumer note the
 * missing stretch of narration.
 */
#include "recording/microphone.h"

#include "base/channel.h"
#include "base/log.h"
#include "state/publication.h"
#include "recording/recording.h"
#include "base/task_runtime.h"

#include "audio/resampler.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <thread>

namespace tolva {

namespace {

constexpr std::string_view kAudioTarget = "tolva_app_lib::audio";

using Block = std::vector<float>;

// The resampler and what waits in front of and behind it while sinks are fed without a break.
class Converter {
public:
    Converter(std::uint32_t rate, std::uint64_t position) : position(position) {
        // A device already at the relay rate gets no resampler, and push then copies its samples
        // straight to output.
        if (rate != kRelayRate) resampler_ = Resampler::create(rate, kRelayRate);
    }

    void push(std::span<const float> block) {
        if (!resampler_) {
            output.insert(output.end(), block.begin(), block.end());
            return;
        }
        input_.insert(input_.end(), block.begin(), block.end());
        std::size_t offset = 0;
        // The resampler takes exactly kResampleStep samples at a time. A shorter rest stays in
        // input_ for the next push, and the used part is erased once at the end instead of after
        // each step.
        while (input_.size() - offset >= kResampleStep) {
            step(input_.data() + offset);
            offset += kResampleStep;
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // Pause: what waits is thrown away; the resampler and the position stay.
    void discard_waiting() {
        input_.clear();
        output.clear();
    }

    // End of the stream: converts what waits and what the resampler still holds.
    void flush() {
        if (!resampler_) return;
        if (!input_.empty()) {
            // The last partial step is filled with silence, since step cannot take fewer samples.
            input_.resize(kResampleStep, 0.0f);
            step(input_.data());
            input_.clear();
        }
        double delay = resampler_->delay();
        if (delay >= 2) {
            const std::vector<float> silence(kResampleStep, 0.0f);
            std::size_t before = output.size();
            // Silence pushes out what the resampler still holds, until half its reported delay has
            // come out: a delay of 100 asks for at least 50 more samples. The check below ends the
            // loop if a step adds nothing and hardly any delay is left.
            while (static_cast<double>(output.size() - before) < delay / 2) {
                std::size_t size = output.size();
                step(silence.data());
                if (output.size() == size && resampler_->delay() < 1) break;
            }
        }
    }

    std::vector<float> output;
    std::uint64_t position; // 16 kHz sample index of the next chunk on the recording clock

private:
    void step(const float *frames) { resampler_->process({frames, kResampleStep}, output); }

    std::unique_ptr<Resampler> resampler_;
    std::vector<float> input_;
};

struct ConsumerState {
    double sum_squares = 0;
    std::uint64_t level_count = 0;
    std::uint64_t level_since = 0;
    std::uint64_t last_block_at = 0;
    // Never reset, so one consumer reports a loss at most once.
    bool reported = false;
    // Empty until the first block is fed to a sink, and again after a block finds no sink; an
    // empty converter makes feed work out a new start time.
    std::optional<Converter> converter;
};

class MicConsumer {
public:
    MicConsumer(Receiver<Block> blocks, std::uint32_t rate, std::shared_ptr<MicRoute> route,
                std::shared_ptr<std::atomic<bool>> lost, MicEnvironment env)
        : blocks_(std::move(blocks)), rate_(rate), route_(std::move(route)), lost_(std::move(lost)),
          env_(std::move(env)) {}

    void run() {
        // Both times start at now, so a device that never delivers a block is reported after
        // kMicLostAfterMs and not at once.
        state_.level_since = state_.last_block_at = now();
        while (true) {
            Block block;
            auto status = blocks_.recv_for(block, kMicBlockWait);
            if (status == Receiver<Block>::Status::Closed) break;
            // The wait ran out without a block. A silent device calls nothing, so its loss can be
            // noticed only here.
            if (status == Receiver<Block>::Status::Empty) {
                check_health();
                continue;
            }
            handle(block);
        }
        // Runs after the queue has closed and been emptied, so the last chunk follows all queued
        // blocks; on_consumer_end then comes last.
        drain();
        if (env_.on_consumer_end) env_.on_consumer_end();
    }

private:
    std::uint64_t now() { return env_.clock->monotonic_ms(); }

    void report() {
        if (env_.report_loss) env_.report_loss();
        state_.reported = true;
    }

    void check_health() {
        bool installed;
        {
            // The lock is released before report, so the callback never runs under it.
            std::lock_guard lock(route_->lock);
            installed = route_->sink.has_value();
        }
        if (installed && !state_.reported && (now() - state_.last_block_at > kMicLostAfterMs || lost_->load()))
            report();
    }

    void measure(const Block &block) {
        for (float sample : block) state_.sum_squares += static_cast<double>(sample) * sample;
        state_.level_count += block.size();
        std::uint64_t at = now();
        // Sums carry over from block to block until the interval has passed, so one level can
        // cover several blocks.
        if (at - state_.level_since < kLevelIntervalMs) return;
        if (env_.emit_level) env_.emit_level(level_from(state_.sum_squares, state_.level_count));
        state_.sum_squares = 0;
        state_.level_count = 0;
        state_.level_since = at;
    }

    static bool paused(const MicSink &sink) {
        if (!sink.clock) return false;
        std::lock_guard lock(sink.clock->lock);
        return sink.clock->paused_at_ms.has_value();
    }

    std::uint64_t recording_now(const MicSink &sink) {
        // Without a clock the time is 0, so the positions of such a sink count from its first
        // sample.
        return sink.clock ? recording_clock_ms(*sink.clock, *env_.clock) : 0;
    }

    // The first block of a new stream or after a break: a late restart leaves a gap.
    std::uint64_t restart_time(const MicSink &sink) {
        // Read before the gap lock is taken, so the two locks are never nested.
        std::uint64_t at = recording_now(sink);
        if (!sink.audio_gaps) return at;
        std::lock_guard lock(sink.audio_gaps->lock);
        auto &open_since = sink.audio_gaps->open_since_ms;
        // open_since is where the last delivered chunk ended; it is empty before the first chunk,
        // and then there is no gap to record.
        if (open_since && at > *open_since + kGapAfterMs) {
            sink.audio_gaps->gaps.emplace_back(*open_since, at);
            log_target(kAudioTarget)->warn("[tolva/audio] narration gap {}..{} ms while the microphone changed",
                                           *open_since, at);
        }
        // Never earlier than the audio already delivered: with open_since 5000 and the clock at
        // 4980 the new stream starts at 5000, so chunk times do not run backwards.
        return open_since ? std::max(*open_since, at) : at;
    }

    void deliver(const MicSink &sink, Converter &converter) {
        std::size_t offset = 0;
        std::vector<std::int16_t> chunk(kRelayChunkSamples);
        // Sends whole chunks only; the rest stays in output for the next block or for drain.
        while (converter.output.size() - offset >= kRelayChunkSamples) {
            for (std::size_t i = 0; i < kRelayChunkSamples; ++i) chunk[i] = pcm16_from(converter.output[offset + i]);
            offset += kRelayChunkSamples;
            // The position counts 16 samples per millisecond, so 40,000 is sent as 2500 ms. It
            // must be passed on before it is advanced, as the time marks the chunk's start.
            if (sink.relay_target) sink.relay_target(chunk, converter.position / 16);
            converter.position += kRelayChunkSamples;
            if (sink.audio_gaps) {
                std::lock_guard lock(sink.audio_gaps->lock);
                // Updated after each chunk, even without a relay target, so that a later stream
                // sharing this record knows where the sound stopped.
                sink.audio_gaps->open_since_ms = converter.position / 16;
            }
        }
        converter.output.erase(converter.output.begin(), converter.output.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // The sink is called on a copy taken under the route's lock, never under the lock itself: a stop
    // that gives up at its limit must get the lock however long a slow sink takes with its blocks.
    std::optional<MicSink> current_sink() {
        std::lock_guard lock(route_->lock);
        return route_->sink;
    }

    // Counted once the sink is done with the block, so a stop that waits for the queue waits for
    // the sink too.
    void count_handled() {
        std::lock_guard lock(route_->lock);
        ++route_->blocks_handled;
        route_->handled.notify_all();
    }

    void handle(const Block &block) {
        state_.last_block_at = now();
        // Blocks may still arrive after a stream error, and then check_health would not run, so
        // the flag is checked here too.
        if (!state_.reported && lost_->load()) report();
        // An empty block only says that the stream is there with nothing to hand on yet.
        if (!block.empty()) {
            // Comes before feed looks at the sink, so the level keeps moving while the recording
            // is paused or no sink is installed.
            measure(block);
            feed(block);
        }
        // Reached for empty, paused and sinkless blocks as well. Skipping it for any of them would
        // leave a stop waiting for a block that is never counted.
        count_handled();
    }

    void feed(const Block &block) {
        std::optional<MicSink> sink = current_sink();
        if (!sink) {
            // The next sink must not get leftovers or the old position, so it starts with a new
            // converter.
            state_.converter.reset();
            return;
        }
        if (paused(*sink)) {
            // The converter itself stays, so after the pause the chunks carry on from the same
            // position and restart_time is not asked again.
            if (state_.converter) state_.converter->discard_waiting();
            return;
        }
        std::optional<std::uint64_t> start_ms;
        if (!state_.converter) start_ms = restart_time(*sink);
        // Gets the block as it came, at the device's rate. start_ms is set just for the first
        // block of a run; later blocks pass none.
        if (sink->capture_target) sink->capture_target(block, rate_, start_ms);
        // start_ms is set whenever the converter is empty. Milliseconds become 16 kHz samples:
        // 2500 ms gives position 40,000.
        if (!state_.converter) state_.converter.emplace(rate_, *start_ms * 16);
        state_.converter->push(block);
        deliver(*sink, *state_.converter);
    }

    // The stream closed: what is still waiting goes out, the last chunk filled with silence.
    void drain() {
        std::optional<MicSink> sink = current_sink();
        // Nothing goes out once the sink has been taken away, which is how watch_microphone keeps
        // the old stream's rest from the sink it moves.
        if (!sink || !state_.converter || paused(*sink)) return;
        Converter &converter = *state_.converter;
        converter.flush();
        deliver(*sink, converter);
        if (!converter.output.empty()) {
            // deliver left less than one chunk, so this fills it up to exactly one.
            converter.output.resize(kRelayChunkSamples, 0.0f);
            deliver(*sink, converter);
        }
    }

    Receiver<Block> blocks_;
    std::uint32_t rate_;
    std::shared_ptr<MicRoute> route_;
    std::shared_ptr<std::atomic<bool>> lost_;
    MicEnvironment env_;
    ConsumerState state_;
};

// What a MicStream owns through `capture`: the running input stream. Closing it ends the data
// callback and with it the block queue, after which the consumer drains and ends on its own.
class OpenMicrophone final : public MicCapture {
public:
    explicit OpenMicrophone(std::unique_ptr<platform::AudioInputStream> stream) : stream_(std::move(stream)) {}

private:
    std::unique_ptr<platform::AudioInputStream> stream_;
};

// Folds the haystack only, so the needle must be given in lower case.
bool contains_folded(std::string_view haystack, std::string_view needle) {
    std::string lower(haystack);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find(needle) != std::string::npos;
}

// The first of several devices with the same name wins. A failed listing counts as not found, and
// the caller then falls back to the default device.
std::optional<platform::InputDevice> find_named(platform::AudioInput &input, const std::string &name) {
    auto devices = input.input_devices();
    if (!devices) return std::nullopt;
    for (const auto &device : *devices)
        if (device_name(device) == name) return device;
    return std::nullopt;
}

} // namespace

std::vector<float> downmix(const platform::InputBuffer &buffer, std::uint16_t channels) {
    if (channels == 0) channels = 1;
    return std::visit(
        [channels](auto samples) {
            using Sample = typename decltype(samples)::element_type;
            auto scale = [](Sample s) -> float {
                if constexpr (std::is_same_v<std::remove_const_t<Sample>, std::int32_t>)
                    return static_cast<float>(static_cast<double>(s) / 2147483648.0);
                else if constexpr (std::is_same_v<std::remove_const_t<Sample>, std::int16_t>)
                    return static_cast<float>(s) / 32768.0f;
                else
                    return s;
            };
            // Rounds up, so an incomplete last frame still gives a sample: 5 samples on 2 channels
            // make 3 frames, and the last is its single sample divided by 2.
            std::vector<float> block((samples.size() + channels - 1) / channels);
            for (std::size_t frame = 0; frame < block.size(); ++frame) {
                float sum = 0;
                std::size_t end = std::min(samples.size(), (frame + 1) * channels);
                for (std::size_t i = frame * channels; i < end; ++i) sum += scale(samples[i]);
                block[frame] = sum / channels;
            }
            return block;
        },
        buffer);
}

float level_from(double sum_squares, std::uint64_t count) {
    double rms = count == 0 ? 0.0 : std::sqrt(sum_squares / static_cast<double>(count));
    // Maps -62 dB to 0 and -14 dB to 1. An rms of 0.01 is -40 dB, which gives 22 / 48 = 0.46 and
    // about 0.54 after the power. The floor of 1e-9 keeps log10 away from zero, so silence ends at
    // 0.
    double value = (20.0 * std::log10(std::max(rms, 1e-9)) + 62.0) / 48.0;
    value = std::clamp(value, 0.0, 1.0);
    return static_cast<float>(std::pow(value, 0.8));
}

std::int16_t pcm16_from(float sample) {
    // A NaN survives the clamps and its cast to an integer is undefined; silence is the safe reading.
    if (std::isnan(sample)) return 0;
    float clamped = std::clamp(sample, -1.0f, 1.0f);
    // The two halves scale differently because 16-bit integers reach -32768 but only 32767: -1.0
    // and 1.0 both hit their end exactly, and 0.5 becomes 16383 after truncation.
    float scaled = clamped < 0 ? clamped * 32768.0f : clamped * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

std::string microphone_error_text(std::string_view error) {
    // The cause is recognised by the words of the message alone; an unmatched message is quoted in
    // the general text.
    if (contains_folded(error, "permission") || contains_folded(error, "not permitted") ||
        contains_folded(error, "denied"))
        return "Tolva can't hear you: allow the microphone in the system's settings (PulseAudio's input device).";
    return "The microphone could not be opened (" + std::string(error) + ").";
}

std::optional<std::string> device_name(const platform::InputDevice &device) { return device.name; }

std::expected<MicStream, std::string> open_microphone(platform::AudioInput &input,
                                                      const std::optional<std::string> &name, MicEnvironment env) {
    auto log = log_target(kAudioTarget);
    std::optional<platform::InputDevice> device;
    if (name) {
        device = find_named(input, *name);
        if (!device) log->warn("[tolva/audio] {} is not connected; using the system default", *name);
    }
    if (!device) device = input.default_input_device();
    if (!device) return std::unexpected(std::string("No microphone is connected."));
    log->info("[tolva/audio] opened {}", device_name(*device).value_or(""));

    auto config = input.default_input_config(*device);
    if (!config) return std::unexpected(microphone_error_text(config.error()));
    using platform::SampleFormat;
    if (config->format != SampleFormat::F32 && config->format != SampleFormat::I32 &&
        config->format != SampleFormat::I16)
        return std::unexpected("This microphone's sample format (" +
                               std::string(platform::sample_format_name(config->format)) + ") is not supported.");
    // A device without channels or rate cannot be read; refuse it rather than divide by zero.
    if (config->channels == 0 || config->sample_rate == 0)
        return std::unexpected(microphone_error_text("the device reports no channels or no rate"));

    auto [sender, receiver] = make_channel<Block>(kMicBlockQueue);
    auto lost = std::make_shared<std::atomic<bool>>(false);
    std::uint16_t channels = config->channels;
    MicStream mic;
    auto on_data = [sender = std::move(sender), channels, route = mic.route](const platform::InputBuffer &buffer) {
        // Never waits: a full queue loses this block.
        if (sender.try_send(downmix(buffer, channels)) == SendResult::Sent) route->blocks_queued.fetch_add(1);
    };
    // The callback just sets a flag; the consumer thread picks it up and does the reporting.
    auto on_error = [lost](const std::string &error) {
        log_target(kAudioTarget)->warn("[tolva/audio] stream error: {}", error);
        lost->store(true);
    };
    auto stream = input.build_input_stream(*device, *config, std::move(on_data), std::move(on_error));
    if (!stream) return std::unexpected(microphone_error_text(stream.error()));

    mic.capture = std::make_unique<OpenMicrophone>(std::move(*stream));
    mic.sample_rate = config->sample_rate;
    // The thread's closure owns the consumer, so it outlives the MicStream until it has drained.
    // The clock in env is a plain pointer and must live that long too.
    auto consumer = std::make_shared<MicConsumer>(std::move(receiver), config->sample_rate, mic.route, lost,
                                                  std::move(env));
    dedicated_threads().start("recording-audio", [consumer] { consumer->run(); });
    return mic;
}

std::expected<MicStream, std::string> open_selected_microphone(Controller &ctl,
                                                               std::shared_ptr<platform::AudioInput> input) {
    MicEnvironment env;
    App &app = ctl.app();
    env.clock = &app.clock();
    env.emit_level = [&app](float level) { emit_level(app, level); };
    // A weak pointer, so a running consumer does not keep the controller alive; a loss reported
    // after its end is ignored.
    std::weak_ptr<Controller> weak = ctl.me();
    env.report_loss = [weak, input] {
        auto controller = weak.lock();
        if (!controller) return;
        // A task of its own, because watch_microphone sleeps and retries while the consumer must
        // go on to empty its queue and end.
        controller->app().tasks().spawn([controller, input] { watch_microphone(controller, input); });
    };
    return open_microphone(*input, ctl.mic_name(), std::move(env));
}

void install_microphone(App &app, std::shared_ptr<platform::AudioInput> input) {
    app.hooks.open_selected_microphone = [input](Controller &ctl) { return open_selected_microphone(ctl, input); };
}

void watch_microphone(const std::shared_ptr<Controller> &ctl, std::shared_ptr<platform::AudioInput> input) {
    auto recording_live = [&ctl] {
        auto rec = ctl->recording();
        return rec && !rec->finishing.load();
    };
    auto log = log_target(kSessionTarget);
    std::optional<MicSink> sink;
    // Takes the stream out of the controller, so a second watcher finds none and returns.
    std::optional<MicStream> lost = ctl->swap_microphone(std::nullopt);
    if (lost) {
        {
            std::lock_guard lock(lost->route->lock);
            // The sink is taken before the capture is closed. In the other order the old consumer
            // could drain into it while it is being moved.
            sink = std::exchange(lost->route->sink, std::nullopt);
        }
        lost->capture.reset();
    }
    if (!sink) return;

    log->warn("[tolva/audio] the microphone went away; looking for another");
    platform::Clock &clock = ctl->app().clock();
    clock.sleep_for(kReopenFirstWait);
    while (true) {
        if (!recording_live() || clock.waits_ended()) return;
        auto reopened = open_selected_microphone(*ctl, input);
        if (!reopened) {
            log->warn("[tolva/audio] no microphone yet: {}", reopened.error());
            clock.sleep_for(kReopenRetryWait);
            clock.sleep_for(kReopenFirstWait);
            continue;
        }
        // Opening may take a while, so the recording is checked again. Returning here destroys the
        // new stream, which closes the device.
        if (!recording_live()) return;
        // The moved sink keeps its gap record, so the new consumer's first block can log the
        // silence since the last chunk. It is installed before the controller gets the stream, so
        // the stream is never published without it.
        set_mic_sink(*reopened->route, std::move(sink));
        // A stream put in place while this one was opening is closed, so that two do not run side
        // by side.
        if (auto meanwhile = ctl->swap_microphone(std::move(*reopened))) meanwhile->capture.reset();
        log->info("[tolva/audio] recording continues on another microphone");
        return;
    }
}

} // namespace tolva
