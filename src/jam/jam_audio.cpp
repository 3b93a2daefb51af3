/*
 * Runs a Jam's audio in both directions over two threads. Microphone blocks go from the engine's
 * tap through a bounded queue to a worker, which passes frames to the sink; bytes to play are
 * turned into samples, counted in the shared playback queue and sent as commands to the engine
 * thread, which drives the voice engine. The queue's generation ties each piece of audio to its
 * count, so audio from before a cancellation can be told apart. Opening starts the worker, then
 * the engine thread, and waits for the engine's answer; stopping asks for a shutdown, waits for it
 * and joins both threads.
 */
#include "jam/jam_audio.h"

#include "base/app.h"
#include "base/log.h"
#include "platform/clock.h"
#include "state/controller.h"
#include "state/publication.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <variant>

namespace tolva::jam {

namespace {

using platform::VoiceEngine;

auto jam_log() { return log_target(kJamAudioTarget); }

} // namespace

// A one-time answer between two threads, waited for on the injected clock. `gone` is set when the
// answering side ended without answering. Outside the anonymous namespace, as is the acknowledgement:
// the engine command, which the header names, carries them.
template <class T> struct OneSlot {
    std::mutex lock;
    std::condition_variable cv;
    std::optional<T> value;
    bool gone = false;

    void put(T answer) {
        {
            std::lock_guard guard(lock);
            // The first answer stands; a second one, or one that comes after the slot was
            // abandoned, is ignored.
            if (value || gone) return;
            value = std::move(answer);
        }
        cv.notify_all();
    }
    void abandon() {
        {
            std::lock_guard guard(lock);
            // An answer already put is kept, so the engine thread can abandon its slot at its end
            // without taking back a reported start.
            gone = true;
        }
        cv.notify_all();
    }
    // The answer, or none when the deadline passed or the other side went.
    std::optional<T> wait(platform::Clock &clock, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        // Either an answer or an abandoned slot ends the wait early. The value is copied out, so
        // it also stays in the slot.
        clock.wait_until(guard, cv, clock.deadline_in(limit), [&] { return value.has_value() || gone; });
        return value;
    }
};

using StartResult = std::expected<void, std::string>;

// The Shutdown acknowledgement. A Shutdown dropped unread, because the engine thread had already
// ended, gives up its reply too, so that the stopping thread does not wait for nothing.
struct Acknowledgement {
    // The waiting thread holds this slot and not the acknowledgement itself; otherwise the
    // destructor below could not run while it waits.
    std::shared_ptr<OneSlot<bool>> slot = std::make_shared<OneSlot<bool>>();
    ~Acknowledgement() { slot->abandon(); }
};


// The engine thread's commands, served one at a time in order.
struct EngineCommand {
    struct Play {
        std::vector<float> samples; // mono, 24 kHz
        // The playback queue's generation at the moment these samples were counted.
        std::uint64_t generation;
    };
    struct StopPlayback {};
    struct ConfigurationChanged {};
    struct Shutdown {
        std::shared_ptr<Acknowledgement> reply;
    };
    std::variant<Play, StopPlayback, ConfigurationChanged, Shutdown> what;
};

namespace {

void name_thread(const char *name) {
    // Thread names hold 15 characters; a longer one is cut rather than refused.
    char cut[16] = {};
    // The buffer starts as zeros and its last byte is never written, so the name stays terminated.
    // "tolva-jam-engine" has 16 characters and becomes "tolva-jam-engin".
    std::memcpy(cut, name, std::min(std::strlen(name), sizeof cut - 1));
    pthread_setname_np(pthread_self(), cut);
}

std::uint32_t rate_as_u32(double rate) {
    // Not a number, zero and negative rates become 0, which the tap rejects. The range checks must
    // come before the cast, which is undefined for values that do not fit; 44100.7 becomes 44100.
    if (std::isnan(rate) || rate <= 0) return 0;
    if (rate >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rate);
}

// What the engine thread shares with the handle and the tap.
struct EngineShared {
    // Not owned, and the tap holds it too, so the clock must outlive the engine.
    platform::Clock *clock = nullptr;
    Sender<PcmMessage> pcm;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_blocks;
    std::shared_ptr<PlaybackQueue> queue;
    std::shared_ptr<std::atomic<bool>> echo;
    // The engine thread itself holds this sender, so its command queue does not close when the
    // handle gives up its own; a Shutdown command is what ends the thread.
    Sender<EngineCommand> commands; // for the configuration observer
    std::shared_ptr<OneSlot<StartResult>> ready;
    platform::VoiceEngineFactory make_engine;
    std::optional<std::string> microphone;
};

// Runs on the audio thread: copies the block and queues it without waiting; a full queue loses it.
VoiceEngine::Tap make_tap(const EngineShared &shared) {
    // Copies what it needs, so the tap does not depend on the lifetime of the EngineShared passed
    // in.
    return [pcm = shared.pcm, dropped = shared.dropped_blocks,
            clock = shared.clock](std::span<const float> samples, std::uint32_t channels, double sample_rate) {
        const std::uint32_t rate = rate_as_u32(sample_rate);
        // The last test drops a block with less than one full frame, such as one sample for two
        // channels.
        if (channels == 0 || rate == 0 || samples.size() / channels == 0) return;
        PcmMessage::Block block{{samples.begin(), samples.end()}, channels, rate, clock->monotonic_ms()};
        // Only a full queue counts as a loss; a block sent after the worker has gone is dropped
        // without being counted.
        if (pcm.try_send(PcmMessage{std::move(block)}) != SendResult::Full) return;
        const std::uint64_t n = ++*dropped;
        // Logs the 1st, 50th, 100th loss and so on, so that a long stall does not flood the log
        // from the audio thread.
        if (n == 1 || n % 50 == 0)
            jam_log()->warn("[tolva/jam-audio] the PCM worker is behind: dropped {} block(s)", n);
    };
}

// Checks the microphone's format and installs the tap for it; the sentence of a failure.
StartResult install_input_tap(VoiceEngine &engine, const EngineShared &shared) {
    const platform::VoiceInputFormat format = engine.input_format();
    // Written as a negated comparison so that a rate that is not a number is refused as well.
    if (!(format.sample_rate > 0) || format.channels == 0)
        return std::unexpected(fmt::format("The microphone reported no usable format ({} Hz, {} channels).",
                                           format.sample_rate, format.channels));
    jam_log()->info("[tolva/jam-audio] input format: {} Hz, {} channel(s)", format.sample_rate, format.channels);
    return engine.install_tap(format, make_tap(shared));
}

// The observer goes first, so that stopping the rest cannot queue a configuration change; then the
// tap, so that no more blocks arrive while the player and the engine stop.
void tear_down(VoiceEngine &engine) {
    engine.observe_configuration(nullptr);
    engine.remove_tap();
    engine.stop_player();
    engine.stop();
}

// Runs the setup in a fixed order and turns the first failure into a sentence for the caller. From
// the tap onwards a failure also tears down what was set up. Voice processing is a hard
// requirement: it is checked when it is turned on and again once the engine runs.
std::expected<std::unique_ptr<VoiceEngine>, std::string> build_engine(EngineShared &shared) {
    auto made = shared.make_engine(shared.microphone);
    if (!made) return std::unexpected("The audio engine could not start: " + made.error());
    VoiceEngine &engine = **made;
    if (auto enabled = engine.enable_voice_processing(); !enabled)
        return std::unexpected("Voice processing could not be turned on: " + enabled.error());
    if (!engine.voice_processing_enabled()) return std::unexpected(std::string("Voice processing did not turn on."));
    if (!engine.attach_player()) return std::unexpected(std::string("The playback format could not be made."));
    engine.connect_player();
    if (auto tapped = install_input_tap(engine, shared); !tapped) {
        tear_down(engine);
        return std::unexpected(tapped.error());
    }
    if (auto started = engine.start(); !started) {
        tear_down(engine);
        return std::unexpected("The audio engine could not start: " + started.error());
    }
    shared.echo->store(engine.voice_processing_enabled());
    if (!shared.echo->load()) {
        tear_down(engine);
        return std::unexpected(std::string("Voice processing is not on."));
    }
    // Set last, so changes during the setup do not cause a restart. The callback only queues a
    // command, which leaves the restart to the engine thread.
    engine.observe_configuration([commands = shared.commands] {
        (void)commands.try_send(EngineCommand{EngineCommand::ConfigurationChanged{}});
    });
    return made;
}

class EngineThread {
public:
    EngineThread(EngineShared shared, Receiver<EngineCommand> commands)
        : shared_(std::move(shared)), commands_(std::move(commands)) {}

