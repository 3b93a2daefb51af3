#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolva::platform {

namespace {

// A slow or huge owner must not hold the main thread: the whole save gets this long and this much.
constexpr std::chrono::milliseconds kSnapshotTime{500};
constexpr std::size_t kSnapshotBytes = 32u << 20;

// Targets that describe the selection rather than hold its content.
bool is_meta_target(const std::string &target) {
    static const std::set<std::string> meta{"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS"};
    return meta.contains(target);
}

// One answer awaited from the clipboard's owner. A late answer after the wait gave up lands in a
// holder the callback still owns a reference to.
template <class T> struct Pending {
    bool done = false;
    T value{};
};

// Iterates the main context until `pending` is answered or the deadline passes.
template <class T> bool wait_answer(const std::shared_ptr<Pending<T>> &pending, std::chrono::steady_clock::time_point until) {
    while (!pending->done) {
        if (std::chrono::steady_clock::now() >= until) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!pending->done) g_usleep(1000);
    }
    return true;
}

std::vector<std::string> request_targets(GtkClipboard *clipboard, std::chrono::steady_clock::time_point until) {
    auto pending = std::make_shared<Pending<std::vector<std::string>>>();
    gtk_clipboard_request_targets(
        clipboard,
        [](GtkClipboard *, GdkAtom *atoms, gint count, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending<std::vector<std::string>>>> held(
                static_cast<std::shared_ptr<Pending<std::vector<std::string>>> *>(data));
            for (gint i = 0; atoms && i < count; ++i) {
                gchar *name = gdk_atom_name(atoms[i]);
                (*held)->value.emplace_back(name);
                g_free(name);
            }
            (*held)->done = true;
        },
        new std::shared_ptr<Pending<std::vector<std::string>>>(pending));
    if (!wait_answer(pending, until)) return {};
    return pending->value;
}

std::optional<std::string> request_contents(GtkClipboard *clipboard, const std::string &target,
                                            std::chrono::steady_clock::time_point until) {
    using Answer = std::optional<std::string>;
    auto pending = std::make_shared<Pending<Answer>>();
    gtk_clipboard_request_contents(
        clipboard, gdk_atom_intern(target.c_str(), FALSE),
        [](GtkClipboard *, GtkSelectionData *selection, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending<Answer>>> held(static_cast<std::shared_ptr<Pending<Answer>> *>(data));
            const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
            if (length >= 0) {
                const guchar *bytes = gtk_selection_data_get_data(selection);
                (*held)->value = std::string(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
            }
            (*held)->done = true;
        },
        new std::shared_ptr<Pending<Answer>>(pending));
    if (!wait_answer(pending, until)) return std::nullopt;
    return pending->value;
}

class GtkSelectionClipboard;

// What the program serves while it owns the clipboard; freed when it stops owning it.
struct Served {
    GtkSelectionClipboard *owner;
    ClipboardSnapshot content;
    std::string text; // the text targets, when `content` is empty
};

class GtkSelectionClipboard final : public Clipboard {
public:
    // GTK may drop what is served after this object is gone (at the program's end).
    ~GtkSelectionClipboard() override {
        if (serving_) serving_->owner = nullptr;
    }

    std::expected<void, std::string> write_text(const std::string &text) override {
        auto clipboard = selection();
        if (!clipboard) return std::unexpected(clipboard.error());
        gtk_clipboard_set_text(*clipboard, text.data(), static_cast<gint>(text.size()));
        // Hands the text to a clipboard manager, so it outlives the program when one runs.
        gtk_clipboard_store(*clipboard);
        ++changes_;
        return {};
    }

    ClipboardSnapshot snapshot() override {
        auto clipboard = selection();
        if (!clipboard) return {};
        const auto until = std::chrono::steady_clock::now() + kSnapshotTime;
        ClipboardSnapshot saved;
        std::size_t bytes = 0;
        for (const auto &target : request_targets(*clipboard, until)) {
            if (is_meta_target(target)) continue;
            auto data = request_contents(*clipboard, target, until);
            if (!data) continue;
            bytes += data->size();
            if (bytes > kSnapshotBytes) break;
            saved.push_back({target, std::move(*data)});
        }
        return saved;
    }

    std::expected<std::uint64_t, std::string> write_transient_text(const std::string &text) override {
        auto clipboard = selection();
        if (!clipboard) return std::unexpected(clipboard.error());
        static const char *kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};
        std::vector<GtkTargetEntry> entries;
        for (const char *target : kTextTargets) entries.push_back({const_cast<gchar *>(target), 0, 0});
        entries.push_back({const_cast<gchar *>(kTransientTarget), 0, 1});
        if (!serve(*clipboard, entries, new Served{this, {}, text}))
            return std::unexpected(std::string("the clipboard could not be taken"));
        return changes_;
    }

    std::uint64_t change_count() override { return changes_; }

    bool restore(const ClipboardSnapshot &saved) override {
        auto clipboard = selection();
        if (!clipboard) return false;
        if (saved.empty()) {
            gtk_clipboard_clear(*clipboard);
            return true;
        }
        std::vector<GtkTargetEntry> entries;
        for (std::size_t i = 0; i < saved.size(); ++i)
            entries.push_back({const_cast<gchar *>(saved[i].target.c_str()), 0, static_cast<guint>(i)});
        // The entries point into `saved`, which GTK copies before this returns.
        return serve(*clipboard, entries, new Served{this, saved, {}});
    }

private:
    static std::expected<GtkClipboard *, std::string> selection() {
        GdkDisplay *display = gdk_display_get_default();
        if (!display) return std::unexpected(std::string("no display"));
        GtkClipboard *clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return std::unexpected(std::string("no clipboard"));
        return clipboard;
    }

    bool serve(GtkClipboard *clipboard, const std::vector<GtkTargetEntry> &entries, Served *served) {
        const bool taken = gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()),
                                                       &GtkSelectionClipboard::answer, &GtkSelectionClipboard::lost, served);
        if (!taken) {
            delete served;
            return false;
        }
        serving_ = served;
        ++changes_;
        return true;
    }

    static void answer(GtkClipboard *, GtkSelectionData *selection, guint info, gpointer data) {
        auto *served = static_cast<Served *>(data);
        if (served->content.empty()) {
            if (info == 1) {
                gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                       reinterpret_cast<const guchar *>(""), 0);
                return;
            }
            gtk_selection_data_set_text(selection, served->text.data(), static_cast<gint>(served->text.size()));
            return;
        }
        if (info >= served->content.size()) return;
        const auto &target = served->content[info];
        gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                               reinterpret_cast<const guchar *>(target.data.data()), static_cast<gint>(target.data.size()));
    }

    // Another client took the clipboard, or the program replaced or cleared its own content.
    static void lost(GtkClipboard *, gpointer data) {
        auto *served = static_cast<Served *>(data);
        if (GtkSelectionClipboard *owner = served->owner) {
            ++owner->changes_;
            if (owner->serving_ == served) owner->serving_ = nullptr;
        }
        delete served;
    }

    // Read and changed on the main thread only.
    std::uint64_t changes_ = 0;
    Served *serving_ = nullptr;
};

} // namespace

std::unique_ptr<Clipboard> make_gtk_clipboard() { return std::make_unique<GtkSelectionClipboard>(); }

} // namespace tolva::platform
