// The front app's accessibility tree over AT-SPI. The front app is the process of the window the
// window manager calls active (_NET_ACTIVE_WINDOW, then its _NET_WM_PID), found among the
// registry's applications by process id; its class name is the window's WM_CLASS class. Every
// AT-SPI call gives up after the context's time-out. libatspi is not thread-safe, so one lock
// covers every call.
#include "platform/accessibility_context.h"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace tolva::platform {
namespace {

std::recursive_mutex atspi_lock;

// libatspi's time-out is process-wide and contexts differ in theirs: each call sets its own under
// the lock.
class AtspiCall {
public:
    explicit AtspiCall(int timeout_ms) : lock_(atspi_lock) { atspi_set_timeout(timeout_ms, timeout_ms); }

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

// Takes ownership of a string libatspi returned; empty counts as none.
std::optional<std::string> atspi_owned_text(gchar *text) {
    if (!text) return std::nullopt;
    std::optional<std::string> out;
    if (*text) out = text;
    g_free(text);
    return out;
}

void atspi_clear(GError *&error) {
    if (error) g_error_free(error);
    error = nullptr;
}

// A private connection to a message bus, closed by `disconnect_bus`: the shared session connection
// of GLib would end this process when the bus goes away.
GDBusConnection *connect_bus(const char *address) {
    GError *error = nullptr;
    GDBusConnection *bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    atspi_clear(error);
    return bus;
}

void disconnect_bus(GDBusConnection *bus) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what the session bus's org.a11y.Bus
// answers (asking starts that bus when it is not running); empty when neither gives one.
std::string accessibility_bus_address(int timeout_ms) {
    if (const char *set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return set;
    GError *error = nullptr;
    gchar *session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    atspi_clear(error);
    GDBusConnection *session = session_address ? connect_bus(session_address) : nullptr;
    g_free(session_address);
    if (!session) return {};
    GVariant *reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                  nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                  nullptr, &error);
    atspi_clear(error);
    disconnect_bus(session);
    std::string address;
    if (reply) {
        const gchar *text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        if (text) address = text;
        g_variant_unref(reply);
    }
    return address;
}

// libatspi ends the whole process when it cannot reach the accessibility bus, so the bus is found
// and connected to here first, the way libatspi will.
bool accessibility_bus_reachable(int timeout_ms) {
    const std::string address = accessibility_bus_address(timeout_ms);
    if (address.empty()) return false;
    GDBusConnection *bus = connect_bus(address.c_str());
    if (!bus) return false;
    disconnect_bus(bus);
    return true;
}

// One element, or the place of one (a parent and an index) that is asked for only when the walk
// reaches it: a container of thousands of children costs one question until then.
class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(AtspiAccessible *accessible, int timeout_ms) : accessible_(accessible), timeout_ms_(timeout_ms) {}
    AtspiElement(AtspiAccessible *parent, gint index, int timeout_ms)
        : parent_(parent), index_(index), timeout_ms_(timeout_ms) {
        g_object_ref(parent_);
    }
    ~AtspiElement() override {
        std::lock_guard lock(atspi_lock);
        if (accessible_) g_object_unref(accessible_);
        if (parent_) g_object_unref(parent_);
    }

