/*
 * Carries an update from the feed's answer to an installed release, once for a background task and
 * once for a manual check. Both take the service's claim, query the feed, compare versions,
 * download, install and publish the outcome in the controller's snapshot. Queries and downloads
 * race against the program becoming busy and are abandoned when they lose, while an install is
 * waited for to its end. A busy program makes the background pass wait and try again, but ends the
 * manual check with a Busy outcome. Stopping sets a flag and wakes the background waits, so the
 * flag is tested after each of them.
 */
#include "updates/updater.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <spdlog/spdlog.h>

#include "base/log.h"
#include "state/controller.h"

namespace tolva {

namespace {

auto update_log() { return log_target(kUpdateLogTarget); }

std::string_view trim_white(std::string_view text) {
    constexpr std::string_view kWhite = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kWhite);
    // Text of white space alone ends here, because substr throws on a start of npos.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// Digits only, without sign or leading zeros: "0" and "10" pass, "01", "+1" and an empty part do
// not. A number beyond 64 bits makes from_chars report an error and is refused instead of
// wrapping.
std::optional<std::uint64_t> plain_number(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

// How a race of a query or download against the program becoming busy ended.
enum class RaceEnd { Done, Busy, TimedOut };

// Shared by the waiting side and the worker. `lock` guards `result`, and `done` tells that it was
// set.
template <class T> struct RaceState {
    std::mutex lock;
    std::condition_variable done;
    std::optional<T> result;
    std::stop_source stop;
};

// Runs `work` on the task runtime and waits for it, looking every 500 ms whether the program has
// become busy and, with a limit, at the deadline. The loser is abandoned: its stop is requested and
// nobody waits for it; its late result goes nowhere.
template <class T>
std::pair<RaceEnd, std::optional<T>> race_against_busy(App &app, Controller &ctl,
                                                       std::function<T(std::stop_token)> work,
                                                       std::optional<std::chrono::milliseconds> limit) {
    // Shared ownership lets an abandoned worker store its late result after the waiting side has
    // returned.
    auto state = std::make_shared<RaceState<T>>();
    app.tasks().spawn([state, work = std::move(work)] {
        // The work runs without the lock, so the waiting side can keep looking at the busy state
        // and the deadline.
        T value = work(state->stop.get_token());
        std::lock_guard lock(state->lock);
        state->result = std::move(value);
        state->done.notify_all();
    });
    auto &clock = app.clock();
    const std::uint64_t deadline = limit ? clock.deadline_in(*limit) : platform::kNoDeadline;
    std::unique_lock lock(state->lock);
    for (;;) {
        // The lock is dropped while the controller is asked, so the worker can store its result
        // meanwhile. That is why the result is looked at again once the lock is back.
        lock.unlock();
        const bool busy = update_busy(ctl);
        lock.lock();
        // A finished result wins over a busy program seen in the same round. Done therefore does
        // not mean idle, and both passes check again before they install.
        if (state->result) return {RaceEnd::Done, std::move(state->result)};
        if (busy) {
            state->stop.request_stop();
            return {RaceEnd::Busy, std::nullopt};
        }
        // The earlier of the two times: with 200 ms left before the deadline the wait lasts 200
        // ms, not 500.
        const std::uint64_t next_look = std::min(clock.deadline_in(kUpdateBusyPoll), deadline);
        if (clock.wait_until(lock, state->done, next_look, [&] { return state->result.has_value(); }))
            return {RaceEnd::Done, std::move(state->result)};
        // Reached without a result, so work that finishes right at the deadline still counts as
        // done.
        if (clock.monotonic_ms() >= deadline) {
            state->stop.request_stop();
            return {RaceEnd::TimedOut, std::nullopt};
        }
    }
}

using CheckResult = std::expected<std::optional<UpdateRelease>, std::string>;
using DownloadResult = std::expected<UpdatePackage, std::string>;
// An install that did not finish (it threw) is told apart from one that failed.
using InstallResult = std::expected<std::expected<void, std::string>, std::string>;

// Turns an exception into the error of the call's own std::expected type. The workers depend on
// it: a throw that skipped storing the result would leave run_install waiting forever.
template <class Call> auto catching(Call &&call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception &e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

std::pair<RaceEnd, std::optional<CheckResult>> race_query(App &app, Controller &ctl, std::shared_ptr<Updater> updater) {
    return race_against_busy<CheckResult>(
        app, ctl, [updater](std::stop_token stop) { return catching([&] { return updater->check(stop); }); },
        kUpdateCheckDeadline);
}

std::pair<RaceEnd, std::optional<DownloadResult>> race_download(App &app, Controller &ctl,
                                                                std::shared_ptr<Updater> updater,
                                                                const UpdateRelease &release) {
    return race_against_busy<DownloadResult>(
        app, ctl,
        [updater, release](std::stop_token stop) { return catching([&] { return updater->download(release, stop); }); },
        std::nullopt);
}

// The install runs to its end on a worker of its own, whatever happens meanwhile.
InstallResult run_install(App &app, std::shared_ptr<Updater> updater, const UpdateRelease &release,
                          UpdatePackage package) {
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        std::optional<InstallResult> result;
    };
    auto wait = std::make_shared<Wait>();
    app.tasks().spawn([wait, updater, release, package = std::move(package)] {
        // What install returns, failure included, becomes the inner result; an exception becomes
        // the outer error. finish_install reads the two layers in that order.
        auto result = catching([&]() -> InstallResult { return updater->install(release, package); });
        std::lock_guard lock(wait->lock);
        wait->result = std::move(result);
        wait->done.notify_all();
    });
    std::unique_lock lock(wait->lock);
    // Neither a deadline nor the busy state is looked at here. The predicate also covers a worker
    // that finished before this wait began.
    wait->done.wait(lock, [&] { return wait->result.has_value(); });
    return std::move(*wait->result);
}

// A missing build function is treated like a failed build. The failure is logged here, so callers
// pass it on without logging it again.
std::expected<std::shared_ptr<Updater>, std::string> build_updater(UpdateService &service) {
    auto built = service.build ? catching([&] { return service.build(); })
                               : std::unexpected(std::string("no updater in this program"));
    if (!built) {
        update_log()->warn("[tolva/update] could not set up the check: {}", built.error());
        return std::unexpected(built.error());
    }
    return std::shared_ptr<Updater>(std::move(*built));
}

ReleaseVerdict judge(UpdateService &service, const UpdateRelease &release) {
    // Without a function to ask, the program counts as unable to replace itself, so a newer
    // release ends as NotWritable and is not downloaded.
    const bool can_replace = service.can_replace_self && service.can_replace_self();
    ReleaseVerdict verdict = compare_release(release.current_version, release.version, can_replace);
    switch (verdict.kind) {
    // Also reached when either version text cannot be parsed.
    case ReleaseVerdictKind::Refuse:
        update_log()->warn("[tolva/update] refusing {}: not newer than the running {}", release.version,
                           release.current_version);
        break;
    case ReleaseVerdictKind::NotWritable:
        update_log()->warn("[tolva/update] {}: this app cannot replace itself where it is installed (needs an "
                           "administrator, or it is not an installed app); not installing",
                           release.version);
        break;
    case ReleaseVerdictKind::Install:
        update_log()->info("[tolva/update] {} is available (this is {})", release.version, release.current_version);
        break;
    }
    return verdict;
}

void up_to_date(Controller &ctl) {
    update_log()->info("[tolva/update] up to date");
    // A feed that offers nothing makes an earlier notice stale. Reading first avoids publishing a
    // snapshot in which nothing changed.
    if (ctl.read([](const Snapshot &s) { return s.pending_update_not_writable.has_value(); }))
        clear_not_writable_notice(ctl);
}

// The install's outcome logged and published; the error text, or none when it is done.
std::optional<std::string> finish_install(Controller &ctl, const UpdateRelease &release, const InstallResult &result) {
    if (!result) {
        update_log()->warn("[tolva/update] {}: the install did not finish: {}", release.version, result.error());
        return result.error();
    }
    if (!*result) {
        update_log()->warn("[tolva/update] {}: the install failed: {}", release.version, result->error());
        return result->error();
    }
    update_log()->info("[tolva/update] {} is installed; waiting for the person to restart", release.version);
    mark_update_ready(ctl, release.version);
    return std::nullopt;
}

// Sleeps on the app's clock; false when the program is ending.
bool rest(App &app, UpdateService &service, std::chrono::milliseconds length) {
    // Tested before the sleep so that a stopping program does not begin one, and after it because
    // the sleep may have been cut short by the stop.
    if (service.stopping) return false;
    app.clock().sleep_for(length, &service.stop);
    return !service.stopping;
}

// Again stands for failures and for nothing to install alike: the task simply tries once more
// after the next interval.
enum class PassEnd { Again, Installed, Ending };

// One background pass from the query on, with the claim held. Installed: the task ends.
PassEnd background_pass(App &app, Controller &ctl, UpdateService &service) {
    auto updater = build_updater(service);
    if (!updater) return PassEnd::Again;

    UpdateRelease release;
    for (;;) {
        wait_until_idle(ctl, service);
        if (service.stopping) return PassEnd::Ending;
        auto [end, result] = race_query(app, ctl, *updater);
        if (end == RaceEnd::Busy) {
            update_log()->info("[tolva/update] the check was paused for a recording");
            // The abandoned query is not resumed; after the next idle wait a new one starts with a
            // full deadline of its own.
            continue;
        }
        if (end == RaceEnd::TimedOut) {
            update_log()->warn("[tolva/update] the check took longer than {} s", kUpdateCheckDeadline.count() / 1000);
            return PassEnd::Again;
        }
        // `result` holds a value only for Done, so Busy and TimedOut must be handled before it is
        // dereferenced.
        if (!*result) {
            update_log()->warn("[tolva/update] the check failed: {}", result->error());
            return PassEnd::Again;
        }
        if (!**result) {
            up_to_date(ctl);
            return PassEnd::Again;
        }
        // One star for each layer: the race's optional, the expected of the query, and the
        // optional release in it.
        release = ***result;
        break;
    }

    auto verdict = judge(service, release);
    if (verdict.kind == ReleaseVerdictKind::Refuse) return PassEnd::Again;
    if (verdict.kind == ReleaseVerdictKind::NotWritable) {
        mark_update_not_writable(ctl, release.version);
        return PassEnd::Again;
    }

    // From here a pause repeats the download but not the query, so the release that was judged is
    // the one fetched. TimedOut needs no branch because race_download sets no limit.
    for (;;) {
        wait_until_idle(ctl, service);
        if (service.stopping) return PassEnd::Ending;
        auto [end, package] = race_download(app, ctl, *updater, release);
        if (end == RaceEnd::Busy) {
            update_log()->info("[tolva/update] {}: paused for a recording", release.version);
            continue;
        }
        if (!*package) {
            update_log()->warn("[tolva/update] {}: the download failed: {}", release.version, package->error());
            return PassEnd::Again;
        }
        // The program may have become busy as the download ended. The package is kept over this
        // wait, so a recording at this point does not cost a second download.
        wait_until_idle(ctl, service);
        if (service.stopping) return PassEnd::Ending;
        auto installed = run_install(app, *updater, release, std::move(**package));
        // A text from finish_install means failure, which leads to another pass later; none means
        // installed and ends the task.
        return finish_install(ctl, release, installed) ? PassEnd::Again : PassEnd::Installed;
    }
}

// The manual check from the query on, with the claim held.
UpdateOutcome manual_pass(App &app, Controller &ctl, UpdateService &service) {
    using Kind = UpdateOutcome::Kind;
    auto updater = build_updater(service);
    if (!updater) return {Kind::Error, updater.error()};

    auto [end, result] = race_query(app, ctl, *updater);
    // Unlike the background pass, a manual check does not wait for an idle program: it gives up
    // and reports Busy.
    if (end == RaceEnd::Busy) {
        update_log()->info("[tolva/update] manual check stopped for a recording");
        return {Kind::Busy, ""};
    }
    if (end == RaceEnd::TimedOut) {
        update_log()->warn("[tolva/update] the check took longer than {} s", kUpdateCheckDeadline.count() / 1000);
        return {Kind::Error, "Check timed out"};
    }
    if (!*result) {
        update_log()->warn("[tolva/update] the check failed: {}", result->error());
        return {Kind::Error, result->error()};
    }
    if (!**result) {
        up_to_date(ctl);
        // With no release at hand, the running version comes from the settings in the snapshot.
        return {Kind::UpToDate, ctl.read([](const Snapshot &s) { return s.settings.version; })};
    }
    const UpdateRelease release = ***result;
    auto verdict = judge(service, release);
    // A refused release is no error for the person: the answer is that the running version is up
    // to date.
    if (verdict.kind == ReleaseVerdictKind::Refuse) return {Kind::UpToDate, release.current_version};
    if (verdict.kind == ReleaseVerdictKind::NotWritable) {
        mark_update_not_writable(ctl, release.version);
        return {Kind::NotWritable, release.version};
    }

    auto [download_end, package] = race_download(app, ctl, *updater, release);
    if (download_end == RaceEnd::Busy) {
        update_log()->info("[tolva/update] {}: manual download stopped for a recording", release.version);
        return {Kind::Busy, ""};
    }
    if (!*package) {
        update_log()->warn("[tolva/update] {}: the download failed: {}", release.version, package->error());
        return {Kind::Error, package->error()};
    }
    // The race can end as Done although the program has just become busy. The downloaded package
    // is then dropped, and a later check fetches it again.
    if (update_busy(ctl)) return {Kind::Busy, ""};
    auto installed = run_install(app, *updater, release, std::move(**package));
    if (auto failure = finish_install(ctl, release, installed)) return {Kind::Error, *failure};
    return {Kind::UpdateReady, release.version};
}

// Takes the claim for the life of a scope; a claim found taken is left to its holder.
class Claim {
public:
    // exchange sets the flag and returns its old value in one step, so of two callers arriving
    // together one sees false and holds the claim.
    explicit Claim(UpdateService &service) : service_(service), held_(!service.claim.exchange(true)) {}
    ~Claim() {
        // Without this test, a caller that was turned away would free the claim of the pass still
        // running.
        if (held_) service_.claim.store(false);
    }
    // A copy would clear the flag a second time, possibly after someone else had taken it.
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    bool held() const { return held_; }

private:
    UpdateService &service_;
    bool held_;
};

} // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    text = trim_white(text);
    ReleaseVersion version;
    std::string_view core = text;
    // The dash is looked for before the "+", so one inside the metadata counts as well:
    // "1.2.3+a-b" is a pre-release with the numbers 1.2.3.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre_release = true;
        core = text.substr(0, dash);
    }
    if (auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);

