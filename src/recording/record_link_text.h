// The text rules of record links: which links name a request, and the one line of a request's
// brief that the prompt shows. Plain value functions, kept apart from the flow (and free of
// std::expected) so that the fuzz build takes them as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolva {

enum class LinkRejection { NotRecording, NotRecord, WrongLength, BadCharacter };

// The log text of a rejection.
std::string_view link_rejection_text(LinkRejection reason);

// The request id of a record link, or none with the reason; the text is taken exactly as it came
// (no trimming, no decoding).
std::optional<std::string> read_record_link(std::string_view link, LinkRejection &reason);

// The one line of a request's brief that the prompt shows.
std::string clean_brief(std::string_view brief);

} // namespace tolva
