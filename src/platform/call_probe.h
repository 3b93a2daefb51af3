// Who uses the microphone right now: the recording and playback streams of the sound server with the
// programs behind them, and the titles of the open windows when a browser records. Tests use a
// scripted fake.
#pragma once

#include <cstdint>
#include <memory>

#include "tolva/meeting/detect.h"

namespace tolva::platform {

class CallProbe {
public:
    virtual ~CallProbe() = default;
    // One look; the process `own_pid` is left out. Blocks for a round trip to the sound server and,
    // when a browser records, to the display server.
    virtual ProbeResult probe_microphone_users(std::int32_t own_pid) = 0;
};

// PulseAudio (also served by PipeWire) for the streams, X11 for the window titles and the front app.
// Each recording stream is a process with running input (none while corked); each playback stream
// is a process without, so that an app that only stopped its microphone is still seen.
std::unique_ptr<CallProbe> make_pulse_x11_call_probe();

} // namespace tolva::platform
