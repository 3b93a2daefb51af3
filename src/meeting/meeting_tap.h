// The capture of a running meeting: one capture device at a time feeding the chunk queue, rebuilt on
// the tap thread when the default devices change or the machine wakes, with what happened reported
// as a short note for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/notify.h"
#include "meeting/meeting_tap_io.h"
#include "platform/clock.h"
#include "platform/meeting_tap.h"

namespace tolva {

// The device note and the status flags of a running meeting, under one mutex.
struct MeetingAudioStatus {
    struct Note {
        std::string text;
        std::uint64_t at_ms = 0; // monotonic
    };
    std::mutex mutex;
    std::optional<Note> device_note;
    bool audio_flowing = false;
    bool system_audio_missing = false;
    bool microphone_silent = false;
    bool not_uploading = false; // the live upload keeps failing or has ended
    bool low_on_disk = false;
};

struct TapEvent {
    enum class Kind { InputChanged, OutputChanged, Sleep, Wake, Rebuilt, RebuildFailed };
    Kind kind;
    std::string text; // device name, microphone name or error, by kind

    bool operator==(const TapEvent &) const = default;
};

// `InputChanged("USB Mic")`, `Sleep`, ...
std::string tap_event_debug(const TapEvent &event);

using TapEventSink = std::function<void(const TapEvent &)>;

// Logs the event and replaces the status's device note with the event's sentence.
void note_tap_event(MeetingAudioStatus &status, platform::Clock &clock, const TapEvent &event);

// A default-device change or a wake asks for a new capture device; sleep only reports.
void on_device_event(const platform::DeviceEvent &event, std::atomic<bool> &rebuild, const TapEventSink &sink);

// One running capture device and the context its deliveries write through.
struct TapDevice {
    std::unique_ptr<platform::MeetingCaptureDevice> capture;
    std::shared_ptr<TapContext> context;
    std::string microphone_name;
};

std::expected<TapDevice, std::string> start_meeting_tap(platform::MeetingTapBackend &backend,
                                                        const Sender<TapChunk> &chunks,
                                                        const std::optional<std::string> &microphone);
// Stops the deliveries first, then releases the context. Never fails.
void stop_meeting_tap(TapDevice &device);

struct TapThreadInput {
    platform::MeetingTapBackend *backend = nullptr;
    platform::Clock *clock = nullptr;
    std::optional<TapDevice> device;
    Sender<TapChunk> chunks;
    std::optional<std::string> microphone;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> rebuild;
    // Receives each released device's dropped-chunk count.
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_total;
    TapEventSink sink;
    // Fired with the stop flag, so that a stop does not wait for the next look.
    std::shared_ptr<Notify> wake;
};

// Body of the tap thread: holds the current device and builds a new one when asked to or, after a
// failed build, every 2 s; ends when the stop flag is seen.
void run_tap_thread(TapThreadInput input);

} // namespace tolva
