// The border scans, each written once over the paper traits of paper.h.
#include "scan/scans.h"

#include "scan/paper.h"

namespace untilt {

namespace {

// Rows a column search asks for ahead of the row it tests.
constexpr int32_t SEARCH_AHEAD = 8;
// Views this short give the left and right scans nothing to go on.
constexpr int32_t MIN_SIDE_ROWS = 128;

int32_t sampling_step(int fine) { return fine ? FINE_STEP : COARSE_STEP; }

// Searches the columns out[pending[0..count)] together, one row at a time,
// from `first_row` toward `last_row` (inclusive) in steps of `dir`: each
// column's depth becomes the first row where its pair is paper, the pair
// being the pixel and the next one in the search's direction (1-bit) or the
// one to its right (bytes). The tone is sampled at the next pixel in that
// direction. `pending` is used up.
//  1. A row at a time reads memory in order, where a column at a time
//     jumps a stride per test; the depths are the same, and the tone
//     totals are sums, so the order of the samples does not matter.
//  2. Each column still reads one byte per row (per plane), a stride apart,
//     which the processor's own prefetching does not follow when columns
//     interleave: the pixels SEARCH_AHEAD rows on are asked for in advance,
//     so that many reads are in flight (on images larger than the cache
//     this halves the time).
//  3. The columns' places in a row are worked out once, so that each test
//     is a load or two from the row's start.
template <class Paper>
void search_columns(untilt_state& st, const image_view& view, edge_point* out,
                    int32_t* __restrict pending, int32_t count, int32_t first_row, int32_t last_row,
                    int32_t dir) {
    // A copy the stores below cannot touch, so its fields stay in registers.
    const image_view v = view;
    const int32_t threshold = st.s_threshold;
    // Each pending column's place in a row, kept in step with `pending`.
    int32_t place[PROFILE_CAPACITY];
    for (int32_t k = 0; k < count; ++k) place[k] = Paper::column_place(out[pending[k]].pos);
    int32_t left = count;
    for (int32_t row = first_row; left > 0 && (row - last_row) * dir <= 0; row += dir) {
        const int32_t ahead = row + SEARCH_AHEAD * dir;
        const bool fetch = (ahead - last_row) * dir <= 0;
        const uint8_t* at = Paper::row_pointer(v, row);
        const uint8_t* ahead_at = Paper::row_pointer(v, fetch ? ahead : row);
        for (int32_t k = 0; k < left;) {
            if (fetch) Paper::fetch_at(v, ahead_at, place[k]);
            if (!Paper::pair_at(threshold, v, at, place[k], dir)) {
                ++k;
                continue;
            }
            edge_point& p = out[pending[k]];
            Paper::sample(st, v, p.pos, row + dir);
            p.depth = row;
            --left;
            pending[k] = pending[left];
            place[k] = place[left];
        }
    }
}

// The sampled columns of the top scan, out[0..n), not yet searched.
template <class Paper>
int32_t top_columns(const image_view& v, edge_point* out, int fine) {
    const int32_t step = sampling_step(fine);
    const int32_t bound = v.x + v.width - (Paper::pair_along_column ? 0 : 1);
    int32_t n = 0;
    for (int32_t i = 0; i < bound; i += step) out[n++] = {i, -1};
    return n;
}

// The column the probe of the last column L searches: the byte formats'
// pair is (L - 1, L), so a view one pixel wide has none (-1).
template <class Paper>
int32_t probe_column(const image_view& v) {
    const int32_t last = v.x + v.width - 1;
    if (Paper::pair_along_column) return last;
    return last < 1 ? -1 : last - 1;
}

// Top border: columns 0, step, ... left of the bound; the byte formats'
// pair needs the column to the right, so their bound is one column less.
// Rows 0 to height - 2 are pair rows.
template <class Paper>
int32_t top_scan(untilt_state& st, const image_view& v, edge_point* out, int fine) {
    const int32_t n = top_columns<Paper>(v, out, fine);
    int32_t pending[PROFILE_CAPACITY];
    for (int32_t k = 0; k < n; ++k) pending[k] = k;
    search_columns<Paper>(st, v, out, pending, n, 0, v.height - 2, +1);
    return n;
}

// The last column L, searched like a top column.
template <class Paper>
edge_point last_column_probe(untilt_state& st, const image_view& v) {
    const int32_t last = v.x + v.width - 1;
    edge_point column = {probe_column<Paper>(v), -1};
    if (column.pos < 0) return {last, -1};
    int32_t pending[1] = {0};
    search_columns<Paper>(st, v, &column, pending, 1, 0, v.height - 2, +1);
    return {last, column.depth};
}

// The top scan and the probe in one search: out[0..n) as top_scan gives
// them, out[n] as last_column_probe (so n must be below the profile's
// capacity). The probe's column shares the rows the top reads anyway, so it
// costs little more than one column.
template <class Paper>
int32_t scan_top_and_probe(untilt_state& st, const image_view& v, edge_point* out, int fine) {
    const int32_t n = top_columns<Paper>(v, out, fine);
    const int32_t probed = probe_column<Paper>(v);
    int32_t pending[PROFILE_CAPACITY];
    for (int32_t k = 0; k < n; ++k) pending[k] = k;
    int32_t count = n;
    out[n] = {probed, -1};
    if (probed >= 0) pending[count++] = n;
    search_columns<Paper>(st, v, out, pending, count, 0, v.height - 2, +1);
    out[n].pos = v.x + v.width - 1;
    return n;
}

// Left border. Besides the profile it narrows the view's rows (normal
// polarity): the view starts at the last empty sampled row before the first
// row with paper, and ends before a run of empty rows that reaches the last
// sampled row.
template <class Paper>
int32_t scan_left(untilt_state& st, image_view& v, edge_point* out, int32_t start, int fine) {
    if (v.height <= MIN_SIDE_ROWS) return -1;
    const int32_t step = sampling_step(fine);
    bool seen_paper = false;
    bool previous_had_paper = false;
    int32_t top_mark = 0;
    int32_t bottom_mark = v.height;
    int32_t n = 0;
    for (int32_t r = 0; r < v.height; r += step) {
        const int32_t i = Paper::find_left(st, v, r, start);
        if (i >= 0) {
            Paper::sample(st, v, i + 1, r);
            // Paper already at the start column gives no border position.
            out[n++] = {r, i == start ? 0 : i};
            previous_had_paper = true;
            seen_paper = true;
        } else {
            out[n++] = {r, -1};
            if (previous_had_paper) bottom_mark = r;
            if (!seen_paper) top_mark = r;
            previous_had_paper = false;
        }
    }
    if constexpr (Paper::narrows_rows) {
        if (top_mark != 0) {
            v.y = top_mark;
            v.height -= top_mark;
        }
        if (out[n - 1].depth == -1) v.height = bottom_mark - top_mark;
    }
    return n;
}

// Right border, from the start column leftward; paper already at the start
// column gives no border position (-1).
template <class Paper>
int32_t scan_right(untilt_state& st, const image_view& v, edge_point* out, int32_t start,
                   int fine) {
    // The test is on the view's end row, not its height.
    if (v.y + v.height <= MIN_SIDE_ROWS) return -1;
    const int32_t step = sampling_step(fine);
    int32_t n = 0;
    for (int32_t r = v.y; r < v.y + v.height; r += step) {
        const int32_t i = Paper::find_right(st, v, r, start);
        if (i >= 0) Paper::sample(st, v, i - 1, r);
        out[n++] = {r, (i >= 0 && i != start) ? i : -1};
    }
    return n;
}

// Bottom border: columns from the view's first column (1-bit: rounded down
// to a byte) upward from the view's last row; depth is the row itself.
// Columns the top scan of the same image found empty need only the rows
// it did not search (`known` may be null).
template <class Paper>
int32_t scan_bottom(untilt_state& st, const image_view& v, edge_point* out, int fine,
                    const empty_columns* known) {
    const int32_t step = sampling_step(fine);
    const int32_t last_row = v.y + v.height - 1;
    int32_t first = v.x < 0 ? 0 : v.x;
    if constexpr (Paper::pair_along_column) first &= ~7;
    const int32_t bound = v.x + v.width - (Paper::pair_along_column ? 0 : 1);
    // The bottom's pair in row r is the top's in row r (bytes) or r - 1 (1-bit).
    const int32_t unknown_from =
        known ? known->last_pair_row + (Paper::pair_along_column ? 2 : 1) : 0;
    int32_t pending[PROFILE_CAPACITY];
    // Columns to search over every row fill `pending` from the front, those
    // the top found empty from the back.
    int32_t searched = 0;
    int32_t shortened = PROFILE_CAPACITY;
    int32_t n = 0;
    for (int32_t i = first; i < bound; i += step) {
        out[n] = {i, -1};
        if (known && known->empty(i))
            pending[--shortened] = n;
        else
            pending[searched++] = n;
        ++n;
    }
    // Row 0 is never a pair row.
    search_columns<Paper>(st, v, out, pending, searched, last_row, 1, -1);
    search_columns<Paper>(st, v, out, pending + shortened, PROFILE_CAPACITY - shortened, last_row,
                          unknown_from > 1 ? unknown_from : 1, -1);
    return n;
}

template <class Paper>
constexpr border_scans scans_over = {scan_top_and_probe<Paper>, scan_left<Paper>, scan_right<Paper>,
                                     scan_bottom<Paper>};

// fn(Paper{}) with the paper traits of a format code and mode word, or
// `refused` for a combination the scans refuse.
template <class Result, class Fn>
Result with_paper(int32_t format, int32_t mode, Result refused, Fn&& fn) {
    if (mode & MODE_DARK_PAPER) {
        switch (format) {
            case FMT_GRAY8: return fn(gray_dark_paper{});
            case FMT_RGB24: return fn(rgb_dark_paper{});
            default: return refused;
        }
    }
    switch (format) {
        case FMT_BILEVEL: return fn(bilevel_paper{});
        case FMT_GRAY8: return fn(gray_paper{});
        case FMT_RGB24: return fn(rgb_paper{});
        case FMT_RGB_PLANAR: return fn(planar_paper{});
        default: return refused;
    }
}

}  // namespace

void record_empty_columns(empty_columns& known, const image_view& v, const edge_point* out,
                          int32_t n, int fine) {
    for (uint64_t& word : known.bits) word = 0;
    known.count = n < PROFILE_CAPACITY ? n : PROFILE_CAPACITY;
    known.step = sampling_step(fine);
    known.last_pair_row = v.height - 2;  // as top_scan searches
    for (int32_t k = 0; k < known.count; ++k)
        if (out[k].depth < 0) known.bits[k / 64] |= uint64_t{1} << (k % 64);
}

const border_scans* choose_scans(int32_t format, int32_t mode) {
    return with_paper(format, mode, static_cast<const border_scans*>(nullptr),
                      [](auto paper) { return &scans_over<decltype(paper)>; });
}

int32_t scan_top(int32_t format, int32_t mode, untilt_state& st, const image_view& v,
                 edge_point* out, int fine) {
    return with_paper(format, mode, int32_t{-1},
                      [&](auto paper) { return top_scan<decltype(paper)>(st, v, out, fine); });
}

edge_point probe_last_column(int32_t format, int32_t mode, untilt_state& st, const image_view& v) {
    return with_paper(format, mode, edge_point{-1, -1},
                      [&](auto paper) { return last_column_probe<decltype(paper)>(st, v); });
}

}  // namespace untilt
