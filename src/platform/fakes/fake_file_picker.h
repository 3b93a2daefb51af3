// The file chooser as a script: each open answers the next prepared list of paths at once (none
// left: cancelled), and every open is recorded with its options.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_picker.h"

namespace tolva::platform {

class FakeFilePicker final : public FilePicker {
public:
    void answer(std::vector<std::string> paths) {
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(paths));
    }
    std::vector<FilePickerOptions> opened() {
        std::lock_guard lock(mu_);
        return opened_;
    }

    bool on_main_thread() override { return true; }
    void open(const FilePickerOptions &options, std::function<void(std::vector<std::string>)> done) override {
        std::vector<std::string> paths;
        {
            std::lock_guard lock(mu_);
            opened_.push_back(options);
            if (!answers_.empty()) {
                paths = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        done(std::move(paths));
    }
    std::optional<std::uint64_t> active_window() override { return std::nullopt; }
    void activate_window(std::uint64_t) override {}

private:
    std::mutex mu_;
    std::deque<std::vector<std::string>> answers_;
    std::vector<FilePickerOptions> opened_;
};

} // namespace tolva::platform
