// The engine's steps: measure both ways, decide, write the page.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "api/engine.h"
#include "threshold/threshold.h"
#include "turn/turn.h"
#include "untilt_page.h"

namespace untilt::page {

namespace {

constexpr double RADIANS_PER_DEGREE = 0.017453292519943295;

// Within this of the sweep's end, a text angle is taken to be at the end:
// the refinement's own reach is a few hundredths of a degree.
constexpr double SWEEP_END_DEG = 0.05;

// Cutting out unturned is the library's own work: nothing to decide.
method method_of(const untilt_page_ctx& ctx) {
    if (ctx.crop_only) return method::border;
    switch (ctx.method) {
        case UNTILT_PAGE_METHOD_BORDER: return method::border;
        case UNTILT_PAGE_METHOD_TEXT: return method::text;
        default: return method::automatic;
    }
}

}  // namespace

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
    m = measured{};
    m.threshold_auto = ctx.threshold < 0 && view.format != FMT_BILEVEL;
    m.threshold = ctx.threshold >= 0 ? ctx.threshold : auto_threshold(view, ctx.dark_paper);
    const method how = method_of(ctx);
    measure_border(ctx.library, view, library_mode(ctx), m.threshold, m.border);
    // Asked for the border alone, the text is not measured: that is the
    // library as it always was, at its speed.
    if (how != method::border) {
        content_options options;
        options.max_angle_deg = ctx.max_text_angle;
        options.dark_paper = ctx.dark_paper;
        measure_content(view, options, ctx.scratch, m.text);
    }
    const border_figures b = {m.border.code == 0, m.border.sides_kept, m.border.spread_deg,
                              m.border.angle_deg};
    // A best direction at the sweep's end is no peak: the lines may lie
    // beyond it, and turning by the end would leave the page still turned.
    const bool at_end = std::fabs(m.text.angle_deg) >= ctx.max_text_angle - SWEEP_END_DEG;
    const text_figures t = {m.text.found && !at_end, m.text.clarity, m.text.half_spread_deg,
                            m.text.angle_deg};
    m.chosen = decide(b, t, how, ctx.limits);
}

void write_page(untilt_page_ctx& ctx, const page_view& view, const measured& m, uint8_t* out,
                int32_t& width, int32_t& height) {
    const size_t bytes = buffer_bytes(view);
    const int32_t mode = library_mode(ctx);
    width = view.width;
    height = view.height;
    if (m.chosen.from == source::border || method_of(ctx) == method::border) {
        // The library's own output, byte for byte.
        ctx.library.s_mode = mode;
        straighten(ctx.library, view.pixels, out, view.stride, view.width, view.height,
                   view.format, m.threshold);
        width = std::min(ctx.library.s_info.width, view.width);
        height = std::min(ctx.library.s_info.height, view.height);
        return;
    }
    if (m.chosen.from == source::none) {
        std::memcpy(out, view.pixels, bytes);
        return;
    }
    uint8_t fill[3] = {0, 0, 0};
    if (ctx.fill_paper) paper_tone(view, m.threshold, ctx.dark_paper, fill);
    const bool sheet = m.border.code == 0;
    // Where the library found a sheet, it is cut out of the turned page.
    ctx.turned.resize(sheet ? bytes : 0);
    uint8_t* turned = sheet ? ctx.turned.data() : out;
    turn_page(view, turned, m.chosen.angle_deg * RADIANS_PER_DEGREE, ctx.interpolate, fill);
    if (!sheet) return;
    ctx.library.s_mode = mode | MODE_CROP_ONLY;
    if (straighten(ctx.library, turned, out, view.stride, view.width, view.height, view.format,
                   m.threshold) == 0) {
        width = std::min(ctx.library.s_info.width, view.width);
        height = std::min(ctx.library.s_info.height, view.height);
    } else {
        std::memcpy(out, turned, bytes);
    }
}

}  // namespace untilt::page
