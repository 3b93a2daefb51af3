// The context-file chooser: GTK's file chooser in this process on Xvfb under metacity, driven
// through its own widgets, and the one-shot reply around it.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "temp_dir.h"
#include "gtk_display.h"
#include "virtual_display.h"
#include "jam/context_file_picker.h"

// Last: Xlib's macros would break the program's own headers; its Status would break the channel's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
constexpr auto kItem = Receiver<Paths>::Status::Item;
constexpr auto kClosed = Receiver<Paths>::Status::Closed;

// Shares one GTK display across the suite and gives each test its own folder and reply channel. A
// test opens the chooser with open_picker, marks files with select, clicks through press and
// collects the result with answer. The chooser runs on this same thread, so it only gets on with
// its work while pump_until is waiting.
class PickerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before GTK starts, as GSettings chooses its backend once, on first use.
        setenv("GSETTINGS_BACKEND", "memory", 1); // the chooser keeps its settings to itself
        gtk_ = new GtkDisplay(800, 600);
    }
    static void TearDownTestSuite() {
        delete gtk_;
    }
    void SetUp() override {
        if (!gtk_->ok()) GTEST_SKIP() << "no display for GTK here";
        for (const char *name : {"a.txt", "b.txt"}) std::ofstream(dir.path() / name) << name;
        fs::create_directory(dir.path() / "folder");
        // With this link the folder has four entries, the number of rows select waits for.
        fs::create_symlink(dir.path() / "a.txt", dir.path() / "link.txt");
        // The sending half goes into the reply and the receiving half stays here for answer to
        // read.
        auto [tx, rx] = make_channel<Paths>();
        reply = std::make_shared<PickReply>(std::move(tx));
        answers = std::move(rx);
    }
    // A test that failed halfway can leave its chooser open, and dialog would then find it in the
    // next test.
    void TearDown() override {
        if (GtkFileChooserDialog *d = dialog()) gtk_widget_destroy(GTK_WIDGET(d));
    }

    // The visible file chooser, or null when there is none. Only the list is freed: GTK holds the
    // references to the windows in it.
    static GtkFileChooserDialog *dialog() {
        GtkFileChooserDialog *found = nullptr;
        GList *windows = gtk_window_list_toplevels();
        for (GList *it = windows; it; it = it->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
                found = GTK_FILE_CHOOSER_DIALOG(it->data);
        g_list_free(windows);
        return found;
    }

    // Selects `names` of the scratch folder in the open chooser's file list, as clicks with Ctrl held
    // would; the chooser's own order of them.
    Paths select(const std::vector<std::string> &names) {
        GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog());
        gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
        GtkTreeView *list = nullptr;
        gint file_column = -1;
        // The folder loads asynchronously and the view's model can be replaced meanwhile, so the
        // list, its model and the column are looked up afresh every round. Resetting the column to
        // -1 keeps a number found in an earlier model from being used with a later one.
        EXPECT_TRUE(pump_until([&] {
            list = file_list(GTK_WIDGET(chooser));
            GtkTreeModel *model = list ? gtk_tree_view_get_model(list) : nullptr;
            file_column = -1;
            for (gint c = 0; model && c < gtk_tree_model_get_n_columns(model); ++c)
                if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) file_column = c;
            return file_column >= 0 && gtk_tree_model_iter_n_children(model, nullptr) >= 4;
        })) << "the chooser did not list the folder";
        // The expectation above does not stop the function, and reading column -1 below would be
        // invalid.
        if (file_column < 0) return {};
        GtkTreeModel *model = gtk_tree_view_get_model(list);
        GtkTreeSelection *selection = gtk_tree_view_get_selection(list);
        gtk_tree_selection_unselect_all(selection);
        GtkTreeIter iter;
        for (bool more = gtk_tree_model_get_iter_first(model, &iter); more; more = gtk_tree_model_iter_next(model, &iter)) {
            GFile *file = nullptr;
            // Hands out a new reference to the file, which the unref at the end of the round gives
            // back; a row without a file has none to release.
            gtk_tree_model_get(model, &iter, file_column, &file, -1);
            if (!file) continue;
            char *path = g_file_get_path(file);
            const std::string base = path ? fs::path(path).filename().string() : "";
            if (std::find(names.begin(), names.end(), base) != names.end()) gtk_tree_selection_select_iter(selection, &iter);
            g_free(path);
            g_object_unref(file);
        }
        Paths selected;
        // Asks the chooser rather than the tree for the outcome, so the result has the paths and
        // the order it will answer with. The list and its strings both belong to the caller.
        GSList *files = gtk_file_chooser_get_filenames(chooser);
        for (GSList *it = files; it; it = it->next) selected.emplace_back(static_cast<char *>(it->data));
        g_slist_free_full(files, g_free);
        EXPECT_EQ(selected.size(), names.size()) << "the chooser did not select them all";
        return selected;
    }

    // The chooser's list of files: the tree view whose model has a column of files.
    static GtkTreeView *file_list(GtkWidget *widget) {
        // A tree view without a file column is not the one wanted; the search then goes on into
        // its children like any other container's.
        if (GTK_IS_TREE_VIEW(widget)) {
            GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(widget));
            for (gint c = 0; model && c < gtk_tree_model_get_n_columns(model); ++c)
                if (gtk_tree_model_get_column_type(model, c) == G_TYPE_FILE) return GTK_TREE_VIEW(widget);
        }
        if (!GTK_IS_CONTAINER(widget)) return nullptr;
        GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
        GtkTreeView *found = nullptr;
        // Depth first, ending at the first match. The children stay owned by their container, so
        // only the list is freed.
        for (GList *it = children; it && !found; it = it->next) found = file_list(GTK_WIDGET(it->data));
        g_list_free(children);
        return found;
    }

    // A failed assertion here leaves only this method, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well.
    void press(int response) {
        GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog()), response);
        ASSERT_NE(button, nullptr);
        gtk_button_clicked(GTK_BUTTON(button));
    }

    // No value means that no answer came before pump_until gave up; an empty list is a real
    // answer, the one a cancel gives.
    std::optional<Paths> answer() {
        std::optional<Paths> got;
        pump_until([&] {
            Paths paths;
            if (answers.try_recv(paths) == kItem) got = std::move(paths);
            return got.has_value();
        });
        return got;
    }

    void open_picker(bool from_island) {
        pick_context_files(picker, reply, from_island);
        ASSERT_TRUE(pump_until([] { return dialog() != nullptr; }));
    }

    static GtkDisplay *gtk_;
    TempDir dir;
    std::shared_ptr<platform::FilePicker> picker = platform::make_gtk_file_picker();
    std::shared_ptr<PickReply> reply;
    Receiver<Paths> answers;
};
GtkDisplay *PickerTest::gtk_ = nullptr;

