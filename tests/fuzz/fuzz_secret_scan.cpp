// Any bytes as window text: the key scan gives ordered ranges inside the text, and the redacted
// text holds no key the scan would find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jam/secrets.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto matches = tolva::jam::secret_matches(text);
    std::size_t previous_end = 0;
    for (const auto &m : matches) {
        check(m.begin >= previous_end && m.begin < m.end && m.end <= text.size());
        previous_end = m.end;
    }
    const auto redacted = tolva::jam::redact_secrets(text);
    check(redacted.count == matches.size());
    check(!tolva::jam::has_secret_content(redacted.text));
    return 0;
}
