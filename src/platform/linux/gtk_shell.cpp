/*
 * Runs the GTK application: windows that each hold one WebKit view, the custom page scheme, native
 * menus, the tray icon and the hand-over from a second launch. Pages send JSON text through script
 * message handlers; commands go to the installed command handler, shell operations are carried out
 * here, and both answer through a PendingReply on the main thread. The state sits in one State
 * object that belongs to the main thread: calls from other threads post work to the loop or wait
 * for it through on_main_sync. In run_event_loop the first local "command-line" signal marks the
 * loop as running and calls the ready callback, and request_exit ends it.
 */
#include "platform/linux/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "base/log.h"
#include "platform/linux/bus_address.h"
#include "platform/page_access.h"

namespace tolva::platform {

namespace {

constexpr std::string_view kWindowTarget = "tolva_app_lib::window";
// These names appear again in the signal details in create_window, and the log handler's also in
// the script below; change them together.
constexpr const char *kCommandHandler = "tolva";
constexpr const char *kShellHandler = "tolvaShell";
constexpr const char *kLogHandler = "tolvaLog";

// Page console output and uncaught errors do not reach the program by themselves: this script,
// injected before the page's own, forwards them through the log handler.
constexpr const char *kConsoleForwarder = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvaLog;
  if (!h) return;
  const text = (args) => args.map((a) => {
    if (a instanceof Error) return a.stack || String(a);
    if (typeof a === 'string') return a;
    try { return JSON.stringify(a); } catch { return String(a); }
  }).join(' ');
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level].bind(console);
    console[level] = (...args) => {
      try { h.postMessage(JSON.stringify({ level, text: text(args) })); } catch {}
      original(...args);
    };
  }
  window.addEventListener('error', (e) => {
    try { h.postMessage(JSON.stringify({ level: 'error', text: `${e.message} at ${e.filename}:${e.lineno}` })); } catch {}
  });
  window.addEventListener('unhandledrejection', (e) => {
    try { h.postMessage(JSON.stringify({ level: 'error', text: `unhandled rejection: ${String(e.reason)}` })); } catch {}
  });
})();)JS";

std::shared_ptr<spdlog::logger> window_log() { return log_target(kWindowTarget); }

// A second launch hands its arguments over in the command line's platform data, byte for byte.
// GApplication reads the argument list with its option parser before anything of ours sees it: it
// takes "--gapplication-service" (the second launch then stays as a service instead of handing
// over), fails on "--gapplication-service=x" and may drop "--". So the list it parses holds only the
// program's name, and every argument reaches the running program's link handler.
constexpr const char *kArgumentsKey = "tolva-arguments";

void add_arguments(GApplication *application, GVariantBuilder *builder) {
    // The class this type was derived from, GtkApplication's: its own platform data must still go
    // in before ours.
    auto *parent = G_APPLICATION_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(application)));
    parent->add_platform_data(application, builder);
    // Attached by run_event_loop; it points at the State's `launch_args` and is not a copy.
    const auto *arguments =
        static_cast<const std::vector<std::string> *>(g_object_get_data(G_OBJECT(application), kArgumentsKey));
    if (!arguments) return;
    std::vector<const char *> texts;
    for (const auto &argument : *arguments) texts.push_back(argument.c_str());
    // Byte strings, because an argument such as a file name need not be valid UTF-8, which the
    // plain string type requires. The length is passed along, so the list needs no null at its end
    // and may be empty.
    g_variant_builder_add(builder, "{sv}", kArgumentsKey,
                          g_variant_new_bytestring_array(texts.data(), static_cast<gssize>(texts.size())));
}

// Registers a GtkApplication subclass that differs in add_platform_data alone. The static makes it
// happen once, as a type name can be registered a single time in a process.
GType application_type() {
    static const GType type = g_type_register_static_simple(
        GTK_TYPE_APPLICATION, "TolvaApplication", sizeof(GtkApplicationClass),
        +[](gpointer klass, gpointer) { G_APPLICATION_CLASS(klass)->add_platform_data = add_arguments; },
        sizeof(GtkApplication), nullptr, GTypeFlags{});
    return type;
}

// The arguments a second launch handed over; from its argument list when it sent none of ours.
std::vector<std::string> handed_over_arguments(GApplicationCommandLine *line) {
    std::vector<std::string> args;
    if (GVariant *data = g_application_command_line_get_platform_data(line)) {
        GVariant *sent = g_variant_lookup_value(data, kArgumentsKey, G_VARIANT_TYPE_BYTESTRING_ARRAY);
        g_variant_unref(data);
        // An empty list counts as sent too: a second launch without arguments ends here and does
        // not fall through to the argument list below.
        if (sent) {
            gsize count = 0;
            const gchar **texts = g_variant_get_bytestring_array(sent, &count);
            for (gsize i = 0; i < count; ++i) args.emplace_back(texts[i]);
            // The array is ours but its strings belong to `sent`, so they are copied before the
            // unref and not freed one by one.
            g_free(texts);
            g_variant_unref(sent);
            return args;
        }
    }
    int argc = 0;
    char **argv = g_application_command_line_get_arguments(line, &argc);
    // Index 0 is the program's name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    return args;
}

// The text a page receives: an object with `ok` holding the value, or with `error` holding the
// message.
std::string reply_text(const std::expected<nlohmann::json, std::string> &answer) {
    nlohmann::json reply = nlohmann::json::object();
    if (answer) reply["ok"] = *answer;
    else reply["error"] = answer.error();
    // Invalid UTF-8 is replaced with U+FFFD. The default handler would throw instead, and this
    // runs inside callbacks called from C code.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_own_origin(const char *uri) {
    if (!uri) return false;
    std::string_view text = uri;
    return text.starts_with(kPageOrigin) && text.size() > kPageOrigin.size() && text[kPageOrigin.size()] == '/';
}

// "CmdOrCtrl+Q" style accelerators as GTK reads them; none when a part is not understood.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(std::string_view text) {
    std::string gtk_form;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) {
            // The part after the last plus is the key. A single character is lowered and longer
            // names stay as they are, since GTK's key names are case-sensitive: "CmdOrCtrl+Q"
            // becomes "<Primary>q" and "Shift+F5" becomes "<Shift>F5".
            gtk_form += part.size() == 1 ? std::string(1, static_cast<char>(std::tolower(part[0]))) : part;
            break;
        }
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control" ||
            part == "Cmd" || part == "Command")
            gtk_form += "<Primary>";
        else if (part == "Shift") gtk_form += "<Shift>";
        else if (part == "Alt" || part == "Option") gtk_form += "<Alt>";
        else return std::nullopt;
        start = plus + 1;
    }
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_form.c_str(), &key, &mods);
    // GTK reports a text it cannot read as key 0. The tray item is then shown without a shortcut.
    if (key == 0) return std::nullopt;
    return std::make_pair(key, mods);
}