    std::uint64_t *fields[] = {&version.major, &version.minor, &version.patch};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = core.find('.', at);
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto number = plain_number(core.substr(at, i < 2 ? dot - at : std::string_view::npos));
        if (!number) return std::nullopt;
        *fields[i] = *number;
        // In the last round `dot` is npos and this wraps to 0, which is harmless as `at` is not
        // read again.
        at = dot + 1;
    }
    return version;
}

ReleaseVerdict compare_release(std::string_view current, std::string_view offered, bool can_replace) {
    auto running = parse_release_version(current);
    auto offer = parse_release_version(offered);
    // The default verdict is Refuse with an empty version, so text that cannot be parsed on either
    // side leads to no install.
    if (!running || !offer) return {};
    // Tied members compare as numbers from left to right, so 1.10.0 is newer than 1.9.9.
    const auto numbers = [](const ReleaseVersion &v) { return std::tie(v.major, v.minor, v.patch); };
    // With equal numbers, only the step from a pre-release to its full release counts: 2.0.0-beta
    // to 2.0.0 is newer, 2.0.0-beta.1 to 2.0.0-beta.2 is not. With higher numbers a pre-release is
    // offered too, as from 2.0.0 to 2.0.1-beta.
    const bool newer = numbers(*running) < numbers(*offer) ||
                       (numbers(*running) == numbers(*offer) && running->pre_release && !offer->pre_release);
    if (!newer) return {};
    return {can_replace ? ReleaseVerdictKind::Install : ReleaseVerdictKind::NotWritable, std::string(offered)};
}

