// Any bytes as a link and as a request's brief: the link reader takes only the one form it knows,
// and the brief always comes out as one short, valid line that cleans to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "recording/record_link_text.h"

namespace {

bool id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);

    tolva::LinkRejection reason{};
    if (auto id = tolva::read_record_link(input, reason)) {
        if (id->size() != 12 || input.size() != 35) __builtin_trap();
        for (char c : *id)
            if (!id_character(c)) __builtin_trap();
        if (input.substr(5, 18) != "://record?request=" || input.substr(23) != *id) __builtin_trap();
    } else if (tolva::link_rejection_text(reason).empty()) {
        __builtin_trap();
    }

    const std::string brief = tolva::clean_brief(input);
    if (!tolva::valid_utf8(brief)) __builtin_trap();
    if (code_points(brief) > 80 || brief.find('\n') != std::string::npos) __builtin_trap();
    if (!brief.empty() && (brief.front() == ' ' || brief.back() == ' ')) __builtin_trap();
    if (tolva::clean_brief(brief) != brief) __builtin_trap();
    return 0;
}
