// The program's gates around its updater: which versions install, which origin checks at all, when
// a check may run, what stops it, what is published and what the manual check answers. The updater
// itself is scripted here; the fake clock drives every wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include "updates/updater.h"
#include "app_fixture.h"
#include "captured_log.h"

namespace tolva::test {
namespace {

using namespace std::chrono_literals;
using Kind = UpdateOutcome::Kind;

// UpdateWorld uses this both as its default server and as the service's production origin, so a
// world built without arguments may check and one given another server may not.
constexpr const char *kProduction = "https://updates.tolva.test";

TEST(ReleaseVersion, ParsesOnlyThreePlainNumbers) {
    struct Case {
        const char *text;
        // The last field of the version is the pre-release flag; nullopt means the text must be
        // refused as a whole.
        std::optional<ReleaseVersion> expected;
    };
    // Outer white space is trimmed, but a space inside is refused. 18446744073709551615 is the
    // largest 64-bit number and still parses; one more must be refused, because wrapping round to
    // 0 would make a huge version look old.
    const Case cases[] = {
        {"1.2.3", ReleaseVersion{1, 2, 3, false}},
        {" \t1.2.4\n", ReleaseVersion{1, 2, 4, false}},
        {"0.1.12", ReleaseVersion{0, 1, 12, false}},
        {"1.2.3-rc.1", ReleaseVersion{1, 2, 3, true}},
        {"1.2.3+build.7", ReleaseVersion{1, 2, 3, false}},
        {"1.2.4+build-7", ReleaseVersion{1, 2, 4, true}}, // a "-" anywhere makes a pre-release
        {"18446744073709551615.0.0", ReleaseVersion{18446744073709551615ULL, 0, 0, false}},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"01.2.3", std::nullopt},
        {"1.02.3", std::nullopt},
        {"1..3", std::nullopt},
        {"1.2.", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.3 4", std::nullopt},
        {"+1.2.3", std::nullopt},
        {"1.-2.3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_release_version(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ReleaseVersion, OnlyStrictlyNewerReleasesInstall) {
    struct Case {
        const char *current, *offered;
        // Matters only once the offer is newer: then false turns Install into NotWritable, while
        // an offer that is not newer is refused either way.
        bool can_replace;
        ReleaseVerdictKind expected;
    };
    using V = ReleaseVerdictKind;
    // With equal numbers only the step from a pre-release to its release installs: 1.2.3-rc.1 to
    // 1.2.3 does, 1.2.3 to 1.2.3-rc.1 does not. Build text after a plus sign adds no rank, so
    // 1.2.3+build.9 is no newer than 1.2.3. A version that does not parse, on either side,
    // refuses.
    const Case cases[] = {
        {"1.2.3", "1.2.4", true, V::Install},
        {"1.2.3", "1.2.4", false, V::NotWritable},
        {"0.1.12", "0.1.9", true, V::Refuse}, // numbers, not text order
        {"0.1.9", "0.1.12", true, V::Install},
        {"1.2.3", "1.2.3", true, V::Refuse},
        {"1.2.3", "1.2.2", true, V::Refuse},
        {"1.2.3", "2.0.0", true, V::Install},
        {"1.9.9", "1.10.0", true, V::Install},
        {"2.0.0", "1.99.99", true, V::Refuse},
        {"1.2.3", "1.2.3-rc.1", true, V::Refuse},
        {"1.2.3-rc.1", "1.2.3", true, V::Install},
        {"1.2.3-rc.1", "1.2.3", false, V::NotWritable},
        {"1.2.3-beta.1", "1.2.3-beta.2", true, V::Refuse}, // pre-release contents are never compared
        {"1.2.3", "1.2.4-rc.1", true, V::Install},
        {"1.2.3", " 1.2.4 ", true, V::Install},
        {"1.2.3", "1.2.3+build.9", true, V::Refuse},
        {"1.2.3", "1.2", true, V::Refuse},
        {"1.2.3", "01.2.3", true, V::Refuse},
        {"1.2.3", "1.2.3.4", true, V::Refuse},
        {"nonsense", "9.9.9", true, V::Refuse},
    };
    for (const auto &c : cases) {
        auto verdict = compare_release(c.current, c.offered, c.can_replace);
        EXPECT_EQ(verdict.kind, c.expected) << c.current << " -> " << c.offered;
        // The verdict hands back the offered text as it came, not a normalised form: for " 1.2.4 "
        // the spaces are expected too. A refusal promises nothing about its version.
        if (verdict.kind != V::Refuse) {
            EXPECT_EQ(verdict.version, c.offered);
        }
    }
}

TEST(ProductionOrigin, OnlyTrailingSlashesAreForgiven) {
    // Apart from trailing slashes the origin is compared as text, not as a parsed address. Port
    // 443 is the default for https and still fails, and so do a capital letter and a leading
    // space.
    const std::pair<const char *, bool> cases[] = {
        {"https://updates.tolva.test", true},
        {"https://updates.tolva.test/", true},
        {"https://updates.tolva.test///", true},
        {"https://updates.tolva.test:443", false},
        {"https://updates.tolva.test/api", false},
        {"http://updates.tolva.test", false},
        {"https://Updates.tolva.test", false},
        {" https://updates.tolva.test", false},
        {"", false},
    };
    for (const auto &[origin, expected] : cases) EXPECT_EQ(is_production_origin(origin, kProduction), expected) << origin;
}

TEST(UpdateOutcome, KindComesFirst) {
    // The second member is written under a name that depends on the kind: currentVersion, version
    // or message, and for disabledInDev and busy it is left out. The extra parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((UpdateOutcome{Kind::UpToDate, "0.1.12"}.to_json().dump()), R"({"kind":"upToDate","currentVersion":"0.1.12"})");
    EXPECT_EQ((UpdateOutcome{Kind::UpdateReady, "0.2.0"}.to_json().dump()), R"({"kind":"updateReady","version":"0.2.0"})");
    EXPECT_EQ((UpdateOutcome{Kind::NotWritable, "0.2.0"}.to_json().dump()), R"({"kind":"notWritable","version":"0.2.0"})");
    EXPECT_EQ((UpdateOutcome{Kind::DisabledInDev, ""}.to_json().dump()), R"({"kind":"disabledInDev"})");
    EXPECT_EQ((UpdateOutcome{Kind::Busy, ""}.to_json().dump()), R"({"kind":"busy"})");
    EXPECT_EQ((UpdateOutcome{Kind::Error, "Check timed out"}.to_json().dump()), R"({"kind":"error","message":"Check timed out"})");
}

// ---- the procedure around a scripted updater ----

using CheckResult = std::expected<std::optional<UpdateRelease>, std::string>;
using DownloadResult = std::expected<UpdatePackage, std::string>;

// A downloaded package holding `bytes`, in the temporary folder.
DownloadResult package(const std::string &bytes) {
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // has a result.
    auto made = UpdatePackage::holding(std::filesystem::temp_directory_path(), bytes);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made;
}
using InstallResult = std::expected<void, std::string>;

// A call that waits until the caller abandons it.
struct Hang {};
// An install that dies abnormally.
struct Throw {};

// What the updater's calls answer, in turn; a call with nothing scripted hangs.
struct Script {
    // Guards the queues and counters, which the test thread and the threads running the checks
    // share. Tests fill the queues before they start a check and then follow it through wait and
    // read.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::variant<CheckResult, Hang>> checks;
    std::deque<std::variant<DownloadResult, Hang>> downloads;
    std::deque<std::variant<InstallResult, Throw>> installs;
    // A call is counted when it begins, not when it answers. Only abandoned counts an end: a
    // hanging call that was told to stop.
    int builds = 0, check_calls = 0, download_calls = 0, install_calls = 0, abandoned = 0;
    std::optional<std::string> build_failure;
    std::vector<std::string> installed_packages;

    // T picks the alternative that holds a real answer. The call is counted and announced first,
    // so a test can wait until a call has begun even when it is going to hang.
    template <class T, class Queue> T next(Queue &queue, int &calls, std::stop_token stop) {
        std::unique_lock guard(lock);
        ++calls;
        changed.notify_all();
        if (!queue.empty() && std::holds_alternative<T>(queue.front())) {
            T value = std::get<T>(queue.front());
            queue.pop_front();
            return value;
        }
        // A scripted hang is used up by the call that meets it. With a hang followed by a package,
        // the first download hangs and the second gets the package; an empty queue hangs each
        // time.
        if (!queue.empty()) queue.pop_front();
        std::stop_callback wake(stop, [this] { changed.notify_all(); });
        changed.wait(guard, [&] { return stop.stop_requested(); });
        // Reached only after a stop request, so a test that sees this counter rise knows the
        // caller really let go of the call and did not merely stop listening.
        ++abandoned;
        changed.notify_all();
        return std::unexpected(std::string("abandoned"));
    }
    // Waits (real time, bounded) until `counter` reaches `n`.
    bool wait(const int &counter, int n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 10s, [&] { return counter >= n; });
    }
    // Takes the lock because a check on another thread may be raising the counter at that moment.
    int read(const int &counter) {
        std::lock_guard guard(lock);
        return counter;
    }
};

// Holds no state of its own. Each updater built in a world shares the one script, so the counts
// and the answers still unused carry over from one pass to the next.
class ScriptedUpdater final : public Updater {
public:
    explicit ScriptedUpdater(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    CheckResult check(std::stop_token stop) override {
        return script_->next<CheckResult>(script_->checks, script_->check_calls, stop);
    }
    DownloadResult download(const UpdateRelease &, std::stop_token stop) override {
        return script_->next<DownloadResult>(script_->downloads, script_->download_calls, stop);
    }
    // Has no stop token: an install runs to its end once begun, so there is no hang to script, and
    // an empty queue means success instead. The package is read here, during the call, so that a
    // test can later compare the bytes that were handed over.
    InstallResult install(const UpdateRelease &, const UpdatePackage &package) override {
        std::unique_lock guard(script_->lock);
        // Counted before a scripted failure or throw, so an install that dies still counts as one
        // attempt.
        ++script_->install_calls;
        script_->installed_packages.emplace_back(package.read_all().value_or("unreadable"));
        script_->changed.notify_all();
        if (script_->installs.empty()) return {};
        auto step = script_->installs.front();
        // Taken off the queue before the throw below, so a later install does not meet the same
        // step again.
        script_->installs.pop_front();
        if (std::holds_alternative<Throw>(step)) throw std::runtime_error("the worker died");
        return std::get<InstallResult>(step);
    }

private:
    std::shared_ptr<Script> script_;
};

// The second value is the running version, the same 0.1.12 that UpdateWorld publishes in its
// settings. The scripted updater ignores the release it is given, so the address and signature
// only need to be present.
UpdateRelease offer(const std::string &version) { return {version, "0.1.12", "https://x/p.tar.gz", "sig"}; }

// An application with a fake clock, a scripted updater and an update service wired together. Tests
// change the script, the phase or the claim, start a check on its own thread and then move the
// clock step by step.
struct UpdateWorld : AppFixture {
    explicit UpdateWorld(const std::string &server = kProduction) : AppFixture(AppSetup{server}) {
        auto s = std::make_shared<UpdateService>();
        s->production_origin = kProduction;
        // Runs on the thread of the check, hence the lock. The script is captured as a shared
        // pointer, and build_failure is read at each call, so a test can still set it after the
        // world is made.
        s->build = [script = script]() -> std::expected<std::unique_ptr<Updater>, std::string> {
            std::lock_guard guard(script->lock);
            ++script->builds;
            if (script->build_failure) return std::unexpected(*script->build_failure);
            return std::make_unique<ScriptedUpdater>(script);
        };
        // Asked at the time of the check, so a test can change writable after construction; it is
        // atomic because the check reads it from another thread.
        s->can_replace_self = [this] { return writable.load(); };
        app->manage(s);
        service = s;
        ctl->publish([](Snapshot &snap) { snap.settings.version = "0.1.12"; });
    }
    // The task uses this object and the application, so it has to end before either is torn down.
    // The stop comes first, and the wait keeps the fake clock running because a step waiting on
    // that clock would otherwise never finish. A test that started no background task has no valid
    // future to wait for.
    ~UpdateWorld() {
        stop_update_check(*app);
        if (background.valid()) with_clock_running([&] { background.wait(); }, std::chrono::hours(1));
    }

    void set_phase(Phase phase) { ctl->publish([phase](Snapshot &s) { s.phase = phase; }); }
    Snapshot snap() { return ctl->current_snapshot(); }
    void start_background() {
        background = std::async(std::launch::async, [this] { update_check(*app, ctl); });
    }
    // Runs on its own thread, so that the test is free to move the clock. The destructor of a
    // future from std::async blocks until the check has ended, so a test has to let the check
    // reach an answer.
    std::future<UpdateOutcome> manual() {
        return std::async(std::launch::async, [this] { return check_for_update(*app, ctl); });
    }
    // A look without waiting, for showing that the task is still alive.
    bool background_ended() { return background.wait_for(0s) == std::future_status::ready; }
    // Waits (real time, bounded) for the background task to end.
    bool background_ends() { return background.wait_for(10s) == std::future_status::ready; }

    // The initialiser runs before the constructor's body, where the build function takes its copy
    // of this pointer.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<UpdateService> service;
    std::atomic<bool> writable{true};
    std::future<void> background;
};

// Outcomes of a manual check whose calls answer at once.
TEST(ManualCheck, AnswersEachOutcome) {
    struct Case {
        const char *name;
        std::vector<CheckResult> checks;
        std::vector<DownloadResult> downloads;
        std::vector<std::variant<InstallResult, Throw>> installs;
        bool writable = true;
        // The notice about an update that could not be installed, as it stands before the check;
        // pending_after is what must be left of it.
        std::optional<std::string> pending_before;
        std::optional<std::string> build_failure;
        std::string expected;
        std::optional<std::string> update_after;
        std::optional<std::string> pending_after;
        // Counts attempts and not successes, so the rows with a failed and a dead install expect
        // 1.
        int installs_made = 0;
    };
    // The notice tells the rows apart. An empty answer from the feed clears 0.1.13 and so does an
    // install, but an offer of the running version or a failed check leaves it, and a newer offer
    // that cannot be installed sets it to 0.2.0. An exception thrown by the install has to come
    // back as an ordinary error with its message.
    const Case cases[] = {
        {"nothing offered", {std::nullopt}, {}, {}, true, "0.1.13", {},
         R"({"kind":"upToDate","currentVersion":"0.1.12"})", {}, {}},
        {"installed", {offer("0.2.0")}, {package("package")}, {}, true, "0.1.13", {},
         R"({"kind":"updateReady","version":"0.2.0"})", "0.2.0", {}, 1},
        {"offered the same", {offer("0.1.12")}, {}, {}, true, "0.1.13", {},
         R"({"kind":"upToDate","currentVersion":"0.1.12"})", {}, "0.1.13"},
        {"offered older", {offer("0.1.9")}, {}, {}, true, {}, {}, R"({"kind":"upToDate","currentVersion":"0.1.12"})", {}, {}},
        {"not writable", {offer("0.2.0")}, {}, {}, false, {}, {}, R"({"kind":"notWritable","version":"0.2.0"})", {}, "0.2.0"},
        {"check failed", {std::unexpected("feed down")}, {}, {}, true, "0.1.13", {},
         R"({"kind":"error","message":"feed down"})", {}, "0.1.13"},
        {"download failed", {offer("0.2.0")}, {std::unexpected("bad signature")}, {}, true, {}, {},
         R"({"kind":"error","message":"bad signature"})", {}, {}},
        {"install failed", {offer("0.2.0")}, {package("package")}, {InstallResult(std::unexpected("disk full"))}, true, {}, {},
         R"({"kind":"error","message":"disk full"})", {}, {}, 1},
        {"install died", {offer("0.2.0")}, {package("package")}, {Throw{}}, true, {}, {},
         R"({"kind":"error","message":"the worker died"})", {}, {}, 1},
        {"no updater", {}, {}, {}, true, {}, "no key", R"({"kind":"error","message":"no key"})", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each row, so no snapshot, claim or unused answer reaches the next one.
        // It is set up completely before the check starts, since the check reads it from another
        // thread.
        UpdateWorld world;
        for (auto &r : c.checks) world.script->checks.emplace_back(r);
        for (auto &r : c.downloads) world.script->downloads.emplace_back(r);
        for (auto &r : c.installs) world.script->installs.emplace_back(r);
        world.script->build_failure = c.build_failure;
        world.writable = c.writable;
        if (c.pending_before) world.ctl->publish([&](Snapshot &s) { s.pending_update_not_writable = c.pending_before; });

        EXPECT_EQ(world.manual().get().to_json().dump(), c.expected);
        auto after = world.snap();
        EXPECT_EQ(after.update ? std::optional(after.update->version) : std::nullopt, c.update_after);
        EXPECT_EQ(after.pending_update_not_writable, c.pending_after);
        EXPECT_EQ(world.script->read(world.script->install_calls), c.installs_made);
        EXPECT_FALSE(world.service->claim.load()) << "the claim is given back";
    }
}

TEST(ManualCheck, AnswersWithoutTheFeedWhenItMayNotCheck) {
    struct Case {
        const char *name;
        std::string server;
        // Brings the world into the state that stops the check, after construction and before the
        // question is asked.
        std::function<void(UpdateWorld &)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"an update is waiting", kProduction, [](UpdateWorld &w) { mark_update_ready(*w.ctl, "0.3.0"); },
         R"({"kind":"updateReady","version":"0.3.0"})"},
        {"another origin", "http://127.0.0.1:9", [](UpdateWorld &) {}, R"({"kind":"disabledInDev"})"},
        {"production host with a port", "https://updates.tolva.test:8443", [](UpdateWorld &) {}, R"({"kind":"disabledInDev"})"},
        {"recording", kProduction, [](UpdateWorld &w) { w.set_phase(Phase::Recording); }, R"({"kind":"busy"})"},
        {"dictating", kProduction, [](UpdateWorld &w) { w.set_phase(Phase::Transcribing); }, R"({"kind":"busy"})"},
        {"in a meeting", kProduction, [](UpdateWorld &w) { w.set_phase(Phase::MeetingRecording); }, R"({"kind":"busy"})"},
        {"outbox draining", kProduction, [](UpdateWorld &w) { w.ctl->outbox_running = true; }, R"({"kind":"busy"})"},
        {"another check holds the claim", kProduction, [](UpdateWorld &w) { w.service->claim = true; }, R"({"kind":"busy"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld world(c.server);
        c.arrange(world);
        // True only in the row that takes the claim beforehand. Comparing with it covers both
        // rules at once: a check gives back a claim it took and leaves one that it found taken.
        const bool claimed_before = world.service->claim.load();
        EXPECT_EQ(world.manual().get().to_json().dump(), c.expected);
        // No updater was even built, so the answer cannot have come from the feed.
        EXPECT_EQ(world.script->read(world.script->builds), 0);
        EXPECT_EQ(world.service->claim.load(), claimed_before) << "a claim found taken stays with its holder";
        world.ctl->outbox_running = false;
    }
    // Asking is not busy: a prompt for a record link does not stop a check.
    UpdateWorld asking;
    asking.set_phase(Phase::Asking);
    asking.script->checks.emplace_back(CheckResult(std::nullopt));
    EXPECT_EQ(asking.manual().get().kind, Kind::UpToDate);
}

TEST(ManualCheck, ASlowFeedTimesOutAfterSixtySeconds) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    // Nothing is scripted, so the query hangs until it is abandoned.
    auto answer = world.manual();
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 1));
    ASSERT_TRUE(world.clock.wait_for_pending(500ms));
    // The limit is 60,000 ms: after 59,999 ms the check must still be waiting, and the one
    // millisecond added below must end it.
    world.clock.advance(59'999ms);
    // The check has looked at the time once it waits out the last millisecond.
    ASSERT_TRUE(world.clock.wait_for_new_wait(1ms));
    // Polls the answer without waiting. It means something only because the new wait of 1 ms has
    // shown that the check already took in the later time.
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
    world.clock.advance(1ms);
    EXPECT_EQ(answer.get().to_json().dump(), R"({"kind":"error","message":"Check timed out"})");
    EXPECT_TRUE(world.script->wait(world.script->abandoned, 1)) << "the query is dropped";
    EXPECT_EQ(log.count("[tolva/update] the check took longer than 60 s"), 1u);
    EXPECT_FALSE(world.service->claim.load());
}

TEST(ManualCheck, BecomingBusyStopsTheQueryOrTheDownload) {
    for (bool during_download : {false, true}) {
        SCOPED_TRACE(during_download ? "download" : "query");
        CapturedLog log({std::string(kUpdateLogTarget)});
        UpdateWorld world;
        // With an offer scripted the query answers at once and the empty download queue hangs;
        // without it the query itself hangs. One body so covers both places.
        if (during_download) world.script->checks.emplace_back(CheckResult(offer("0.2.0")));
        auto answer = world.manual();
        ASSERT_TRUE(world.script->wait(during_download ? world.script->download_calls : world.script->check_calls, 1));
        // The race is between two looks: the program turns busy while it waits.
        ASSERT_TRUE(world.clock.wait_for_pending(500ms));
        world.set_phase(Phase::Countdown);
        // The next look at the phase comes after 500 ms of fake time, so this step is enough to
        // make the check notice.
        ASSERT_TRUE(world.clock.advance_pending(500ms));
        EXPECT_EQ(answer.get().to_json().dump(), R"({"kind":"busy"})");
        EXPECT_TRUE(world.script->wait(world.script->abandoned, 1));
        EXPECT_EQ(log.count(during_download ? "[tolva/update] 0.2.0: manual download stopped for a recording"
                                            : "[tolva/update] manual check stopped for a recording"),
                  1u);
        // Stopping during the download must leave nothing that goes on to install.
        EXPECT_EQ(world.script->read(world.script->install_calls), 0);
        EXPECT_FALSE(world.service->claim.load());
    }
}

TEST(ManualCheck, APackageThatArrivesWhileBusyIsDropped) {
    UpdateWorld world;
    world.script->checks.emplace_back(CheckResult(offer("0.2.0")));
    // The download answers exactly as the phase turns busy, before the next busy look.
    world.service->build = [&world]() -> std::expected<std::unique_ptr<Updater>, std::string> {
        struct Late final : Updater {
            UpdateWorld &w;
            explicit Late(UpdateWorld &w) : w(w) {}
            CheckResult check(std::stop_token) override { return offer("0.2.0"); }
            DownloadResult download(const UpdateRelease &, std::stop_token) override {
                // The phase changes on the download's own thread before the package is returned,
                // so the program is already busy whenever the package arrives.
                w.set_phase(Phase::Dictating);
                return package("package");
            }
            InstallResult install(const UpdateRelease &, const UpdatePackage &) override {
                // Records the failure without leaving the function, which has a result to return.
                ADD_FAILURE() << "installed while busy";
                return {};
            }
        };
        return std::make_unique<Late>(world);
    };
    auto outcome = world.manual().get();
    // Either the busy look or the arrived package won the race; neither installs.
    EXPECT_EQ(outcome.kind, Kind::Busy);
    EXPECT_FALSE(world.snap().update);
}

TEST(ManualCheck, AnotherCheckKeepsItsClaimAndFinishes) {
    UpdateWorld world;
    world.script->checks.emplace_back(Hang{});
    auto first = world.manual();
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 1));
    // The second check finds the claim taken and answers at once, without moving the clock and
    // without waiting for the first.
    EXPECT_EQ(world.manual().get().kind, Kind::Busy);
    // Still taken: the refused check must not release a claim that it never got, or a third check
    // could run beside the first.
    EXPECT_TRUE(world.service->claim.load());
    ASSERT_TRUE(world.clock.wait_for_pending(500ms));
    // The first query never answers, so its own time limit ends it with an error.
    world.clock.advance(60s);
    EXPECT_EQ(first.get().kind, Kind::Error);
    EXPECT_FALSE(world.service->claim.load()) << "the holder gave it back itself";
}

// ---- the background task ----

TEST(BackgroundCheck, ChecksAfterThirtySecondsThenEverySixHours) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    world.ctl->publish([](Snapshot &s) { s.pending_update_not_writable = "0.1.13"; });
    // One answer for each pass: the first finds nothing newer, the second fails.
    world.script->checks = {CheckResult(std::nullopt), CheckResult(std::unexpected("feed down"))};
    world.start_background();
    // The clock moves only once the task is waiting; an earlier step could pass before the wait
    // exists and the task would then sleep on.
    ASSERT_TRUE(world.clock.wait_for_pending(30s));
    EXPECT_EQ(world.script->read(world.script->check_calls), 0);
    world.clock.advance(30s);
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 1));
    // Six hours are 6 x 60 x 60 x 1000 = 21,600,000 ms. This wait begins only after the first pass
    // is over, so the log, the notice and the claim can be read without a race.
    ASSERT_TRUE(world.clock.wait_for_new_wait(std::chrono::milliseconds(21'600'000)));
    EXPECT_EQ(log.count("[tolva/update] up to date"), 1u);
    EXPECT_FALSE(world.snap().pending_update_not_writable) << "nothing newer clears the notice";
    EXPECT_FALSE(world.service->claim.load());
    world.clock.advance(std::chrono::milliseconds(21'600'000));
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 2));
    ASSERT_TRUE(log.wait_for("[tolva/update] the check failed: feed down"));
    EXPECT_EQ(world.script->read(world.script->builds), 2) << "an updater is built for each pass";
    // A failed check is logged and the task lives on.
    EXPECT_FALSE(world.background_ended());
}

