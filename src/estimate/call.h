// The local record of one un_tilt call, shared by its stages: detection,
// the angle vote, the page region and the output.
#pragma once

#include "scan/scans.h"
#include "state/types.h"

namespace untilt {

enum border_side { SIDE_TOP = 0, SIDE_LEFT = 1, SIDE_RIGHT = 2, SIDE_BOTTOM = 3, SIDE_COUNT = 4 };

// Radians.
inline constexpr double ONE_DEGREE = 0.017453292519943295;
inline constexpr double FIVE_DEGREES = 0.08726646259971647;

// At most one straight line per side of the sheet.
struct border_line {
    int found;
    line_fit fit;
    int32_t run_length;  // profile entries the line was fitted to
};

// One side's line in the angle vote.
struct angle_candidate {
    int32_t label;   // the group: its representative's side number (1 to 4); 0 for none or cast out
    int32_t weight;  // the line's run length
    int32_t votes;   // members of the group, on the candidate that opened it; else 0
    double angle;
};

struct call_record {
    // The arguments of un_tilt.
    const uint8_t* source;
    uint8_t* destination;
    int32_t stride;
    int32_t width;
    int32_t height;
    int32_t format;
    const border_scans* scans;

    int32_t row_bytes;   // one image row in the buffer (three plane rows for planar)
    image_view work;     // the working view, narrowed by detection
    image_view dest;     // the destination view; its size becomes the page region's
    int top_fine;        // top sampled every 32 columns (else 128)
    int side_fine;       // sides sampled every 32 lines (else 128)
    edge_point probe;    // the last column of the top
    edge_point start;    // where the left scan starts
    int32_t end_height;  // from the top profile's ends, -1 for none
    int32_t lead;
    int32_t trail;
    border_line lines[SIDE_COUNT];

    angle_candidate candidates[SIDE_COUNT];
    int32_t winner;    // winning group's label (its representative's side number), 0 for none
    double consensus;  // the winning group's angle
    double final_angle;
    anchor source_anchor;  // centre of the working view
    anchor dest_anchor;    // where the source anchor lands in the output
};

// Bytes of one row's pixels in a format (one plane row for planar): the
// least a stride holds.
int64_t pixel_row_bytes(int32_t format, int64_t width);

// Angle of a side's line, positive when the sheet's top border descends to
// the right. Top and bottom lines give the row per column, left and right
// lines the column per row, hence the opposite signs.
double line_angle(border_side side, line_fit fit);

}  // namespace untilt
