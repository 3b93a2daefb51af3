// The GTK shell on a virtual display: the popover page loads from the embedded table with its
// scripts running under the policy, a command goes from the page to the program and its answer
// back, events reach the page, each page gets only its shell operations, the settings page lands on
// the section handed to it and follows the section event, and pictures of both pages are kept in the
// build folder.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/config.h"
#include "captured_log.h"
#include "gtk_display.h"
#include "windows/embedded_pages.h"
#include "windows/page_serving.h"
#include "platform/linux/gtk_shell.h"
#include "state/snapshot.h"
#include "virtual_display.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using platform::GtkShell;
using test::pump_until;

// Calls an async script body in the page and returns its resolved value as JSON text, or the
// error's message prefixed with "error: ".
std::string run_script(WebKitWebView *view, const std::string &body) {
    struct Result {
        bool done = false;
        std::string text;
    } result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            auto *r = static_cast<Result *>(data);
            GError *error = nullptr;
            JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (!value) {
                r->text = std::string("error: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            } else {
                char *json = jsc_value_to_json(value, 0);
                r->text = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            r->done = true;
        },
        &result);
    if (!pump_until([&] { return result.done; })) return "error: timed out";
    return result.text;
}

bool page_ready(WebKitWebView *view) {
    return pump_until([&] { return !webkit_web_view_is_loading(view); }) &&
           pump_until([&] { return run_script(view, "return document.getElementById('root')?.children.length ?? 0;") != "0"; });
}

// Writes what the view shows to the build's artifacts folder; the picture's width, or 0 when none
// could be taken.
int save_picture(WebKitWebView *view, const std::string &name) {
    struct Shot {
        bool done = false;
        cairo_surface_t *surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject *source, GAsyncResult *res, gpointer data) {
            auto *s = static_cast<Shot *>(data);
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            s->done = true;
        },
        &shot);
    if (!pump_until([&] { return shot.done; }) || !shot.surface) return 0;
    std::filesystem::create_directories(TOLVA_ARTIFACTS_DIR);
    auto path = std::filesystem::path(TOLVA_ARTIFACTS_DIR) / name;
    bool written = cairo_surface_write_to_png(shot.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    int width = cairo_image_surface_get_width(shot.surface);
    cairo_surface_destroy(shot.surface);
    return written && std::filesystem::file_size(path) > 1000 ? width : 0;
}

// A command as the page's bridge sends it; resolves with the reply text or rejects.
std::string command_script(const std::string &handler, const std::string &message) {
    return "try { return await window.webkit.messageHandlers." + handler + ".postMessage(" +
           nlohmann::json(message).dump() + "); } catch (e) { return 'rejected: ' + (e && e.message || e); }";
}

struct ShellTest : ::testing::Test {
    static inline test::VirtualDisplay *display = nullptr;
    static void SetUpTestSuite() {
        setenv("NO_AT_BRIDGE", "1", 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        display = new test::VirtualDisplay;
    }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }

    std::shared_ptr<const AppContext> context = std::make_shared<const AppContext>(generated_context(embedded_pages()));
    std::mutex calls_lock;
    std::vector<platform::PageCall> calls;
    // What get_snapshot and settings_take_section answer.
    Snapshot page_state = [] {
        Snapshot s;
        s.server = "http://127.0.0.1:1";
        return s;
    }();
    std::optional<std::string> pending_section;

    // Runs `steps` inside the shell's event loop, with the pages and a recording dispatcher installed.
    void with_shell(const std::function<void(GtkShell &)> &steps) {
        ASSERT_TRUE(display->ok()) << "Xvfb did not start";
        GtkShell shell({{"gtk_shell_test"}, true, "app.tolva.desktop.test"});
        shell.install_pages([c = context](std::string_view path) { return serve_page(*c, path); }, "0.1.12");
        shell.install_commands([this](const platform::PageCall &call, platform::PageReply reply) {
            {
                std::lock_guard lock(calls_lock);
                calls.push_back(call);
            }
            if (call.name == "get_snapshot") {
                reply(nlohmann::json::parse(serialize_snapshot(page_state)));
            } else if (call.name == "settings_take_section") {
                reply(pending_section ? nlohmann::json(*pending_section) : nlohmann::json());
            } else if (call.name == "echo_later") {
                // Answered from another thread, as task commands are.
                std::thread([reply, args = call.args] { reply(nlohmann::json{{"echo", args}}); }).detach();
            } else if (call.name == "refuse") {
                reply(std::unexpected(std::string("Nothing is being recorded")));
            } else {
                reply(nullptr);
            }
        });
        int code = shell.run_event_loop(
            [&] {
                steps(shell);
                shell.request_exit(0);
            },
            [](platform::ExitRequest &) {});
        EXPECT_EQ(code, 0);
    }

