// Other programs' accessibility trees, read over the AT-SPI accessibility bus with plain GDBus calls.
//
// libatspi is not used: it ends the whole process (g_error) when its bus is slow or goes away, and
// its calls may block without limit. Here every step is a D-Bus call on a private connection with a
// time limit, and every failure is an error value: a bus that is missing, paused, restarted or killed
// mid-walk, or an application that never answers, only makes values missing. Once the bus closes the
// connection, the next read looks the bus up afresh.
//
// The front app is the process of the window the window manager calls active (_NET_ACTIVE_WINDOW,
// then its _NET_WM_PID), found among the registry's applications by the process id the bus knows
// for each; its class name is the window's WM_CLASS class.
#include "platform/accessibility_context.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "platform/linux/private_bus.h"

namespace tolva::platform {
namespace {

constexpr const char *kRegistryName = "org.a11y.atspi.Registry";
constexpr const char *kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char *kNullPath = "/org/a11y/atspi/null";
constexpr const char *kAccessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char *kComponentInterface = "org.a11y.atspi.Component";
constexpr const char *kTextInterface = "org.a11y.atspi.Text";
constexpr const char *kDocumentInterface = "org.a11y.atspi.Document";
constexpr std::uint32_t kScreenCoordinates = 0;

// Finding and joining the bus is not a call into another program: it keeps a limit of its own, long
// enough for a busy machine to start the bus on demand.
constexpr std::chrono::milliseconds kBusSetupLimit{2000};
// The registry is a program of the desktop's own, started on demand by the first question: it gets at
// least this long to answer, even when calls into applications are bounded more tightly.
constexpr int kRegistryLimitMs = 1000;
// No walk visits more elements than this, so further children of one element are never asked for;
// an application that claims billions of children cannot make a walk allocate them.
constexpr std::int32_t kMostChildren = 5000;

// AT-SPI's role numbers and their names.
constexpr std::array<std::string_view, 130> kRoleNames{
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon",
    "desktop frame", "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler",
    "focus traversable", "font chooser", "frame", "glass pane", "html container", "icon", "image",
    "internal frame", "label", "layered pane", "list", "list item", "menu", "menu bar", "menu item",
    "option pane", "page tab", "page tab list", "panel", "password text", "popup menu", "progress bar",
    "push button", "radio button", "radio menu item", "root pane", "row header", "scroll bar", "scroll pane",
    "separator", "slider", "spin button", "split pane", "status bar", "table", "table cell",
    "table column header", "table row header", "tearoff menu item", "terminal", "text", "toggle button",
    "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window", "extended", "header",
    "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded", "entry", "chart",
    "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition",
    "article", "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction",
    "math root", "subscript", "superscript", "description list", "description term", "description value",
    "footnote", "content deletion", "content insertion", "mark", "suggestion", "push button menu"};
constexpr std::uint32_t kRoleInvalid = 0, kRoleDialog = 16, kRoleFrame = 23, kRoleWindow = 69, kRoleExtended = 70,
                        kRoleDocumentWeb = 95;

// AT-SPI's state bits (two 32-bit words).
constexpr std::uint32_t kStateActive = 1, kStateFocused = 12, kStateMultiLine = 17;

struct VariantRelease {
    void operator()(GVariant *value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

// An object on the accessibility bus: the unique name of its program and its path there.
struct AtspiRef {
    std::string bus_name;
    std::string path;
};

// An (so) reference; none for the null object.
std::optional<AtspiRef> ref_of(GVariant *reference) {
    const gchar *name = nullptr, *path = nullptr;
    g_variant_get(reference, "(&s&o)", &name, &path);
    // A name that is not a bus name could not be asked anything.
    if (!name || !g_dbus_is_name(name) || !path || std::strcmp(path, kNullPath) == 0) return std::nullopt;
    return AtspiRef{name, path};
}

// One connection to the accessibility bus, shared by a context and the elements read through it.
// Once the bus closes it, every call fails at once.
class AtspiLink {
public:
    AtspiLink(PrivateBus bus, int timeout_ms)
        : bus_(std::move(bus)), timeout_ms_(timeout_ms), registry_timeout_ms_(std::max(timeout_ms, kRegistryLimitMs)) {}

    bool closed() const { return g_dbus_connection_is_closed(bus_.get()); }

    // The reply of one call, checked against `reply_type`; null on any error or after the time-out.
    Variant call(const char *destination, const char *path, const char *interface, const char *method,
                 GVariant *arguments, const char *reply_type, GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NO_AUTO_START,
                 std::optional<int> timeout_ms = std::nullopt) {
        GError *error = nullptr;
        GVariant *reply =
            g_dbus_connection_call_sync(bus_.get(), destination, path, interface, method, arguments,
                                        G_VARIANT_TYPE(reply_type), flags, timeout_ms.value_or(timeout_ms_), nullptr, &error);
        if (error) g_error_free(error);
        return Variant(reply);
    }
    Variant call(const AtspiRef &ref, const char *interface, const char *method, GVariant *arguments,
                 const char *reply_type) {
        return call(ref.bus_name.c_str(), ref.path.c_str(), interface, method, arguments, reply_type);
    }

    // A property's value when it has the type asked for.
    Variant property(const AtspiRef &ref, const char *interface, const char *name, const GVariantType *type) {
        auto reply = call(ref, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name), "(v)");
        if (!reply) return nullptr;
        GVariant *value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        Variant owned(value);
        if (!owned || !g_variant_is_of_type(owned.get(), type)) return nullptr;
        return owned;
    }
    std::optional<std::string> text_property(const AtspiRef &ref, const char *interface, const char *name) {
        auto value = property(ref, interface, name, G_VARIANT_TYPE_STRING);
        if (!value) return std::nullopt;
        const gchar *text = g_variant_get_string(value.get(), nullptr);
        if (!*text) return std::nullopt;
        return std::string(text);
    }
    std::optional<std::int32_t> int_property(const AtspiRef &ref, const char *interface, const char *name) {
        auto value = property(ref, interface, name, G_VARIANT_TYPE_INT32);
        if (!value) return std::nullopt;
        return g_variant_get_int32(value.get());
    }

    std::optional<AtspiRef> child_at(const AtspiRef &parent, std::int32_t index) {
        auto reply = call(parent, kAccessibleInterface, "GetChildAtIndex", g_variant_new("(i)", index), "((so))");
        if (!reply) return std::nullopt;
        Variant reference(g_variant_get_child_value(reply.get(), 0));
        return ref_of(reference.get());
    }
    std::int32_t child_count(const AtspiRef &ref) {
        return std::clamp(int_property(ref, kAccessibleInterface, "ChildCount").value_or(0), 0, kMostChildren);
    }
    std::optional<std::uint32_t> role(const AtspiRef &ref) {
        auto reply = call(ref, kAccessibleInterface, "GetRole", nullptr, "(u)");
        if (!reply) return std::nullopt;
        std::uint32_t role = 0;
        g_variant_get(reply.get(), "(u)", &role);
        return role;
    }
    // The process id the bus knows for a program's connection; the program is not asked.
    std::optional<std::int64_t> process_id(const std::string &bus_name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
        if (!reply) return std::nullopt;
        std::uint32_t pid = 0;
        g_variant_get(reply.get(), "(u)", &pid);
        return pid;
    }
    // The registry's applications; none when the registry does not answer.
    std::optional<std::vector<AtspiRef>> applications() {
        auto reply = call(kRegistryName, kRootPath, kAccessibleInterface, "GetChildren", nullptr, "(a(so))",
                          G_DBUS_CALL_FLAGS_NONE, registry_timeout_ms_);
        if (!reply) return std::nullopt;
        std::vector<AtspiRef> apps;
        Variant list(g_variant_get_child_value(reply.get(), 0));
        const gsize count = g_variant_n_children(list.get());
        for (gsize i = 0; i < count; ++i) {
            Variant entry(g_variant_get_child_value(list.get(), i));
            if (auto app = ref_of(entry.get())) apps.push_back(std::move(*app));
        }
        return apps;
    }

private:
    PrivateBus bus_;
    int timeout_ms_;
    int registry_timeout_ms_;
};

// One element, or the place of one (a parent and an index) that is asked for only when the walk
// reaches it: a container of thousands of children costs one question until then.
class AtspiElement final : public AccessibleElement {
public:
    AtspiElement(std::shared_ptr<AtspiLink> link, AtspiRef ref)
        : link_(std::move(link)), ref_(std::make_shared<const AtspiRef>(std::move(ref))), resolved_(true) {}
    AtspiElement(std::shared_ptr<AtspiLink> link, std::shared_ptr<const AtspiRef> parent, std::int32_t index)
        : link_(std::move(link)), parent_(std::move(parent)), index_(index) {}

