/*
 * Holds the long-lived side of dictation: the options, the key, the recent texts, the model's
 * state and the view the pages read. prepare_dictation loads the history, builds the Dictator,
 * takes the key and starts the key loop. From then on the grabbed or watched key sends presses and
 * releases into a channel that the loop reads. Changes to the key or the model end in
 * refresh_dictation_view, which rebuilds the view from the settings, the disk and the permissions
 * and publishes it only when something differs. The options, history, model status, chord and
 * watcher each have their own lock, since calls can come from several threads.
 */
#include "dictation/dictator.h"

#include <algorithm>
#include <system_error>

#include "base/app.h"
#include "speech/speech_log.h"
#include "state/controller.h"
#include "base/log.h"
#include "state/settings.h"
#include "dictation/takt.h"
#include "base/config.h"
#include "platform/permissions.h"
#include "shortcuts/shortcuts.h"

namespace tolva {

namespace {

constexpr std::string_view kNoKeyboardAccess = "Tolva can't reach the keyboard in this session.";

// The settings ask for the in-process Parakeet engine (read fresh on every call).
bool parakeet_chosen(App &app) {
    Settings settings = settings_deserialize(app);
    return settings.dictation_engine && parse_engine_kind(*settings.dictation_engine) == EngineKind::Parakeet;
}

} // namespace

// `this->` matters in this list: the data_dir and worker_path parameters have been moved from by
// the time the members are used. models_dir and `speech` are built from those members, so the
// members must be declared before them.
Dictator::Dictator(App &app, std::shared_ptr<Controller> ctl, std::filesystem::path data_dir,
                   std::optional<std::filesystem::path> worker_path, RecentList history, DictationOptions options,
                   Sender<DictationKeyEvent> keys, DictationParts parts)
    : app(app), ctl(std::move(ctl)), data_dir(std::move(data_dir)), models_dir(this->data_dir / "models"),
      worker_path(std::move(worker_path)), history(std::move(history)), options(options), keys(std::move(keys)),
      speech(models_dir, this->worker_path, [&app] { return parakeet_chosen(app); }, app.clock()),
      parts(std::move(parts)) {}

// Removes the selected model's folder; no download is started here. The returned text is the
// reason for a refusal or a failure, and none means the folder is gone.
std::optional<std::string> Dictator::delete_or_redownload_model() {
    switch (ctl->activity()) {
    case Activity::Meeting:
        return "Finish recording the meeting first.";
    case Activity::Dictating:
        return "Finish dictating first.";
    default:
        break;
    }
    if (download.busy()) return "A download is running.";
    // The worker is stopped before its folder goes.
    unload_model();
    if (auto failed = remove_model(models_dir, selected_model_spec(speech))) return failed;
    // Needed although the refresh follows: the refresh lets a Failed state stand while the model
    // is missing, so an old failure message would survive the deletion without this publish.
    ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::missing(); });
    refresh_dictation_view();
    return std::nullopt;
}

// Offers a shortcut past the download: copies the Parakeet model from Takt's folder when it is
// complete there. Returns without a word when the Cohere engine is in use, Takt's folder is not
// found, the model is already installed, or a copy or download is running.
void Dictator::use_takt_model() {
    if (uses_cohere_engine(speech)) return;
    const auto takt_dir = takt_dir_beside(app.paths().data_dir);
    if (!takt_dir) return;
    const auto source = *takt_dir / "models" / ModelSpec::parakeet_v3().folder;
    if (!is_parakeet_model_complete(source)) return;
    const ModelSpec &model = selected_model_spec(speech);
    {
        std::lock_guard lock(model_status_lock);
        // Test and mark happen under one lock, so two calls at once cannot both start a copy into
        // the same temporary folder.
        if (model_status == "copying" || is_model_installed(models_dir, model) || download.busy()) return;
        model_status = "copying";
    }
    set_model_copying_status(*ctl);
    // The task holds the Dictator strongly until the copy is over. The spec is captured by
    // reference, so selected_model_spec must return an object that outlives the task.
    app.tasks().spawn([self = shared_from_this(), &model, source] { copy_takt_model(model, source, *self); });
}

void set_model_copying_status(Controller &ctl) {
    ctl.publish([](Snapshot &s) { s.dictation.takt_model = "copying"; });
}

