/*
 * Keeps the recent dictations in a vector, newest first, and mirrors it to a JSON file. Loading
 * parses strictly and falls back to an empty list, while adding an entry or lowering the limit
 * cuts the tail and rewrites the whole file. Nothing here takes a lock, so the caller must hold
 * one across each operation, as memory and file are changed in separate steps.
 */
#include "dictation/recent.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/unicode.h"

namespace tolva {

namespace {

constexpr std::string_view kRecentTarget = "tolva_dictate::recent";
// At most 50 dictations of a few kilobytes each; a larger file is treated as a malformed one.
constexpr std::size_t kRecentFileMaxBytes = 16 << 20;

// The three reads come first and one ok() check covers them, so a Recent with a member that could
// not be read is dropped whole.
std::optional<Recent> read_item(const nlohmann::json &value) {
    ObjectReader item(value, "a recent dictation");
    Recent recent;
    recent.text = item.text("text");
    recent.at_ms = item.u64("atMs");
    recent.duration_ms = item.u64("durationMs");
    if (!item.ok()) return std::nullopt;
    return recent;
}

} // namespace

std::optional<std::vector<Recent>> deserialize_recent(std::string_view text) {
    std::vector<Recent> items;
    // Each item becomes a Recent as soon as it is read.
    auto take = [&items](const nlohmann::json &value) {
        auto item = read_item(value);
        if (item) items.push_back(std::move(*item));
        return item.has_value();
    };
    static const JsonShape item_shape = JsonShape::object(
        {{"text", JsonShape::value()}, {"atMs", JsonShape::value()}, {"durationMs", JsonShape::value()}});
    auto root = parse_strict_json(text, JsonShape::object({{"items", JsonShape::each(item_shape, take)}}));
    // A missing "items" passes as an empty list, but one of another type fails the whole text.
    if (!root || !root->is_object()) return std::nullopt;
    auto found = root->find("items");
    if (found != root->end() && !found->is_array()) return std::nullopt;
    return items;
}

std::string serialize_recent(const std::vector<Recent> &items) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto &item : items)
        array.push_back({{"text", item.text}, {"atMs", item.at_ms}, {"durationMs", item.duration_ms}});
    // With the replace handler, invalid UTF-8 in a dictation is written as U+FFFD; the default
    // handler would throw from dump().
    return nlohmann::ordered_json{{"items", array}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

RecentList load_recent(const std::filesystem::path &file) {
    // The limit starts at the maximum, and a lower one takes effect through set_recent_limit.
    RecentList list{file, {}, kRecentKeepMax};
    auto text = read_regular_file(file, kRecentFileMaxBytes);
    if (!text) {
        warn_refused_file_once(kRecentTarget, file, text.error(), "the recent dictations start empty");
        return list;
    }
    if (auto items = deserialize_recent(*text)) list.items = std::move(*items);
    if (list.items.size() > list.keep) list.items.resize(list.keep);
    return list;
}

std::size_t recent_keep(const std::optional<std::uint32_t> &setting) {
    return setting ? std::min<std::size_t>(*setting, kRecentKeepMax) : kRecentKeepMax;
}

void save_recent(const RecentList &list) {
    const std::string bytes = serialize_recent(list.items);
    auto failed = [](const std::string &reason) {
        log_target(kRecentTarget)->warn("[tolva/dictate] could not save the recent dictations: {}", reason);
    };
    if (list.file.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(list.file.parent_path(), ec);
        // Test the error code, not the return value: create_directories also returns false when
        // the folder already exists.
        if (ec) return failed(ec.message());
    }
    if (auto saved = write_file_atomically(list.file, bytes, 0600); !saved) failed(saved.error());
}

void clear_recent(RecentList &list) {
    list.items.clear();
    std::error_code ec;
    std::filesystem::remove(list.file, ec);
}

// With 12 held, going from 50 to 10 drops the two oldest and saves. Raising the limit writes
// nothing and brings nothing back.
void set_recent_limit(RecentList &list, std::size_t keep) {
    if (keep == list.keep) return;
    list.keep = keep;
    if (keep == 0) return clear_recent(list);
    if (list.items.size() > keep) {
        list.items.resize(keep);
        save_recent(list);
    }
}

void add_recent_dictation(RecentList &list, std::string_view text, std::uint64_t at_ms, std::uint64_t duration_ms) {
    if (list.keep == 0 || is_blank(text)) return;
    list.items.insert(list.items.begin(), Recent{std::string(text), at_ms, duration_ms});
    // The new entry sits at the front, so the cut removes the oldest: with a limit of 3 and 3
    // held, the list grows to 4 and loses its last.
    if (list.items.size() > list.keep) list.items.resize(list.keep);
    save_recent(list);
}

} // namespace tolva
