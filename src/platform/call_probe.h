// Who uses the microphone right now: the recording and playback streams of the sound server with the
// programs behind them, and the titles of the open windows when a browser records. Tests use a
// scripted fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

enum class Browser : std::uint8_t { Chrome, Safari, Arc, Edge, Firefox, Brave };

struct WindowTitle {
    std::string bundle_id; // of the window's owner; empty when unknown
    std::string title;
    bool operator==(const WindowTitle &) const = default;
};

struct AudioProcess {
    std::string bundle_id; // empty when the system gives none
    std::int32_t pid = 0;
    bool running_input = false;
    bool operator==(const AudioProcess &) const = default;
};

// One look at who uses the microphone.
struct ProbeResult {
    enum class Kind {
        Processes, // the audio processes (without this program), with window titles when a browser records
        Device,    // only the default input device's state and the front app could be read
        Unknown,   // not even the default input device could be read
    };
    Kind kind = Kind::Unknown;
    std::vector<AudioProcess> processes;
    std::vector<WindowTitle> windows;
    std::optional<std::string> front_bundle; // Device
    bool mic_running = false;                // Device
};

// What a stream on the sound server is, as a bundle identifier: its Flatpak application id when it
// has one, else its program's name through the table of known programs (this program is
// "app.tolva"), else the program's name itself; empty when the stream names neither.
std::string stream_bundle_id(std::string_view flatpak_id, std::string_view binary);
// The table of known programs alone: the bundle identifier of a program's file name, else the name.
std::string bundle_of_binary(std::string_view binary);

// The bundle identifier starts with `entry` (ASCII letters compared without case) and ends there or
// goes on with ".": "us.zoom.xos" matches "us.zoom", "us.zoomed" does not.
bool bundle_matches(std::string_view bundle_id, std::string_view entry);
// The browser of a bundle identifier; none for an empty or ignored one.
std::optional<Browser> browser_of(std::string_view bundle_id);
// This program, recorders and other dictation tools (Takt among them): never a call.
bool never_a_call(std::string_view bundle_id);

} // namespace tolva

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
