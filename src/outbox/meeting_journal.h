// A meeting's durable record: the journal (who the meeting belongs to, how far recording and upload
// got, how it ended) with its ledger of the parts the service holds, and the transcript that live text
// leaves beside the audio. Text forms and record operations only; the files are in meeting_folders.h.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

enum class MeetingState : std::uint8_t { Recording, Stopped, HandedOver, Gone, Refused, Unsupported, Abandoned, Empty };

// "recording", "stopped", "handedOver", "gone", "refused", "unsupported", "abandoned", "empty"
std::string_view meeting_state_name(MeetingState state);
std::optional<MeetingState> parse_meeting_state(std::string_view name);
// "recording" and "stopped": the service may still be owed something.
bool is_open_state(MeetingState state);

// Which parts the service holds: everything below `below`, plus the sets above it.
struct PartLedger {
    std::uint32_t below = 0;
    std::set<std::uint32_t> ahead;      // acknowledged, at or above `below`
    std::set<std::uint32_t> lost_ahead; // lost, at or above `below`
    std::set<std::uint32_t> lost;       // every part ever declared lost

    bool operator==(const PartLedger &) const = default;
};

void advance_below(PartLedger &ledger);
// The service acknowledged part n.
void settle_part(PartLedger &ledger, std::uint32_t n);
// Part n will never reach the service; an acknowledged part stays acknowledged.
void mark_lost(PartLedger &ledger, std::uint32_t n);
// The service reports part n missing after all: only n becomes unsettled again.
void reopen_part(PartLedger &ledger, std::uint32_t n);
// Acknowledged or lost: either way not sent again.
bool is_part_settled(const PartLedger &ledger, std::uint32_t n);
// The unsettled numbers in [from, to), ascending, at most `limit` of them.
std::vector<std::uint32_t> unsettled_parts(const PartLedger &ledger, std::uint32_t from, std::uint32_t to,
                                           std::size_t limit);

struct Journal {
    std::uint32_t version = 1;
    std::string local; // the folder name: recording id or pending id
    std::optional<std::string> id;
    std::string server;
    std::optional<std::string> lease; // relay-owner token of the recording
    std::uint64_t cap_ms = 0;
    std::uint64_t created_at = 0;
    std::uint32_t total = 0; // one more than the highest part number kept
    std::uint64_t duration_ms = 0;
    MeetingState state = MeetingState::Recording;
    std::optional<std::string> reason;
    PartLedger ledger;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    std::uint32_t aac_dropped = 0;
    std::optional<std::string> input_device; // kept as read; nothing fills it
    bool system_heard = false;
    std::optional<std::uint64_t> ended_at;
    std::optional<std::uint64_t> handed_over_at;
    std::vector<std::uint64_t> marks; // ms of meeting audio, ascending

    bool operator==(const Journal &) const = default;
};

// Compact JSON, every key in declared order; fails only on text that is not UTF-8 (`error` gets why).
// Results here are optional values rather than expected ones: the fuzz targets' compiler has none.
std::optional<std::string> journal_text(const Journal &journal, std::string *error = nullptr);
// Strict: repeated keys, missing required keys, wrong types, an unknown state or text after the
// object all give none. Unknown keys are passed over with their values, unkept.
std::optional<Journal> parse_journal(std::string_view text);

// ---- lifecycle ----

// "pending-" and 8 lowercase hexadecimal digits: a meeting the service has not created yet.
bool is_pending_meeting_id(std::string_view text);
Journal new_journal(std::string name, std::optional<std::string> id, std::string server,
                    std::optional<std::string> lease, std::uint64_t cap_ms, std::uint64_t created_at);
// "cap", "user" and "disk_low" stay; anything else is "track_ended".
std::string_view canonical_stop_reason(std::string_view reason);
// Closes a recording journal: `empty` below 2 parts (the first part is only the stream header).
void journal_stop(Journal &journal, std::string_view reason, std::uint32_t parts, std::uint64_t duration_ms,
                  std::uint64_t ended_at);
// Closes a journal that a crash left recording, one second per media part on disk.
void journal_close_interrupted(Journal &journal, std::uint32_t parts, std::uint64_t ended_at);
// A recording journal on disk whose meeting is not running (never while a start is under way).
bool journal_is_orphan(const Journal &journal, const std::optional<std::string> &active_name, bool starting);

// ---- transcript ----

struct TranscriptMarker {
    std::uint64_t t_ms = 0;
    std::optional<std::string> label;
    bool operator==(const TranscriptMarker &) const = default;
};

struct TranscriptWord {
    std::uint64_t t0_ms = 0;
    std::uint64_t t1_ms = 0;
    std::string text;
    std::uint8_t channel = 0;
    std::string speaker;
    bool operator==(const TranscriptWord &) const = default;
};

struct MeetingTranscript {
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> notes;
    std::vector<TranscriptMarker> markers;
    std::vector<TranscriptWord> words;
    bool operator==(const MeetingTranscript &) const = default;
};

// Some text left after trimming Unicode white space.
bool word_is_non_blank(const TranscriptWord &word);
bool transcript_is_non_empty(const MeetingTranscript &transcript);

// transcript.json: compact, keys in declared order, absent values and empty markers left out.
std::optional<std::string> transcript_file_text(const MeetingTranscript &transcript, std::string *error = nullptr);
std::optional<MeetingTranscript> parse_transcript(std::string_view text);
// Whether `text` reads as a transcript (the same rules) with a non-blank word. Nothing of it is kept
// on the way, so a file of any size costs little more than its text.
bool transcript_text_has_words(std::string_view text);
// The body of the meeting-transcript call as JSON text: byte-sorted keys, absent values left out, the
// same bytes the JSON library writes for them.
std::optional<std::string> transcript_to_json(const MeetingTranscript &transcript, std::string *error = nullptr);

} // namespace tolva