bool is_production_origin(std::string_view origin, std::string_view production) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    // Slashes are removed from `origin` alone, so a `production` that ends in "/" would never
    // match.
    return origin == production;
}

nlohmann::ordered_json UpdateOutcome::to_json() const {
    // The ordered type keeps members as they are inserted, so each case sets "kind" first.
    nlohmann::ordered_json out;
    switch (kind) {
    case Kind::UpToDate:
        out["kind"] = "upToDate";
        out["currentVersion"] = text;
        break;
    case Kind::UpdateReady:
        out["kind"] = "updateReady";
        out["version"] = text;
        break;
    case Kind::NotWritable:
        out["kind"] = "notWritable";
        out["version"] = text;
        break;
    case Kind::DisabledInDev:
        out["kind"] = "disabledInDev";
        break;
    case Kind::Busy:
        out["kind"] = "busy";
        break;
    case Kind::Error:
        out["kind"] = "error";
        out["message"] = text;
        break;
    }
    return out;
}

// The answer holds for the moment of asking, so the passes ask again before each long step.
bool update_busy(Controller &ctl) { return phase_is_busy(ctl.phase()) || ctl.outbox_running.load(); }

// Also returns when the program is stopping, possibly while still busy, so callers must test
// `stopping` before they go on.
void wait_until_idle(Controller &ctl, UpdateService &service) {
    while (update_busy(ctl) && !service.stopping) ctl.app().clock().sleep_for(kUpdateIdlePoll, &service.stop);
}