TEST(BackgroundCheck, NotWritableIsPublishedOnEveryPass) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    world.writable = false;
    world.script->checks = {CheckResult(offer("0.2.0")), CheckResult(offer("0.2.0"))};
    world.start_background();
    world.clock.advance_pending(30s);
    ASSERT_TRUE(log.wait_for("this app cannot replace itself where it is installed"));
    // Read straight after the log line appears, so a pass has to publish the notice before it
    // logs.
    EXPECT_EQ(world.snap().pending_update_not_writable, "0.2.0");
    // Takes the notice away, so that finding it again proves the second pass published it afresh.
    world.ctl->publish([](Snapshot &s) { s.pending_update_not_writable.reset(); });
    ASSERT_TRUE(world.clock.advance_pending(std::chrono::milliseconds(21'600'000)));
    ASSERT_TRUE(log.wait_for("this app cannot replace itself where it is installed", 2));
    EXPECT_EQ(world.snap().pending_update_not_writable, "0.2.0");
    // The place is found not writable before anything is fetched.
    EXPECT_EQ(world.script->read(world.script->download_calls), 0);
}

TEST(BackgroundCheck, ASlowFeedWaitsForTheNextPass) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    world.script->checks = {Hang{}};
    world.start_background();
    world.clock.advance_pending(30s);
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 1));
    ASSERT_TRUE(world.clock.wait_for_pending(500ms));
    world.clock.advance(60s);
    // After a timeout the next wait is the full six hours, not the one-minute look used while the
    // program is busy.
    ASSERT_TRUE(world.clock.wait_for_new_wait(std::chrono::milliseconds(21'600'000)));
    EXPECT_EQ(log.count("[tolva/update] the check took longer than 60 s"), 1u);
    EXPECT_TRUE(world.script->wait(world.script->abandoned, 1));
    EXPECT_FALSE(world.service->claim.load());
}

