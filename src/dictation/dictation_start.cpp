// The dictation key loop and the start of a session: refusals, the claim of the Dictating phase,
// the session slot, the voice-activity detector and the speech stream on the microphone; and the
// two ways a session ends (cancelled, or its own end).
#include <pthread.h>

#include <system_error>

#include "base/app.h"
#include "base/log.h"
#include "speech/speech_log.h"
#include "state/controller.h"
#include "state/publication.h"
#include "audio/sounds.h"
#include "state/settings.h"
#include "state/dictation_settings.h"
#include "dictation/dictation_session.h"
#include "dictation/dictator.h"
#include "speech/voice_model.h"

namespace tolva {

namespace {

constexpr std::chrono::milliseconds kDictationRefusal{2000};

std::shared_ptr<spdlog::logger> start_log() { return log_target(kDictateTarget); }

std::string could_not_start(const std::string &why) { return "Dictation could not start (" + why + ")"; }

// A running session stops: finish and transcribe.
void stop_session(Dictator &dictator) {
    // The lock covers the check, the send and the state change, so a cancel or an end cannot swap
    // the slot in between. The session reads false as "finish"; cancel_dictation sends true on the
    // same channel.
    std::lock_guard lock(dictator.session_lock);
    auto &slot = dictator.slot;
    if (slot.state == DictationSlot::State::Empty) return;
    if (slot.state == DictationSlot::State::Listening) (void)slot.stop.try_send(false);
    // A Stopping slot keeps its id, so is_current_session still accepts the session while its text
    // is being worked out. A second stop finds Stopping and sends nothing more.
    slot.state = DictationSlot::State::Stopping;
}

// False when another activity, a missing model or missing permissions keep dictation from starting.
bool may_start(Dictator &dictator) {
    Controller &ctl = *dictator.ctl;
    switch (ctl.activity()) {
    case Activity::Recording:
        start_log()->info("[tolva/dictate] the key was pressed during a recording; refused");
        show_notice(ctl, "Finish the recording first", kDictationRefusal);
        return false;
    case Activity::Meeting:
        start_log()->info("[tolva/dictate] the key was pressed during a meeting; refused");
        show_notice(ctl, "Finish recording the meeting first", kDictationRefusal);
        return false;
    case Activity::Jam:
        start_log()->info("[tolva/dictate] the key was pressed during a Jam; refused");
        show_notice(ctl, "Finish the Jam first", kDictationRefusal);
        return false;
    case Activity::Dictating:
    // Refused without a notice or a log line: a press during a session that already runs is
    // ordinary.
    case Activity::Asking: return false;
    case Activity::None: break;
    }
    App &app = dictator.app;
    // The model is checked before the onboarding hook, so a missing model opens the popover (when
    // that hook is set) and ensure_onboarded is not called for this press.
    if (!is_model_installed(dictator.models_dir, selected_model_spec(dictator.speech))) {
        start_log()->info("[tolva/dictate] the key was pressed without the speech model; opening the popover");
        if (app.hooks.show_popover) app.hooks.show_popover();
        return false;
    }
    // Without the hook there is nothing to ask and dictation may start; otherwise the hook's
    // answer decides.
    return !app.hooks.ensure_onboarded || app.hooks.ensure_onboarded(false);
}

// Tests and takes the phase within one publish, so a phase that changed after may_start looked is
// still caught here. Idle and Failed can be claimed, and the claim wipes the last error, notice
// and live text. From another phase nothing is changed and begin_session gives up.
bool claim_dictating(Controller &ctl) {
    return ctl
        .publish([](Snapshot &s) {
            if (s.phase != Phase::Idle && s.phase != Phase::Failed) return false;
            s.phase = Phase::Dictating;
            s.error.reset();
            s.notice.reset();
            s.dictation.live_text.clear();
            return true;
        })
        .has_value();
}

void begin_session(Dictator &dictator) {
    if (!may_start(dictator)) return;
    if (!claim_dictating(*dictator.ctl)) return;
    // fetch_add returns the value before the addition, so a counter at 4 gives this session id 5.
    const std::uint64_t id = dictator.session_counter.fetch_add(1) + 1;
    // Taken before the task is spawned, so a wait for the task to run does not shift the moment of
    // the press.
    const std::uint64_t pressed_at = dictator.app.clock().monotonic_ms();
    // One place in each channel is enough: a session gets one stop verdict and one cancel. The
    // senders stay in the slot for the key and the cancel; the receivers travel with the start.
    auto [stop_tx, stop_rx] = make_channel<bool>(1);
    auto [cancel_tx, cancel_rx] = make_channel<std::monostate>(1);
    DictationSlot previous;
    {
        std::lock_guard lock(dictator.session_lock);
        // The old slot is moved into `previous`, declared outside this block, so its senders are
        // destroyed only after the lock is released.
        previous = std::exchange(dictator.slot, DictationSlot{DictationSlot::State::Listening, std::move(stop_tx),
                                                              std::move(cancel_tx), id});
    }
    start_log()->info("[tolva/dictate] listening");
    auto start = std::make_shared<DictationStart>(DictationStart{id, pressed_at, std::move(stop_rx), std::move(cancel_rx)});
    // The task holds a strong reference, so the Dictator outlives the session's body. A
    // run_session set in the parts takes the place of run_dictation_session.
    dictator.app.tasks().spawn([self = dictator.shared_from_this(), start] {
        if (self->parts.run_session) self->parts.run_session(self, std::move(*start));
        else run_dictation_session(self, std::move(*start));
    });
}

} // namespace

std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> Dictator::shared_voice_detectors() {
    return shared_voice_detector(*this);
}

// Loads on first use and keeps the result. The load runs between two short locks, so other users
// of detector_lock do not wait for it. A failed load is not stored, which lets the next start try
// again.
std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> shared_voice_detector(Dictator &dictator) {
    {
        std::lock_guard lock(dictator.detector_lock);
        if (dictator.voice_detector) return dictator.voice_detector;
    }
    if (!dictator.parts.load_voice_detector) return std::unexpected(std::string("no voice-activity detector"));
    auto loaded = dictator.parts.load_voice_detector(dictator.models_dir);
    if (!loaded) return loaded;
    // Two first starts may load at once; the first one stored is the one every stream uses.
    std::lock_guard lock(dictator.detector_lock);
    if (!dictator.voice_detector) dictator.voice_detector = std::move(*loaded);
    return dictator.voice_detector;
}

namespace {

// The worker holds the Dictator weakly: the microphone's sink may keep the worker's recording
// alive inside the Controller, which the Dictator holds.
SegmentWorkerHooks segment_hooks(const std::weak_ptr<Dictator> &weak, std::uint64_t id, TextOptions options) {
    SegmentWorkerHooks hooks;
    // Each hook that needs the Dictator locks the weak pointer for that one call. Once the
    // Dictator is gone, transcribe answers with an error, is_current says false and
    // publish_live_text drops the text.
    hooks.transcribe = [weak](std::span<const float> samples) -> std::expected<std::string, std::string> {
        auto dictator = weak.lock();
        if (!dictator) return std::unexpected(std::string("the program is ending"));
        return transcribe_samples(dictator->speech, samples);
    };
    hooks.clean = [options = std::move(options)](const std::string &text) { return postprocess_transcript(text, options); };
    hooks.is_current = [weak, id] {
        auto dictator = weak.lock();
        return dictator && is_current_session(*dictator, id);
    };
    hooks.publish_live_text = [weak](const std::string &text) {
        auto dictator = weak.lock();
        if (!dictator) return;
        dictator->ctl->publish([&](Snapshot &s) {
            // A segment can be finished after the recording stopped, so Transcribing takes live
            // text too. Back in Idle, a late text is dropped and the cleared field stays empty.
            if (s.phase != Phase::Dictating && s.phase != Phase::Transcribing) return false;
            s.dictation.live_text = text;
            return true;
        });
    };
    return hooks;
}

// Feeds the microphone's 16 kHz blocks to the session's stream.
MicSink dictation_sink(std::shared_ptr<RecordingHandle> handle) {
    MicSink sink;
    // The sink shares ownership of the handle, so the recording stays alive for as long as the
    // microphone's route keeps the sink.
    sink.relay_target = [handle = std::move(handle)](std::span<const std::int16_t> samples, std::uint64_t) {
        // The lock keeps the stream from being taken away while a block is pushed. Blocks that
        // arrive after the stream is gone are ignored.
        std::lock_guard lock(handle->lock);
        auto &pipeline = handle->pipeline;
        if (!pipeline.stream) return;
        push_samples(*pipeline.stream, samples, [&pipeline](SegmentEvent event) { send_segment(pipeline, std::move(event)); });
    };
    return sink;
}

} // namespace

// Clears the route only while `id` owns it. With sink_owner at 7, a late call for 6 fails the
// exchange and leaves session 7's sink in place; a second call for 7 finds 0 and does nothing.
void detach_sink(Dictator &dictator, std::uint64_t id) {
    std::uint64_t owner = id;
    if (!dictator.sink_owner.compare_exchange_strong(owner, 0)) return;
    dictator.ctl->with_microphone([](MicStream *mic) {
        if (mic) set_mic_sink(*mic->route, std::nullopt);
    });
}

// The sender must go before the join: the closed channel is what lets the worker run out of
// segments, and joining with it open could wait forever. If the thread was never started, the join
// is skipped.
RecordingHandle::~RecordingHandle() {
    pipeline.sender.reset();
    if (pipeline.worker.joinable()) pipeline.worker.join();
}

// Turns the four events into pressed or not pressed, then lets the mode decide. In hold mode a
// press begins and a release stops; in toggle mode releases are ignored, and a press stops a
// listening session or begins a new one.
void handle_dictation_key(Dictator &dictator, DictationKeyEvent event) {
    bool toggle;
    {
        std::lock_guard lock(dictator.options_lock);
        toggle = dictator.options.toggle;
    }
    bool running;
    {
        std::lock_guard lock(dictator.session_lock);
        // A Stopping slot does not count as running, so a press at that moment goes to
        // begin_session, where the phase still held by the old session refuses it.
        running = dictator.slot.state == DictationSlot::State::Listening;
    }
    bool pressed = false;
    switch (event) {
    case DictationKeyEvent::Pressed: pressed = true; break;
    case DictationKeyEvent::Released: pressed = false; break;
    case DictationKeyEvent::Start:
        if (running) return;
        pressed = true;
        break;
    case DictationKeyEvent::Stop:
        if (!running) return;
        // Stop has to end the session in both modes: in toggle mode it becomes a second press, in
        // hold mode a release.
        pressed = toggle;
        break;
    }
    if (toggle) {
        if (!pressed) return;
        if (running) stop_session(dictator);
        else begin_session(dictator);
    } else if (pressed) {
        begin_session(dictator);
    } else {
        stop_session(dictator);
    }
}

void run_dictation_key_loop(const std::weak_ptr<Dictator> &weak, Receiver<DictationKeyEvent> keys) {
    while (auto event = keys.recv()) {
        // The strong pointer lasts for one event only. Held across recv, it would keep the
        // Dictator and its sender alive, and the channel would never close.
        auto dictator = weak.lock();
        if (!dictator) return;
        handle_dictation_key(*dictator, *event);
    }
}

// Does the steps that can fail before the sink is attached. An early return drops `handle`, and
// its destructor closes the segment channel and joins the worker if it had started.
std::expected<std::shared_ptr<RecordingHandle>, std::string> start_listening(Dictator &dictator, std::uint64_t id) {
    auto detectors = shared_voice_detector(dictator);
    if (!detectors) return std::unexpected(could_not_start(detectors.error()));
    auto model_detector = (*detectors)->new_detector();
    if (!model_detector) return std::unexpected(could_not_start(model_detector.error()));
    auto stream = create_resampler(std::make_unique<VoiceGate>(std::move(*model_detector)), kStreamRate);
    if (!stream) return std::unexpected(could_not_start(stream.error()));

    auto handle = std::make_shared<RecordingHandle>();
    handle->text_options = text_options_from_settings(settings_deserialize(dictator.app));
    auto [segments_tx, segments_rx] = make_channel<NumberedSegment>();
    handle->pipeline.stream.emplace(std::move(*stream));
    handle->pipeline.sender = std::move(segments_tx);
    try {
        // The thread gets a raw pointer on purpose: a shared one would let the worker keep the
        // handle alive, and the destructor that closes its channel would not run. The join in that
        // destructor keeps the pointer valid for the worker.
        handle->pipeline.worker =
            std::thread([handle_ptr = handle.get(), hooks = segment_hooks(dictator.weak_from_this(), id, handle->text_options),
                         segments = std::move(segments_rx)]() mutable {
                // Linux keeps 15 characters of a thread's name.
                pthread_setname_np(pthread_self(), "tolva-dictate-s");
                try {
                    run_segment_worker(std::move(segments), handle_ptr->segments, hooks);
                } catch (...) {
                    // An exception that leaves a thread's function ends the whole program, so it
                    // is kept as a flag on the handle instead.
                    handle_ptr->worker_failed.store(true);
                }
            });
    } catch (const std::system_error &) {
        return std::unexpected(std::string("Dictation could not start"));
    }

    if (auto opened = dictator.ctl->ensure_microphone(); !opened) return std::unexpected(opened.error());
    bool attached = false;
    dictator.ctl->with_microphone([&](MicStream *mic) {
        if (!mic) return;
        handle->attached_at_ms = dictator.app.clock().monotonic_ms();
        set_mic_sink(*mic->route, dictation_sink(handle));
        // Records the owner, so that detach_sink called with this id can find and clear the sink.
        dictator.sink_owner.store(id);
        attached = true;
    });
    if (!attached) return std::unexpected(std::string("No microphone is connected."));
    return handle;
}

// Stopping counts as current as well, because the session's text is still to come.
bool is_current_session(Dictator &dictator, std::uint64_t id) {
    std::lock_guard lock(dictator.session_lock);
    return dictator.slot.state != DictationSlot::State::Empty && dictator.slot.id == id;
}

void cancel_dictation(Dictator &dictator) {
    DictationSlot taken;
    {
        std::lock_guard lock(dictator.session_lock);
        if (dictator.slot.state == DictationSlot::State::Empty) return;
        // Emptying the slot first makes is_current_session false for this id, and the session's
        // own later end_dictation returns early.
        taken = std::exchange(dictator.slot, DictationSlot{});
    }
    // A Stopping slot has already used its stop message. The cancel below goes out in both states,
    // so it also reaches a session past its recording.
    if (taken.state == DictationSlot::State::Listening) (void)taken.stop.try_send(true);
    if (taken.cancel) (void)taken.cancel->try_send(std::monostate{});
    detach_sink(dictator, taken.id);
    reset_dictation_phase(*dictator.ctl);
    start_log()->info("[tolva/dictate] cancelled");
}

// Ends session `id` only. After a cancel the slot is empty or holds a newer id, and the call
// returns before it can touch the newer session's sink or phase.
void end_dictation(Dictator &dictator, std::uint64_t id, std::optional<DictationNotice> notice) {
    {
        std::lock_guard lock(dictator.session_lock);
        if (dictator.slot.state == DictationSlot::State::Empty || dictator.slot.id != id) return;
        dictator.slot = DictationSlot{};
    }
    detach_sink(dictator, id);
    Controller &ctl = *dictator.ctl;
    if (!notice) {
        reset_dictation_phase(ctl);
        return;
    }
    // The seconds may be fractional: 2.5 becomes 2500 ms, and what is left below a millisecond is
    // cut off.
    show_notice(ctl, std::move(notice->text),
                std::chrono::milliseconds(static_cast<std::int64_t>(notice->seconds * 1000.0)));
    // The island stays up with the notice when the phase goes back to Idle.
    ctl.island_hold.store(true);
    // If the phase was neither Dictating nor Transcribing, no return to Idle took place, so the
    // hold is taken back.
    if (!reset_dictation_phase(ctl)) ctl.island_hold.store(false);
}

bool reset_dictation_phase(Controller &ctl) {
    return ctl
        .publish([](Snapshot &s) {
            if (s.phase != Phase::Dictating && s.phase != Phase::Transcribing) return false;
            s.phase = Phase::Idle;
            s.dictation.live_text.clear();
            return true;
        })
        .has_value();
}

std::optional<double> play_sound(App &app, std::string_view name) {
    auto sounds = app.state<platform::Sounds>();
    return sounds ? sounds->play(name) : std::nullopt;
}

// Waits for the main thread. The outer error means that it gave no answer; an empty optional
// inside means that play_sound ran but had no value to give.
std::expected<std::optional<double>, std::string> play_sound_answered(App &app, std::string_view name) {
    return run_on_main_answered<std::optional<double>>(app, [&app, name = std::string(name)] { return play_sound(app, name); });
}

void install_system_sound_hook(App &app) {
    // The name is copied into the task, since the view's text may be gone by the time the main
    // thread runs it. The answer is not waited for.
    app.hooks.play_system_sound = [&app](std::string_view name) {
        (void)app.shell().run_on_main([&app, name = std::string(name)] { (void)play_sound(app, name); });
    };
}

namespace {

// Shares one loaded model among the detectors it makes, while each call builds a detector of its
// own for its stream.
class CarriedVoiceDetectors final : public VoiceDetectorSource {
public:
    explicit CarriedVoiceDetectors(std::shared_ptr<VoiceModel> model) : model_(std::move(model)) {}
    std::expected<std::unique_ptr<VoiceDetector>, std::string> new_detector() override {
        auto made = ModelVoiceDetector::create(model_);
        if (!made) return std::unexpected(made.error());
        return std::unique_ptr<VoiceDetector>(std::move(*made));
    }

private:
    std::shared_ptr<VoiceModel> model_;
};

} // namespace

std::expected<std::shared_ptr<VoiceDetectorSource>, std::string> load_carried_voice_detector(
    const std::filesystem::path &models_dir) {
    auto model = load_voice_model(models_dir, carried_vad_model());
    if (!model) return std::unexpected(model.error());
    return std::make_shared<CarriedVoiceDetectors>(std::move(*model));
}

} // namespace tolva
