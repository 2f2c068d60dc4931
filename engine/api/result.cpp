// The caller's record of a page. The page's slant_info and its tilt follow
// what the library itself reports for the output written, so that a page
// reads alike whichever way it came out.
#include "api/result.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "estimate/call.h"
#include "formats/pixel_formats.h"

namespace untilt::page {

namespace {

void copy_out(const untilt_page_result& r, untilt_page_result* result) {
    std::memcpy(result, &r, std::min(result->size, sizeof r));
}

// The page as the library's slant_info gives it: the border's own report
// (its rendering call's, once written), or the text's angle over the whole
// image, or the region the engine's own crop left of a page turned by its
// text or cut out unturned, measured or written.
slant_info page_info(const untilt_page_ctx& ctx, const page_view& v, const measured& m,
                     const page_plan& p, bool written, int32_t width, int32_t height) {
    const slant_info& call = ctx.library.s_info;
    if (p.geometry == plan_geometry::turn) return {p.angle_rad, 0, 0, v.width, v.height};
    if (p.geometry == plan_geometry::text || p.geometry == plan_geometry::cut) return call;
    if (p.by_border) {
        if (!written || p.geometry == plan_geometry::as_is) return m.border.info;
        // A sample format page is cut to its region clamped to the image.
        if (is_sample_format(v.format)) return {m.border.info.slant, call.x, call.y, width, height};
        slant_info s = call;
        if (p.under_min) s.slant = m.border.info.slant;  // the angle measured, not the cut's
        return s;
    }
    // Left as it was: the whole image.
    if (m.chosen.from != source::text) return {SLANT_NONE, 0, 0, v.width, v.height};
    return {p.angle_rad, 0, 0, v.width, v.height};
}

void border_detail(const call_trace& t, untilt_page_result& r) {
    for (int k = 0; k < SIDE_COUNT; ++k) {
        const border_line& line = t.found[k];
        const angle_candidate& c = t.candidates[k];
        untilt_page_side& side = r.sides[k];
        side.found = line.found != 0;
        side.kept = t.kept[k].found != 0;
        side.intercept = line.fit.intercept;
        side.slope = line.fit.slope;
        side.angle_rad = line.found ? line_angle(static_cast<border_side>(k), line.fit) : 0;
        side.run_length = line.run_length;
        side.group = c.label;
        side.weight = c.weight;
        side.votes = c.votes;
        side.vote_angle_rad = c.angle;
    }
    r.vote_winner = t.winner;
    r.vote_votes = t.votes;
    r.work_x = t.work.x;
    r.work_y = t.work.y;
    r.work_width = t.work.width;
    r.work_height = t.work.height;
}

}  // namespace

void fill_result(const untilt_page_ctx& ctx, const page_view& view, const measured& m,
                 const page_plan& p, bool written, int32_t width, int32_t height,
                 untilt_page_result* result) {
    untilt_page_result r = {};
    r.size = result->size;
    r.source = m.chosen.from == source::border ? UNTILT_PAGE_SOURCE_BORDER
               : m.chosen.from == source::text ? UNTILT_PAGE_SOURCE_TEXT
                                               : UNTILT_PAGE_SOURCE_NONE;
    r.reason = static_cast<int32_t>(m.chosen.why);
    r.angle_deg = m.chosen.angle_deg;
    r.threshold = m.threshold;
    r.threshold_auto = m.threshold_auto;
    r.border_found = m.border.code == 0;
    r.border_angle_deg = m.border.angle_deg;
    r.border_sides_found = m.border.sides_found;
    r.border_sides_kept = m.border.sides_kept;
    r.border_spread_deg = m.border.spread_deg;
    r.text_found = m.text.found;
    r.text_angle_deg = m.text.angle_deg;
    r.text_clarity = m.text.clarity;
    r.text_spread_deg = m.text.half_spread_deg;
    // A page left as it was is the whole image, at no corner of the border's;
    // one cut out unturned lies where the crop found it.
    if (p.geometry == plan_geometry::cut) {
        r.region_x = ctx.library.s_info.x;
        r.region_y = ctx.library.s_info.y;
    } else if (m.chosen.from == source::border && !p.over_max) {
        r.region_x = m.border.info.x;
        r.region_y = m.border.info.y;
    }
    r.region_width = width;
    r.region_height = height;

    r.gate = p.over_max    ? UNTILT_PAGE_GATE_OVER_MAX
             : p.under_min ? UNTILT_PAGE_GATE_UNDER_MIN
                           : UNTILT_PAGE_GATE_NONE;
    r.border_status = m.border.code;
    r.page = page_info(ctx, view, m, p, written, width, height);
    r.region_tilt_rad = p.found && !p.cut_only ? p.angle_rad : 0;
    const call_trace& t = m.border.trace;
    // A page turned by its text turns about its centre, which lands as far
    // into the region as the crop left of it.
    const bool centre = m.chosen.from == source::text || p.geometry == plan_geometry::turn;
    r.source_anchor_x = centre ? view.width / 2 : t.source_anchor.x;
    r.source_anchor_y = centre ? view.height / 2 : t.source_anchor.y;
    r.dest_anchor_x = centre ? view.width / 2 - r.page.x : t.dest_anchor.x;
    r.dest_anchor_y = centre ? view.height / 2 - r.page.y : t.dest_anchor.y;
    border_detail(t, r);
    std::copy(std::begin(m.text.halves_deg), std::end(m.text.halves_deg), r.text_halves_deg);
    r.text_work_dpi = m.text.work_dpi;
    r.orientation_deg = m.orientation.deg;
    r.orientation_reason = static_cast<int32_t>(m.orientation.why);
    r.orientation_confidence = m.orientation.confidence;
    copy_out(r, result);
}

void fill_turn_result(const page_view& view, double angle_deg, double radians,
                      untilt_page_result* result) {
    untilt_page_result r = {};
    r.size = result->size;
    r.source = UNTILT_PAGE_SOURCE_GIVEN;
    r.reason = UNTILT_PAGE_REASON_ANGLE_GIVEN;
    r.angle_deg = angle_deg;
    r.region_width = view.width;
    r.region_height = view.height;
    r.border_status = 1;  // nothing measured
    r.page = {radians, 0, 0, view.width, view.height};
    r.region_tilt_rad = radians;
    r.source_anchor_x = r.dest_anchor_x = view.width / 2;
    r.source_anchor_y = r.dest_anchor_y = view.height / 2;
    std::fill(std::begin(r.text_halves_deg), std::end(r.text_halves_deg),
              std::numeric_limits<double>::quiet_NaN());
    r.orientation_deg = -1;
    copy_out(r, result);
}

}  // namespace untilt::page
