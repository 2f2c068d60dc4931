// The page's orientation through the C interface: drawn pages of real text
// lying turned by quarter turns and a few degrees, pages that must not be
// turned (no text, rules, hatching, too few lines), the methods that read
// the text, and untilt_page_upright's quarter turns in every format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "formats/pixel_formats.h"
#include "page_fixtures.h"

namespace {

using untilt::fixtures::image;
using namespace untilt::page_fixtures;
namespace tf = untilt::text_fixtures;

// Lays out each combination of layout, typeface and resolution once and hands back the kept copy
// after that. A std::map does not move its entries when it grows, so a returned reference stays
// good while later calls add more. The resolution is part of the key, so 150 and 300 dpi give
// separate designs.
const tf::design& design_of(tf::layout kind, tf::typeface face, double dpi) {
    static std::map<std::tuple<int, int, double>, tf::design> kept;
    const auto key = std::make_tuple(static_cast<int>(kind), static_cast<int>(face), dpi);
    auto it = kept.find(key);
    if (it == kept.end()) {
        tf::page p;
        p.kind = kind;
        p.face = face;
        p.dpi = dpi;
        it = kept.emplace(key, tf::lay_out(p)).first;
    }
    return it->second;
}

// One page to draw, filled in by position in the tables below. A row that stops after the angle
// takes the defaults: {L::one_column, sans, 1, -3} is 8-bit gray at 150 dpi, lying a quarter turn
// clockwise with a further skew of -3 degrees.
struct drawn {
    tf::layout kind;
    tf::typeface face;
    int quarters;  // clockwise
    double angle;
    int32_t format = FMT_GRAY8;
    double dpi = 150;
};

std::string describe(const drawn& d) {
    // Indexed by the numeric value of the layout, so the names must stay in the order of that
    // enumeration. A layout added there needs its name here, or the lookup reads past the end of
    // the array.
    static const char* kinds[] = {
        "one column", "two columns",         "table", "photo block", "gutter shadow",
        "faded ink",  "title and two lines", "blank", "photo only",  "scribbles"};
    char buf[160];
    // The quarter turns and the skew are printed apart, as in "turned 270 + -4 degrees", because
    // the tests expect them in separate result fields. snprintf cuts a text that is too long
    // instead of overrunning the buffer.
    std::snprintf(buf, sizeof buf, "%s, %s, turned %d + %g degrees, format %d, %g dpi",
                  kinds[static_cast<int>(d.kind)], d.face == tf::typeface::serif ? "serif" : "sans",
                  90 * d.quarters, d.angle, d.format, d.dpi);
    return buf;
}

// Draws the page in two steps: the kept design fixes what is on it, and the shot adds the turn,
// skew and pixel format. A failed layout is recorded with EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value. The resolution goes into the design alone, so
// callers hand the same figure to measured().
image shoot(const drawn& d) {
    const tf::design& page = design_of(d.kind, d.face, d.dpi);
    EXPECT_TRUE(page.error.empty()) << page.error;
    tf::shot s;
    s.angle_deg = d.angle;
    s.quarter_turns = d.quarters;
    s.format = d.format;
    return tf::shoot(page, s);
}

// Measures with an engine made for this call, so no option set for one row carries over to the
// next. Both options are set every time, even at their defaults, and the resolution given
// overwrites whatever view_of() put in the view.
untilt_page_result measured(const image& img, double dpi, int method = UNTILT_PAGE_METHOD_AUTO,
                            bool orient = false) {
    engine e;
    EXPECT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_METHOD, method), UNTILT_PAGE_OK);
    EXPECT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_ORIENT, orient), UNTILT_PAGE_OK);
    untilt_page_image in = view_of(img);
    in.dpi = dpi;
    untilt_page_result r = new_result();
    EXPECT_EQ(untilt_page_measure(e.ctx, &in, &r), UNTILT_PAGE_OK);
    return r;
}