TEST(BackgroundCheck, ARecordingDuringTheDownloadRestartsItFromTheBeginning) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    world.script->checks = {CheckResult(offer("0.2.0"))};
    // The first download is cut off by the recording, the second delivers the package.
    world.script->downloads = {Hang{}, package("the package")};
    world.start_background();
    world.clock.advance_pending(30s);
    ASSERT_TRUE(world.script->wait(world.script->download_calls, 1));

    // The race is between two looks: the program turns busy while it waits.
    ASSERT_TRUE(world.clock.wait_for_pending(500ms));
    world.set_phase(Phase::Recording);
    ASSERT_TRUE(world.clock.advance_pending(500ms));
    ASSERT_TRUE(log.wait_for("[tolva/update] 0.2.0: paused for a recording"));
    EXPECT_TRUE(world.script->wait(world.script->abandoned, 1));
    // Busy: it looks again every minute and starts nothing.
    ASSERT_TRUE(world.clock.advance_pending(60s));
    // Another wait of one minute shows that the look was made, found the program busy and went
    // back to waiting; only then does the unchanged download count prove anything.
    ASSERT_TRUE(world.clock.wait_for_new_wait(60s));
    EXPECT_EQ(world.script->read(world.script->download_calls), 1);

    world.set_phase(Phase::Idle);
    world.clock.advance(60s);
    // An installed update ends the task, since there is nothing left to check before a restart.
    ASSERT_TRUE(world.background_ends());
    EXPECT_EQ(world.script->read(world.script->download_calls), 2);
    EXPECT_EQ(world.script->read(world.script->check_calls), 1) << "the query is not repeated";
    // Exactly one install with the whole content, so nothing of the abandoned download was handed
    // on.
    EXPECT_EQ(world.script->installed_packages, std::vector<std::string>{"the package"});
    EXPECT_EQ(world.snap().update, UpdateView{"0.2.0"});
    EXPECT_EQ(log.count("[tolva/update] 0.2.0 is installed; waiting for the person to restart"), 1u);
    EXPECT_FALSE(world.service->claim.load());

    // The manual check now answers at once.
    EXPECT_EQ(world.manual().get().to_json().dump(), R"({"kind":"updateReady","version":"0.2.0"})");
    // Still the one updater from the background pass: it served both downloads, and the manual
    // check answered from the published update without building another.
    EXPECT_EQ(world.script->read(world.script->builds), 1);
}