// Copies into a temporary folder, checks the copy, and only then removes the target and renames
// the copy into its place. A copy that breaks off or is incomplete therefore leaves an installed
// model untouched.
void copy_takt_model(const ModelSpec &model, const std::filesystem::path &source, Dictator &dictator) {
    namespace fs = std::filesystem;
    const auto &models_dir = dictator.models_dir;
    const auto tmp = importing_folder(models_dir, model);
    std::error_code ignored;
    // What an earlier, interrupted copy left behind must not mix with the new files. A failure
    // here is ignored, since the completeness check comes later.
    fs::remove_all(tmp, ignored);
    auto &clock = dictator.app.clock();
    const auto started = clock.monotonic_ms();
    auto failure = [&]() -> std::optional<std::string> {
        std::error_code ec;
        fs::create_directories(tmp.parent_path(), ec);
        if (ec) return tmp.parent_path().string() + ": " + ec.message();
        // No folder clone on Linux: always a copy.
        if (auto failed = copy_model_folder(source, tmp)) return failed;
        if (!is_parakeet_model_complete(tmp)) return std::string("the copy is incomplete");
        const auto target = model_folder(models_dir, model);
        // The old target goes first because a rename onto a folder that still has files in it
        // fails.
        fs::remove_all(target, ec);
        if (ec) return target.string() + ": " + ec.message();
        fs::rename(tmp, target, ec);
        if (ec) return target.string() + ": " + ec.message();
        clean_model_leftovers(models_dir, model);
        return std::nullopt;
    }();
    if (failure) {
        log_target(kDictateTarget)->warn("[tolva/dictate] could not use Takt's model: {}", *failure);
        fs::remove_all(tmp, ignored);
        // This lock ends with its block, before the refresh below takes the same one.
        std::lock_guard lock(dictator.model_status_lock);
        dictator.model_status = "failed";
    } else {
        log_target(kDictateTarget)
            ->info("[tolva/dictate] speech model taken from Takt in {} ms (copied)", clock.monotonic_ms() - started);
        {
            std::lock_guard lock(dictator.model_status_lock);
            // The status is cleared before the refresh, which leaves the model's state alone while
            // it reads "copying".
            dictator.model_status.reset();
        }
        dictator.ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::ready(); });
    }
    dictator.refresh_dictation_view();
}

// The parameters come as toggle, sounds, copy, but DictationOptions is filled as toggle, copy,
// sounds. With three bools a swapped pair still compiles, so keep an eye on the order on both
// sides.
void Dictator::set_options(bool toggle_mode, bool sounds, bool copy_output) {
    std::lock_guard lock(options_lock);
    options = DictationOptions{toggle_mode, copy_output, sounds};
}

void Dictator::set_recent_limit(std::uint32_t keep) {
    std::lock_guard lock(history_lock);
    // The qualifier picks the free function; without it the name would find this member, which
    // takes no list.
    tolva::set_recent_limit(history, keep);
}

// Returns a copy made under the lock, so the text stays valid when the list changes afterwards.
// With 3 items, index 3 gives none.
std::optional<std::string> Dictator::recent_text(std::size_t index) {
    std::lock_guard lock(history_lock);
    if (index >= history.items.size()) return std::nullopt;
    return history.items[index].text;
}

void Dictator::clear_recent() {
    std::lock_guard lock(history_lock);
    tolva::clear_recent(history);
}

// Reads the settings again, lets go of the old key, then takes the new one. Releasing first
// matters when the same chord is taken again, which could otherwise collide with its own grab.
void Dictator::apply_dictation_key() {
    Settings settings = settings_deserialize(app);
    const bool toggle = is_toggle_mode(settings.dictate_mode);
    set_options(toggle, settings.dictation_sounds, is_copy_output(settings.dictation_paste));
    const DictateKey kind = effective_dictate_key(settings);
    const auto chord_text = valid_dictate_chord(settings);
    const std::string label = key_kind_label(kind, chord_text);
    {
        std::lock_guard lock(chord_lock);
        if (chord) {
            if (auto hotkeys = app.state<Hotkeys>()) (void)hotkeys->release(*chord);
            chord.reset();
        }
    }
    {
        std::lock_guard lock(watcher_lock);
        watcher.reset();
    }
    // The old key's error and flags are cleared before the new key is tried, so an error shown
    // afterwards belongs to the new one. The refresh at the end works out needs_input_monitoring
    // again.
    ctl->publish([&](Snapshot &s) {
        s.dictation.label = label;
        s.dictation.mode = toggle ? "toggle" : "hold";
        s.dictation.shortcut_error.reset();
        s.dictation.needs_input_monitoring = false;
        s.dictation.hands_free = false;
        s.dictation.key_chords = false;
        s.hotkey.label = record_shortcut_label();
    });
    if (auto failed = take_dictation_key(kind, chord_text, label))
        ctl->publish([&](Snapshot &s) { s.dictation.shortcut_error = *failed; });
    refresh_dictation_view();
}

