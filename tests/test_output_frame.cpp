// The rotation frame: quadrant degree, Q15 sine and cosine, the carry to whole
// pixels, source positions, the rotated box, the destination window and spans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "output/frame.h"

namespace untilt {
namespace {

constexpr double PI = 3.14159265358979323846;

double degrees(double d) { return d * PI / 180.0; }

image_view region(int32_t x, int32_t y, int32_t width, int32_t height) {
    return {nullptr, 0, 0, x, y, width, height};
}

TEST(Frame, QuadrantDegree) {
    struct row {
        double angle;
        int32_t q;
    };
    const row rows[] = {
        {0.0, 0},
        {degrees(-0.5), 0},  // truncation toward zero: -0.5 degrees is 0
        {degrees(-0.999), 0},
        {degrees(-1.5), 359},
        {degrees(0.5), 0},
        {degrees(1.5), 1},
        {7.0, 41},  // 401.07 degrees
        {-7.0, 319},
        {PI / 2, 90},
        {PI, 180},
        {3 * PI / 2, 270},
        {degrees(69.5), 69},
        {degrees(111.5), 111},
        {degrees(-90.5), 270},
        {degrees(359.5), 359},
        {degrees(720.5), 0},
        {1e12, 322},  // 57295779513082 degrees: beyond 32 bits, still reduced
    };
    for (const auto& r : rows) EXPECT_EQ(quadrant_degree(r.angle), r.q) << "angle " << r.angle;
}

TEST(Frame, Q15SineAndCosine) {
    struct row {
        double angle;
        int32_t S;
        int32_t C;
    };
    const row rows[] = {
        {0.0, 0, 32768},
        {PI / 2, -32768, 0},
        {PI, 0, -32768},
        {degrees(1), -571, 32763},  // truncated toward zero
        {degrees(-0.5), 285, 32766},
        {1e-5, 0, 32767},  // cos just below 1 truncates to 32767
        {3 * PI / 2, 32768, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(q15_sine(r.angle), r.S) << "angle " << r.angle;
        EXPECT_EQ(q15_cosine(r.angle), r.C) << "angle " << r.angle;
    }
}

TEST(Frame, CarryTruncatesTowardZero) {
    struct row {
        int64_t n;
        int64_t carried;
    };
    const row rows[] = {
        {0, 0},
        {16383, 0},  // 32767 / 32768
        {16384, 1},  // exactly one
        {-16384, 0},
        {-20000, 0},   // -3616 / 32768 is 0, not -1
        {-49151, 0},   // -32767 / 32768
        {-49152, -1},  // -32768 / 32768
        {-65536, -1},  // -1.5 truncates to -1
        {65536, 2},    // 2.5 truncates to 2
        {int64_t{1} << 40, (int64_t{1} << 25)},
    };
    for (const auto& r : rows) EXPECT_EQ(carry_q15(r.n), r.carried) << "n " << r.n;
}

TEST(Frame, SourcePositionFormula) {
    const image_view src = region(0, 0, 10, 10);
    const image_view dst = region(0, 0, 100, 100);
    // Zero angle, equal anchors: each pixel's own position plus half a pixel.
    rotation_frame f = make_frame(src, dst, {4, 5}, {4, 5}, 0.0);
    source_point p = source_at(f, 7, 2);
    EXPECT_EQ(p.U, 7 * 32768 + 16384);
    EXPECT_EQ(p.V, 2 * 32768 + 16384);
    // Quarter turn, A = (4, 5), B = (20, 20): (23, 18) takes (6, 8).
    f = make_frame(src, dst, {4, 5}, {20, 20}, PI / 2);
    p = source_at(f, 23, 18);
    EXPECT_EQ(split_point(p).u, 6);
    EXPECT_EQ(split_point(p).v, 8);
    // Half a turn: (X, Y) takes (A.x - (X - B.x), A.y - (Y - B.y)).
    f = make_frame(src, dst, {4, 5}, {20, 20}, PI);
    p = source_at(f, 22, 17);
    EXPECT_EQ(split_point(p).u, 2);
    EXPECT_EQ(split_point(p).v, 8);
}

TEST(Frame, SplitPointFloorsNegativePositions) {
    const source_pixel s = split_point({-1, -32768 - 5});
    EXPECT_EQ(s.u, -1);
    EXPECT_EQ(s.fx, 32767);
    EXPECT_EQ(s.v, -2);
    EXPECT_EQ(s.fy, 32763);
}

TEST(Frame, SourcePositionIsExactBeyond32Bits) {
    // Anchors far apart and a side beyond 65536 pixels: the sums leave the
    // 32-bit range and must still follow the formula exactly.
    const image_view src = region(0, 0, 100000, 3);
    const image_view dst = region(0, 0, 100000, 3);
    const double angle = 0.0123;
    const anchor a{90000, 1};
    const anchor b{-70000, -2};
    const rotation_frame f = make_frame(src, dst, a, b, angle);
    const int64_t S = static_cast<int32_t>(32768.0 * std::sin(-angle));
    const int64_t C = static_cast<int32_t>(32768.0 * std::cos(-angle));
    for (int64_t X : {0, 1, 5000, 99999}) {
        for (int64_t Y : {0, 2}) {
            const source_point p = source_at(f, X, Y);
            EXPECT_EQ(p.U, 32768 * int64_t{a.x} + 16384 + (X - b.x) * C + (Y - b.y) * S);
            EXPECT_EQ(p.V, 32768 * int64_t{a.y} + 16384 + (Y - b.y) * C - (X - b.x) * S);
        }
    }
}

TEST(Frame, BoxAndWindowAtZeroAngle) {
    // Source window columns 2..11, rows 3..7; A = (4, 5): L = -2, R = 7,
    // T = -2, D = 2. A carried offset of -2 pixels is (-65536 + 16384) / 32768,
    // which truncates to -1.
    const rotation_frame f =
        make_frame(region(2, 3, 10, 5), region(0, 0, 100, 100), {4, 5}, {20, 20}, 0.0);
    EXPECT_EQ(f.q, 0);
    EXPECT_EQ(f.x_min, 19);
    EXPECT_EQ(f.x_max, 27);
    EXPECT_EQ(f.y_min, 19);
    EXPECT_EQ(f.y_max, 22);
    EXPECT_EQ(f.x_lo, 0);   // 19 - 32 clipped to the view
    EXPECT_EQ(f.x_hi, 59);  // 27 + 32
    EXPECT_EQ(f.y_lo, 0);
    EXPECT_EQ(f.y_hi, 54);
}

TEST(Frame, BoxCornersPerQuadrant) {
    // Same source window and anchors; each quarter turn takes its own corners.
    const image_view src = region(2, 3, 10, 5);
    const image_view dst = region(-1000, -1000, 3000, 3000);
    struct row {
        double angle;
        int64_t x_min, x_max, y_min, y_max;
    };
    const row rows[] = {
        // Quarter turn (S = -32768, C = 0): column = B.x + r(dy * 32768),
        // row = B.y + r(-dx * 32768). Leftmost (R, T), rightmost (L, D),
        // top (R, D), bottom (L, T).
        {PI / 2, 20 + -1, 20 + 2, 20 + -6, 20 + 2},
        // Half turn (S = 0, C = -32768): column = B.x + r(-dx * 32768),
        // row = B.y + r(-dy * 32768). Leftmost (R, D), rightmost (L, T),
        // top (L, D), bottom (R, T).
        {PI, 20 + -6, 20 + 2, 20 + -1, 20 + 2},
        // Three-quarter turn (S = 32768, C = 0): column = B.x + r(-dy * 32768),
        // row = B.y + r(dx * 32768). Leftmost (L, D), rightmost (R, T),
        // top (L, T), bottom (R, D).
        {3 * PI / 2, 20 + -1, 20 + 2, 20 + -1, 20 + 7},
        // Angles inside each quarter turn, where all four corners land apart.
        // Corners (L,T), (R,T), (L,D), (R,D) go to columns and rows:
        // 0.5 (q 28, S -15709, C 28756): 18 25 20 27 and 20 16 23 19.
        {0.5, 18, 27, 16, 23},
        // 2.0 (q 114, S -29795, C -13636): 20 16 23 20 and 23 15 21 14.
        {2.0, 16, 23, 14, 23},
        // 3.5 (q 200, S 11494, C -30685): 23 15 21 14 and 21 24 18 21.
        {3.5, 14, 23, 18, 24},
        // 5.0 (q 286, S 31422, C 9295): 21 24 19 20 and 19 26 20 27.
        {5.0, 19, 24, 19, 27},
    };
    for (const auto& r : rows) {
        const rotation_frame f = make_frame(src, dst, {4, 5}, {20, 20}, r.angle);
        EXPECT_EQ(f.x_min, r.x_min) << r.angle;
        EXPECT_EQ(f.x_max, r.x_max) << r.angle;
        EXPECT_EQ(f.y_min, r.y_min) << r.angle;
        EXPECT_EQ(f.y_max, r.y_max) << r.angle;
        EXPECT_EQ(f.x_lo, r.x_min - 32);
        EXPECT_EQ(f.x_hi, r.x_max + 32);
        EXPECT_EQ(f.y_lo, r.y_min - 32);
        EXPECT_EQ(f.y_hi, r.y_max + 32);
    }
}

TEST(Frame, WindowClipsToDestinationView) {
    const rotation_frame f =
        make_frame(region(0, 0, 50, 50), region(22, 30, 4, 6), {25, 25}, {25, 25}, 0.3);
    EXPECT_EQ(f.x_lo, 22);
    EXPECT_EQ(f.x_hi, 25);
    EXPECT_EQ(f.y_lo, 30);
    EXPECT_EQ(f.y_hi, 35);
}

TEST(Frame, EmptyOrNegativeDestinationViewGivesEmptyWindow) {
    const image_view src = region(0, 0, 20, 20);
    for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {-3, 10}, {10, -7}}) {
        const rotation_frame f = make_frame(src, region(5, 5, w, h), {10, 10}, {10, 10}, 0.1);
        EXPECT_TRUE(f.x_lo > f.x_hi || f.y_lo > f.y_hi) << w << " x " << h;
    }
}

TEST(Frame, NonFiniteAngleGivesEmptyWindow) {
    for (double angle :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const rotation_frame f =
            make_frame(region(0, 0, 8, 8), region(0, 0, 8, 8), {4, 4}, {4, 4}, angle);
        EXPECT_GT(f.x_lo, f.x_hi);
        EXPECT_GT(f.y_lo, f.y_hi);
    }
}

TEST(Frame, SpansAtZeroAngleAreTheCoveredSourceColumns) {
    const rotation_frame f =
        make_frame(region(2, 3, 10, 5), region(0, 0, 9, 100), {4, 5}, {4, 5}, 0.0);
    for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
        const span s = row_span(f, Y);
        if (Y >= 3 && Y <= 7) {
            EXPECT_EQ(s.first, 2);
            EXPECT_EQ(s.last, 8);  // the view ends at column 8
        } else {
            EXPECT_LT(s.last, s.first) << "row " << Y;
        }
    }
}

