/*
 * Decodes UTF-8 text one code point at a time and builds classification, trimming, splitting and
 * case mapping on top of that. The functions that walk text by character share one decoder, which
 * returns a code point and moves the caller's byte offset past it. Classifiers answer ASCII by
 * range checks and ask ICU's property data for the rest. Nothing is kept between calls.
 */
#include "base/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tolva {

namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and pass the test.
// Empty text counts as ASCII.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

// Needs pos < text.size(), since U8_NEXT reads a byte before any bounds check. It consumes at
// least one byte even on ill-formed input, which is what lets the callers' loops end.
char32_t next_code_point(std::string_view text, std::size_t &pos) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The macro does no checking, so c must be a valid scalar value, as next_code_point returns.
void append_code_point(std::string &out, char32_t c) {
    std::uint8_t bytes[U8_MAX_LENGTH];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char *>(bytes), static_cast<std::size_t>(length));
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

// Decodes and re-encodes, so valid text comes back unchanged. A lone 0xFF byte becomes the three
// bytes of U+FFFD, so the result can outgrow the reserve.
std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) append_code_point(out, next_code_point(text, i));
    return out;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
    return count;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    auto u = static_cast<UChar32>(c);
    // The N mask takes in letter-like and other numbers as well as decimal digits, so "²" passes.
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_uppercase_letter(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

std::string ascii_lower_case(std::string_view text) {
    std::string out(text);
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower_case(std::string_view text) {
    if (is_ascii(text)) return ascii_lower_case(text);
    std::string out;
    // The root locale keeps the result independent of the user's settings; Turkish rules would map
    // "I" to a dotless i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string upper_case(std::string_view text) {
    std::string out;
    if (is_ascii(text)) {
        out = text;
        for (auto &c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    // Full case mapping can change the length: "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_white_space(next_code_point(text, next))) break;
        start = next;
    }
    // end follows the last non-white character, so inner gaps survive: " a b " gives start 1 and
    // end 4, hence "a b". All-white text leaves end equal to start.
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();)
        if (!is_white_space(next_code_point(text, i))) end = i;
    return std::string(text.substr(start, end - start));
}

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!is_white_space(next_code_point(text, i))) return false;
    return true;
}

// The views point into the caller's buffer and must not outlive it. npos in start means no token
// is open, so runs of white space yield no empty tokens.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        bool white = is_white_space(next_code_point(text, i));
        if (white && start != std::string_view::npos) {
            tokens.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!white && start == std::string_view::npos) {
            start = at;
        }
    }
    // A token that reaches the end of the text has no white space to close it.
    if (start != std::string_view::npos) tokens.push_back(text.substr(start));
    return tokens;
}

} // namespace tolva