    // Answers the ready slot once, whether the build failed or succeeded, because open_jam_audio
    // is waiting on it; only then does it begin to serve commands.
    void run() {
        auto built = build_engine(shared_);
        if (!built) {
            shared_.ready->put(std::unexpected(built.error()));
            return;
        }
        engine_ = std::move(*built);
        shared_.ready->put(StartResult{});
        jam_log()->info("[tolva/jam-audio] engine running, voice processing on");
        while (auto command = commands_.recv()) {
            if (auto *shutdown = std::get_if<EngineCommand::Shutdown>(&command->what)) {
                // Torn down before the reply, so a stop that receives the answer knows that the
                // engine is down.
                tear_down(*engine_);
                shutdown->reply->slot->put(true);
                return;
            }
            handle(*command);
        }
        tear_down(*engine_);
    }

private:
    void handle(EngineCommand &command) {
        std::visit(
            [this](auto &what) {
                using T = std::decay_t<decltype(what)>;
                // Shutdown has no branch here because run takes it out before calling handle.
                if constexpr (std::is_same_v<T, EngineCommand::Play>) play(what);
                else if constexpr (std::is_same_v<T, EngineCommand::StopPlayback>) engine_->stop_player();
                else if constexpr (std::is_same_v<T, EngineCommand::ConfigurationChanged>) restart();
            },
            command.what);
    }

