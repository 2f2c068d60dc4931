// The body of un_tilt: its stages in order.
#include "estimate/driver.h"

#include "estimate/stages.h"

namespace untilt {

namespace {

void record_detection(call_trace* trace, const call_record& c) {
    if (!trace) return;
    for (int s = 0; s < SIDE_COUNT; ++s) trace->found[s] = c.lines[s];
    trace->work = c.work;
}

void record_vote(call_trace* trace, const call_record& c) {
    if (!trace) return;
    trace->winner = c.winner;
    trace->votes = 0;
    for (int s = 0; s < SIDE_COUNT; ++s) {
        trace->candidates[s] = c.candidates[s];
        // The count stays on the candidate that opened the group, while winner names the group's
        // longest line, so the maximum is searched for. If a top run of 10 and a left run of 20
        // agree, winner is 2 but the 2 votes sit on candidate 0.
        if (c.candidates[s].votes > trace->votes) trace->votes = c.candidates[s].votes;
    }
    // Two disagreeing pairs would otherwise leave 2 here.
    if (c.winner == 0) trace->votes = 0;
}

void record_kept(call_trace* trace, const call_record& c) {
    if (!trace) return;
    for (int s = 0; s < SIDE_COUNT; ++s) trace->kept[s] = c.lines[s];
}

void record_region(call_trace* trace, const call_record& c) {
    if (!trace) return;
    trace->source_anchor = c.source_anchor;
    trace->dest_anchor = c.dest_anchor;
    trace->dest_width = c.dest.width;
    trace->dest_height = c.dest.height;
    trace->final_angle = c.final_angle;
}

}  // namespace

// Returns -1 for a refused call, 1 when the pixels go through unturned, 0 when border lines gave a
// page region.
int32_t straighten(untilt_state& st, const uint8_t* source, uint8_t* destination, int32_t stride,
                   int32_t width, int32_t height, int32_t format, int32_t threshold,
                   call_trace* trace) {
    if (trace) *trace = {};
    call_record c;
    if (begin_call(st, c, source, destination, stride, width, height, format, threshold) != 0)
        return -1;
    if (detect_borders(st, c) != 0) return 1;
    record_detection(trace, c);

    vote_angle(c);
    record_vote(trace, c);
    // Drops lines outside the winning group, so settle_angle weighs only that group; without a
    // winner it gets them all.
    place_outside_lines(st, c);
    settle_angle(c);
    record_kept(trace, c);
    if (!any_line(c)) {
        store_working_region(st, c);
        if (destination) {
            fill_output(st, c);
            copy_working_region(c);
        }
        return 1;
    }
    // Must precede crop_page, which takes its origin from the s_info stored here.
    measure_region(st, c);
    record_region(trace, c);
    // Measuring only: s_info then lacks the clamps crop_page would apply.
    if (!destination) return 0;
    // Both fill the background around what they write: the fill byte comes
    // from the paper tone that detection sampled, which nothing since changed.
    if (st.s_mode & MODE_CROP_ONLY)
        crop_page(st, c);
    else
        rotate_page(st, c);
    return 0;
}

}  // namespace untilt