// The tray images, drawn once into a folder of their own: a ring when idle, a filled red dot
// while something records.
std::optional<std::filesystem::path> write_tray_icons() {
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "app.tolva.desktop" / "icons";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        // The runtime folder could not be used. The temporary folder is shared between users, so
        // the user id in the name gives each one a folder of their own.
        dir = std::filesystem::path(g_get_tmp_dir()) / ("app.tolva.desktop-icons-" + std::to_string(getuid()));
        std::filesystem::create_directories(dir, ec);
        // `ec` holds the outcome of the second attempt, because create_directories clears it on
        // success.
        if (ec) return std::nullopt;
    }
    auto draw = [&](const char *name, bool busy) {
        // The ring has radius 12 and a line of 3.5, so it reaches 13.75 from the centre at 18 and
        // fits into the 36 pixels.
        auto *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 36, 36);
        auto *cr = cairo_create(surface);
        cairo_set_line_width(cr, 3.5);
        cairo_arc(cr, 18, 18, 12, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 0.92, 0.92, 0.92, 1);
        cairo_stroke(cr);
        // Both images carry the ring; the dot in its middle has radius 4 in the ring's grey when
        // idle, and radius 7 in red when busy. The stroke has cleared the path, so the fill covers
        // the dot alone.
        cairo_arc(cr, 18, 18, busy ? 7 : 4, 0, 2 * M_PI);
        if (busy) cairo_set_source_rgba(cr, 0.93, 0.26, 0.23, 1);
        cairo_fill(cr);
        cairo_destroy(cr);
        // Cairo objects carry an error along instead of reporting it at once, so a surface that
        // could not be made also shows up in this status.
        auto status = cairo_surface_write_to_png(surface, (dir / (std::string(name) + ".png")).c_str());
        cairo_surface_destroy(surface);
        return status == CAIRO_STATUS_SUCCESS;
    };
    // These names are the icon names that create_tray and set_tray_image give to the indicator.
    if (!draw("tolva-idle", false) || !draw("tolva-busy", true)) return std::nullopt;
    return dir;
}

} // namespace

namespace {

// Answers a script message, on the main thread, once. Made through `make_pending`, so that the last
// reference, wherever it is dropped, is released on the main thread; a call that was never answered
// is rejected then rather than left waiting.
struct PendingReply {
    WebKitScriptMessageReply *reply;
    JSCContext *context;
    // Set by the first answer. A later one is dropped, because a script message can be answered
    // once.
    bool answered = false;
    // The signal handler's arguments are borrowed for the length of the call, while an answer may
    // come much later, so both are referenced here.
    PendingReply(WebKitScriptMessageReply *r, JSCContext *c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        if (!answered) webkit_script_message_reply_return_error_message(reply, "no answer");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const std::expected<nlohmann::json, std::string> &value) {
        if (answered) return;
        answered = true;
        auto text = reply_text(value);
        JSCValue *result = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
    }
};

// Queues the work as a one-shot source, from whatever thread. Default priority puts it ahead of
// GTK's redraws, and work posted by one thread runs in the order it was posted. The destroy notify
// frees the boxed function, whether it ran or the source was removed before.
void post_to_main(std::function<void()> work) {
    auto *boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

// `value` supplies the JavaScript context in which the answer string is made later. The deleter
// posts the destruction, because the last copy may be dropped on a command's worker thread.
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply *reply, JSCValue *value) {
    return std::shared_ptr<PendingReply>(new PendingReply(reply, jsc_value_get_context(value)),
                                         [](PendingReply *p) { post_to_main([p] { delete p; }); });
}

// Pages send JSON as text, so other kinds of value are refused. Parsing does not throw: bad text
// comes back as discarded. Valid text that is not an object, such as "[1]", is refused too, so the
// callers can look up keys.
std::optional<nlohmann::json> message_json(JSCValue *value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    char *text = jsc_value_to_string(value);
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

} // namespace

struct GtkShell::State {
    GtkShellOptions options;
    GtkApplication *application = nullptr;
    // Set by the constructor and again by run_event_loop, so that the thread that runs the loop
    // counts as the main one.
    std::thread::id main_thread;
    // True from just before the ready callback until the loop returns. Atomic, because
    // on_main_sync reads it from other threads.
    std::atomic<bool> loop_running{false};
    // The event loop has run and ended.
    std::atomic<bool> loop_ended{false};

    PageServer serve;
    std::string app_version;
    CommandHandler commands;
    WindowEventHandler window_events;
    std::function<void(std::vector<std::string>, std::string)> second_instance;
    std::function<void()> ready;
    std::function<void(ExitRequest &)> on_exit_request;
    // Stays false in a second launch, whose command line is handled by the running program;
    // run_event_loop tells the two cases apart by it.
    bool ready_done = false;
    // Without the program's name. The application object keeps a pointer to this vector.
    std::vector<std::string> launch_args;
    int exit_code = 0;
    bool restart_requested = false;

    struct Window {
        std::string label;
        // Destroying this widget erases the entry from `windows` and frees it, so a Window pointer
        // must not be used after that.
        GtkWidget *window = nullptr;
        WebKitWebView *view = nullptr;
        // Holds a reference of its own, released when the window is destroyed.
        WebKitUserContentManager *content = nullptr;
    };
    // The transparent comparator allows lookups by string_view without building a string. Signal
    // handlers keep raw Window pointers, which stay valid while other windows come and go.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

    struct Menu {
        GtkWidget *menu = nullptr;
        // The id of the item picked while the menu was up; empty when the menu is dismissed.
        std::optional<std::int64_t> chosen;
        // The answer that a popup still owes its page.
        PageReply pending;
    };
    std::map<std::int64_t, Menu> menus;
    std::int64_t next_menu = 1;

    AppIndicator *indicator = nullptr;
    GtkWidget *tray_menu = nullptr;
    TrayOptions tray;

    bool on_main() const { return std::this_thread::get_id() == main_thread; }

    // Runs `work` on the main thread and waits for its result (directly when already there).
    template <class F> auto on_main_sync(F &&work) -> decltype(work()) {
        // Before and after the loop's run nothing would pick up a posted task and the wait could
        // hang, so the work then runs on the calling thread.
        if (on_main() || !loop_running.load()) return work();
        std::packaged_task<decltype(work())()> task(std::forward<F>(work));
        auto result = task.get_future();
        // The reference holds because this frame waits in get() until the task has set its result.
        // An exception thrown by the work travels through the future and is thrown again here.
        post([&task] { task(); });
        return result.get();
    }