// Returns none when the key was taken, or the text to show as the shortcut error. Chords are
// grabbed through Hotkeys; the remaining kinds are watched through the KeyWatcher.
std::optional<std::string> Dictator::take_dictation_key(DictateKey kind, const std::optional<std::string> &chord_text,
                                                        const std::string &label) {
    // The key's presses and releases go to the key loop, except while the program types its own text.
    platform::ShortcutHandler forward = [weak = weak_from_this()](platform::ShortcutState state) {
        auto self = weak.lock();
        // The program's own paste sends key events too; forwarding those could start or stop a
        // session by itself.
        if (!self || self->own_paste_in_flight.load()) return;
        (void)self->keys.try_send(state == platform::ShortcutState::pressed ? DictationKeyEvent::Pressed
                                                                           : DictationKeyEvent::Released);
    };
    auto log = log_target(kDictateTarget);
    if (kind == DictateKey::OptionSpace || kind == DictateKey::Chord) {
        // Alt+Space is grabbed like a chord, so the press does not also reach the focused app.
        const std::string shortcut = kind == DictateKey::Chord && chord_text ? *chord_text : "Alt+Space";
        auto hotkeys = app.state<Hotkeys>();
        if (!hotkeys) return std::string(kNoKeyboardAccess);
        // Held while the grab is made, so that `chord` names what is really grabbed when
        // apply_dictation_key comes to release it.
        std::lock_guard lock(chord_lock);
        if (auto taken = hotkeys->take(shortcut, std::move(forward)); !taken) {
            log->warn("[tolva/dictate] the dictation key {} cannot be used: {}", label, taken.error());
            return label + " is taken by another app or the window manager.";
        }
        chord = shortcut;
        return std::nullopt;
    }
    auto key_watcher = app.state<platform::KeyWatcher>();
    if (!key_watcher) return std::string(kNoKeyboardAccess);
    // Only Fn has a case of its own here; what else reaches this line is watched as the right Alt
    // key.
    const auto key = kind == DictateKey::Fn ? platform::WatchedKey::fn : platform::WatchedKey::right_alt;
    std::lock_guard lock(watcher_lock);
    auto watch = key_watcher->watch(key, std::move(forward));
    if (!watch) {
        log->warn("[tolva/dictate] the dictation key {} cannot be watched: {}", label, watch.error().detail);
        // Each reason has to return from this switch, because the line after the block reads the
        // watch's value. A new reason needs its own text here.
        switch (watch.error().reason) {
        case platform::KeyWatchError::Reason::no_display: return std::string(kNoKeyboardAccess);
        case platform::KeyWatchError::Reason::no_xinput2: return label + " can't be watched: the display has no XInput2.";
        case platform::KeyWatchError::Reason::no_keycode: return "This keyboard doesn't send " + label + " to Tolva.";
        }
    }
    watcher = std::move(*watch);
    return std::nullopt;
}

void Dictator::cancel_dictation() { tolva::cancel_dictation(*this); }

void Dictator::refresh_dictation_view() { tolva::refresh_dictation_view(*this); }

// Flips nothing itself: it registers the shortcuts again for the App.
void Dictator::toggle_shortcut_switch() { reregister_shortcuts(app); }

// Without a Permissions object the answer is false, the same as a refused permission.
bool Dictator::listen_event_access() {
    auto permissions = app.state<platform::Permissions>();
    return permissions && permissions->listen_events();
}

// The task captures the App and the flag, not the Dictator, so it does not depend on the Dictator
// still being there when the main thread gets to it.
void Dictator::request_input_monitoring(bool asked_before) {
    // Not waited for; a main thread that cannot take it is ignored.
    (void)app.shell().run_on_main([&app = app, asked_before] {
        if (auto permissions = app.state<platform::Permissions>())
            (void)platform::request_input_monitoring(*permissions, asked_before);
    });
}

// Looks right beside the program's own file. None also covers a path that cannot be read, and the
// settings view then reports the Cohere engine as not available.
std::optional<std::filesystem::path> find_speech_worker(const std::optional<std::filesystem::path> &executable) {
    if (!executable) return std::nullopt;
    auto worker = executable->parent_path() / "tolva-stt-worker";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(worker, ec)) return std::nullopt;
    return worker;
}

// Two missing texts are equal, and a missing one differs from a present one even when that is
// empty.
bool optional_text_differs(const std::optional<std::string> &a, const std::optional<std::string> &b) {
    if (a.has_value() != b.has_value()) return true;
    return a && *a != *b;
}