    // Only audio of the current generation is scheduled; a completion lowers the count only while
    // its generation is still current.
    void play(EngineCommand::Play &command) {
        {
            std::lock_guard lock(shared_.queue->lock);
            // Audio queued before a cancellation is dropped here; its samples must not be
            // subtracted, as they belong to an earlier count.
            if (shared_.queue->generation != command.generation) return;
        }
        // Read before the samples are moved away. The lock is already released, as the completion
        // takes the same one.
        const std::uint64_t n = command.samples.size();
        engine_->schedule(std::move(command.samples), [queue = shared_.queue, generation = command.generation, n] {
            std::lock_guard lock(queue->lock);
            // The count is unsigned, so the minimum keeps it from wrapping below zero.
            if (queue->generation == generation) queue->queued -= std::min(queue->queued, n);
        });
        // StopPlayback and a restart leave the player stopped; the next audio starts it again.
        if (!engine_->player_playing()) engine_->play();
    }

    // Brings the audio back after a configuration change without building a new engine. The tap is
    // installed again because the microphone's format may have changed. Failures are logged and
    // the remaining steps still run, so the worker always hears of the restart.
    void restart() {
        jam_log()->warn("[tolva/jam-audio] audio configuration changed");
        {
            std::lock_guard lock(shared_.queue->lock);
            shared_.queue->cancel_locked();
        }
        engine_->stop_player();
        if (auto tapped = install_input_tap(*engine_, shared_); !tapped)
            jam_log()->warn("[tolva/jam-audio] {}", tapped.error());
        engine_->connect_player();
        if (!engine_->running()) {
            if (auto started = engine_->start(); !started)
                jam_log()->warn("[tolva/jam-audio] could not restart the engine: {}", started.error());
        }
        // Echo handling is reported as on only while the engine also runs, so a failed restart
        // turns it off.
        shared_.echo->store(engine_->voice_processing_enabled() && engine_->running());
        // Waits for room: the worker must see the restart to re-anchor its timeline.
        while (shared_.pcm.send_for(PcmMessage{PcmMessage::Restarted{shared_.clock->monotonic_ms()}}, kPcmWake) == SendResult::Full) {
        }
    }

