// Detection: the border scans in their order, the narrowing of the working
// view between them, and one fitted line per side.
#include <cstring>

#include "estimate/stages.h"
#include "geometry/geometry.h"
#include "state/numeric.h"

namespace untilt {

namespace {

constexpr int32_t FINE_TOP_MAX_WIDTH = 2048;
constexpr int32_t FINE_SIDE_MAX_HEIGHT = 1024;
constexpr int32_t END_ANALYSIS_SKIPPED_BY = MODE_NO_END_RUNS | MODE_CROP_ONLY | MODE_DARK_PAPER;

int64_t samples_along(int64_t length, int64_t step) { return (length + step - 1) / step; }

// Whether every scan of an image this size fits the profile: the top with
// its probe, the sides (every 32 rows up to a height of 1024, else as the
// top) and the bottom (sampled like the sides, over the width).
bool fits_profile(int32_t width, int32_t height) {
    const int64_t top_step = width <= FINE_TOP_MAX_WIDTH ? FINE_STEP : COARSE_STEP;
    const int64_t side_step = height <= FINE_SIDE_MAX_HEIGHT ? FINE_STEP : top_step;
    return samples_along(width, top_step) + 1 <= PROFILE_CAPACITY &&
           samples_along(height, side_step) <= PROFILE_CAPACITY &&
           samples_along(width, side_step) <= PROFILE_CAPACITY;
}

// Calls the arguments alone show to be bad: they would make the scans or the
// copies read or write outside the buffers. Preconditions the caller must
// meet anyway, refused here because the library lives in other people's
// processes.
bool sound_arguments(const uint8_t* source, int32_t stride, int32_t width, int32_t height,
                     int32_t format) {
    if (source == nullptr || width <= 0 || height <= 0) return false;
    if (stride < pixel_row_bytes(format, width)) return false;
    const int64_t planes = format == FMT_RGB_PLANAR ? 3 : 1;
    return planes * stride * height <= INT32_MAX;
}

// Fits the side's line to the straight run of profile[first..last], if any.
void fit_side(border_line& line, const edge_point* profile, int32_t first, int32_t last, int fine) {
    int32_t a = 0, b = 0;
    if (!find_straight_run(first, last, profile, &a, &b, fine)) return;
    line.run_length = b - a + 1;
    line.fit = fit_line(profile + a, line.run_length);
    line.found = 1;
}

bool top_met_paper(const edge_point* profile, int32_t n) {
    for (int32_t k = 0; k <= n; ++k)
        if (profile[k].depth >= 0) return true;
    return false;
}

}  // namespace

int64_t pixel_row_bytes(int32_t format, int64_t width) {
    switch (format) {
        case FMT_BILEVEL: return (width + 7) / 8;
        case FMT_RGB24: return 3 * width;
        default: return width;
    }
}

int32_t begin_call(untilt_state& st, call_record& c, const uint8_t* source, uint8_t* destination,
                   int32_t stride, int32_t width, int32_t height, int32_t format,
                   int32_t threshold) {
    st.s_threshold = threshold;
    st.s_paper_sum = 0;
    st.s_paper_count = 0;
    c = {};
    c.source = source;
    c.destination = destination;
    c.stride = stride;
    c.width = width;
    c.height = height;
    c.format = format;
    // The source is only read; the view type is shared with the destination.
    c.work = {const_cast<uint8_t*>(source), stride, height, 0, 0, width, height};
    c.dest = c.work;
    c.dest.pixels = destination;
    c.top_fine = width <= FINE_TOP_MAX_WIDTH ? 1 : 0;
    c.end_height = -1;
    c.lead = -1;
    c.trail = -1;
    c.scans = choose_scans(format, st.s_mode);
    if (c.scans == nullptr || !sound_arguments(source, stride, width, height, format) ||
        !fits_profile(width, height))
        return -1;
    c.row_bytes = format == FMT_RGB_PLANAR ? 3 * stride : stride;
    return 0;
}

int32_t detect_borders(untilt_state& st, call_record& c) {
    edge_point* profile = st.edge_profile;
    image_view& v = c.work;
    const border_scans& scans = *c.scans;

    const int32_t n = scans.scan_top_and_probe(st, v, profile, c.top_fine);
    c.probe = profile[n];
    // The bottom scan skips what this search proved empty.
    empty_columns top_empty;
    record_empty_columns(top_empty, v, profile, n, c.top_fine);

    if (!top_met_paper(profile, n)) {
        // No visible sheet: the image goes through unchanged.
        st.s_info = {SLANT_NONE, 0, 0, c.width, c.height};
        if (c.destination)
            std::memcpy(c.destination, c.source,
                        static_cast<size_t>(c.row_bytes) * static_cast<size_t>(c.height));
        return 1;
    }

    if (!(st.s_mode & END_ANALYSIS_SKIPPED_BY))
        c.end_height = analyse_top_ends(n, profile, &c.lead, &c.trail);
    if (c.end_height > 0) v.height = c.end_height;

    // The side scans look only between the top's end runs.
    v.x = c.lead >= 0 ? profile[c.lead].pos : 0;
    const int32_t right = c.trail >= 0 ? profile[c.trail].pos : c.width - 1;
    v.width = right - v.x + 1;
    const int32_t top_first = c.lead + 1;
    const int32_t top_last = c.trail >= 0 ? c.trail - 1 : n - 1;

    c.side_fine = v.height <= FINE_SIDE_MAX_HEIGHT ? 1 : c.top_fine;
    // A lead run of one sample still starts the left scan at the first column.
    c.start = c.lead >= 2 ? profile[c.lead] : profile[0];

    fit_side(c.lines[SIDE_TOP], profile, top_first, top_last, c.top_fine);

    int32_t m = scans.scan_left(st, v, profile, c.start.pos, c.side_fine);
    if (m > 0) fit_side(c.lines[SIDE_LEFT], profile, 0, m - 1, c.side_fine);
    if (c.lines[SIDE_TOP].found && c.lines[SIDE_LEFT].found) {
        // A left line that stays above the view's first row over the whole
        // image takes back the rows the left scan cut from the top. It is
        // evaluated at the image's width, not its height, as callers expect.
        const line_fit left = c.lines[SIDE_LEFT].fit;
        const int32_t at_start = truncate_to_int32(left.intercept);
        const int32_t at_width = truncate_to_int32(left.intercept + c.width * left.slope);
        if (at_start < v.y && at_width < v.y) {
            v.height += v.y;
            v.y = 0;
        }
    }

    m = scans.scan_right(st, v, profile, c.probe.pos, c.side_fine);
    if (m > 0) fit_side(c.lines[SIDE_RIGHT], profile, 0, m - 1, c.side_fine);

    if (c.end_height < 0) {
        m = scans.scan_bottom(st, v, profile, c.side_fine, &top_empty);
        if (m > 0) {
            const int32_t peak = bottom_peak(st.s_mode, profile, m);
            if (peak > 0 && peak < v.y + v.height - 1) v.height = peak - v.y + 1;
            fit_side(c.lines[SIDE_BOTTOM], profile, 0, m - 1, c.side_fine);
        }
    }

    // Side lines steeper than 45 degrees are not borders of a skewed sheet.
    for (int side = SIDE_LEFT; side < SIDE_COUNT; ++side) {
        border_line& line = c.lines[side];
        if (line.found && (line.fit.slope > 1.0 || line.fit.slope < -1.0)) line.found = 0;
    }
    return 0;
}

}  // namespace untilt
