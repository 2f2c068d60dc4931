// The engine's steps: measure both ways and decide.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "api/engine.h"
#include "estimate/driver.h"
#include "orient/upright.h"
#include "samples/samples.h"
#include "threshold/threshold.h"
#include "untilt_page.h"

namespace untilt::page {

namespace {

// Within this of the sweep's end, a text angle is taken to be at the end:
// the refinement's own reach is a few hundredths of a degree.
constexpr double SWEEP_END_DEG = 0.05;

// A page lying a quarter turn, its text measured with the page turned a
// quarter back, so that its lines run across as the measurement looks for
// them: the angle is the page's own, and the turned page's left, right,
// top and bottom halves are the page's top, bottom, right and left.
void measure_crosswise(untilt_page_ctx& ctx, const page_view& view, const content_options& options,
                       content_result& text) {
    upright_layout l;
    if (!upright_layout_of(view, 90, l)) return;
    // Out of memory, the page keeps the measurement across it.
    try {
        ctx.crosswise.resize(l.bytes);
    } catch (const std::bad_alloc&) {
        return;
    }
    turn_upright(view, 90, ctx.crosswise.data());
    const page_view turned = {
        ctx.crosswise.data(), view.format, l.width, l.height, l.stride, view.dpi};
    content_result r;
    measure_content(turned, options, ctx.scratch, r);
    const double halves[4] = {r.halves_deg[3], r.halves_deg[2], r.halves_deg[0], r.halves_deg[1]};
    std::copy(std::begin(halves), std::end(halves), r.halves_deg);
    text = r;
}

// Cutting out unturned is the library's own work: nothing to decide.
untilt_page_method method_of(const untilt_page_ctx& ctx) {
    return ctx.crop_only ? UNTILT_PAGE_METHOD_BORDER : ctx.method;
}

// The range and median of the halves' angles that were measured.
void add_halves(const content_result& text, text_figures& t) {
    double got[4];
    int32_t n = 0;
    for (const double a : text.halves_deg)
        if (std::isfinite(a)) got[n++] = a;
    t.halves_measured = n;
    if (n < 2) return;
    // Four at most: sorted by insertion.
    for (int32_t i = 1; i < n; ++i)
        for (int32_t j = i; j > 0 && got[j] < got[j - 1]; --j) std::swap(got[j], got[j - 1]);
    t.halves_known = true;
    t.halves_low = got[0];
    t.halves_high = got[n - 1];
    t.halves_median = n % 2 ? got[n / 2] : (got[n / 2 - 1] + got[n / 2]) / 2;
}

}  // namespace

page_view measuring_view(std::vector<uint8_t>& buffer, const page_view& view) {
    const int32_t format = measuring_format(view.format);
    const auto stride = static_cast<int32_t>(pixel_row_bytes(format, view.width));
    buffer.resize(static_cast<size_t>(stride) * static_cast<size_t>(view.height));
    convert_pixels(view, format, buffer.data(), stride);
    return {buffer.data(), format, view.width, view.height, stride, view.dpi};
}

int32_t library_mode(const untilt_page_ctx& ctx) {
    int32_t mode = 0;
    if (ctx.dark_paper) mode |= MODE_DARK_PAPER;
    if (ctx.interpolate) mode |= MODE_INTERPOLATE;
    if (ctx.fill_paper) mode |= MODE_PAPER_FILL;
    if (ctx.no_end_runs) mode |= MODE_NO_END_RUNS;
    if (ctx.crop_only) mode |= MODE_CROP_ONLY;
    return mode;
}

void measure_page(untilt_page_ctx& ctx, const page_view& view, measured& m) {
    if (is_sample_format(view.format)) {
        measure_page(ctx, measuring_view(ctx.measuring, view), m);
        return;
    }
    m = measured{};
    m.threshold_auto = ctx.threshold < 0 && view.format != FMT_BILEVEL;
    m.threshold = ctx.threshold >= 0 ? ctx.threshold : auto_threshold(view, ctx.dark_paper);
    const untilt_page_method how = method_of(ctx);
    measure_border(ctx.library, view, library_mode(ctx), m.threshold, m.border);
    // Asked for the border alone, the text is not measured: that is the
    // library as it always was, at its speed. The orientation needs it.
    if (how != UNTILT_PAGE_METHOD_BORDER || ctx.orient) {
        content_options options;
        options.max_angle_deg = ctx.max_text_angle;
        options.dark_paper = ctx.dark_paper;
        measure_content(view, options, ctx.scratch, m.text);
        measure_orientation(ctx.scratch, m.text, ctx.orient_scratch, m.orientation);
        // A caller who turns pages upright has a page lying sideways
        // straightened by its text too.
        if (ctx.orient && (m.orientation.deg == 90 || m.orientation.deg == 270))
            measure_crosswise(ctx, view, options, m.text);
    }
    const border_figures b = {m.border.code == 0, m.border.sides_kept, m.border.spread_deg,
                              m.border.angle_deg};
    // A best direction at the sweep's end is no peak: the lines may lie
    // beyond it, and turning by the end would leave the page still turned.
    const bool at_end = std::fabs(m.text.angle_deg) >= ctx.max_text_angle - SWEEP_END_DEG;
    text_figures t = {m.text.found && !at_end, m.text.clarity, m.text.half_spread_deg,
                      m.text.angle_deg};
    add_halves(m.text, t);
    m.chosen = decide(b, t, how, ctx.limits);
}

}  // namespace untilt::page