// Every quarter turn, in faces, layouts, formats and resolutions apart, and
// skewed both ways: pages of many lines of Latin text are told.
TEST(Orientation, TextPagesAreToldEveryQuarterTurn) {
    using L = tf::layout;
    const auto serif = tf::typeface::serif, sans = tf::typeface::sans;
    // The first four rows differ in the quarter turn alone, so a failure among them points at the
    // turn and not at the layout or skew. The later rows vary several things at once, and the last
    // repeats a serif column at 300 dpi.
    const drawn rows[] = {
        {L::one_column, serif, 0, 0},
        {L::one_column, serif, 1, 0},
        {L::one_column, serif, 2, 0},
        {L::one_column, serif, 3, 0},
        {L::one_column, sans, 1, -3},
        {L::one_column, sans, 2, 6, FMT_BILEVEL},
        {L::two_columns, serif, 3, 2, FMT_RGB24},
        {L::two_columns, sans, 0, -6},
        {L::table, serif, 2, -1.5},
        {L::table, sans, 3, 0, FMT_RGB_PLANAR},
        {L::photo_block, sans, 1, 4},
        {L::faded_ink, serif, 3, -4},
        {L::gutter_shadow, sans, 2, 0.5},
        {L::one_column, serif, 1, 2, FMT_GRAY8, 300},
    };
    for (const drawn& d : rows) {
        const untilt_page_result r = measured(shoot(d), d.dpi);
        // The skew is not part of the expected orientation: a page lying at two quarter turns and
        // 6 degrees must give 180, not 186.
        EXPECT_EQ(r.orientation_deg, 90 * d.quarters) << describe(d);
        EXPECT_EQ(r.orientation_reason, UNTILT_PAGE_ORIENT_TOLD) << describe(d);
        // The same 0.5 is the upper bound for unsure pages in the next test, so the two tests
        // together hold the dividing line in place.
        EXPECT_GE(r.orientation_confidence, 0.5) << describe(d);
    }
}

// A page of gray paper with rules, hatching or a grid drawn on it, at
// 150 dpi, A4.
image ruled(int kind) {
    // A4 is about 8.27 by 11.69 inches, which at 150 dpi gives 1240 by 1754 pixels.
    const int32_t w = 1240, h = 1754;
    image img = untilt::fixtures::blank(w, h, FMT_GRAY8, 235);
    // One byte a pixel, so x is also the byte offset in the row. The row offset goes through the
    // stride, which may be wider than the pixels.
    auto ink = [&](int32_t x, int32_t y) {
        img.pixels[static_cast<size_t>(y) * img.stride + x] = 30;
    };
    const double a = 30 * std::numbers::pi / 180;
    // A margin of 150 pixels, one inch, stays bare on every side.
    for (int32_t y = 150; y < h - 150; ++y)
        for (int32_t x = 150; x < w - 150; ++x) {
            const bool across = y % 38 < 2, down = x % 38 < 2;
            // Hatching: lines 6 px apart, 2 px wide, level or at 30 degrees.
            const double t = kind == 2 ? y : y * std::cos(a) - x * std::sin(a);
            // For the slanted lines, t is the distance measured across them, and it goes negative
            // towards the right: at x = 1089, y = 150 it is about -415. fmod keeps the sign of its
            // first argument, so without the 1e4 every negative t would count as below 2 and fill
            // in solid. The hatching stops at row 900, leaving the lower part bare.
            const bool hatch = std::fmod(t + 1e4, 6.0) < 2 && y < 900;
            // Kind 0 draws level rules, 1 a grid, 2 level hatching and 3 hatching at 30 degrees.
            if ((kind == 0 && across) || (kind == 1 && (across || down)) || (kind >= 2 && hatch))
                ink(x, y);
        }
    return img;
}

