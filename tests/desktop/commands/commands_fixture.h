// The dispatcher in an app built from fakes, with a way to invoke a command as a page would and
// collect its answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "app_fixture.h"
#include "platform/fakes/fake_clipboard.h"
#include "platform/fakes/fake_audio_input.h"
#include "platform/fakes/memory_keyring.h"

namespace tolva::test {

// Every answer a page call got, with the thread it came on.
class AnswerLog {
public:
    Reply::Sink sink();
    // Waits (real time, bounded) until at least `n` answers came.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<CommandAnswer> answers();
    std::vector<std::thread::id> threads();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<CommandAnswer> answers_;
    std::vector<std::thread::id> threads_;
};

// A dictation controller that records what the commands asked of it.
class FakeDictator final : public DictationSettingsHost {
public:
    bool has_speech_worker() override { return true; }
    bool download_running() override { return false; }
    void set_options(bool, bool, bool) override {}
    void set_recent_limit(std::uint32_t) override {}
    void unload_model() override {}
    std::optional<std::string> delete_or_redownload_model() override {
        ++deletions;
        return delete_refusal;
    }
    std::string model_placement() override { return placement; }
    void cancel_download() override { ++download_cancels; }
    void use_takt_model() override { ++takt_copies; }
    void cancel_dictation() override {}
    void apply_dictation_key() override {}
    void refresh_dictation_view() override { ++refreshes; }
    bool listen_event_access() override { return true; }
    void request_input_monitoring(bool asked_before) override {
        std::lock_guard lock(asks_lock);
        input_monitoring_asks.push_back(asked_before);
    }
    void toggle_shortcut_switch() override {}
    std::optional<std::string> recent_text(std::size_t index) override {
        return index < recent.size() ? std::optional(recent[index]) : std::nullopt;
    }
    void clear_recent() override { recent.clear(); }

    std::vector<std::string> recent;

    std::atomic<int> refreshes{0};
    std::mutex asks_lock;
    // Whether the user had been asked before, per input-monitoring request.
    std::vector<bool> input_monitoring_asks;
    std::atomic<int> deletions{0};
    std::atomic<int> download_cancels{0};
    std::atomic<int> takt_copies{0};
    std::optional<std::string> delete_refusal;
    std::string placement = "Tolva does not download speech models. Put m.gguf in /models/m.";
};

struct CommandsFixture : AppFixture {
    CommandsFixture();

    // Invokes as the shell would; returns invoke_handler's result. The answer goes to `log`.
    bool invoke(const std::string &command, nlohmann::json args = nlohmann::json::object());
    // Invokes and waits for the answer (an unknown name fails the test).
    CommandAnswer call(const std::string &command, nlohmann::json args = nlohmann::json::object());
    // The answer as a JSON value; fails the test on a rejection.
    nlohmann::json ok(const std::string &command, nlohmann::json args = nlohmann::json::object());
    // The rejection text; fails the test on a success.
    std::string rejected(const std::string &command, nlohmann::json args = nlohmann::json::object());
    // Registers the fake dictator as the managed "dictator".
    void register_dictator();

    std::shared_ptr<platform::FakeAudioInput> audio = std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::MemoryKeyring> keyring = std::make_shared<platform::MemoryKeyring>();
    std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
    std::shared_ptr<FakeDictator> dictator = std::make_shared<FakeDictator>();
    // What the window hooks were asked.
    std::vector<std::string> window_calls;
    std::vector<bool> shortcut_registrations;

    AnswerLog log;
    std::unique_ptr<CommandDispatcher> dispatcher;
};

} // namespace tolva::test