    std::string role() override {
        const auto number = role_number();
        if (!number) return "";
        if (*number < kRoleNames.size() && *number != kRoleInvalid && *number != kRoleExtended)
            return std::string(kRoleNames[*number]);
        auto reply = link_->call(*ref_, kAccessibleInterface, "GetRoleName", nullptr, "(s)");
        if (!reply) return "";
        const gchar *name = nullptr;
        g_variant_get(reply.get(), "(&s)", &name);
        return name ? name : "";
    }
    std::optional<std::string> name() override { return text_of(kAccessibleInterface, "Name"); }
    std::optional<std::string> description() override { return text_of(kAccessibleInterface, "Description"); }
    std::optional<std::string> text() override {
        if (!resolve()) return std::nullopt;
        const auto count = link_->int_property(*ref_, kTextInterface, "CharacterCount");
        if (!count || *count <= 0) return std::nullopt;
        auto reply = link_->call(*ref_, kTextInterface, "GetText", g_variant_new("(ii)", 0, *count), "(s)");
        if (!reply) return std::nullopt;
        const gchar *text = nullptr;
        g_variant_get(reply.get(), "(&s)", &text);
        if (!text || !*text) return std::nullopt;
        return std::string(text);
    }
    std::optional<Rect> frame() override {
        if (!resolve()) return std::nullopt;
        auto reply = link_->call(*ref_, kComponentInterface, "GetExtents", g_variant_new("(u)", kScreenCoordinates),
                                 "((iiii))");
        if (!reply) return std::nullopt;
        gint32 x = 0, y = 0, width = 0, height = 0;
        g_variant_get(reply.get(), "((iiii))", &x, &y, &width, &height);
        return Rect{double(x), double(y), double(width), double(height)};
    }
    bool focused() override { return has_state(kStateFocused); }
    bool active() override { return has_state(kStateActive); }
    bool multi_line() override { return has_state(kStateMultiLine); }
    bool web_document() override { return role_number() == kRoleDocumentWeb; }
    std::optional<std::string> document_url() override {
        if (!resolve()) return std::nullopt;
        auto reply = link_->call(*ref_, kDocumentInterface, "GetAttributeValue", g_variant_new("(s)", "DocURL"), "(s)");
        if (!reply) return std::nullopt;
        const gchar *url = nullptr;
        g_variant_get(reply.get(), "(&s)", &url);
        if (!url || !*url) return std::nullopt;
        return std::string(url);
    }
    std::vector<std::unique_ptr<AccessibleElement>> children() override {
        std::vector<std::unique_ptr<AccessibleElement>> out;
        if (!resolve()) return out;
        const std::int32_t count = link_->child_count(*ref_);
        out.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) out.push_back(std::make_unique<AtspiElement>(link_, ref_, i));
        return out;
    }

