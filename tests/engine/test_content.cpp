// The content measurement on drawn pages of real text: the angle of its
// lines, how clearly they stand out, and whether the page's halves agree.

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "content/content.h"
#include "text_fixtures/text_fixtures.h"

namespace {

using untilt::fixtures::image;
using untilt::page::content_options;
using untilt::page::content_result;
using untilt::page::content_scratch;
using untilt::page::measure_content;
using untilt::page::page_view;
namespace tf = untilt::text_fixtures;

// Layouts are kept per page: laying out is cheap, but each test turns the
// same few pages many ways.
const tf::design& design_of(tf::layout kind, double dpi, tf::typeface face = tf::typeface::serif,
                            double width_in = 210.0 / 25.4, double height_in = 297.0 / 25.4) {
    static std::map<std::tuple<int, double, int, double, double>, tf::design> kept;
    const auto key =
        std::make_tuple(static_cast<int>(kind), dpi, static_cast<int>(face), width_in, height_in);
    auto it = kept.find(key);
    if (it == kept.end()) {
        tf::page p;
        p.kind = kind;
        p.dpi = dpi;
        p.face = face;
        p.width_in = width_in;
        p.height_in = height_in;
        it = kept.emplace(key, tf::lay_out(p)).first;
    }
    return it->second;
}

// An RGB image through JPEG at `quality` and back, in memory.
image jpeg_round_trip(const image& rgb, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr cerr{};
    c.err = jpeg_std_error(&cerr);
    jpeg_create_compress(&c);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &data, &size);
    c.image_width = static_cast<JDIMENSION>(rgb.width);
    c.image_height = static_cast<JDIMENSION>(rgb.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.pixels.data() +
                                            static_cast<size_t>(c.next_scanline) * rgb.stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);

    jpeg_decompress_struct d{};
    jpeg_error_mgr derr{};
    d.err = jpeg_std_error(&derr);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data, size);
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    image out;
    out.width = static_cast<int32_t>(d.output_width);
    out.height = static_cast<int32_t>(d.output_height);
    out.format = FMT_RGB24;
    out.stride = 3 * out.width;
    out.pixels.resize(out.size());
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.pixels.data() + static_cast<size_t>(d.output_scanline) * out.stride;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::free(data);
    return out;
}

page_view view_of(const image& img, double dpi) {
    return page_view{img.pixels.data(), img.format, img.width, img.height, img.stride, dpi};
}

content_result measure(const image& img, double dpi, const content_options& options = {}) {
    content_scratch scratch;
    content_result r;
    EXPECT_TRUE(measure_content(view_of(img, dpi), options, scratch, r));
    EXPECT_TRUE(r.found);
    return r;
}

constexpr int fmt_jpeg = -1;  // RGB through JPEG, in the tables below

struct page_case {
    tf::layout kind;
    double dpi;
    int32_t format;
    double angle;
    int32_t margin_in_tenths;  // background shows around the sheet; 0: borderless
    double tolerance;
};

std::string describe(const page_case& c) {
    static const char* kinds[] = {
        "one column", "two columns",         "table", "photo block", "gutter shadow",
        "faded ink",  "title and two lines", "blank", "photo only",  "scribbles"};
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s, %g dpi, format %d, %g degrees, margin %d/10 in",
                  kinds[static_cast<int>(c.kind)], c.dpi, c.format, c.angle, c.margin_in_tenths);
    return buf;
}

void PrintTo(const page_case& c, std::ostream* os) { *os << describe(c); }

image draw(const page_case& c, bool mirror = false) {
    const tf::design& d = design_of(c.kind, c.dpi);
    EXPECT_TRUE(d.error.empty()) << d.error;
    tf::shot s;
    s.angle_deg = c.angle;
    s.format = c.format == fmt_jpeg ? FMT_RGB24 : c.format;
    s.margin = static_cast<int32_t>(std::lround(c.margin_in_tenths * c.dpi / 10));
    s.background = c.margin_in_tenths ? 30 : 255;
    s.mirror = mirror;
    s.noise = c.format == FMT_BILEVEL ? 0 : 4;
    std::string error;
    image img = tf::shoot(d, s, &error);
    EXPECT_TRUE(error.empty()) << error;
    return c.format == fmt_jpeg ? jpeg_round_trip(img, 80) : img;
}