    std::vector<std::string> call_names(const std::string &window) {
        std::lock_guard lock(calls_lock);
        std::vector<std::string> names;
        for (const auto &c : calls)
            if (c.window == window) names.push_back(c.name);
        return names;
    }
};

platform::WindowOptions popover_spec(bool visible) {
    platform::WindowOptions options;
    options.label = "popover";
    options.page = "popover.html";
    options.title = "Tolva";
    options.width = 320;
    options.height = 460;
    options.decorated = false;
    options.visible = visible;
    return options;
}

TEST_F(ShellTest, WorkForTheMainThreadAfterTheLoopEndedIsRefusedAndReleased) {
    ASSERT_TRUE(display->ok()) << "Xvfb did not start";
    GtkShell shell({{"gtk_shell_test"}, true, "app.tolva.desktop.test"});
    shell.install_pages([c = context](std::string_view path) { return serve_page(*c, path); }, "0.1.12");
    EXPECT_EQ(shell.run_event_loop([&] { shell.request_exit(0); }, [](platform::ExitRequest &) {}), 0);
    // A task waiting for an answer from work that can never run would hold up the program's exit.
    auto held = std::make_shared<int>(0);
    EXPECT_FALSE(shell.run_on_main([held] { ++*held; }));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}

TEST_F(ShellTest, PopoverShowsItsPageAndCommandsRoundTrip) {
    with_shell([&](GtkShell &shell) {
        ASSERT_TRUE(shell.create_window(popover_spec(true)));
        EXPECT_FALSE(shell.create_window(popover_spec(true))); // one window per label
        auto *view = shell.web_view("popover");
        ASSERT_TRUE(view);
        ASSERT_TRUE(page_ready(view)) << "the popover page did not render";
        EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), "tolva-app://localhost/popover.html");
        // The page asks the program for the state on its own, and renders the answer (no screen
        // permission in it).
        auto text_shown = [&](const char *text) {
            return run_script(view, std::string("return document.body.innerText.includes('") + text + "');") == "true";
        };
        EXPECT_TRUE(pump_until([&] {
            auto names = call_names("popover");
            return std::find(names.begin(), names.end(), "get_snapshot") != names.end();
        }));
        EXPECT_TRUE(pump_until([&] { return text_shown("Allow screen recording"); }));

        // Page -> program -> page, answered on the main thread and from another thread.
        auto reply = run_script(view, command_script("tolva", R"({"command":"echo_later","args":{"n":7,"s":"é"}})"));
        EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(reply).get<std::string>()),
                  (nlohmann::json{{"ok", {{"echo", {{"n", 7}, {"s", "é"}}}}}}));
        reply = run_script(view, command_script("tolva", R"({"command":"refuse","args":{}})"));
        EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(reply).get<std::string>()),
                  (nlohmann::json{{"error", "Nothing is being recorded"}}));
        reply = run_script(view, command_script("tolva", R"(not json)"));
        EXPECT_NE(reply.find("error"), std::string::npos);

        // An event reaches the page's subscription: with the permission granted the row goes away.
        Snapshot s;
        s.server = "http://127.0.0.1:1";
        s.screen_permission = true;
        ASSERT_TRUE(shell.emit("tolva://state", serialize_snapshot(s)));
        EXPECT_TRUE(pump_until([&] { return !text_shown("Allow screen recording"); }))
            << run_script(view, "return document.body.innerText;");

        // The picture of the popover, kept as a build artifact.
        EXPECT_EQ(save_picture(view, "popover.png"), 320);
    });
}