    EngineShared shared_;
    Receiver<EngineCommand> commands_;
    // Made and used on the engine thread. Declared last, so it is destroyed before the shared
    // parts.
    std::unique_ptr<VoiceEngine> engine_;
};

} // namespace

JamAudio::~JamAudio() { stop(); }

// Samples accepted but not yet played: play adds them, and a completion takes them off.
std::uint64_t JamAudio::queued() const {
    std::lock_guard lock(queue_->lock);
    return queue_->queued;
}

// Takes signed 16-bit samples, low byte first, in pieces of any length, and returns without
// waiting for playback. What does not fit the queue is cut from the end of the piece.
void JamAudio::play(std::span<const std::uint8_t> bytes) {
    if (stop_->load()) return;
    std::vector<float> samples;
    std::uint64_t generation;
    std::uint64_t refused = 0;
    {
        std::lock_guard lock(queue_->lock);
        PlaybackQueue &q = *queue_;
        samples.reserve(bytes.size() / 2 + 1);
        // An earlier piece ended in the middle of a sample: the kept byte is the low half and the
        // first new byte the high half. A kept 0x34 followed by 0x12 gives 0x1234, or 4660, which
        // scales to about 0.142.
        if (q.pending_byte && !bytes.empty()) {
            auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0]) << 8 | *q.pending_byte);
            samples.push_back(static_cast<float>(value) / 32768.0f);
            q.pending_byte.reset();
            bytes = bytes.subspan(1);
        }
        // Tested after the kept byte was used up, so a piece of three bytes that completes a
        // sample leaves two and keeps nothing.
        if (bytes.size() % 2 == 1) {
            q.pending_byte = bytes.back();
            bytes = bytes.first(bytes.size() - 1);
        }
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i]) |
                                                   static_cast<std::uint16_t>(bytes[i + 1]) << 8);
            // Dividing by 32768 maps the full range to -1.0 up to just below 1.0.
            samples.push_back(static_cast<float>(value) / 32768.0f);
        }
        // With a capacity of 1,000 and 900 queued, 150 new samples keep their first 100 and lose
        // 50. A count at or above the capacity gives no room instead of wrapping.
        const std::uint64_t room = q.capacity > q.queued ? q.capacity - q.queued : 0;
        if (samples.size() > room) {
            refused = samples.size() - room;
            samples.resize(room);
            q.dropped += refused;
        }
        // Counted before the command is sent, so that other callers see the room as taken and the
        // completion has something to subtract.
        q.queued += samples.size();
        generation = q.generation;
    }
    if (refused > 0) jam_log()->warn("[tolva/jam-audio] playback queue full: dropped {} samples", refused);
    if (samples.empty()) return;
    const std::uint64_t kept = samples.size();
    bool sent = false;
    {
        // The sender has its own lock, taken only after the queue's lock is released; interrupt
        // and stop keep to the same order and never hold both.
        std::lock_guard lock(sender_lock_);
        if (sender_) sent = sender_->try_send(EngineCommand{EngineCommand::Play{std::move(samples), generation}}) == SendResult::Sent;
    }
    if (!sent) {
        // The command was not queued, so no completion will return these samples; they are given
        // back here unless a cancellation has since started a new count.
        std::lock_guard lock(queue_->lock);
        if (queue_->generation == generation) queue_->queued -= std::min(queue_->queued, kept);
    }
}

// Cancels the queue before it sends the stop, so that Play commands still waiting ahead of the
// stop are compared with the queue as it is after the cancellation.
void JamAudio::interrupt() {
    {
        std::lock_guard lock(queue_->lock);
        queue_->cancel_locked();
    }
    std::lock_guard lock(sender_lock_);
    if (sender_) (void)sender_->try_send(EngineCommand{EngineCommand::StopPlayback{}});
}

void JamAudio::stop() {
    // Only the first call does the work; a later one returns at once, possibly before the first
    // has finished.
    if (stop_->exchange(true)) return;
    {
        std::lock_guard lock(queue_->lock);
        queue_->cancel_locked();
    }
    {
        std::lock_guard lock(sender_lock_);
        // Moving the sender out leaves none behind, so a later play or interrupt sends nothing.
        // The lock is held during the wait below, so such a call may block until the engine
        // answers or kShutdownWait passes.
        if (auto sender = std::move(sender_)) {
            auto reply = std::make_shared<Acknowledgement>();
            // Only the slot is kept and the acknowledgement moves into the command, so a command
            // dropped unread ends the wait early.
            auto slot = reply->slot;
            if (sender->try_send(EngineCommand{EngineCommand::Shutdown{std::move(reply)}}) == SendResult::Sent)
                slot->wait(*clock_, kShutdownWait);
        }
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threads_lock_);
        // Taken out under the lock and joined without it.
        threads.swap(threads_);
    }
    for (auto &thread : threads) {
        // The last handle may be released on one of these threads, for instance from a callback,
        // and a thread cannot join itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
}

