// A GTK window of labelled widgets for the context track's tests: a "Save" and a "Cancel" button,
// a label, a focused entry holding "hello", and as many further labels as the first argument asks.
// Once it is on screen it prints the rectangles of those four on the screen, then "ready"; again
// whenever the window moves (the window manager frames it, on a busy machine after the first report).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void print_rect(GtkWidget *widget, const char *name) {
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &ox, &oy);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &wx, &wy);
    std::printf("%s %d %d %d %d\n", name, ox + wx, oy + wy, a.width, a.height);
}

GtkWidget *save, *cancel, *label, *entry;

gboolean report(gpointer) {
    print_rect(save, "Save");
    print_rect(cancel, "Cancel");
    print_rect(label, "FirstLabel");
    print_rect(entry, "Entry");
    std::printf("ready\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

gboolean moved(GtkWidget *, GdkEvent *, gpointer) {
    g_idle_add(report, nullptr);
    return FALSE;
}

} // namespace

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    const int extra = argc > 1 ? std::atoi(argv[1]) : 0;
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Context test window");
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    gtk_container_add(GTK_CONTAINER(window), box);
    save = gtk_button_new_with_label("Save");
    cancel = gtk_button_new_with_label("Cancel");
    label = gtk_label_new("First label");
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "hello");
    for (GtkWidget *w : {save, cancel, label, entry}) gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    if (extra > 0) {
        GtkWidget *grid = gtk_grid_new();
        for (int i = 0; i < extra; ++i)
            gtk_grid_attach(GTK_GRID(grid), gtk_label_new(("L" + std::to_string(i)).c_str()), i % 50, i / 50, 1, 1);
        gtk_box_pack_start(GTK_BOX(box), grid, FALSE, FALSE, 0);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(moved), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
    g_timeout_add(500, report, nullptr);
    gtk_main();
    return 0;
}
