// PDF files written through cairo's PDF surface: one page per text (an empty text gives a page with
// a drawing and no text), lines split at line feeds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolva::test {

void write_pdf(const std::filesystem::path &path, const std::vector<std::string> &pages);

// "Page N" followed by `words` more words, for pages 1 to `count`.
std::vector<std::string> numbered_pages(int count, int words = 0);

} // namespace tolva::test