TEST(ContentFixtures, FontsLoad) {
    const tf::design& d = design_of(tf::layout::one_column, 150);
    ASSERT_TRUE(d.error.empty()) << d.error
                                 << " (set UNTILT_TEST_FONT_DIR to the DejaVu fonts' folder)";
    EXPECT_GT(d.glyphs.size(), 1000u);
}

// Text pages of every kind, format and a range of resolutions and angles
// (0 and +-0.05 degrees among them, where the pixel grid's rows line up with
// the text), up to 44 degrees either way, which the default search reaches
// (a rough pass placing the coarse sweep about 0, 15 or 30 degrees, either
// side of where it moves from one to the next: 7.5, 22.5): the angle within
// 0.01 degrees (0.02 for two lines), lines that stand out clearly, one text
// angle. One table, each row a test of its own so that they run side by
// side.
class ContentTextPage : public testing::TestWithParam<page_case> {};

TEST_P(ContentTextPage, AngleClarityAndOneTextAngle) {
    const page_case& c = GetParam();
    SCOPED_TRACE(describe(c));
    const content_result r = measure(draw(c), c.dpi);
    EXPECT_NEAR(r.angle_deg, c.angle, c.tolerance);
    EXPECT_GT(r.clarity, untilt::page::clear_lines_min_clarity);
    EXPECT_LE(r.half_spread_deg, untilt::page::one_angle_max_half_spread_deg);
    EXPECT_GE(r.work_dpi, 100);
    EXPECT_LE(r.work_dpi, 225);
}

using L = tf::layout;
INSTANTIATE_TEST_SUITE_P(
    Pages, ContentTextPage,
    testing::Values(page_case{L::one_column, 300, FMT_GRAY8, 0.0, 0, 0.01},
                    page_case{L::one_column, 300, FMT_GRAY8, -0.05, 5, 0.01},
                    page_case{L::one_column, 150, FMT_BILEVEL, 0.05, 0, 0.01},
                    page_case{L::one_column, 200, fmt_jpeg, -3.7, 3, 0.01},
                    page_case{L::two_columns, 300, FMT_BILEVEL, 0.05, 0, 0.01},
                    page_case{L::two_columns, 150, FMT_GRAY8, -0.05, 0, 0.01},
                    page_case{L::two_columns, 250, FMT_GRAY8, 9.3, 4, 0.01},
                    page_case{L::table, 300, FMT_GRAY8, 14.0, 0, 0.01},
                    page_case{L::table, 150, FMT_BILEVEL, -0.05, 3, 0.01},
                    page_case{L::photo_block, 300, fmt_jpeg, 0.05, 0, 0.01},
                    page_case{L::photo_block, 400, FMT_GRAY8, -6.2, 4, 0.01},
                    page_case{L::gutter_shadow, 300, FMT_GRAY8, -2.5, 0, 0.01},
                    page_case{L::gutter_shadow, 200, FMT_RGB_PLANAR, 11.0, 5, 0.01},
                    page_case{L::faded_ink, 300, FMT_GRAY8, 0.0, 0, 0.01},
                    page_case{L::faded_ink, 300, fmt_jpeg, -14.0, 0, 0.01},
                    page_case{L::faded_ink, 150, FMT_BILEVEL, 0.3, 0, 0.01},
                    page_case{L::title_two_lines, 300, FMT_GRAY8, 0.05, 0, 0.02},
                    page_case{L::title_two_lines, 150, FMT_BILEVEL, -0.05, 0, 0.02},
                    page_case{L::title_two_lines, 200, fmt_jpeg, -7.0, 4, 0.02},
                    page_case{L::one_column, 300, FMT_GRAY8, 20.0, 0, 0.01},
                    page_case{L::one_column, 150, FMT_BILEVEL, -7.6, 3, 0.01},
                    page_case{L::two_columns, 200, FMT_BILEVEL, -20.0, 3, 0.01},
                    page_case{L::two_columns, 300, FMT_GRAY8, 44.0, 0, 0.01},
                    page_case{L::table, 200, fmt_jpeg, 30.0, 0, 0.01},
                    page_case{L::table, 300, FMT_BILEVEL, 22.6, 4, 0.01},
                    page_case{L::photo_block, 150, FMT_RGB24, -44.0, 4, 0.01},
                    page_case{L::faded_ink, 300, FMT_GRAY8, -30.0, 0, 0.01},
                    page_case{L::gutter_shadow, 250, FMT_RGB_PLANAR, -22.4, 0, 0.01},
                    page_case{L::title_two_lines, 300, FMT_BILEVEL, 37.5, 0, 0.02}));