namespace {

// What the pages show of a copy of Takt's model: it runs, it failed, or nothing to say.
std::string takt_model_text(const std::optional<std::string> &model_status) {
    if (model_status == "copying" || model_status == "failed") return *model_status;
    return "none";
}

// The pages list the newest few; `dictation_copy` takes the same positions.
constexpr std::size_t kRecentShown = 5;

// Everything in the folder, as the settings window shows the model's size.
std::uint64_t folder_bytes(const std::filesystem::path &folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            auto size = it->file_size(size_ec);
            if (!size_ec) total += size;
        }
    }
    return total;
}

// The dictation view's values that the rebuild owns, before they meet the Snapshot.
struct DictationViewValues {
    std::string label;
    std::vector<RecentDictation> recent;
    std::string mode;
    std::string takt_model;
    std::string fn_key_action;
    std::optional<ModelState> model; // none: a running job keeps what it published
    std::uint64_t model_mb = 0;
    bool accessibility = false;
    bool accessibility_asked = false;
    bool needs_input_monitoring = false;
    bool input_monitoring_asked = false;
};

// Compares each value the rebuild writes into the DictationView; the state comes in as `model`,
// since it may be the kept one instead of v.model. A field added to the rebuild must be added here
// too, or a change in it alone would not be published.
bool view_unchanged(const DictationView &d, const DictationViewValues &v, const ModelState &model) {
    return d.accessibility == v.accessibility && d.accessibility_asked == v.accessibility_asked && d.model == model &&
           d.model_mb == v.model_mb && d.recent == v.recent && d.label == v.label && d.mode == v.mode &&
           d.needs_input_monitoring == v.needs_input_monitoring && d.fn_key_action == v.fn_key_action &&
           d.input_monitoring_asked == v.input_monitoring_asked && d.takt_model == v.takt_model;
}

} // namespace

std::vector<RecentDictation> recent_view_items(Dictator &dictator) {
    std::lock_guard lock(dictator.history_lock);
    const auto &items = dictator.history.items;
    // Copies from the front, and the min keeps the end iterator inside the list: 8 items give 5, 3
    // items give 3.
    return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), kRecentShown))};
}

// Collects the facts first, then compares and writes them inside one publish. It can be called at
// any change without tracking what changed, because an equal view publishes nothing.
void refresh_dictation_view(Dictator &dictator) {
    auto permissions = dictator.app.state<platform::Permissions>();
    const bool trusted = permissions && permissions->accessibility();
    const Settings settings = settings_deserialize(dictator.app);

    const bool cohere = uses_cohere_engine(dictator.speech);
    const ModelSpec &model = selected_model_spec(dictator.speech);
    const bool installed = is_model_installed(dictator.models_dir, model);

    DictationViewValues v;
    std::optional<std::string> model_status;
    {
        std::lock_guard lock(dictator.model_status_lock);
        // Copied under the lock, so the model's state and the text about Takt's model below rest
        // on the same status.
        model_status = dictator.model_status;
    }
    // A download or a copy publishes its own progress; the rebuild leaves it alone meanwhile.
    if (!dictator.download.busy() && model_status != "copying")
        v.model = installed ? ModelState::ready() : ModelState::missing();
    v.recent = recent_view_items(dictator);
    const DictateKey kind = effective_dictate_key(settings);
    const auto chord = valid_dictate_chord(settings);
    const bool listen_events = permissions && permissions->listen_events();

    // Linux keeps no preference for what the Fn key does, and mostly never sees the key at all.
    v.fn_key_action = "nothing";
    v.label = key_kind_label(kind, chord);
    v.mode = is_toggle_mode(settings.dictate_mode) ? "toggle" : "hold";
    v.takt_model = takt_model_text(model_status);
    v.model_mb = model.size_mb;
    v.accessibility = trusted;
    v.accessibility_asked = settings.accessibility_asked;
    // Only the two watched keys need to listen to events; a grabbed chord or Alt+Space works
    // without that permission.
    v.needs_input_monitoring = !listen_events && (kind == DictateKey::RightOption || kind == DictateKey::Fn);
    v.input_monitoring_asked = settings.input_monitoring_asked;

    SettingsView view;
    view.key = std::string(dictate_key_name(kind));
    view.chord = chord;
    if (chord) view.chord_label = format_shortcut(*chord);
    view.mode = v.mode;
    view.language = dictation_language(settings);
    view.custom_words = settings.dictation_custom_words;
    view.paste = is_copy_output(settings.dictation_paste) ? "copy" : "paste";
    view.sounds = settings.dictation_sounds;
    view.smart_polish = settings.dictation_smart_polish;
    view.meetings_enabled = settings.meetings_enabled.value_or(false);
    view.jam_enabled = settings.jam_enabled.value_or(false);
    view.keep = static_cast<std::uint32_t>(recent_keep(settings.dictation_keep));
    view.engine = cohere ? "cohere_nano" : "parakeet_v3";
    view.cohere_available = dictator.worker_path.has_value();
    view.model_path = model_folder(dictator.models_dir, model).string();
    // The folder is walked only when the model is installed, so a partial one counts as 0 bytes.
    view.model_bytes = installed ? folder_bytes(model_folder(dictator.models_dir, model)) : 0;
    view.model_attribution = std::string(cohere ? kCohereAttribution : PARAKEET_ATTRIBUTION);
    view.version = std::string(kVersion);
    view.takt_note = settings.takt_import_note;

    dictator.ctl->publish([&](Snapshot &s) {
        // The record shortcut's label belongs to the shortcuts; the rebuild carries it over.
        view.record_label = s.settings.record_label;
        // Starts from what is shown now, which stays in place when v.model is none. Example:
        // Failed with v.model Missing remains Failed, while Failed with v.model Ready becomes
        // Ready.
        ModelState shown = s.dictation.model;
        // A failed state keeps its message until the model is there.
        if (v.model && !(v.model->kind == ModelState::Kind::Missing && shown.kind == ModelState::Kind::Failed))
            shown = *v.model;
        // The settings are compared by their JSON text, which spares a second field-by-field list.
        // Returning false leaves the Snapshot as it was.
        if (view_unchanged(s.dictation, v, shown) && !optional_text_differs(settings_view_json(s.settings),
                                                                            settings_view_json(view)))
            return false;
        auto &d = s.dictation;
        d.label = v.label;
        d.recent = v.recent;
        d.mode = v.mode;
        d.takt_model = v.takt_model;
        d.fn_key_action = v.fn_key_action;
        d.model = shown;
        d.model_mb = v.model_mb;
        d.accessibility = v.accessibility;
        d.accessibility_asked = v.accessibility_asked;
        d.needs_input_monitoring = v.needs_input_monitoring;
        d.input_monitoring_asked = v.input_monitoring_asked;
        s.settings = view;
        return true;
    });
}