std::expected<std::shared_ptr<JamAudio>, std::string> open_jam_audio(JamFrameSink frame_sink, JamAudioEnvironment env) {
    std::shared_ptr<JamAudio> audio(new JamAudio());
    audio->queue_ = std::make_shared<PlaybackQueue>();
    audio->echo_ = std::make_shared<std::atomic<bool>>(false);
    audio->stop_ = std::make_shared<std::atomic<bool>>(false);
    audio->clock_ = env.clock;
    auto dropped_blocks = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Bounded, so a slow worker costs blocks and not ever more memory.
    auto [pcm_sender, pcm_receiver] = make_channel<PcmMessage>(kPcmQueueBlocks);
    auto [command_sender, command_receiver] = make_channel<EngineCommand>();
    auto ready = std::make_shared<OneSlot<StartResult>>();
    // Read before either thread starts, so no block carries a time before the start of the
    // timeline.
    const std::uint64_t start_ms = env.clock->monotonic_ms();

    // The callback runs under the sink's lock. Whoever clears it under that lock knows that no
    // frame arrives afterwards, and the callback must not take the lock itself.
    FrameCallback frame = [frame_sink](std::uint64_t at, std::span<const std::int16_t> samples) {
        std::lock_guard lock(frame_sink->lock);
        if (frame_sink->callback) (*frame_sink->callback)(at, samples);
    };
    try {
        // The worker starts before the engine, so the first blocks from the tap already have a
        // reader.
        audio->threads_.emplace_back([receiver = std::move(pcm_receiver), start_ms, stop = audio->stop_,
                                      frame = std::move(frame), level = std::move(env.emit_level)]() mutable {
            name_thread("tolva-jam-pcm");
            jam_mic_to_16k(receiver, start_ms, *stop, frame, level);
        });
    } catch (const std::system_error &error) {
        return std::unexpected(std::string(error.what()));
    }

    EngineShared shared{env.clock,         std::move(pcm_sender), std::move(dropped_blocks), audio->queue_,
                        audio->echo_,      command_sender,        ready,                     std::move(env.make_engine),
                        std::move(env.microphone)};
    try {
        audio->threads_.emplace_back([shared = std::move(shared), receiver = std::move(command_receiver)]() mutable {
            name_thread("tolva-jam-engine");
            // Copied out first, because the shared state is moved into the engine thread's object.
            auto answer = shared.ready;
            {
                // The scope destroys the engine before the slot is abandoned.
                EngineThread engine(std::move(shared), std::move(receiver));
                engine.run();
            }
            answer->abandon();
        });
    } catch (const std::system_error &error) {
        // The worker ends on its own once its queue has no sender left.
        audio->threads_.back().detach();
        // Possible only after the detach: destroying a thread that can still be joined ends the
        // program.
        audio->threads_.clear();
        return std::unexpected(std::string(error.what()));
    }
    // Set without the lock because no other thread has the handle yet.
    audio->sender_ = std::make_unique<Sender<EngineCommand>>(std::move(command_sender));

    auto answer = ready->wait(*env.clock, kReadyWait);
    if (answer && *answer) return audio;
    // After a failed build the engine thread has ended, so the Shutdown finds no reader and the
    // stop does not sit out its time limit; the worker is joined as well.
    audio->stop();
    if (answer) return std::unexpected(answer->error());
    return std::unexpected(std::string("The audio engine did not start in time."));
}

std::expected<std::shared_ptr<JamAudio>, std::string>
open_jam_audio(JamFrameSink frame_sink, Controller &ctl, platform::VoiceEngineFactory make_engine) {
    App &app = ctl.app();
    JamAudioEnvironment env;
    // The clock and the level callback refer to the app directly, so the app must outlive the
    // returned audio. The microphone's name is read once, here.
    env.clock = &app.clock();
    env.make_engine = std::move(make_engine);
    env.microphone = ctl.mic_name();
    env.emit_level = [&app](float level) { emit_level(app, level); };
    return open_jam_audio(std::move(frame_sink), std::move(env));
}

} // namespace tolva::jam