// High resolution, on a smaller sheet (A5) to keep the run short.
TEST(ContentAccuracy, SixHundredDpi) {
    const tf::design& d =
        design_of(tf::layout::one_column, 600, tf::typeface::sans, 148 / 25.4, 210 / 25.4);
    ASSERT_TRUE(d.error.empty()) << d.error;
    for (const auto& [format, angle] :
         {std::pair{FMT_BILEVEL, 12.5}, std::pair{FMT_GRAY8, -0.05}}) {
        SCOPED_TRACE(angle);
        tf::shot s;
        s.angle_deg = angle;
        s.format = format;
        const content_result r = measure(tf::shoot(d, s), 600);
        EXPECT_NEAR(r.angle_deg, angle, 0.01);
        EXPECT_NEAR(r.work_dpi, 150, 1e-9);
    }
}

// A small page of blocky word marks (the core library's drawn sheet), its
// resolution unknown: guessed at 100 dpi, lines 8 px apart. The coarse sweep
// must still resolve them, or the refinement starts on the wrong peak.
TEST(ContentAccuracy, SmallPageOfWordMarks) {
    for (double angle : {1.8, -4.0}) {
        SCOPED_TRACE(angle);
        untilt::fixtures::sheet s;
        s.width = 400;
        s.height = 480;
        s.angle_deg = angle;
        s.sheet_width = 300;
        s.sheet_height = 360;
        s.centre_x = 200;
        s.centre_y = 240;
        s.text_marks = true;
        const content_result r = measure(untilt::fixtures::draw(s), 0);
        EXPECT_NEAR(r.angle_deg, angle, 0.05);
        EXPECT_GT(r.clarity, untilt::page::clear_lines_min_clarity);
    }
}

// The measurement is symmetric: a page and its mirror image give opposite
// angles, whatever the text's own asymmetry.
TEST(ContentAccuracy, MirrorGivesTheOppositeAngle) {
    const page_case cases[] = {
        {L::one_column, 300, FMT_GRAY8, 4.2, 0, 0},
        {L::two_columns, 300, FMT_BILEVEL, -0.05, 0, 0},
        {L::table, 200, FMT_RGB24, 0.0, 3, 0},
        {L::one_column, 200, FMT_GRAY8, -26.0, 0, 0},
    };
    for (const page_case& c : cases) {
        SCOPED_TRACE(describe(c));
        const content_result a = measure(draw(c), c.dpi);
        const content_result b = measure(draw(c, true), c.dpi);
        EXPECT_NEAR(a.angle_deg + b.angle_deg, 0, 0.005);
        // Left and right halves trade places.
        EXPECT_NEAR(a.halves_deg[0] + b.halves_deg[1], 0, 0.005);
    }
}

// No lines: blank paper, photos (with straight edges of their own), random
// pen strokes, level and turned well past the coarse sweep's first span.
// Each stays below the clarity of lines that stand out.
class ContentWithoutLines : public testing::TestWithParam<page_case> {};

TEST_P(ContentWithoutLines, ClarityStaysLow) {
    const page_case& c = GetParam();
    SCOPED_TRACE(describe(c));
    EXPECT_LT(measure(draw(c), c.dpi).clarity, untilt::page::clear_lines_min_clarity);
}

INSTANTIATE_TEST_SUITE_P(Pages, ContentWithoutLines,
                         testing::Values(page_case{L::blank, 300, FMT_GRAY8, 0, 0, 0},
                                         page_case{L::blank, 200, FMT_BILEVEL, 5, 4, 0},
                                         page_case{L::photo_only, 300, FMT_GRAY8, 3, 0, 0},
                                         page_case{L::photo_only, 200, FMT_BILEVEL, -8, 0, 0},
                                         page_case{L::photo_only, 150, fmt_jpeg, 0, 4, 0},
                                         page_case{L::scribbles, 300, FMT_GRAY8, 0, 0, 0},
                                         page_case{L::scribbles, 200, FMT_BILEVEL, 6, 3, 0},
                                         page_case{L::blank, 300, FMT_GRAY8, 30, 0, 0},
                                         page_case{L::photo_only, 300, FMT_GRAY8, -40, 0, 0},
                                         page_case{L::photo_only, 200, fmt_jpeg, 21, 4, 0},
                                         page_case{L::scribbles, 150, FMT_BILEVEL, -25, 0, 0}));

