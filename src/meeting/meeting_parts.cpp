/*
 * Takes segments from the audio writer without making it wait: the handler numbers and queues
 * them, and one thread writes each to disk, moves the journal on and wakes the upload. The end
 * marker queues behind the parts already sent, so those are handled first.
 */
#include "meeting/meeting_parts.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "outbox/meeting_folders.h"
#include "base/log_targets.h"

namespace tolva {

std::function<void(std::vector<std::uint8_t>)> make_part_handler(Sender<PartMessage> parts) {
    // Shared, so that copies of the handler go on with one numbering instead of each keeping its
    // own.
    auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
    return [parts = std::move(parts), counter](std::vector<std::uint8_t> bytes) {
        const std::uint32_t n = counter->fetch_add(1);
        parts.try_send(MeetingPart{std::string(bytes.begin(), bytes.end()), n});
    };
}

void run_parts_thread(PartsThreadInput input) {
    while (auto message = input.parts.recv()) {
        if (!*message) break;
        auto &[bytes, n] = **message;
        if (bytes.size() > kPartSizeLimit)
            log_warn(kMeetingTarget, "[tolva/meeting] part {} is {} bytes, over the server's limit", n, bytes.size());
        auto kept = durable_write(input.folder, std::to_string(n), bytes);
        if (!kept) {
            log_error(kMeetingTarget, "[tolva/meeting] could not keep part {}: {}", n, kept.error());
            if (input.stop_meeting) input.stop_meeting("disk_low");
            // A part that could not be written neither moves the journal on nor wakes the upload.
            continue;
        }
        {
            std::lock_guard lock(input.journal->mutex);
            auto &journal = input.journal->journal;
            if (journal.state == MeetingState::Recording) {
                // Part 4 makes the total at least 5; taking the larger value keeps both numbers
                // from going back.
                journal.total = std::max(journal.total, n + 1);
                journal.duration_ms = std::max(journal.duration_ms, input.audio_clock->load());
            }
            // Written under the lock so that no other change to the journal lands between.
            write_journal(input.folder, journal);
        }
        if (input.wake) input.wake->notify_one();
    }
}

std::thread start_parts_thread(PartsThreadInput input) {
    return std::thread([input = std::move(input)]() mutable {
        // Linux keeps 15 bytes of a thread's name: "tolva-meeting-parts" shows as "tolva-meeting-p".
        pthread_setname_np(pthread_self(), "tolva-meeting-p");
        run_parts_thread(std::move(input));
    });
}

void stop_parts_thread(const Sender<PartMessage> &parts, std::thread &thread) {
    // The caller still holds a sender, so the queue does not close by itself; without the marker
    // the join would not return.
    parts.try_send(std::nullopt);
    if (thread.joinable()) thread.join();
}

} // namespace tolva
