// A page's plan and its renderer: the border's output made from the one
// measurement is the library's own call byte for byte, the gates pick the
// geometry the tool has always written, and the engine's own crop cuts
// background beyond a sheet edge alone.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "api/crop.h"
#include "api/plan.h"
#include "estimate/driver.h"
#include "page_fixtures.h"

namespace {

using untilt::fixtures::image;
using namespace untilt::page;
using namespace untilt::page_fixtures;

// The view takes the image's pixel pointer and copies no pixels, so the image must stay alive,
// with its vector not reallocated, for as long as the view is used.
page_view page_of(const image& img) {
    return {img.pixels.data(), img.format, img.width, img.height, img.stride, 0};
}

// A planar image's stride covers one row of one plane, so its three planes need three times stride
// by height: with a stride of 500 and a height of 640 that is 960000 bytes, against 320000 for a
// gray page. The cast comes first so that the product is formed in size_t.
size_t bytes_of(const image& img) {
    return static_cast<size_t>(img.stride) * img.height * (img.format == FMT_RGB_PLANAR ? 3 : 1);
}

// Two paths start from the same pixels: measure_page, make_plan and render_plan on one context,
// and a single straighten call on a fresh library state. The rows turn the page both ways and
// cover the four core formats, both fills, smoothing and cutting out.
TEST(PagePlan, BorderOutputIsTheLibrarysOwnCall) {
    struct row {
        const char* name;
        int32_t format;
        double angle;
        bool interpolate, crop_only;
        int fill;
    };
    const row rows[] = {
        {"gray", FMT_GRAY8, 3, false, false, UNTILT_PAGE_FILL_PAPER},
        {"gray, smooth, black", FMT_GRAY8, -4, true, false, UNTILT_PAGE_FILL_BLACK},
        {"RGB", FMT_RGB24, 2.5, false, false, UNTILT_PAGE_FILL_PAPER},
        {"RGB, smooth", FMT_RGB24, -2, true, false, UNTILT_PAGE_FILL_PAPER},
        {"planar", FMT_RGB_PLANAR, 3.5, false, false, UNTILT_PAGE_FILL_BLACK},
        {"1-bit", FMT_BILEVEL, 3, false, false, UNTILT_PAGE_FILL_PAPER},
        {"1-bit, smooth", FMT_BILEVEL, -3, true, false, UNTILT_PAGE_FILL_BLACK},
        {"gray, cut out", FMT_GRAY8, 4, false, true, UNTILT_PAGE_FILL_PAPER},
        {"1-bit, cut out", FMT_BILEVEL, -5, false, true, UNTILT_PAGE_FILL_BLACK},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const image in = bordered(r.format, r.angle, 500, 640);
        const page_view view = page_of(in);
        untilt_page_ctx ctx;
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_METHOD, UNTILT_PAGE_METHOD_BORDER),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_INTERPOLATE, r.interpolate),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_CROP_ONLY, r.crop_only),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_FILL, r.fill), UNTILT_PAGE_OK);
        measured m;
        measure_page(ctx, view, m);
        // Without a border that was found there is nothing to compare, so both this and the plan's
        // geometry stop the test before any rendering.
        ASSERT_EQ(m.border.code, 0);
        const page_plan plan = make_plan(ctx, view, m);
        ASSERT_EQ(plan.geometry, plan_geometry::border);
        // The two buffers start from different bytes, 0x5A here and 0xA5 for the library. A byte
        // that either path leaves unwritten therefore shows as a difference instead of matching by
        // chance.
        std::vector<uint8_t> ours(bytes_of(in), 0x5A);
        int32_t width = 0, height = 0;
        render_plan(ctx, view, m, plan, ours.data(), width, height);

        untilt::untilt_state st;
        // The library gets its mode from the same context, and below it the threshold already
        // measured, so that both paths work under the same settings.
        st.s_mode = library_mode(ctx);
        std::vector<uint8_t> library(bytes_of(in), 0xA5);
        ASSERT_EQ(untilt::straighten(st, in.pixels.data(), library.data(), in.stride, in.width,
                                     in.height, in.format, m.threshold),
                  0);
        EXPECT_TRUE(ours == library);
        // The expected size is the library's region held to the page: a region 520 wide on a page
        // 500 wide has to come back as 500.
        EXPECT_EQ(width, std::min(st.s_info.width, in.width));
        EXPECT_EQ(height, std::min(st.s_info.height, in.height));
        // Rendering also has to leave the region's origin in the context's own library state, as
        // the direct call leaves it in st.
        EXPECT_EQ(ctx.library.s_info.x, st.s_info.x);
        EXPECT_EQ(ctx.library.s_info.y, st.s_info.y);
    }
}

// The angle limits, as the engine's options take them: -1 for none.
struct gates {
    // The rows fill these by position, the upper limit first: {1, -1} refuses turns above 1
    // degree, {-1, 5} those below 5.
    double most = -1, least = -1;
};

