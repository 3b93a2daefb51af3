/*
 * Builds the dictation controller at start-up and keeps the published Snapshot in step with it.
 * The setters change the history and the cached options under separate mutexes without publishing;
 * refresh_dictation_view copies each guarded part out under its lock and publishes the copies
 * afterwards. Taking over Takt's model runs as a task of its own, with model_status carrying its
 * state between the command, the task and the view. Key events come through a channel to a task
 * that holds the Dictator only weakly.
 */
#include "tolva/dictator.h"

#include <system_error>

#include "app/app.h"
#include "dictate_log.h"
#include "state/controller.h"
#include "app/log.h"
#include "state/settings.h"
#include "tolva/dictate/takt.h"

namespace tolva {

namespace {


// The settings ask for the in-process Parakeet engine (read fresh on every call).
bool parakeet_chosen(App &app) {
    // An engine that is not set counts as not chosen; the optional is tested before it is
    // dereferenced.
    Settings settings = settings_deserialize(app);
    return settings.dictation_engine && parse_engine_kind(*settings.dictation_engine) == EngineKind::Parakeet;
}

} // namespace

// The models folder is built from this->data_dir because the parameter of that name has already
// been moved from; this->worker_path is used for the same reason. The engine's callback refers to
// the App itself, so the App must outlive the engine.
Dictator::Dictator(App &app, std::shared_ptr<Controller> ctl, std::filesystem::path data_dir,
                   std::optional<std::filesystem::path> worker_path, RecentList history, DictationOptions options,
                   Sender<DictationKey> keys)
    : app(app), ctl(std::move(ctl)), data_dir(std::move(data_dir)), models_dir(this->data_dir / "models"),
      worker_path(std::move(worker_path)), history(std::move(history)), options(options), keys(std::move(keys)),
      speech(models_dir, this->worker_path, [&app] { return parakeet_chosen(app); }, app.clock()) {}

// A returned text is the reason for refusing or the removal's error; none means the model folder
// was removed.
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
    // On failure the published model state stays as it was, though the worker has already been
    // unloaded.
    if (auto failed = remove_model(models_dir, selected_model_spec(speech))) return failed;
    // The refresh below does not touch the model state, so it is published separately here.
    ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::missing(); });
    refresh_dictation_view();
    return std::nullopt;
}

// Every unmet condition ends the call silently: another engine chosen, no Takt folder, or an
// incomplete model in it.
void Dictator::use_takt_model() {
    if (uses_cohere_engine(speech)) return;
    const auto takt_dir = takt_dir_beside(app.paths().data_dir);
    if (!takt_dir) return;
    const auto source = *takt_dir / "models" / ModelSpec::parakeet_v3().folder;
    if (!is_parakeet_model_complete(source)) return;
    const ModelSpec &spec = selected_model_spec(speech);
    {
        // Test and set happen under one lock, so of two quick calls the second sees "copying" and
        // leaves. A status of "failed" does not block, which allows another try.
        std::lock_guard lock(model_status_lock);
        if (model_status == "copying" || is_model_installed(models_dir, spec) || download.busy()) return;
        model_status = "copying";
    }
    set_model_copying_status(*ctl);
    // The shared pointer keeps the Dictator alive until the copy ends. The source path is copied
    // into the task, but spec is held by reference and must stay valid for as long as the task
    // runs.
    app.tasks().spawn([self = shared_from_this(), &spec, source] { copy_takt_model(spec, source, *self); });
}

void set_model_copying_status(Controller &ctl) {
    ctl.publish([](Snapshot &s) { s.dictation.takt_model = "copying"; });
}

