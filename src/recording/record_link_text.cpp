// The text side of record links: which links are taken, and the one line of a brief the prompt shows.
#include "recording/record_link_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <utility>

namespace tolva {

namespace {

constexpr std::string_view kScheme = "tolva";
constexpr std::string_view kRoute = "://record?request=";
// Scheme and route take 5 + 18 = 23 characters of the 35 a link must have, which leaves exactly 12
// for the id. A change to any of the three constants changes the id length that is accepted.
constexpr std::size_t kLinkLength = 35;

bool id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- the brief ----

bool invisible(UChar32 c) {
    // Both ends of each range belong to it. These characters show nothing or alter how their
    // neighbours are displayed, so the prompt spells them out instead of letting them hide in a
    // brief.
    static constexpr std::pair<UChar32, UChar32> ranges[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (auto [low, high] : ranges)
        if (c >= low && c <= high) return true;
    return false;
}

// The Unicode property, so a no-break space counts too and ends up as a plain space.
bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string to_utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        char buffer[U8_MAX_LENGTH];
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
        if (!error) out.append(buffer, static_cast<std::size_t>(length));
    }
    return out;
}

// Step 1: at most the first 4000 characters, with controls dropped, line breaks made line feeds and
// the invisible characters shown by their code point.
std::u32string visible_characters(std::string_view brief) {
    // Counts characters read, not written: an invisible one counts once here but adds eight or
    // nine to the output.
    constexpr std::size_t kWalk = 4000;
    std::u32string out;
    const auto *bytes = reinterpret_cast<const uint8_t *>(brief.data());
    const auto length = static_cast<int32_t>(brief.size());
    int32_t at = 0;
    for (std::size_t walked = 0; at < length && walked < kWalk; ++walked) {
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // U8_NEXT gives a negative value for malformed UTF-8 and still moves on, so the loop ends;
        // the replacement character marks the spot.
        if (c < 0) c = 0xFFFD;
        // A tab becomes a space to keep words apart, while other controls vanish and join their
        // neighbours. CR LF gives two line feeds, which is harmless because clean_brief skips the
        // empty piece between them.
        if (c == 0x09) out.push_back(U' ');
        else if (c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029) out.push_back(U'\n');
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        else if (invisible(c)) {
            // U+200B becomes the eight characters ⟦U+200B⟧.
            out += U"\u27E6U+";
            char digits[16];
            std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(c));
            for (const char *d = digits; *d != '\0'; ++d) out.push_back(static_cast<char32_t>(*d));
            out.push_back(U'\u27E7');
        } else out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

// A piece's words joined by one space.
std::u32string collapse_white_space(std::u32string_view piece) {
    std::u32string line;
    bool gap = false;
    for (char32_t c : piece) {
        if (white_space(static_cast<UChar32>(c))) {
            gap = true;
            continue;
        }
        // The space is written only when another word follows, so the line neither starts nor ends
        // with one.
        if (gap && !line.empty()) line.push_back(U' ');
        gap = false;
        line.push_back(c);
    }
    return line;
}

} // namespace

std::string_view link_rejection_text(LinkRejection reason) {
    switch (reason) {
    case LinkRejection::NotRecording: return "not a recording link";
    case LinkRejection::NotRecord: return "not a record link";
    case LinkRejection::WrongLength: return "request id is the wrong length";
    case LinkRejection::BadCharacter: return "request id has a character it may not";
    }
    return "not a recording link";
}

std::optional<std::string> read_record_link(std::string_view link, LinkRejection &reason) {
    auto reject = [&reason](LinkRejection why) -> std::optional<std::string> {
        reason = why;
        return std::nullopt;
    };
    // The size test comes first because the colon is read at index 5.
    if (link.size() <= kScheme.size() || link[kScheme.size()] != ':') return reject(LinkRejection::NotRecording);
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (ascii_lower(link[i]) != kScheme[i]) return reject(LinkRejection::NotRecording);
    // The scheme matches in either case, but the route must match exactly. A match also proves
    // that the link has at least 23 characters, which the next substr needs.
    if (link.substr(kScheme.size(), kRoute.size()) != kRoute) return reject(LinkRejection::NotRecord);
    std::string_view id = link.substr(kScheme.size() + kRoute.size());
    for (char c : id)
        if (!id_character(c)) return reject(LinkRejection::BadCharacter);
    // Tested after the characters, so a link that is too long and also has a bad character is
    // reported as BadCharacter. An empty id passes the loop and is caught here.
    if (link.size() != kLinkLength) return reject(LinkRejection::WrongLength);
    return std::string(id);
}

std::string clean_brief(std::string_view brief) {
    constexpr std::size_t kLongest = 80;
    std::u32string text = visible_characters(brief);
    std::u32string line;
    std::u32string_view rest = text;
    // Looks for the first piece with a visible word: "\n \nFix login\nmore" gives "Fix login". A
    // brief of nothing but white space leaves the line empty.
    while (line.empty()) {
        std::size_t end = rest.find(U'\n');
        line = collapse_white_space(rest.substr(0, end));
        if (end == std::u32string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (line.size() > kLongest) {
        // Leaves room for the ellipsis: a line of 81 characters is cut to 79 and ends up with 80
        // at most. A space left at the cut is dropped so that the ellipsis follows a word. The
        // limit counts code points, not bytes.
        line.resize(kLongest - 1);
        while (!line.empty() && white_space(static_cast<UChar32>(line.back()))) line.pop_back();
        line.push_back(U'\u2026');
    }
    return to_utf8(line);
}

} // namespace tolva
