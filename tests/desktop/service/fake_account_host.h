// An AccountHost for tests: the account part of the UI state in memory with a log of its publications,
// an in-memory keyring, tasks on threads joined by wait_tasks(), and the browser replaced by a hook.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fakes/memory_keyring.h"
#include "service/account_host.h"
#include "base/log_targets.h"
#include "user_info_equality.h"

namespace tolva::test {

class FakeAccountHost : public AccountHost {
public:
    explicit FakeAccountHost(std::string server) : server_(std::move(server)) {}
    // Tasks use this object's members, so they have to end before those are destroyed; destroying
    // a std::thread that is still joinable would also terminate the process.
    ~FakeAccountHost() override { wait_tasks(); }

    // Runs work under the state mutex and hands its result back by value, so nothing returned
    // refers to guarded state. The mutex is not recursive: work must not call another method that
    // locks, such as token(), or it deadlocks.
    template <class F> auto locked(F &&work) {
        std::lock_guard lock(mutex_);
        return work();
    }

    std::string server() override { return locked([&] { return server_; }); }
    bool signing_in() override { return locked([&] { return signing_in_; }); }
    std::optional<std::string> token() override { return locked([&] { return token_; }); }
    void set_token(std::optional<std::string> token) override {
        locked([&] { token_ = std::move(token); });
    }
    void publish_signing_in(bool value) override {
        locked([&] {
            signing_in_ = value;
            publications.push_back(value ? "signingIn" : "signingIn=false");
        });
    }
    void publish_signed_in(const UserInfo &user) override {
        locked([&] {
            // Signing in ends the attempt under the same lock, so the log gains "signedIn" without
            // a "signingIn=false" before it.
            signing_in_ = false;
            account = user;
            accounts_enabled = true;
            publications.push_back("signedIn");
        });
    }
    void publish_signed_out() override {
        locked([&] {
            // Clears just the account; the token and accounts_enabled keep their values.
            account.reset();
            publications.push_back("signedOut");
        });
    }
    void wake_outbox() override { locked([&] { ++outbox_wakes; }); }
    void open_in_browser(const std::string &url) override {
        locked([&] { opened.push_back(url); });
        // Called after the lock is released, so the hook may use the host's locking methods. The
        // hook itself is read without a lock and has to be set before any task starts.
        if (on_open) on_open(url);
    }
    void spawn(std::function<void()> work) override {
        std::lock_guard lock(tasks_mutex_);
        tasks_.emplace_back(std::move(work));
    }
    platform::Keyring &keyring() override { return keyring_; }
    std::optional<std::string> computer_name() override { return name; }
    HttpOptions http_options() override {
        HttpOptions options;
        options.deadline_limit = std::chrono::milliseconds(2000);
        return options;
    }

    void wait_tasks() {
        // The threads are moved out first and joined without the mutex. Joining under it would
        // hang as soon as a running task called spawn().
        std::vector<std::thread> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        for (auto &task : tasks) task.join();
    }

    platform::MemoryKeyring keyring_;
    std::optional<std::string> name = "Desk";
    std::function<void(const std::string &)> on_open;
    // Read after wait_tasks() or under locked().
    std::vector<std::string> opened;
    std::vector<std::string> publications;
    std::optional<UserInfo> account;
    bool accounts_enabled = false;
    int outbox_wakes = 0;

private:
    std::mutex mutex_;
    std::string server_;
    bool signing_in_ = false;
    std::optional<std::string> token_;
    std::mutex tasks_mutex_;
    std::vector<std::thread> tasks_;
};

// Captures what the service client's log targets write while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        sink_->set_pattern("%v");
        for (auto target : {kAppTarget, kAuthTarget, kOutboxTarget}) {
            // spdlog does not guard a logger's list of sinks, so a capture has to be created and
            // destroyed while no other thread logs to these targets.
            auto logger = log_target(target);
            logger->sinks().push_back(sink_);
            loggers_.push_back(logger);
        }
    }
    ~LogCapture() {
        // Takes out this capture's own sink and leaves the loggers' other sinks in place.
        for (auto &logger : loggers_) std::erase(logger->sinks(), sink_);
    }
    std::string text() {
        sink_->flush();
        return stream_.str();
    }

private:
    // Declared before sink_, which keeps a reference to it: the constructor needs it first, and
    // members are destroyed in reverse order.
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

} // namespace tolva::test
