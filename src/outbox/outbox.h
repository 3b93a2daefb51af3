// The outbox: one journal per recording that the stop flow could not finish, next to the recording's
// segment files, and the recording id check every folder or file name of a recording goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

// Why a recording stopped; sent in the stop call and kept in the outbox journal.
namespace stop_reason {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kCap = "cap";
inline constexpr std::string_view kServerCap = "server_cap";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kTrackEnded = "track_ended";
} // namespace stop_reason

// A journal is a few hundred bytes, plus some 20 for each audio gap; one over this limit is treated
// as a malformed one (skipped, never deleted).
inline constexpr std::size_t kOutboxJournalMaxBytes = 16 << 20;
// A segment holds about a second of video; the drain refuses to send a larger file.
inline constexpr std::size_t kSegmentFileMaxBytes = 64 << 20;

struct Entry {
    std::string id;
    std::string server;
    uint32_t total = 0;
    uint64_t duration_ms = 0;
    std::optional<std::string> relay_owner;
    std::string reason;
    std::vector<std::pair<uint64_t, uint64_t>> audio_gaps;
    bool stopped = false;
    std::optional<bool> declared;
    uint64_t created_at = 0;

    bool operator==(const Entry &) const = default;
};

// Exactly 12 characters of A-Z, a-z, 0-9, "-" and "_".
std::optional<std::string> parse_recording_id(std::string_view text);

// <data folder>/<name>; the data folder falls back to "app.tolva.desktop" in the temporary folder.
std::filesystem::path app_data_subdir(const std::optional<std::filesystem::path> &data_dir, std::string_view name);

bool same_path(const std::filesystem::path &a, const std::filesystem::path &b);
std::optional<std::filesystem::path> checked_child_dir(const std::filesystem::path &base, std::string_view id);
std::optional<std::filesystem::path> outbox_journal_path(const std::filesystem::path &folder, std::string_view id,
                                                         std::string_view suffix);

// Compact JSON, keys in the journal's declared order.
std::string serialize_entry(const Entry &entry);
std::optional<Entry> parse_entry(std::string_view text);

// Failures are swallowed: a failed write leaves the previous journal as it was.
void write_outbox_entry(const std::filesystem::path &folder, const Entry &entry);
void remove_outbox_entry(const std::filesystem::path &folder, std::string_view id);
// A finished recording's segment folder, failures swallowed.
void remove_segment_folder(const std::filesystem::path &dir);
std::vector<Entry> list_outbox_entries(const std::filesystem::path &folder);
// The folder's items named "*.json", unread, in listing order: who works through them reads each in
// its turn (read_outbox_entry), so that a folder of large journals costs one journal at a time.
std::vector<std::filesystem::path> list_outbox_journals(const std::filesystem::path &folder);
// One item of the listing read as an entry; none when it is not one (a recording id is checked, with
// the listing's warning).
std::optional<Entry> read_outbox_entry(const std::filesystem::path &journal);
// Whether any journal of the folder reads as an entry; each is read in turn up to the first.
bool has_outbox_entries(const std::filesystem::path &folder);

std::optional<std::pair<uint32_t, std::filesystem::path>> segment_file_number(const std::filesystem::directory_entry &item);

// A segment file's bytes, only when it is one the recording wrote: a regular file of this user with
// no other name (not a link, not a hard link to a file elsewhere), within the segment limit. None
// otherwise, with the reason in `why` when it is not such a file (left empty when it is just gone).
std::optional<std::string> read_segment_file(const std::filesystem::path &path, std::string *why = nullptr);

} // namespace tolva
