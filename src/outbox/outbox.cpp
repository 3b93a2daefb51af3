/*
 * Keeps unfinished recordings as one JSON journal each in a folder, and guards the paths and files
 * that belong to them. Writing turns an Entry into text, puts it in a temporary file beside the
 * journal and renames that over the old one. Reading goes the other way: list the folder, read
 * each journal within a size limit, parse it strictly and check its id again. Paths built from an
 * id pass the id check before they are joined. The functions share no state in memory, so what one
 * call leaves for the next is on disk.
 */
#include "outbox/outbox.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/compact_json.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

namespace tolva {

namespace fs = std::filesystem;

// The alphabet has neither a dot nor a slash, so an accepted id is one plain path component and
// can never be ".." or lead out of the folder it is joined to.
std::optional<std::string> parse_recording_id(std::string_view text) {
    if (text.size() != 12) return std::nullopt;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return std::nullopt;
    }
    return std::string(text);
}

// An empty data folder counts as none; otherwise the name would be joined to nothing and become
// relative to the working directory.
fs::path app_data_subdir(const std::optional<fs::path> &data_dir, std::string_view name) {
    if (data_dir && !data_dir->empty()) return *data_dir / name;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "app.tolva.desktop" / name;
}

// Compares text only and never asks the file system: "/a/./b/" equals "/a/b", but "/a/x/../b" does
// not, and links are not resolved.
bool same_path(const fs::path &a, const fs::path &b) {
    if (a.native() == b.native()) return true;
    auto parts = [](const fs::path &p) {
        std::vector<std::string> out;
        for (const auto &c : p) {
            const std::string s = c.string();
            if (s.empty() || s == ".") continue;
            out.push_back(s);
        }
        return out;
    };
    return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

std::optional<fs::path> checked_child_dir(const fs::path &base, std::string_view id) {
    if (!parse_recording_id(id)) return std::nullopt;
    const fs::path joined = base / fs::path(std::string(id));
    if (joined.filename().string() != id || !same_path(joined.parent_path(), base)) return std::nullopt;
    return joined;
}

std::optional<fs::path> outbox_journal_path(const fs::path &folder, std::string_view id, std::string_view suffix) {
    if (!parse_recording_id(id)) return std::nullopt;
    // The suffix has no check of its own; one holding a slash, such as "/x", moves the parent to
    // folder/id and is refused by the comparison below.
    const fs::path p = folder / (std::string(id) + std::string(suffix));
    if (!same_path(p.parent_path(), folder)) return std::nullopt;
    return p;
}

std::string serialize_entry(const Entry &e) {
    // The gaps go straight into the text: as a tree of JSON values they would cost a hundred bytes each.
    nlohmann::ordered_json before;
    // An ordered_json object keeps insertion order, so the order of these assignments is the key
    // order on disk, with the gaps between "reason" and "stopped".
    before["id"] = e.id;
    before["server"] = e.server;
    before["total"] = e.total;
    before["durationMs"] = e.duration_ms;
    before["relayOwner"] = e.relay_owner ? nlohmann::ordered_json(*e.relay_owner) : nlohmann::ordered_json(nullptr);
    before["reason"] = e.reason;
    nlohmann::ordered_json after;
    after["stopped"] = e.stopped;
    after["declared"] = e.declared ? nlohmann::ordered_json(*e.declared) : nlohmann::ordered_json(nullptr);
    after["createdAt"] = e.created_at;
    std::string gaps;
    append_number_pairs(gaps, e.audio_gaps);
    return object_text_around(before.dump(), "audioGaps", gaps, after.dump());
}

std::optional<Entry> parse_entry(std::string_view text) {
    ReadMember<std::string> id, server, reason, relay_owner;
    ReadMember<uint64_t> total, duration, created;
    ReadMember<NumberPairs> gaps;
    ReadMember<bool> stopped, declared;
    ObjectMembers members;
    members.text("id", id)
        .text("server", server)
        .number("total", total)
        .number("durationMs", duration)
        .text("relayOwner", relay_owner)
        .text("reason", reason)
        .pairs("audioGaps", gaps)
        .boolean("stopped", stopped)
        .boolean("declared", declared)
        .number("createdAt", created);
    // A key given twice counts as its last value, as a JSON tree would keep it.
    if (!read_object_members(text, members, RepeatedKey::LastCounts)) return std::nullopt;
    // The total is read as 64 bits and checked before it is narrowed: 4294967296 is refused here,
    // where a bare cast would give 0. The relay owner and the declared flag are missing from this
    // test because an entry may lack them.
    if (!id.value || !server.value || !total.value || *total.value > std::numeric_limits<uint32_t>::max() ||
        !duration.value || !reason.value || !gaps.value || !stopped.value || !created.value)
        return std::nullopt;
    Entry e;
    e.id = std::move(*id.value);
    e.server = std::move(*server.value);
    e.total = static_cast<uint32_t>(*total.value);
    e.duration_ms = *duration.value;
    e.relay_owner = std::move(relay_owner.value);
    e.reason = std::move(*reason.value);
    e.audio_gaps = std::move(*gaps.value);
    e.stopped = *stopped.value;
    e.declared = declared.value;
    e.created_at = *created.value;
    return e;
}

void write_outbox_entry(const fs::path &folder, const Entry &entry) {
    const auto final_path = outbox_journal_path(folder, entry.id, ".json");
    const auto temp_path = outbox_journal_path(folder, entry.id, ".json.tmp");
    if (!final_path || !temp_path) {
        spdlog::error("[tolva/outbox] not writing a journal for an id that is not a recording id");
        return;
    }
    // Journals carry relay-owner tokens: only the user may read them.
    std::error_code ec;
    // create_directories returns true only when it made the folder, so one that already exists
    // keeps its permissions.
    if (fs::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
    const std::string text = serialize_entry(entry);
    // The temporary name is fixed for each id, so O_TRUNC clears what an interrupted write left
    // there. O_NOFOLLOW makes the open fail if that name is a symbolic link.
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        // One write may take fewer bytes than asked, so the loop goes on from the count already
        // done.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so a crash never leaves a journal that is empty or cut short.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when a write or
    // the flush failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) return;
    // Both names are in the same folder, so the rename replaces the journal in one step and a
    // reader finds either the old text or the new.
    fs::rename(*temp_path, *final_path, ec);
}

void remove_outbox_entry(const fs::path &folder, std::string_view id) {
    const auto path = outbox_journal_path(folder, id, ".json");
    if (!path) return;
    std::error_code ec;
    fs::remove(*path, ec);
}

void remove_segment_folder(const fs::path &dir) {
    std::error_code ec;
    // remove_all unlinks a symbolic link instead of following it.
    fs::remove_all(dir, ec);
}

std::optional<Entry> read_outbox_entry(const fs::path &journal) {
    auto text = read_regular_file(journal, kOutboxJournalMaxBytes);
    if (!text) {
        warn_refused_file_once("tolva_app_lib::outbox", journal, text.error(), "the journal is skipped");
        return std::nullopt;
    }
    auto entry = parse_entry(*text);
    if (!entry) return std::nullopt;
    // This id comes from the journal's content, not from its file name, so it has to pass the
    // check before callers build paths from it.
    if (!parse_recording_id(entry->id)) {
        spdlog::warn("[tolva/outbox] skipping a journal whose id is not a recording id");
        return std::nullopt;
    }
    return entry;
}

std::vector<fs::path> list_outbox_journals(const fs::path &folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that does not exist or cannot be opened gives an empty list, the same as an outbox
    // with nothing in it.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // extension() looks at the last dot only, so a leftover "<id>.json.tmp" has the extension
        // ".tmp" and is not listed.
        if (it->path().extension() == ".json") out.push_back(it->path());
    }
    return out;
}

std::vector<Entry> list_outbox_entries(const fs::path &folder) {
    std::vector<Entry> out;
    for (const auto &journal : list_outbox_journals(folder))
        if (auto entry = read_outbox_entry(journal)) out.push_back(std::move(*entry));
    return out;
}

bool has_outbox_entries(const fs::path &folder) {
    for (const auto &journal : list_outbox_journals(folder))
        if (read_outbox_entry(journal)) return true;
    return false;
}

std::optional<std::pair<uint32_t, fs::path>> segment_file_number(const fs::directory_entry &item) {
    const std::string name = item.path().filename().string();
    // Ten digits are enough for the largest 32-bit number, 4294967295, and keep the 64-bit sum
    // from overflowing; 9999999999 still fits and is refused after the loop. Leading zeros are
    // accepted, so "7" and "007" both give 7.
    if (name.empty() || name.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return std::pair<uint32_t, fs::path>{static_cast<uint32_t>(v), item.path()};
}

std::optional<std::string> read_segment_file(const fs::path &path, std::string *why) {
    struct stat st {};
    // lstat describes a link itself rather than its target, which the link test below depends on.
    // A failure here leaves `why` untouched, which callers read as a file that is gone.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    const auto refuse = [&](const char *reason) -> std::optional<std::string> {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (S_ISLNK(st.st_mode)) return refuse("it is a link");
    if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
    if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
    if (st.st_nlink != 1) return refuse("it has another name elsewhere");
    auto bytes = read_regular_file(path, kSegmentFileMaxBytes);
    if (!bytes) {
        // The file can vanish between lstat and this read, so a failure to open or read it gives
        // none without a reason, as above.
        if (bytes.error() == FileRefusal::CannotOpen || bytes.error() == FileRefusal::CannotRead) return std::nullopt;
        return refuse(bytes.error() == FileRefusal::TooLarge ? "it is larger than a segment can be"
                                                              : "it is not a regular file");
    }
    return std::move(*bytes);
}

} // namespace tolva
