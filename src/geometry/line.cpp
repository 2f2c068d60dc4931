// Least-squares border lines and whole-pixel distances from them.
//
// Callers compare results bit for bit, so every floating-point expression
// here is evaluated in the order it is written (the build forbids fused
// multiply-add).

#include <cmath>
#include <cstdint>

#include "geometry/geometry.h"

namespace untilt {

namespace {

// Pixels that MODE_PAPER_FILL moves each border inward.
constexpr int32_t PAPER_FILL_INSET = 2;

// First double at which a cast to int32 would no longer be defined.
constexpr double INT32_LIMIT = 2147483648.0;

// Truncates a non-negative distance toward zero.
//  1. Saturates at INT32_MAX (NaN included) where a plain cast would be
//     undefined; every distance inside an image is far below that.
int32_t truncate_distance(double dist) {
    if (!(dist < INT32_LIMIT)) return INT32_MAX;
    return static_cast<int32_t>(dist);
}

}  // namespace

// Least-squares line depth = intercept + slope * pos through `n` points.
//  1. The integer sums are kept in 64 bits: the same values as 32-bit sums
//     wherever those would not overflow, and no overflow anywhere.
//  2. Depths enter Sxy without their mean subtracted, and the intercept is
//     taken from the already rounded slope; both keep results bit-exact.
//  3. An empty run yields the zero line; a run whose positions are all
//     equal (vertical, not representable) yields a level line through the
//     mean depth. The straight-run finder never produces either.
line_fit fit_line(const edge_point* points, int32_t n) {
    if (n < 1) return line_fit{0.0, 0.0};

    int64_t pos_total = 0;
    int64_t depth_total = 0;
    for (int32_t k = 0; k < n; ++k) {
        pos_total += points[k].pos;
        depth_total += points[k].depth;
    }
    const double sum_pos = static_cast<double>(pos_total);
    const double sum_depth = static_cast<double>(depth_total);
    const double mean_pos = sum_pos / n;

    double sxx = 0.0;
    double sxy = 0.0;
    for (int32_t k = 0; k < n; ++k) {
        const double dp = static_cast<double>(points[k].pos) - mean_pos;
        sxx += dp * dp;
        sxy += static_cast<double>(points[k].depth) * dp;
    }
    if (sxx == 0.0) return line_fit{sum_depth / n, 0.0};

    const double slope = sxy / sxx;
    const double intercept = (sum_depth - sum_pos * slope) / n;
    return line_fit{intercept, slope};
}

// Distance of the point (pos, depth) from `line`, in whole pixels.
//  1. Rounded half up normally. With MODE_PAPER_FILL it is truncated and
//     reduced by 2, so the page region stays clear of the border itself;
//     that gives -2 or -1 for points closer than 2 pixels.
//  2. The numerator is formed as pos * slope - depth + intercept, in that
//     order, before its absolute value is taken.
int32_t line_distance(int32_t mode, line_fit line, int32_t pos, int32_t depth) {
    const double offset =
        static_cast<double>(pos) * line.slope - static_cast<double>(depth) + line.intercept;
    const double dist = std::fabs(offset) / std::sqrt(line.slope * line.slope + 1.0);

    if (mode & MODE_PAPER_FILL) return truncate_distance(dist) - PAPER_FILL_INSET;
    return truncate_distance(dist + 0.5);
}

}  // namespace untilt
