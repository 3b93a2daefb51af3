// The relay task: owns the relay WebSocket of one recording or Jam, streams audio and
// control messages to the service, hands what the service sends to the session, and
// reconnects on its own until the recording is finished, discarded or lost.
#pragma once

#include "base/channel.h"
#include "recording/relay_protocol.h"
#include "platform/clock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tolva {

inline constexpr std::size_t kRelayCommandCapacity = 512;
inline constexpr std::size_t kRelaySpoolFrames = 1000;
inline constexpr std::chrono::milliseconds kRelayConnectLimit{2000};
inline constexpr std::chrono::milliseconds kRelayBackoff[4] = {std::chrono::milliseconds(250),
                                                               std::chrono::milliseconds(500),
                                                               std::chrono::milliseconds(1000),
                                                               std::chrono::milliseconds(2000)};
inline constexpr std::chrono::milliseconds kRelayWriteLimit{5000};
inline constexpr std::chrono::milliseconds kRelayCloseLimit{5000};
inline constexpr std::chrono::milliseconds kRelayFinishReadTime{1500};
inline constexpr std::chrono::milliseconds kRelayControlSendLimit{2000};
// A service that accepts and drops every connection would otherwise be reconnected to in a
// tight loop: consecutive attempts start at least this far apart.
inline constexpr std::chrono::milliseconds kRelayMinReconnectGap{250};

using RelayCommandSender = Sender<RelayCommand>;
using RelayCommandReceiver = Receiver<RelayCommand>;

// What the active recording keeps of its relay.
struct RelayHandle {
    RelayCommandSender commands;
    std::shared_ptr<RelayOwnerSlot> owner;
};

struct RelayOptions {
    platform::Clock *clock = &platform::system_clock();
};

// Starts the relay task on its own thread. `url` is the relay address without the query.
RelayHandle start_relay(std::string url, std::optional<std::string> owner,
                        std::function<void(const std::string &)> on_owner_changed, bool echo_cancellation,
                        RelayEventSender events, RelayOptions options = {});

// Waits at most `limit` until every relay started by start_relay has ended; answers whether none is
// left. The program calls it before it exits: a relay still reading its socket while the process
// tears its libraries down can crash in the TLS clean-up.
bool wait_for_relays_to_end(std::chrono::milliseconds limit);

// The task itself; returns when the relay has ended. Its event sender goes with it.
void run_relay(std::string url, RelayCommandReceiver commands, RelayEventSender events,
               std::shared_ptr<RelayOwnerSlot> owner, bool echo_cancellation, RelayOptions options = {});

// Puts an `Audio` or `Image` command into the queue without waiting; a full queue drops it.
void relay_send_audio(const RelayCommandSender &commands, RelayCommand command);

// `Finish`, `SetPaused` and `Stop`: waits for room at most `limit`, then gives the command up.
// Answers whether the command was queued.
bool relay_send_control(const RelayCommandSender &commands, RelayCommand command,
                        std::chrono::milliseconds limit = kRelayControlSendLimit);

} // namespace tolva
