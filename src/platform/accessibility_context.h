// Accessibility trees of other programs, read-only: the front app, the element under the pointer and
// the elements of its active window, as the context track reads them, and the windows of an app
// found by its process id, as the Jam reads the picked window's text. Every call may block (each is
// bounded by a time-out inside). Backed by AT-SPI here; a fake tree serves tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_source.h"

namespace tolva::platform {

// Where the reader says that the accessibility bus went out of reach and came back.
inline constexpr std::string_view kAccessibilityLogTarget = "tolva_app_lib::linux::accessibility";

// One accessible element. Texts are none when the element has none or it cannot be read.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    // The role's name ("push button"); empty when unknown.
    virtual std::string role() = 0;
    virtual std::optional<std::string> name() = 0;
    virtual std::optional<std::string> description() = 0;
    // The whole text content of a text element.
    virtual std::optional<std::string> text() = 0;
    // Screen extents in global points, origin top left.
    virtual std::optional<Rect> frame() = 0;
    virtual bool focused() = 0;
    // The active (focused) window among an application's windows.
    virtual bool active() = 0;
    // A text element that holds several lines.
    virtual bool multi_line() = 0;
    // A web document (its URL is the document's "DocURL").
    virtual bool web_document() = 0;
    // The "DocURL" attribute of a document element.
    virtual std::optional<std::string> document_url() = 0;
    virtual std::vector<std::unique_ptr<AccessibleElement>> children() = 0;
};

struct FrontApp {
    std::optional<std::string> name;
    std::optional<std::string> class_name; // the window's WM_CLASS class
    std::unique_ptr<AccessibleElement> application;
};

class AccessibilityContext {
public:
    virtual ~AccessibilityContext() = default;
    // Whether the accessibility registry answers at all.
    virtual bool available() = 0;
    // The application of the active window's process; none when it cannot be found.
    virtual std::optional<FrontApp> front_app() = 0;
    // The deepest element at the pointer; none when there is none.
    virtual std::unique_ptr<AccessibleElement> element_at_pointer() = 0;
    // The frames, windows and dialogs of the application whose process is `pid`, in its order;
    // empty when no such application is registered.
    virtual std::vector<std::unique_ptr<AccessibleElement>> application_windows(std::int32_t pid) = 0;
};

// AT-SPI on the accessibility bus, with the X11 display for the active window and the pointer. Every
// call into another program gives up after `call_timeout`; a bus that is missing, paused or gone
// makes reads give nothing, with one warning until it answers again.
std::unique_ptr<AccessibilityContext>
make_atspi_accessibility_context(std::chrono::milliseconds call_timeout = std::chrono::milliseconds(250));

} // namespace tolva::platform
