// The body of un_tilt, over an explicit module state.
#pragma once

#include "estimate/call.h"
#include "state/types.h"

namespace untilt {

// What a call decided on the way, for callers that want to judge how sure
// the angle is (the command-line tool's report). Filled only when asked for.
struct call_trace {
    border_line found[SIDE_COUNT];  // the lines detection fitted (steep sides already dropped)
    border_line kept[SIDE_COUNT];   // the lines that set the page region in the end
    angle_candidate candidates[SIDE_COUNT];  // the vote, after the winner was chosen
    int32_t winner;                          // winning group's label, 0 for none
    int32_t votes;                           // members of the winning group
    image_view work;                         // the working region as detection left it
    anchor source_anchor;                    // centre of the working region: the turn's fixed point
    anchor dest_anchor;  // where it lands in the output (distances to the page's left and top)
    int32_t dest_width;  // the output region the turn or the crop writes, at its corner
    int32_t dest_height;
    double final_angle;  // the angle the page is turned by
};

int32_t straighten(untilt_state& st, const uint8_t* source, uint8_t* destination, int32_t stride,
                   int32_t width, int32_t height, int32_t format, int32_t threshold,
                   call_trace* trace = nullptr);

}  // namespace untilt