// Drawn pages with no text, or too little, are never given a turn: a wrong
// quarter turn does far more harm than none.
TEST(Orientation, PagesWithoutTextOrWithFewLinesAreNotTurned) {
    using L = tf::layout;
    // The name is a std::string because some are put together in the loop below, and a pointer to
    // such a temporary would be left dangling. Each row also owns its image.
    struct row {
        std::string name;
        image page;
        double dpi;
        int reason;  // 0: any of those that say unsure
    };
    std::vector<row> rows;
    for (int q = 0; q < 4; ++q) {
        const std::string turned = ", turned " + std::to_string(90 * q);
        // Here the reason itself is pinned: there is text, but too few lines of it. The last
        // quarter turn also carries a skew of 2 degrees.
        rows.push_back({"title and two lines" + turned,
                        shoot({L::title_two_lines, tf::typeface::serif, q, q == 3 ? 2.0 : 0.0}),
                        150, UNTILT_PAGE_ORIENT_FEW_LINES});
        rows.push_back(
            {"photos" + turned, shoot({L::photo_only, tf::typeface::sans, q, 1}), 150, 0});
        rows.push_back(
            {"scribbles" + turned, shoot({L::scribbles, tf::typeface::sans, q, -2}), 150, 0});
    }
    rows.push_back({"blank", shoot({L::blank, tf::typeface::serif, 1, 0}), 150, 0});
    rows.push_back({"rules", ruled(0), 150, 0});
    rows.push_back({"a grid", ruled(1), 150, 0});
    rows.push_back({"level hatching", ruled(2), 150, 0});
    rows.push_back({"hatching at 30 degrees", ruled(3), 150, 0});
    rows.push_back({"a sheet with marks for words", bordered(FMT_GRAY8, 1.5), 0, 0});
    for (const row& r : rows) {
        const untilt_page_result got = measured(r.page, r.dpi);
        EXPECT_EQ(got.orientation_deg, -1) << r.name;
        EXPECT_LT(got.orientation_confidence, 0.5) << r.name;
        // Where no single reason is fixed, two are ruled out. TOLD would contradict the missing
        // turn, and NOT_MEASURED would mean the page was never looked at, so the test would pass
        // without trying the decision.
        if (r.reason) {
            EXPECT_EQ(got.orientation_reason, r.reason) << r.name;
        } else {
            EXPECT_NE(got.orientation_reason, UNTILT_PAGE_ORIENT_TOLD) << r.name;
            EXPECT_NE(got.orientation_reason, UNTILT_PAGE_ORIENT_NOT_MEASURED) << r.name;
        }
    }
}

// The orientation is read wherever the text is; the border alone reads it
// only when asked for it, and a given turn measures nothing.
TEST(Orientation, IsReadWhereTheTextIsRead) {
    const drawn d = {tf::layout::one_column, tf::typeface::serif, 2, 1};
    const image page = shoot(d);
    struct row {
        const char* name;
        int method;
        bool orient;
        int deg, reason;
    };
    // The first two rows leave the orient option off, showing that reading the text is enough. The
    // two border rows differ in that option alone, so it must account for the change from -1 to
    // 180.
    const row rows[] = {
        {"auto", UNTILT_PAGE_METHOD_AUTO, false, 180, UNTILT_PAGE_ORIENT_TOLD},
        {"text", UNTILT_PAGE_METHOD_TEXT, false, 180, UNTILT_PAGE_ORIENT_TOLD},
        {"border", UNTILT_PAGE_METHOD_BORDER, false, -1, UNTILT_PAGE_ORIENT_NOT_MEASURED},
        {"border, orient", UNTILT_PAGE_METHOD_BORDER, true, 180, UNTILT_PAGE_ORIENT_TOLD},
    };
    for (const row& r : rows) {
        const untilt_page_result got = measured(page, d.dpi, r.method, r.orient);
        EXPECT_EQ(got.orientation_deg, r.deg) << r.name;
        EXPECT_EQ(got.orientation_reason, r.reason) << r.name;
        // Checks that the reason has a wording of its own and does not fall through to the
        // fallback text.
        EXPECT_STRNE(untilt_page_orientation_text(got.orientation_reason), "unknown reason");
    }
    engine e;
    const untilt_page_image in = view_of(page);
    std::vector<uint8_t> out(page.size());
    untilt_page_result turned = new_result();
    // The page does lie at 180 degrees, so a result of -1 here shows that a turn by a given angle
    // leaves the orientation unread, not that there was none to find.
    ASSERT_EQ(untilt_page_turn(e.ctx, &in, 1, out.data(), out.size(), &turned), UNTILT_PAGE_OK);
    EXPECT_EQ(turned.orientation_deg, -1);
    EXPECT_EQ(turned.orientation_reason, UNTILT_PAGE_ORIENT_NOT_MEASURED);
}