    std::string role() override { return string_of(atspi_accessible_get_role_name).value_or(""); }
    std::optional<std::string> name() override { return string_of(atspi_accessible_get_name); }
    std::optional<std::string> description() override { return string_of(atspi_accessible_get_description); }
    std::optional<std::string> text() override {
        AtspiCall call(timeout_ms_);
        if (!resolve()) return std::nullopt;
        AtspiText *iface = atspi_accessible_get_text_iface(accessible_);
        if (!iface) return std::nullopt;
        GError *error = nullptr;
        const gint count = atspi_text_get_character_count(iface, &error);
        std::optional<std::string> text;
        if (!error && count > 0) text = atspi_owned_text(atspi_text_get_text(iface, 0, count, &error));
        atspi_clear(error);
        g_object_unref(iface);
        return text;
    }
    std::optional<Rect> frame() override {
        AtspiCall call(timeout_ms_);
        if (!resolve()) return std::nullopt;
        AtspiComponent *component = atspi_accessible_get_component_iface(accessible_);
        if (!component) return std::nullopt;
        GError *error = nullptr;
        AtspiRect *r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
        std::optional<Rect> frame;
        if (r && !error) frame = Rect{double(r->x), double(r->y), double(r->width), double(r->height)};
        if (r) g_free(r);
        atspi_clear(error);
        g_object_unref(component);
        return frame;
    }
    bool focused() override { return has_state(ATSPI_STATE_FOCUSED); }
    bool active() override { return has_state(ATSPI_STATE_ACTIVE); }
    bool multi_line() override { return has_state(ATSPI_STATE_MULTI_LINE); }
    bool web_document() override {
        AtspiCall call(timeout_ms_);
        if (!resolve()) return false;
        GError *error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(accessible_, &error);
        const bool ok = !error;
        atspi_clear(error);
        return ok && role == ATSPI_ROLE_DOCUMENT_WEB;
    }
    std::optional<std::string> document_url() override {
        AtspiCall call(timeout_ms_);
        if (!resolve()) return std::nullopt;
        AtspiDocument *document = atspi_accessible_get_document_iface(accessible_);
        if (!document) return std::nullopt;
        GError *error = nullptr;
        auto url = atspi_owned_text(
            atspi_document_get_document_attribute_value(document, const_cast<gchar *>("DocURL"), &error));
        atspi_clear(error);
        g_object_unref(document);
        return url;
    }
    std::vector<std::unique_ptr<AccessibleElement>> children() override {
        AtspiCall call(timeout_ms_);
        std::vector<std::unique_ptr<AccessibleElement>> out;
        if (!resolve()) return out;
        GError *error = nullptr;
        const gint count = atspi_accessible_get_child_count(accessible_, &error);
        atspi_clear(error);
        for (gint i = 0; i < count; ++i) out.push_back(std::make_unique<AtspiElement>(accessible_, i, timeout_ms_));
        return out;
    }

    // Caller holds atspi_lock.
    AtspiAccessible *resolve() {
        if (!accessible_ && parent_) {
            GError *error = nullptr;
            accessible_ = atspi_accessible_get_child_at_index(parent_, index_, &error);
            atspi_clear(error);
            g_object_unref(parent_);
            parent_ = nullptr;
        }
        return accessible_;
    }

private:
    std::optional<std::string> string_of(gchar *(*read)(AtspiAccessible *, GError **)) {
        AtspiCall call(timeout_ms_);
        if (!resolve()) return std::nullopt;
        GError *error = nullptr;
        auto text = atspi_owned_text(read(accessible_, &error));
        atspi_clear(error);
        return text;
    }

    bool has_state(AtspiStateType state) {
        AtspiCall call(timeout_ms_);
        if (!resolve()) return false;
        AtspiStateSet *set = atspi_accessible_get_state_set(accessible_);
        if (!set) return false;
        const bool on = atspi_state_set_contains(set, state);
        g_object_unref(set);
        return on;
    }

    AtspiAccessible *accessible_ = nullptr;
    AtspiAccessible *parent_ = nullptr;
    gint index_ = 0;
    int timeout_ms_;
};

class AtspiContext final : public AccessibilityContext {
public:
    explicit AtspiContext(int timeout_ms) : timeout_ms_(timeout_ms) {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) return;
        const xcb_setup_t *setup = xcb_get_setup(conn_);
        if (auto screens = xcb_setup_roots_iterator(setup); screens.rem > 0) screen_root_ = screens.data->root;
        net_active_window_ = intern("_NET_ACTIVE_WINDOW");
        net_wm_pid_ = intern("_NET_WM_PID");
    }
    ~AtspiContext() override {
        if (conn_) xcb_disconnect(conn_);
    }

