// The engine through its C interface: options and errors, the border's
// pages kept exactly as the library straightens them, borderless pages
// turned by their text, and contexts side by side on threads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "estimate/driver.h"
#include "fixtures/fixtures.h"
#include "page_fixtures.h"
#include "text_fixtures/text_fixtures.h"
#include "threshold/threshold.h"
#include "untilt_page.h"

namespace {

using untilt::fixtures::image;
using untilt::fixtures::sheet;
using namespace untilt::page_fixtures;

TEST(PageApi, OptionsRoundTripAndRefuseNonsense) {
    struct row {
        int option;
        double value;
        int code;
    };
    const row rows[] = {
        {UNTILT_PAGE_OPT_METHOD, UNTILT_PAGE_METHOD_TEXT, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_METHOD, 3, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_METHOD, 0.5, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_THRESHOLD, 255, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_THRESHOLD, -1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_THRESHOLD, 256, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_DARK_PAPER, 1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_DARK_PAPER, 2, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_INTERPOLATE, 1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_FILL, UNTILT_PAGE_FILL_BLACK, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_NO_END_RUNS, 1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MAX_TEXT_ANGLE, 45, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MAX_TEXT_ANGLE, 46, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_MAX_TEXT_ANGLE, NAN, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_CROP_ONLY, 1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MAX_ANGLE, 90, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MAX_ANGLE, 0, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MAX_ANGLE, -1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MAX_ANGLE, -0.5, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_MAX_ANGLE, 91, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_MIN_ANGLE, 0.25, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_MIN_ANGLE, NAN, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_TURN_IN_PLACE, 1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_TURN_IN_PLACE, 2, UNTILT_PAGE_ERR_OPTION},
        {UNTILT_PAGE_OPT_ORIENT, 1, UNTILT_PAGE_OK},
        {UNTILT_PAGE_OPT_ORIENT, 2, UNTILT_PAGE_ERR_OPTION},
        {999, 0, UNTILT_PAGE_ERR_OPTION},
    };
    for (const row& r : rows) {
        engine e;
        double before = 0, after = 0;
        untilt_page_get_option(e.ctx, r.option, &before);
        EXPECT_EQ(untilt_page_set_option(e.ctx, r.option, r.value), r.code)
            << r.option << " = " << r.value;
        const bool known = untilt_page_get_option(e.ctx, r.option, &after) == UNTILT_PAGE_OK;
        EXPECT_EQ(known, r.option != 999);
        if (known) {
            EXPECT_EQ(after, r.code == UNTILT_PAGE_OK ? r.value : before) << r.option;
        }
        if (r.code != UNTILT_PAGE_OK) {
            EXPECT_STRNE(untilt_page_last_error(e.ctx), "");
        }
    }
    EXPECT_EQ(untilt_page_set_option(nullptr, UNTILT_PAGE_OPT_METHOD, 0), UNTILT_PAGE_ERR_ARGUMENT);
}

TEST(PageApi, ErrorsAreCodesWithAMessage) {
    const image page = bordered(FMT_GRAY8, 1);
    static const uint8_t one_byte = 0;
    struct row {
        const char* name;
        untilt_page_image image;
        size_t result_size;
        size_t out_size;
        int code;
    };
    const untilt_page_image good = view_of(page);
    const size_t fits = page.size(), full = sizeof(untilt_page_result);
    const row rows[] = {
        {"no pixels",
         {nullptr, FMT_GRAY8, 900, 1200, 900, 0},
         full,
         fits,
         UNTILT_PAGE_ERR_ARGUMENT},
        {"unknown format",
         {page.pixels.data(), 99, 900, 1200, 900, 0},
         full,
         fits,
         UNTILT_PAGE_ERR_FORMAT},
        {"no width",
         {page.pixels.data(), FMT_GRAY8, 0, 1200, 900, 0},
         full,
         fits,
         UNTILT_PAGE_ERR_SIZE},
        {"short stride",
         {page.pixels.data(), FMT_RGB24, 900, 1200, 2699, 0},
         full,
         fits,
         UNTILT_PAGE_ERR_SIZE},
        // Refused on the sizes alone: nothing is read.
        {"over 2 GiB",
         {&one_byte, FMT_RGB_PLANAR, 30000, 30000, 30000, 0},
         full,
         fits,
         UNTILT_PAGE_ERR_SIZE},
        {"result of unknown size", good, sizeof(size_t), fits, UNTILT_PAGE_ERR_ARGUMENT},
        {"small buffer", good, full, fits - 1, UNTILT_PAGE_ERR_BUFFER},
    };
    for (const row& r : rows) {
        engine e;
        untilt_page_result result = new_result();
        result.size = r.result_size;
        std::vector<uint8_t> out(fits);
        EXPECT_EQ(untilt_page_straighten(e.ctx, &r.image, out.data(), r.out_size, &result), r.code)
            << r.name;
        EXPECT_STRNE(untilt_page_last_error(e.ctx), "") << r.name;
        // A given angle's turn makes the same checks.
        EXPECT_EQ(untilt_page_turn(e.ctx, &r.image, 2, out.data(), r.out_size, &result), r.code)
            << r.name;
        if (r.out_size == fits) {
            EXPECT_EQ(untilt_page_measure(e.ctx, &r.image, &result), r.code) << r.name;
        }
    }
    engine e;
    untilt_page_result result = new_result();
    std::vector<uint8_t> out(fits);
    for (const double angle : {double{NAN}, 360.5, -double{INFINITY}})
        EXPECT_EQ(untilt_page_turn(e.ctx, &good, angle, out.data(), fits, &result),
                  UNTILT_PAGE_ERR_ARGUMENT)
            << angle;
    EXPECT_STREQ(untilt_page_strerror(UNTILT_PAGE_ERR_BUFFER), "output buffer too small");
}

// The angle limits hold the decided angle back: over the largest the page
// is written as it came, under the least it is cut out unturned; the
// record says which, with the angle still the one decided.
TEST(PageApi, AngleLimitsHoldThePageBack) {
    const image page = bordered(FMT_GRAY8, 3, 600, 800);
    const untilt_page_image in = view_of(page);
    struct row {
        const char* name;
        double most, least;
        int gate;
    };
    const row rows[] = {
        {"within", 10, 1, UNTILT_PAGE_GATE_NONE},
        {"over the largest", 2, -1, UNTILT_PAGE_GATE_OVER_MAX},
        {"under the least", -1, 5, UNTILT_PAGE_GATE_UNDER_MIN},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        engine e;
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_MAX_ANGLE, r.most), UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_MIN_ANGLE, r.least),
                  UNTILT_PAGE_OK);
        untilt_page_result res = new_result();
        std::vector<uint8_t> out(page.size());
        ASSERT_EQ(untilt_page_straighten(e.ctx, &in, out.data(), out.size(), &res), UNTILT_PAGE_OK);
        EXPECT_EQ(res.gate, r.gate);
        EXPECT_EQ(res.source, UNTILT_PAGE_SOURCE_BORDER);
        EXPECT_NEAR(res.angle_deg, 3, 0.2);
        EXPECT_NEAR(res.page.slant * 180 / M_PI, 3, 0.2);
        const bool whole = res.region_width == page.width && res.region_height == page.height;
        EXPECT_EQ(out == page.pixels, r.gate == UNTILT_PAGE_GATE_OVER_MAX);
        EXPECT_EQ(whole, r.gate == UNTILT_PAGE_GATE_OVER_MAX);
        // Only a page turned has a tilted region in the image.
        EXPECT_EQ(res.region_tilt_rad != 0, r.gate != UNTILT_PAGE_GATE_UNDER_MIN);
        if (r.gate == UNTILT_PAGE_GATE_OVER_MAX) {
            EXPECT_EQ(res.region_x, 0);
            EXPECT_EQ(res.region_y, 0);
        }
        // Cut out unturned, the region is the image's own, where it says.
        if (r.gate == UNTILT_PAGE_GATE_UNDER_MIN) {
            EXPECT_EQ(res.region_x, res.page.x);
            EXPECT_EQ(res.region_y, res.page.y);
            for (int32_t y = 0; y < res.region_height; ++y)
                ASSERT_EQ(std::memcmp(out.data() + static_cast<size_t>(y) * page.stride,
                                      page.pixels.data() +
                                          static_cast<size_t>(res.region_y + y) * page.stride +
                                          res.region_x,
                                      static_cast<size_t>(res.region_width)),
                          0)
                    << "row " << y;
        }
    }
}

