/*
 * Reduces captured BGRA frames by averaging boxes of pixels, either to a small brightness grid or
 * to an RGB picture that libjpeg compresses in memory. Both paths share cell_span, which divides a
 * side into cells, and box_mean, which averages one cell. brightness_grid caches its result under
 * the capture's frame count, while encode_frame_jpeg scales and compresses anew on each call.
 * Frames are checked with frame_is_whole before their pixels are read; compute_brightness_grid
 * leaves that check to its caller.
 */
#include "recording/frames.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace tolva {

namespace {
// Rows may be padded, so the stride can exceed width * 4, and the last row must have its full
// stride too. A 1920 x 1080 frame with stride 7680 needs at least 8,294,400 bytes.
bool frame_is_whole(const platform::Frame &f) {
    return f.width > 0 && f.height > 0 && f.stride >= f.width * 4 &&
           f.bgra.size() >= static_cast<size_t>(f.stride) * static_cast<size_t>(f.height);
}
// Cell i of n cells over a side of `size` pixels: at least one pixel, never past the side.
std::pair<int64_t, int64_t> cell_span(int64_t i, int64_t n, int64_t size) {
    // Neighbouring cells meet without gaps when n <= size: 10 pixels in 4 cells give 0..2, 2..5,
    // 5..7 and 7..10. With more cells than pixels, some cells repeat a pixel: 1 pixel in 2 cells
    // gives 0..1 twice.
    const int64_t lo = i * size / n;
    return {lo, std::min(size, std::max((i + 1) * size / n, lo + 1))};
}

// Integer means of blue, green and red over a box, sampling every `step`-th row and column.
struct BoxMean {
    uint64_t b = 0, g = 0, r = 0;
};
BoxMean box_mean(const platform::Frame &frame, std::pair<int64_t, int64_t> xs, std::pair<int64_t, int64_t> ys,
                 int64_t step) {
    uint64_t b = 0, g = 0, r = 0, n = 0;
    for (int64_t y = ys.first; y < ys.second; y += step) {
        const uint8_t *row = frame.bgra.data() + y * frame.stride;
        for (int64_t x = xs.first; x < xs.second; x += step) {
            const uint8_t *p = row + x * 4;
            b += p[0];
            g += p[1];
            r += p[2];
            ++n;
        }
    }
    // An empty box yields 0 instead of a division by zero.
    n = std::max<uint64_t>(n, 1);
    return {b / n, g / n, r / n};
}

} // namespace

std::vector<uint8_t> compute_brightness_grid(const platform::Frame &frame) {
    std::vector<uint8_t> grid(static_cast<size_t>(kGridColumns) * kGridRows);
    const int64_t w = frame.width, h = frame.height;
    // Wide frames are sampled at every second row and column to save work. At 1920 x 1080 a cell
    // is 12 pixels wide and 10 or 11 high, so 30 or 36 pixels are read per cell.
    const int64_t step = w >= 1280 ? 2 : 1;
    for (int64_t r = 0; r < kGridRows; ++r) {
        const auto ys = cell_span(r, kGridRows, h);
        for (int64_t c = 0; c < kGridColumns; ++c) {
            const BoxMean m = box_mean(frame, cell_span(c, kGridColumns, w), ys, step);
            // The weights add up to 256, so the shift by 8 divides by their sum and white stays
            // 255.
            grid[static_cast<size_t>(r * kGridColumns + c)] = static_cast<uint8_t>((m.r * 77 + m.g * 150 + m.b * 29) >> 8);
        }
    }
    return grid;
}

std::shared_ptr<const std::vector<uint8_t>> brightness_grid(CaptureShared &shared) {
    // The count is read before the frame. If a frame lands and is counted in between, its grid is
    // stored under the older count and the next call computes it again.
    const uint64_t n = shared.frames.load();
    {
        std::lock_guard<std::mutex> lock(shared.grid_cache_mu);
        if (shared.grid_cache && shared.grid_cache->frames == n) return shared.grid_cache->grid;
    }
    platform::FramePtr frame;
    {
        std::lock_guard<std::mutex> lock(shared.latest_frame_mu);
        frame = shared.latest_frame;
    }
    if (!frame || !frame_is_whole(*frame)) return nullptr;
    // Computed with neither mutex held, so two callers may both do the work; the later store wins.
    auto grid = std::make_shared<const std::vector<uint8_t>>(compute_brightness_grid(*frame));
    std::lock_guard<std::mutex> lock(shared.grid_cache_mu);
    shared.grid_cache = GridCache{n, grid};
    return grid;
}

