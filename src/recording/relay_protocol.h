// The relay's wire format: the messages and binary frames exchanged with the service
// over the relay WebSocket, and the records the relay task exchanges with the session.
#pragma once

#include "base/channel.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolva {

// The log target of the relay and its wire format.
inline constexpr const char *kRelayLogTarget = "tolva_app_lib::relay";

using Bytes = std::vector<std::uint8_t>;

// One piece of microphone audio for the relay: 16 kHz mono samples and the time of the
// first one on the recording clock.
struct PcmChunk {
    std::vector<std::int16_t> samples;
    std::uint32_t at_ms = 0;
};

struct RelayCommand {
    struct Audio {
        PcmChunk chunk;
    };
    struct Image {
        Bytes jpeg;
    };
    struct Finish {
        std::optional<std::uint64_t> click_to_finish_ms;
    };
    struct SetPaused {
        bool paused = false;
    };
    struct Stop {};
    std::variant<Audio, Image, Finish, SetPaused, Stop> value;
};

struct LiveNote {
    std::string id;
    std::string title;
    std::uint64_t ordinal = 0;
    bool operator==(const LiveNote &) const = default;
};

enum class JamStatus : std::uint8_t { Connecting = 0, Listening = 1, Thinking = 2, Speaking = 3, Unavailable = 4 };
enum class SourceKind : std::uint8_t { Search = 0, Url = 1, Window = 2, Recording = 3, File = 4 };
enum class TurnRole : std::uint8_t { User, Model };

struct JamEvent {
    struct Status {
        JamStatus status;
        bool operator==(const Status &) const = default;
    };
    struct Source {
        std::string title;
        std::optional<std::string> url;
        SourceKind kind;
        std::uint64_t turn_seq = 0;
        bool operator==(const Source &) const = default;
    };
    struct AudioStart {
        bool operator==(const AudioStart &) const = default;
    };
    struct AudioEnd {
        bool interrupted = false;
        bool operator==(const AudioEnd &) const = default;
    };
    struct Turn {
        TurnRole role;
        std::uint64_t seq = 0;
        std::string text;
        bool final = false;
        bool operator==(const Turn &) const = default;
    };
    struct Tool {
        SourceKind kind;
        std::optional<std::string> url;
        bool operator==(const Tool &) const = default;
    };
    std::variant<Status, Source, AudioStart, AudioEnd, Turn, Tool> value;
    bool operator==(const JamEvent &) const = default;
};

struct RelayEvent {
    struct Jam {
        JamEvent event;
        bool operator==(const Jam &) const = default;
    };
    struct Final {
        std::string text;
        std::uint64_t end_ms = 0;
        bool operator==(const Final &) const = default;
    };
    struct Partial {
        std::string text;
        bool operator==(const Partial &) const = default;
    };
    struct Notes {
        std::vector<LiveNote> notes;
        bool operator==(const Notes &) const = default;
    };
    struct Ended {
        std::string reason;
        bool operator==(const Ended &) const = default;
    };
    struct Audio {
        Bytes pcm; // signed 16-bit little-endian mono samples
        std::uint32_t sample_rate = 0;
        bool operator==(const Audio &) const = default;
    };
    std::variant<Jam, Final, Partial, Notes, Ended, Audio> value;
    bool operator==(const RelayEvent &) const = default;
};

using RelayEventSender = Sender<RelayEvent>;

// The relay-owner token shared by the session and the relay task.
struct RelayOwnerSlot {
    std::mutex mutex;
    std::optional<std::string> owner;
    std::function<void(const std::string &)> on_owner_changed;

    std::optional<std::string> current() {
        std::lock_guard lock(mutex);
        return owner;
    }
    // Stores a new token and calls the callback after unlocking.
    void replace(const std::string &token);
};

// "https://" becomes "wss://", "http://" becomes "ws://", then the service's relay path.
// A path that does not begin with exactly one "/" is refused: anything else would let
// the service's answer change the host the audio goes to.
std::expected<std::string, std::string> relay_address(std::string_view origin, std::string_view ws_audio_path);

// The address of one connection attempt: the spool flag joins an existing query with "&".
std::string relay_attempt_address(std::string_view address);

inline constexpr char kRelayMagic[4] = {'V', 'N', 'T', 'L'};

Bytes encode_relay_pcm(const std::vector<std::int16_t> &samples, std::uint32_t at_ms);
Bytes encode_relay_image(const Bytes &jpeg);

// One incoming binary frame: an `Audio` event, or nothing for a frame that fails the checks.
void decode_relay_audio(const Bytes &frame, const RelayEventSender &events);

// One incoming text frame.
void handle_relay_message(std::string_view text, const RelayEventSender &events, std::vector<LiveNote> &notes,
                          RelayOwnerSlot &owner);

std::string build_start_message(bool audio_recovery, bool echo_cancellation, const std::optional<std::string> &owner);
std::string build_pause_message(bool paused);
std::string build_finish_message(std::optional<std::uint64_t> click_to_finish_ms);

// Trims leading and trailing Unicode white space (the White_Space property).
std::string trim_unicode_space(std::string_view text);

} // namespace tolva