TEST(BackgroundCheck, BusyDuringTheQueryRestartsTheQuery) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    // The hanging first query is abandoned, so the repeated one gets the empty answer.
    world.script->checks = {Hang{}, CheckResult(std::nullopt)};
    world.start_background();
    world.clock.advance_pending(30s);
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 1));
    // The race is between two looks: the program turns busy while it waits.
    ASSERT_TRUE(world.clock.wait_for_pending(500ms));
    world.set_phase(Phase::MeetingStarting);
    ASSERT_TRUE(world.clock.advance_pending(500ms));
    ASSERT_TRUE(log.wait_for("[tolva/update] the check was paused for a recording"));
    // Still busy, it looks again in a minute; idle from then on, that look restarts the query.
    ASSERT_TRUE(world.clock.wait_for_pending(60s));
    world.set_phase(Phase::Idle);
    world.clock.advance(60s);
    ASSERT_TRUE(world.script->wait(world.script->check_calls, 2));
    ASSERT_TRUE(log.wait_for("[tolva/update] up to date"));
}

TEST(BackgroundCheck, TheOutboxDrainHoldsBackTheQueryAndTheInstall) {
    UpdateWorld world;
    world.script->checks = {CheckResult(offer("0.2.0"))};
    world.script->downloads = {package("pkg")};
    // Set before the task starts, so the first pass already finds the program busy while the phase
    // is idle.
    world.ctl->outbox_running = true;
    world.start_background();
    world.clock.advance_pending(30s);
    // A minute and not six hours: the pass is held back, not given up, and goes on once the outbox
    // is done.
    ASSERT_TRUE(world.clock.wait_for_new_wait(60s));
    EXPECT_EQ(world.script->read(world.script->check_calls), 0);
    world.ctl->outbox_running = false;
    world.clock.advance(60s);
    ASSERT_TRUE(world.background_ends());
    EXPECT_EQ(world.script->read(world.script->install_calls), 1);
}

