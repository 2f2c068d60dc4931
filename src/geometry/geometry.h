// Stateless computation on border profiles: line fit, distance, straight
// runs, and the analysis of the top profile's ends and the bottom's peak.
#pragma once

#include "state/types.h"

namespace untilt {

// Least-squares line through `n` points; the points' positions must not all
// be equal (n >= 3 from find_straight_run).
line_fit fit_line(const edge_point* points, int32_t n);

// Whole-pixel distance of (pos, depth) from `line`: rounded half up, or with
// MODE_PAPER_FILL in `mode` truncated and reduced by 2.
int32_t line_distance(int32_t mode, line_fit line, int32_t pos, int32_t depth);

// Finds a run of at least three usable samples (depth > 0) in
// profile[first..last] that lie on a straight line. Returns 1 and the run's
// ends, or 0. With last - first < 2 both ends are set to 0.
int32_t find_straight_run(int32_t first, int32_t last, const edge_point* profile,
                          int32_t* run_first, int32_t* run_last, int fine);

// Looks at the ends of the top profile (n scan samples, the probe at index
// n): empty or flat runs there. Returns the end height (-1, a depth, or a
// mean depth plus one) and always writes both indices (-1 for none).
int32_t analyse_top_ends(int32_t n, const edge_point* profile, int32_t* lead, int32_t* trail);

// Largest depth of the n samples (at least 0); unless MODE_CROP_ONLY is in
// `mode`, clears every sample that holds it.
int32_t bottom_peak(int32_t mode, edge_point* profile, int32_t n);

}  // namespace untilt