// A drawing shaded by hatching: patches of parallel pen strokes, each patch
// at its own direction, 7.5 degrees apart round the half turn. Every patch
// is lines, but none holds enough of the ink to stand out as the page's,
// however the sheet is turned.
TEST(ContentClarity, HatchingInManyDirectionsStaysLow) {
    const double dpi = 150, radius = 0.5 / 72 * dpi, step = std::max(0.5, radius / 3);
    tf::design d = design_of(tf::layout::blank, dpi);
    for (int k = 0; k < 24; ++k) {
        // Neighbouring patches 52.5 degrees apart.
        const double a = (k * 7 % 24) * 7.5 * std::numbers::pi / 180;
        const double cu = (1.3 + 1.9 * (k % 4)) * dpi, cv = (1.2 + 1.85 * (k / 4)) * dpi;
        for (int j = -6; j <= 6; ++j) {  // 13 strokes 0.07 in apart, 1 in long
            const double across = j * 0.07 * dpi;
            for (double t = -0.5 * dpi; t <= 0.5 * dpi; t += step)
                d.dots.push_back({cu + t * std::cos(a) - across * std::sin(a),
                                  cv + t * std::sin(a) + across * std::cos(a), radius});
        }
    }
    for (const auto& [angle, format] :
         {std::pair{0.0, FMT_BILEVEL}, std::pair{7.0, FMT_GRAY8}, std::pair{-20.0, FMT_GRAY8},
          std::pair{33.0, FMT_BILEVEL}, std::pair{44.0, FMT_GRAY8}}) {
        SCOPED_TRACE(angle);
        tf::shot s;
        s.angle_deg = angle;
        s.format = format;
        s.noise = format == FMT_BILEVEL ? 0 : 4;
        EXPECT_LT(measure(tf::shoot(d, s), dpi).clarity, untilt::page::clear_lines_min_clarity);
    }
}

// Lines that bow (the page curls towards the gutter, or the scan is warped):
// the left and right halves tilt opposite ways, and the spread says so.
TEST(ContentHalves, BentLinesSpreadTheHalves) {
    const tf::design& d = design_of(tf::layout::one_column, 300);
    ASSERT_TRUE(d.error.empty()) << d.error;
    tf::shot s;
    s.angle_deg = 1.5;
    s.bow = 12;  // line ends 12 px below their middles: a smile
    const content_result r = measure(tf::shoot(d, s), 300);
    EXPECT_GT(r.half_spread_deg, untilt::page::one_angle_max_half_spread_deg);
    // A smile rises to the right on the left half, falls on the right.
    EXPECT_LT(r.halves_deg[0], 1.5 - 0.1);
    EXPECT_GT(r.halves_deg[1], 1.5 + 0.1);
    // Top and bottom halves bend alike.
    EXPECT_NEAR(r.halves_deg[2], r.halves_deg[3], 0.05);
}

TEST(ContentHalves, AHalfWithoutInkIsNotMeasured) {
    // The title and its two lines sit in the top half.
    const content_result r =
        measure(draw({tf::layout::title_two_lines, 200, FMT_GRAY8, 2, 0, 0}), 200);
    EXPECT_FALSE(std::isnan(r.halves_deg[2]));
    EXPECT_TRUE(std::isnan(r.halves_deg[3]));
    EXPECT_NEAR(r.halves_deg[0], 2, 0.05);
    EXPECT_NEAR(r.halves_deg[1], 2, 0.05);
}

// The page's ink below the line across its middle, at `angle_deg`: the
// share of the bottom half, as the measurement splits the page.
double bottom_share(const image& gray, double angle_deg, uint8_t paper) {
    const double a = angle_deg * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
    const double cx = gray.width / 2.0, cy = gray.height / 2.0;
    double below = 0, total = 0;
    for (int32_t y = 0; y < gray.height; ++y)
        for (int32_t x = 0; x < gray.width; ++x) {
            const int ink = paper - gray.pixels[static_cast<size_t>(y) * gray.stride + x];
            if (ink <= 0) continue;
            total += ink;
            if ((y + 0.5 - cy) * c - (x + 0.5 - cx) * s >= 0) below += ink;
        }
    return total > 0 ? below / total : 0;
}