    bool available() override {
        AtspiCall call(timeout_ms_);
        if (!connected()) return false;
        AtspiAccessible *desktop = atspi_get_desktop(0);
        if (!desktop) return false;
        GError *error = nullptr;
        const gint count = atspi_accessible_get_child_count(desktop, &error);
        const bool answered = !error && count >= 0;
        atspi_clear(error);
        g_object_unref(desktop);
        return answered;
    }

    std::optional<FrontApp> front_app() override {
        AtspiCall call(timeout_ms_);
        if (!connected()) return std::nullopt;
        const auto window = active_window();
        if (!window) return std::nullopt;
        const auto pid = window_pid(*window);
        if (!pid) return std::nullopt;
        AtspiAccessible *application = application_of(*pid);
        if (!application) return std::nullopt;
        FrontApp front;
        GError *error = nullptr;
        front.name = atspi_owned_text(atspi_accessible_get_name(application, &error));
        atspi_clear(error);
        front.class_name = window_class(*window);
        front.application = std::make_unique<AtspiElement>(application, timeout_ms_);
        return front;
    }

    std::unique_ptr<AccessibleElement> element_at_pointer() override {
        AtspiCall call(timeout_ms_);
        if (!screen_root_ || xcb_connection_has_error(conn_)) return nullptr;
        xcb_query_pointer_reply_t *pointer =
            xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, *screen_root_), nullptr);
        if (!pointer) return nullptr;
        const int x = pointer->root_x, y = pointer->root_y;
        std::free(pointer);
        auto front = front_app();
        if (!front) return nullptr;
        // The front app's showing window under the point, then down to the deepest element there.
        AtspiAccessible *app = static_cast<AtspiElement *>(front->application.get())->resolve();
        GError *error = nullptr;
        const gint count = atspi_accessible_get_child_count(app, &error);
        atspi_clear(error);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible *window = atspi_accessible_get_child_at_index(app, i, &error);
            atspi_clear(error);
            if (!window) continue;
            if (AtspiAccessible *deepest = deepest_at(window, x, y))
                return std::make_unique<AtspiElement>(deepest, timeout_ms_);
        }
        return nullptr;
    }

    std::vector<std::unique_ptr<AccessibleElement>> application_windows(std::int32_t pid) override {
        AtspiCall call(timeout_ms_);
        std::vector<std::unique_ptr<AccessibleElement>> out;
        if (!connected()) return out;
        AtspiAccessible *application = application_of(pid);
        if (!application) return out;
        GError *error = nullptr;
        const gint count = atspi_accessible_get_child_count(application, &error);
        atspi_clear(error);
        for (gint i = 0; i < count; ++i) {
            AtspiAccessible *child = atspi_accessible_get_child_at_index(application, i, &error);
            atspi_clear(error);
            if (!child) continue;
            const AtspiRole role = atspi_accessible_get_role(child, &error);
            const bool window = !error && (role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG);
            atspi_clear(error);
            if (window) out.push_back(std::make_unique<AtspiElement>(child, timeout_ms_));
            else g_object_unref(child);
        }
        g_object_unref(application);
        return out;
    }