    // The element's own reference, asked of its parent the first time; null when it is gone.
    const AtspiRef *resolve() {
        if (!resolved_) {
            resolved_ = true;
            if (auto ref = link_->child_at(*parent_, index_)) ref_ = std::make_shared<const AtspiRef>(std::move(*ref));
            parent_.reset();
        }
        return ref_.get();
    }
    const std::shared_ptr<AtspiLink> &link() const { return link_; }

private:
    // The role is read once: the walks ask for it, and for whether it is a web document, per element.
    std::optional<std::uint32_t> role_number() {
        if (!role_read_ && resolve()) role_ = link_->role(*ref_);
        role_read_ = true;
        return role_;
    }
    std::optional<std::string> text_of(const char *interface, const char *property) {
        if (!resolve()) return std::nullopt;
        return link_->text_property(*ref_, interface, property);
    }
    bool has_state(std::uint32_t state) {
        if (!resolve()) return false;
        auto reply = link_->call(*ref_, kAccessibleInterface, "GetState", nullptr, "(au)");
        if (!reply) return false;
        Variant words(g_variant_get_child_value(reply.get(), 0));
        const gsize word = state / 32;
        if (g_variant_n_children(words.get()) <= word) return false;
        std::uint32_t bits = 0;
        g_variant_get_child(words.get(), word, "u", &bits);
        return (bits >> (state % 32)) & 1u;
    }

