/*
 * Finds four kinds of key material with one finder per kind, each appending byte ranges of the
 * same text to a shared list. secret_matches runs the finders, sorts their ranges by start and
 * merges overlaps, so the finders may run in whatever order and may report ranges inside one
 * another. has_secret_content and redact_secrets both build on that merged list, the latter
 * copying the text between the ranges.
 */
#include "jam/secrets.h"

#include <algorithm>

namespace tolva::jam {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kPrivateKeyTail = "PRIVATE KEY-----";
constexpr std::size_t kMaxKeyLabel = 40;

// Bytes above 0x7F are in none of these ranges, so a non-ASCII letter ends a token and may also
// stand right before one.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool upper_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool label_char(char c) { return (c >= 'A' && c <= 'Z') || c == ' '; }

// Keeps a prefix inside a longer word from counting: the "sk-" in "task-list" follows an "a" and
// is passed over.
bool starts_token(std::string_view text, std::size_t at) { return at == 0 || !ascii_alnum(text[at - 1]); }

// After a "-----BEGIN " or "-----END " at `label_at`: the end of "<label>PRIVATE KEY-----" when the
// label is at most 40 upper-case letters and spaces, else npos.
std::size_t private_key_marker_end(std::string_view text, std::size_t label_at) {
    // The tail is tested before the character because its own letters would pass as label too.
    // With "RSA PRIVATE KEY-----" the loop steps over "RSA " and matches at offset 4; an empty
    // label matches at offset 0.
    for (std::size_t j = label_at; j < text.size() && j - label_at <= kMaxKeyLabel; ++j) {
        if (text.substr(j).starts_with(kPrivateKeyTail)) return j + kPrivateKeyTail.size();
        if (!label_char(text[j])) break;
    }
    return std::string_view::npos;
}

void find_private_key_blocks(std::string_view text, std::vector<SecretMatch> &out) {
    std::size_t from = 0;
    while ((from = text.find(kBeginMarker, from)) != std::string_view::npos) {
        const std::size_t begin = from;
        const std::size_t opened = private_key_marker_end(text, begin + kBeginMarker.size());
        // Moved on before the check, so a BEGIN line of another kind, such as a certificate's, is
        // skipped and the search still advances.
        from = begin + kBeginMarker.size();
        if (opened == std::string_view::npos) continue;
        std::size_t end = text.size();
        // An END marker that is not a private key's is passed over. The label need not equal the
        // one of the BEGIN line.
        for (std::size_t e = text.find(kEndMarker, opened); e != std::string_view::npos;
             e = text.find(kEndMarker, e + 1)) {
            if (const std::size_t closed = private_key_marker_end(text, e + kEndMarker.size());
                closed != std::string_view::npos) {
                end = closed;
                break;
            }
        }
        out.push_back({begin, end});
        from = end;
    }
}

void find_service_keys(std::string_view text, std::vector<SecretMatch> &out) {
    // Resumes one byte on, not behind the match, so a second "sk-" after a hyphen in the same
    // token can be reported as well; the merge in secret_matches joins the two.
    for (std::size_t at = text.find("sk-"); at != std::string_view::npos; at = text.find("sk-", at + 1)) {
        if (!starts_token(text, at)) continue;
        std::size_t end = at + 3, alnum = 0;
        for (; end < text.size() && (ascii_alnum(text[end]) || text[end] == '-' || text[end] == '_'); ++end)
            alnum += ascii_alnum(text[end]) ? 1 : 0;
        // Hyphens and underscores extend the token but do not count: "sk-ab-cd" has 4 of the 20
        // needed.
        if (alnum >= 20) out.push_back({at, end});
    }
}

void find_access_key_ids(std::string_view text, std::vector<SecretMatch> &out) {
    if (text.size() < 20) return;
    for (std::size_t at = text.find("AKIA"); at != std::string_view::npos; at = text.find("AKIA", at + 1)) {
        const std::size_t end = at + 20;
        if (!starts_token(text, at) || end > text.size()) continue;
        if (!std::all_of(text.begin() + at + 4, text.begin() + end, upper_alnum)) continue;
        // The id is exactly 4 + 16 characters; one more letter or digit makes it part of a longer
        // word.
        if (end < text.size() && ascii_alnum(text[end])) continue;
        out.push_back({at, end});
    }
}

void find_hosting_tokens(std::string_view text, std::vector<SecretMatch> &out) {
    if (text.size() < 24) return;
    for (std::size_t at = text.find("ghp_"); at != std::string_view::npos; at = text.find("ghp_", at + 1)) {
        if (!starts_token(text, at)) continue;
        std::size_t end = at + 4;
        while (end < text.size() && ascii_alnum(text[end])) ++end;
        if (end - (at + 4) >= 20) out.push_back({at, end});
    }
}

} // namespace

std::vector<SecretMatch> secret_matches(std::string_view text) {
    std::vector<SecretMatch> found;
    find_private_key_blocks(text, found);
    find_service_keys(text, found);
    find_access_key_ids(text, found);
    find_hosting_tokens(text, found);
    std::sort(found.begin(), found.end(), [](const SecretMatch &a, const SecretMatch &b) { return a.begin < b.begin; });
    // A token inside a key block is part of that one secret.
    std::vector<SecretMatch> merged;
    for (const auto &m : found) {
        // Ranges that only touch stay two secrets, since the end is exclusive. The larger end is
        // kept because an inner range usually ends first: [0, 500) with [100, 130) stays [0, 500).
        if (!merged.empty() && m.begin < merged.back().end)
            merged.back().end = std::max(merged.back().end, m.end);
        else
            merged.push_back(m);
    }
    return merged;
}

bool has_secret_content(std::string_view text) { return !secret_matches(text).empty(); }

Redacted redact_secrets(std::string_view text) {
    // Every secret begins and ends next to a character that cannot extend a neighbouring one, and
    // the replacement does too, so one pass leaves none behind.
    const auto matches = secret_matches(text);
    // Counted after merging, so a key block with a token inside counts once.
    Redacted out{{}, matches.size()};
    std::size_t at = 0;
    for (const auto &m : matches) {
        // The subtraction cannot wrap: the matches are ordered and disjoint, so m.begin is at or
        // behind the end of the previous one.
        out.text.append(text.substr(at, m.begin - at));
        out.text += kSecretRemoved;
        at = m.end;
    }
    out.text.append(text.substr(at));
    return out;
}

} // namespace tolva::jam
