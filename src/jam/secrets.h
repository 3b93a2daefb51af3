// Key material in text: private-key blocks and the key-like tokens of widely used services, found
// as byte ranges so that a caller can refuse the text or blank the keys out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::jam {

inline constexpr std::string_view kSecretRemoved = "[secret removed]";

// [begin, end) in bytes.
struct SecretMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const SecretMatch &) const = default;
};

// The secrets in `text`, in order and not overlapping: a private-key block through its end marker
// (or the end of the text when it has none), an AI service key ("sk-"), a cloud access-key id
// ("AKIA") or a code-hosting access token ("ghp_").
std::vector<SecretMatch> secret_matches(std::string_view text);
bool has_secret_content(std::string_view text);

struct Redacted {
    std::string text;
    std::size_t count = 0; // secrets replaced
};
// Every secret replaced by "[secret removed]".
Redacted redact_secrets(std::string_view text);

} // namespace tolva::jam