// Order counts here: the history is loaded and cut to its limit before the Dictator takes it over,
// and the channel exists before the Dictator because it owns the sender.
std::shared_ptr<Dictator> prepare_dictation(App &app, const std::shared_ptr<Controller> &ctl,
                                            const std::optional<std::filesystem::path> &executable,
                                            DictationParts parts) {
    auto data_dir = app.paths().data_dir.value_or(std::filesystem::temp_directory_path() / "app.tolva.desktop");
    auto worker = find_speech_worker(executable);

    RecentList history = load_recent(data_dir / "dictations.json");
    Settings settings = settings_deserialize(app);
    set_recent_limit(history, recent_keep(settings.dictation_keep));
    DictationOptions options{is_toggle_mode(settings.dictate_mode), is_copy_output(settings.dictation_paste),
                             settings.dictation_sounds};

    auto [sender, receiver] = make_channel<DictationKeyEvent>();
    auto dictator = std::make_shared<Dictator>(app, ctl, data_dir, worker, std::move(history), options, std::move(sender),
                                               std::move(parts));
    // Must come after make_shared: the key's handler is made with weak_from_this, which is empty
    // inside the constructor. Keys pressed before the loop runs wait in the channel.
    dictator->apply_dictation_key();
    // The task holds the Dictator weakly: the channel closes, and the task ends, with the Dictator.
    auto keys = std::make_shared<Receiver<DictationKeyEvent>>(std::move(receiver));
    app.tasks().spawn(
        [weak = std::weak_ptr<Dictator>(dictator), keys] { run_dictation_key_loop(weak, std::move(*keys)); });
    // The hook lives in the App, so it holds the Dictator weakly and does nothing once the
    // Dictator is gone.
    app.hooks.cancel_dictation = [weak = std::weak_ptr<Dictator>(dictator)] {
        if (auto self = weak.lock()) tolva::cancel_dictation(*self);
    };
    app.manage(dictator);
    // The same object is also registered under two interfaces, so other code can ask the App for
    // the settings host or the speech provider without knowing the Dictator.
    app.manage(std::static_pointer_cast<DictationSettingsHost>(dictator));
    app.manage(std::static_pointer_cast<SpeechProvider>(dictator));
    return app.state<Dictator>();
}

} // namespace tolva
