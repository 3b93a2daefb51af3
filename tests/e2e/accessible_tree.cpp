/*
 * Finds elements of a running application through AT-SPI, to press them or compare their text.
 * Both public functions look the application up by name on the desktop and then search its tree
 * depth-first with a visitor. An application that is not there gives a null node, which the walk
 * answers with false, so callers can simply try again.
 */
#include "accessible_tree.h"

#include <atspi/atspi.h>

#include <functional>
#include <memory>

namespace tolva::test {
namespace {

struct Unref {
    void operator()(void *object) const {
        if (object) g_object_unref(object);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

// Takes ownership of a GLib string and frees it; null becomes empty text.
std::string owned_text(char *text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// Depth-first; `visit` answers true to stop. Bounded, since a page can be large.
bool walk(AtspiAccessible *node, int depth, const std::function<bool(AtspiAccessible *)> &visit) {
    if (!node || depth > 40) return false;
    if (visit(node)) return true;
    // A failed call gives -1, so the loop is skipped.
    int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count && i < 500; ++i) {
        Accessible child(atspi_accessible_get_child_at_index(node, i, nullptr));
        if (walk(child.get(), depth + 1, visit)) return true;
    }
    return false;
}

Accessible application_named(const std::string &name) {
    atspi_init();
    Accessible desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    int count = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int i = 0; i < count; ++i) {
        Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
        if (app && owned_text(atspi_accessible_get_name(app.get(), nullptr)) == name) return app;
    }
    return nullptr;
}

} // namespace

bool press_accessible(const std::string &application, const std::string &name) {
    auto app = application_named(application);
    bool pressed = false;
    walk(app.get(), 0, [&](AtspiAccessible *node) {
        if (owned_text(atspi_accessible_get_name(node, nullptr)) != name) return false;
        std::unique_ptr<AtspiAction, Unref> action(atspi_accessible_get_action_iface(node));
        // A namesake without actions, such as a plain label, is passed over and the search goes
        // on.
        if (!action || atspi_action_get_n_actions(action.get(), nullptr) < 1) return false;
        GError *error = nullptr;
        pressed = atspi_action_do_action(action.get(), 0, &error);
        if (error) g_error_free(error);
        // Ends the search even if the action failed; `pressed` carries the outcome.
        return true;
    });
    return pressed;
}

bool shows_accessible_text(const std::string &application, const std::string &text) {
    auto app = application_named(application);
    return walk(app.get(), 0, [&](AtspiAccessible *node) {
        std::unique_ptr<AtspiText, Unref> iface(atspi_accessible_get_text_iface(node));
        if (!iface) return false;
        int length = atspi_text_get_character_count(iface.get(), nullptr);
        // Elements without characters do not match, so searching for empty text gives false.
        return length > 0 && owned_text(atspi_text_get_text(iface.get(), 0, length, nullptr)) == text;
    });
}

} // namespace tolva::test