TEST_F(PickerTest, TitledForJamAndAnswersTwoFilesAndAFolderInOrder) {
    ASSERT_NO_FATAL_FAILURE(open_picker(false));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog())), "Add context for Jam");
    GtkWidget *attach = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog()), 1);
    ASSERT_NE(attach, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(attach)), "Attach");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog())));

    // The chooser decides the order, not the order of these names, so the answer is compared with
    // what select read back. The sorted copy then checks that the three expected paths are in it.
    const Paths chosen = select({"a.txt", "folder", "b.txt"});
    ASSERT_NO_FATAL_FAILURE(press(1));
    const auto got = answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, chosen);
    Paths sorted = *got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (Paths{dir.path() / "a.txt", dir.path() / "b.txt", dir.path() / "folder"}));
    EXPECT_EQ(dialog(), nullptr) << "the chooser closed";
}

TEST_F(PickerTest, SelectionsAreAnsweredAsTheyAre) {
    struct Case {
        const char *name;
        std::vector<std::string> pick;
        Paths expected;
    };
    const Case cases[] = {
        // GTK's open mode would step into the folder rather than answer it.
        {"a lone folder", {"folder"}, {dir.path() / "folder"}},
        {"a link, not its target", {"link.txt"}, {dir.path() / "link.txt"}},
    };
    for (const auto &c : cases) {
        // A PickReply sends only once, so every case needs a new channel; with the one from SetUp
        // the second case would get no answer.
        auto [tx, rx] = make_channel<Paths>();
        reply = std::make_shared<PickReply>(std::move(tx));
        answers = std::move(rx);
        ASSERT_NO_FATAL_FAILURE(open_picker(false)) << c.name;
        select(c.pick);
        ASSERT_NO_FATAL_FAILURE(press(1)) << c.name;
        const auto got = answer();
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST_F(PickerTest, CancelFromTheIslandAnswersNothingAndGivesTheFocusBack) {
    // A connection of its own makes this window a separate X client, standing for the application
    // the user was working in.
    Display *dpy = XOpenDisplay(gtk_->display().c_str());
    ASSERT_NE(dpy, nullptr);
    Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 50, 50, 300, 200, 0, 0, 0x808080);
    XStoreName(dpy, other, "working window");
    XMapWindow(dpy, other);
    XSync(dpy, False);
    const auto id = std::to_string(other);
    // The window may not be managed yet when xdotool first asks, so the request is repeated each
    // round and its exit status ignored; only the active window counts.
    ASSERT_TRUE(pump_until([&] {
        (void)run_process("/usr/bin/xdotool", {"windowactivate", id}, "", {{"DISPLAY", gtk_->display()}}, 10);
        return picker->active_window() == std::optional<std::uint64_t>(other);
    }));

    ASSERT_NO_FATAL_FAILURE(open_picker(true));
    // The focus must be seen to leave first, or the last check could pass without it ever having
    // moved.
    ASSERT_TRUE(pump_until([&] { return picker->active_window() != std::optional<std::uint64_t>(other); }))
        << "the chooser came to the front";
    ASSERT_NO_FATAL_FAILURE(press(GTK_RESPONSE_CANCEL));
    const auto got = answer();
    ASSERT_TRUE(got);
    // Cancelling still answers, with an empty list, so whoever waits is not left hanging.
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(pump_until([&] { return picker->active_window() == std::optional<std::uint64_t>(other); }))
        << "the working window has the focus again";
    XDestroyWindow(dpy, other);
    XCloseDisplay(dpy);
}

TEST_F(PickerTest, OffTheMainThreadAnswersEmptyWithoutAChooser) {
    // Joining first means the answer must already be in the channel, so one try_recv without
    // pumping is enough.
    std::thread([&] { pick_context_files(picker, reply, true); }).join();
    // Starts non-empty so that the check below shows it was really overwritten.
    Paths paths{"x"};
    ASSERT_EQ(answers.try_recv(paths), kItem);
    EXPECT_TRUE(paths.empty());
    // A chooser queued for the main loop would only show up once that loop is pumped, so this
    // comes before looking for one.
    pump_until([] { return true; });
    EXPECT_EQ(dialog(), nullptr);
}

TEST(PickReplyTest, OnlyTheFirstAnswerIsSentAndAGoneWaiterIsNoFault) {
    auto [tx, rx] = make_channel<Paths>();
    PickReply reply(std::move(tx));
    reply.answer({"/first"});
    reply.answer({"/second"});
    Paths got;
    ASSERT_EQ(rx.try_recv(got), kItem);
    EXPECT_EQ(got, Paths{"/first"});
    // Closed rather than merely empty: the second answer was not queued, and a waiting receiver
    // learns that nothing more will come.
    EXPECT_EQ(rx.try_recv(got), kClosed) << "the sender went with the first answer";

    auto [tx2, rx2] = make_channel<Paths>();
    PickReply orphan(std::move(tx2));
    { auto gone = std::move(rx2); }
    // The receiver was destroyed at the end of the block above; the test passes if answering into
    // the closed channel simply returns.
    orphan.answer({"/dropped"});
}

} // namespace
} // namespace tolva::test
