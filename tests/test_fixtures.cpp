// The drawn images are the ground truth of many other tests, so their
// geometry and byte layout are checked against independent arithmetic here.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "fixtures/fixtures.h"

namespace fx = untilt::fixtures;

namespace {

// Draws sheets of known size, centre and angle and checks the pixels against results worked out
// separately: border rows by trigonometry, whole buffers built byte by byte, tones from a table,
// and repeated draws for the seed. Several tests start from the same centred page made by plain
// and change a few fields before drawing. Where a test needs a certain spot on a turned sheet,
// on_sheet converts sheet coordinates to the pixel that is_paper_pixel then examines.
constexpr int32_t all_formats[] = {FMT_BILEVEL, FMT_GRAY8, FMT_RGB24, FMT_RGB_PLANAR};

// Image pixel under a point given in the sheet's frame, measured from its
// unturned top-left corner.
struct pixel {
    int32_t col, row;
};
// Moves the origin to the sheet's centre, turns the point and adds the centre's position on the
// canvas. Rows grow downwards, so a positive angle lowers the right side. On the plain page at
// angle 0, (3, 3) becomes 200 - 147 = 53 and 150 - 97 = 53. The result is not clamped, so callers
// must choose points that land on the canvas.
pixel on_sheet(const fx::sheet& s, double u, double v) {
    const double a = s.angle_deg * std::numbers::pi / 180.0;
    const double qx = u - s.sheet_width / 2, qy = v - s.sheet_height / 2;
    return {static_cast<int32_t>(std::floor(s.centre_x + std::cos(a) * qx - std::sin(a) * qy)),
            static_cast<int32_t>(std::floor(s.centre_y + std::sin(a) * qx + std::cos(a) * qy))};
}

// At angle 0 the sheet covers columns 50 to 349 and rows 50 to 249, a margin of 50 pixels all
// round that leaves room for the small turns used here. Fields not set keep the defaults of
// fx::sheet.
fx::sheet plain(int32_t format, double angle_deg) {
    fx::sheet s;
    s.width = 400;
    s.height = 300;
    s.format = format;
    s.angle_deg = angle_deg;
    s.sheet_width = 300;
    s.sheet_height = 200;
    s.centre_x = 200;
    s.centre_y = 150;
    return s;
}

// Scans from the top, so the first hit is the upper border as long as the background above it is
// clean. A column without paper gives -1, which is far from any row expected here and fails the
// test.
int32_t first_paper_row(const fx::image& img, int32_t col) {
    for (int32_t row = 0; row < img.height; ++row)
        if (fx::is_paper_pixel(img, col, row)) return row;
    return -1;
}

}  // namespace

// The top border's row at a left and a right column, against the turned edge
// computed directly: catches a flipped angle sign in any format.
TEST(FixtureGeometry, TopBorderFollowsAngleSign) {
    for (int32_t format : all_formats) {
        for (double angle : {4.0, -4.0, 0.5}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " angle " << angle);
            const fx::sheet s = plain(format, angle);
            const fx::image img = fx::draw(s);
            const double a = angle * std::numbers::pi / 180.0;
            // Solves for t, the distance along the top edge from its middle at which the edge
            // crosses the centre of the column, then takes the height there. The ceil picks the
            // first row whose centre is at or below the edge. At 4 degrees, column 100 gives y =
            // 42.8 and row 43, column 300 gives y = 56.8 and row 57.
            auto expected_row = [&](int32_t col) {
                const double t =
                    (col + 0.5 - s.centre_x - std::sin(a) * s.sheet_height / 2) / std::cos(a);
                const double y = s.centre_y + std::sin(a) * t - std::cos(a) * s.sheet_height / 2;
                return static_cast<int32_t>(std::ceil(y - 0.5));
            };
            const int32_t left = first_paper_row(img, 100), right = first_paper_row(img, 300);
            EXPECT_NEAR(left, expected_row(100), 1);
            EXPECT_NEAR(right, expected_row(300), 1);
            // At 0.5 degrees the border moves only 200 * tan(0.5) = 1.7 rows between the two
            // columns, hardly more than the tolerance above, so its direction is checked
            // separately.
            if (angle > 0) {
                EXPECT_GT(right, left);
            } else {
                EXPECT_LT(right, left);
            }
        }
    }
}

