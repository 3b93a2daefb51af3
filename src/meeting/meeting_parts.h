// The parts thread of a running meeting: every segment the audio writer produces is kept as a numbered
// part file in the meeting folder, and the journal moves forward with it so that the live upload and
// the hand-over pass can send what is on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/notify.h"
#include "outbox/meeting_journal.h"

namespace tolva {

// The meeting's journal and the one mutex every thread of the meeting takes to read or change it.
struct SharedJournal {
    std::mutex mutex;
    Journal journal;
    // Set by the finish when it writes the stopped journal: from then on the hand-over pass owns the
    // file, and a late answer of the live upload must not write an older journal over it.
    bool handed_to_pass = false;
};

// One segment of the writer: part 0 is the stream header, parts 1 and up one second of audio each.
struct MeetingPart {
    std::string bytes;
    std::uint32_t n = 0;
};
// None is the end marker.
using PartMessage = std::optional<MeetingPart>;

// Parts the server takes at most; a larger one is kept all the same.
inline constexpr std::size_t kPartSizeLimit = 8u * 1024 * 1024;

struct PartsThreadInput {
    Receiver<PartMessage> parts;
    std::filesystem::path folder;
    std::shared_ptr<SharedJournal> journal;
    // Milliseconds of audio handed to the writer, kept by the pump.
    std::shared_ptr<std::atomic<std::uint64_t>> audio_clock;
    // Fired after each kept part; the live upload waits on it.
    std::shared_ptr<Notify> wake;
    // Ends the meeting with a stop reason when a part cannot be kept. Empty once the program's
    // context is gone; whoever installs it runs the stop off this thread.
    std::function<void(const std::string &reason)> stop_meeting;
};

// The writer's segment handler: numbers the segments from 0 (the header) and sends them to the parts
// thread; with the parts thread gone, a segment is dropped. Never waits.
std::function<void(std::vector<std::uint8_t>)> make_part_handler(Sender<PartMessage> parts);

// Body of the parts thread: runs until the end marker or until every sender is gone.
void run_parts_thread(PartsThreadInput input);

// Starts run_parts_thread on a thread of its own.
std::thread start_parts_thread(PartsThreadInput input);

// Sends the end marker (a closed queue is ignored) and returns once the thread has ended.
void stop_parts_thread(const Sender<PartMessage> &parts, std::thread &thread);

} // namespace tolva