// A caller who turns pages upright has a page lying sideways straightened
// by its text too, measured as its lines run; others have it by what the
// sweep about level finds, which is the same skew or nothing.
TEST(Orientation, SidewaysPagesAreStraightenedByTheirTextUnderOrient) {
    const drawn rows[] = {{tf::layout::one_column, tf::typeface::serif, 1, 2},
                          {tf::layout::two_columns, tf::typeface::sans, 3, -3.5, FMT_RGB24}};
    for (const drawn& d : rows) {
        const image page = shoot(d);
        // The same page goes through twice, so the option is the one difference between the two
        // runs.
        for (const bool orient : {false, true}) {
            const std::string what = describe(d) + (orient ? ", orient" : "");
            engine e;
            ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_ORIENT, orient),
                      UNTILT_PAGE_OK);
            untilt_page_image in = view_of(page);
            in.dpi = d.dpi;
            std::vector<uint8_t> out(page.size());
            untilt_page_result r = new_result();
            ASSERT_EQ(untilt_page_straighten(e.ctx, &in, out.data(), out.size(), &r),
                      UNTILT_PAGE_OK);
            // The orientation must be found with the option off as well; what the option changes
            // is how the skew is obtained.
            EXPECT_EQ(r.orientation_deg, 90 * d.quarters) << what;
            if (!orient) {
                // Faint structure across the sideways lines (the letters'
                // rows) may be taken; it lies at the page's own skew.
                if (r.source == UNTILT_PAGE_SOURCE_TEXT) EXPECT_NEAR(r.angle_deg, d.angle, 0.05);
                continue;
            }
            // With the option on, the angle has to come from the text and be the skew alone: about
            // 2 for a page lying at 90 + 2 degrees, not 92. The halves are checked one by one as
            // well, so that a good overall angle cannot hide a part of the page measured wrongly.
            EXPECT_EQ(r.source, UNTILT_PAGE_SOURCE_TEXT) << what;
            EXPECT_NEAR(r.angle_deg, d.angle, 0.05) << what;
            EXPECT_LT(r.text_spread_deg, 0.2) << what;
            for (const double half : r.text_halves_deg) EXPECT_NEAR(half, d.angle, 0.2) << what;
        }
    }
}

// A small image of every format with every byte different, the padding
// bytes past each row's pixels set too.
image numbered(int32_t format, int32_t width, int32_t height) {
    image img;
    img.format = format;
    img.width = width;
    img.height = height;
    // Three bytes more than the pixels need, so code that takes the stride for the packed row
    // length reads the wrong bytes. At 13 pixels wide, 8-bit gray has a stride of 16 and 1-bit a
    // stride of 5.
    img.stride = static_cast<int32_t>(untilt::page::pixel_row_bytes(format, width)) + 3;
    img.pixels.resize(static_cast<size_t>(img.stride) * height *
                      untilt::page::format_facts(format).planes);
    // Seeding from the format gives each format its own bytes, the same on every run, so a failure
    // can be repeated.
    untilt::fixtures::prng rng{static_cast<uint64_t>(format) * 977 + 5};
    for (uint8_t& b : img.pixels) b = static_cast<uint8_t>(rng.next());
    return img;
}

