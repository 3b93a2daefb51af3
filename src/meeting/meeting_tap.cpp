/*
 * Keeps a meeting's capture device running across device changes, sleep and failed builds.
 * Platform events enter through on_device_event, which raises the shared rebuild flag and passes
 * the event to the sink. The tap thread looks at that flag, releases the old device, builds a new
 * one and reports the result through its own sink. note_tap_event turns such events into a log
 * line and the user's device note. The stop flag ends the thread, which then releases the device
 * it still holds.
 */
#include "meeting/meeting_tap.h"

#include <chrono>
#include <utility>

#include "base/log_targets.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;

const char *tap_kind_name(TapEvent::Kind kind) {
    switch (kind) {
    case TapEvent::Kind::InputChanged: return "InputChanged";
    case TapEvent::Kind::OutputChanged: return "OutputChanged";
    case TapEvent::Kind::Sleep: return "Sleep";
    case TapEvent::Kind::Wake: return "Wake";
    case TapEvent::Kind::Rebuilt: return "Rebuilt";
    case TapEvent::Kind::RebuildFailed: return "RebuildFailed";
    }
    return "?";
}

// The dropped count has to be read before stop_meeting_tap, which lets go of the context holding
// it. Emptying the device makes a second call do nothing, so a count is not added twice.
void release_device(TapThreadInput &input) {
    if (!input.device) return;
    if (input.device->context) input.dropped_total->fetch_add(input.device->context->dropped.load());
    stop_meeting_tap(*input.device);
    input.device.reset();
}

} // namespace

std::string tap_event_debug(const TapEvent &event) {
    std::string text = tap_kind_name(event.kind);
    if (event.kind == TapEvent::Kind::Sleep || event.kind == TapEvent::Kind::Wake) return text;
    text += "(\"";
    text += event.text;
    text += "\")";
    return text;
}

void note_tap_event(MeetingAudioStatus &status, platform::Clock &clock, const TapEvent &event) {
    log_info(kMeetingTarget, "[tolva/meeting] {}", tap_event_debug(event));
    std::string note;
    switch (event.kind) {
    case TapEvent::Kind::InputChanged: note = "Microphone: " + event.text; break;
    case TapEvent::Kind::OutputChanged: note = "Sound output: " + event.text; break;
    case TapEvent::Kind::Sleep: note = "The computer went to sleep"; break;
    case TapEvent::Kind::Wake: note = "Back from sleep"; break;
    case TapEvent::Kind::Rebuilt: note = "Recording continues on " + event.text; break;
    case TapEvent::Kind::RebuildFailed:
        note = "The audio device is unavailable. Trying again";
        log_warn(kMeetingTarget, "[tolva/meeting] the audio device could not be rebuilt: {}", event.text);
        break;
    }
    // The sentence and the time are ready before the lock is taken, so the mutex shared with the
    // other status fields is held just for the assignment.
    const std::uint64_t now = clock.monotonic_ms();
    std::lock_guard lock(status.mutex);
    status.device_note = MeetingAudioStatus::Note{std::move(note), now};
}

void on_device_event(const platform::DeviceEvent &event, std::atomic<bool> &rebuild, const TapEventSink &sink) {
    using Kind = platform::DeviceEvent::Kind;
    switch (event.kind) {
    case Kind::InputChanged:
        // Raising the flag does not wake the tap thread; it notices the change at its next look,
        // normally within 250 ms.
        rebuild.store(true);
        sink({TapEvent::Kind::InputChanged, event.name});
        break;
    case Kind::OutputChanged:
        rebuild.store(true);
        sink({TapEvent::Kind::OutputChanged, event.name});
        break;
    case Kind::Sleep: sink({TapEvent::Kind::Sleep, {}}); break;
    case Kind::Wake:
        rebuild.store(true);
        sink({TapEvent::Kind::Wake, {}});
        break;
    }
}

std::expected<TapDevice, std::string> start_meeting_tap(platform::MeetingTapBackend &backend,
                                                        const Sender<TapChunk> &chunks,
                                                        const std::optional<std::string> &microphone) {
    auto capture = backend.open(microphone);
    if (!capture) return std::unexpected(capture.error());
    TapDevice device;
    device.microphone_name = (*capture)->microphone_name();
    device.context = std::make_shared<TapContext>(chunks, (*capture)->rate());
    log_info(kMeetingTarget, "[tolva/meeting] capture on {} at {} Hz", device.microphone_name, device.context->rate);
    // The callback holds its own reference to the context, so the context outlives any delivery
    // still running through the callback.
    auto started = (*capture)->start([context = device.context](std::span<const TapBuffer> buffers,
                                                                const TapTimeStamp &time) {
        meeting_tap_io_proc(buffers, time, *context);
    });
    // Moved in before the result is tested, so that stop_meeting_tap also takes down a capture
    // that failed to start.
    device.capture = std::move(*capture);
    if (!started) {
        stop_meeting_tap(device);
        return std::unexpected(started.error());
    }
    return device;
}

void stop_meeting_tap(TapDevice &device) {
    device.capture.reset();
    device.context.reset();
}

void run_tap_thread(TapThreadInput input) {
    auto &clock = *input.clock;
    // Counting from now means that a thread started without a device waits 2 s before its first
    // build, unless the rebuild flag is set.
    std::uint64_t last_attempt = clock.monotonic_ms();
    bool last_failed = false;
    while (!input.stop->load() && !clock.waits_ended()) {
        clock.sleep_for(250ms, input.wake.get());
        if (input.stop->load() || clock.waits_ended()) break;
        // A requested rebuild is due at once; the timed retry applies while there is no device.
        // The 2000 ms run from the start of the last attempt: one begun at 10000 that fails is
        // repeated at the first look at or after 12000.
        const bool due = input.rebuild->load() || (!input.device && clock.monotonic_ms() - last_attempt >= 2000);
        if (!due) continue;

        input.rebuild->store(false);
        last_attempt = clock.monotonic_ms();
        release_device(input);
        // Lets a burst of device changes settle into one build. A change that arrives after the
        // flag is cleared below stays set and leads to another rebuild at the next look.
        clock.sleep_for(300ms);
        // Changes that came during the teardown are covered by this build.
        input.rebuild->store(false);
        auto built = start_meeting_tap(*input.backend, input.chunks, input.microphone);
        if (!built) {
            log_warn(kMeetingTarget, "[tolva/meeting] rebuild failed: {}", built.error());
            // Of a row of failures just the first reaches the sink; the later ones are logged. The
            // device stays empty, which keeps the 2 s retry going until a build succeeds.
            if (!last_failed) input.sink({TapEvent::Kind::RebuildFailed, built.error()});
            last_failed = true;
            continue;
        }
        last_failed = false;
        log_info(kMeetingTarget, "[tolva/meeting] rebuilt on {}", built->microphone_name);
        // Reported before the move below, which takes the name out of the result.
        input.sink({TapEvent::Kind::Rebuilt, built->microphone_name});
        input.device = std::move(*built);
    }
    // Adds the last device's dropped chunks to the total before the thread ends.
    release_device(input);
}

} // namespace tolva
