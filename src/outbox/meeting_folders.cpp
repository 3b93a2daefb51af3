/*
 * Maps a meeting to its folder on disk and reads and writes what lies in it: numbered part files,
 * journal.json and transcript.json. Writes replace a file atomically, and the two JSON files are
 * read under a size limit before their text is parsed. Journal failures end in the log, while a
 * failed transcript write is returned to the caller. A folder name has to have the form of a
 * recording id or a pending id before a path is built from it. Counting the parts also removes
 * temporary files, so it changes the folder.
 */
#include "outbox/meeting_folders.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <random>

#include "base/log_targets.h"
#include "outbox/outbox.h"

namespace tolva {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalFile = "journal.json";
constexpr std::string_view kTranscriptFile = "transcript.json";

// "+" and digits only, within 32 bits.
std::optional<std::uint32_t> part_number(std::string_view name) {
    // from_chars takes no plus sign, so one is removed first: "+7" gives 7, while "++7", "7a" and
    // "4294967296" give none.
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    std::uint32_t n = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return n;
}

} // namespace

std::uint64_t free_disk_bytes(const fs::path &path) {
    constexpr auto kUnknown = std::numeric_limits<std::uint64_t>::max();
    // c_str() would end at the embedded zero, and statvfs would measure a different path.
    if (path.native().find('\0') != std::string::npos) return kUnknown;
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return kUnknown;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                               &bytes))
        return kUnknown;
    return bytes;
}

std::string new_pending_meeting_id() {
    // One generator per thread, seeded on first use, so that callers need no lock.
    thread_local std::mt19937 random{std::random_device{}()};
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    return std::string("pending-") + digits;
}

std::optional<std::string> recording_url(std::string_view origin, const std::optional<std::string> &id) {
    if (!id) return std::nullopt;
    return std::string(origin) + "/r/" + *id;
}

std::expected<void, std::string> durable_write(const fs::path &folder, std::string_view name, std::string_view bytes,
                                               const std::optional<WriteInterruption> &interrupt) {
    return write_file_atomically(folder / fs::path(std::string(name)), bytes, 0666, interrupt);
}

bool is_meeting_folder_name(std::string_view name) {
    return parse_recording_id(name).has_value() || is_pending_meeting_id(name);
}

std::optional<fs::path> meeting_folder_path(const fs::path &meetings, std::string_view name) {
    if (parse_recording_id(name)) return checked_child_dir(meetings, name);
    // The fixed form of a pending id leaves no room for a separator or "..", so it is joined
    // without the check a recording id goes through.
    if (is_pending_meeting_id(name)) return meetings / std::string(name);
    return std::nullopt;
}

std::optional<std::string> read_part_file(const fs::path &folder, std::uint32_t n) {
    return read_segment_file(folder / std::to_string(n));
}

std::optional<Journal> read_journal(const fs::path &folder) {
    auto text = read_regular_file(folder / kJournalFile, kMeetingJournalMaxBytes);
    if (!text) {
        // A failed read goes to the warning; text that reads but does not parse gives none without
        // a message from here.
        warn_refused_file_once(kMeetingTarget, folder / kJournalFile, text.error(), "it counts as unreadable");
        return std::nullopt;
    }
    return parse_journal(*text);
}

void write_journal(const fs::path &folder, const Journal &journal, const std::optional<WriteInterruption> &interrupt) {
    std::string error;
    auto text = journal_text(journal, &error);
    if (!text) {
        log_error(kMeetingTarget, "[tolva/meeting] could not encode the journal: {}", error);
        return;
    }
    if (auto written = durable_write(folder, kJournalFile, *text, interrupt); !written)
        log_error(kMeetingTarget, "[tolva/meeting] could not write the journal: {}", written.error());
}

namespace {

std::optional<std::string> transcript_file_bytes(const fs::path &folder) {
    auto text = read_regular_file(folder / kTranscriptFile, kMeetingTranscriptMaxBytes);
    if (!text) {
        warn_refused_file_once(kMeetingTarget, folder / kTranscriptFile, text.error(), "it counts as unreadable");
        return std::nullopt;
    }
    // The move hands the text on; returning *text would copy up to 256 MiB.
    return std::move(*text);
}

} // namespace

std::optional<MeetingTranscript> read_transcript_file(const fs::path &folder) {
    auto text = transcript_file_bytes(folder);
    if (!text) return std::nullopt;
    return parse_transcript(*text);
}

std::expected<void, std::string> write_transcript_file(const fs::path &folder, const MeetingTranscript &transcript) {
    std::string error;
    auto text = transcript_file_text(transcript, &error);
    if (!text) return std::unexpected("could not encode the transcript: " + error);
    auto written = write_file_atomically(folder / kTranscriptFile, *text, 0600);
    if (!written) return std::unexpected("could not write the transcript: " + written.error());
    return {};
}

bool transcript_has_words(const fs::path &folder, MeetingState state) {
    // Checked before the file is touched, so meetings in other states cost no read.
    if (state != MeetingState::HandedOver) return false;
    auto text = transcript_file_bytes(folder);
    return text && transcript_text_has_words(*text);
}

std::uint32_t count_meeting_parts(const fs::path &folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return 0;
    std::optional<std::uint32_t> highest;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp")) {
            // A part being written through its ".tmp" at the same moment would lose it, so count
            // only when no part write is under way. A file that cannot be removed does not end the
            // count.
            if (name != "journal.json.tmp") fs::remove(it->path(), ec);
            ec.clear();
            continue;
        }
        // The highest number decides, not the number of files: with parts 0, 1 and 5 present the
        // answer is 6.
        if (auto n = part_number(name)) highest = std::max(highest.value_or(0), *n);
    }
    if (!highest) return 0;
    // A part numbered 4294967295 leaves no larger count to give.
    return *highest == std::numeric_limits<std::uint32_t>::max() ? *highest : *highest + 1;
}

} // namespace tolva