// The record grows only at its end, and callers pass the size they were
// built with: 1.0's, or a later version's, whose members past those the
// engine knows it leaves as the caller set them. Less than 1.0's is refused
// and the record left alone.
TEST(PageApi, ResultRecordsOfEachVersionsSize) {
    // sizeof(untilt_page_result) in each version, on 64-bit machines.
    constexpr size_t v1_0 = 112, v1_2 = 472;
    struct later_record {
        untilt_page_result known;
        unsigned char added[40];
    };
    const image page = bordered(FMT_GRAY8, 1, 600, 800);
    const untilt_page_image in = view_of(page);
    std::vector<uint8_t> out(page.size());
    untilt_page_result want = new_result();
    {
        engine e;
        ASSERT_EQ(untilt_page_measure(e.ctx, &in, &want), UNTILT_PAGE_OK);
    }
    struct row {
        const char* name;
        size_t size;
        int code;
    };
    const row rows[] = {{"1.0's", v1_0, UNTILT_PAGE_OK},
                        {"a byte short of 1.0's", v1_0 - 1, UNTILT_PAGE_ERR_ARGUMENT},
                        {"1.2's", v1_2, UNTILT_PAGE_OK},
                        {"a later version's", sizeof(later_record), UNTILT_PAGE_OK}};
    for (const row& r : rows)
        for (const bool straighten : {false, true}) {
            const std::string what = std::string(r.name) + (straighten ? ", straighten" : "");
            engine e;
            later_record record;
            std::memset(&record, 0xA5, sizeof record);
            record.known.size = r.size;
            const later_record before = record;
            EXPECT_EQ(straighten ? untilt_page_straighten(e.ctx, &in, out.data(), out.size(),
                                                          &record.known)
                                 : untilt_page_measure(e.ctx, &in, &record.known),
                      r.code)
                << what;
            EXPECT_EQ(record.known.size, r.size) << what;
            const auto* got = reinterpret_cast<const unsigned char*>(&record);
            const auto* kept = reinterpret_cast<const unsigned char*>(&before);
            const auto* filled = reinterpret_cast<const unsigned char*>(&want);
            const size_t written =
                r.code == UNTILT_PAGE_OK ? std::min(r.size, sizeof want) : sizeof want.size;
            EXPECT_EQ(std::memcmp(got + sizeof want.size, filled + sizeof want.size,
                                  written - sizeof want.size),
                      0)
                << what << ": not the result";
            EXPECT_EQ(std::memcmp(got + written, kept + written, sizeof record - written), 0)
                << what << ": bytes past the result written";
        }
}

