// A meeting's live text: both sides of the meeting go, while it records, through speech streams whose
// segments the speech worker recognises one at a time. What is recognised keeps the meeting's live
// view current and, once the meeting ends, becomes the words of its transcript.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "meeting/meeting_pump.h"
#include "meeting/meeting_run.h"
#include "outbox/meeting_journal.h"
#include "speech/stream.h"

namespace tolva {

class Controller;

// One recognised segment, on the meeting's audio time line.
struct LiveSegment {
    std::string text;
    std::string speaker;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::uint8_t channel = 0; // 0 the microphone (the user), 1 the system audio (the others)
};

// The segments recognised so far, filled by both sides' segment workers.
struct LiveSegments {
    std::mutex mutex;
    std::vector<LiveSegment> list;
};

inline constexpr std::string_view kMySpeaker = "me";
inline constexpr std::string_view kTheirSpeaker = "them";
// The live text counts as behind for this long after the pump last found its queue full.
inline constexpr std::uint64_t kLiveBehindMs = 5'000;

// Each segment's words share its span evenly; sorted by start, end and channel, equal keys kept in
// segment order.
std::vector<TranscriptWord> live_words(const std::vector<LiveSegment> &segments);

struct LiveThreadInput {
    Receiver<LiveBlock> blocks;
    // Channel 0 the microphone, channel 1 the system audio.
    std::array<StreamPipeline, 2> pipelines;
    std::shared_ptr<LiveSegments> segments;
    // Runs after each block has been fed.
    std::function<void()> after_block;
};

// Feeds each block's two sides to their pipelines until the queue closes, then finishes both
// pipelines (their segment workers are joined) and answers the words of what was recognised.
std::vector<TranscriptWord> run_live_thread(LiveThreadInput &input);

// One side of the recogniser: how its segment worker transcribes, cleans and keeps what it hears.
struct LiveSide {
    std::uint8_t channel = 0;
    // Sample rate of what the side's pipeline is fed.
    std::uint32_t input_rate = kMeetingRate;
    std::shared_ptr<LiveTranscript> live;
    std::shared_ptr<LiveSegments> segments;
    // Held for each transcription: both sides share the one speech worker.
    std::shared_ptr<std::mutex> one_at_a_time;
    std::function<std::expected<std::string, std::string>(std::span<const float>)> transcribe;
    std::function<std::string(const std::string &)> clean;
};

// The segment worker of one side: transcribes its segments in order until the input ends; every
// non-blank cleaned text becomes a live segment and a transcript entry, and the view is published.
void run_live_segment_worker(Receiver<NumberedSegment> segments, const LiveSide &side);

// Publishes the view as it is now.
void publish_live_view(LiveTranscript &live);

// Starts a thread named `name` running `work`; throws std::system_error when it cannot.
using LiveThreadStarter = std::function<void(const char *name, std::function<void()> work)>;

// The live-text job of a starting meeting: writes the voice-activity model, makes the recogniser
// (voice detectors, two pipelines over one transcript, their segment workers on the Dictator's
// speech engine) and starts the live thread. The error text says why live text stays off.
std::expected<LiveTextStart, std::string> start_meeting_live_text(const std::shared_ptr<Controller> &ctl,
                                                                  const std::shared_ptr<MeetingRun> &meeting);
std::expected<LiveTextStart, std::string> start_meeting_live_text(const std::shared_ptr<Controller> &ctl,
                                                                  const std::shared_ptr<MeetingRun> &meeting,
                                                                  const LiveThreadStarter &start_thread);

} // namespace tolva
