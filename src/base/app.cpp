/*
 * Works out the app's folders from environment variables and builds the handle that carries them.
 * The lookup is passed in, so the folder rules do not depend on the real environment. A folder
 * that cannot be determined stays empty.
 */
#include "base/app.h"

#include <cstdlib>

namespace tolva {

std::optional<std::string> process_env(const char *name) {
    const char *value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

AppPaths resolve_app_paths(const EnvLookup &env) {
    AppPaths paths;
    auto home = env("HOME");
    if (home) paths.home = std::filesystem::path(*home);
    // XDG asks for absolute paths and says to ignore relative ones.
    auto xdg = [&](const char *name, const char *fallback) -> std::optional<std::filesystem::path> {
        // With HOME=/home/u, a relative XDG_DATA_HOME counts as unset and gives
        // /home/u/.local/share; an absolute one works even without HOME.
        if (auto v = env(name); v && std::filesystem::path(*v).is_absolute()) return std::filesystem::path(*v);
        if (home) return std::filesystem::path(*home) / fallback;
        return std::nullopt;
    };
    if (auto data = xdg("XDG_DATA_HOME", ".local/share")) paths.data_dir = *data / "app.tolva.desktop";
    if (auto state = xdg("XDG_STATE_HOME", ".local/state")) paths.logs_dir = *state / "Tolva";
    return paths;
}

// The shell, clock and task runtime are held by reference and must outlive the handle.
App::App(platform::Shell &shell, platform::Clock &clock, TaskRuntime &tasks, AppPaths paths)
    : shell_(shell), clock_(clock), tasks_(tasks), paths_(std::move(paths)) {}

std::optional<std::filesystem::path> meetings_dir(const App &app) {
    if (!app.paths().data_dir) return std::nullopt;
    return *app.paths().data_dir / "meetings";
}

} // namespace tolva