TEST(BackgroundCheck, AClaimHeldElsewhereSkipsThePass) {
    UpdateWorld world;
    // The test itself plays the other holder and never gives the claim back.
    world.service->claim = true;
    world.start_background();
    world.clock.advance_pending(30s);
    // Unlike a busy program, a taken claim gives up the whole pass, so the next wait is six hours.
    ASSERT_TRUE(world.clock.wait_for_new_wait(std::chrono::milliseconds(21'600'000)));
    EXPECT_EQ(world.script->read(world.script->builds), 0);
    EXPECT_TRUE(world.service->claim.load()) << "left to its holder";
}

TEST(BackgroundCheck, EndsAtAPassThatFindsAnUpdateInstalled) {
    UpdateWorld world;
    world.script->checks = {CheckResult(std::nullopt)};
    world.start_background();
    world.clock.advance_pending(30s);
    ASSERT_TRUE(world.clock.wait_for_new_wait(std::chrono::milliseconds(21'600'000)));
    // Put in place while the task sleeps between passes, as if a manual check had installed the
    // update.
    mark_update_ready(*world.ctl, "0.3.0");
    world.clock.advance(std::chrono::milliseconds(21'600'000));
    ASSERT_TRUE(world.background_ends());
    // The one build belongs to the first pass; the second saw the installed update before building
    // anything.
    EXPECT_EQ(world.script->read(world.script->builds), 1);
}