    std::shared_ptr<AtspiLink> link_;
    std::shared_ptr<const AtspiRef> ref_;
    std::shared_ptr<const AtspiRef> parent_;
    std::int32_t index_ = 0;
    bool resolved_ = false;
    bool role_read_ = false;
    std::optional<std::uint32_t> role_;
};

// The accessibility bus's address: AT_SPI_BUS_ADDRESS, else what the session bus's org.a11y.Bus
// answers (asking starts that bus when it is not running); empty when neither gives one.
std::string accessibility_bus_address() {
    if (const char *set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return set;
    auto session = open_private_bus(session_bus_address(), kBusSetupLimit);
    if (!session) return {};
    GError *error = nullptr;
    Variant reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(kBusSetupLimit.count()), nullptr, &error));
    if (error) g_error_free(error);
    if (!reply) return {};
    const gchar *address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    return address ? address : "";
}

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
        auto link = current_link();
        const char *failure = !link                 ? "no connection to it"
                              : !link->applications() ? "the registry did not answer"
                                                      : nullptr;
        note_outcome(failure);
        return !failure;
    }

    std::optional<FrontApp> front_app() override {
        auto link = current_link();
        if (!link) return std::nullopt;
        const auto window = active_window();
        if (!window) return std::nullopt;
        const auto pid = window_pid(*window);
        if (!pid) return std::nullopt;
        auto application = application_of(*link, *pid);
        if (!application) return std::nullopt;
        FrontApp front;
        front.name = link->text_property(*application, kAccessibleInterface, "Name");
        front.class_name = window_class(*window);
        front.application = std::make_unique<AtspiElement>(link, std::move(*application));
        return front;
    }

    std::unique_ptr<AccessibleElement> element_at_pointer() override {
        const auto pointer = pointer_position();
        if (!pointer) return nullptr;
        auto front = front_app();
        if (!front) return nullptr;
        // The front app's showing window under the point, then down to the deepest element there.
        auto &app = static_cast<AtspiElement &>(*front->application);
        const auto &link = app.link();
        const AtspiRef *app_ref = app.resolve();
        const std::int32_t count = link->child_count(*app_ref);
        for (std::int32_t i = 0; i < count; ++i) {
            auto window = link->child_at(*app_ref, i);
            if (!window) continue;
            if (auto deepest = deepest_at(*link, std::move(*window), pointer->first, pointer->second))
                return std::make_unique<AtspiElement>(link, std::move(*deepest));
        }
        return nullptr;
    }

    std::vector<std::unique_ptr<AccessibleElement>> application_windows(std::int32_t pid) override {
        std::vector<std::unique_ptr<AccessibleElement>> out;
        auto link = current_link();
        if (!link) return out;
        auto application = application_of(*link, pid);
        if (!application) return out;
        const std::int32_t count = link->child_count(*application);
        for (std::int32_t i = 0; i < count; ++i) {
            auto child = link->child_at(*application, i);
            if (!child) continue;
            const auto role = link->role(*child);
            if (role == kRoleFrame || role == kRoleWindow || role == kRoleDialog)
                out.push_back(std::make_unique<AtspiElement>(link, std::move(*child)));
        }
        return out;
    }

