/*
 * Opens the file chooser and passes its paths to a waiting task, at most once per reply.
 */
#include "jam/context_file_picker.h"

namespace tolva {

void PickReply::answer(std::vector<std::string> paths) {
    std::optional<Sender<std::vector<std::string>>> sender;
    {
        std::lock_guard lock(lock_);
        // `sender_` is left empty by the swap, so a second answer finds nothing to send. The send
        // itself runs after the lock is released.
        sender.swap(sender_);
    }
    if (sender) (void)sender->try_send(std::move(paths));
}

void pick_context_files(const std::shared_ptr<platform::FilePicker> &picker, const std::shared_ptr<PickReply> &reply,
                        bool from_island) {
    if (!picker->on_main_thread()) {
        reply->answer({});
        return;
    }
    // The island never activates the program, so the window before the chooser is the person's.
    const std::optional<std::uint64_t> before = from_island ? picker->active_window() : std::nullopt;
    platform::FilePickerOptions options{std::string(kPickContextTitle), std::string(kPickContextAccept)};
    // The callback shares ownership of `picker` and `reply`, keeping both alive until the chooser
    // closes.
    picker->open(options, [picker, reply, before](std::vector<std::string> paths) {
        if (before) picker->activate_window(*before);
        reply->answer(std::move(paths));
    });
}

} // namespace tolva