// For random frames, every row's and column's span is exactly the set of
// inside pixels of that line within the window, and it is one run.
TEST(Frame, SpansAreTheInsidePixelsOfEachLine) {
    std::mt19937 rng(11);
    auto pick = [&](int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
    };
    for (int trial = 0; trial < 400; ++trial) {
        const image_view src = region(pick(0, 5), pick(0, 5), pick(1, 30), pick(1, 30));
        const image_view dst = region(pick(0, 10), pick(0, 10), pick(1, 60), pick(1, 60));
        const anchor a{pick(-5, 40), pick(-5, 40)};
        const anchor b{pick(-30, 60), pick(-30, 60)};
        const double angle = (static_cast<double>(rng()) / rng.max() - 0.5) * 4 * PI;
        const rotation_frame f = make_frame(src, dst, a, b, angle);
        for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y) {
            std::vector<int64_t> inside;
            for (int64_t X = f.x_lo; X <= f.x_hi; ++X)
                if (is_inside(f, source_at(f, X, Y))) inside.push_back(X);
            const span s = row_span(f, Y);
            if (inside.empty()) {
                ASSERT_LT(s.last, s.first);
            } else {
                ASSERT_EQ(s.first, inside.front());
                ASSERT_EQ(s.last, inside.back());
                ASSERT_EQ(static_cast<int64_t>(inside.size()), s.last - s.first + 1);
            }
        }
        for (int64_t X = f.x_lo; X <= f.x_hi; ++X) {
            std::vector<int64_t> inside;
            for (int64_t Y = f.y_lo; Y <= f.y_hi; ++Y)
                if (is_inside(f, source_at(f, X, Y))) inside.push_back(Y);
            const span s = column_span(f, X);
            if (inside.empty()) {
                ASSERT_LT(s.last, s.first);
            } else {
                ASSERT_EQ(s.first, inside.front());
                ASSERT_EQ(s.last, inside.back());
                ASSERT_EQ(static_cast<int64_t>(inside.size()), s.last - s.first + 1);
            }
        }
    }
}

TEST(Frame, WalksVisitTheSamePixelsWithTheSamePositions) {
    const rotation_frame f =
        make_frame(region(1, 2, 13, 9), region(0, 0, 40, 40), {6, 6}, {20, 18}, degrees(83));
    std::vector<std::vector<int64_t>> by_rows, by_columns;
    walk_rows(f, [&](int64_t X, int64_t Y, source_point p) {
        const source_point q = source_at(f, X, Y);
        EXPECT_EQ(p.U, q.U);
        EXPECT_EQ(p.V, q.V);
        by_rows.push_back({X, Y, p.U, p.V});
    });
    walk_columns(f, [&](int64_t X, int64_t Y, source_point p) {
        by_columns.push_back({X, Y, p.U, p.V});
    });
    ASSERT_FALSE(by_rows.empty());
    std::sort(by_columns.begin(), by_columns.end(), [](const auto& l, const auto& r) {
        return l[1] != r[1] ? l[1] < r[1] : l[0] < r[0];
    });
    EXPECT_EQ(by_rows, by_columns);
}

}  // namespace
}  // namespace untilt
