// The meetings folder and one folder per meeting in it: names, the journal and transcript files, the
// part count, writes that a power cut cannot tear, and the free space left on the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "outbox/meeting_journal.h"

namespace tolva {

// f_bavail × f_frsize of the path's file system. Any failure answers the largest value: a space check
// that cannot measure lets the meeting go on.
std::uint64_t free_disk_bytes(const std::filesystem::path &path);

// "pending-" and a random 32-bit number as 8 lowercase hexadecimal digits.
std::string new_pending_meeting_id();
// "{origin}/r/{id}"; none without an id.
std::optional<std::string> recording_url(std::string_view origin, const std::optional<std::string> &id);

// Writes `name` in `folder` through "<name>.tmp", flushed to disk before the rename (mode 0666 less
// the umask). On failure the previous file stays as it was.
std::expected<void, std::string> durable_write(const std::filesystem::path &folder, std::string_view name,
                                               std::string_view bytes,
                                               const std::optional<WriteInterruption> &interrupt = std::nullopt);

// A recording id or a pending id.
bool is_meeting_folder_name(std::string_view name);
// The meeting's folder inside the meetings folder; none for any other name.
std::optional<std::filesystem::path> meeting_folder_path(const std::filesystem::path &meetings,
                                                         std::string_view name);

// A meeting's journal is a few kilobytes and its transcript a few megabytes for hours of talk; a
// larger file is treated as a malformed one.
inline constexpr std::size_t kMeetingJournalMaxBytes = 16 << 20;
inline constexpr std::size_t kMeetingTranscriptMaxBytes = 256 << 20;

// The part file named by its number in decimal, whole; none when it cannot be read or is not a
// file the meeting wrote (see read_segment_file).
std::optional<std::string> read_part_file(const std::filesystem::path &folder, std::uint32_t n);
// journal.json of the folder; none, without logging, when unreadable or malformed.
std::optional<Journal> read_journal(const std::filesystem::path &folder);
// Failures are logged; the previous journal then stays on disk.
void write_journal(const std::filesystem::path &folder, const Journal &journal,
                   const std::optional<WriteInterruption> &interrupt = std::nullopt);
// transcript.json of the folder; none when unreadable or malformed.
std::optional<MeetingTranscript> read_transcript_file(const std::filesystem::path &folder);
// transcript.json of the folder, readable by the owner alone.
std::expected<void, std::string> write_transcript_file(const std::filesystem::path &folder,
                                                       const MeetingTranscript &transcript);
// Only a handed-over meeting whose folder still holds a transcript with a non-blank word.
bool transcript_has_words(const std::filesystem::path &folder, MeetingState state);

// One more than the highest part number in the folder (0 for none or an unreadable folder). Leftover
// ".tmp" files of interrupted part writes are deleted on the way; the journal's is kept.
std::uint32_t count_meeting_parts(const std::filesystem::path &folder);

} // namespace tolva
