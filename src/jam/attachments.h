// Files and folders picked as context for a Jam, read into records: folders walked in name order,
// text files and the text of PDF files read, and left out (and counted) whatever looks like a
// secret, is binary, is a link, sits in a tool or build folder, or lies beyond the limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::jam {

inline constexpr std::size_t kAttachMaxFiles = 60;
inline constexpr std::uint64_t kAttachMaxChars = 1'500'000;
inline constexpr std::uint64_t kAttachFileMaxChars = 200'000;
inline constexpr std::size_t kAttachReadBytes = 4'194'304;
inline constexpr std::size_t kBinaryProbeBytes = 8'192;
// Folders at depth 0 to 7 below a picked folder are read.
inline constexpr std::size_t kAttachMaxDepth = 8;
inline constexpr std::size_t kPdfMaxBytes = 26'214'400;

struct AttachmentRecord {
    std::string path; // the picked item's name, then "/" and the path below it
    std::string text;
    std::string root; // the picked item's name
    std::uint64_t bytes = 0;
    std::uint64_t words = 0;
    bool operator==(const AttachmentRecord &) const = default;
};

struct AttachmentScan {
    std::vector<AttachmentRecord> items;
    std::uint64_t skipped = 0;
    std::uint64_t secret = 0;
    std::uint64_t binary = 0;
    std::uint64_t symlinks = 0; // also files refused as not regular
    std::uint64_t limit = 0;
    bool trimmed = false;
    std::set<std::string> seen;
    std::uint64_t chars = 0;
    std::optional<std::string> summary;
};

// The text of a PDF document's bytes; none when it has none or cannot be read.
using PdfTextReader = std::function<std::optional<std::string>(std::string_view document)>;

// Blocking: reads every picked path, in the order given.
AttachmentScan scan_attachments(const std::vector<std::string> &paths, const PdfTextReader &pdf_text);
void walk_attachments(AttachmentScan &scan, const std::filesystem::path &folder, const std::string &rel,
                      const std::string &root, std::size_t depth, const PdfTextReader &pdf_text);
void add_attachment_file(AttachmentScan &scan, const std::filesystem::path &path, const std::string &rel,
                         const std::string &root, const PdfTextReader &pdf_text);

// Trimmed, split at "/" and "\", without empty, "." and ".." pieces, joined with "/".
std::string normalize_rel_path(std::string_view text);
bool is_skipped_dir(std::string_view name);
// `name` in ASCII lower case.
bool is_secret_name(std::string_view name);

struct DirEntry {
    std::string name;
    std::filesystem::path path;
};
// The readable entries with UTF-8 names, in the order the folder gives them; none when the folder
// cannot be read.
std::optional<std::vector<DirEntry>> list_dir_entries(const std::filesystem::path &folder);

std::optional<std::string> attachment_summary(std::uint64_t secret, std::uint64_t binary, std::uint64_t symlinks,
                                              std::uint64_t limit, std::uint64_t skipped, bool trimmed);

// The first `max_chars` characters of UTF-8 text, and the number of characters kept.
std::string first_chars(std::string_view text, std::uint64_t max_chars, std::uint64_t *kept = nullptr);

} // namespace tolva::jam
