// What the system lets the program do: record the microphone, read the screen, type into other
// apps and listen to raw key events; where the user can change that; and whether the program opens
// at login. Every fact is read fresh on each call, never kept.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tolva::platform {

// The values the pages receive as `micPermission`. NoSoundServer: no PulseAudio-compatible sound
// server answers, so there is no microphone to allow (undetermined, with its reason).
enum class MicAccess : std::uint8_t { Granted = 0, Denied = 1, Undetermined = 2, NoSoundServer = 3 };

// The places of the desktop's settings a request can send the user to.
enum class SettingsPane { Microphone, ScreenCapture, Accessibility, ListenEvent, Keyboard };

class Permissions {
public:
    virtual ~Permissions() = default;

    virtual MicAccess microphone() = 0;
    // Asks once more for an undetermined microphone; returns when the answer is in.
    virtual void request_microphone() = 0;
    virtual bool screen() = 0;
    // Asks for screen capture; the answer is whether it is allowed now.
    virtual bool request_screen() = 0;
    // Synthetic key presses reach other apps.
    virtual bool accessibility() = 0;
    // Raw key events (the Fn and right Alt keys) reach the program.
    virtual bool listen_events() = 0;
    // Asks for raw key events; the answer is whether they are allowed now.
    virtual bool request_listen_events() = 0;

    // Starts the desktop's settings on the pane nearest to `pane`; never waits, and does nothing
    // when no settings tool is installed or no pane comes near.
    virtual void open_pane(SettingsPane pane) = 0;

    virtual std::expected<bool, std::string> open_at_login() = 0;
    virtual std::expected<void, std::string> set_open_at_login(bool on) = 0;
};

struct LinuxPermissionsOptions {
    // The program an open-at-login entry starts.
    std::optional<std::filesystem::path> executable;
    // $XDG_CONFIG_HOME, or ~/.config; none leaves open at login unavailable.
    std::optional<std::filesystem::path> config_home;
    // The desktop's settings tool, looked up in PATH unless it is a path.
    std::string settings_tool = "gnome-control-center";
};

// The X display of DISPLAY, the PulseAudio server of the environment and an XDG autostart entry.
std::unique_ptr<Permissions> make_linux_permissions(LinuxPermissionsOptions options);

// The program as the value of a desktop entry's Exec key: one quoted argument.
std::string desktop_exec_value(const std::filesystem::path &program);

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none without either.
std::optional<std::filesystem::path> xdg_config_home();

// Asks for the right to listen to key events and, when it was asked before (and so was probably
// refused), opens its settings pane too. Answers whether the right is held now.
bool request_input_monitoring(Permissions &permissions, bool asked_before);

} // namespace tolva::platform
