// The four border scans and the last-column probe, in one variant per pixel
// format and polarity.
//
// Each scan samples every 32nd line when `fine` is nonzero and every 128th
// otherwise, writes one edge_point per sampled line from `out` on, and
// returns how many it wrote. Depth -1 means no paper on that line.
#pragma once

#include "state/types.h"

namespace untilt {

// Top border: columns 0, step, ... (whatever view.x holds); depth is the
// first row of a paper pair. Never changes the view.
using scan_top_fn = int32_t (*)(untilt_state&, const image_view&, edge_point* out, int fine);

// The last column x + width - 1, which the top scan rarely samples.
using probe_fn = edge_point (*)(untilt_state&, const image_view&);

// Left border, rightward from column `start`; rows 0, step, ... < height.
// Depth 0 when paper covers `start` itself. In normal polarity narrows the
// view's rows to the stretch that met paper. Returns -1 for a view of 128
// rows or fewer.
using scan_left_fn = int32_t (*)(untilt_state&, image_view&, edge_point* out, int32_t start,
                                 int fine);

// Right border, leftward from column `start`; rows y, y + step, ...
// Depth -1 also when paper covers `start`. Returns -1 when y + height <= 128.
using scan_right_fn = int32_t (*)(untilt_state&, const image_view&, edge_point* out,
                                  int32_t start, int fine);

// Bottom border, upward from row y + height - 1; depth is the row itself.
using scan_bottom_fn = int32_t (*)(untilt_state&, const image_view&, edge_point* out, int fine);

struct border_scans {
    scan_top_fn scan_top;
    probe_fn probe_last_column;
    scan_left_fn scan_left;
    scan_right_fn scan_right;
    scan_bottom_fn scan_bottom;
};

// The scans for a format code and mode word, or null when that combination
// is refused (unknown format; dark paper with FMT_BILEVEL or FMT_RGB_PLANAR).
const border_scans* choose_scans(int32_t format, int32_t mode);

}  // namespace untilt