// What exports the functions is the libraries' own builds': callers see
// them declared plainly.
#define STRINGIFIED(...) #__VA_ARGS__
#define EXPANSION(macro) STRINGIFIED(macro)
TEST(PageApi, CallersSeeNoExportAttribute) {
    EXPECT_STREQ(EXPANSION(UNTILT_PAGE_API), "");
    EXPECT_STREQ(EXPANSION(UNTILT_API), "");
}

// Where all four borders show, the engine takes the border: the library's
// own angle, page region and bytes, with the paper fill it defaults to.
TEST(PageApi, BorderedSheetsKeepTheLibrarysOutput) {
    for (const int32_t format : {FMT_GRAY8, FMT_BILEVEL, FMT_RGB24, FMT_RGB_PLANAR})
        for (const double angle : {-3.0, 0.5, 4.0}) {
            const image page = bordered(format, angle);
            const untilt_page_image in = view_of(page);
            engine e;
            untilt_page_result r = new_result();
            std::vector<uint8_t> out(page.size());
            ASSERT_EQ(untilt_page_straighten(e.ctx, &in, out.data(), out.size(), &r),
                      UNTILT_PAGE_OK);

            untilt::untilt_state st;
            st.s_mode = MODE_PAPER_FILL;
            const untilt::page::page_view view = {page.pixels.data(), format,      page.width,
                                                  page.height,        page.stride, 0};
            const int32_t threshold = untilt::page::auto_threshold(view, false);
            std::vector<uint8_t> want(page.size());
            ASSERT_EQ(untilt::straighten(st, page.pixels.data(), want.data(), page.stride,
                                         page.width, page.height, format, threshold),
                      0);
            const std::string what =
                "format " + std::to_string(format) + ", " + std::to_string(angle) + " deg";
            EXPECT_EQ(r.source, UNTILT_PAGE_SOURCE_BORDER)
                << what << ": " << untilt_page_reason_text(r.reason);
            EXPECT_EQ(r.threshold, threshold) << what;
            EXPECT_DOUBLE_EQ(r.angle_deg, st.s_info.slant * 180 / 3.14159265358979323846) << what;
            EXPECT_EQ(r.border_sides_kept, 4) << what;
            EXPECT_EQ(r.region_width, std::min(st.s_info.width, page.width)) << what;
            EXPECT_EQ(r.region_height, std::min(st.s_info.height, page.height)) << what;
            EXPECT_TRUE(out == want) << what << ": output differs from the library's";
        }
}