    static void post(std::function<void()> work) { post_to_main(std::move(work)); }

    Window *find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }

    // Name and payload are passed as arguments of the script's function and not pasted into its
    // text, so quotes and line breaks in them need no escaping. A page that has not defined the
    // hook yet loses the event: nothing is queued for it.
    void push_event(Window &w, const std::string &event, const std::string &payload) {
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "name", "s", event.c_str());
        g_variant_dict_insert(&args, "payload", "s", payload.c_str());
        webkit_web_view_call_async_javascript_function(
            w.view, "if (typeof window.__tolvaEvent === 'function') window.__tolvaEvent(name, payload);", -1,
            g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void window_event(const std::string &label, WindowEvent event) {
        if (window_events) window_events(label, event);
    }

    void register_scheme();
    std::expected<void, std::string> create_window(const WindowOptions &options);
    void handle_command(Window &w, JSCValue *value, WebKitScriptMessageReply *reply);
    void handle_shell_op(Window &w, JSCValue *value, WebKitScriptMessageReply *reply);
    std::expected<nlohmann::json, std::string> shell_op(Window &w, const std::string &op, const nlohmann::json &args,
                                                        const std::shared_ptr<PendingReply> &pending,
                                                        bool &answered_later);
    void request_exit(int code);
};

// The scheme belongs to the process-wide web context: registered once, it asks the shell that
// is serving now.
std::atomic<GtkShell::State *> serving_shell{nullptr};

void GtkShell::State::register_scheme() {
    // Done on each call, ahead of the early return, so that a newer shell takes over a scheme
    // registered by an earlier one.
    serving_shell = this;
    static bool registered = false;
    if (registered) return;
    registered = true;
    auto *context = webkit_web_context_get_default();
    auto *security = webkit_web_context_get_security_manager(context);
    // A secure scheme makes the pages count as a secure context, which some web APIs ask for.
    // CORS-enabled allows requests in CORS mode, as module scripts are loaded.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    webkit_web_context_register_uri_scheme(
        context, std::string(kPageScheme).c_str(),
        [](WebKitURISchemeRequest *request, gpointer) {
            auto *self = serving_shell.load();
            std::string_view uri = webkit_uri_scheme_request_get_uri(request);
            // Only tolva-app://localhost/… is the page origin.
            std::string_view rest = uri.substr(std::min(uri.size(), kPageScheme.size() + 3));
            auto slash = rest.find('/');
            std::string_view host = rest.substr(0, slash);
            PageResponse page;
            if (host == "localhost" && self && self->serve)
                page = self->serve(slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash));
            // A status other than 200 ends as a load error that the view reports, not as a page
            // with that status.
            if (page.status != 200) {
                GError *error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at %s",
                                            webkit_uri_scheme_request_get_path(request));
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
                return;
            }
            auto size = static_cast<gint64>(page.body.size());
            // Copies the body, because WebKit reads the stream after this callback has returned
            // and `page` is gone.
            GBytes *bytes = g_bytes_new(page.body.data(), page.body.size());
            GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
            // The stream keeps its own reference to the bytes, and the response its own to the
            // stream, so ours can go right after each step.
            g_bytes_unref(bytes);
            WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, size);
            g_object_unref(stream);
            webkit_uri_scheme_response_set_status(response, 200, "OK");
            webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
            // Setting headers replaces them all, the content type too: module scripts run only
            // when their type is given.
            SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
            if (page.content_security_policy)
                soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
            // The response takes ownership of the headers, so they are not freed here.
            webkit_uri_scheme_response_set_http_headers(response, headers);
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
        },
        nullptr, nullptr);
}

