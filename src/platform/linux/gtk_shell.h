// The window shell on GTK 3 and WebKitGTK: one GtkApplication (single instance over D-Bus, later
// launches hand their arguments over), windows by label each hosting one web view, the pages served
// through the private scheme "tolva-app://localhost/", commands and shell operations through
// script-message handlers with reply, events pushed by script, the tray icon through
// AppIndicator, and main-thread work through the GLib main loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tolva::platform {

// The private scheme and origin of the program's pages.
inline constexpr std::string_view kPageScheme = "tolva-app";
inline constexpr std::string_view kPageOrigin = "tolva-app://localhost";

struct GtkShellOptions {
    // The launch arguments, program name first.
    std::vector<std::string> argv;
    // Skip the single-instance hand-over (tests running several programs on one bus).
    bool non_unique = false;
    // The program a restart starts; the running one when none (an update may have replaced it).
    std::optional<std::string> executable;
    // The application id on the session bus.
    std::string application_id = "app.tolva.desktop";
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(GtkShellOptions options);
    ~GtkShell() override;

    bool emit(std::string_view event, const std::string &payload) override;
    bool emit_to(std::string_view window_label, std::string_view event, const std::string &payload) override;
    void request_exit(int code) override;
    void restart() override;
    bool run_on_main(std::function<void()> work) override;
    bool set_tray_image(TrayImage image) override;
    std::optional<std::string> open_path(const std::string &target) override;
    bool window_exists(std::string_view label) override;
    int run_event_loop(const std::function<void()> &ready,
                       const std::function<void(ExitRequest &)> &on_exit_request) override;

    void install_pages(PageServer serve, std::string app_version) override;
    void install_commands(CommandHandler handler) override;
    std::expected<void, std::string> create_window(const WindowOptions &options) override;
    bool show_window(std::string_view label) override;
    bool hide_window(std::string_view label) override;
    bool focus_window(std::string_view label) override;
    bool close_window(std::string_view label) override;
    std::optional<bool> window_visible(std::string_view label) override;
    std::optional<bool> window_focused(std::string_view label) override;
    std::optional<WindowFrame> window_frame(std::string_view label) override;
    bool set_window_frame(std::string_view label, const WindowFrame &frame) override;
    void on_window_event(WindowEventHandler handler) override;
    std::expected<void, std::string> create_tray(TrayOptions options) override;
    std::vector<std::string> launch_arguments() override;
    void on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) override;

    // The toolkit's objects of a window, for the modules that shape it (panels, placement); null
    // when there is no such window. Main thread only.
    GtkWindow *gtk_window(std::string_view label);
    WebKitWebView *web_view(std::string_view label);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace tolva::platform