// The bytes of pixel (x, y) in plane `p`; for 1-bit pixels its bit.
std::vector<uint8_t> pixel_at(const uint8_t* pixels, int32_t format, int32_t stride, int32_t x,
                              int32_t y, int p) {
    const auto planes = static_cast<size_t>(untilt::page::format_facts(format).planes);
    // The planes are interleaved row by row: all planes of row y come before row y + 1. With three
    // planes, row 2 of plane 1 is stored as row 2 * 3 + 1 = 7.
    const uint8_t* row = pixels + (static_cast<size_t>(y) * planes + p) * stride;
    // The leftmost pixel is the highest bit of its byte. For x = 10 that is byte 1, shifted right
    // by 5.
    if (format == FMT_BILEVEL) return {static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1)};
    const auto n = static_cast<size_t>(untilt::page::pixel_bytes(format));
    // The two pointers mark a range, so the vector holds the n bytes of the pixel, not two
    // elements.
    return {row + x * n, row + x * n + n};
}

// Turned upright, every pixel lands where the quarter turn puts it, the
// rows packed and their padding zero; turning back gives the image again.
TEST(Orientation, UprightTurnsEveryFormatPixelForPixel) {
    const int32_t formats[] = {FMT_BILEVEL,
                               FMT_GRAY8,
                               FMT_RGB24,
                               FMT_RGB_PLANAR,
                               UNTILT_PAGE_FMT_GRAY_ALPHA8,
                               UNTILT_PAGE_FMT_RGBA8,
                               UNTILT_PAGE_FMT_CMYK8,
                               UNTILT_PAGE_FMT_GRAY16,
                               UNTILT_PAGE_FMT_GRAY_ALPHA16,
                               UNTILT_PAGE_FMT_RGB16,
                               UNTILT_PAGE_FMT_RGBA16,
                               UNTILT_PAGE_FMT_CMYK16};
    // Unequal sides make a missing swap of width and height show. Neither is a multiple of 8, so
    // 1-bit rows end in a part-filled byte whichever way the image lies.
    const int32_t w = 13, h = 6;
    for (const int32_t format : formats) {
        const image img = numbered(format, w, h);
        untilt_page_image in = view_of(img);
        in.dpi = 300;
        for (const int deg : {0, 90, 180, 270}) {
            const std::string what =
                "format " + std::to_string(format) + ", " + std::to_string(deg) + " degrees";
            untilt_page_image up;
            size_t bytes = 0;
            // The size call comes first: it describes the turned image and gives the byte count
            // that the output buffer is made from.
            ASSERT_EQ(untilt_page_upright_size(&in, deg, &up, &bytes), UNTILT_PAGE_OK) << what;
            const bool quarter = deg % 180 != 0;
            EXPECT_EQ(up.width, quarter ? h : w) << what;
            EXPECT_EQ(up.height, quarter ? w : h) << what;
            EXPECT_EQ(up.format, format);
            EXPECT_EQ(up.dpi, 300);
            EXPECT_EQ(up.stride, untilt::page::pixel_row_bytes(format, up.width)) << what;
            // Filled with a pattern that is not zero, so bytes the turn fails to write, and spare
            // bits it fails to clear, do not pass for correct ones.
            std::vector<uint8_t> out(bytes, 0xA5);
            ASSERT_EQ(untilt_page_upright(&in, deg, out.data(), out.size()), UNTILT_PAGE_OK);
            const int planes = untilt::page::format_facts(format).planes;
            for (int p = 0; p < planes; ++p)
                for (int32_t y = 0; y < up.height; ++y)
                    for (int32_t x = 0; x < up.width; ++x) {
                        // For each turned pixel, finds the source pixel it came from. The degrees
                        // say how far the page lies clockwise, so the turn goes the other way: at
                        // 90, the turned top left (0, 0) comes from the source's top right (12,
                        // 0), and the source's top left ends at the bottom left (0, 12).
                        const int32_t sx = deg == 90    ? w - 1 - y
                                           : deg == 180 ? w - 1 - x
                                           : deg == 270 ? y
                                                        : x;
                        const int32_t sy = deg == 90    ? x
                                           : deg == 180 ? h - 1 - y
                                           : deg == 270 ? h - 1 - x
                                                        : y;
                        ASSERT_EQ(pixel_at(out.data(), format, up.stride, x, y, p),
                                  pixel_at(img.pixels.data(), format, img.stride, sx, sy, p))
                            << what << ", pixel " << x << ", " << y;
                    }
            // The mask keeps the bits past the last pixel: a width of 6 gives 0xFF >> 6 = 0x03,
            // and 13 gives 0x07. A width that fills its last byte would shift by 8 and leave
            // nothing to check.
            if (format == FMT_BILEVEL) {
                for (int32_t y = 0; y < up.height; ++y)
                    EXPECT_EQ(out[static_cast<size_t>(y) * up.stride + up.stride - 1] &
                                  (0xFF >> (up.width % 8 ? up.width % 8 : 8)),
                              0)
                        << what << ": the last byte's spare bits";
            }
            // And back: the image again, pixel for pixel.
            up.pixels = out.data();
            untilt_page_image again;
            // The opposite turn takes 90 to 270 and 180 to itself. The remainder turns 360 into 0
            // for the unturned case, since 360 is refused as an argument.
            ASSERT_EQ(untilt_page_upright_size(&up, (360 - deg) % 360, &again, &bytes),
                      UNTILT_PAGE_OK);
            // A second buffer is needed because the image being turned back still points into the
            // first.
            std::vector<uint8_t> back(bytes);
            ASSERT_EQ(untilt_page_upright(&up, (360 - deg) % 360, back.data(), back.size()),
                      UNTILT_PAGE_OK);
            // Compared by pixel and not as whole buffers, because the original rows carry padding
            // and the ones turned back are packed.
            for (int p = 0; p < planes; ++p)
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x)
                        ASSERT_EQ(pixel_at(back.data(), format, again.stride, x, y, p),
                                  pixel_at(img.pixels.data(), format, img.stride, x, y, p))
                            << what << ", back, pixel " << x << ", " << y;
        }
    }
}