std::expected<void, std::string> GtkShell::State::create_window(const WindowOptions &options) {
    // The label is the key for lookups and events, so a duplicate is refused before anything is
    // built.
    if (find(options.label)) return std::unexpected("a window labelled " + options.label + " exists");
    register_scheme();
    auto owned = std::make_unique<Window>();
    // The signal handlers get this raw pointer. It stays good when `owned` moves into the map at
    // the end, since the Window itself does not move.
    Window *w = owned.get();
    w->label = options.label;

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The application exists once run_event_loop has made it; a window built earlier is not added
    // to it.
    if (application) gtk_application_add_window(application, GTK_WINDOW(w->window));
    gtk_window_set_title(GTK_WINDOW(w->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), options.width, options.height);
    gtk_window_set_decorated(GTK_WINDOW(w->window), options.decorated);
    gtk_window_set_resizable(GTK_WINDOW(w->window), options.resizable);
    // GTK sizes a window that cannot be resized by its size request and not by the default size.
    if (!options.resizable) gtk_widget_set_size_request(w->window, options.width, options.height);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), options.skip_taskbar || options.panel);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), options.skip_taskbar || options.panel);
    // Set before the window is first mapped, so that showing the panel does not take the keyboard
    // from the program the user is working in.
    if (options.panel) {
        gtk_window_set_type_hint(GTK_WINDOW(w->window), GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
        gtk_window_set_accept_focus(GTK_WINDOW(w->window), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(w->window), FALSE);
    }
    // See-through only where a compositor blends it; without one an alpha window shows garbage.
    GdkScreen *screen = gtk_widget_get_screen(w->window);
    bool transparent = options.transparent && gdk_screen_is_composited(screen) && gdk_screen_get_rgba_visual(screen);
    if (transparent) {
        // The visual has to be chosen before the window is realized, which happens at the end of
        // this method.
        gtk_widget_set_visual(w->window, gdk_screen_get_rgba_visual(screen));
        gtk_widget_set_app_paintable(w->window, TRUE);
    }

    w->content = webkit_user_content_manager_new();
    // One content manager per view: a message handler cannot tell views apart otherwise.
    g_signal_connect(w->content, "script-message-with-reply-received::tolva",
                     G_CALLBACK(+[](WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                    gpointer data) -> gboolean {
                         auto *w = static_cast<Window *>(data);
                         auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(w->content), "tolva-shell"));
                         self->handle_command(*w, value, reply);
                         // TRUE tells WebKit that the message is dealt with, though the answer may
                         // still be on its way: the PendingReply holds its own reference to the
                         // reply.
                         return TRUE;
                     }),
                     w);
    g_signal_connect(w->content, "script-message-with-reply-received::tolvaShell",
                     G_CALLBACK(+[](WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                    gpointer data) -> gboolean {
                         auto *w = static_cast<Window *>(data);
                         auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(w->content), "tolva-shell"));
                         self->handle_shell_op(*w, value, reply);
                         return TRUE;
                     }),
                     w);
    g_signal_connect(w->content, "script-message-with-reply-received::tolvaLog",
                     G_CALLBACK(+[](WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply,
                                    gpointer data) -> gboolean {
                         auto *w = static_cast<Window *>(data);
                         // A message that cannot be read is not logged, but it is answered below
                         // like the rest, so the page's promise settles.
                         if (auto message = message_json(value)) {
                             auto level = message->value("level", std::string("log"));
                             auto text = message->value("text", std::string());
                             // Page errors, with uncaught ones and rejections among them, are
                             // logged as warnings; other console output is logged at debug level.
                             if (level == "error") window_log()->warn("[tolva/window] {} page: {}", w->label, text);
                             else window_log()->debug("[tolva/window] {} page: {}", w->label, text);
                         }
                         JSCValue *none = jsc_value_new_null(jsc_value_get_context(value));
                         webkit_script_message_reply_return_value(reply, none);
                         g_object_unref(none);
                         return TRUE;
                     }),
                     w);
    // The handlers above receive the Window as their data and find the State through this entry,
    // so it must be set before a page can send a message.
    g_object_set_data(G_OBJECT(w->content), "tolva-shell", this);
    for (const char *name : {kCommandHandler, kShellHandler, kLogHandler})
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, name, nullptr);
    // Top frame only: console output of frames embedded in a page is not forwarded.
    WebKitUserScript *forwarder = webkit_user_script_new(kConsoleForwarder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, forwarder);
    webkit_user_script_unref(forwarder);

    WebKitSettings *settings = webkit_settings_new();
    // Software drawing: the pages are small, and GL compositing costs about 90 MiB per view.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The content manager and the web context can be given to a view only while it is constructed.
    // With the handlers and the script already in place, the first page finds them.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content, "settings",
                                           settings, "web-context", webkit_web_context_get_default(), nullptr));
    g_object_unref(settings);

    // A see-through window gets a fully clear background, unless a colour is given: then the
    // colour wins and is opaque. It is packed as 0xRRGGBB: 0x1E90FF splits into 30, 144 and 255,
    // which gives about 0.118, 0.565 and 1.0.
    if (transparent || options.background_rgb) {
        GdkRGBA colour{0, 0, 0, 0};
        if (options.background_rgb) {
            colour = GdkRGBA{((*options.background_rgb >> 16) & 0xff) / 255.0, ((*options.background_rgb >> 8) & 0xff) / 255.0,
                             (*options.background_rgb & 0xff) / 255.0, 1.0};
        }
        webkit_web_view_set_background_color(w->view, &colour);
    }
    // The pages navigate nowhere: anything but the page origin is refused, and no page opens a
    // window of its own (outside addresses open through the program's open_link command).
    g_signal_connect(w->view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // Responses keep WebKit's default handling. The cast below fits the two
                         // navigation kinds and not a response decision.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto *action = webkit_navigation_policy_decision_get_navigation_action(
                             WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                         // A new window is refused even for an address within the page origin.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_origin(uri)) {
                             window_log()->debug("[tolva/window] navigation to {} refused", uri ? uri : "");
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
    // TRUE suppresses WebKit's own context menu. Pages can build native ones through the menu
    // operations in shell_op.
    g_signal_connect(w->view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(w->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView *, WebKitLoadEvent, gchar *uri, GError *error, gpointer data) -> gboolean {
                         window_log()->warn("[tolva/window] {}: {} did not load: {}", static_cast<Window *>(data)->label,
                                            uri ? uri : "", error ? error->message : "");
                         // FALSE leaves WebKit's own handling of the failure in place.
                         return FALSE;
                     }),
                     w);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    // Showing the window later does not show its child, so the view is made visible now.
    gtk_widget_show(GTK_WIDGET(w->view));

    g_object_set_data(G_OBJECT(w->window), "tolva-shell", this);
    g_signal_connect(w->window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
                         auto *w = static_cast<Window *>(data);
                         auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(w->window), "tolva-shell"));
                         self->window_event(w->label, WindowEvent::Focused);
                         // FALSE lets GTK's own focus handling run as well.
                         return FALSE;
                     }),
                     w);
    g_signal_connect(w->window, "focus-out-event",
                     G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
                         auto *w = static_cast<Window *>(data);
                         auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(w->window), "tolva-shell"));
                         self->window_event(w->label, WindowEvent::Unfocused);
                         return FALSE;
                     }),
                     w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget *widget, gpointer data) {
                         auto *w = static_cast<Window *>(data);
                         auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(widget), "tolva-shell"));
                         // Copied, because erasing the entry frees `w` while the event still needs
                         // the name.
                         std::string label = w->label;
                         g_object_unref(w->content);
                         auto it = self->windows.find(label);
                         // The pointer is compared too, so that an entry of another window under
                         // the same label would stay.
                         if (it != self->windows.end() && it->second.get() == w) self->windows.erase(it);
                         // Reported after the erase: a handler that asks window_exists gets false,
                         // and it may create a window with the same label again.
                         self->window_event(label, WindowEvent::Closed);
                     }),
                     w);

    std::string page = options.page;
    // "index.html" and "/index.html" load the same page.
    if (!page.starts_with("/")) page = "/" + page;
    webkit_web_view_load_uri(w->view, (std::string(kPageOrigin) + page).c_str());
    windows.emplace(options.label, std::move(owned));
    // A hidden window is realized all the same, so its underlying GDK window exists before it is
    // first shown.
    if (options.visible) gtk_widget_show(w->window);
    else gtk_widget_realize(w->window);
    return {};
}

void GtkShell::State::handle_command(Window &w, JSCValue *value, WebKitScriptMessageReply *reply) {
    auto pending = make_pending(reply, value);
    auto message = message_json(value);
    // Looking up a missing key in this non-const object adds a null, which is not a string, so the
    // name stays empty and the message is refused.
    std::string name = message && (*message)["command"].is_string() ? (*message)["command"].get<std::string>() : "";
    if (!message || name.empty()) {
        pending->answer(std::unexpected(std::string("unreadable command message")));
        return;
    }
    // Missing or null arguments become an empty object, so a handler does not have to tell these
    // cases apart. Other kinds, such as an array, are passed on as they are.
    nlohmann::json args = message->contains("args") ? (*message)["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    if (!commands) {
        pending->answer(std::unexpected(command_not_found(name)));
        return;
    }
    // The last field records whether the view shows the page origin at the moment of the call.
    PageCall call{w.label, name, std::move(args), is_own_origin(webkit_web_view_get_uri(w.view))};
    // The handler may answer from another thread and long after this method has returned; the
    // callback's copy of `pending` keeps the reply alive until then. A handler that drops the
    // callback without calling it causes the "no answer" rejection.
    commands(call, [this, pending](std::expected<nlohmann::json, std::string> answer) {
        if (on_main()) pending->answer(answer);
        else post([pending, answer = std::move(answer)] { pending->answer(answer); });
    });
}

