// The text of a PDF document, read by Poppler here: the first pages' texts, each trimmed, joined by
// a blank line. Reading is bounded in pages, characters and time so that one pick stays short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolva::platform {

inline constexpr int kPdfMaxPages = 60;
inline constexpr std::size_t kPdfMaxChars = 200'000;
// Reading stops once more than this many whole seconds have passed.
inline constexpr std::int64_t kPdfMaxWholeSeconds = 2;

// None when the bytes are no readable document or hold no text beyond white space.
std::optional<std::string> pdf_text(std::string_view document);

} // namespace tolva::platform