TEST(BackgroundCheck, EndsWhenTheProgramEnds) {
    UpdateWorld world;
    world.start_background();
    ASSERT_TRUE(world.clock.wait_for_pending(30s));
    // The clock is not moved after this, so the stop itself has to wake the task from its wait of
    // 30 seconds.
    stop_update_check(*world.app);
    EXPECT_TRUE(world.background_ends());
    EXPECT_EQ(world.script->read(world.script->builds), 0);
}

TEST(BackgroundCheck, AFailedInstallLeavesNoUpdateAndTriesAgainLater) {
    CapturedLog log({std::string(kUpdateLogTarget)});
    UpdateWorld world;
    world.script->checks = {CheckResult(offer("0.2.0"))};
    world.script->downloads = {package("pkg")};
    world.script->installs = {InstallResult(std::unexpected("no space"))};
    world.start_background();
    world.clock.advance_pending(30s);
    // A failed install does not end the task: it waits for the next regular pass, with the claim
    // given back so that a manual check can run in the meantime.
    ASSERT_TRUE(world.clock.wait_for_new_wait(std::chrono::milliseconds(21'600'000)));
    EXPECT_EQ(log.count("[tolva/update] 0.2.0: the install failed: no space"), 1u);
    EXPECT_FALSE(world.snap().update);
    EXPECT_FALSE(world.service->claim.load());
}

} // namespace
} // namespace tolva::test