// Without a sheet edge, the text sets the angle: the page comes out level
// by its own measure, and what the turn uncovers is paper, not black.
TEST(PageApi, BorderlessTextIsTurnedByItsLines) {
    for (const int32_t format : {FMT_GRAY8, FMT_RGB24})
        for (const double angle : {-2.0, 3.0}) {
            const image page = borderless(format, angle);
            const untilt_page_image in = view_of(page);
            engine e;
            untilt_page_result r = new_result();
            std::vector<uint8_t> out(page.size());
            ASSERT_EQ(untilt_page_straighten(e.ctx, &in, out.data(), out.size(), &r),
                      UNTILT_PAGE_OK);
            const std::string what =
                "format " + std::to_string(format) + ", " + std::to_string(angle) + " deg";
            EXPECT_EQ(r.source, UNTILT_PAGE_SOURCE_TEXT)
                << what << ": " << untilt_page_reason_text(r.reason);
            EXPECT_NEAR(r.angle_deg, angle, 0.05) << what;
            EXPECT_EQ(r.region_width, page.width) << what;
            EXPECT_EQ(r.region_height, page.height) << what;
            EXPECT_NEAR(out[0], page.paper, 8) << what << ": the corner is not paper";

            untilt_page_image again = in;
            again.pixels = out.data();
            untilt_page_result second = new_result();
            ASSERT_EQ(untilt_page_measure(e.ctx, &again, &second), UNTILT_PAGE_OK);
            EXPECT_NEAR(second.text_angle_deg, 0, 0.05) << what << ": not level after the turn";
        }
}

// Where the border does not decide, the engine cuts off background beyond
// a sheet edge and nothing else: a band along a side is cut to a few
// pixels of it, a side where the sheet or its content meets the frame is
// kept whole. Measuring gives the region straightening writes.
TEST(PageApi, TextPagesAreCutToTheirSheetOnly) {
    using sides = untilt::text_fixtures::shot::sides;
    struct row {
        const char* name;
        int32_t format;
        double angle;
        sides bands;
        bool block = false;  // dark content from the top edge in, over a third of it
        bool dark = false;   // dark paper, on a light background
    };
    const row rows[] = {
        {"a band along the top", FMT_GRAY8, 0, {60, 0, 0, 0}},
        {"bands along the top and left, turned", FMT_GRAY8, 3, {50, 0, 70, 0}},
        {"no band", FMT_GRAY8, -2, {}},
        {"content at the top, a band at the left", FMT_GRAY8, 0, {0, 0, 60, 0}, true},
        {"1-bit, a band not a whole byte wide", FMT_BILEVEL, 0, {0, 0, 61, 0}},
        {"planar, bands below and at the right", FMT_RGB_PLANAR, 0, {0, 45, 0, 30}},
        {"colour, turned, a band below", FMT_RGB24, -2, {0, 50, 0, 0}},
        {"dark paper, a light band along the top", FMT_GRAY8, 0, {60, 0, 0, 0}, false, true},
    };
    // Background left of a band, at most: the crop keeps a margin of it.
    constexpr int32_t kept = 8;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        image page = banded(r.format, r.angle, r.bands);
        if (r.block)
            for (int32_t y = 0; y < 100; ++y)
                for (int32_t x = page.width / 3; x < 2 * page.width / 3; ++x)
                    untilt::fixtures::set(page, x, y, 40);
        if (r.dark)
            for (uint8_t& byte : page.pixels) byte = static_cast<uint8_t>(255 - byte);
        const untilt_page_image in = view_of(page);
        engine e;
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_METHOD, UNTILT_PAGE_METHOD_TEXT),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_DARK_PAPER, r.dark),
                  UNTILT_PAGE_OK);
        untilt_page_result res = new_result(), measured = new_result();
        std::vector<uint8_t> out(page.size());
        ASSERT_EQ(untilt_page_straighten(e.ctx, &in, out.data(), out.size(), &res), UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_measure(e.ctx, &in, &measured), UNTILT_PAGE_OK);
        ASSERT_EQ(res.source, UNTILT_PAGE_SOURCE_TEXT);
        ASSERT_NEAR(res.angle_deg, r.angle, 0.05);

        const slant_info& p = res.page;
        EXPECT_EQ(res.region_width, p.width);
        EXPECT_EQ(res.region_height, p.height);
        // Each side: cut to within `kept` of its band, or not at all.
        const struct {
            const char* side;
            int32_t band, left;  // the band, and what of the page is left beyond it
        } cut[] = {{"top", r.bands.top, p.y},
                   {"bottom", r.bands.bottom, page.height - p.y - p.height},
                   {"left", r.bands.left, p.x},
                   {"right", r.bands.right, page.width - p.x - p.width}};
        for (const auto& c : cut) {
            EXPECT_LE(c.left, c.band) << c.side << ": the sheet is cut into";
            EXPECT_GE(c.left, c.band - kept) << c.side << ": the band is not cut";
        }
        EXPECT_EQ(measured.region_width, res.region_width);
        EXPECT_EQ(measured.region_height, res.region_height);
        EXPECT_EQ(std::memcmp(&measured.page, &res.page, sizeof p), 0) << "measured elsewhere";
        // Not turned, the region is the page's own pixels.
        if (r.angle == 0) {
            image written = page;
            written.pixels = out;
            const int channels = r.format == FMT_GRAY8 || r.format == FMT_BILEVEL ? 1 : 3;
            for (int32_t y = 0; y < p.height; ++y)
                for (int32_t x = 0; x < p.width; ++x)
                    for (int k = 0; k < channels; ++k)
                        ASSERT_EQ(untilt::fixtures::get(written, x, y, k),
                                  untilt::fixtures::get(page, p.x + x, p.y + y, k))
                            << x << "," << y;
        }
    }
}

