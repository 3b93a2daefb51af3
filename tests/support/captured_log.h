// Keeps the log lines of named module loggers for the length of a test.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolva::test {

// Owns its strings, because the views in a spdlog message are valid only during the sink call.
struct LogLine {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
};

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        // base_sink holds this same mutex while it calls sink_it_, so the copy is consistent even
        // when other threads log. sink_it_ must not lock it again.
        std::lock_guard lock(this->mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

class CapturedLog {
public:
    // Create this before the tested code fetches its loggers: a logger pointer obtained earlier
    // keeps its old sinks. The drop is needed because registering a name twice throws.
    explicit CapturedLog(std::vector<std::string> targets) : targets_(std::move(targets)) {
        sink_ = std::make_shared<LineSink>();
        for (const auto &target : targets_) {
            spdlog::drop(target);
            auto logger = std::make_shared<spdlog::logger>(target, sink_);
            // A new spdlog logger starts at info, which would lose debug and trace lines.
            logger->set_level(spdlog::level::trace);
            spdlog::register_logger(logger);
        }
    }
    ~CapturedLog() {
        for (const auto &target : targets_) spdlog::drop(target);
    }
    // A copy's destructor would drop the loggers while the other object still relies on them.
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }

    std::size_t count(const std::string &part) const {
        auto all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const LogLine &line) { return line.text.find(part) != std::string::npos; });
    }

    // Waits (real time, bounded) until at least `n` lines contain `part`; the limit is generous, as
    // a line from another thread can come seconds late on a busy machine.
    bool wait_for(const std::string &part, std::size_t n = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        auto until = std::chrono::steady_clock::now() + limit;
        // Counting comes before the time check, so lines already present succeed even with a zero
        // limit.
        while (count(part) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::vector<std::string> targets_;
    std::shared_ptr<LineSink> sink_;
};

} // namespace tolva::test
