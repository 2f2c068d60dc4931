// The page region, measured in the straightened frame from the distances of
// the working view's centre to the border lines.
#include <algorithm>
#include <cmath>

#include "estimate/stages.h"
#include "geometry/geometry.h"

namespace untilt {

namespace {

bool steep(const line_fit& fit) { return fit.slope > 1.0 || fit.slope < -1.0; }

// Applies one side's rule to the destination anchor and the region size.
// The top and left rules measure from the working view's half size, the
// right and bottom rules from the anchor as earlier rules left it, so the
// order top, left, right, bottom matters.
void apply_side_rule(const untilt_state& st, call_record& c, int side) {
    const line_fit fit = c.lines[side].fit;
    const anchor a = c.source_anchor;
    const bool across = side == SIDE_TOP || side == SIDE_BOTTOM;
    // Top and bottom lines give the row per column, the sides the column per row.
    const int32_t d =
        across ? line_distance(st.s_mode, fit, a.x, a.y) : line_distance(st.s_mode, fit, a.y, a.x);
    const int32_t w0 = c.work.width / 2;
    const int32_t h0 = c.work.height / 2;
    int32_t& w = c.dest.width;
    int32_t& h = c.dest.height;
    switch (side) {
        case SIDE_TOP:
            if (fit.slope < -1.0) {
                // A steep top line is the sheet's left border seen from above.
                c.dest_anchor.x = d;
                w = std::min(w + d - w0, c.width);
            } else if (fit.slope > 1.0) {
                w = std::min(w, d + c.dest_anchor.x + 1);
            } else {
                c.dest_anchor.y = d;
                h = std::min(h + d - h0, c.height);
            }
            break;
        case SIDE_LEFT:
            c.dest_anchor.x = d;
            w = std::min(w + d - w0 - 1, c.width);
            break;
        case SIDE_RIGHT: w = std::min(w, d + c.dest_anchor.x); break;
        case SIDE_BOTTOM: h = std::min(h, d + c.dest_anchor.y); break;
    }
}

}  // namespace

void place_outside_lines(untilt_state& st, call_record& c) {
    c.dest = c.work;
    c.dest.pixels = c.destination;
    c.dest.x = 0;
    c.dest.y = 0;
    c.source_anchor = {c.work.x + c.work.width / 2, c.work.y + c.work.height / 2};
    c.dest_anchor = {c.work.width / 2, c.work.height / 2};
    if (c.winner == 0) return;

    // Lines outside the winning group shape the region only when they are
    // gentle and agree with the consensus within five degrees; either way
    // they take no further part.
    for (int s = 0; s < SIDE_COUNT; ++s) {
        border_line& line = c.lines[s];
        if (!line.found || c.candidates[s].label == c.winner) continue;
        const double a = line_angle(static_cast<border_side>(s), line.fit);
        if (!steep(line.fit) && std::fabs(a - c.consensus) < FIVE_DEGREES)
            apply_side_rule(st, c, s);
        line.found = 0;
    }
}

void measure_region(untilt_state& st, call_record& c) {
    for (int s = 0; s < SIDE_COUNT; ++s)
        if (c.lines[s].found) apply_side_rule(st, c, s);
    st.s_info = {c.final_angle, c.source_anchor.x - c.dest_anchor.x,
                 c.source_anchor.y - c.dest_anchor.y, c.dest.width, c.dest.height};
}

void store_working_region(untilt_state& st, const call_record& c) {
    st.s_info = {SLANT_NONE, c.work.x, c.work.y, c.work.width, c.work.height};
}

}  // namespace untilt