// A page straightened once is level and cut to its sheet: straightened
// again, by its text, it comes out as it went in, bilinear sampling
// included, so reruns change nothing.
TEST(PageApi, AStraightenedPageStaysAsItIs) {
    using sides = untilt::text_fixtures::shot::sides;
    struct row {
        int32_t format;
        double angle;
        int interpolate;
        sides bands;
        int32_t soft = 0;  // the top band's last rows, fading from background to paper
    };
    const row rows[] = {
        {FMT_GRAY8, -2, 0, {}},
        {FMT_GRAY8, 3, 0, {}},
        {FMT_GRAY8, -2, 1, {}},
        {FMT_GRAY8, 3, 1, {}},
        {FMT_GRAY8, 3, 0, {40, 0, 70, 0}},
        {FMT_GRAY8, -2, 1, {0, 50, 0, 35}},
        {FMT_BILEVEL, 2, 0, {45, 0, 0, 53}},
        {FMT_RGB24, -3, 0, {0, 60, 40, 0}},
        // What of the fade passes for paper depends on the threshold, which
        // the cut page has its own of.
        {FMT_GRAY8, 0, 0, {140, 140, 140, 140}, 130},
    };
    for (const row& r : rows) {
        const bool bands = r.bands.top + r.bands.bottom + r.bands.left + r.bands.right > 0;
        image page = bands ? banded(r.format, r.angle, r.bands) : borderless(r.format, r.angle);
        for (int32_t y = 0; y < r.soft; ++y)
            for (int32_t x = r.bands.left; x < page.width - r.bands.right; ++x)
                untilt::fixtures::set(page, x, r.bands.top - r.soft + y,
                                      static_cast<uint8_t>(25 + 210 * y / r.soft));
        const std::string what = "format " + std::to_string(r.format) + ", " +
                                 std::to_string(r.angle) + " deg, interpolate " +
                                 std::to_string(r.interpolate) + (bands ? ", bands" : "");
        const untilt_page_image in = view_of(page);
        engine e;
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_INTERPOLATE, r.interpolate),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_METHOD, UNTILT_PAGE_METHOD_TEXT),
                  UNTILT_PAGE_OK);
        untilt_page_result first = new_result(), second = new_result();
        std::vector<uint8_t> once(page.size()), twice(page.size());
        ASSERT_EQ(untilt_page_straighten(e.ctx, &in, once.data(), once.size(), &first),
                  UNTILT_PAGE_OK);
        // The page region alone, rows as the output holds them.
        untilt_page_image again = in;
        again.pixels = once.data();
        again.width = first.region_width;
        again.height = first.region_height;
        ASSERT_EQ(untilt_page_straighten(e.ctx, &again, twice.data(), twice.size(), &second),
                  UNTILT_PAGE_OK);
        EXPECT_EQ(second.source, UNTILT_PAGE_SOURCE_TEXT) << what;
        EXPECT_EQ(second.region_width, again.width) << what << ": cut again";
        EXPECT_EQ(second.region_height, again.height) << what << ": cut again";
        const size_t row_bytes = untilt::fixtures::row_bytes(page.format, again.width);
        bool same = true;
        for (int32_t y = 0; y < again.height; ++y)
            same = same &&
                   std::memcmp(once.data() + static_cast<size_t>(y) * page.stride,
                               twice.data() + static_cast<size_t>(y) * page.stride, row_bytes) == 0;
        EXPECT_TRUE(same) << what << ": measured " << second.angle_deg << " the second time";
    }
}

