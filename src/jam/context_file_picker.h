// The chooser behind Jam's "attach context": files and folders, several at once, answered to the
// waiting task through a one-shot reply. From the island (which never takes the focus) the window
// the person worked in gets the focus back when the chooser closes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "platform/file_picker.h"

namespace tolva {

inline constexpr std::string_view kPickContextTitle = "Add context for Jam";
inline constexpr std::string_view kPickContextAccept = "Attach";

// The one answer of a pick: whoever answers first takes the sender; later answers are dropped,
// and so is an answer whose waiting task has gone.
class PickReply {
public:
    explicit PickReply(Sender<std::vector<std::string>> sender) : sender_(std::move(sender)) {}
    void answer(std::vector<std::string> paths);

private:
    std::mutex lock_;
    std::optional<Sender<std::vector<std::string>>> sender_;
};

// Main thread: opens the chooser and returns at once; the paths reach `reply` when it closes.
// Called off the main thread it answers an empty list at once.
void pick_context_files(const std::shared_ptr<platform::FilePicker> &picker, const std::shared_ptr<PickReply> &reply,
                        bool from_island);

} // namespace tolva