void GtkShell::State::handle_shell_op(Window &w, JSCValue *value, WebKitScriptMessageReply *reply) {
    auto pending = make_pending(reply, value);
    auto message = message_json(value);
    std::string op = message && (*message)["op"].is_string() ? (*message)["op"].get<std::string>() : "";
    if (!message || op.empty()) {
        pending->answer(std::unexpected(std::string("unreadable shell message")));
        return;
    }
    // Decided by the operation, the window's label and the view's present address, before the
    // arguments are looked at.
    if (!page_call_allowed(page_access(), CallTarget::ShellOperation, op, w.label,
                           is_own_origin(webkit_web_view_get_uri(w.view)))) {
        pending->answer(std::unexpected(refusal_text(op)));
        return;
    }
    // Arguments that are not an object count as none, because shell_op looks them up by key.
    nlohmann::json args = message->contains("args") && (*message)["args"].is_object() ? (*message)["args"]
                                                                                       : nlohmann::json::object();
    bool later = false;
    auto answer = shell_op(w, op, args, pending, later);
    // For a popup the answer comes when the menu is gone; sending one here would settle the page's
    // call too early.
    if (!later) pending->answer(answer);
}

// Carries out one operation and returns the answer for handle_shell_op to send. A menu popup is
// the exception: it sets `answered_later` and stores `pending` with the menu, and its returned
// value is then ignored.
std::expected<nlohmann::json, std::string> GtkShell::State::shell_op(Window &w, const std::string &op,
                                                                     const nlohmann::json &args,
                                                                     const std::shared_ptr<PendingReply> &pending,
                                                                     bool &answered_later) {
    // The calling window, unless `label` names another; an unknown label gives null. `args` is
    // const, and indexing a const object by a missing key is undefined, so contains comes first
    // here and below.
    auto target = [&]() -> Window * {
        if (args.contains("label") && args["label"].is_string()) return find(args["label"].get<std::string>());
        return &w;
    };
    if (op == kOpAppVersion) return app_version;
    if (op == kOpEventListen || op == kOpEventUnlisten) return nullptr; // every page gets every event
    if (op == kOpWindowShow || op == kOpWindowSetFocus) {
        Window *t = target();
        if (!t) return std::unexpected(std::string("window not found"));
        if (op == kOpWindowShow) gtk_widget_show(t->window);
        else gtk_window_present(GTK_WINDOW(t->window));
        return nullptr;
    }
    if (op == kOpWindowStartDragging) {
        Window *t = target();
        if (!t) return std::unexpected(std::string("window not found"));
        GdkDisplay *display = gtk_widget_get_display(t->window);
        GdkSeat *seat = gdk_display_get_default_seat(display);
        gint x = 0, y = 0;
        // The operation carries no coordinates, so the pointer's place on the screen is read here:
        // begin_move_drag expects root coordinates. Button 1 is taken to be the one held down.
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(t->window), 1, x, y, GDK_CURRENT_TIME);
        return nullptr;
    }
    if (op == kOpMenuNew) {
        if (!args.contains("items") || !args["items"].is_array())
            return std::unexpected(std::string("invalid args `items` for command `menu_new`"));
        GtkWidget *menu = gtk_menu_new();
        // A reference of our own keeps the menu between popups, until the page closes it.
        g_object_ref_sink(menu);
        // Ids count up and are not used again, so a late message about a closed menu finds nothing
        // rather than a different menu.
        std::int64_t id = next_menu++;
        for (const auto &item : args["items"]) {
            // Something that is not an object is left out, and the rest of the menu is still
            // built.
            if (!item.is_object()) continue;
            if (item.value("kind", std::string()) == "separator") {
                gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
                continue;
            }
            std::string text = item.contains("text") && item["text"].is_string() ? item["text"].get<std::string>() : "";
            GtkWidget *entry = nullptr;
            // A boolean `checked`, true or false, makes a check item; without one the entry is a
            // plain item.
            if (item.contains("checked") && item["checked"].is_boolean()) {
                entry = gtk_check_menu_item_new_with_label(text.c_str());
                // Set before "activate" is connected, because a change of this state emits that
                // signal and would look like a choice.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item["checked"].get<bool>());
            } else {
                entry = gtk_menu_item_new_with_label(text.c_str());
            }
            // Enabled unless the page says false: a missing key or another value leaves the item
            // usable.
            gtk_widget_set_sensitive(entry, !item.contains("enabled") || item["enabled"] != false);
            std::int64_t item_id = item.contains("id") && item["id"].is_number_integer() ? item["id"].get<std::int64_t>() : 0;
            g_object_set_data(G_OBJECT(entry), "tolva-item", GINT_TO_POINTER(static_cast<gint>(item_id)));
            g_object_set_data(G_OBJECT(entry), "tolva-menu", GINT_TO_POINTER(static_cast<gint>(id)));
            g_object_set_data(G_OBJECT(entry), "tolva-shell", this);
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem *entry, gpointer) {
                                 auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(entry), "tolva-shell"));
                                 auto menu_id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "tolva-menu"));
                                 // Activation just records the choice, and the "deactivate"
                                 // handler sends it. The lookup goes by id, so an activation after
                                 // the menu was closed has no effect.
                                 auto it = self->menus.find(menu_id);
                                 if (it != self->menus.end())
                                     it->second.chosen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(entry), "tolva-item"));
                             }),
                             nullptr);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        g_object_set_data(G_OBJECT(menu), "tolva-menu", GINT_TO_POINTER(static_cast<gint>(id)));
        g_object_set_data(G_OBJECT(menu), "tolva-shell", this);
        // The chosen item's activation follows the menu's deactivation: answer once both are in.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell *menu, gpointer) {
                             auto *self = static_cast<State *>(g_object_get_data(G_OBJECT(menu), "tolva-shell"));
                             auto menu_id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(menu), "tolva-menu"));
                             // Posted, so that it runs after the current event is done and
                             // `chosen` is filled in. It captures the id and not the entry,
                             // because the page may close the menu in between.
                             post([self, menu_id] {
                                 auto it = self->menus.find(menu_id);
                                 if (it == self->menus.end() || !it->second.pending) return;
                                 auto pending = std::move(it->second.pending);
                                 // A moved-from std::function has an unspecified value, so empty
                                 // it outright. The entry then shows that no answer is owed, and a
                                 // second deactivation returns early.
                                 it->second.pending = nullptr;
                                 // The page gets the item's id, or null when the menu was
                                 // dismissed.
                                 pending(it->second.chosen ? nlohmann::json(*it->second.chosen) : nlohmann::json(nullptr));
                             });
                         }),
                         nullptr);
        menus[id] = Menu{menu, std::nullopt, nullptr};
        return id;
    }
    if (op == kOpMenuPopup || op == kOpMenuClose) {
        if (!args.contains("menu") || !args["menu"].is_number_integer())
            return std::unexpected("invalid args `menu` for command `" + op + "`");
        auto it = menus.find(args["menu"].get<std::int64_t>());
        if (it == menus.end()) return std::unexpected(std::string("no such menu"));
        if (op == kOpMenuClose) {
            // A popup that is still waiting is answered with null, like a dismissal, before its
            // menu goes.
            if (it->second.pending) it->second.pending(nullptr);
            // Destroying breaks the widget's ties while our reference keeps its memory, so the
            // unref comes second.
            gtk_widget_destroy(it->second.menu);
            g_object_unref(it->second.menu);
            menus.erase(it);
            return nullptr;
        }
        // Missing or non-numeric coordinates count as 0, and fractions are cut off: 12.7 becomes
        // 12.
        int x = args.contains("x") && args["x"].is_number() ? args["x"].get<int>() : 0;
        int y = args.contains("y") && args["y"].is_number() ? args["y"].get<int>() : 0;
        // A menu that is still up answers its earlier popup as dismissed.
        if (it->second.pending) it->second.pending(nullptr);
        // Forget the pick of an earlier popup, or dismissing this one would report it again.
        it->second.chosen.reset();
        answered_later = true;
        // Stored before the menu is shown, because the "deactivate" handler looks for it here. The
        // callback also keeps `pending` alive while the menu is up.
        it->second.pending = [pending](std::expected<nlohmann::json, std::string> answer) { pending->answer(answer); };
        // x and y count from the top left corner of the web view, and the menu's own top left
        // corner is put at that point.
        GdkWindow *surface = gtk_widget_get_window(GTK_WIDGET(w.view));
        GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(it->second.menu), surface, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               nullptr);
        // A menu that did not come up sends no "deactivate" to wait for, so its popup is answered
        // at once as dismissed.
        if (!gtk_widget_get_visible(it->second.menu)) {
            // No pointer grab (no input device or another grab): the menu never showed.
            auto reply = std::move(it->second.pending);
            it->second.pending = nullptr;
            reply(nullptr);
        }
        return nullptr;
    }
    return std::unexpected(refusal_text(op));
}

