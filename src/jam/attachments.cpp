#include "jam/attachments.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "base/unicode.h"
#include "jam/context.h"
#include "jam/secrets.h"

namespace tolva::jam {
namespace {

constexpr std::array<std::string_view, 15> kSkippedDirs = {
    ".git", "node_modules", "target", "dist", ".next", ".turbo", "build", "out", "__pycache__",
    ".venv", "venv", ".ssh", ".aws", ".gnupg", ".kube"};

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string_view> split_path(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_separator(text[i])) continue;
        pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    return pieces;
}

std::string join(const std::vector<std::string> &pieces) {
    std::string out;
    for (const auto &piece : pieces) {
        if (!out.empty()) out.push_back('/');
        out += piece;
    }
    return out;
}

// The display path of a file: every piece trimmed, empty ones dropped.
std::string display_path(std::string_view rel) {
    std::vector<std::string> kept;
    for (std::string_view piece : split_path(rel))
        if (std::string trimmed = trim_white_space(piece); !trimmed.empty()) kept.push_back(std::move(trimmed));
    return join(kept);
}

// The last component of a picked path as its display name; empty when it has none or it is not UTF-8.
std::string picked_name(const std::string &path) {
    std::string_view text = path;
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const std::string name = std::filesystem::path(std::string(text)).filename().string();
    if (name.empty() || name == "/" || name == "." || name == ".." || !valid_utf8(name)) return {};
    return normalize_rel_path(name);
}

// A read that stopped at the cap may end inside a character; that tail is not the file's fault.
std::string_view without_cut_character(std::string_view bytes) {
    std::size_t lead = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) != 0x80) {
            lead = bytes.size() - back;
            break;
        }
    }
    if (lead == bytes.size()) return bytes;
    const auto c = static_cast<unsigned char>(bytes[lead]);
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return bytes.size() - lead < length ? bytes.substr(0, lead) : bytes;
}

enum class EntryKind { Link, Folder, File, Other, Failed };

EntryKind entry_kind(const std::filesystem::path &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return EntryKind::Failed;
    if (S_ISLNK(st.st_mode)) return EntryKind::Link;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

void skip(AttachmentScan &scan, std::uint64_t AttachmentScan::*counter) {
    if (counter) ++(scan.*counter);
    ++scan.skipped;
}

// The kind of an entry that can be read and is no link; the others are counted and give none.
std::optional<EntryKind> kind_to_read(AttachmentScan &scan, const std::filesystem::path &path) {
    const EntryKind kind = entry_kind(path);
    if (kind == EntryKind::Failed) skip(scan, nullptr);
    else if (kind == EntryKind::Link) skip(scan, &AttachmentScan::symlinks);
    else return kind;
    return std::nullopt;
}

} // namespace

std::string first_chars(std::string_view text, std::uint64_t max_chars, std::uint64_t *kept) {
    std::size_t at = 0;
    std::uint64_t chars = 0;
    while (at < text.size() && chars < max_chars) {
        next_code_point(text, at);
        ++chars;
    }
    if (kept) *kept = chars;
    return std::string(text.substr(0, at));
}

std::string normalize_rel_path(std::string_view text) {
    const std::string trimmed = trim_white_space(text);
    std::vector<std::string> kept;
    for (std::string_view piece : split_path(trimmed))
        if (!piece.empty() && piece != "." && piece != "..") kept.emplace_back(piece);
    return join(kept);
}

bool is_skipped_dir(std::string_view name) {
    const std::string lower = ascii_lower_case(name);
    return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), lower) != kSkippedDirs.end();
}

bool is_secret_name(std::string_view name) {
    if (name == ".env" || (name.starts_with(".env.") && name != ".env.example")) return true;
    if (name == ".npmrc" || name == ".netrc" || name == ".pypirc") return true;
    for (std::string_view tail : {".pem", ".key", ".p12", ".pfx", ".jks"})
        if (ends_with(name, tail)) return true;
    if (name.starts_with("id_rsa") || name.starts_with("id_ed25519")) return true;
    return name.find("credentials") != std::string_view::npos || name.find("secret") != std::string_view::npos;
}

std::optional<std::vector<DirEntry>> list_dir_entries(const std::filesystem::path &folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<DirEntry> entries;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!valid_utf8(name)) continue;
        entries.push_back(DirEntry{std::move(name), it->path()});
    }
    return entries;
}

std::optional<std::string> attachment_summary(std::uint64_t secret, std::uint64_t binary, std::uint64_t symlinks,
                                              std::uint64_t limit, std::uint64_t skipped, bool trimmed) {
    std::vector<std::string> parts;
    auto counted = [&](std::uint64_t n, std::string_view one, std::string_view many) {
        if (n == 1) parts.emplace_back(one);
        else if (n > 1) parts.push_back(std::to_string(n) + std::string(many));
    };
    counted(secret, "1 secret file skipped", " secret files skipped");
    counted(binary, "1 binary file skipped", " binary files skipped");
    counted(symlinks, "1 symlink skipped", " symlinks skipped");
    if (limit > 0) parts.push_back("limit reached (" + std::to_string(kAttachMaxFiles) + " files max)");
    else if (trimmed) parts.emplace_back("some content trimmed to fit");
    if (parts.empty()) counted(skipped, "1 file skipped", " files skipped");
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (const auto &part : parts) {
        if (!out.empty()) out += " \u00B7 ";
        out += part;
    }
    return out;
}