// The file work sits in a lambda called on the spot, so each step can leave early with an error
// text; the code after it then settles status and view for both outcomes.
void copy_takt_model(const ModelSpec &spec, const std::filesystem::path &source, Dictator &dictator) {
    namespace fs = std::filesystem;
    const auto &models_dir = dictator.models_dir;
    const auto tmp = importing_folder(models_dir, spec);
    std::error_code ignored;
    // Clears what an earlier attempt may have left, so old files do not mix with the new copy.
    fs::remove_all(tmp, ignored);
    auto &clock = dictator.app.clock();
    const auto started = clock.monotonic_ms();
    auto failure = [&]() -> std::optional<std::string> {
        std::error_code ec;
        fs::create_directories(tmp.parent_path(), ec);
        if (ec) return tmp.parent_path().string() + ": " + ec.message();
        // No folder clone on Linux: always a copy.
        if (auto failed = copy_model_folder(source, tmp)) return failed;
        // Checked before the target is touched: a failed or partial copy leaves an installed model
        // in place.
        if (!is_parakeet_model_complete(tmp)) return std::string("the copy is incomplete");
        const auto target = model_folder(models_dir, spec);
        // A rename cannot replace a folder that still has files in it, so the old one goes first.
        fs::remove_all(target, ec);
        if (ec) return target.string() + ": " + ec.message();
        fs::rename(tmp, target, ec);
        if (ec) return target.string() + ": " + ec.message();
        clean_model_leftovers(models_dir, spec);
        return std::nullopt;
    }();
    if (failure) {
        log_target(kDictateTarget)->warn("[tolva/dictate] could not use Takt's model: {}", *failure);
        fs::remove_all(tmp, ignored);
        std::lock_guard lock(dictator.model_status_lock);
        dictator.model_status = "failed";
    } else {
        log_target(kDictateTarget)
            ->info("[tolva/dictate] speech model taken from Takt in {} ms (copied)", clock.monotonic_ms() - started);
        {
            std::lock_guard lock(dictator.model_status_lock);
            // Must come before the refresh at the end, which would otherwise read "copying" and
            // keep showing the copy.
            dictator.model_status.reset();
        }
        dictator.ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::ready(); });
    }
    dictator.refresh_dictation_view();
}

void Dictator::set_options(bool toggle_mode, bool sounds, bool copy_output) {
    std::lock_guard lock(options_lock);
    // The struct's field order is toggle, copy_output, sounds, which differs from the parameter
    // order.
    options = DictationOptions{toggle_mode, copy_output, sounds};
}

void Dictator::set_recent_limit(std::uint32_t keep) {
    std::lock_guard lock(history_lock);
    // The qualification is needed: inside the class the plain name finds the member, which hides
    // the free function.
    tolva::set_recent_limit(history, keep);
}

// Hands out a copy made under the lock, so the text stays valid when the history changes later; an
// index past the end gives none.
std::optional<std::string> Dictator::recent_text(std::size_t index) {
    std::lock_guard lock(history_lock);
    if (index >= history.items.size()) return std::nullopt;
    return history.items[index].text;
}

void Dictator::clear_recent() {
    std::lock_guard lock(history_lock);
    tolva::clear_recent(history);
}

// Rereads the settings and updates the cached options first, because the refresh at the end takes
// the published mode from those options and not from the settings.
void Dictator::apply_dictation_key() {
    Settings settings = settings_deserialize(app);
    const bool toggle = is_toggle_mode(settings.dictate_mode);
    set_options(toggle, settings.dictation_sounds, is_copy_output(settings.dictation_paste));
    const std::string label = key_kind_label(dictate_key_label(settings), chord_label(settings));
    // Nothing here registers a chord or watches a key, so no key chords are in use and the record
    // shortcut keeps its own label.
    ctl->publish([&](Snapshot &s) {
        s.dictation.label = label;
        s.dictation.mode = toggle ? "toggle" : "hold";
        s.dictation.shortcut_error.reset();
        s.dictation.needs_input_monitoring = false;
        s.dictation.hands_free = false;
        s.dictation.key_chords = false;
        s.hotkey.label = s.settings.record_label;
    });
    refresh_dictation_view();
}

void Dictator::refresh_dictation_view() { tolva::refresh_dictation_view(*this); }

// Looks in the executable's own folder: "/opt/app/main" leads to "/opt/app/tolva-stt-worker". The
// error_code overload does not throw; a path that cannot be examined counts as no worker.
std::optional<std::filesystem::path> find_speech_worker(const std::optional<std::filesystem::path> &executable) {
    if (!executable) return std::nullopt;
    auto worker = executable->parent_path() / "tolva-stt-worker";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(worker, ec)) return std::nullopt;
    return worker;
}

