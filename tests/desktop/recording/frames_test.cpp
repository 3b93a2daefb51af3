// The brightness grid and the JPEG stills of captured frames.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>

#include "recording/frames.h"

namespace {

using namespace tolva;
using platform::Frame;

// Builds synthetic BGRA frames in memory and checks two products made from them: a brightness grid
// of 16000 cells (160 x 100) and a scaled JPEG still. The grid tests use flat or striped frames
// whose cell values can be worked out by hand, then check that the shared grid is rebuilt when the
// frame count moves. The JPEG tests check the size arithmetic first, then encode a frame and read
// it back through libjpeg, so that header settings and colours are judged from the bytes. Rows are
// packed without padding, which is why tests can address a pixel as (y * width + x) * 4.
Frame solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    Frame f;
    f.width = w;
    f.height = h;
    f.stride = w * 4;
    f.bgra.resize(static_cast<size_t>(f.stride) * h);
    for (size_t i = 0; i < f.bgra.size(); i += 4) {
        f.bgra[i] = b;
        f.bgra[i + 1] = g;
        f.bgra[i + 2] = r;
        f.bgra[i + 3] = 255;
    }
    return f;
}

TEST(BrightnessGrid, SolidFrames) {
    // 1920 x 1080 does not divide evenly into 100 rows (10.8 pixels each), 640 x 400 gives exact 4
    // x 4 cells, and 7 x 3 has far fewer pixels than cells, so a cell there must still find a
    // pixel to read.
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{640, 400}, std::pair{7, 3}}) {
        const auto white = compute_brightness_grid(solid(w, h, 255, 255, 255));
        const auto black = compute_brightness_grid(solid(w, h, 0, 0, 0));
        ASSERT_EQ(white.size(), 16000u);
        for (size_t i = 0; i < white.size(); ++i) {
            // ASSERT rather than EXPECT: a wrong grid stops at its first bad cell instead of
            // printing up to 16000 failures.
            ASSERT_EQ(white[i], 255) << w << "x" << h << " cell " << i;
            ASSERT_EQ(black[i], 0) << w << "x" << h << " cell " << i;
        }
    }
    // (R*77 + G*150 + B*29) >> 8 on the channel means.
    const auto red = compute_brightness_grid(solid(320, 200, 0, 0, 200));
    // Only red is lit, so the other two terms vanish: 200 * 77 = 15400, and 15400 >> 8 = 60.
    // Swapped red and blue would give 200 * 29 >> 8 = 22.
    EXPECT_EQ(red[0], (200 * 77) >> 8);
}

TEST(BrightnessGrid, SamplesEverySecondPixelOnWideFrames) {
    // 2560 x 1600: each cell is a 16 x 16 block, of which every second row and column counts (64 pixels).
    // Paint the odd rows and columns white: they are never sampled, so the grid stays black.
    Frame f = solid(2560, 1600, 0, 0, 0);
    for (int y = 0; y < 1600; ++y)
        for (int x = 0; x < 2560; ++x)
            if ((x % 2) || (y % 2)) {
                uint8_t *p = f.bgra.data() + (static_cast<size_t>(y) * 2560 + x) * 4;
                p[0] = p[1] = p[2] = 255;
            }
    // One white pixel among the samples would lift a cell's mean, so a zero in each cell shows
    // that only even rows and even columns were read.
    for (uint8_t v : compute_brightness_grid(f)) ASSERT_EQ(v, 0);
    // Below 1280 pixels wide every pixel counts: the same pattern averages to grey.
    Frame g = solid(1200, 800, 0, 0, 0);
    // Lights the green byte (offset 1) of the odd columns. A cell is 7.5 pixels wide, so about
    // half its pixels count: 3 of 7 give a mean of 109 and a luma of 63, 4 of 8 give 127 and 74.
    // Both clear the limit of 50, while skipping odd columns would give 0.
    for (int y = 0; y < 800; ++y)
        for (int x = 0; x < 1200; x += 2) g.bgra[(static_cast<size_t>(y) * 1200 + x + 1) * 4 + 1] = 255;
    EXPECT_GT(compute_brightness_grid(g)[0], 50);
}

TEST(BrightnessGrid, CachedPerFrameCount) {
    CaptureShared shared;
    EXPECT_EQ(brightness_grid(shared), nullptr) << "no frame yet";
    shared.latest_frame = std::make_shared<const Frame>(solid(320, 200, 255, 255, 255));
    // The count is set by hand along with the frame, because it is what tells the cache that the
    // picture changed.
    shared.frames = 1;
    const auto a = brightness_grid(shared);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(brightness_grid(shared), a) << "same frame count: the same shared grid";
    shared.latest_frame = std::make_shared<const Frame>(solid(320, 200, 0, 0, 0));
    shared.frames = 2;
    const auto b = brightness_grid(shared);
    // `a` is still held here, so its memory cannot be reused for the new grid and differing
    // pointers really mean a new object.
    ASSERT_NE(b, a);
    EXPECT_EQ((*b)[0], 0);
}

