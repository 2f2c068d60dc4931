// Line fit and point-to-line distance.

#include <gtest/gtest.h>

#include <vector>

#include "geometry/geometry.h"

namespace untilt {
namespace {

// Checks fit_line and line_distance against hand-worked tables. A fit takes points of position and
// depth and yields a slope and an intercept. The distance tests build their line_fit values
// directly, so they do not depend on the fit. Each row runs under its own name, so a failure tells
// which row broke.
struct fit_case {
    const char* name;
    std::vector<edge_point> points;
    double intercept;
    double slope;
};

// Collinear runs whose line is exactly representable must come out exact:
// callers compare angles bit for bit.
TEST(GeometryFitLine, CollinearRunsFitExactly) {
    // The intercept is the depth at position 0, not at the first point: the falling run starts at
    // 50, and going back 1000 pixels at 1/32 adds 31.25, giving 81.25.
    const fit_case cases[] = {
        {"rising 1/32 from the origin", {{0, 10}, {32, 11}, {64, 12}}, 10.0, 1.0 / 32.0},
        {"falling, far from the origin", {{1000, 50}, {1032, 49}, {1064, 48}}, 81.25, -1.0 / 32.0},
        {"level", {{0, 7}, {128, 7}, {256, 7}, {384, 7}}, 7.0, 0.0},
        {"steep", {{0, 100}, {32, 164}, {64, 228}, {96, 292}}, 100.0, 2.0},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.name);
        const line_fit fit = fit_line(c.points.data(), static_cast<int32_t>(c.points.size()));
        EXPECT_EQ(fit.slope, c.slope);
        EXPECT_EQ(fit.intercept, c.intercept);
    }
}

// Scattered depths give the least-squares line, not a line through two of
// the points.
TEST(GeometryFitLine, ScatteredRunGivesLeastSquaresLine) {
    // The means are 48 and 11, so the slope is 64 / 5120 = 0.0125 and the intercept 11 - 48 *
    // 0.0125 = 10.4. Neither is exact in binary, hence the tolerant comparison.
    const edge_point points[] = {{0, 10}, {32, 12}, {64, 10}, {96, 12}};
    const line_fit fit = fit_line(points, 4);
    EXPECT_DOUBLE_EQ(fit.slope, 0.0125);
    EXPECT_DOUBLE_EQ(fit.intercept, 10.4);

    // Equal outer depths cancel the slope, leaving the mean depth.
    const edge_point symmetric[] = {{0, 10}, {32, 12}, {64, 10}};
    const line_fit level = fit_line(symmetric, 3);
    EXPECT_EQ(level.slope, 0.0);
    EXPECT_EQ(level.intercept, 32.0 / 3.0);
}

struct distance_case {
    const char* name;
    line_fit line;
    int32_t pos;
    int32_t depth;
    int32_t rounded;     // MODE_PAPER_FILL clear
    int32_t paper_fill;  // MODE_PAPER_FILL set
};

TEST(GeometryLineDistance, RoundsHalfUpOrTruncatesInsetByTwo) {
    // Distances are perpendicular and unsigned: slope 1 at position 10 lies 10 above depth 0, and
    // 10 / sqrt 2 = 7.07 gives 7, or 7 - 2 = 5 with paper fill.
    const distance_case cases[] = {
        {"point on the line", {10.0, 1.0 / 32.0}, 32, 11, 0, -2},
        {"level line, below", {10.0, 0.0}, 5, 13, 3, 1},
        {"level line, above", {10.0, 0.0}, 5, 7, 3, 1},
        {"exactly half, below", {10.5, 0.0}, 0, 13, 3, 0},
        {"exactly half, above", {10.5, 0.0}, 0, 8, 3, 0},
        {"half of a pixel", {10.5, 0.0}, 0, 10, 1, -2},
        {"just under half", {10.49, 0.0}, 0, 10, 0, -2},
        {"2.99 pixels", {12.99, 0.0}, 0, 10, 3, 0},
        {"one pixel", {11.0, 0.0}, 0, 10, 1, -1},
        {"slope 1: 10 / sqrt 2", {0.0, 1.0}, 10, 0, 7, 5},
        {"slope 1 with intercept: 20 / sqrt 2", {4.0, 1.0}, 16, 0, 14, 12},
    };
    for (const distance_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(line_distance(0, c.line, c.pos, c.depth), c.rounded);
        EXPECT_EQ(line_distance(MODE_PAPER_FILL, c.line, c.pos, c.depth), c.paper_fill);
    }
}

// Only MODE_PAPER_FILL changes the distance.
TEST(GeometryLineDistance, OtherModeBitsDoNotMatter) {
    // The distance is 2.5, where rounding gives 3 and paper fill 2 - 2 = 0.
    const line_fit line = {10.5, 0.0};
    const int32_t others = MODE_INTERPOLATE | MODE_NO_END_RUNS | MODE_CROP_ONLY | MODE_DARK_PAPER;
    EXPECT_EQ(line_distance(others, line, 0, 13), 3);
    EXPECT_EQ(line_distance(others | MODE_PAPER_FILL, line, 0, 13), 0);
}

}  // namespace
}  // namespace untilt
