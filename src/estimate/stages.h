// The stages of un_tilt, in the order the driver runs them. Each works on
// the call's local record; each can be run alone on a hand-made record.
#pragma once

#include "estimate/call.h"

namespace untilt {

// Stores the threshold, clears the paper totals and sets up the views and
// flags. Returns -1 for a refused call, else 0.
int32_t begin_call(untilt_state& st, call_record& c, const uint8_t* source, uint8_t* destination,
                   int32_t stride, int32_t width, int32_t height, int32_t format,
                   int32_t threshold);

// Scans the four borders and fits at most one line per side, narrowing the
// working view. Returns 1 when the top met no paper at all (the image was
// copied through and the result stored), else 0.
int32_t detect_borders(untilt_state& st, call_record& c);

// Stage one of the angle vote: lines within one degree of a group's opener
// vote together; sets the winning label and the consensus angle.
void vote_angle(call_record& c);

// Sets up the destination view and the anchors, then lets the lines outside
// the winning group that agree with the consensus shape the region; drops
// them all.
void place_outside_lines(untilt_state& st, call_record& c);

// Stage two of the angle vote: the longest remaining line sets the final
// angle; lines that disagree with it by more than five degrees are dropped.
void settle_angle(call_record& c);

// Whether any border line is left.
bool any_line(const call_record& c);

// The page region from the remaining lines, stored with the final angle.
void measure_region(untilt_state& st, call_record& c);

// No line survived: the working region is the result.
void store_working_region(untilt_state& st, const call_record& c);

// Output, only with a destination buffer. Every output byte ends up as if
// the whole buffer had been set to the background tone first (0, or with
// MODE_PAPER_FILL the mean paper tone: 255 for dark paper or none sampled)
// and the page written over it; the page paths write each byte once.

// Sets every byte of the destination to the background tone.
void fill_output(const untilt_state& st, const call_record& c);

// The working region, unrotated, at the destination's top-left corner, over
// a filled destination.
void copy_working_region(const call_record& c);

// The page region cut out unrotated, clamped to the image, with the
// background around it; the clamps are stored in the result too.
void crop_page(untilt_state& st, const call_record& c);

// The page region rotated back by the final angle (plane by plane for
// planar images), with the background around it.
void rotate_page(const untilt_state& st, const call_record& c);

}  // namespace untilt
