// The steps of the content measurement, in the order measure_content runs
// them, and the record they share. Steps 1 to 5 (the page to ink points)
// are in content.cpp, steps 6 to 8 (the points to angles) in sweep.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

#include "content/content.h"

namespace untilt::page {

inline constexpr double deg = std::numbers::pi / 180;

// Columns a strip of a level of column strips holds, for a sweep up to
// +-span_deg about the level's own direction: few enough that a strip's own
// width blurs its shifted rows by at most half a pixel at the sweep's ends.
inline int32_t strip_columns(double span_deg) {
    return static_cast<int32_t>(std::clamp(std::floor(1.0 / std::tan(span_deg * deg)), 1.0, 64.0));
}

// The score of a profile: smoothed by a Gaussian of `sigma` bins, then the
// sum of squared differences of neighbouring bins, in one kernel. The
// orientation scores its profiles the same way.
struct sharpness {
    static constexpr int radius = 3;
    double k[2 * radius + 2];
    explicit sharpness(double sigma) {
        double g[2 * radius + 3] = {};
        double sum = 0;
        for (int j = -radius; j <= radius; ++j)
            sum += g[j + radius + 1] = std::exp(-0.5 * j * j / (sigma * sigma));
        for (double& x : g) x /= sum;
        for (int j = 0; j < 2 * radius + 2; ++j) k[j] = g[j + 1] - g[j];
    }
    // Bins [0, n), whose first and last `margin` are zero: the kernel's
    // reach past the profile's ends adds only zeros, so it is not summed.
    static constexpr int margin = radius + 2;
    double operator()(const double* p, int32_t n) const {
        double s = 0;
        for (int32_t i = margin; i + margin < n; ++i) {
            const double* q = p + i + radius + 1;
            double d = 0;
            for (int j = 0; j < 2 * radius + 2; ++j) d += k[j] * q[-j];
            s += d * d;
        }
        return s;
    }
};

// A plain grid of floats.
struct plane {
    float* v;
    int32_t w, h;
    float& at(int32_t x, int32_t y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// One measurement: its arguments, then what each step leaves for those
// after it. Buffers are the scratch record's.
struct measurement {
    const page_view& page;
    const content_options& options;
    content_scratch& sc;
    content_result& out;
    double max_angle = 0;  // the search covers +-this, degrees
    double span = 0;       // the coarse sweep covers +-this about its middle

    // Step 1: the work page, its gray values and then (from step 3 on) its
    // ink weights.
    double work_dpi = 0;
    plane g = {};
    size_t n = 0;  // its pixels
    // Step 2: the page's paper level; the mask of pixels left out (n bytes),
    // the map of solid 2 x 2 blocks and room to open it (n bytes each).
    float paper = 0;
    uint8_t* masked = nullptr;
    uint8_t* blocks = nullptr;
    uint8_t* tmp = nullptr;
    bool framed = false;  // dark was masked from the frame
    int32_t margin = 0;   // masks' growth past their dark, work pixels
    // Step 5: the coarse level's factor (work pixels a coarse pixel), its
    // strips' width (coarse columns), its size and its count of strips; the
    // ink points' count.
    int32_t cf = 0, strip = 0, cw = 0, ch = 0, strips = 0;
    size_t count = 0;
    // Step 6: the work level's profile length; the coarse sweep's best angle.
    int32_t work_bins = 0;
    double best_angle = 0;
    // Step 7: the page's angle.
    double angle = 0;
};

// Step 1: the page reduced to the work resolution, inverted for dark paper.
void reduce_page(measurement& m);
// Step 2: the page's paper level, and dark reached from the image's frame
// (backing, black margins) masked before it can set the local paper.
void mask_frame(measurement& m);
// Step 3: every pixel's ink weight against its local paper; the solid
// blocks marked, dark against the page's paper and heavy in ink.
void weigh_page_ink(measurement& m);
// Step 4: solid blobs (photos, bars, heavy fills) masked.
void mask_blobs(measurement& m);
// Step 5: the unmasked ink as points, and the coarse level's column strips.
void collect_ink_points(measurement& m);
// Step 6: the coarse sweep: the best angle and the clarity. Past +-span, a
// rough pass over the whole search first places the sweep's middle.
void sweep_coarse(measurement& m);
// Step 7: the angle refined on the points, at the work level.
void refine_angle(measurement& m);
// Step 8: the halves' angles around it, and their spread.
void measure_halves(measurement& m);

}  // namespace untilt::page
