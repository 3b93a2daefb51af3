// A Jam's start on the picked window (its claim of the phase and its audio, the voice engine or the
// plain microphone with the speakers), the memory of a service without Jam, and the short hint line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jam/jam_audio.h"
#include "platform/audio_output.h"
#include "platform/voice_engine.h"
#include "audio/playback.h"
#include "jam/picker.h"

namespace tolva {

class App;
class Controller;
struct ActiveRecording;
namespace jam {
struct JamState;
}

// What the recording's create-and-start flow is given for a Jam: the window, where the engine's
// microphone frames go, and the Jam's audio, either the engine or the plain microphone with the
// speakers.
struct JamLaunch {
    jam::JamWindow window;
    jam::JamFrameSink frame_sink;
    std::shared_ptr<jam::JamAudio> audio;       // none: the plain microphone
    std::shared_ptr<FallbackPlayback> playback; // set with the plain microphone
};

// Stops the Jam's audio handed to a start that did not happen (the engine, or the speakers' stream).
void stop_jam_audio(JamLaunch &launch);

// The recording's create-and-start flow for the Jam `jam` (a screen recording without one): none once
// it runs, or when the service turned the Jam down and that was said; else the user's sentence.
std::optional<std::string> create_and_start_recording(const std::shared_ptr<Controller> &ctl,
                                                      std::optional<std::string> request_id, JamLaunch *jam);

struct JamStartEnvironment {
    platform::VoiceEngineFactory make_engine;      // none: no voice engine on this machine
    std::shared_ptr<platform::AudioOutput> output; // none: no speakers
    // The recording's create-and-start flow for a Jam: none once it runs (or the service turned it
    // down and said so), else the user's sentence. Empty: the recording's own flow.
    std::function<std::optional<std::string>(const std::shared_ptr<Controller> &, JamLaunch)> create_and_start;
    // The Jam's own tasks, started once its recording runs; empty: none run.
    std::function<void(const std::shared_ptr<Controller> &, const std::shared_ptr<ActiveRecording> &,
                       const std::shared_ptr<jam::JamState> &)>
        start_jam_tasks;
};

// The installed environment; none before install_jam_start.
std::shared_ptr<JamStartEnvironment> jam_start_environment(App &app);

// Keeps the environment as app state; the picker's pick goes to jam_start from then on.
void install_jam_start(App &app, JamStartEnvironment env);

// Starts a Jam on a window of the picker's last listing; everything it reports goes to the Snapshot,
// notices and the log.
void jam_start(const std::shared_ptr<Controller> &ctl, std::uint32_t window_id);

inline constexpr std::chrono::milliseconds kJamHintShown{3000};
inline constexpr std::chrono::milliseconds kNoJamNotice{6000};

// The service refused a Jam: remembered for this origin (for a day), the start undone, and said.
void jam_unsupported(const std::shared_ptr<Controller> &ctl);
// A Jam the service turned down: its attachments cleared, Idle with `status` in the picker's line,
// the microphone released.
void undo_jam_start(Controller &ctl, std::string_view status);
// Shows `text` in the Jam's hint line for 3 s unless a newer hint replaced it.
void show_jam_hint(const std::shared_ptr<Controller> &ctl, std::string text);

// A Jam's create call answered 401: the sign-in is forgotten and the popover asks for a new one.
void jam_needs_sign_in(const std::shared_ptr<Controller> &ctl);

} // namespace tolva