// Runs on the main thread. The exit handler can set `prevented`, and then nothing changes.
// Otherwise the code is kept for run_event_loop to return, and kRestartExitCode also makes it
// start the program again.
void GtkShell::State::request_exit(int code) {
    ExitRequest request{code};
    if (on_exit_request) on_exit_request(request);
    if (request.prevented) return;
    exit_code = code;
    if (code == kRestartExitCode) restart_requested = true;
    if (application) g_application_quit(G_APPLICATION(application));
}

GtkShell::GtkShell(GtkShellOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->main_thread = std::this_thread::get_id();
    // Starts at 1 to leave out the program's name, and does nothing for an empty list.
    for (std::size_t i = 1; i < state_->options.argv.size(); ++i) state_->launch_args.push_back(state_->options.argv[i]);
}

GtkShell::~GtkShell() {
    State *self = state_.get();
    // Cleared only if it still names this shell, since another may have taken over the scheme. On
    // a mismatch the exchange writes the current value into its first argument, which is why that
    // is a local copy.
    serving_shell.compare_exchange_strong(self, nullptr);
}

bool GtkShell::emit(std::string_view event, const std::string &payload) {
    auto *self = state_.get();
    // Posted even from the main thread, so events keep their order and reach no page in the middle
    // of the caller's work. The strings are copied because this returns first. The windows are
    // those open when the work runs, and the result says that the event was queued.
    State::post([self, event = std::string(event), payload] {
        for (auto &[label, w] : self->windows) self->push_event(*w, event, payload);
    });
    return true;
}

bool GtkShell::emit_to(std::string_view window_label, std::string_view event, const std::string &payload) {
    auto *self = state_.get();
    if (!window_exists(window_label)) return false;
    State::post([self, label = std::string(window_label), event = std::string(event), payload] {
        // Looked up again, as the window may have closed between the check above and this run.
        if (auto *w = self->find(label)) self->push_event(*w, event, payload);
    });
    return true;
}

void GtkShell::request_exit(int code) {
    auto *self = state_.get();
    // On the main thread the exit handler has run by the time this returns; from another thread
    // the request is just queued.
    if (self->on_main()) self->request_exit(code);
    else State::post([self, code] { self->request_exit(code); });
}

void GtkShell::restart() { request_exit(kRestartExitCode); }

bool GtkShell::run_on_main(std::function<void()> work) {
    // Once the loop has ended nothing runs posted work: refusing it at once lets a task that waits
    // for the answer (a clipboard restore just after a paste) end instead of holding up the exit.
    if (state_->loop_ended.load()) return false;
    // True means queued: the work runs on a later turn of the loop, also when this is called on
    // the main thread.
    State::post(std::move(work));
    return true;
}

bool GtkShell::set_tray_image(TrayImage image) {
    return state_->on_main_sync([&] {
        // There is no indicator until create_tray has succeeded.
        if (!state_->indicator) return false;
        app_indicator_set_icon_full(state_->indicator, image == TrayImage::Busy ? "tolva-busy" : "tolva-idle",
                                    state_->tray.tooltip.c_str());
        return true;
    });
}

// Text with a scheme is passed on as an address. Anything else is taken as a path and made
// absolute against the working directory, because g_filename_to_uri refuses relative ones. The
// result is empty on success and an error text otherwise.
std::optional<std::string> GtkShell::open_path(const std::string &target) {
    std::string uri = target;
    if (!g_uri_peek_scheme(target.c_str())) {
        GError *error = nullptr;
        char *file_uri = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, &error);
        if (!file_uri) {
            std::string text = error ? error->message : "not a path";
            if (error) g_error_free(error);
            return text;
        }
        uri = file_uri;
        g_free(file_uri);
    }
    // The browser or file manager started here gets the environment as this program found it.
    GAppLaunchContext *context = g_app_launch_context_new();
    // Removed before the loop, so that the variable comes back if the list below holds it and
    // stays out of the started program if not.
    g_app_launch_context_unsetenv(context, "DBUS_SYSTEM_BUS_ADDRESS");
    const ChildEnvironment environment;
    for (const std::string &variable : environment.variables()) {
        // Split at the first equals sign, since a value may contain more of them: "A=b=c" sets A
        // to "b=c". An entry without one is skipped.
        const auto equals = variable.find('=');
        if (equals == std::string::npos) continue;
        g_app_launch_context_setenv(context, variable.substr(0, equals).c_str(), variable.c_str() + equals + 1);
    }
    GError *error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    if (!launched) {
        std::string text = error ? error->message : "cannot open " + target;
        if (error) g_error_free(error);
        return text;
    }
    return std::nullopt;
}

