/*
 * Draws plain text pages with cairo, stepping down a fixed line height without wrapping or
 * starting a new page when the text runs long.
 */
#include "pdf_writer.h"

#include <cairo-pdf.h>
#include <cairo.h>

namespace tolva::test {

void write_pdf(const std::filesystem::path &path, const std::vector<std::string> &pages) {
    // The size is A4 in points.
    cairo_surface_t *surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t *cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    for (const auto &page : pages) {
        if (page.empty()) {
            cairo_rectangle(cr, 50, 50, 200, 100);
            cairo_fill(cr);
        }
        double y = 40;
        std::size_t start = 0;
        while (start < page.size()) {
            std::size_t end = page.find('\n', start);
            if (end == std::string::npos) end = page.size();
            cairo_move_to(cr, 30, y);
            cairo_show_text(cr, page.substr(start, end - start).c_str());
            // The baselines run from 40 in steps of 11, so the 73rd line sits at 832 and a 74th
            // would fall below the page.
            y += 11;
            start = end + 1;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

std::vector<std::string> numbered_pages(int count, int words) {
    std::vector<std::string> pages;
    for (int i = 1; i <= count; ++i) {
        std::string text = "Page " + std::to_string(i);
        // The twelfth word opens a new line, then every twelfth after it.
        for (int w = 0; w < words; ++w) text += (w % 12 == 11 ? "\nword" : " word");
        pages.push_back(std::move(text));
    }
    return pages;
}

} // namespace tolva::test