// The sheet is turned 3 degrees and the text 2, so a limit of 1 lies below both angles and a limit
// of 5 above both. The limits {3, 1} enclose the text's 2 degrees and must let it through.
TEST(PagePlan, GatesChooseTheGeometry) {
    const image sheet = bordered(FMT_GRAY8, 3, 500, 640);
    const image text = borderless(FMT_GRAY8, 2);
    using g = plan_geometry;
    struct row {
        const char* name;
        // A reference, so the rows share the two images above instead of copying them; those must
        // outlive the table.
        const image& page;
        bool crop_only;
        gates limits;
        plan_geometry geometry;
        // Whether the plan's mode carries MODE_CROP_ONLY. An angle under the least sets it even
        // where the geometry ends as as_is, so it is checked apart from the geometry.
        bool over_max, under_min, crop_mode;
    };
    const row rows[] = {
        {"border", sheet, false, {}, g::border, false, false, false},
        {"border over the most", sheet, false, {1, -1}, g::as_is, true, false, false},
        {"border under the least", sheet, false, {-1, 5}, g::cut, false, true, true},
        {"cut out, under the least", sheet, true, {-1, 5}, g::border, false, true, true},
        {"text", text, false, {}, g::text, false, false, false},
        {"text over the most", text, false, {1, -1}, g::as_is, true, false, false},
        // No sheet to cut out: the page stays as it was.
        {"text under the least", text, false, {-1, 5}, g::as_is, false, true, true},
        {"text within both", text, false, {3, 1}, g::text, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        untilt_page_ctx ctx;
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_CROP_ONLY, r.crop_only),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_MAX_ANGLE, r.limits.most),
                  UNTILT_PAGE_OK);
        ASSERT_EQ(untilt_page_set_option(&ctx, UNTILT_PAGE_OPT_MIN_ANGLE, r.limits.least),
                  UNTILT_PAGE_OK);
        const page_view view = page_of(r.page);
        measured m;
        measure_page(ctx, view, m);
        const page_plan plan = make_plan(ctx, view, m);
        // A page refused by a limit still counts as found: as_is here means the angle was measured
        // and turned down, not that nothing was detected.
        EXPECT_TRUE(plan.found);
        EXPECT_EQ(plan.geometry, r.geometry);
        EXPECT_EQ(plan.over_max, r.over_max);
        EXPECT_EQ(plan.under_min, r.under_min);
        EXPECT_EQ((plan.mode & MODE_CROP_ONLY) != 0, r.crop_mode);
    }
}

// The crop's rule on small pages drawn by hand: paper (200) under a band
// of background (30) along the top, `band` rows deep, and what lies beyond.
TEST(PagePlan, TheCropCutsBackgroundBeyondASheetEdgeAlone) {
    enum class beyond { paper, marks, edge_turned };
    struct row {
        const char* name;
        int32_t band;
        beyond below;
        bool frame_light = false;  // the frame's own row light
        int specks = 0;            // light pixels in each band row
        bool cut;
    };
    const row rows[] = {
        {"a band, then the sheet", 40, beyond::paper, false, 0, true},
        {"specks in the band", 40, beyond::paper, false, 2, true},
        {"light along the frame first", 40, beyond::paper, true, 0, true},
        {"too thin to cut", 3, beyond::paper, false, 0, false},
        // Background going on into sparse light marks is no sheet edge.
        {"then only marks", 40, beyond::marks, false, 0, false},
        {"then a sheet edge at 10 degrees", 40, beyond::edge_turned, false, 0, true},
        {"background all across", 240, beyond::paper, false, 0, false},
    };
    constexpr int32_t width = 200, height = 240;
    const double tilt = 10 * 3.14159265358979323846 / 180;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        image page = untilt::fixtures::blank(width, height, FMT_GRAY8, 200);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                bool dark = y < r.band;
                // One pixel in each 10 by 10 block stays light, at offset (5, 5), so the area
                // below the band is 1 percent light. The test for the band comes first in the
                // condition and keeps the band itself solid.
                if (r.below == beyond::marks) dark = dark || x % 10 != 5 || y % 10 != 5;
                // The edge falls by tan(10 degrees), about 0.176 rows a column: it lies at row 40
                // on the left and near row 75 at column 199. The band depth is thus the sheet's
                // highest point.
                if (r.below == beyond::edge_turned) dark = y < r.band + x * std::tan(tilt);
                if (dark) untilt::fixtures::set(page, x, y, 30);
            }
        // Speck k moves over columns 37k to 37k + 6 as the rows go down, so two specks leave 198
        // of a row's 200 pixels dark without forming a straight light line.
        for (int32_t y = 0; y < std::min(r.band, height); ++y)
            for (int k = 0; k < r.specks; ++k) untilt::fixtures::set(page, 37 * k + y % 7, y, 200);
        // Painted after the band, which would otherwise cover it: the background then begins at
        // row 1, behind a light row 0.
        if (r.frame_light)
            for (int32_t x = 0; x < width; ++x) untilt::fixtures::set(page, x, 0, 200);
        crop_input in;
        in.page = page_of(page);
        in.threshold = 128;
        if (r.below == beyond::edge_turned) in.tilt_rad = tilt;
        const page_region got = background_crop(in);
        // The background lies along the top, so only the top may move: the region keeps the full
        // width and still ends at the page's last row.
        EXPECT_EQ(got.x, 0);
        EXPECT_EQ(got.width, width);
        EXPECT_EQ(got.y + got.height, height);
        // The cut may stop up to 8 rows short of the sheet but never enter it: for a band of 40, y
        // has to be from 32 to 40.
        if (r.cut) {
            EXPECT_LE(got.y, r.band) << "cut into the sheet";
            EXPECT_GE(got.y, r.band - 8) << "the band kept";
        } else {
            EXPECT_EQ(got.y, 0);
        }
    }
}

}  // namespace
