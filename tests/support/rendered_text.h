// A frame showing a known paragraph in black on white, drawn with cairo, for text recognition.
// Users link cairo (it comes with GTK).
#pragma once

#include <cairo.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/screen_source.h"

namespace tolva::test {

inline const std::vector<std::string> kRenderedParagraph = {
    "The quarterly report shows steady growth in every region",
    "Customers asked for faster shipping and clearer invoices",
    "Next month the team will review pricing for small offices",
};

// The paragraph at `small` pixels, then again at `large`, from the top left down.
inline platform::FramePtr render_paragraph(int width, int height, double small, double large) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    double y = 80;
    for (double size : {small, large}) {
        cairo_set_font_size(cr, size);
        for (const auto &line : kRenderedParagraph) {
            cairo_move_to(cr, 60, y);
            cairo_show_text(cr, line.c_str());
            y += size * 1.8;
        }
        y += size * 2;
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    auto frame = std::make_shared<platform::Frame>();
    frame->width = width;
    frame->height = height;
    frame->stride = cairo_image_surface_get_stride(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    frame->bgra.assign(data, data + static_cast<std::size_t>(frame->stride) * height); // BGRA in memory
    cairo_surface_destroy(surface);
    return frame;
}

} // namespace tolva::test
