// Keeping the program up to date from the service's update feed: a background check 30 s after
// start and then every 6 hours, and the manual check of the settings page. Both decide for
// themselves whether an offered release may be installed, never work while something records,
// dictates, meets or the outbox drains, and leave the result in the UI state. The program never
// restarts on its own: the person does, through `relaunch`.
//
// The work on the feed, the package and the installed files is an `Updater`; the program's own
// gates around it live here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app.h"
#include "base/notify.h"
#include "updates/update_install.h"
#include "updates/update_manifest.h"

namespace tolva {

class Controller;

inline constexpr std::string_view kUpdateLogTarget = "tolva_app_lib::updater";
inline constexpr std::chrono::milliseconds kUpdateFirstDelay{30'000};
inline constexpr std::chrono::milliseconds kUpdateInterval{21'600'000};
inline constexpr std::chrono::milliseconds kUpdateCheckDeadline{60'000};
inline constexpr std::chrono::milliseconds kUpdateRequestTimeout{600'000};
inline constexpr std::chrono::milliseconds kUpdateIdlePoll{60'000};
inline constexpr std::chrono::milliseconds kUpdateBusyPoll{500};

// The feed, the package and the installed program. Each call blocks; `stop` abandons a query or a
// download at once.
class Updater {
public:
    virtual ~Updater() = default;
    // None when the feed offers nothing.
    virtual std::expected<std::optional<UpdateRelease>, std::string> check(std::stop_token stop) = 0;
    // The package, verified against the release's signature.
    virtual std::expected<UpdatePackage, std::string> download(const UpdateRelease &release, std::stop_token stop) = 0;
    // Verifies the package again and replaces the installed program; the running one keeps running.
    virtual std::expected<void, std::string> install(const UpdateRelease &release, const UpdatePackage &package) = 0;
};

using UpdaterBuild = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

// What both checks share, registered as app-wide state at start-up.
struct UpdateService {
    UpdaterBuild build;
    std::function<bool()> can_replace_self;
    std::string production_origin;
    // True while a check, automatic or manual, owns the update procedure.
    std::atomic<bool> claim{false};
    // Ends the background task's waits when the program ends.
    Notify stop;
    std::atomic<bool> stopping{false};
};

struct ReleaseVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    bool pre_release = false;
    bool operator==(const ReleaseVersion &) const = default;
};

enum class ReleaseVerdictKind { Install, NotWritable, Refuse };
struct ReleaseVerdict {
    ReleaseVerdictKind kind = ReleaseVerdictKind::Refuse;
    std::string version; // the offered version (Install, NotWritable)
};

// A text with a "-" anywhere is a pre-release; "+" metadata is ignored; exactly three plain numbers.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// Only a strictly newer release is installed; pre-release contents are never compared.
ReleaseVerdict compare_release(std::string_view current, std::string_view offered, bool can_replace);
// Every trailing "/" removed, then byte for byte.
bool is_production_origin(std::string_view origin, std::string_view production);

// The answer of the manual check; "kind" first, then the variant's own member.
struct UpdateOutcome {
    enum class Kind { UpToDate, UpdateReady, NotWritable, DisabledInDev, Busy, Error } kind = Kind::Busy;
    std::string text; // currentVersion, version or message
    nlohmann::ordered_json to_json() const;
};

// Busy for updates: a recording, Jam, meeting or dictation holds the phase, or the outbox drains.
bool update_busy(Controller &ctl);
void wait_until_idle(Controller &ctl, UpdateService &service);

void mark_update_ready(Controller &ctl, const std::string &version);
void mark_update_not_writable(Controller &ctl, const std::string &version);
void clear_not_writable_notice(Controller &ctl);

// The background task; returns after an install, at a pass that finds an update installed, or
// when the program ends.
void update_check(App &app, const std::shared_ptr<Controller> &ctl);
// The manual check; never fails, a failure is an "error" outcome.
UpdateOutcome check_for_update(App &app, const std::shared_ptr<Controller> &ctl);
// Ends the background task's waits (the program is ending).
void stop_update_check(App &app);

} // namespace tolva
