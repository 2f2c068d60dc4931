// The four border scans and the last-column probe, in one variant per pixel
// format and polarity.
//
// Each scan samples every FINE_STEP-th line when `fine` is nonzero and
// every COARSE_STEP-th otherwise, writes one edge_point per sampled line
// from `out` on, and returns how many it wrote. Depth -1 means no paper on
// that line.
#pragma once

#include "state/types.h"

namespace untilt {

inline constexpr int32_t FINE_STEP = 32;
inline constexpr int32_t COARSE_STEP = 128;

// Top border: columns 0, step, ... (whatever view.x holds); depth is the
// first row of a paper pair. Never changes the view. The probe of the last
// column x + width - 1, which the top scan rarely samples, goes with it in
// the same search over the rows, landing at out[n].
using scan_top_fn = int32_t (*)(untilt_state&, const image_view&, edge_point* out, int fine);

// Left border, rightward from column `start`; rows 0, step, ... < height.
// Depth 0 when paper covers `start` itself. In normal polarity narrows the
// view's rows to the stretch that met paper. Returns -1 for a view of 128
// rows or fewer.
using scan_left_fn = int32_t (*)(untilt_state&, image_view&, edge_point* out, int32_t start,
                                 int fine);

// Right border, leftward from column `start`; rows y, y + step, ...
// Depth -1 also when paper covers `start`. Returns -1 when y + height <= 128.
using scan_right_fn = int32_t (*)(untilt_state&, const image_view&, edge_point* out, int32_t start,
                                  int fine);

// What a top scan proved: top column k, at k * step, has no paper pair in
// rows 0 to last_pair_row when bit k is set.
struct empty_columns {
    uint64_t bits[PROFILE_CAPACITY / 64];
    int32_t count;  // top columns recorded
    int32_t step;
    int32_t last_pair_row;

    bool empty(int32_t column) const {
        if (column % step != 0) return false;
        const int32_t k = column / step;
        return k < count && ((bits[k / 64] >> (k % 64)) & 1);
    }
};

// The columns of a top scan of `v` (out[0..n), sampled as `fine` says)
// that met no paper.
void record_empty_columns(empty_columns& known, const image_view& v, const edge_point* out,
                          int32_t n, int fine);

// Bottom border, upward from row y + height - 1; depth is the row itself.
// With `known` from a top scan of the same image it reads only the rows
// that scan left unsearched in the columns it found empty; null: all rows.
using scan_bottom_fn = int32_t (*)(untilt_state&, const image_view&, edge_point* out, int fine,
                                   const empty_columns* known);

struct border_scans {
    scan_top_fn scan_top_and_probe;
    scan_left_fn scan_left;
    scan_right_fn scan_right;
    scan_bottom_fn scan_bottom;
};

// The scans for a format code and mode word, or null when that combination
// is refused (unknown format; dark paper with FMT_BILEVEL or FMT_RGB_PLANAR).
const border_scans* choose_scans(int32_t format, int32_t mode);

// The top scan alone and the probe alone, for a format and mode that
// choose_scans takes: together they give the points and tone totals of
// scan_top_and_probe. The driver never needs them apart; the tests check
// each.
int32_t scan_top(int32_t format, int32_t mode, untilt_state& st, const image_view& v,
                 edge_point* out, int fine);
edge_point probe_last_column(int32_t format, int32_t mode, untilt_state& st, const image_view& v);

}  // namespace untilt