// The three locks are taken one after another and never nested, so they need no common order.
void refresh_dictation_view(Dictator &dictator) {
    std::vector<RecentDictation> recent;
    std::size_t keep;
    {
        std::lock_guard lock(dictator.history_lock);
        keep = dictator.history.keep;
        // Only the first five entries are shown. Their positions are the same indexes that
        // recent_text accepts, which reaches the whole history: of eight entries, 0 to 4 appear
        // here.
        for (std::size_t i = 0; i < dictator.history.items.size() && i < 5; ++i) recent.push_back(dictator.history.items[i]);
    }
    DictationOptions options;
    {
        std::lock_guard lock(dictator.options_lock);
        options = dictator.options;
    }
    const auto takt_note = settings_deserialize(dictator.app).takt_import_note;
    bool copying;
    {
        std::lock_guard lock(dictator.model_status_lock);
        // The view tells only "copying" apart; "failed" and no status both show as "none".
        copying = dictator.model_status == "copying";
    }
    // The lambda refers to locals, so it relies on being run before publish returns.
    dictator.ctl->publish([&](Snapshot &s) {
        s.dictation.recent = recent;
        s.settings.takt_note = takt_note;
        // A rebuild while Takt's model is being copied keeps showing the copy.
        s.dictation.takt_model = copying ? "copying" : "none";
        s.dictation.mode = options.toggle ? "toggle" : "hold";
        s.settings.mode = s.dictation.mode;
        s.settings.paste = options.copy_output ? "copy" : "paste";
        s.settings.sounds = options.sounds;
        s.settings.keep = static_cast<std::uint32_t>(keep);
    });
}

void dictation_key_loop(const std::weak_ptr<Dictator> &weak, Receiver<DictationKey> keys) {
    while (auto key = keys.recv()) {
        // Locked anew for each key and released at the end of the round. A strong pointer held
        // while waiting would keep the Dictator alive, and with it the sender whose end closes the
        // channel.
        auto dictator = weak.lock();
        if (!dictator) return;
        if (*key != DictationKey::Pressed) continue;
        log_target(kDictateTarget)->info("[tolva/dictate] no speech model installed; opening the popover");
        auto &shell = dictator->app.shell();
        // Captures the shell rather than the Dictator, whose pointer here may be gone by the time
        // the main thread runs this. Focus is asked for only when the window could be shown.
        shell.run_on_main([&shell] {
            if (shell.show_window("popover")) shell.focus_window("popover");
        });
    }
}

std::shared_ptr<Dictator> prepare_dictation(App &app, const std::shared_ptr<Controller> &ctl,
                                            const std::optional<std::filesystem::path> &executable) {
    // Without a data folder, dictation works in a folder under the system's temporary directory.
    auto data_dir = app.paths().data_dir.value_or(std::filesystem::temp_directory_path() / "app.tolva.desktop");
    auto worker = find_speech_worker(executable);

    RecentList history = load_recent(data_dir / "dictations.json");
    Settings settings = settings_deserialize(app);
    // The configured limit is applied to the loaded list before the Dictator takes it over.
    set_recent_limit(history, recent_keep(settings.dictation_keep));
    DictationOptions options{is_toggle_mode(settings.dictate_mode), is_copy_output(settings.dictation_paste),
                             settings.dictation_sounds};

    auto [sender, receiver] = make_channel<DictationKey>();
    auto dictator = std::make_shared<Dictator>(app, ctl, data_dir, worker, std::move(history), options, std::move(sender));
    // Publishes label and mode and does the first refresh, before the key task exists.
    dictator->apply_dictation_key();
    // The task holds the Dictator weakly: the channel closes, and the task ends, with the Dictator.
    auto keys = std::make_shared<Receiver<DictationKey>>(std::move(receiver));
    // The shared pointer lets the lambda be copied even if a Receiver can only be moved. The
    // receiver is moved out on running, so the task works for one run only.
    app.tasks().spawn([weak = std::weak_ptr<Dictator>(dictator), keys] { dictation_key_loop(weak, std::move(*keys)); });
    app.manage(dictator);
    // Registered a second time under its interface type, for the settings commands that know only
    // that type.
    app.manage(std::static_pointer_cast<DictationSettingsHost>(dictator));
    return app.state<Dictator>();
}

} // namespace tolva