// A half is measured from a tenth of the ink on: a page whose text runs
// into the bottom half by a few lines has its bottom half measured, one
// whose bottom half holds a line or two has not.
TEST(ContentHalves, AHalfIsMeasuredFromATenthOfTheInk) {
    const tf::design& full = design_of(tf::layout::one_column, 200);
    ASSERT_TRUE(full.error.empty()) << full.error;
    const double middle = full.height / 2.0, angle = 2;
    struct row {
        double share;  // of the glyphs, kept below the middle
        bool measured;
    };
    const row rows[] = {{0.15, true}, {0.25, true}, {0.05, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "a share of " << r.share);
        // Every glyph of the top half, and the bottom half's lines from the
        // middle down while they make up less than the share.
        tf::design d = full;
        d.glyphs.clear();
        std::vector<tf::glyph_place> below;
        for (const tf::glyph_place& g : full.glyphs) (g.v < middle ? d.glyphs : below).push_back(g);
        std::stable_sort(
            below.begin(), below.end(),
            [](const tf::glyph_place& a, const tf::glyph_place& b) { return a.v < b.v; });
        const size_t above = d.glyphs.size();
        for (size_t k = 0; k < below.size(); ++k) {
            const bool new_line = k == 0 || below[k].v != below[k - 1].v;
            if (new_line &&
                static_cast<double>(d.glyphs.size() - above) >= r.share / (1 - r.share) * above)
                break;
            d.glyphs.push_back(below[k]);
        }
        tf::shot s;
        s.angle_deg = angle;
        const image img = tf::shoot(d, s);
        const double share = bottom_share(img, angle, d.paper);
        EXPECT_NEAR(share, r.share, 0.03);
        const content_result m = measure(img, 200);
        EXPECT_NEAR(m.angle_deg, angle, 0.02);
        EXPECT_EQ(!std::isnan(m.halves_deg[3]), r.measured)
            << "bottom half, " << share << " of the ink";
        if (r.measured) {
            EXPECT_NEAR(m.halves_deg[3], angle, 0.05);
        }
        EXPECT_NEAR(m.halves_deg[2], angle, 0.05);
    }
}

TEST(ContentInput, MalformedViewsAreRefused) {
    const std::vector<uint8_t> px(64, 200);
    const page_view ok{px.data(), FMT_GRAY8, 8, 8, 8, 0};
    struct row {
        const char* what;
        page_view v;
    } rows[] = {
        {"no pixels", {nullptr, FMT_GRAY8, 8, 8, 8, 0}},
        {"no width", {px.data(), FMT_GRAY8, 0, 8, 8, 0}},
        {"negative height", {px.data(), FMT_GRAY8, 8, -1, 8, 0}},
        {"unknown format", {px.data(), 7, 8, 8, 8, 0}},
        {"gray stride short", {px.data(), FMT_GRAY8, 8, 8, 7, 0}},
        {"rgb stride short", {px.data(), FMT_RGB24, 8, 2, 23, 0}},
        {"bilevel stride short", {px.data(), FMT_BILEVEL, 17, 8, 2, 0}},
    };
    content_scratch scratch;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        content_result out;
        out.found = true;
        out.angle_deg = 3;
        EXPECT_FALSE(measure_content(r.v, {}, scratch, out));
        EXPECT_FALSE(out.found);
        EXPECT_EQ(out.angle_deg, 0);
    }
    content_result out;
    EXPECT_TRUE(measure_content(ok, {}, scratch, out));
}

// Pages too small or too empty to hold lines are measured, not refused.
TEST(ContentInput, TinyAndEmptyPages) {
    content_scratch scratch;
    const std::vector<uint8_t> px(256, 0);
    for (const auto& [format, w, h] :
         {std::tuple{FMT_GRAY8, 1, 1}, std::tuple{FMT_BILEVEL, 3, 2}, std::tuple{FMT_RGB24, 5, 3},
          std::tuple{FMT_RGB_PLANAR, 2, 5}}) {
        SCOPED_TRACE(format);
        content_result r;
        EXPECT_TRUE(measure_content({px.data(), format, w, h, 3 * w, 0}, {}, scratch, r));
        EXPECT_TRUE(r.found);
        EXPECT_TRUE(std::isfinite(r.angle_deg));
    }
    const image white = untilt::fixtures::blank(800, 1100, FMT_GRAY8, 240);
    const content_result r = measure(white, 100);
    EXPECT_EQ(r.clarity, 0);
    EXPECT_EQ(r.angle_deg, 0);
}