void add_attachment_file(AttachmentScan &scan, const std::filesystem::path &path, const std::string &rel,
                         const std::string &root, const PdfTextReader &pdf_text) {
    const std::string raw_name = path.filename().string();
    const std::string name = valid_utf8(raw_name) ? ascii_lower_case(raw_name) : std::string();
    if (!name.empty() && is_secret_name(name)) return skip(scan, &AttachmentScan::secret);
    if (scan.items.size() >= kAttachMaxFiles || scan.chars >= kAttachMaxChars) {
        scan.trimmed = true;
        return skip(scan, &AttachmentScan::limit);
    }
    const std::string shown = display_path(rel);
    if (scan.seen.contains(shown)) return;

    std::string text;
    if (ends_with(name, ".pdf")) {
        // Any failure to open a PDF counts as a link; a PDF that gives no text counts as binary.
        auto document = read_regular_file_prefix(path, kPdfMaxBytes + 1);
        if (!document && document.error() != FileRefusal::CannotRead) return skip(scan, &AttachmentScan::symlinks);
        std::optional<std::string> read;
        if (document && !document->empty() && document->size() <= kPdfMaxBytes && pdf_text) read = pdf_text(*document);
        if (!read || is_blank(*read)) return skip(scan, &AttachmentScan::binary);
        text = std::move(*read);
    } else {
        auto bytes = read_regular_file_prefix(path, kAttachReadBytes);
        if (!bytes) {
            if (bytes.error() == FileRefusal::NotRegular) return skip(scan, &AttachmentScan::symlinks);
            return skip(scan, nullptr);
        }
        const std::string_view probe = std::string_view(*bytes).substr(0, kBinaryProbeBytes);
        std::string_view body = *bytes;
        if (bytes->size() == kAttachReadBytes) body = without_cut_character(body);
        if (probe.find('\0') != std::string_view::npos || !valid_utf8(body))
            return skip(scan, &AttachmentScan::binary);
        text.assign(body);
    }
    if (has_secret_content(text)) return skip(scan, &AttachmentScan::secret);

    const std::uint64_t room = scan.chars >= kAttachMaxChars ? 0 : kAttachMaxChars - scan.chars;
    const std::uint64_t budget = std::min(room, kAttachFileMaxChars);
    std::uint64_t kept = 0;
    std::string cut = first_chars(text, budget, &kept);
    if (cut.size() < text.size()) scan.trimmed = true;
    scan.chars += kept;
    scan.seen.insert(shown);
    AttachmentRecord record;
    record.path = shown;
    record.root = normalize_rel_path(root);
    record.bytes = cut.size();
    record.words = count_words(cut);
    record.text = std::move(cut);
    scan.items.push_back(std::move(record));
}

void walk_attachments(AttachmentScan &scan, const std::filesystem::path &folder, const std::string &rel,
                      const std::string &root, std::size_t depth, const PdfTextReader &pdf_text) {
    if (depth >= kAttachMaxDepth) {
        scan.trimmed = true;
        return skip(scan, &AttachmentScan::limit);
    }
    auto entries = list_dir_entries(folder);
    if (!entries) return skip(scan, nullptr);
    std::sort(entries->begin(), entries->end(), [](const DirEntry &a, const DirEntry &b) { return a.name < b.name; });
    for (const auto &entry : *entries) {
        const auto kind = kind_to_read(scan, entry.path);
        if (!kind) continue;
        const std::string name = normalize_rel_path(entry.name);
        if (name.empty()) {
            skip(scan, nullptr);
            continue;
        }
        const std::string child = rel + "/" + name;
        if (*kind == EntryKind::Folder) {
            if (!is_skipped_dir(name)) walk_attachments(scan, entry.path, child, root, depth + 1, pdf_text);
        } else if (*kind == EntryKind::File) {
            add_attachment_file(scan, entry.path, child, root, pdf_text);
        }
    }
}

AttachmentScan scan_attachments(const std::vector<std::string> &paths, const PdfTextReader &pdf_text) {
    AttachmentScan scan;
    for (const auto &path : paths) {
        const auto kind = kind_to_read(scan, path);
        if (!kind) continue;
        const std::string name = picked_name(path);
        if (name.empty()) {
            skip(scan, nullptr);
        } else if (*kind == EntryKind::Folder) {
            if (is_skipped_dir(name)) skip(scan, nullptr);
            else walk_attachments(scan, path, name, name, 0, pdf_text);
        } else if (*kind == EntryKind::File) {
            add_attachment_file(scan, path, name, name, pdf_text);
        } else {
            skip(scan, nullptr);
        }
    }
    scan.summary = attachment_summary(scan.secret, scan.binary, scan.symlinks, scan.limit, scan.skipped, scan.trimmed);
    return scan;
}

} // namespace tolva::jam