bool GtkShell::window_exists(std::string_view label) {
    // Once the loop has ended no window is shown again: a task that lives as long as a window ends.
    if (state_->loop_ended.load()) return false;
    // For a caller on another thread this holds for the moment it was asked; the window may close
    // right after.
    return state_->on_main_sync([&] { return state_->find(label) != nullptr; });
}

// Stores both directly, without going through the main thread, so call it there and before the
// first page loads: the scheme callback reads `serve` without a lock.
void GtkShell::install_pages(PageServer serve, std::string app_version) {
    state_->serve = std::move(serve);
    state_->app_version = std::move(app_version);
}

// Until a handler is installed, commands are answered with the command_not_found text.
void GtkShell::install_commands(CommandHandler handler) { state_->commands = std::move(handler); }

std::expected<void, std::string> GtkShell::create_window(const WindowOptions &options) {
    // Taking `options` by reference works from another thread too, as the caller waits until the
    // window is built or refused.
    return state_->on_main_sync([&] { return state_->create_window(options); });
}

// Like the window methods after it, this looks the label up in the same main-thread task that uses
// the window, so the window cannot close in between. An unknown label gives false, or an empty
// optional from the queries.
bool GtkShell::show_window(std::string_view label) {
    return state_->on_main_sync([&] {
        auto *w = state_->find(label);
        if (!w) return false;
        gtk_widget_show(w->window);
        return true;
    });
}

bool GtkShell::hide_window(std::string_view label) {
    return state_->on_main_sync([&] {
        auto *w = state_->find(label);
        if (!w) return false;
        gtk_widget_hide(w->window);
        return true;
    });
}

bool GtkShell::focus_window(std::string_view label) {
    return state_->on_main_sync([&] {
        auto *w = state_->find(label);
        if (!w) return false;
        gtk_window_present(GTK_WINDOW(w->window));
        return true;
    });
}

bool GtkShell::close_window(std::string_view label) {
    return state_->on_main_sync([&] {
        auto *w = state_->find(label);
        if (!w) return false;
        // The "destroy" handler runs within this call: it erases the entry, frees `w` and reports
        // Closed. Do not use `w` afterwards.
        gtk_widget_destroy(w->window);
        return true;
    });
}

std::optional<bool> GtkShell::window_visible(std::string_view label) {
    return state_->on_main_sync([&]() -> std::optional<bool> {
        auto *w = state_->find(label);
        if (!w) return std::nullopt;
        return gtk_widget_get_visible(w->window) != FALSE;
    });
}

std::optional<bool> GtkShell::window_focused(std::string_view label) {
    return state_->on_main_sync([&]() -> std::optional<bool> {
        auto *w = state_->find(label);
        if (!w) return std::nullopt;
        return gtk_window_has_toplevel_focus(GTK_WINDOW(w->window)) != FALSE;
    });
}

std::optional<WindowFrame> GtkShell::window_frame(std::string_view label) {
    return state_->on_main_sync([&]() -> std::optional<WindowFrame> {
        auto *w = state_->find(label);
        if (!w) return std::nullopt;
        WindowFrame frame;
        gtk_window_get_position(GTK_WINDOW(w->window), &frame.x, &frame.y);
        gtk_window_get_size(GTK_WINDOW(w->window), &frame.width, &frame.height);
        return frame;
    });
}

bool GtkShell::set_window_frame(std::string_view label, const WindowFrame &frame) {
    return state_->on_main_sync([&] {
        auto *w = state_->find(label);
        if (!w) return false;
        // A window that cannot be resized follows its size request, so resizing alone would not
        // change it.
        if (!gtk_window_get_resizable(GTK_WINDOW(w->window))) gtk_widget_set_size_request(w->window, frame.width, frame.height);
        // GTK accepts sizes from 1 up, so a width or height of 0 or less becomes 1.
        gtk_window_resize(GTK_WINDOW(w->window), std::max(1, frame.width), std::max(1, frame.height));
        gtk_window_move(GTK_WINDOW(w->window), frame.x, frame.y);
        return true;
    });
}

void GtkShell::on_window_event(WindowEventHandler handler) {
    // Stored on the main thread, where window_event reads it, so no lock is needed.
    state_->on_main_sync([&] { state_->window_events = std::move(handler); });
}

std::expected<void, std::string> GtkShell::create_tray(TrayOptions options) {
    return state_->on_main_sync([&]() -> std::expected<void, std::string> {
        auto *self = state_.get();
        // One tray icon per shell: a second call fails and leaves the first as it is.
        if (self->indicator) return std::unexpected(std::string("the tray icon exists"));
        auto icons = write_tray_icons();
        if (!icons) return std::unexpected(std::string("the tray images could not be written"));
        // Kept in the State, because the menu actions read it through `self` long after this call
        // has returned.
        self->tray = std::move(options);
        GtkWidget *menu = gtk_menu_new();
        auto add_item = [&](const std::string &text, std::function<void()> action,
                            const std::optional<std::string> &accelerator, bool enabled) {
            GtkWidget *item = gtk_menu_item_new_with_label(text.c_str());
            gtk_widget_set_sensitive(item, enabled);
            if (accelerator) {
                if (auto parsed = parse_accelerator(*accelerator)) {
                    // This draws the shortcut next to the item's text and does not bind the key. A
                    // label of another kind, or an accelerator that could not be parsed, leaves
                    // the item without one.
                    GtkWidget *label = gtk_bin_get_child(GTK_BIN(item));
                    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), parsed->first, parsed->second);
                }
            }
            // Each item owns its action on the heap; the destroy notify deletes it when the signal
            // connection goes.
            auto *boxed = new std::function<void()>(std::move(action));
            g_signal_connect_data(item, "activate",
                                  G_CALLBACK(+[](GtkMenuItem *, gpointer data) { (*static_cast<std::function<void()> *>(data))(); }),
                                  boxed, [](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
                                  GConnectFlags{});
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
            return item;
        };
        // Tray hosts on Linux open the menu on any click and report no click on the icon itself,
        // so the icon's click action also sits at the top of the menu (and on the middle button).
        GtkWidget *open = add_item("Open Tolva", [self] { if (self->tray.on_click) self->tray.on_click(std::nullopt); },
                                   std::nullopt, true);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        for (const auto &item : self->tray.menu) {
            // The id is copied into the action, while the callback is read from `tray` on the
            // click; without a callback the item does nothing.
            add_item(item.text, [self, id = item.id] { if (self->tray.on_menu) self->tray.on_menu(id); }, item.accelerator,
                     item.enabled);
        }
        gtk_widget_show_all(menu);
        // Icon names are looked up in the folder given here, which holds both images, so changing
        // the icon later takes just a name.
        self->indicator = app_indicator_new_with_path(self->tray.id.c_str(), "tolva-idle",
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icons->c_str());
        if (!self->indicator) {
            // The menu has no indicator to belong to, so it goes too. `indicator` is still null,
            // and a later call may try again.
            gtk_widget_destroy(menu);
            return std::unexpected(std::string("the tray icon could not be made"));
        }
        app_indicator_set_title(self->indicator, self->tray.tooltip.c_str());
        app_indicator_set_icon_full(self->indicator, "tolva-idle", self->tray.tooltip.c_str());
        app_indicator_set_menu(self->indicator, GTK_MENU(menu));
        // The target of a middle click has to be a visible, enabled item within the indicator's
        // menu, which `open` is.
        app_indicator_set_secondary_activate_target(self->indicator, open);
        // A new indicator is passive, and so not shown, until this is set.
        app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_ACTIVE);
        self->tray_menu = menu;
        return {};
    });
}