// Sizes keep the aspect ratio and drop the fraction: 1964 * 1600 / 3024 = 1039.1 becomes 1039, and
// odd results stay odd. A frame inside the limit is not enlarged (800 x 600), yet neither side
// falls below 2, as 1 x 1 shows.
TEST(FrameJpeg, OutputSizes) {
    struct Case {
        uint64_t w, h, max_width, max_side;
        uint32_t want_w, want_h;
    };
    const Case cases[] = {
        {3024, 1964, 1600, kNoLimit, 1600, 1039}, {3024, 1964, kNoLimit, 384, 384, 249},
        {3024, 1964, kNoLimit, 1280, 1280, 831},  {1920, 1080, 1600, kNoLimit, 1600, 900},
        {1920, 1080, kNoLimit, 384, 384, 216},    {1920, 1080, kNoLimit, 1280, 1280, 720},
        {1, 1, 1600, kNoLimit, 2, 2},             {800, 600, 1600, kNoLimit, 800, 600},
    };
    for (const auto &c : cases) {
        const auto [w, h] = jpeg_output_size(c.w, c.h, c.max_width, c.max_side);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
    }
}

// Defaults such as `progressive = true` and `density_unit = -1` are the opposite of what the test
// expects, so a field that is never filled in fails the check.
struct Decoded {
    int width = 0, height = 0, components = 0;
    int h_samp = 0, v_samp = 0;
    int first_quant = 0;
    bool progressive = true;
    int density_unit = -1;
    std::vector<uint8_t> rgb;
};

Decoded decode(const std::vector<uint8_t> &bytes) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    // The error manager has to be in place before the decompressor is created, since creation may
    // already report through it. The standard one ends the process on a fatal error, so corrupt
    // bytes stop the test run rather than return here.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    // libjpeg reads straight from this buffer without copying it, so `bytes` must stay alive until
    // decompression has finished.
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    Decoded d;
    d.h_samp = cinfo.comp_info[0].h_samp_factor;
    d.v_samp = cinfo.comp_info[0].v_samp_factor;
    d.first_quant = cinfo.quant_tbl_ptrs[0] ? cinfo.quant_tbl_ptrs[0]->quantval[0] : -1;
    d.progressive = cinfo.progressive_mode;
    d.density_unit = cinfo.density_unit;
    // Must come after the header is read, which sets a default colour space, and before
    // decompression starts, which fixes the output format.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    d.width = static_cast<int>(cinfo.output_width);
    d.height = static_cast<int>(cinfo.output_height);
    d.components = cinfo.output_components;
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * d.components);
    // Reading a row advances `output_scanline`, which both ends the loop and places the next row
    // in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = d.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * d.components;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return d;
}

TEST(FrameJpeg, BaselineQuality72With420Chroma) {
    const auto jpeg = encode_frame_jpeg(solid(1920, 1080, 40, 120, 200), 1600, kNoLimit);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 1600u);
    EXPECT_EQ(jpeg->height, 900u);
    ASSERT_GE(jpeg->bytes.size(), 4u);
    // A JPEG opens with the marker FF D8 and closes with FF D9; the closing pair shows that the
    // stream was finished and not cut off.
    EXPECT_EQ(jpeg->bytes[0], 0xFF);
    EXPECT_EQ(jpeg->bytes[1], 0xD8);
    EXPECT_EQ(jpeg->bytes[jpeg->bytes.size() - 2], 0xFF);
    EXPECT_EQ(jpeg->bytes.back(), 0xD9);
    const auto d = decode(jpeg->bytes);
    EXPECT_EQ(d.width, 1600);
    EXPECT_EQ(d.height, 900);
    // Component 0 is luma. A factor of 2 in both directions, against 1 for chroma, means one
    // chroma sample for each 2 x 2 block of pixels.
    EXPECT_EQ(d.h_samp, 2);
    EXPECT_EQ(d.v_samp, 2);
    // Quality 72 scales the standard table by 200 - 2 * 72 = 56 percent: (16 * 56 + 50) / 100 = 9
    // in whole numbers.
    EXPECT_EQ(d.first_quant, 9) << "16 scaled to 56 percent";
    EXPECT_FALSE(d.progressive);
    EXPECT_EQ(d.density_unit, 0);
    // The frame was given as blue 40, green 120, red 200 and comes back as RGB, so a mix-up of the
    // channel order shows here. The tolerance of 4 allows for lossy coding.
    EXPECT_NEAR(d.rgb[0], 200, 4);
    EXPECT_NEAR(d.rgb[1], 120, 4);
    EXPECT_NEAR(d.rgb[2], 40, 4);

    const auto tiny = encode_frame_jpeg(solid(1, 1, 0, 0, 0), 1600, kNoLimit);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width, 2u);
    EXPECT_EQ(tiny->height, 2u);
    EXPECT_EQ(decode(tiny->bytes).width, 2);

    Frame empty;
    EXPECT_FALSE(encode_frame_jpeg(empty, 1600, kNoLimit));
    Frame short_buffer = solid(10, 10, 0, 0, 0);
    // A 10 x 10 frame needs 40 * 10 = 400 bytes. With 20 left, the encoder has to refuse rather
    // than read past the end.
    short_buffer.bgra.resize(20);
    EXPECT_FALSE(encode_frame_jpeg(short_buffer, 1600, kNoLimit));
}

} // namespace