private:
    // Caller holds atspi_lock. libatspi is set up once the accessibility bus answers.
    bool connected() {
        if (!ready_ && accessibility_bus_reachable(timeout_ms_))
            ready_ = atspi_init() >= 0; // 1: already initialised in this process
        return ready_;
    }

    // Takes ownership of `at`; the deepest element containing the point, or null.
    static AtspiAccessible *deepest_at(AtspiAccessible *at, int x, int y) {
        AtspiComponent *component = atspi_accessible_get_component_iface(at);
        GError *error = nullptr;
        if (!component || !atspi_component_contains(component, x, y, ATSPI_COORD_TYPE_SCREEN, &error)) {
            atspi_clear(error);
            if (component) g_object_unref(component);
            g_object_unref(at);
            return nullptr;
        }
        for (int depth = 0; depth < 64; ++depth) {
            AtspiAccessible *inner =
                atspi_component_get_accessible_at_point(component, x, y, ATSPI_COORD_TYPE_SCREEN, &error);
            atspi_clear(error);
            if (!inner || inner == at) {
                if (inner) g_object_unref(inner);
                break;
            }
            g_object_unref(component);
            g_object_unref(at);
            at = inner;
            component = atspi_accessible_get_component_iface(at);
            if (!component) break;
        }
        if (component) g_object_unref(component);
        return at;
    }

    AtspiAccessible *application_of(long pid) {
        AtspiAccessible *desktop = atspi_get_desktop(0);
        if (!desktop) return nullptr;
        GError *error = nullptr;
        const gint count = atspi_accessible_get_child_count(desktop, &error);
        atspi_clear(error);
        AtspiAccessible *found = nullptr;
        for (gint i = 0; i < count && !found; ++i) {
            AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &error);
            atspi_clear(error);
            if (!app) continue;
            const guint app_pid = atspi_accessible_get_process_id(app, &error);
            const bool match = !error && static_cast<long>(app_pid) == pid;
            atspi_clear(error);
            if (match) found = app;
            else g_object_unref(app);
        }
        g_object_unref(desktop);
        return found;
    }

    // Properties are read over XCB: a window that closes meanwhile answers with an error value
    // there, never through Xlib's process-wide error handler.
    std::optional<std::string> property(std::uint32_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t longs) {
        if (!conn_ || xcb_connection_has_error(conn_)) return std::nullopt;
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, name, type, 0, longs), nullptr);
        if (!reply) return std::nullopt;
        std::optional<std::string> bytes;
        if (reply->type == type)
            bytes.emplace(static_cast<const char *>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return bytes;
    }
    std::optional<std::uint32_t> cardinal(std::uint32_t window, xcb_atom_t name, xcb_atom_t type) {
        auto bytes = property(window, name, type, 1);
        if (!bytes || bytes->size() != 4) return std::nullopt;
        std::uint32_t value = 0;
        std::memcpy(&value, bytes->data(), 4);
        return value;
    }
    xcb_atom_t intern(const char *name) {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }

    std::optional<std::uint32_t> active_window() {
        if (!screen_root_) return std::nullopt;
        auto w = cardinal(*screen_root_, net_active_window_, XCB_ATOM_WINDOW);
        if (!w || *w == XCB_NONE) return std::nullopt;
        return w;
    }
    std::optional<long> window_pid(std::uint32_t w) {
        auto pid = cardinal(w, net_wm_pid_, XCB_ATOM_CARDINAL);
        if (!pid || *pid == 0) return std::nullopt;
        return static_cast<long>(*pid);
    }
    // WM_CLASS holds the instance name and the class, each ended by a zero byte.
    std::optional<std::string> window_class(std::uint32_t w) {
        auto bytes = property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
        if (!bytes) return std::nullopt;
        const auto end_of_name = bytes->find('\0');
        if (end_of_name == std::string::npos) return std::nullopt;
        std::string klass = bytes->substr(end_of_name + 1);
        if (const auto end = klass.find('\0'); end != std::string::npos) klass.resize(end);
        if (klass.empty()) return std::nullopt;
        return klass;
    }

    int timeout_ms_;
    bool ready_ = false;
    xcb_connection_t *conn_ = nullptr;
    std::optional<std::uint32_t> screen_root_;
    xcb_atom_t net_active_window_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE;
};
} // namespace

std::unique_ptr<AccessibilityContext> make_atspi_accessibility_context(std::chrono::milliseconds call_timeout) {
    return std::make_unique<AtspiContext>(static_cast<int>(call_timeout.count()));
}

} // namespace tolva::platform
