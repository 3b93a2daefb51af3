// A GTK window with one text view, for tests that type into a focused app:
//   --report FILE   the view's text is written to FILE (whole, through a temporary name) at start
//                   and after every change
//   --offer TEXT    the program takes the CLIPBOARD selection and offers TEXT as UTF8_STRING
//   --image FILE    with --offer: also offers FILE's bytes as image/png
//   --read TARGET   no window: reads the CLIPBOARD as TARGET into the --report file and ends (exit
//                   status 2 and no file when the clipboard gives nothing)
// The window's class is "TolvaTestWindow".
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> options;
std::string offered_text, offered_image;

void report(const std::string &text) {
    if (!options.count("--report")) return;
    const std::string path = options["--report"];
    {
        std::ofstream out(path + ".tmp", std::ios::binary);
        out << text;
    }
    std::filesystem::rename(path + ".tmp", path);
}

void on_changed(GtkTextBuffer *buffer, gpointer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar *text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    report(text);
    g_free(text);
}

void serve(GtkClipboard *, GtkSelectionData *selection, guint info, gpointer) {
    const std::string &data = info == 0 ? offered_text : offered_image;
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar *>(data.data()), static_cast<gint>(data.size()));
}

void offer() {
    std::vector<GtkTargetEntry> targets{{const_cast<gchar *>("UTF8_STRING"), 0, 0}};
    if (options.count("--image")) {
        std::ifstream in(options["--image"], std::ios::binary);
        offered_image.assign(std::istreambuf_iterator<char>(in), {});
        targets.push_back({const_cast<gchar *>("image/png"), 0, 1});
    }
    offered_text = options["--offer"];
    gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets.data(),
                                static_cast<guint>(targets.size()), serve, nullptr, nullptr);
}

void read_clipboard() {
    gtk_clipboard_request_contents(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(options["--read"].c_str(), FALSE),
        [](GtkClipboard *, GtkSelectionData *selection, gpointer) {
            const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
            if (length < 0) exit(2);
            GdkAtom *atoms = nullptr;
            gint count = 0;
            if (gtk_selection_data_get_targets(selection, &atoms, &count)) {
                // Target lists come as atoms: their names, one a line.
                std::string names;
                for (gint i = 0; i < count; ++i) {
                    gchar *name = gdk_atom_name(atoms[i]);
                    names += std::string(name) + "\n";
                    g_free(name);
                }
                g_free(atoms);
                report(names);
                exit(0);
            }
            report(std::string(reinterpret_cast<const char *>(gtk_selection_data_get_data(selection)),
                               static_cast<std::size_t>(length)));
            exit(0);
        },
        nullptr);
    gtk_main();
}

} // namespace

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    gdk_set_program_class("TolvaTestWindow");
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    if (options.count("--read")) {
        read_clipboard();
        return 0;
    }

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tolva test window");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    GtkWidget *view = gtk_text_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    if (options.count("--offer")) offer();
    report("");
    gtk_main();
    return 0;
}
