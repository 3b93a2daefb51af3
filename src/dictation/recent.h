// The recent dictations: newest first in memory, and in "dictations.json" (owner-only) so they
// survive a restart. The caller holds the Dictator's recent-list lock around every operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/snapshot.h"

namespace tolva {

using Recent = RecentDictation;

inline constexpr std::size_t kRecentKeepMax = 50;

struct RecentList {
    std::filesystem::path file;
    std::vector<Recent> items;
    std::size_t keep = kRecentKeepMax;
};

// {"items": [{"text", "atMs", "durationMs"}, …]}; a missing "items" is an empty list; none for any
// other shape (a repeated key, a missing or mistyped member).
std::optional<std::vector<Recent>> deserialize_recent(std::string_view text);
// Indented by two spaces, keys in that order.
std::string serialize_recent(const std::vector<Recent> &items);

// The file's items, at most the most kept; a missing, unreadable or broken file gives none.
RecentList load_recent(const std::filesystem::path &file);
// 50 when unset, else the setting capped at 50.
std::size_t recent_keep(const std::optional<std::uint32_t> &setting);

// Writes the file through "dictations.json.tmp"; a failure is logged and leaves the old file.
void save_recent(const RecentList &list);
// Empties the list and deletes the file (a failed deletion is ignored).
void clear_recent(RecentList &list);
// 0 clears; fewer than held keeps the newest and saves; the same number changes nothing.
void set_recent_limit(RecentList &list, std::size_t keep);
// A text that is blank, or a list that keeps nothing, stores nothing.
void add_recent_dictation(RecentList &list, std::string_view text, std::uint64_t at_ms, std::uint64_t duration_ms);

} // namespace tolva