// Every byte of a small padded image against the layout written out by hand:
// bilevel MSB first with unused bits clear, RGB channels side by side,
// planar plane rows at (3r + p) * stride, padding bytes untouched.
TEST(FixtureLayout, BytesMatchEachFormat) {
    // A width of 13 is no multiple of 8, so the second bilevel byte of a row has three unused
    // bits. The strides come to 5 for bilevel, 16 for gray and planar, and 42 for RGB24.
    constexpr int32_t w = 13, h = 4, pad = 3;
    // A sheet 8 by 2 centred on (7, 2) spans columns 3 to 10 and rows 1 to 2; the upper limits are
    // exclusive.
    auto inside = [](int32_t col, int32_t row) {
        return col >= 3 && col < 11 && row >= 1 && row < 3;
    };
    for (int32_t format : all_formats) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        fx::sheet s;
        s.width = w;
        s.height = h;
        s.format = format;
        s.sheet_width = 8;
        s.sheet_height = 2;
        s.centre_x = 7;
        s.centre_y = 2;
        s.stride_padding = pad;
        const fx::image img = fx::draw(s);

        const int32_t bytes = fx::row_bytes(format, w);
        const int32_t stride = bytes + pad;
        const int32_t plane_rows = format == FMT_RGB_PLANAR ? 3 * h : h;
        ASSERT_EQ(img.stride, stride);
        ASSERT_EQ(img.size(), static_cast<size_t>(stride) * plane_rows);
        ASSERT_EQ(img.pixels.size(), img.size());

        // The loops below write pixel bytes only, so what is left of this fill is the padding that
        // draw must produce as well.
        std::vector<uint8_t> expected(img.size(), fx::padding_byte);
        for (int32_t row = 0; row < h; ++row) {
            for (int32_t col = 0; col < w; ++col) {
                // The default tones of light paper. Each further channel is 5 lower, giving 230,
                // 225, 220 on paper, so swapped channels or planes cannot go unnoticed.
                const uint8_t tone = inside(col, row) ? 230 : 25;
                switch (format) {
                    case FMT_BILEVEL: {
                        uint8_t& b = expected[row * stride + col / 8];
                        // Clears the padding value before the first bit of a byte is set. Column 8
                        // clears the second byte, and since columns 13 to 15 do not exist its low
                        // three bits stay 0.
                        if (col % 8 == 0) b = 0;
                        if (inside(col, row)) b |= static_cast<uint8_t>(0x80 >> (col % 8));
                        break;
                    }
                    case FMT_GRAY8: expected[row * stride + col] = tone; break;
                    case FMT_RGB24:
                        for (int ch = 0; ch < 3; ++ch)
                            expected[row * stride + 3 * col + ch] = tone - 5 * ch;
                        break;
                    case FMT_RGB_PLANAR:
                        for (int p = 0; p < 3; ++p)
                            expected[(3 * row + p) * stride + col] = tone - 5 * p;
                        break;
                }
            }
        }
        EXPECT_EQ(img.pixels, expected);
        if (format == FMT_BILEVEL) {
            // Columns 3..10 of row 1, written out: 00011111 11100000.
            EXPECT_EQ(img.pixels[stride + 0], 0x1F);
            EXPECT_EQ(img.pixels[stride + 1], 0xE0);
        }
    }
}

// set() writes exactly the bytes (bits) of one pixel, get() reads them back.
TEST(FixtureLayout, SetTouchesOnlyItsPixel) {
    constexpr int32_t pad = 2;
    struct setcase {
        int32_t format;
        std::vector<size_t> changed;  // offsets, with stride = row_bytes + pad
        // A bilevel pixel keeps a single bit, so the 200 written comes back as 255.
        uint8_t readback;
    };
    // Pixel (9, 2) of an 11-pixel-wide image.
    const setcase cases[] = {
        {FMT_BILEVEL, {2 * 4 + 1}, 255},
        {FMT_GRAY8, {2 * 13 + 9}, 200},
        {FMT_RGB24, {2 * 35 + 27, 2 * 35 + 28, 2 * 35 + 29}, 200},
        {FMT_RGB_PLANAR, {6 * 13 + 9, 7 * 13 + 9, 8 * 13 + 9}, 200},
    };
    for (const setcase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        fx::image img = fx::blank(11, 3, c.format, 0, pad);
        const std::vector<uint8_t> before = img.pixels;
        fx::set(img, 9, 2, 200);
        // The search covers the whole buffer, so a stray write into padding, another row or
        // another plane is found too. It relies on 200 differing from the blank image's bytes.
        std::vector<size_t> changed;
        for (size_t i = 0; i < before.size(); ++i)
            if (img.pixels[i] != before[i]) changed.push_back(i);
        EXPECT_EQ(changed, c.changed);
        if (c.format == FMT_BILEVEL) {
            // Column 9 is bit 1 of the second byte, counted from the top: 0x80 >> 1 = 0x40.
            EXPECT_EQ(img.pixels[2 * 4 + 1], 0x40);
        }
        // All three channels are read even for gray and bilevel, where get must return the one
        // stored value whatever channel is asked for.
        for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(fx::get(img, 9, 2, ch), c.readback);
        // In the bilevel image columns 8 and 10 share a byte with column 9, so these reads catch a
        // wrong shift.
        EXPECT_EQ(fx::get(img, 8, 2), 0);
        EXPECT_EQ(fx::get(img, 10, 2), 0);
    }
}

