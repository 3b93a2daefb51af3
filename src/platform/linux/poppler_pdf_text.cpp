/*
 * Turns a PDF held in memory into plain text. The entry point loads the document, then collects
 * each page's trimmed text with a blank line between pages, until the pages, the time or the
 * characters run out. Unreadable, locked and textless documents all give the same empty answer.
 */
#include "platform/pdf_text.h"

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include "base/unicode.h"

namespace tolva::platform {
namespace {

// Poppler writes every complaint about a broken file to standard error; an attached file is the
// user's, and its faults are no news for the log.
void quiet_poppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string &, void *) {}, nullptr); });
}

std::string page_text(const poppler::page &page) {
    const poppler::byte_array utf8 = page.text().to_utf8();
    return trim_white_space(replace_invalid_utf8(std::string_view(utf8.data(), utf8.size())));
}

} // namespace

std::optional<std::string> pdf_text(std::string_view document) {
    // Poppler takes the length as an int, so a larger size has to be refused before the cast
    // below.
    if (document.empty() || document.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    quiet_poppler();
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(document.data(), static_cast<int>(document.size())));
    if (!doc || doc->is_locked()) return std::nullopt;
    const int pages = std::min(doc->pages(), kPdfMaxPages);
    const auto start = std::chrono::steady_clock::now();
    std::string text;
    std::size_t chars = 0;
    for (int index = 0; index < pages; ++index) {
        const auto whole_seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The cast drops fractions, so a limit of N seconds stops the loop only once N + 1 have
        // passed. A page already being read is not interrupted.
        if (whole_seconds > kPdfMaxWholeSeconds) break;
        std::unique_ptr<poppler::page> page(doc->create_page(index));
        if (page) {
            const std::string piece = page_text(*page);
            if (!piece.empty()) {
                if (!text.empty()) text += "\n\n";
                text += piece;
                // The 2 counts the separator: "ab" then "cd" gives 2 + (2 + 2) = 6, while the
                // first piece equals the whole text and adds none.
                chars += scalar_count(piece) + (text.size() > piece.size() ? 2 : 0);
            }
        }
        if (chars >= kPdfMaxChars) break;
    }
    if (is_blank(text)) return std::nullopt;
    return text;
}

} // namespace tolva::platform
