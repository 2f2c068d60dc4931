// The plan of a page: the decision held to the caller's gates, and the
// geometry that carries it out.
#include "api/plan.h"

#include <cmath>

#include "samples/samples.h"
#include "untilt_page.h"

namespace untilt::page {

namespace {

// The gates compare angles in degrees as the tool has always shown them;
// the text turns by the engine's own conversion.
constexpr double PI = 3.14159265358979323846;
constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

}  // namespace

page_plan make_plan(const untilt_page_ctx& ctx, const page_view& view, const measured& m) {
    page_plan p;
    p.chosen = m.chosen;
    p.threshold = m.threshold;
    p.mode = library_mode(ctx);
    p.by_border =
        m.chosen.from == source::border || ctx.crop_only || ctx.method == UNTILT_PAGE_METHOD_BORDER;
    p.found = p.by_border ? m.border.code == 0 : m.chosen.from == source::text;
    p.angle_rad = p.by_border ? m.border.info.slant : m.chosen.angle_deg * PI / 180;
    if (p.found) {
        const double size = std::fabs(p.angle_rad * 180 / PI);
        p.over_max = ctx.max_angle >= 0 && size > ctx.max_angle;
        p.under_min = !p.over_max && ctx.min_angle >= 0 && size < ctx.min_angle;
    }
    const bool samples = is_sample_format(view.format);
    p.cut_only = ctx.crop_only || p.under_min;
    if (ctx.turn_in_place) {
        // Keeping its place, a page is only ever turned: what would be cut
        // or left unturned stays as it was.
        const bool turns = p.found && !p.over_max && !p.cut_only;
        p.geometry = turns ? plan_geometry::turn : plan_geometry::as_is;
        p.turn_rad = turns ? m.chosen.angle_deg * RADIANS_PER_DEGREE : 0;
        return p;
    }
    if (p.over_max) {
        p.geometry = plan_geometry::as_is;
    } else if (!p.found) {
        // The library's own output holds its working region; a sample format
        // page has no such output and stays as it was.
        p.geometry = p.by_border && !samples ? plan_geometry::library : plan_geometry::as_is;
    } else if (p.under_min && !ctx.crop_only) {
        // Too slight to be worth turning: cut out as it stands, where the
        // border holds in the library's crop-only mode.
        const bool sheet = p.by_border || samples || m.border.code == 0;
        p.geometry = sheet ? plan_geometry::cut : plan_geometry::as_is;
        p.mode |= MODE_CROP_ONLY;
    } else {
        p.geometry = p.by_border ? plan_geometry::border : plan_geometry::text;
        p.turn_rad = p.by_border ? 0 : m.chosen.angle_deg * RADIANS_PER_DEGREE;
    }
    return p;
}

}  // namespace untilt::page