TEST_F(ShellTest, PagesGetOnlyTheirShellOperations) {
    with_shell([&](GtkShell &shell) {
        ASSERT_TRUE(shell.create_window(popover_spec(false)));
        platform::WindowOptions island;
        island.label = "island";
        island.page = "island.html";
        island.panel = true;
        island.decorated = false;
        ASSERT_TRUE(shell.create_window(island));
        auto *popover = shell.web_view("popover");
        auto *panel = shell.web_view("island");
        ASSERT_TRUE(page_ready(popover));
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(panel); }));

        auto op = [&](WebKitWebView *view, const std::string &message) {
            auto text = run_script(view, command_script("tolvaShell", message));
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            return parsed.is_string() ? nlohmann::json::parse(parsed.get<std::string>()) : nlohmann::json(text);
        };
        EXPECT_EQ(op(popover, R"({"op":"app_version","args":{}})"), (nlohmann::json{{"ok", "0.1.12"}}));
        EXPECT_EQ(op(panel, R"({"op":"app_version","args":{}})"),
                  (nlohmann::json{{"error", "Command app_version not allowed by ACL"}}));
        EXPECT_EQ(op(popover, R"({"op":"window_show","args":{"label":"island"}})"),
                  (nlohmann::json{{"error", "Command window_show not allowed by ACL"}}));
        EXPECT_EQ(op(panel, R"({"op":"window_set_focus","args":{}})"),
                  (nlohmann::json{{"error", "Command window_set_focus not allowed by ACL"}}));
        EXPECT_EQ(op(popover, R"({"op":"window_close","args":{}})"),
                  (nlohmann::json{{"error", "Command window_close not allowed by ACL"}}));
        EXPECT_EQ(op(panel, R"({"op":"menu_new","args":{"items":[]}})"),
                  (nlohmann::json{{"error", "Command menu_new not allowed by ACL"}}));
        EXPECT_EQ(shell.window_visible("island"), false); // nothing happened to the window
        auto made = op(popover, R"({"op":"menu_new","args":{"items":[{"kind":"item","id":3,"text":"Copy link","enabled":true,"checked":null}]}})");
        ASSERT_TRUE(made.contains("ok") && made["ok"].is_number_integer()) << made;
        EXPECT_EQ(op(popover, R"({"op":"menu_close","args":{"menu":)" + made["ok"].dump() + "}}"),
                  (nlohmann::json{{"ok", nullptr}}));
        // Any own page may invoke a program command, the island one of another page's features too.
        auto reply = run_script(panel, command_script("tolva", R"({"command":"open_settings","args":{}})"));
        EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(reply).get<std::string>()), (nlohmann::json{{"ok", nullptr}}));
        auto names = call_names("island");
        EXPECT_NE(std::find(names.begin(), names.end(), "open_settings"), names.end());
        {
            // The grant check is the program's: the shell tells it that the page is its own.
            std::lock_guard lock(calls_lock);
            EXPECT_TRUE(calls.back().own_origin);
        }
    });
}

TEST_F(ShellTest, APageOfAnotherOriginReachesNothing) {
    test::CapturedLog log({"tolva_app_lib::window"});
    with_shell([&](GtkShell &shell) {
        ASSERT_TRUE(shell.create_window(popover_spec(false)));
        auto *view = shell.web_view("popover");
        ASSERT_TRUE(page_ready(view));
        const std::string own = "tolva-app://localhost/popover.html";
        auto address = [&] { return std::string(webkit_web_view_get_uri(view)); };
        // The page's own start-up calls first: a call after them could only come from a refused page.
        ASSERT_TRUE(pump_until([&] {
            auto names = call_names("popover");
            return std::find(names.begin(), names.end(), "get_snapshot") != names.end() &&
                   std::find(names.begin(), names.end(), "dictation_refresh") != names.end();
        }));
        const std::size_t before = call_names("popover").size();
        // Both refusals are decided by the web process on its own time: the checks wait for the
        // decision, and then for the address to come back to the page's own.
        run_script(view, "window.location.href = 'https://example.com/'; return 1;");
        ASSERT_TRUE(pump_until([&] { return log.count("navigation to https://example.com/ refused") == 1; }))
            << "the navigation was never decided";
        EXPECT_TRUE(pump_until([&] { return address() == own; })) << address();
        // Content of another origin is not let in either, so no such page ever holds the bridge
        // (the handlers also check the caller's origin on every call).
        webkit_web_view_load_html(view, "<html><body>outside</body></html>", "http://example.com/");
        ASSERT_TRUE(pump_until([&] { return log.count("navigation to http://example.com/ refused") == 1; }))
            << "the load was never decided";
        EXPECT_TRUE(pump_until([&] { return address() == own && !webkit_web_view_is_loading(view); })) << address();
        EXPECT_EQ(run_script(view, "return document.body.innerText.includes('outside');"), "false");
        EXPECT_EQ(call_names("popover").size(), before);
    });
}

