// The page measured by its content: the direction of its text lines, rules
// and table lines, found by projecting its ink onto the normal of candidate
// directions and keeping the direction whose profile is sharpest.
//
// Plain functions over plain records; no static state. The scratch record
// holds every buffer a measurement needs, so a caller that measures many
// pages (one scratch per thread) allocates only while pages grow.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/page_view.h"

namespace untilt::page {

// Clarity from which a page's lines stand out clearly. On the drawn A4
// pages (150 to 300 dpi, every format, turned up to 44.5 degrees either
// way), pages without lines stay below 3.5 (photos, with straight edges of
// their own, 3.4; a drawing hatched in many directions 2.6; blank paper 2.0;
// scribbles 1.8) and text pages above 34 (two columns; a title and two
// lines 36): 6 sits well clear of both.
inline constexpr double clear_lines_min_clarity = 6;

// Half spread up to which a page holds one text angle. Straight drawn pages
// of every kind stay within 0.06 degrees. Lines bent over the width of a
// 300-dpi page spread the halves by 0.07 degrees a pixel of sag, while the
// whole page's angle stays within 0.01 degree of the truth up to a sag of
// 8 px (0.7 mm, a spread of 0.56): such a page still has one angle to be
// turned by, as paper that is not quite flat on the glass does. Past that
// the lines are curved and the page's angle drifts (12 px: 0.85, 20 px:
// 1.4 degrees of spread).
inline constexpr double one_angle_max_half_spread_deg = 0.6;

struct content_options {
    double max_angle_deg = 45;  // the sweep covers +-this; at most 45
    bool dark_paper = false;    // light ink on dark paper
};

// Angles in degrees, positive when a line descends to the right (y down),
// the sign the core library gives its slant.
struct content_result {
    bool found = false;    // lines were found and measured
    double angle_deg = 0;  // the page's line direction
    // The peak score against the median over the coarse sweep, which
    // covers +-15 degrees about level (+-10 at least, as far as a narrower
    // search reaches) or, for a wider search, about the multiple of 15
    // degrees nearest the peak, within the search; 0 without ink.
    double clarity = 0;
    double half_spread_deg = 0;  // the largest difference between halves' angles
    // Angles of the left, right, top and bottom halves (across and along
    // the page's lines, about its middle), each measured within 1 degree of
    // angle_deg; NaN where a half holds under a tenth of the ink.
    double halves_deg[4] = {0, 0, 0, 0};
    double work_dpi = 0;  // the resolution measured at
};

struct content_scratch {
    std::vector<float> work;            // the reduced page, then its ink weights
    std::vector<uint8_t> bytes;         // masks
    std::vector<int32_t> labels;        // the frame fill's stack, then each column's strip
    std::vector<uint16_t> short_sums;   // one row of box sums, boxes up to 16 x 16
    std::vector<uint32_t> sums;         // and larger
    std::vector<float> paper, row;      // local paper levels
    std::vector<float> xs, ys, ws;      // ink points and their weights
    std::vector<uint8_t> quarter;       // each point's quarter of the page
    std::vector<float> sorted_points;   // the points by quarter: x, y, w
    std::vector<float> strips, places;  // the coarse level's column strips
    std::vector<float> rough, centres;  // the rough level's strips, their places
    std::vector<int32_t> extents;       // each strip's rows of ink
    std::vector<double> profile;        // projections
    std::vector<float> fprofile;
    std::vector<double> scores, sorted, half_scores;
};

// Measures `page`. Returns false, with `out.found` false, for an empty or
// malformed view, or when the scratch record's buffers cannot grow (no
// exception leaves it); a page without lines gives found = true with a low
// clarity, and the caller decides.
bool measure_content(const page_view& page, const content_options& options,
                     content_scratch& scratch, content_result& out);

}  // namespace untilt::page
