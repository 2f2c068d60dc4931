// The page region from hand-made lines around a working view of 1000 x 1200
// whose centre, the source anchor, is (500, 600).
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "estimate/stages.h"
#include "geometry/geometry.h"

namespace untilt {
namespace {

constexpr int32_t IMAGE_W = 1000, IMAGE_H = 1200;

call_record around_centre() {
    call_record c{};
    c.width = IMAGE_W;
    c.height = IMAGE_H;
    c.work = {nullptr, IMAGE_W, IMAGE_H, 0, 0, IMAGE_W, IMAGE_H};
    return c;
}

void add_line(call_record& c, border_side side, double intercept, double slope,
              int32_t run_length = 10) {
    c.lines[side] = {1, {intercept, slope}, run_length};
}

slant_info run_region_stages(untilt_state& st, call_record& c) {
    vote_angle(c);
    place_outside_lines(st, c);
    settle_angle(c);
    EXPECT_TRUE(any_line(c));
    measure_region(st, c);
    return st.s_info;
}

TEST(EstimateRegion, SideRules) {
    struct region_case {
        const char* name;
        int32_t mode;
        struct {
            border_side side;
            double intercept, slope;
        } lines[4];
        int count;
        slant_info expected;
    };
    const region_case cases[] = {
        // top d = 500: anchor row 500, H = 1200 + 500 - 600; bottom d = 550: H = min(1100, 1050)
        {"top and bottom",
         0,
         {{SIDE_TOP, 100, 0}, {SIDE_BOTTOM, 1150, 0}},
         2,
         {0.0, 0, 100, 1000, 1050}},
        {"top capped at the image height", 0, {{SIDE_TOP, -400, 0}}, 1, {0.0, 0, -400, 1000, 1200}},
        // left d = 450: anchor column 450, W = 1000 + 450 - 500 - 1; right d = 480: W = min(949,
        // 930)
        {"left then right",
         0,
         {{SIDE_LEFT, 50, 0}, {SIDE_RIGHT, 980, 0}},
         2,
         {-0.0, 50, 0, 930, 1200}},
        {"left alone", 0, {{SIDE_LEFT, 50, 0}}, 1, {-0.0, 50, 0, 949, 1200}},
        // left d = 600: W = 1000 + 600 - 500 - 1, capped at the width, not the height
        {"left capped at the image width",
         0,
         {{SIDE_LEFT, -100, 0}},
         1,
         {-0.0, -100, 0, 1000, 1200}},
        {"right measures from the half width",
         0,
         {{SIDE_RIGHT, 900, 0}},
         1,
         {-0.0, 0, 0, 900, 1200}},
        // Paper fill: every distance truncated and 2 less.
        {"paper fill",
         MODE_PAPER_FILL,
         {{SIDE_TOP, 100, 0}, {SIDE_LEFT, 50, 0}},
         2,
         {0.0, 52, 102, 947, 1098}},
    };
    for (const region_case& rc : cases) {
        untilt_state st;
        st.s_mode = rc.mode;
        call_record c = around_centre();
        for (int k = 0; k < rc.count; ++k)
            add_line(c, rc.lines[k].side, rc.lines[k].intercept, rc.lines[k].slope);
        const slant_info got = run_region_stages(st, c);
        EXPECT_EQ(got.slant, rc.expected.slant) << rc.name;
        EXPECT_EQ(got.x, rc.expected.x) << rc.name;
        EXPECT_EQ(got.y, rc.expected.y) << rc.name;
        EXPECT_EQ(got.width, rc.expected.width) << rc.name;
        EXPECT_EQ(got.height, rc.expected.height) << rc.name;
    }
}

// A top line steeper than 45 degrees is the sheet's left or right border.
TEST(EstimateRegion, SteepTopLines) {
    struct steep_case {
        double slope;
        bool moves_left_border;
    };
    for (const steep_case sc : {steep_case{-2.0, true}, steep_case{2.0, false}}) {
        untilt_state st;
        call_record c = around_centre();
        const double intercept = sc.slope < 0 ? 1400.0 : -600.0;
        add_line(c, SIDE_TOP, intercept, sc.slope);
        const int32_t d = line_distance(0, {intercept, sc.slope}, 500, 600);
        const slant_info got = run_region_stages(st, c);
        EXPECT_EQ(got.slant, std::atan2(sc.slope, 1.0));
        EXPECT_EQ(got.y, 0);
        EXPECT_EQ(got.height, IMAGE_H);
        if (sc.moves_left_border) {
            EXPECT_EQ(got.x, 500 - d);
            EXPECT_EQ(got.width,
                      std::min(IMAGE_W + d - 500, IMAGE_W));  // no -1, unlike a left line
        } else {
            EXPECT_EQ(got.x, 0);
            EXPECT_EQ(got.width, std::min(IMAGE_W, d + 500 + 1));
        }
    }
}

// Lines outside the winning group shape the region when they agree within
// five degrees (strictly), and are dropped from the angle either way.
TEST(EstimateRegion, LinesOutsideTheWinningGroup) {
    struct outside_case {
        const char* name;
        double right_slope;  // the right line, alone against a top+bottom pair
        bool shapes;
    };
    const double three_degrees = -std::tan(3 * ONE_DEGREE);
    const outside_case cases[] = {
        {"three degrees off: shapes the region", three_degrees, true},
        {"ten degrees off: ignored", -std::tan(10 * ONE_DEGREE), false},
    };
    for (const outside_case& oc : cases) {
        untilt_state st;
        call_record c = around_centre();
        add_line(c, SIDE_TOP, 100, 0, 5);
        add_line(c, SIDE_BOTTOM, 1150, 0, 5);
        add_line(c, SIDE_RIGHT, 900, oc.right_slope, 40);
        const slant_info got = run_region_stages(st, c);
        EXPECT_EQ(got.slant, 0.0) << oc.name;
        EXPECT_EQ(c.lines[SIDE_RIGHT].found, 0) << oc.name;
        const int32_t d = line_distance(0, {900, oc.right_slope}, 600, 500);
        EXPECT_EQ(got.width, oc.shapes ? d + 500 : IMAGE_W) << oc.name;
    }
}

TEST(EstimateRegion, SteepTopOutsideTheGroupIsDroppedUnused) {
    untilt_state st;
    call_record c = around_centre();
    add_line(c, SIDE_TOP, 1400, -2.0, 5);
    add_line(c, SIDE_LEFT, 50, 0, 5);
    add_line(c, SIDE_RIGHT, 980, 0, 5);
    const slant_info got = run_region_stages(st, c);
    EXPECT_EQ(c.lines[SIDE_TOP].found, 0);
    EXPECT_EQ(got.x, 50);
    EXPECT_EQ(got.width, 930);
}

}  // namespace
}  // namespace untilt
