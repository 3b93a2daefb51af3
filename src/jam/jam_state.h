// The live state of one Jam, made by the recording's start flow and shared by reference count between
// the recording session that holds it, the Jam's tasks and its commands; and the hook that connects
// the voice engine's microphone frames to the new session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jam/jam_audio.h"
#include "audio/playback.h"
#include "audio/fallback_conversion.h"
#include "jam/picker.h"
#include "jam/view.h"
#include "jam/window_text.h"
#include "recording/recording.h" // JamRide

namespace tolva {

struct ActiveRecording;
struct OwnerTokenSlot;

namespace platform {
class Clock;
}

namespace jam {

// The pacing of the window pictures sent over the relay.
struct JamFrameGate {
    std::optional<std::uint64_t> last_ms; // recording clock of the last picture
    bool pending = false;                 // a delayed picture is scheduled
};

// When the assistant's current answer began, first sounded and last began playing, on the Jam clock.
struct AnswerClock {
    std::optional<std::uint64_t> audio_start_ms;
    std::optional<std::uint64_t> first_frame_ms;
    std::optional<std::uint64_t> playing_since_ms;
    std::uint64_t answer = 0;
};

struct VoiceResampler {
    std::uint32_t rate = 0; // the incoming rate `resampler` was made for
    std::optional<LinearResampler> resampler;
};

struct JamState final : JamRide, std::enable_shared_from_this<JamState> {
    JamState(JamWindow window, std::uint64_t started_ms, JamFrameSink frame_sink,
             std::shared_ptr<OwnerTokenSlot> relay_owner, std::shared_ptr<JamAudio> audio,
             std::shared_ptr<FallbackPlayback> speakers);

    const JamWindow window;
    const std::uint64_t started_ms; // monotonic ms when the state was made
    const JamFrameSink frame_sink;  // shared with the JamAudio
    const std::shared_ptr<OwnerTokenSlot> relay_owner;

    std::mutex audio_lock;
    std::shared_ptr<JamAudio> jam_audio; // the echo-cancelling voice output
    std::mutex speaker_lock;
    std::shared_ptr<FallbackPlayback> speaker_out; // only without echo cancellation

    std::mutex view_lock;
    JamView view;
    std::mutex gate_lock;
    JamFrameGate frame_gate;
    std::mutex resampler_lock;
    VoiceResampler voice_resampler;
    std::mutex timing_lock;
    AnswerClock timing;
    std::mutex interrupted_lock;
    bool interrupted = false; // the user cut the answer off; voice is dropped while set
    std::atomic<bool> reading{false};

    // The window text last delivered and when it is read again; `reading` is set while a read runs.
    std::mutex window_text_lock;
    WindowTextState window_text;

    // Whole milliseconds since the state was made.
    std::uint64_t clock_ms(platform::Clock &clock) const;
    // Whether a voice engine is held, and whether it cancels echo (false without one).
    bool engine_held();
    bool echo_cancelled();

    // What the recording's flows ask of the Jam.
    void end_audio() override;
    void on_event(const std::shared_ptr<Controller> &ctl, const RelayEvent &event) override;
    bool pace_live_picture(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &rec,
                           std::uint64_t now_ms) override;
};

} // namespace jam

// Installs the frame callback in the Jam's frame sink, replacing any there: each 16 kHz frame of the
// voice engine goes to the session's relay and its capture's audio track on the recording clock.
// It holds the session only weakly; frames after the session is gone are dropped.
void attach_jam_watch(const std::shared_ptr<ActiveRecording> &session, const std::shared_ptr<jam::JamState> &jam,
                      platform::Clock &clock);

// The stop of a Jam's audio when its recording ends: no more frames, the engine stopped, the
// speakers closed.
void end_jam_audio(jam::JamState &jam);

} // namespace tolva
