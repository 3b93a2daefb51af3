// The context-file chooser as a GTK 3 file chooser dialog in open mode. GTK's own accept handling
// steps into a folder when it is the only thing selected instead of answering it, so the accept
// button carries a response of our own that GTK leaves alone, and the selection is read as it is.
#include "platform/file_picker.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tolva::platform {
namespace {

constexpr int kAttachResponse = 1;

Display *picker_x_display() {
    GdkDisplay *display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

struct PendingPick {
    std::function<void(std::vector<std::string>)> done;
};

void on_pick_response(GtkDialog *dialog, int response, gpointer data) {
    std::unique_ptr<PendingPick> pending(static_cast<PendingPick *>(data));
    std::vector<std::string> paths;
    if (response == kAttachResponse) {
        GSList *files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList *it = files; it; it = it->next) {
            // Files without a local path (remote locations) are left out.
            if (char *path = g_file_get_path(G_FILE(it->data))) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_slist_free_full(files, g_object_unref);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    pending->done(std::move(paths));
}

class GtkFilePicker final : public FilePicker {
public:
    bool on_main_thread() override { return g_main_context_is_owner(g_main_context_default()); }

    void open(const FilePickerOptions &options, std::function<void(std::vector<std::string>)> done) override {
        GtkWidget *dialog = gtk_file_chooser_dialog_new(options.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                        "_Cancel", GTK_RESPONSE_CANCEL, options.accept_label.c_str(),
                                                        kAttachResponse, nullptr);
        GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAttachResponse);
        g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), new PendingPick{std::move(done)});
        // In front even though the island and the popover never activate the program: a present with
        // a fresh server time passes the window manager's focus-stealing check.
        gtk_widget_realize(dialog);
        GdkWindow *surface = gtk_widget_get_window(dialog);
        if (surface && GDK_IS_X11_WINDOW(surface))
            gtk_window_present_with_time(GTK_WINDOW(dialog), gdk_x11_get_server_time(surface));
        else
            gtk_window_present(GTK_WINDOW(dialog));
    }

    std::optional<std::uint64_t> active_window() override {
        Display *dpy = picker_x_display();
        if (!dpy) return std::nullopt;
        Atom type;
        int format;
        unsigned long n = 0, rest = 0;
        unsigned char *data = nullptr;
        std::optional<std::uint64_t> window;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                               XA_WINDOW, &type, &format, &n, &rest, &data) == Success &&
            data && n == 1 && format == 32) {
            const auto value = *reinterpret_cast<unsigned long *>(data);
            if (value != None) window = value;
        }
        if (data) XFree(data);
        return window;
    }

    void activate_window(std::uint64_t window) override {
        Display *dpy = picker_x_display();
        if (!dpy) return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = static_cast<Window>(window);
        event.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2; // asked on the person's behalf, like a pager: no focus-stealing check
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(dpy);
    }
};

} // namespace

std::unique_ptr<FilePicker> make_gtk_file_picker() { return std::make_unique<GtkFilePicker>(); }

} // namespace tolva::platform