std::pair<uint32_t, uint32_t> jpeg_output_size(uint64_t width, uint64_t height, uint64_t max_width, uint64_t max_side) {
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // The smallest factor wins, and 1.0 prevents enlarging. 3840 x 2160 with max_width 1600 and no
    // side limit becomes 1600 x 900; 1920 x 1080 with max_side 384 becomes 384 x 216.
    const double s = std::min({static_cast<double>(max_width) / w, static_cast<double>(max_side) / std::max(w, h), 1.0});
    const auto side = [](double v) { return static_cast<uint32_t>(std::max(2.0, std::round(v))); };
    return {side(w * s), side(h * s)};
}

namespace {

struct JpegError {
    // Must stay the first member: on_jpeg_error casts the pointer to mgr back to the whole
    // JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg's default error_exit ends the process, and a replacement must not return to the library,
// hence the jump back into compress.
void on_jpeg_error(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<JpegError *>(cinfo->err);
    std::longjmp(err->jump, 1);
}

bool compress(const std::vector<uint8_t> &rgb, uint32_t w, uint32_t h, std::vector<uint8_t> &out) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    unsigned char *mem = nullptr;
    unsigned long mem_size = 0;
    // Set before the first libjpeg call that can fail. Keep objects with destructors out of the
    // code below, as the jump would skip them.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(mem);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space set beforehand and resets the other parameters, so quality and density
    // must come after it.
    jpeg_set_defaults(&cinfo); // YCbCr, 2x2 luma sampling (4:2:0), standard Huffman tables, JFIF 1:1
    jpeg_set_quality(&cinfo, 72, TRUE);
    cinfo.density_unit = 0;
    cinfo.X_density = 1;
    cinfo.Y_density = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + static_cast<size_t>(cinfo.next_scanline) * w * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The buffer's address and size are final once jpeg_finish_compress has run; libjpeg allocated
    // it with malloc, so it is freed here.
    out.assign(mem, mem + mem_size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return true;
}

} // namespace

std::optional<platform::RgbImage> scale_frame_rgb(const platform::Frame &frame, uint64_t max_width, uint64_t max_side) {
    if (!frame_is_whole(frame)) return std::nullopt;
    const auto [w, h] = jpeg_output_size(static_cast<uint64_t>(frame.width), static_cast<uint64_t>(frame.height),
                                         max_width, max_side);
    const int64_t W = frame.width, H = frame.height;
    platform::RgbImage image;
    image.width = w;
    image.height = h;
    image.rgb.resize(static_cast<size_t>(w) * h * 3);
    for (int64_t j = 0; j < h; ++j) {
        const auto ys = cell_span(j, h, H);
        for (int64_t i = 0; i < w; ++i) {
            // Step 1 reads every pixel of the box. Without scaling each box is a single pixel,
            // which makes this a plain copy from BGRA to RGB.
            const BoxMean m = box_mean(frame, cell_span(i, w, W), ys, 1);
            uint8_t *out = image.rgb.data() + (static_cast<size_t>(j) * w + static_cast<size_t>(i)) * 3;
            out[0] = static_cast<uint8_t>(m.r);
            out[1] = static_cast<uint8_t>(m.g);
            out[2] = static_cast<uint8_t>(m.b);
        }
    }
    return image;
}

std::optional<Jpeg> encode_frame_jpeg(const platform::Frame &frame, uint64_t max_width, uint64_t max_side) {
    auto image = scale_frame_rgb(frame, max_width, max_side);
    if (!image) return std::nullopt;
    Jpeg jpeg;
    jpeg.width = image->width;
    jpeg.height = image->height;
    if (!compress(image->rgb, image->width, image->height, jpeg.bytes)) return std::nullopt;
    return jpeg;
}

} // namespace tolva
