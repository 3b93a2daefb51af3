/*
 * Drives a real dispatcher wired to fakes and gathers what comes back. A call enters through
 * invoke, which gives the dispatcher a Reply bound to the log's sink; the answer lands in the log,
 * perhaps from a task thread, and call waits for it there before ok or rejected unwraps it. The
 * log is shared between threads and guarded by its mutex; the vectors the window hooks fill have
 * no lock.
 */
#include "commands_fixture.h"

#include <gtest/gtest.h>

namespace tolva::test {

Reply::Sink AnswerLog::sink() {
    return [this](CommandAnswer answer) {
        // Notified under the lock: the waiting test may end, and destroy the log, as soon as the lock
        // is free.
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
        // Pushed under the same lock as the answer, so threads_[i] is the thread that gave
        // answers_[i].
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    };
}

bool AnswerLog::wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return answers_.size() >= n; });
}

std::vector<CommandAnswer> AnswerLog::answers() {
    std::lock_guard lock(mutex_);
    return answers_;
}

std::vector<std::thread::id> AnswerLog::threads() {
    std::lock_guard lock(mutex_);
    return threads_;
}

CommandsFixture::CommandsFixture() {
    CommandServices services;
    services.audio_input = audio;
    services.keyring = keyring;
    services.clipboard = clipboard;
    services.hide_popover = [this] { window_calls.push_back("hide:popover"); };
    services.register_shortcuts = [this](bool on) { shortcut_registrations.push_back(on); };
    dispatcher = std::make_unique<CommandDispatcher>(*app, std::move(services));
}

void CommandsFixture::register_dictator() { app->manage<DictatorHandle>(dictator); }

bool CommandsFixture::invoke(const std::string &command, nlohmann::json args) {
    CommandCall call{command, std::move(args), Reply(command, log.sink())};
    // The call must still own its reply when this is false, since the reply is used just below.
    if (dispatcher->invoke_handler(std::move(call))) return true;
    // As the shell does: an unknown name is rejected by the bridge itself.
    EXPECT_FALSE(call.reply.answered()) << "the dispatcher answered unknown command " << command;
    call.reply.reject(platform::command_not_found(command));
    return false;
}

CommandAnswer CommandsFixture::call(const std::string &command, nlohmann::json args) {
    // The count before the call is also the index of its answer: with 2 logged, it waits for 3 and
    // returns answers[2]. An earlier call still unanswered could take that slot.
    std::size_t before = log.answers().size();
    EXPECT_TRUE(invoke(command, std::move(args))) << command << " is not a command";
    EXPECT_TRUE(log.wait_for(before + 1)) << command << " was not answered";
    auto answers = log.answers();
    // A failed EXPECT_TRUE does not end the function, so a timed-out wait gets here and must not
    // index past the end.
    if (answers.size() <= before) return std::unexpected(std::string("no answer"));
    return answers[before];
}

nlohmann::json CommandsFixture::ok(const std::string &command, nlohmann::json args) {
    auto answer = call(command, std::move(args));
    // The message is evaluated only when the check fails, so error() is not read on a success.
    EXPECT_TRUE(answer.has_value()) << command << " rejected: " << answer.error();
    return answer.value_or(nlohmann::json());
}

std::string CommandsFixture::rejected(const std::string &command, nlohmann::json args) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.has_value()) << command << " answered " << answer.value_or(nlohmann::json()).dump();
    return answer ? std::string() : answer.error();
}

} // namespace tolva::test
