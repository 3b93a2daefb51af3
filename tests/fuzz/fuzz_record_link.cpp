// Any bytes as a link and as a brief: a link is either taken with a 12-character id of allowed
// characters or rejected, and a brief always becomes one valid UTF-8 line of at most 80 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unicode/utf8.h>

#include "service/record_link.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    if (auto id = tolva::parse_record_link(text)) {
        check(size == 35 && id->size() == 12);
        check(text.substr(5, 18) == "://record?request=" && text.substr(23) == *id);
    }

    const std::string line = tolva::clean_brief(text);
    std::int32_t at = 0, characters = 0;
    const auto length = static_cast<std::int32_t>(line.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t *>(line.data()), at, length, c);
        check(c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) && c != 0x2028 && c != 0x2029);
        ++characters;
    }
    check(characters <= 80);
    check(line.empty() || (line.front() != ' ' && line.back() != ' '));
    return 0;
}
