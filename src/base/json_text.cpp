#include "base/json_text.h"

#include <array>
#include <charconv>

#include "base/utf8.h"

namespace tolva {

namespace {

// The JSON library's own wording, so that a text refused here reads as it did when the library wrote it.
std::string refusal(std::string_view text, std::size_t refused) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    const bool incomplete = refused == text.size();
    const auto byte = static_cast<unsigned char>(incomplete ? text.back() : text[refused]);
    const std::string bytes{hex[byte >> 4], hex[byte & 0xF]};
    return "[json.exception.type_error.316] " +
           (incomplete ? "incomplete UTF-8 string; last byte: 0x" + bytes
                       : "invalid UTF-8 byte at index " + std::to_string(refused) + ": 0x" + bytes);
}

// The escape of an ASCII byte, or "" for a byte that stands as it is.
std::string_view ascii_escape(unsigned char c, std::array<char, 6> &scratch) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
    }
    if (c >= 0x20) return {};
    constexpr std::string_view hex = "0123456789abcdef";
    scratch = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    return {scratch.data(), scratch.size()};
}

} // namespace

void JsonTextWriter::put(std::string_view text) {
    size_ += text.size();
    if (out_) out_->append(text);
}

void JsonTextWriter::raw(std::string_view text) {
    if (ok()) put(text);
}

void JsonTextWriter::string(std::string_view text) {
    if (!ok()) return;
    put("\"");
    // Bytes that stand as they are go out in runs between the escapes.
    std::size_t run = 0;
    std::array<char, 6> scratch;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t refused = 0;
            const auto length = utf8_character_length(text, i, refused);
            if (length == 0) {
                error_ = refusal(text, refused);
                return;
            }
            i += length;
            continue;
        }
        const auto escape = ascii_escape(c, scratch);
        if (!escape.empty()) {
            put(text.substr(run, i - run));
            put(escape);
            run = i + 1;
        }
        ++i;
    }
    put(text.substr(run));
    put("\"");
}

void JsonTextWriter::number(std::uint64_t value) {
    std::array<char, 20> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    raw({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

} // namespace tolva
