// The system's file chooser for context files: several files and folders at once, answered as
// their own paths (links are not followed). Everything here runs on the main thread except
// `on_main_thread`. Backed by GTK here; a fake serves tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolva::platform {

struct FilePickerOptions {
    std::string title;
    std::string accept_label;
};

class FilePicker {
public:
    virtual ~FilePicker() = default;

    // Whether the caller runs on the main thread.
    virtual bool on_main_thread() = 0;
    // Shows the chooser in front and returns at once; `done` runs once on the main thread with the
    // chosen paths in the chooser's order, or none at all when the person cancels.
    virtual void open(const FilePickerOptions &options, std::function<void(std::vector<std::string>)> done) = 0;

    // The window the person is working in now, and giving the focus back to it.
    virtual std::optional<std::uint64_t> active_window() = 0;
    virtual void activate_window(std::uint64_t window) = 0;
};

// GTK's file chooser on the default display.
std::unique_ptr<FilePicker> make_gtk_file_picker();

} // namespace tolva::platform
