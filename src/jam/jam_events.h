// The running Jam's side of the relay: what the assistant's state, turns, sources and tools do to
// the conversation view and the UI state, where its voice is played, how long an answer took to be
// heard, and when a chip goes away again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "recording/relay_protocol.h"

namespace tolva {

class Controller;
struct ActiveRecording;
namespace jam {
struct JamState;
}

inline constexpr std::chrono::milliseconds kJamChipShown{3000};
inline constexpr std::chrono::milliseconds kJamPlaybackWatch{25};
// The rate the voice engine plays the assistant's voice at.
inline constexpr std::uint32_t kJamVoiceRate = 24'000;

// One relay event of a Jam (its messages and the assistant's voice frames), in arrival order on the
// session's event-loop task. Other events are not the Jam's and are ignored.
void jam_event_loop(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                    const RelayEvent &event);

// Every 25 ms until the session has ended: logs when the assistant's voice began and stopped being
// played. Blocks its task for the Jam's whole life.
void watch_jam_playback(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<ActiveRecording> &session,
                        const std::shared_ptr<jam::JamState> &jam);

// After 3 s clears the chip of `generation`, unless a newer chip replaced it. Blocks its task.
void clear_jam_chip_later(const std::shared_ptr<Controller> &ctl, const std::shared_ptr<jam::JamState> &jam,
                          std::uint64_t generation);

} // namespace tolva
