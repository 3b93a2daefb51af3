// An accessible GTK 3 program for the Jam's window-text tests. Each window shows a heading "Notes of
// window <i>", two labels, a multi-line text view, a password entry holding a known secret and a button.
//   --windows N     N windows of the same size, titled "Jam test window 1" ... (default 1)
//   --same-title    every window titled "Jam test window"
//   --labels N      N further labels "Label <i>" in the first window
//   --changing      SIGUSR1 replaces the first label's text with "Changed <count>"
//   --long-notes    a third line of twelve words in the text view, so that a walk cut short by a
//                   busy machine still finds more than 20 words before the labels
// Once every window is on screen it prints "window <i> <x> <y> <width> <height>" for each (its
// frame on the screen, as its accessible extents give it), then "ready".
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kSecret = "hunter2-do-not-upload";

std::vector<GtkWidget *> windows;
GtkWidget *first_label = nullptr;
int changes = 0;

GtkWidget *heading(const char *text) {
    GtkWidget *label = gtk_label_new(text);
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_HEADING);
    return label;
}

GtkWidget *make_window(const std::string &title, int index, int labels, bool long_notes) {
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
    gtk_window_move(GTK_WINDOW(window), 30 + 40 * index, 30 + 40 * index);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_box_pack_start(GTK_BOX(box), heading(("Notes of window " + std::to_string(index + 1)).c_str()), FALSE, FALSE, 0);
    GtkWidget *label = gtk_label_new("First label");
    if (!first_label) first_label = label;
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Second label"), FALSE, FALSE, 0);
    GtkWidget *view = gtk_text_view_new();
    const char *notes = long_notes ? "Line one of the notes\nLine two of the notes\n"
                                     "Line three of the notes holds a few more words than the others"
                                   : "Line one of the notes\nLine two of the notes";
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes, -1);
    gtk_box_pack_start(GTK_BOX(box), view, FALSE, FALSE, 0);
    GtkWidget *password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_text(GTK_ENTRY(password), kSecret);
    gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), gtk_button_new_with_label("Send"), FALSE, FALSE, 0);
    if (labels > 0) {
        GtkWidget *grid = gtk_grid_new();
        for (int i = 0; i < labels; ++i)
            gtk_grid_attach(GTK_GRID(grid), gtk_label_new(("Label " + std::to_string(i)).c_str()), i % 60, i / 60, 1, 1);
        GtkWidget *scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_widget_set_size_request(scroller, 400, 120);
        gtk_container_add(GTK_CONTAINER(scroller), grid);
        gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    return window;
}

gboolean report(gpointer) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gtk_widget_get_window(windows[i]), &frame);
        std::printf("window %zu %d %d %d %d\n", i + 1, frame.x, frame.y, frame.width, frame.height);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean change_text(gpointer) {
    gtk_label_set_text(GTK_LABEL(first_label), ("Changed " + std::to_string(++changes)).c_str());
    return G_SOURCE_CONTINUE;
}

int option(int argc, char **argv, const char *name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

bool flag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    const int count = option(argc, argv, "--windows", 1);
    const int labels = option(argc, argv, "--labels", 0);
    const bool same_title = flag(argc, argv, "--same-title");
    const bool long_notes = flag(argc, argv, "--long-notes");
    for (int i = 0; i < count; ++i)
        windows.push_back(make_window(same_title ? "Jam test window" : "Jam test window " + std::to_string(i + 1), i,
                                      i == 0 ? labels : 0, long_notes));
    if (flag(argc, argv, "--changing")) g_unix_signal_add(SIGUSR1, change_text, nullptr);
    g_timeout_add(500, report, nullptr);
    gtk_main();
    return 0;
}