// Each call spoils one argument and leaves the others usable, so the error code can be tied to
// that argument.
TEST(Orientation, UprightRefusesWhatItCannotTurn) {
    const image img = numbered(FMT_GRAY8, 8, 4);
    const untilt_page_image in = view_of(img);
    untilt_page_image up;
    size_t bytes = 0;
    // Exactly the turned size: 8 by 4 gray pixels become 4 by 8, packed at 4 bytes a row, which
    // makes 32 bytes.
    std::vector<uint8_t> out(32);
    EXPECT_EQ(untilt_page_upright_size(&in, 45, &up, &bytes), UNTILT_PAGE_ERR_ARGUMENT);
    // Angles are not wrapped into range: -90 is not taken as 270, nor is 360 taken as 0 below.
    EXPECT_EQ(untilt_page_upright_size(&in, -90, &up, &bytes), UNTILT_PAGE_ERR_ARGUMENT);
    EXPECT_EQ(untilt_page_upright_size(&in, 90, nullptr, &bytes), UNTILT_PAGE_ERR_ARGUMENT);
    EXPECT_EQ(untilt_page_upright_size(nullptr, 90, &up, &bytes), UNTILT_PAGE_ERR_ARGUMENT);
    EXPECT_EQ(untilt_page_upright(&in, 360, out.data(), out.size()), UNTILT_PAGE_ERR_ARGUMENT);
    EXPECT_EQ(untilt_page_upright(&in, 90, nullptr, out.size()), UNTILT_PAGE_ERR_ARGUMENT);
    // One byte short is refused and the exact size accepted, which pins the limit from both sides.
    EXPECT_EQ(untilt_page_upright(&in, 90, out.data(), 31), UNTILT_PAGE_ERR_BUFFER);
    EXPECT_EQ(untilt_page_upright(&in, 90, out.data(), 32), UNTILT_PAGE_OK);
    // A copy that shares the same pixels and differs in the format code alone, with a buffer that
    // was large enough just before.
    untilt_page_image odd = in;
    odd.format = 77;
    EXPECT_EQ(untilt_page_upright(&odd, 90, out.data(), out.size()), UNTILT_PAGE_ERR_FORMAT);
}

}  // namespace
