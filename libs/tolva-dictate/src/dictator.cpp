#include "tolva/dictator.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/atomic_file.h"
#include "state/controller.h"
#include "app/log.h"
#include "state/settings.h"

namespace tolva {

namespace {

constexpr std::string_view kDictateTarget = "tolva_app_lib::dictate";

// The settings ask for the in-process Parakeet engine (read fresh on every call).
bool parakeet_chosen(App &app) {
    Settings settings = settings_deserialize(app);
    return settings.dictation_engine && parse_engine_kind(*settings.dictation_engine) == EngineKind::Parakeet;
}

void save_recent(const Recent &recent, const std::filesystem::path &file) {
    if (auto saved = write_file_atomically(file, serialize_recent(recent)); !saved)
        log_target(kDictateTarget)->warn("[tolva/dictate] could not save the history: {}", saved.error());
}

} // namespace

std::optional<Recent> deserialize_recent(std::string_view text) {
    auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    Recent recent;
    auto items = root.find("items");
    if (items == root.end()) return recent;
    if (!items->is_array()) return std::nullopt;
    for (const auto &item : *items) {
        if (!item.is_object()) return std::nullopt;
        auto text_it = item.find("text"), at = item.find("atMs"), duration = item.find("durationMs");
        if (text_it == item.end() || !text_it->is_string() || at == item.end() || !at->is_number_unsigned() ||
            duration == item.end() || !duration->is_number_unsigned())
            return std::nullopt;
        if (recent.items.size() < kRecentMax)
            recent.items.push_back(
                RecentDictation{text_it->get<std::string>(), at->get<std::uint64_t>(), duration->get<std::uint64_t>()});
    }
    return recent;
}

std::string serialize_recent(const Recent &recent) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto &entry : recent.items)
        items.push_back({{"text", entry.text}, {"atMs", entry.at_ms}, {"durationMs", entry.duration_ms}});
    return nlohmann::ordered_json{{"items", items}}.dump();
}

void set_recent_limit(Recent &recent, const std::filesystem::path &file, std::size_t count) {
    if (count == recent.limit) return;
    recent.limit = count;
    if (count == 0) {
        clear_recent(recent, file);
        return;
    }
    if (recent.items.size() > count) {
        recent.items.resize(count);
        save_recent(recent, file);
    }
}

void clear_recent(Recent &recent, const std::filesystem::path &file) {
    recent.items.clear();
    std::error_code ec;
    std::filesystem::remove(file, ec);
}


Dictator::Dictator(App &app, std::shared_ptr<Controller> ctl, std::filesystem::path data_dir,
                   std::optional<std::filesystem::path> worker_path, Recent history, DictationOptions options,
                   Sender<DictationKey> keys)
    : app(app), ctl(std::move(ctl)), data_dir(std::move(data_dir)), models_dir(this->data_dir / "models"),
      worker_path(std::move(worker_path)), history(std::move(history)), options(options), keys(std::move(keys)),
      speech(models_dir, this->worker_path, [&app] { return parakeet_chosen(app); }, app.clock()) {}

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
    ctl->publish([](Snapshot &s) { s.dictation.model = ModelState::missing(); });
    refresh_dictation_view();
    return std::nullopt;
}

std::optional<std::string> Dictator::parse_shortcut(std::string_view) {
    return std::string("Keyboard shortcuts are not available in this version.");
}

void Dictator::set_options(bool toggle_mode, bool sounds, bool copy_output) {
    std::lock_guard lock(options_lock);
    options = DictationOptions{toggle_mode, copy_output, sounds};
}

void Dictator::set_recent_limit(std::uint32_t keep) {
    std::lock_guard lock(history_lock);
    tolva::set_recent_limit(history, history_file(), keep);
}

void Dictator::apply_dictation_key() {
    Settings settings = settings_deserialize(app);
    set_options(is_toggle_mode(settings.dictate_mode), settings.dictation_sounds, is_copy_output(settings.dictation_paste));
    refresh_dictation_view();
}

void Dictator::refresh_dictation_view() { tolva::refresh_dictation_view(*this); }

std::optional<std::filesystem::path> find_speech_worker(const std::optional<std::filesystem::path> &executable) {
    if (!executable) return std::nullopt;
    auto worker = executable->parent_path() / "tolva-stt-worker";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(worker, ec)) return std::nullopt;
    return worker;
}

void refresh_dictation_view(Dictator &dictator) {
    std::vector<RecentDictation> recent;
    std::size_t keep;
    {
        std::lock_guard lock(dictator.history_lock);
        keep = dictator.history.limit;
        for (std::size_t i = 0; i < dictator.history.items.size() && i < 5; ++i) recent.push_back(dictator.history.items[i]);
    }
    DictationOptions options;
    {
        std::lock_guard lock(dictator.options_lock);
        options = dictator.options;
    }
    dictator.ctl->publish([&](Snapshot &s) {
        s.dictation.recent = recent;
        s.dictation.mode = options.toggle ? "toggle" : "hold";
        s.settings.mode = s.dictation.mode;
        s.settings.paste = options.copy_output ? "copy" : "paste";
        s.settings.sounds = options.sounds;
        s.settings.keep = static_cast<std::uint32_t>(keep);
    });
}

void dictation_key_loop(const std::weak_ptr<Dictator> &weak, Receiver<DictationKey> keys) {
    while (auto key = keys.recv()) {
        auto dictator = weak.lock();
        if (!dictator) return;
        if (*key != DictationKey::Pressed) continue;
        log_target(kDictateTarget)->info("[tolva/dictate] no speech model installed; opening the popover");
        auto &shell = dictator->app.shell();
        shell.run_on_main([&shell] {
            if (shell.show_window("popover")) shell.focus_window("popover");
        });
    }
}

std::shared_ptr<Dictator> prepare_dictation(App &app, const std::shared_ptr<Controller> &ctl,
                                            const std::optional<std::filesystem::path> &executable) {
    auto data_dir = app.paths().data_dir.value_or(std::filesystem::temp_directory_path() / "app.tolva.desktop");
    auto worker = find_speech_worker(executable);

    Recent history;
    {
        std::ifstream in(data_dir / "dictations.json", std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.good() || in.eof())
            if (auto read = deserialize_recent(text)) history = std::move(*read);
    }
    Settings settings = settings_deserialize(app);
    std::size_t keep = settings.dictation_keep && *settings.dictation_keep < kRecentMax ? *settings.dictation_keep : kRecentMax;
    set_recent_limit(history, data_dir / "dictations.json", keep);
    DictationOptions options{is_toggle_mode(settings.dictate_mode), is_copy_output(settings.dictation_paste),
                             settings.dictation_sounds};

    auto [sender, receiver] = make_channel<DictationKey>();
    auto dictator = std::make_shared<Dictator>(app, ctl, data_dir, worker, std::move(history), options, std::move(sender));
    refresh_dictation_view(*dictator);
    // The task holds the Dictator weakly: the channel closes, and the task ends, with the Dictator.
    auto keys = std::make_shared<Receiver<DictationKey>>(std::move(receiver));
    app.tasks().spawn([weak = std::weak_ptr<Dictator>(dictator), keys] { dictation_key_loop(weak, std::move(*keys)); });
    app.manage(dictator);
    app.manage(std::static_pointer_cast<DictationSettingsHost>(dictator));
    return app.state<Dictator>();
}

} // namespace tolva
