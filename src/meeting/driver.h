// Takes a meeting to the service from wherever its journal stands: a recording for a meeting made
// offline, the parts the service lacks, then one closing call (the transcript, or the hand-over with the
// parts count). Every answer is written into the journal, which alone says what remains. The service,
// the part files and the capability cache are reached only through the three interfaces below.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbox/meeting_journal.h"

namespace tolva {

// The class of an answer to the create call.
struct CreateAnswer {
    enum class Kind { Created, NoMeetings, SignIn, Refused, Later, Failed, Offline };
    Kind kind = Kind::Offline;
    std::uint32_t later_seconds = 0; // Later only

    bool operator==(const CreateAnswer &) const = default;
};
std::string_view create_answer_name(CreateAnswer::Kind kind);
CreateAnswer classify_create_answer(bool answered, std::uint16_t status, bool meeting);

// The class of an answer to the transcript or hand-over call.
struct HandoverAnswer {
    enum class Kind { Ok, Missing, Gone, Refused, Retry, BadRequest };
    Kind kind = Kind::Retry;
    std::vector<std::uint32_t> missing; // Missing only

    bool operator==(const HandoverAnswer &) const = default;
};
std::string_view handover_answer_name(HandoverAnswer::Kind kind);
HandoverAnswer classify_handover_answer(bool answered, std::uint16_t status, std::string_view code,
                                        const std::vector<std::uint32_t> &missing);

// What the create call brought back, classified.
struct MeetingCreation {
    CreateAnswer answer;
    std::optional<std::string> id;
    std::optional<std::string> relay_owner;
    std::optional<std::uint64_t> cap_ms;
    std::uint16_t status = 0; // the HTTP status, 0 without an answer
    bool meeting = false;
};

// An answer of the transcript or hand-over call as it came.
struct ServiceAnswer {
    bool answered = false;
    std::uint16_t status = 0;
    std::string code;                   // the answer's "error" text
    std::vector<std::uint32_t> missing; // parts the service says it lacks
};

// The service. Every operation blocks for at most its call's own deadline; `upload_part` is called
// from several threads at once.
class MeetingTransport {
public:
    virtual ~MeetingTransport() = default;
    virtual MeetingCreation create() = 0;
    // The HTTP status, or none without an answer.
    virtual std::optional<std::uint16_t> upload_part(const std::string &id, std::uint32_t n, const std::string &bytes,
                                                     const std::optional<std::string> &lease) = 0;
    virtual ServiceAnswer post_handover(const std::string &id, const nlohmann::json &body,
                                        const std::optional<std::string> &lease) = 0;
    // The body is JSON text, handed over whole: a transcript's may be hundreds of megabytes.
    virtual ServiceAnswer post_transcript(const std::string &id, std::string body,
                                          const std::optional<std::string> &lease) = 0;
    virtual void delete_recording(const std::string &id) = 0;
};

// Where the meeting's files are.
class MeetingStore {
public:
    virtual ~MeetingStore() = default;
    virtual std::expected<std::string, std::string> read_part(const std::string &local, std::uint32_t n) = 0;
    virtual std::optional<MeetingTranscript> read_transcript(const std::string &local) = 0;
    virtual void save_journal(const Journal &journal) = 0;
};

// Remembers whether the service records meetings.
class CapabilityRecorder {
public:
    virtual ~CapabilityRecorder() = default;
    virtual void record(bool supported) = 0;
};

struct UploadOutcome {
    enum class Kind { Done, Ended, Failed };
    Kind kind = Kind::Done;
    MeetingState state = MeetingState::Stopped; // Ended: "gone" or "refused"
    std::string text;                            // Failed: names the last part to try again

    bool operator==(const UploadOutcome &) const = default;
};

struct DriveOutcome {
    enum class Kind { Idle, Ended, Failed };
    Kind kind = Kind::Idle;
    MeetingState state = MeetingState::Stopped; // Ended: the terminal state reached
    std::string text;                            // Failed: why, for the log

    bool operator==(const DriveOutcome &) const = default;
};

inline constexpr std::uint64_t kMeetingGiveUpAgeMs = 604'800'000; // seven days
inline constexpr std::size_t kPartsPerBatch = 8;

// Uploads the listed parts together and applies their answers in list order.
UploadOutcome run_meeting_driver(const std::vector<std::uint32_t> &parts, MeetingTransport &transport,
                                 MeetingStore &store, Journal &journal, std::uint64_t now);

// Runs the meeting's next steps until it ends, waits for a later run, or has nothing to do.
DriveOutcome drive_meeting(MeetingTransport &transport, MeetingStore &store, CapabilityRecorder &recorder,
                           Journal &journal, std::uint64_t now);

// The hand-over call's body (byte-sorted keys).
nlohmann::json handover_body(const Journal &journal);

} // namespace tolva