// Default and explicit tones per polarity; bilevel ignores the polarity.
TEST(FixtureTones, PaperAndBackgroundPerPolarity) {
    struct tonecase {
        int32_t format;
        bool dark;
        // Zero asks for the default of the polarity: 230 on 25 for light paper, 40 on 220 for
        // dark.
        uint8_t paper, background;  // asked for
        uint8_t want_paper, want_background;
    };
    const tonecase cases[] = {
        {FMT_GRAY8, false, 0, 0, 230, 25},    {FMT_GRAY8, true, 0, 0, 40, 220},
        {FMT_RGB24, false, 200, 60, 200, 60}, {FMT_RGB_PLANAR, true, 30, 250, 30, 250},
        {FMT_BILEVEL, true, 0, 0, 255, 0},
    };
    for (const tonecase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " dark " << c.dark);
        fx::sheet s = plain(c.format, 2.0);
        s.dark_paper = c.dark;
        s.paper = c.paper;
        s.background = c.background;
        const fx::image img = fx::draw(s);
        const bool colour = c.format == FMT_RGB24 || c.format == FMT_RGB_PLANAR;
        for (int ch = 0; ch < (colour ? 3 : 1); ++ch) {
            // The sheet's centre is certain to be paper, and (2, 2) lies well outside it at 2
            // degrees. An asked tone of 200 reads back as 200, 195, 190 over the channels.
            EXPECT_EQ(fx::get(img, 200, 150, ch), c.want_paper - 5 * ch);
            EXPECT_EQ(fx::get(img, 2, 2, ch), c.want_background - 5 * ch);
        }
        // No polarity is passed in, yet the answer must be right where paper is the darker tone,
        // such as 40 on 220.
        EXPECT_TRUE(fx::is_paper_pixel(img, 200, 150));
        EXPECT_FALSE(fx::is_paper_pixel(img, 2, 2));
    }
}

// The dog-ear removes the top-left corner only, in the sheet's turned frame.
TEST(FixtureGeometry, CutCornerRemovesTopLeftOnly) {
    struct point {
        double u, v;  // from the sheet's top-left corner, in its own frame
        // With legs of 25 the cut takes points whose u + v is below 25: (10, 10) sums to 20 and
        // goes, (3, 30) sums to 33 and stays.
        bool paper_when_cut;
    };
    // Legs are 0.125 * 200 = 25 pixels.
    const point points[] = {{3, 3, false}, {10, 10, false}, {3, 30, true},
                            {30, 3, true}, {297, 3, true},  {3, 197, true}};
    for (double angle : {0.0, 5.0, -5.0}) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE(testing::Message() << "angle " << angle << " cut " << cut);
            fx::sheet s = plain(FMT_GRAY8, angle);
            s.cut_corner = cut;
            const fx::image img = fx::draw(s);
            for (const point& p : points) {
                const pixel px = on_sheet(s, p.u, p.v);
                // Without the cut every point must be paper, which shows that the missing ones are
                // lost to the cut and not to a wrong position.
                EXPECT_EQ(fx::is_paper_pixel(img, px.col, px.row), !cut || p.paper_when_cut)
                    << "at " << p.u << ", " << p.v;
            }
        }
    }
}