private:
    // The open connection, or a new one when there is none or the bus closed it (it went away or was
    // restarted); null when the bus cannot be reached within the set-up limit. A paused bus keeps its
    // connection: each call on it times out, and it serves again once the bus resumes.
    std::shared_ptr<AtspiLink> current_link() {
        std::lock_guard lock(link_mutex_);
        if (link_ && !link_->closed()) return link_;
        link_.reset();
        if (auto bus = open_private_bus(accessibility_bus_address(), kBusSetupLimit))
            link_ = std::make_shared<AtspiLink>(std::move(bus), timeout_ms_);
        return link_;
    }

    // One warning when the bus stops answering, one line when it answers again: a bus that stays away
    // costs no further lines however often it is asked.
    void note_outcome(const char *failure) {
        std::lock_guard lock(outcome_mutex_);
        if (failure && !out_of_reach_)
            log_target(kAccessibilityLogTarget)
                ->warn("[tolva/accessibility] the accessibility bus is out of reach ({}); reads give nothing until it answers",
                       failure);
        else if (!failure && out_of_reach_)
            log_target(kAccessibilityLogTarget)->info("[tolva/accessibility] the accessibility bus answers again");
        out_of_reach_ = failure != nullptr;
    }

    std::optional<AtspiRef> application_of(AtspiLink &link, std::int64_t pid) {
        auto apps = link.applications();
        if (!apps) return std::nullopt;
        for (auto &app : *apps)
            if (link.process_id(app.bus_name) == pid) return std::move(app);
        return std::nullopt;
    }

    // The deepest element at the point inside `at`; none when the point lies outside it.
    static std::optional<AtspiRef> deepest_at(AtspiLink &link, AtspiRef at, int x, int y) {
        auto inside = link.call(at, kComponentInterface, "Contains", g_variant_new("(iiu)", x, y, kScreenCoordinates), "(b)");
        gboolean contains = FALSE;
        if (inside) g_variant_get(inside.get(), "(b)", &contains);
        if (!contains) return std::nullopt;
        for (int depth = 0; depth < 64; ++depth) {
            auto reply = link.call(at, kComponentInterface, "GetAccessibleAtPoint",
                                   g_variant_new("(iiu)", x, y, kScreenCoordinates), "((so))");
            if (!reply) break;
            Variant reference(g_variant_get_child_value(reply.get(), 0));
            auto inner = ref_of(reference.get());
            if (!inner || (inner->bus_name == at.bus_name && inner->path == at.path)) break;
            at = std::move(*inner);
        }
        return at;
    }

    std::optional<std::pair<int, int>> pointer_position() {
        if (!screen_root_ || xcb_connection_has_error(conn_)) return std::nullopt;
        xcb_query_pointer_reply_t *pointer =
            xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, *screen_root_), nullptr);
        if (!pointer) return std::nullopt;
        std::pair<int, int> at{pointer->root_x, pointer->root_y};
        std::free(pointer);
        return at;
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
    std::optional<std::int64_t> window_pid(std::uint32_t w) {
        auto pid = cardinal(w, net_wm_pid_, XCB_ATOM_CARDINAL);
        if (!pid || *pid == 0) return std::nullopt;
        return static_cast<std::int64_t>(*pid);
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
    std::mutex link_mutex_;
    std::shared_ptr<AtspiLink> link_;
    std::mutex outcome_mutex_;
    bool out_of_reach_ = false;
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