// Unknown or wrong resolutions are guessed from the page's size, which
// lands the work resolution in its range and keeps the angle.
TEST(ContentInput, ResolutionGuessedWhenUnknownOrWrong) {
    const page_case c{tf::layout::one_column, 300, FMT_GRAY8, -2.3, 0, 0};
    const image img = draw(c);
    for (double dpi : {0.0, 72.0, -5.0, 1e6, std::nan("")}) {
        SCOPED_TRACE(dpi);
        const content_result r = measure(img, dpi);
        EXPECT_NEAR(r.angle_deg, -2.3, 0.01);
        // The long side (3508 px) taken as 11 in: 319 dpi, halved.
        EXPECT_NEAR(r.work_dpi, 3508 / 11.0 / 2, 1e-9);
    }
}

// Padding after each row is never read; RGB side by side and in planes give
// the same luminance, so the same result; a reused scratch carries nothing
// from the page before.
TEST(ContentInput, LayoutsAndScratchReuseGiveTheSameResult) {
    const tf::design& d = design_of(tf::layout::table, 150);
    tf::shot s;
    s.angle_deg = 3.3;
    s.format = FMT_RGB24;
    const image rgb = tf::shoot(d, s);
    s.stride_padding = 13;
    s.format = FMT_RGB_PLANAR;
    const image planar = tf::shoot(d, s);
    const image small = draw({tf::layout::two_columns, 150, FMT_BILEVEL, -9, 0, 0});

    content_scratch scratch;
    content_result a, b, c, e;
    ASSERT_TRUE(measure_content(view_of(rgb, 150), {}, scratch, a));
    ASSERT_TRUE(measure_content(view_of(small, 150), {}, scratch, c));
    ASSERT_TRUE(measure_content(view_of(planar, 150), {}, scratch, b));
    content_scratch fresh;
    ASSERT_TRUE(measure_content(view_of(small, 150), {}, fresh, e));
    EXPECT_EQ(a.angle_deg, b.angle_deg);
    EXPECT_EQ(a.clarity, b.clarity);
    EXPECT_EQ(a.half_spread_deg, b.half_spread_deg);
    EXPECT_EQ(c.angle_deg, e.angle_deg);
    EXPECT_EQ(c.clarity, e.clarity);
    EXPECT_NEAR(a.angle_deg, 3.3, 0.01);
}

// The sweep's reach: a page past it is not found at its angle, one inside a
// wider sweep is; the sweep stops at 45 degrees whatever is asked.
TEST(ContentOptions, MaxAngleBoundsTheSweep) {
    const tf::design& d = design_of(tf::layout::one_column, 150);
    struct row {
        double page, max_angle, expect;
    } rows[] = {
        {20, 25, 20},    // within a wider sweep
        {-32, 60, -32},  // 60 is taken as 45
        {20, 15, 15},    // the best the sweep can do is its end
        {35, 30, 30},    // and of one narrower than the default
        {-47, 45, -45},  // and of the widest
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.page);
        tf::shot s;
        s.angle_deg = w.page;
        content_options o;
        o.max_angle_deg = w.max_angle;
        const content_result r = measure(tf::shoot(d, s), 150, o);
        EXPECT_LE(std::fabs(r.angle_deg), std::min(w.max_angle, 45.0) + 1e-9);
        EXPECT_NEAR(r.angle_deg, w.expect, w.expect == w.page ? 0.01 : 0.5);
    }
}

// Light text on dark paper, on a light backing.
TEST(ContentOptions, DarkPaper) {
    image img = draw({tf::layout::two_columns, 200, FMT_GRAY8, -4.4, 3, 0});
    for (uint8_t& p : img.pixels) p = static_cast<uint8_t>(255 - p);
    content_options o;
    o.dark_paper = true;
    const content_result r = measure(img, 200, o);
    EXPECT_NEAR(r.angle_deg, -4.4, 0.01);
    EXPECT_GT(r.clarity, untilt::page::clear_lines_min_clarity);
}

}  // namespace