// Marks exist, keep clear of a 5% band along every edge (border finders rely
// on clean edges), and depend on the seed alone.
TEST(FixtureMarks, InsideMarginsAndSeeded) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dark " << dark);
        fx::sheet s;
        s.width = 800;
        s.height = 1000;
        s.dark_paper = dark;
        s.angle_deg = 3.0;
        s.sheet_width = 600;
        s.sheet_height = 800;
        s.centre_x = 400;
        s.centre_y = 500;
        s.text_marks = true;
        s.seed = 7;
        const fx::image img = fx::draw(s);

        int ink = 0;
        // Starts 2 units inside the edges, because a point right on the border can round into a
        // background pixel.
        for (double v = 2; v < s.sheet_height - 2; v += 1) {
            for (double u = 2; u < s.sheet_width - 2; u += 1) {
                const bool band = u < 0.05 * s.sheet_width || u > 0.95 * s.sheet_width ||
                                  v < 0.05 * s.sheet_height || v > 0.95 * s.sheet_height;
                const pixel px = on_sheet(s, u, v);
                const bool paper = fx::is_paper_pixel(img, px.col, px.row);
                if (band) {
                    ASSERT_TRUE(paper) << "mark at " << u << ", " << v;
                }
                // Counts samples, not pixels: on a turned sheet the grid can hit one pixel twice
                // and miss another. Only the test for more than zero is therefore meaningful.
                ink += !paper;
            }
        }
        EXPECT_GT(ink, 0);

        // A second draw must not depend on anything left over from the first; only a changed seed
        // may move the marks.
        EXPECT_EQ(fx::draw(s).pixels, img.pixels);
        fx::sheet other = s;
        other.seed = 8;
        EXPECT_NE(fx::draw(other).pixels, img.pixels);
    }
}

// Noise stays within its bound, spares the padding and repeats with the seed.
TEST(FixtureMarks, NoiseBoundedAndSeeded) {
    fx::sheet s = plain(FMT_RGB24, 1.0);
    s.stride_padding = 5;
    const fx::image clean = fx::draw(s);
    s.noise = 6;
    const fx::image noisy = fx::draw(s);
    ASSERT_EQ(noisy.pixels.size(), clean.pixels.size());
    const int32_t bytes = fx::row_bytes(s.format, s.width);
    int differing = 0;
    for (size_t i = 0; i < noisy.pixels.size(); ++i) {
        // The remainder is the byte's place in its row. 400 RGB pixels take 1200 bytes and the
        // stride is 1205, so places 1200 to 1204 are padding.
        const bool padding = static_cast<int32_t>(i % noisy.stride) >= bytes;
        if (padding) {
            ASSERT_EQ(noisy.pixels[i], fx::padding_byte);
        } else {
            ASSERT_LE(std::abs(noisy.pixels[i] - clean.pixels[i]), 6);
            differing += noisy.pixels[i] != clean.pixels[i];
        }
    }
    // Without this, a draw that ignored the noise setting would pass the bound above.
    EXPECT_GT(differing, 0);
    EXPECT_EQ(fx::draw(s).pixels, noisy.pixels);
}

// The standard A4 page fits its canvas at the angles benchmarks use.
TEST(FixtureStandard, A4PageStaysOnCanvas) {
    for (double angle : {8.0, -8.0}) {
        SCOPED_TRACE(testing::Message() << "angle " << angle);
        const fx::sheet s = fx::a4_page(300, angle, FMT_BILEVEL);
        ASSERT_EQ(s.width, 3040);
        ASSERT_EQ(s.height, 3936);
        const fx::image img = fx::draw(s);
        // A sheet running off the canvas would have to cross its outermost rows or columns, so
        // finding no paper there, together with the four corners found below, shows that the page
        // is whole.
        for (int32_t col = 0; col < img.width; ++col) {
            ASSERT_FALSE(fx::is_paper_pixel(img, col, 0));
            ASSERT_FALSE(fx::is_paper_pixel(img, col, img.height - 1));
        }
        for (int32_t row = 0; row < img.height; ++row) {
            ASSERT_FALSE(fx::is_paper_pixel(img, 0, row));
            ASSERT_FALSE(fx::is_paper_pixel(img, img.width - 1, row));
        }
        for (const auto& corner : {std::pair{3.0, 3.0},
                                   {s.sheet_width - 3, 3.0},
                                   {3.0, s.sheet_height - 3},
                                   {s.sheet_width - 3, s.sheet_height - 3}}) {
            const pixel px = on_sheet(s, corner.first, corner.second);
            EXPECT_TRUE(fx::is_paper_pixel(img, px.col, px.row));
        }
    }
}