void mark_update_ready(Controller &ctl, const std::string &version) {
    // Both changes go into one publish, so no snapshot shows a ready update beside the notice that
    // it cannot be installed. The `update` set here also ends the background task at its next pass
    // and answers later manual checks without a query.
    ctl.publish([&](Snapshot &s) {
        s.update = UpdateView{version};
        s.pending_update_not_writable.reset();
    });
}

void mark_update_not_writable(Controller &ctl, const std::string &version) {
    ctl.publish([&](Snapshot &s) { s.pending_update_not_writable = version; });
}

void clear_not_writable_notice(Controller &ctl) {
    ctl.publish([](Snapshot &s) { s.pending_update_not_writable.reset(); });
}

void update_check(App &app, const std::shared_ptr<Controller> &ctl) {
    auto service = app.state<UpdateService>();
    if (!service) return;
    if (!rest(app, *service, kUpdateFirstDelay)) return;
    for (;;) {
        // A manual check may have installed an update during the rest; there is nothing left for
        // this task to do then.
        if (ctl->read([](const Snapshot &s) { return s.update.has_value(); })) return;
        PassEnd end = PassEnd::Again;
        {
            // The inner scope gives the claim back before the rest. Held through it, the claim
            // would make manual checks answer Busy for six hours.
            Claim claim(*service);
            // When a manual check holds the claim, this pass is skipped and `end` stays Again, so
            // the next try comes after a full interval.
            if (claim.held()) end = background_pass(app, *ctl, *service);
        }
        if (end != PassEnd::Again || !rest(app, *service, kUpdateInterval)) return;
    }
}

UpdateOutcome check_for_update(App &app, const std::shared_ptr<Controller> &ctl) {
    using Kind = UpdateOutcome::Kind;
    // One read takes both values from the same snapshot.
    auto [update, server] = ctl->read([](const Snapshot &s) { return std::pair(s.update, s.server); });
    if (update) return {Kind::UpdateReady, update->version};
    auto service = app.state<UpdateService>();
    if (!service || !is_production_origin(server, service->production_origin)) return {Kind::DisabledInDev, ""};
    if (update_busy(*ctl)) return {Kind::Busy, ""};
    Claim claim(*service);
    // Also the answer while a background pass holds the claim, even if that pass is just waiting
    // for the program to become idle.
    if (!claim.held()) return {Kind::Busy, ""};
    return manual_pass(app, *ctl, *service);
}

void stop_update_check(App &app) {
    auto service = app.state<UpdateService>();
    if (!service) return;
    // Set before the notification, so that a wait woken by it finds the flag already true.
    service->stopping = true;
    // Left as a permit when the task is between two waits.
    service->stop.notify_one();
}

} // namespace tolva