// Lines turned beyond the text sweep peak at its end, which is no angle
// to turn by: the page is left, unless the sweep is widened to reach them.
TEST(PageApi, TextBeyondTheSweepIsNotTurnedByItsEnd) {
    struct row {
        double angle, max_text_angle;
        int32_t source;
    };
    const row rows[] = {{14.0, 15, UNTILT_PAGE_SOURCE_TEXT},
                        {18.0, 15, UNTILT_PAGE_SOURCE_NONE},
                        {18.0, 25, UNTILT_PAGE_SOURCE_TEXT},
                        {-40.0, 45, UNTILT_PAGE_SOURCE_TEXT},
                        {48.0, 45, UNTILT_PAGE_SOURCE_NONE}};
    for (const row& r : rows) {
        const image page = borderless(FMT_GRAY8, r.angle);
        const untilt_page_image in = view_of(page);
        engine e;
        ASSERT_EQ(untilt_page_set_option(e.ctx, UNTILT_PAGE_OPT_MAX_TEXT_ANGLE, r.max_text_angle),
                  UNTILT_PAGE_OK);
        untilt_page_result res = new_result();
        ASSERT_EQ(untilt_page_measure(e.ctx, &in, &res), UNTILT_PAGE_OK);
        EXPECT_EQ(res.source, r.source)
            << r.angle << " within " << r.max_text_angle << ": " << res.text_angle_deg;
        if (r.source == UNTILT_PAGE_SOURCE_TEXT) {
            EXPECT_NEAR(res.angle_deg, r.angle, 0.05);
        }
    }
}

TEST(PageApi, APageWithNothingOnItIsLeftAlone) {
    const image page = untilt::fixtures::blank(300, 400, FMT_GRAY8, 200);
    const untilt_page_image in = view_of(page);
    engine e;
    untilt_page_result r = new_result();
    uint8_t* out = nullptr;
    size_t size = 0;
    ASSERT_EQ(untilt_page_straighten_alloc(e.ctx, &in, &out, &size, &r), UNTILT_PAGE_OK);
    EXPECT_EQ(r.source, UNTILT_PAGE_SOURCE_NONE);
    EXPECT_EQ(r.reason, UNTILT_PAGE_REASON_NEITHER);
    ASSERT_EQ(size, page.size());
    EXPECT_EQ(std::memcmp(out, page.pixels.data(), size), 0);
    untilt_page_release(out);
}

// Contexts share nothing: threads each with their own give what one
// context gives alone.
TEST(PageApi, ContextsRunSideBySide) {
    std::vector<image> pages;
    for (int k = 0; k < 4; ++k)
        pages.push_back(k % 2 ? bordered(FMT_GRAY8, k) : borderless(FMT_GRAY8, -k));
    std::vector<untilt_page_result> alone(pages.size()), together(pages.size());
    {
        engine e;
        for (size_t k = 0; k < pages.size(); ++k) {
            const untilt_page_image in = view_of(pages[k]);
            alone[k] = new_result();
            ASSERT_EQ(untilt_page_measure(e.ctx, &in, &alone[k]), UNTILT_PAGE_OK);
        }
    }
    std::vector<std::thread> threads;
    for (size_t k = 0; k < pages.size(); ++k)
        threads.emplace_back([&, k] {
            engine e;
            const untilt_page_image in = view_of(pages[k]);
            for (int round = 0; round < 3; ++round) {
                together[k] = new_result();
                untilt_page_measure(e.ctx, &in, &together[k]);
            }
        });
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < pages.size(); ++k)
        EXPECT_EQ(std::memcmp(&alone[k], &together[k], sizeof alone[k]), 0) << "page " << k;
}

}  // namespace