TEST_F(ShellTest, TheSettingsPageTakesItsSectionShowsItsWindowAndFollowsTheEvent) {
    page_state.dictation.available = true;
    pending_section = "dictation";
    with_shell([&](GtkShell &shell) {
        platform::WindowOptions options;
        options.label = "settings";
        options.page = "settings.html";
        options.title = "Tolva";
        options.width = 660;
        options.height = 620;
        options.resizable = false;
        options.visible = true;
        options.background_rgb = 0x121214;
        ASSERT_TRUE(shell.create_window(options));
        auto *view = shell.web_view("settings");
        ASSERT_TRUE(page_ready(view)) << "the settings page did not render";
        auto section = [&] { return run_script(view, "return document.querySelector('nav [aria-current=page]')?.textContent ?? null;"); };
        EXPECT_TRUE(pump_until([&] { return section() == "\"Models\""; })) << section();
        EXPECT_EQ(save_picture(view, "settings-models.png"), 660);

        ASSERT_TRUE(shell.emit_to("settings", "settings:section", "\"shortcuts\""));
        EXPECT_TRUE(pump_until([&] { return section() == "\"Shortcuts\""; })) << section();
        auto names = call_names("settings");
        for (const char *name : {"get_snapshot", "list_mics", "dictation_refresh", "settings_take_section"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    });
}

TEST_F(ShellTest, WindowsByLabel) {
    with_shell([&](GtkShell &shell) {
        std::vector<std::string> events;
        shell.on_window_event([&](const std::string &label, platform::WindowEvent e) {
            if (e == platform::WindowEvent::Closed) events.push_back("closed:" + label);
        });
        ASSERT_TRUE(shell.create_window(popover_spec(false)));
        EXPECT_TRUE(shell.window_exists("popover"));
        EXPECT_FALSE(shell.window_exists("settings"));
        EXPECT_EQ(shell.window_visible("popover"), false);
        EXPECT_FALSE(shell.window_visible("settings"));
        EXPECT_TRUE(shell.show_window("popover"));
        EXPECT_EQ(shell.window_visible("popover"), true);
        EXPECT_TRUE(shell.set_window_frame("popover", {100, 80, 320, 300}));
        EXPECT_TRUE(pump_until([&] {
            auto f = shell.window_frame("popover");
            return f && f->width == 320 && f->height == 300;
        }));
        EXPECT_TRUE(shell.hide_window("popover"));
        EXPECT_EQ(shell.window_visible("popover"), false);
        EXPECT_FALSE(shell.emit_to("settings", "settings:section", "\"general\""));
        // Work handed over from another thread runs on the loop.
        bool ran = false;
        std::thread([&] { shell.run_on_main([&] { ran = true; }); }).join();
        EXPECT_TRUE(pump_until([&] { return ran; }));
        EXPECT_TRUE(shell.close_window("popover"));
        EXPECT_TRUE(pump_until([&] { return !shell.window_exists("popover"); }));
        EXPECT_EQ(events, std::vector<std::string>{"closed:popover"});
        EXPECT_FALSE(shell.close_window("popover"));
    });
}

} // namespace
} // namespace tolva
