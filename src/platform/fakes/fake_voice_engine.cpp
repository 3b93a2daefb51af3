/*
 * Stands in for a real audio engine: calls that change the engine append their name to a log and
 * apply their effect to the shared FakeVoiceEngineState, whose own methods play the audio system's
 * side. The state is held by shared_ptr, so the log stays readable after the engine is destroyed.
 * Its one mutex guards the state's fields, and changes notify waiting tests. Hooks and callbacks
 * are taken out under that mutex but run after it is released, so they can call back into the
 * engine or the state.
 */
#include "platform/fakes/fake_voice_engine.h"

#include <algorithm>
#include <type_traits>

namespace tolva::platform {

namespace {

class FakeVoiceEngine final : public VoiceEngine {
public:
    explicit FakeVoiceEngine(std::shared_ptr<FakeVoiceEngineState> state) : state_(std::move(state)) {
        note("make", [&] {
            ++state_->alive;
            ++state_->made;
        });
    }
    ~FakeVoiceEngine() override {
        note("release", [&] { --state_->alive; });
    }

    std::expected<void, std::string> enable_voice_processing() override {
        std::optional<std::string> error;
        note("enable_voice_processing", [&] { error = state_->enable_error; });
        if (error) return std::unexpected(*error);
        return {};
    }
    // Before the first start() only enabled_reads_back counts; afterwards enabled_after_start must
    // hold too. With true and false set, the answer is true before start() and false after it.
    bool voice_processing_enabled() override {
        return read([&] { return state_->enabled_reads_back && (!started_ || state_->enabled_after_start); });
    }
    bool attach_player() override {
        bool made = false;
        note("attach_player", [&] { made = state_->player_format; });
        return made;
    }
    void connect_player() override { note("connect_player"); }
    VoiceInputFormat input_format() override { return read([&] { return state_->format; }); }
    std::expected<void, std::string> install_tap(const VoiceInputFormat &format, Tap tap) override {
        note("install_tap", [&] {
            state_->taps.push_back(format);
            state_->tap = std::move(tap);
        });
        return {};
    }
    void remove_tap() override {
        // The tap is moved into a local so that whatever it captured is destroyed after the lock
        // is released.
        Tap gone;
        note("remove_tap", [&] { gone = std::move(state_->tap); });
    }
    std::expected<void, std::string> start() override {
        std::optional<std::string> error;
        note("start", [&] {
            error = state_->start_error;
            // A start_error wins over this one. With only restart_fails set, the first start()
            // succeeds and the second fails, leaving running false.
            if (!error && started_ && state_->restart_fails) error = "the device is gone";
            state_->running = !error;
        });
        // Set even when the start failed, so the next attempt already counts as a restart; stop()
        // does not reset it.
        started_ = true;
        if (error) return std::unexpected(*error);
        return {};
    }
    bool running() override { return read([&] { return state_->running; }); }
    void stop() override {
        note("stop", [&] { state_->running = false; });
    }
    void schedule(std::vector<float> samples, Played played) override {
        std::function<void()> hook;
        note("schedule", [&] {
            state_->scheduled.push_back({std::move(samples), std::move(played)});
            hook = state_->on_schedule;
        });
        // The buffer is already recorded and the lock is free, so the hook may call hear() for it.
        if (hook) hook();
    }
    bool player_playing() override { return read([&] { return state_->playing; }); }
    void play() override {
        note("play", [&] { state_->playing = true; });
    }
    void stop_player() override {
        note("stop_player", [&] { state_->playing = false; });
    }
    void observe_configuration(std::function<void()> changed) override {
        std::function<void()> gone;
        // An empty function means the observer is being taken away and is logged under its own
        // name.
        note(changed ? "observe" : "unobserve", [&] {
            gone = std::move(state_->observer);
            state_->observer = std::move(changed);
        });
    }

private:
    // The name and its effect are written in one locked step, so a waiter that sees the call also
    // sees what it changed. `also` runs under the lock and must not take it again.
    void note(const char *call, const std::function<void()> &also = {}) {
        {
            std::lock_guard lock(state_->lock);
            state_->calls.emplace_back(call);
            if (also) also();
        }
        state_->changed.notify_all();
    }
    template <class F> std::invoke_result_t<F> read(F f) {
        std::lock_guard lock(state_->lock);
        return f();
    }

    std::shared_ptr<FakeVoiceEngineState> state_;
    bool started_ = false;
};

} // namespace

// `done` runs with the lock held, so it must read the fields directly; calling count() there would
// lock the same mutex twice. Returns false if the condition still fails at the limit.
bool FakeVoiceEngineState::wait(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, done);
}

std::size_t FakeVoiceEngineState::count(const std::string &call) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

bool FakeVoiceEngineState::capture(std::span<const float> samples, std::uint32_t channels, double rate) {
    VoiceEngine::Tap copy;
    if (!wait([&] { return static_cast<bool>(tap); })) return false;
    {
        std::lock_guard guard(lock);
        copy = tap;
    }
    copy(samples, channels, rate);
    return true;
}

// Scheduled buffers are never dropped from the list, so an index keeps its meaning: hear(2) waits
// for a third buffer. A buffer without a completion still answers true.
bool FakeVoiceEngineState::hear(std::size_t index) {
    VoiceEngine::Played played;
    if (!wait([&] { return scheduled.size() > index; })) return false;
    {
        std::lock_guard guard(lock);
        played = scheduled[index].played;
    }
    if (played) played();
    return true;
}

bool FakeVoiceEngineState::change_configuration() {
    std::function<void()> copy;
    if (!wait([&] { return static_cast<bool>(observer); })) return false;
    {
        std::lock_guard guard(lock);
        copy = observer;
    }
    copy();
    return true;
}

VoiceEngineFactory fake_voice_engines(std::shared_ptr<FakeVoiceEngineState> state) {
    return [state](const std::optional<std::string> &microphone)
               -> std::expected<std::unique_ptr<VoiceEngine>, std::string> {
        std::function<void()> hook;
        std::optional<std::string> error;
        {
            std::lock_guard guard(state->lock);
            state->microphone = microphone;
            hook = state->on_make;
            error = state->make_error;
        }
        // Runs even when making the engine is set to fail. The error was read beforehand, so a
        // make_error changed by the hook applies to the next engine.
        if (hook) hook();
        if (error) return std::unexpected(*error);
        return std::make_unique<FakeVoiceEngine>(state);
    };
}

} // namespace tolva::platform