std::vector<std::string> GtkShell::launch_arguments() {
    return state_->on_main_sync([&] { return state_->launch_args; });
}

void GtkShell::on_second_instance(std::function<void(std::vector<std::string>, std::string)> handler) {
    state_->on_main_sync([&] { state_->second_instance = std::move(handler); });
}

// Reads the map directly, without on_main_sync, so call it and web_view on the main thread. The
// pointer is good until the window closes.
GtkWindow *GtkShell::gtk_window(std::string_view label) {
    auto *w = state_->find(label);
    return w ? GTK_WINDOW(w->window) : nullptr;
}

WebKitWebView *GtkShell::web_view(std::string_view label) {
    auto *w = state_->find(label);
    return w ? w->view : nullptr;
}

// Blocks until the application quits and returns the exit code. In a second launch it returns once
// the running program has taken the arguments, and `ready` is not called.
int GtkShell::run_event_loop(const std::function<void()> &ready,
                             const std::function<void(ExitRequest &)> &on_exit_request) {
    auto *self = state_.get();
    // Work counts as being on the main thread by this id, so it must name the thread that runs the
    // loop, even if another one built the shell.
    self->main_thread = std::this_thread::get_id();
    self->ready = ready;
    self->on_exit_request = on_exit_request;

    auto make = [&](bool non_unique) {
        // With HANDLES_COMMAND_LINE each launch, the first one included, arrives as a
        // "command-line" signal in the process that owns the application id.
        auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    (non_unique ? G_APPLICATION_NON_UNIQUE : 0));
        auto *application = GTK_APPLICATION(g_object_new(application_type(), "application-id",
                                                         self->options.application_id.c_str(), "flags", flags, nullptr));
        // Attached before the application is registered or run, because add_arguments reads it
        // when it builds the platform data.
        g_object_set_data(G_OBJECT(application), kArgumentsKey, &self->launch_args);
        return application;
    };
    self->application = make(self->options.non_unique);
    GError *error = nullptr;
    // Registered here rather than left to g_application_run, so that a failure can still be met
    // with a different application object.
    if (!g_application_register(G_APPLICATION(self->application), nullptr, &error)) {
        // No session bus: one process without the hand-over is better than none.
        window_log()->warn("[tolva/window] single instance unavailable ({}); running without it",
                           error ? error->message : "no session bus");
        if (error) g_error_free(error);
        g_object_unref(self->application);
        // A non-unique application is the first instance in its own right, so "command-line"
        // arrives here and the program starts as usual.
        self->application = make(true);
    }
    // Connected after the choice above, so that it sits on the application that will run.
    g_signal_connect(self->application, "command-line",
                     G_CALLBACK(+[](GApplication *application, GApplicationCommandLine *line, gpointer data) -> int {
                         auto *self = static_cast<State *>(data);
                         // Remote means that a second process sent its command line; otherwise it
                         // is this process's own start.
                         if (g_application_command_line_get_is_remote(line)) {
                             std::vector<std::string> args = handed_over_arguments(line);
                             const char *cwd = g_application_command_line_get_cwd(line);
                             window_log()->info("[tolva/window] a second launch handed over {} argument(s)", args.size());
                             if (self->second_instance) self->second_instance(std::move(args), cwd ? cwd : "");
                             // This becomes the exit status of the second launch.
                             return 0;
                         }
                         if (!self->ready_done) {
                             self->ready_done = true;
                             // Tray program: it lives on without windows.
                             g_application_hold(application);
                             // Set before `ready`, so that threads started there already wait for
                             // this loop in on_main_sync.
                             self->loop_running = true;
                             if (self->ready) self->ready();
                         }
                         return 0;
                     }),
                     self);
    auto on_signal = +[](gpointer data) -> gboolean {
        // GLib calls this from the main loop and not from within the signal, so it may do what
        // other main-thread code does.
        static_cast<State *>(data)->request_exit(0);
        // Stays installed, since the exit handler may prevent the exit and a later signal has to
        // ask again.
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, on_signal, self);
    g_unix_signal_add(SIGINT, on_signal, self);

    // Only the program's name: the arguments travel in the platform data (see `add_arguments`).
    char *argv[] = {self->options.argv.empty() ? const_cast<char *>("tolva_app") : self->options.argv.front().data()};
    int status = g_application_run(G_APPLICATION(self->application), 1, argv);
    // From here on on_main_sync runs work on the caller's own thread, and run_on_main and
    // window_exists return false at once.
    self->loop_running = false;
    self->loop_ended = true;
    if (!self->ready_done) return status; // a second launch: the running program took the arguments
    if (self->restart_requested) {
        std::vector<char *> again;
        for (auto &arg : self->options.argv) again.push_back(arg.data());
        // execve expects a null pointer at the end. The texts themselves still belong to
        // `options.argv`, the program's name included.
        again.push_back(nullptr);
        ChildEnvironment environment;
        // On success this replaces the running program under the same process id and does not
        // return. Without a given executable, /proc/self/exe names the binary that is running now.
        execve(self->options.executable ? self->options.executable->c_str() : "/proc/self/exe", again.data(),
               environment.data());
        // Reached only when execve failed: the process then ends normally, and its exit code is
        // kRestartExitCode.
        window_log()->warn("[tolva/window] cannot start again: {}", std::strerror(errno));
    }
    return self->exit_code;
}

} // namespace tolva::platform
